#include "TOLVAImageCodec.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "OutputFile.h"

namespace {

// The continuous-mode models of a fresh model set; the last one carries border
// pixels and ends every escape chain.
constexpr int32_t standardAlphabetSizes[TOLVAEntropyModel::standardContinuousCount] = {18, 26, 34, 50, 66, 82, 114, 256};
constexpr int32_t lastContinuousModel = TOLVAEntropyModel::standardContinuousCount - 1;

// Upper ends of the error-energy levels 0..6; above the last is level 7.
constexpr int32_t energyLevelEnds[] = {4, 14, 24, 41, 59, 84, 139};

// Coding from a reset table keeps every count below the limit and every sum within
// 255 x (count + 1), halvings included; a table read from a file must hold the
// same, and a limit this size keeps such sums and the corrections within 32 bits.
constexpr int32_t maxBiasLimit = int32_t{1} << 22;
// Pixel and prediction both lie in 0..255, so an error is at most 255 in size. At the largest
// limit a sum stays within 255 x 4194304 = 1069547520, about half of what 32 signed bits hold.
constexpr int32_t maxErrorMagnitude = 255;

// Codable sizes end at 32766 and fit, but the 16 bits can also carry up to 65535, so a decoded
// size needs its own check.
constexpr int32_t rawDimensionBits = 16;
constexpr int32_t rawOriginBits = 8;

// v must not be INT32_MIN, whose negation does not fit.
[[nodiscard]] int32_t absolute(int32_t v) { return v < 0 ? -v : v; }

// Least significant byte first whatever the host's byte order: 258 becomes the bytes 2, 1, 0, 0.
// The shifts work on an unsigned copy so that negative values keep their bit pattern. A failed
// write is not looked at here; it comes to light in the caller's commit().
void writeInt32(std::FILE* file, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

// On a short read value keeps what it held.
[[nodiscard]] bool readInt32(std::FILE* file, int32_t& value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    // The bytes are widened before shifting, since a top byte of 128 or more shifted by 24 would
    // run into the sign bit of an int.
    const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    value = static_cast<int32_t>(bits);
    return true;
}

// Entries before a short read are already overwritten when this fails, so callers pass scratch
// vectors. An empty vector succeeds without reading.
[[nodiscard]] bool readInt32s(std::FILE* file, std::vector<int32_t>& values) {
    for (int32_t& value : values)
        if (!readInt32(file, value)) return false;
    return true;
}

// Reads one model into `model` only when the file holds a sound model of exactly
// the model's symbol count, so that the set keeps its alphabet sizes whatever
// the file holds.
[[nodiscard]] bool readMatchingModel(std::FILE* file, AdaptiveModel& model) {
    // The scratch model takes the read, so a damaged or mismatched one leaves the caller's model
    // as it was.
    AdaptiveModel loaded;
    if (loaded.readFromStream(file) != 0) return false;
    if (loaded.symbolCount() != model.symbolCount()) {
        std::fprintf(stderr, "< Adaptive_Model >: model of %d symbols where %d are expected\n", loaded.symbolCount(),
                     model.symbolCount());
        return false;
    }
    model.copyFrom(&loaded);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Prediction and context formation

Neighbourhood neighboursOf(const PixelPlane& plane, int32_t x, int32_t y) {
    // Needs x >= 2, y >= 2 and x + 1 < width to stay inside the plane. The positions lie above or
    // to the left, so a row-by-row decoder has them before it needs them.
    Neighbourhood nb;
    nb.W = plane.at(x - 1, y);
    nb.WW = plane.at(x - 2, y);
    nb.N = plane.at(x, y - 1);
    nb.NN = plane.at(x, y - 2);
    nb.NW = plane.at(x - 1, y - 1);
    nb.NE = plane.at(x + 1, y - 1);
    nb.NNE = plane.at(x + 1, y - 2);
    return nb;
}

// With W = 100 and N = 120, an NW of 130 gives 100, an NW of 90 gives 120 and an NW of 110 gives
// 110. The result lies between W and N, so it needs no clamping.
int32_t medianPrediction(int32_t W, int32_t N, int32_t NW) {
    if (NW >= std::max(W, N)) return std::min(W, N);
    if (NW <= std::min(W, N)) return std::max(W, N);
    return W + N - NW;
}

// A sharp edge (|d| > 80) takes the neighbour along it; otherwise the average of
// W and N, corrected by the NE - NW slope, is blended toward W or N by the
// strength of the edge. The divisions truncate toward zero on negative values.
GradientPrediction gradientAdjustedPrediction(const Neighbourhood& nb) {
    GradientPrediction g;
    // dh adds up steps along rows, dv steps between rows. Where dv is much the larger, grey
    // changes from row to row and W, on the pixel's own row, is the better guess; where dh is, N
    // is.
    g.dh = absolute(nb.W - nb.WW) + absolute(nb.N - nb.NW) + absolute(nb.NE - nb.N);
    g.dv = absolute(nb.W - nb.NW) + absolute(nb.N - nb.NN) + absolute(nb.NE - nb.NNE);
    const int32_t d = g.dv - g.dh;
    if (d > 80) {
        g.prediction = nb.W;
    } else if (d < -80) {
        g.prediction = nb.N;
    } else {
        // W = 100, N = 120, NE = 130, NW = 110 give t = 110 + 5 = 115; with d = 20 the result is
        // (345 + 100) / 4 = 111. t can leave the pixel range: W = N = NE = 255 with NW = 0 gives
        // 318, so the caller clamps.
        const int32_t t = (nb.W + nb.N) / 2 + (nb.NE - nb.NW) / 4;
        if (d > 32)
            g.prediction = (t + nb.W) / 2;
        else if (d > 8)
            g.prediction = (3 * t + nb.W) / 4;
        else if (d < -32)
            g.prediction = (t + nb.N) / 2;
        else if (d < -8)
            g.prediction = (3 * t + nb.N) / 4;
        else
            g.prediction = t;
    }
    return g;
}

// Bit i is set when compared[i] is strictly below the prediction; an equal value leaves it clear.
// For a prediction of 100 with W = WW = 90 and the other neighbours at 100, bits 1, 5 and 7 are
// set, giving 162. The last two entries extend a line through two neighbours and may fall outside
// 0..255. Reordering the entries changes the contexts and so the stream format.
int32_t textureBits(const Neighbourhood& nb, int32_t prediction) {
    const int32_t compared[8] = {nb.N, nb.W, nb.NW, nb.NE, nb.NN, nb.WW, 2 * nb.N - nb.NN, 2 * nb.W - nb.WW};
    int32_t pattern = 0;
    for (int32_t bit = 0; bit < 8; ++bit)
        if (compared[bit] < prediction) pattern |= 1 << bit;
    return pattern;
}

// Counts the ends that the energy exceeds, which works because they ascend. Ends belong to the
// lower level: 4 gives 0, 5 gives 1, 140 gives 7.
int32_t energyLevel(int32_t energy) {
    int32_t level = 0;
    for (const int32_t end : energyLevelEnds)
        if (energy > end) ++level;
    return level;
}

// A context exists when W and the five others show at most two grey values. It then has one bit
// for each neighbour that differs from W, so it lies in 0..31. With W = 50 and N, NW, NE, WW, NN =
// 50, 80, 50, 50, 80, bits 1 and 4 give context 18 and s2 = 80.
BinaryContext binaryContextOf(const Neighbourhood& nb) {
    BinaryContext bc;
    bc.s1 = nb.W;
    bc.s2 = nb.W;
    const int32_t others[5] = {nb.N, nb.NW, nb.NE, nb.WW, nb.NN};
    int32_t differing = 0;
    int32_t bits = 0;
    for (int32_t i = 0; i < 5; ++i) {
        if (others[i] == nb.W) continue;
        if (differing == 0)
            bc.s2 = others[i];
        else if (others[i] != bc.s2)
            return bc;  // a third grey value: no binary context
        bits |= 1 << i;
        ++differing;
    }
    // One differing neighbour alone does not make it the second value.
    if (differing <= 1) {
        // Both values are then W, and a pixel with the lone differing value has to take the
        // escape.
        bc.s2 = nb.W;
        bits = 0;
    }
    bc.context = bits;
    return bc;
}

// Folds a signed error into 0..levels-1 for a prediction in that range. Small errors alternate as
// 1, -1, 2, -2 to symbols 1, 2, 3, 4; flip swaps the two signs. unmapError must stay its exact
// inverse.
int remapError(bool flip, int levels, int error, int prediction) {
    const int e = flip ? -error : error;
    if (e == 0) return 0;
    // The distance from the prediction to the nearer end of the pixel range, within which both
    // signs can occur.
    const int room = prediction < levels / 2 ? prediction : levels - 1 - prediction;
    const int magnitude = absolute(e);
    // Past the room a single sign remains, so the symbols run on without gaps. For 256 levels and
    // prediction 3, errors up to 3 in size fill symbols 0..6, error 4 becomes 7 and error 10
    // becomes 13.
    if (magnitude > room) return room + magnitude;
    return e > 0 ? 2 * e - 1 : 2 * magnitude;
}

// Takes the same flip and prediction as remapError did. For 256 levels, symbol 13 at prediction 3
// gives 10, and symbol 25 at prediction 250 gives 255 - 250 - 25 = -20.
int unmapError(bool flip, int levels, int symbol, int prediction) {
    if (symbol == 0) return 0;
    const int room = prediction < levels / 2 ? prediction : levels - 1 - prediction;
    // Beyond the room only one sign is possible, so the flip plays no part.
    if (symbol > 2 * room) return prediction < levels / 2 ? symbol - prediction : levels - 1 - prediction - symbol;
    const int e = symbol % 2 == 1 ? (symbol + 1) / 2 : -(symbol / 2);
    return flip ? -e : e;
}

// Narrower images make the classes of rows 0 and 1 overlap or leave the row.
bool codableImageSize(int32_t width, int32_t height) {
    if (width < 2 || height < 1) return false;
    if (width > maxCodedDimension || height > maxCodedDimension) return false;
    // Row 1 has separate steps for columns 0 and 1, the next to last and the last. At width 3 the
    // next to last would be column 1 again and be coded twice; a single row does not meet this.
    return height == 1 || width >= 4;
}

// ---------------------------------------------------------------------------
// BiasTable

BiasTable::BiasTable() : sums(capacity), counts(capacity) { reset(); }

// Clears the entries in use. size and limit stay as they are, even when they came from a file.
void BiasTable::reset() {
    std::fill_n(sums.begin(), size, 0);
    std::fill_n(counts.begin(), size, 0);
}

// Truncation toward zero: a negative mean comes out nearer zero (-7/4 gives -1).
int32_t BiasTable::correction(int32_t c) const {
    const int32_t n = counts[static_cast<size_t>(c)];
    // A context without errors gets no correction, and the division below is kept from zero.
    if (n <= 0) return 0;
    // Half the count is added to round: a sum of 10 over 4 errors gives 12 / 4 = 3, while a sum of
    // -9 gives -7 / 4 = -1.
    return (sums[static_cast<size_t>(c)] + (n >> 1)) / n;
}

void BiasTable::update(int32_t c, int32_t error) {
    int32_t& sum = sums[static_cast<size_t>(c)];
    int32_t& count = counts[static_cast<size_t>(c)];
    sum += error;
    count += 1;
    // Halving both keeps the mean roughly as it was and lets later errors weigh more: at a limit
    // of 8, sum 24 and count 8 become 12 and 4. The equality test suffices because a count enters
    // below the limit and grows by one.
    if (count == limit) {
        sum /= 2;
        count /= 2;
    }
}

// The order is size, limit, sums, counts, as readContent expects. The 0 says nothing about the
// disk; a failed write shows in the caller's commit().
int BiasTable::writeToStream(std::FILE* file) const {
    writeInt32(file, size);
    writeInt32(file, limit);
    for (int32_t i = 0; i < size; ++i) writeInt32(file, sums[static_cast<size_t>(i)]);
    for (int32_t i = 0; i < size; ++i) writeInt32(file, counts[static_cast<size_t>(i)]);
    return 0;
}

// A table is taken only when it fits the arrays and every entry is one that
// coding reaches, so that coding on from it cannot overflow 32 bits.
BiasTable::ReadResult BiasTable::readContent(std::FILE* file) {
    int32_t fileSize = 0;
    int32_t fileLimit = 0;
    if (!readInt32(file, fileSize) || !readInt32(file, fileLimit)) return ReadResult::shortFile;
    // Checked before memory is taken for the entries, and it keeps the copies below within the
    // arrays.
    if (fileSize < 0 || fileSize > capacity || fileLimit < 1 || fileLimit > maxBiasLimit) return ReadResult::invalid;
    std::vector<int32_t> fileSums(static_cast<size_t>(fileSize));
    std::vector<int32_t> fileCounts(static_cast<size_t>(fileSize));
    if (!readInt32s(file, fileSums) || !readInt32s(file, fileCounts)) return ReadResult::shortFile;
    for (size_t i = 0; i < fileSums.size(); ++i) {
        // A count equal to the limit would step past the equality test in update() and grow on
        // without being halved.
        if (fileCounts[i] < 0 || fileCounts[i] >= fileLimit) return ReadResult::invalid;
        // The extra one allows for truncation when halving: at a limit of 5, a sum of 1275 becomes
        // 637 and the count 2, which is above 255 x 2 = 510 but within 255 x 3 = 765.
        const int32_t reach = maxErrorMagnitude * (fileCounts[i] + 1);
        if (fileSums[i] < -reach || fileSums[i] > reach) return ReadResult::invalid;
    }
    // The table changes from here on, after the last check, so a refused file leaves it as it was.
    size = fileSize;
    limit = fileLimit;
    std::copy(fileSums.begin(), fileSums.end(), sums.begin());
    std::copy(fileCounts.begin(), fileCounts.end(), counts.begin());
    return ReadResult::complete;
}

// Both kinds of failure become -1 without a message; the caller reports them.
int BiasTable::readFromStream(std::FILE* file) { return readContent(file) == ReadResult::complete ? 0 : -1; }

int BiasTable::writeToFile(const char* path) const {
    OutputFile file;
    if (!file.open(path)) {
        std::perror(path);
        return -1;
    }
    writeToStream(file.get());
    return file.commit() ? 0 : -1;
}

int BiasTable::readFromFile(const char* path) {
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        std::perror(path);
        return -1;
    }
    switch (readContent(file.get())) {
        case ReadResult::complete:
            return 0;
        case ReadResult::shortFile:
            std::fprintf(stderr, "%s: short file.\n", path);
            return -1;
        case ReadResult::invalid:
            std::fprintf(stderr, "%s: not a bias table of at most %d entries.\n", path, capacity);
            return -1;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// TOLVAEntropyModel

TOLVAEntropyModel::TOLVAEntropyModel()
    : alphabetSizes(std::begin(standardAlphabetSizes), std::end(standardAlphabetSizes)),
      continuousModels(std::make_unique<AdaptiveModel[]>(standardContinuousCount)),
      binaryModels(std::make_unique<BinaryModeModel[]>(standardBinaryCount)) {
    for (int32_t i = 0; i < continuousCount; ++i) continuousModel(i).init(alphabetSizes[static_cast<size_t>(i)]);
    for (int32_t i = 0; i < binaryCount; ++i) binaryModel(i).init(binarySymbols);
}

TOLVAEntropyModel::~TOLVAEntropyModel() = default;

void TOLVAEntropyModel::resetModels() {
    for (int32_t i = 0; i < continuousCount; ++i) continuousModel(i).reset();
    for (int32_t i = 0; i < binaryCount; ++i) binaryModel(i).reset();
}

// A new set has the standard number of models, so this set must not hold more than that.
std::unique_ptr<TOLVAEntropyModel> TOLVAEntropyModel::clone() const {
    auto copy = std::make_unique<TOLVAEntropyModel>();
    for (int32_t i = 0; i < continuousCount; ++i) copy->continuousModel(i).copyFrom(&continuousModel(i));
    for (int32_t i = 0; i < binaryCount; ++i) copy->binaryModel(i).copyFrom(&binaryModel(i));
    return copy;
}

// Continuous models come first, then binary ones, with no counts in between; readFromStream relies
// on that order.
int TOLVAEntropyModel::writeToStream(std::FILE* file) {
    for (int32_t i = 0; i < continuousCount; ++i)
        if (continuousModel(i).writeToStream(file) != 0) return -1;
    for (int32_t i = 0; i < binaryCount; ++i)
        if (binaryModel(i).writeToStream(file) != 0) return -1;
    return 0;
}

// Models read before a failure are already replaced, so after -1 the set is a mixture and needs
// resetModels() before coding.
int TOLVAEntropyModel::readFromStream(std::FILE* file) {
    for (int32_t i = 0; i < continuousCount; ++i)
        if (!readMatchingModel(file, continuousModel(i))) return -1;
    for (int32_t i = 0; i < binaryCount; ++i)
        if (!readMatchingModel(file, binaryModel(i))) return -1;
    return 0;
}

int TOLVAEntropyModel::writeToFile(const char* path) {
    OutputFile file;
    if (!file.open(path)) {
        std::perror(path);
        return -1;
    }
    // Returning without a commit lets the destructor of file drop the temporary, and an existing
    // regular file at path stays.
    if (writeToStream(file.get()) != 0) return -1;
    return file.commit() ? 0 : -1;
}

int TOLVAEntropyModel::readFromFile(const char* path) {
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        std::perror(path);
        return -1;
    }
    return readFromStream(file.get());
}

// ---------------------------------------------------------------------------
// Stream coders

TOLVAImageEncoder::TOLVAImageEncoder(const char* name, int32_t imageWidth, int32_t imageHeight)
    : ImageEncoder(name, imageWidth, imageHeight) {}

void TOLVAImageEncoder::startStream(std::optional<FileIdentity> input) {
    startEncoding(filename.c_str(), input);
    encodeBits(rawDimensionBits, width);
    encodeBits(rawDimensionBits, height);
}

void TOLVAImageEncoder::begin() {}

void TOLVAImageEncoder::end() { doneEncoding(); }

// Takes a symbol ready for coding, not a grey value. binaryMode, modelIndex and entropyModel must
// be set beforehand.
void TOLVAImageEncoder::writePixel(int symbol) {
    if (binaryMode)
        encodeSymbol(entropyModel->binaryModel(modelIndex), symbol);
    else
        encodeEscapeChain(modelIndex, symbol);
}

// A symbol too large for one model is sent as that model's escape, and the remainder goes to the
// next. With escape symbols 17 and 25, symbol 20 goes out as 17, then as 3.
void TOLVAImageEncoder::encodeEscapeChain(int32_t startModel, int32_t symbol) {
    for (int32_t i = startModel; i < entropyModel->continuousCount; ++i) {
        const int32_t escape = entropyModel->escapeSymbol(i);
        if (symbol < escape) {
            encodeSymbol(entropyModel->continuousModel(i), symbol);
            return;
        }
        // Under the last model a symbol equal to the escape is finished here: the remainder is 0
        // and the loop ends, and the decoder reads nothing further either.
        encodeSymbol(entropyModel->continuousModel(i), escape);
        symbol -= escape;
    }
}

TOLVAImageDecoder::TOLVAImageDecoder(const char* name) : ImageDecoder(name) {}

// An empty file carries no size at all: decoding it would take the bits past its end for one.
void TOLVAImageDecoder::startStream() {
    startDecoding(filename.c_str());
    if (foundNoBytes()) fatalError(filename + ": the compressed file is empty");
    width = decodeBits(rawDimensionBits);
    height = decodeBits(rawDimensionBits);
}

void TOLVAImageDecoder::begin() {}

// The image is complete: nothing may be missing from the stream, and nothing may follow it.
void TOLVAImageDecoder::end() {
    checkStreamEnd();
    doneDecoding();
}

int TOLVAImageDecoder::readPixel() {
    if (binaryMode) return decodeSymbol(entropyModel->binaryModel(modelIndex));
    return decodeEscapeChain(modelIndex);
}

// startModel must be below continuousCount, since the loop has no other bound. Escape values add
// up in offset, so 17 followed by 3 gives 20 again.
int32_t TOLVAImageDecoder::decodeEscapeChain(int32_t startModel) {
    int32_t offset = 0;
    for (int32_t i = startModel;; ++i) {
        const int32_t s = decodeSymbol(entropyModel->continuousModel(i));
        const int32_t escape = entropyModel->escapeSymbol(i);
        // The last model has no successor, so its escape counts as a plain value.
        if (s < escape || i + 1 == entropyModel->continuousCount) return offset + s;
        offset += escape;
    }
}

// ---------------------------------------------------------------------------
// TOLVAImageCodec: construction, set-up, statistics

TOLVAImageCodec::TOLVAImageCodec()
    : biasTable(std::make_unique<BiasTable>()), entropyModel(std::make_unique<TOLVAEntropyModel>()) {}

TOLVAImageCodec::~TOLVAImageCodec() = default;

// Works in both directions, because the source of a run carries the width: the PGM reader when
// encoding, the stream when decoding. One of the init methods must have run.
int32_t TOLVAImageCodec::imageWidth() const { return imageDecoder->width; }

// Resets the statistics while they are not the ones of a model file read last,
// and zeroes the counters of the run.
void TOLVAImageCodec::startStatistics() {
    // Decoder and encoder must start from equal statistics. A stream coded after reading a model
    // file therefore needs the same model file read before decoding.
    if (modelsNeedReset) {
        biasTable->reset();
        entropyModel->resetModels();
    }
    binaryModePixels = 0;
    escapes = 0;
    continuousModePixels = 0;
}

// The input is loaded and checked before the output file is opened, so that a refused
// image leaves no file behind; the output is decided before any pixel is coded.
void TOLVAImageCodec::initEncoder() {
    imageDecoder.reset();
    imageEncoder.reset();

    auto source = std::make_unique<PGMImageDecoder>(inputFilename->c_str());
    if (!source->hasImage()) exitWithFailure();
    if (!codableImageSize(source->width, source->height))
        fatalError(*inputFilename + ": an image of " + std::to_string(source->width) + " x " +
                   std::to_string(source->height) +
                   " pixels cannot be coded (width 2 or more, 4 or more when there are two rows or more)");
    pgmDecoder = source.get();
    imageDecoder = std::move(source);

    auto stream = std::make_unique<TOLVAImageEncoder>(outputFilename->c_str(), imageDecoder->width, imageDecoder->height);
    stream->startStream(pgmDecoder->inputIdentity());
    codeEncoder = stream.get();
    imageEncoder = std::move(stream);

    startStatistics();
    codeEncoder->entropyModel = entropyModel.get();
}

// A zero width or height is left to the PGM encoder's own report; every other size
// that the scan cannot take is refused, and the output file opened, before any pixel is
// decoded.
void TOLVAImageCodec::initDecoder() {
    imageDecoder.reset();
    imageEncoder.reset();

    auto stream = std::make_unique<TOLVAImageDecoder>(inputFilename->c_str());
    stream->startStream();
    const int32_t width = stream->width;
    const int32_t height = stream->height;
    if (width > 0 && height > 0 && !codableImageSize(width, height))
        fatalError(*inputFilename + ": the stream declares an image of " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels, which cannot be decoded");
    codeDecoder = stream.get();
    imageDecoder = std::move(stream);

    auto sink = std::make_unique<PGMImageEncoder>(outputFilename->c_str(), width, height);
    sink->openOutput(codeDecoder->inputIdentity());
    pgmEncoder = sink.get();
    imageEncoder = std::move(sink);

    startStatistics();
    codeDecoder->entropyModel = entropyModel.get();
}

void TOLVAImageCodec::printStatistics() {
    // An escaped pixel is counted in both modes, so it is taken out of the binary count. With 1000
    // binary tries, 50 escapes and 3000 continuous pixels, the shares are of 950 + 3000. Border
    // pixels are in neither count.
    const int32_t binary = binaryModePixels - escapes;
    const int32_t continuous = continuousModePixels;
    const double total = static_cast<double>(binary) + static_cast<double>(continuous);
    // The total is 0 when no interior pixel was counted, as after decoding, which leaves the
    // counters alone.
    const auto percent = [total](int32_t count) { return total == 0.0 ? 0.0 : 100.0 * count / total; };
    std::printf("# of pixels encoded in binary mode: %d (%f%%)\n", binary, percent(binary));
    std::printf("# of pixels encoded in continuous mode: %d (%f%%)\n", continuous, percent(continuous));
    std::printf("# of escaped symbols encoded in binary mode: %d\n", escapes);
}

// ---------------------------------------------------------------------------
// The model file

// A write that fails (a full disk, say) is reported, not taken for success.
int TOLVAImageCodec::writeImageCodecModel(const char* filename) {
    OutputFile file;
    if (!file.open(filename)) {
        std::perror(filename);
        return -1;
    }
    const bool written = biasTable->writeToStream(file.get()) == 0 && entropyModel->writeToStream(file.get()) == 0;
    if (!written || !file.commit()) {
        file.discard();  // before the message, which may end the process (SIGPIPE)
        std::fprintf(stderr, "%s: write error.\n", filename);
        return -1;
    }
    return 0;
}

int TOLVAImageCodec::readImageCodecModel(const char* filename) {
    modelsNeedReset = false;
    UniqueFile file(std::fopen(filename, "rb"));
    if (!file) {
        std::perror(filename);
        modelsNeedReset = true;
        return -1;
    }
    // A failure in the models can come after the bias table has been replaced. Setting
    // modelsNeedReset makes the next run clear such a half-read state.
    if (biasTable->readFromStream(file.get()) != 0 || entropyModel->readFromStream(file.get()) != 0) {
        std::fprintf(stderr, "%s: read error.\n", filename);
        modelsNeedReset = true;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Border pixels

int TOLVAImageCodec::predictMED(int x, int y) const {
    // Needs x >= 1 and y >= 1.
    return medianPrediction(pixels->at(x - 1, y), pixels->at(x, y - 1), pixels->at(x - 1, y - 1));
}

// The origin is sent raw, so a prediction of 0 makes its error equal its value. The predictions
// below read pixels to the left or above, which a decoder already has.
int TOLVAImageCodec::predictOrigin() { return 0; }
int TOLVAImageCodec::predictRow0Col1() { return pixels->at(0, 0); }
int TOLVAImageCodec::predictRow0(int x) { return pixels->at(x - 1, 0); }
int TOLVAImageCodec::predictRow1Col0() { return pixels->at(0, 0); }
int TOLVAImageCodec::predictRow1Col1() { return predictMED(1, 1); }
int TOLVAImageCodec::predictRow1(int x) { return predictMED(x, 1); }
int TOLVAImageCodec::predictRow1NextToLast() { return predictMED(imageWidth() - 2, 1); }
int TOLVAImageCodec::predictRow1Last() { return predictMED(imageWidth() - 1, 1); }
int TOLVAImageCodec::predictCol0(int y) { return pixels->at(0, y - 1); }
int TOLVAImageCodec::predictCol1(int y) { return predictMED(1, y); }
int TOLVAImageCodec::predictLastCol(int y) { return predictMED(imageWidth() - 1, y); }
// Interior pixels form their own prediction in the continuous mode.
int TOLVAImageCodec::predictInterior(int, int) { return 0; }

// These map positions of the scan to coordinates and share one coding path. A change to one encode
// step needs the same change in its decode partner.
void TOLVAImageCodec::encodeRow0Col1() { encodeBorderPixel(1, 0); }
void TOLVAImageCodec::decodeRow0Col1() { decodeBorderPixel(1, 0); }
void TOLVAImageCodec::encodeRow0(int x) { encodeBorderPixel(x, 0); }
void TOLVAImageCodec::decodeRow0(int x) { decodeBorderPixel(x, 0); }
void TOLVAImageCodec::encodeRow1Col0() { encodeBorderPixel(0, 1); }
void TOLVAImageCodec::decodeRow1Col0() { decodeBorderPixel(0, 1); }
void TOLVAImageCodec::encodeRow1Col1() { encodeBorderPixel(1, 1); }
void TOLVAImageCodec::decodeRow1Col1() { decodeBorderPixel(1, 1); }
void TOLVAImageCodec::encodeRow1(int x) { encodeBorderPixel(x, 1); }
void TOLVAImageCodec::decodeRow1(int x) { decodeBorderPixel(x, 1); }
void TOLVAImageCodec::encodeRow1NextToLast() { encodeBorderPixel(imageWidth() - 2, 1); }
void TOLVAImageCodec::decodeRow1NextToLast() { decodeBorderPixel(imageWidth() - 2, 1); }
void TOLVAImageCodec::encodeRow1Last() { encodeBorderPixel(imageWidth() - 1, 1); }
void TOLVAImageCodec::decodeRow1Last() { decodeBorderPixel(imageWidth() - 1, 1); }
void TOLVAImageCodec::encodeCol0(int y) { encodeBorderPixel(0, y); }
void TOLVAImageCodec::decodeCol0(int y) { decodeBorderPixel(0, y); }
void TOLVAImageCodec::encodeCol1(int y) { encodeBorderPixel(1, y); }
void TOLVAImageCodec::decodeCol1(int y) { decodeBorderPixel(1, y); }
void TOLVAImageCodec::encodeLastCol(int y) { encodeBorderPixel(imageWidth() - 1, y); }
void TOLVAImageCodec::decodeLastCol(int y) { decodeBorderPixel(imageWidth() - 1, y); }

void TOLVAImageCodec::encodeOrigin() {
    const int value = imageDecoder->readPixel();
    pixels->at(0, 0) = static_cast<uint8_t>(value);
    // Both directions must fill the error plane alike, here and for later pixels.
    errors->at(0, 0) = static_cast<int16_t>(value);
    codeEncoder->encodeBits(rawOriginBits, value & 0xFF);
}

void TOLVAImageCodec::decodeOrigin() {
    const int value = codeDecoder->decodeBits(rawOriginBits);
    pixels->at(0, 0) = static_cast<uint8_t>(value);
    errors->at(0, 0) = static_cast<int16_t>(value);
    imageEncoder->writePixel(value);
}

// The error against the scan's prediction, folded, as one symbol of the last
// model: from there the escape chain is that single symbol, 255 included.
void TOLVAImageCodec::encodeBorderPixel(int x, int y) {
    const int value = imageDecoder->readPixel();
    const int error = value - prediction;
    pixels->at(x, y) = static_cast<uint8_t>(value);
    // Interior pixels beside the border read this error in errorEnergy.
    errors->at(x, y) = static_cast<int16_t>(error);
    codeEncoder->encodeEscapeChain(lastContinuousModel, remapError(false, levels, error, prediction));
}

// Every symbol 0..255 of the last model unfolds to a value in 0..255.
void TOLVAImageCodec::decodeBorderPixel(int x, int y) {
    // With prediction 250, symbol 25 unfolds to -20 and the pixel is 230.
    const int symbol = codeDecoder->decodeEscapeChain(lastContinuousModel);
    const int error = unmapError(false, levels, symbol, prediction);
    const int value = prediction + error;
    pixels->at(x, y) = static_cast<uint8_t>(value);
    errors->at(x, y) = static_cast<int16_t>(error);
    imageEncoder->writePixel(value);
}

// ---------------------------------------------------------------------------
// Interior pixels: binary mode, else continuous mode

void TOLVAImageCodec::encodeInterior(int x, int y) {
    // Stored before either mode runs, since both read the pixel back from the plane.
    pixels->at(x, y) = static_cast<uint8_t>(imageDecoder->readPixel());
    // False means either that no binary context exists or that an escape was sent; in both cases
    // the decoder expects a continuous symbol next.
    if (!encodeBinaryMode(x, y)) encodeContinuousMode(x, y);
}

void TOLVAImageCodec::decodeInterior(int x, int y) {
    if (!decodeBinaryMode(x, y)) decodeContinuousMode(x, y);
}

int TOLVAImageCodec::binaryModeContext(const PixelPlane& plane, int x, int y, int& s1, int& s2) {
    // Encoder and decoder must agree on this switch, or they read different symbols from the same
    // stream.
    if (!binaryModeEnabled) return -1;
    const BinaryContext bc = binaryContextOf(neighboursOf(plane, x, y));
    s1 = bc.s1;
    s2 = bc.s2;
    return bc.context;
}

bool TOLVAImageCodec::encodeBinaryMode(int x, int y) {
    int s1 = 0;
    int s2 = 0;
    const int context = binaryModeContext(*pixels, x, y, s1, s2);
    if (context < 0) return false;
    // Counts pixels that go on to escape as well; printStatistics subtracts them.
    ++binaryModePixels;
    BinaryModeModel& model = entropyModel->binaryModel(context);
    const int value = pixels->at(x, y);
    if (value == s1 || value == s2) {
        errors->at(x, y) = 0;
        // s1 is tested first, so where s1 and s2 are equal a match is sent as 0.
        codeEncoder->encodeSymbol(model, value == s1 ? 0 : 1);
        return true;
    }
    ++escapes;
    codeEncoder->encodeSymbol(model, 2);
    return false;
}

bool TOLVAImageCodec::decodeBinaryMode(int x, int y) {
    int s1 = 0;
    int s2 = 0;
    const int context = binaryModeContext(*pixels, x, y, s1, s2);
    if (context < 0) return false;
    const int32_t symbol = codeDecoder->decodeSymbol(entropyModel->binaryModel(context));
    // The escape: nothing is stored or written yet, and decodeInterior goes on to the continuous
    // mode.
    if (symbol == 2) return false;
    const int value = symbol == 0 ? s1 : s2;
    pixels->at(x, y) = static_cast<uint8_t>(value);
    errors->at(x, y) = 0;
    imageEncoder->writePixel(value);
    return true;
}

void TOLVAImageCodec::predictGAP(int x, int y, int& dh, int& dv, int& predicted) {
    const GradientPrediction g = gradientAdjustedPrediction(neighboursOf(*pixels, x, y));
    dh = g.dh;
    dv = g.dv;
    predicted = g.prediction;
}

int TOLVAImageCodec::texturePattern(int x, int y, int predicted) {
    return textureBits(neighboursOf(*pixels, x, y), predicted);
}

// Adds the sizes of the final errors to the left and above, so busy surroundings raise the level.
// dh = 10, dv = 12 and errors -6 and 3 make 31, level 3.
int TOLVAImageCodec::errorEnergy(int x, int y, int dh, int dv) {
    return quantizeErrorEnergy(dh + dv + absolute(errors->at(x - 1, y)) + absolute(errors->at(x, y - 1)));
}

int TOLVAImageCodec::quantizeErrorEnergy(int energy) { return energyLevel(energy); }

// Bits 0-1 of the bias context hold q / 2, bits 2-9 the texture pattern.
TOLVAImageCodec::ContinuousContext TOLVAImageCodec::continuousContext(int x, int y) {
    int dh = 0;
    int dv = 0;
    int predicted = 0;
    predictGAP(x, y, dh, dv, predicted);
    ContinuousContext cc;
    cc.q = errorEnergy(x, y, dh, dv);
    // The pattern uses the prediction before correction, because the context it forms selects that
    // correction. q = 5 and pattern 162 give 2 + 648 = 650; the largest context is 3 + 4 x 255 =
    // 1023.
    cc.c = (cc.q >> 1) + 4 * texturePattern(x, y, predicted);
    // The raw prediction and the correction can both lead out of the pixel range, while the
    // folding needs a prediction within 0..levels-1.
    cc.prediction = std::clamp(predicted + biasTable->correction(cc.c), 0, levels - 1);
    return cc;
}

// The flip is taken from the context's sum before this pixel's error joins it:
// where errors have summed below zero, negative errors take the odd symbols.
void TOLVAImageCodec::encodeContinuousMode(int x, int y) {
    ++continuousModePixels;
    const ContinuousContext cc = continuousContext(x, y);
    const int error = pixels->at(x, y) - cc.prediction;
    errors->at(x, y) = static_cast<int16_t>(error);
    const bool flip = biasTable->sums[static_cast<size_t>(cc.c)] < 0;
    codeEncoder->encodeEscapeChain(cc.q, remapError(flip, levels, error, cc.prediction));
    // Comes last because the decoder learns the error only after using this context's correction
    // and sign.
    biasTable->update(cc.c, error);
}

// A chain from a model below the last can carry more than 255, which no pixel
// encodes: such a stream is damaged and decoding stops before writing an image.
void TOLVAImageCodec::decodeContinuousMode(int x, int y) {
    const ContinuousContext cc = continuousContext(x, y);
    const int32_t symbol = codeDecoder->decodeEscapeChain(cc.q);
    // Must come before unmapError, whose result stays in the pixel range for symbols below levels.
    if (symbol >= levels) fatalError("< Decoder > corrupt stream: symbol out of range");
    const bool flip = biasTable->sums[static_cast<size_t>(cc.c)] < 0;
    const int error = unmapError(flip, levels, symbol, cc.prediction);
    const int value = cc.prediction + error;
    if (value < 0 || value >= levels) fatalError("< Decoder > corrupt stream: pixel value out of range");
    pixels->at(x, y) = static_cast<uint8_t>(value);
    errors->at(x, y) = static_cast<int16_t>(error);
    imageEncoder->writePixel(value);
    // Same error and same place in the order as in encodeContinuousMode, so the next pixel finds
    // equal tables on both sides.
    biasTable->update(cc.c, error);
}
