/*
 * Keeps symbol counts sorted from most to least frequent and turns them into subintervals for the
 * arithmetic coder. symbolToRange and rangeToSymbol narrow the interval from the cumulative counts
 * and then call update, so an encoder and a decoder that start from equal models stay in step as
 * long as they code the same symbols. The counts, their sums and both permutations lie in one
 * block whose offsets depend on n, so n and block must change together. A model needs init, a
 * successful read or a copy of a filled model before it can code.
 */
#include "AdaptiveModel.h"

#include <cmath>

#include "ArithmeticCoder.h"
#include "OutputFile.h"

namespace {

// The source path and line that the null-model report of copyFrom carries.
constexpr const char* adaptiveModelSourcePath = "tolva/AdaptiveModel.cpp";
constexpr int copyFromNullLine = 204;

// Shifting the unsigned bits fixes the byte order on any host: 257 becomes the bytes 1, 1, 0, 0.
// ok is cleared on failure and never set, so a caller can write a whole series and test it once.
void writeInt32(std::FILE* file, int32_t value, bool& ok) {
    const uint32_t bits = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    if (std::fwrite(bytes, 1, 4, file) != 4) ok = false;
}

bool readInt32(std::FILE* file, int32_t& value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    // The bytes are widened first, because a byte of 128 or more shifted by 24 would overflow int.
    const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    value = static_cast<int32_t>(bits);
    return true;
}

int reportReadFailure() {
    std::fprintf(stderr, "< Adaptive_Model >: fail to read from data file\n");
    return -1;
}

bool validSymbolCount(int32_t n) { return n >= AdaptiveModel::minSymbols && n <= AdaptiveModel::maxSymbols; }

}  // namespace

void AdaptiveModel::init(int32_t symbols) {
    if (!validSymbolCount(symbols)) fatalError("invalid < Adaptive_Model > definition");
    // An unchanged count keeps its block, as the code below overwrites every entry. n must be set
    // before the assign, since stride() reads it.
    if (symbols != n) {
        n = symbols;
        block.assign(4 * stride(), 0);
    }
    for (int32_t s = 0; s < n; ++s) {
        charToIndexAt(s) = s + 1;
        indexToCharAt(s + 1) = s;
    }
    // Never used; zero keeps the model file deterministic.
    charToIndexAt(n) = 0;
    indexToCharAt(0) = 0;
    freqAt(0) = 0;
    for (int32_t i = 1; i <= n; ++i) freqAt(i) = 1;
    rebuildCumulativeCounts();
}

// Fatal on a model that has no symbols yet, because init refuses a count of 0.
void AdaptiveModel::reset() { init(n); }

// Raising a count inside a run of equal counts would break the order, so the symbol first swaps
// places with the head of its run. With counts 5, 3, 3, 3 and index 4, the head is 2: the symbols
// at 2 and 4 swap and the counts become 5, 4, 3, 3.
void AdaptiveModel::update(int32_t index) {
    if (index < 1 || index > n) fatalError("invalid < Adaptive_Model > index");
    // Tested before the increment: the total reaches 16383 at most.
    if (cumFreq(0) == maxTotal) halveCounts();

    // The head of the run of equal counts; the sentinel freq[0] = 0 ends the walk.
    const int32_t count = freq(index);
    // The walk has to follow the halving, which can make different counts equal: 4 and 3 both
    // become 2.
    int32_t head = index;
    while (freq(head - 1) == count) --head;

    if (head < index) {
        const int32_t headSymbol = indexToChar(head);
        const int32_t codedSymbol = indexToChar(index);
        indexToCharAt(head) = codedSymbol;
        indexToCharAt(index) = headSymbol;
        charToIndexAt(headSymbol) = index;
        charToIndexAt(codedSymbol) = head;
    }

    // cumFreq[i] sums the counts above i, so just the entries below head contain the raised one.
    freqAt(head) += 1;
    for (int32_t i = 0; i < head; ++i) cumFreqAt(i) += 1;
}

// Rounds up, so a count of 1 stays 1 and the sentinel stays 0.
void AdaptiveModel::halveCounts() {
    // Rounding keeps the order of the counts. The new total is at most (16383 + 257) / 2 = 8320,
    // which leaves room to grow.
    for (int32_t i = n; i >= 0; --i) freqAt(i) = (freq(i) + 1) / 2;
    rebuildCumulativeCounts();
}

void AdaptiveModel::rebuildCumulativeCounts() {
    int32_t sum = 0;
    for (int32_t i = n; i >= 0; --i) {
        cumFreqAt(i) = sum;
        sum += freq(i);
    }
}

// With range <= 65536 and total <= 16383 no product reaches 2^30.
void AdaptiveModel::symbolToRange(int32_t symbol, int32_t& low, int32_t& high) {
    if (symbol < 0 || symbol >= n) fatalError("invalid < Adaptive_Model > symbol");
    const int32_t index = charToIndex(symbol);
    const int32_t range = high - low + 1;
    const int32_t total = cumFreq(0);
    // high goes first because both formulas need the old low. With four equal counts over
    // 0..65535, index 1 gets 49152..65535, so frequent symbols lie at the top.
    high = low + range * cumFreq(index - 1) / total - 1;
    low = low + range * cumFreq(index) / total;
    update(index);
}

int32_t AdaptiveModel::rangeToSymbol(int32_t value, int32_t& low, int32_t& high) {
    if (n == 0 || value < low || value > high) fatalError("invalid < Adaptive_Model > value");
    const int32_t range = high - low + 1;
    const int32_t total = cumFreq(0);
    // Inverts the boundaries of symbolToRange. In the same four-symbol case, value 49152 gives 3
    // and stops at index 1, while 49151 gives 2 and stops at index 2.
    const int32_t cum = ((value - low + 1) * total - 1) / range;
    int32_t index = 1;
    while (cumFreq(index) > cum) ++index;  // cumFreq[n] = 0 ends the search
    high = low + range * cumFreq(index - 1) / total - 1;
    low = low + range * cumFreq(index) / total;
    // Must be read before update, which may move the symbol to another index.
    const int32_t symbol = indexToChar(index);
    update(index);
    return symbol;
}

int AdaptiveModel::writeToStream(std::FILE* file) const {
    bool ok = true;
    writeInt32(file, n, ok);
    for (const int32_t entry : block) writeInt32(file, entry, ok);
    return ok ? 0 : -1;
}

// A model that fails to read keeps a consistent state: an invalid count leaves it
// as it was; a valid count with a short or inconsistent block leaves it uniform.
int AdaptiveModel::readFromStream(std::FILE* file) {
    int32_t symbols = 0;
    if (!readInt32(file, symbols) || !validSymbolCount(symbols)) return reportReadFailure();

    // Read into a separate vector, so the model changes only once the whole block has arrived or
    // init replaces it.
    std::vector<int32_t> entries(4 * (static_cast<size_t>(symbols) + 1));
    for (int32_t& entry : entries) {
        if (!readInt32(file, entry)) {
            init(symbols);
            return reportReadFailure();
        }
    }
    n = symbols;
    block.swap(entries);
    if (!holdsInvariants()) {
        init(symbols);
        return reportReadFailure();
    }
    return 0;
}

// The running sum is 64-bit: a file may hold counts near 2^31, whose sum a 32-bit integer
// cannot take before the comparison with cumFreq refuses them.
bool AdaptiveModel::holdsInvariants() const {
    // A total above maxTotal would also never meet the equality test in update, and the counts
    // would not be halved.
    if (freq(0) != 0 || cumFreq(0) > maxTotal) return false;
    int64_t sum = 0;
    for (int32_t i = n; i >= 0; --i) {
        if (cumFreq(i) != sum) return false;
        if (i > 0 && (freq(i) < 1 || (i > 1 && freq(i - 1) < freq(i)))) return false;
        sum += freq(i);
    }
    // One direction is enough: n different symbols that map back correctly need n different
    // indexes in 1..n, so both arrays are permutations.
    for (int32_t s = 0; s < n; ++s) {
        const int32_t index = charToIndex(s);
        if (index < 1 || index > n || indexToChar(index) != s) return false;
    }
    return true;
}

int AdaptiveModel::writeToFile(const char* path) const {
    OutputFile file;
    if (!file.open(path)) {
        std::perror(path);
        return -1;
    }
    if (writeToStream(file.get()) != 0 || !file.commit()) {
        file.discard();  // before the message, which may end the process (SIGPIPE)
        std::fprintf(stderr, "%s: write error\n", path);
        return -1;
    }
    return 0;
}

int AdaptiveModel::readFromFile(const char* path) {
    const UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        std::perror(path);
        return -1;
    }
    if (readFromStream(file.get()) != 0) {
        std::fprintf(stderr, "%s: read error\n", path);
        return -1;
    }
    return 0;
}

// The copy is a plain AdaptiveModel whatever the type of this one, so a later reset gives it
// uniform counts.
std::unique_ptr<AdaptiveModel> AdaptiveModel::clone() const {
    auto copy = std::make_unique<AdaptiveModel>();
    copy->n = n;
    copy->block = block;
    return copy;
}

void AdaptiveModel::copyFrom(const AdaptiveModel* other) {
    if (!other) fatalReport(adaptiveModelSourcePath, copyFromNullLine, "NULL pointer.");
    n = other->n;
    block = other->block;
}

// The base init puts symbol j - 1 at index j, and the falling shares keep the counts sorted. Two
// symbols start with counts 6119 and 2071.
void ContinuousModeModel::init(int32_t symbols) {
    AdaptiveModel::init(symbols);
    std::vector<double> share(static_cast<size_t>(symbols));
    double sum = 0.0;
    for (int32_t i = 0; i < symbols; ++i) {
        share[static_cast<size_t>(i)] = std::pow(15.0, -0.4 * (i + 1));
        sum += share[static_cast<size_t>(i)];
    }
    for (int32_t j = 1; j <= symbols; ++j) {
        const auto count = static_cast<int32_t>(8191.0 * (share[static_cast<size_t>(j - 1)] / sum));
        // A count of 0 would give its symbol an empty interval. Raising those to 1 keeps the total
        // below 8191 + 257, well under maxTotal.
        freqAt(j) = count == 0 ? 1 : count;
    }
    rebuildCumulativeCounts();
}
