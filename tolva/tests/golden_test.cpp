// The exact coded bytes of a small set of images, kept in golden/: any change to the
// arithmetic coder, the models, the predictors, the contexts, the binary mode, the bias
// cancellation or the escape chain changes at least one of these streams. A second test
// checks that the set reaches every path of the format, so that it keeps doing so.
//
// To remake the streams after a deliberate change of the format, run the suite with
// TOLVA_GOLDEN_OUT set to a folder: each stream is written there, decoded back (the test
// fails where it does not give its image) and listed with its kept and its new size. The new
// files then replace those in golden/, in a commit that names the change of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TOLVAImageCodec.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::noiseAt;
using testfiles::pgmOf;
using testfiles::PixelRule;
using testfiles::readFile;
using testfiles::TempDir;
using testfiles::writeFile;

const fs::path goldenDir = fs::path(__FILE__).parent_path() / "golden";

// ---------------------------------------------------------------------------
// The images

// Bands of near-flat 0 and 255, each band with noise of its own amplitude, and isolated
// spikes of growing height: from contexts of low and middle energy the folded errors
// reach up to 255, so the escape chains of the lower models end in every model they can.
int spikes(int x, int y) {
    static const int heights[] = {3, 9, 16, 17, 30, 41, 42, 60, 74, 75, 100, 123, 124, 150, 188, 189, 220, 255};
    static const int amplitudes[] = {0, 0, 1, 1, 2, 3, 5, 8, 12, 16};
    const int band = y / 12;
    const int amplitude = amplitudes[band];
    const bool dark = band % 2 == 0;
    const int background = amplitude + (amplitude > 0 ? noiseAt(x, y, 5) % (2 * amplitude + 1) - amplitude : 0);
    const int row = y % 12;
    const int h = row % 6 == 4 && x % 7 == 3 ? heights[(x / 7 + row / 6 * 5 + band * 3) % 18] : 0;
    const int value = std::min(background + h, 255);
    return dark ? value : 255 - value;
}

// Two grey values scattered at random with now and then a third: every binary context
// with each of its symbols, escapes, and pixels where the binary mode does not apply.
int twoValued(int x, int y) {
    const int n = noiseAt(x, y, 11);
    if (n < 20) return 60 + n;
    const int a = (x / 16 + y / 12) % 2 ? 40 : 170;
    return noiseAt(x, y, 12) < 150 ? a : a + 9;
}

// A ramp under noise whose amplitude grows to the right: every error-energy level,
// every blend of the gradient-adjusted prediction, bias sums of both signs.
int noisyRamp(int x, int y) {
    const int amplitude = 1 + x * x / 40;
    return std::clamp(40 + 2 * y + x + (noiseAt(x, y, 21) % (2 * amplitude + 1)) - amplitude, 0, 255);
}

// Hard edges between the extremes, steps and lines: the largest errors, predictions that
// the correction pushes past 0 and 255, escape chains from the upper models into model 7.
int edges(int x, int y) {
    if ((x * 3 + y * 5) % 23 == 0) return noiseAt(x, y, 31);
    if (y % 9 == 4) return 255 - (x % 4) * 60;
    if (x < 12) return (y / 3) % 2 ? 255 : 0;
    if (x < 24) return (x + y) % 5 < 2 ? 250 : 5;
    return noiseAt(x, y, 32) < 128 ? 0 : 255;
}

// A smooth ramp: long runs of small errors in few contexts, so that models rescale and
// bias counts reach their limit.
int smooth(int x, int y) { return (x + 2 * y) / 3 + noiseAt(x, y, 41) % 3; }

int flat(int, int) { return 93; }

int sparseSteps(int x, int y) { return 93 + (noiseAt(x, y, 51) < 10 ? 1 : 0) + (noiseAt(x, y, 52) < 3 ? 40 : 0); }

int stripes(int x, int y) { return (x + 3 * y) % 7 * 36; }

struct GoldenCase {
    const char* name;  // golden/<name>.tolva; a fixture golden/<name>.pgm when there is no rule
    int width;
    int height;
    PixelRule pixel;
    bool binaryMode;
};

const std::vector<GoldenCase>& goldenCases() {
    static const std::vector<GoldenCase> all = {
        {"spikes", 63, 120, spikes, true},
        {"two_valued", 48, 40, twoValued, true},
        {"noisy_ramp", 64, 40, noisyRamp, true},
        {"edges", 40, 36, edges, true},
        {"smooth", 96, 80, smooth, true},
        // Without the binary mode every interior pixel goes to model 0's contexts, which
        // rescale after 16383 symbols.
        {"flat_continuous", 132, 130, flat, false},
        // The same with the binary mode: its model of context 0 rescales.
        {"flat", 132, 130, flat, true},
        // Sparse steps on a flat ground, with and without the binary mode: models that
        // rescale while they code more than one symbol, and go on coding long after.
        {"sparse_steps", 200, 130, sparseSteps, true},
        {"sparse_steps_continuous", 200, 130, sparseSteps, false},
        {"noisy_ramp_continuous", 64, 40, noisyRamp, false},
        // Sizes at the ends of the position classes: one row; two rows; no interior column.
        {"one_row", 9, 1, stripes, true},
        {"two_rows", 6, 2, stripes, true},
        {"four_wide", 4, 7, stripes, true},
        {"kodak03_crop", 0, 0, nullptr, true},
        {"kodak08_crop", 0, 0, nullptr, true},
        {"kodak23_crop", 0, 0, nullptr, true},
    };
    return all;
}

// The image of a case as a PGM file's bytes.
std::string imageOf(const GoldenCase& c) {
    if (!c.pixel) return readFile((goldenDir / (std::string(c.name) + ".pgm")).string());
    return pgmOf(c.width, c.height, c.pixel);
}

// Codes with the codec as the command line runs it, the binary mode as the case says.
template <typename Codec = TOLVAImageCodec>
std::string encode(const TempDir& dir, const GoldenCase& c, Codec&& codec = Codec()) {
    writeFile(dir.file("in.pgm"), imageOf(c));
    codec.binaryModeEnabled = c.binaryMode;
    codec.setInputFilename(dir.file("in.pgm").c_str());
    codec.setOutputFilename(dir.file("code.tolva").c_str());
    codec.encode();
    return readFile(dir.file("code.tolva"));
}

// ---------------------------------------------------------------------------
// The streams

// Whether a stream decodes to the case's image: with the program where it runs as the command
// line runs it, so that a stream it takes for damaged is a message.
bool decodesToTheImage(const TempDir& dir, const GoldenCase& c, const std::string& stream) {
    writeFile(dir.file("check.tolva"), stream);
    std::remove(dir.file("out.pgm").c_str());
    if (c.binaryMode) {
        const testfiles::ProgramRun run = testfiles::runTolva(dir, {"d", dir.file("check.tolva"), dir.file("out.pgm")});
        EXPECT_EQ(run.status, 0) << run.err;
    } else {
        TOLVAImageCodec decoder;
        decoder.binaryModeEnabled = false;
        decoder.setInputFilename(dir.file("check.tolva").c_str());
        decoder.setOutputFilename(dir.file("out.pgm").c_str());
        decoder.decode();
    }
    return readFile(dir.file("out.pgm")) == imageOf(c);
}

TEST(GoldenStreams, EncodingGivesTheKeptBytesAndDecodingTheImage) {
    const char* out = std::getenv("TOLVA_GOLDEN_OUT");
    TempDir dir;
    for (const GoldenCase& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        const std::string code = encode(dir, c);
        const std::string golden = readFile((goldenDir / (std::string(c.name) + ".tolva")).string());
        if (out != nullptr) {
            writeFile((fs::path(out) / (std::string(c.name) + ".tolva")).string(), code);
            EXPECT_TRUE(decodesToTheImage(dir, c, code)) << "the new stream decodes to another image";
            std::printf("%s.tolva: kept %zu bytes, new %zu bytes%s\n", c.name, golden.size(), code.size(),
                        code == golden ? "" : " (bytes differ)");
            continue;
        }
        ASSERT_FALSE(golden.empty()) << "no golden stream";
        EXPECT_EQ(code.size(), golden.size());
        EXPECT_TRUE(code == golden) << "the coded bytes differ from the kept stream";
        // The kept stream, not the one just made, decodes to the image.
        EXPECT_TRUE(decodesToTheImage(dir, c, golden)) << "the kept stream decodes to another image";
    }
}

// The program itself, as a user runs it, writes the same bytes.
TEST(GoldenStreams, TheProgramWritesTheKeptBytes) {
    if (std::getenv("TOLVA_GOLDEN_OUT") != nullptr) GTEST_SKIP() << "making golden streams";
    TempDir dir;
    for (const char* name : {"two_valued", "kodak08_crop"}) {
        SCOPED_TRACE(name);
        for (const GoldenCase& c : goldenCases()) {
            if (std::string(c.name) != name) continue;
            writeFile(dir.file("in.pgm"), imageOf(c));
            const testfiles::ProgramRun run = testfiles::runTolva(dir, {"e", dir.file("in.pgm"), dir.file("code")});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(readFile(dir.file("code")) == readFile((goldenDir / (std::string(name) + ".tolva")).string()));
        }
    }
}

// ---------------------------------------------------------------------------
// What the golden images reach

constexpr int32_t alphabetSizes[8] = {18, 26, 34, 50, 66, 82, 114, 256};

// What the encoder met. Nothing of the format's rules is computed here: the paths are read
// from what the codec's own virtual operations return, and from the state of its own models
// and bias table before and after each pixel, so that a changed rule shows as a path the
// images no longer reach.
struct Reached {
    std::set<std::pair<int, int>> binarySymbols;  // (context, symbol)
    bool binaryNotApplicable = false;
    std::set<std::pair<int, int>> chains;  // (start model, end model)
    bool border255 = false;
    bool continuous255 = false;
    std::set<int> energies;
    std::set<int> edgeStrengths;  // dv - dh where the blend is chosen
    bool emptyContext = false, zeroSum = false, negativeSum = false, positiveSum = false;
    bool truncatedNegativeCorrection = false, halved = false, clampedLow = false, clampedHigh = false;
    std::array<int64_t, 8> continuousSymbols{};
    std::array<int64_t, 32> binaryModelSymbols{};
};

// The count of a symbol in a model. A model that codes a symbol adds one to its count, unless
// it halves its counts first (when its total is at the limit); only then can the symbol coded
// not be read from the counts.
int32_t countOf(const AdaptiveModel& model, int32_t symbol) { return model.freq(model.charToIndex(symbol)); }

constexpr int32_t lastModel = 7;
constexpr int32_t lastSymbol = 255;

// The totals of every model of the set (the eight continuous-mode models, then the 32 binary
// ones), the counts of the binary models' symbols and of the last model's last symbol.
struct ModelSnapshot {
    std::array<int32_t, 40> totals{};
    std::array<std::array<int32_t, 3>, 32> binaryCounts{};
    int32_t lastSymbolCount = 0;
};

class ProbedCodec : public TOLVAImageCodec {
public:
    explicit ProbedCodec(Reached& r) : reached(r) {}

    void encodeBorderPixel(int x, int y) override {
        const ModelSnapshot before = snapshot();
        TOLVAImageCodec::encodeBorderPixel(x, y);
        const Chain chain = chainSince(before);
        EXPECT_EQ(chain.start, lastModel) << "a border pixel's chain starts in the last model";
        if (chain.endsWithLastSymbol) reached.border255 = true;
    }

    int binaryModeContext(const PixelPlane& plane, int x, int y, int& s1, int& s2) override {
        lastBinaryContext = TOLVAImageCodec::binaryModeContext(plane, x, y, s1, s2);
        return lastBinaryContext;
    }

    bool encodeBinaryMode(int x, int y) override {
        const ModelSnapshot before = snapshot();
        lastBinaryContext = -1;
        const bool coded = TOLVAImageCodec::encodeBinaryMode(x, y);
        if (lastBinaryContext < 0) {
            if (binaryModeEnabled) reached.binaryNotApplicable = true;
            return coded;
        }
        const auto context = static_cast<size_t>(lastBinaryContext);
        const AdaptiveModel& model = entropyModel->binaryModel(lastBinaryContext);
        EXPECT_NE(model.totalCount(), before.totals[8 + context]) << "a binary context without a symbol";
        if (before.totals[8 + context] != AdaptiveModel::maxTotal)
            for (int32_t symbol = 0; symbol < 3; ++symbol)
                if (countOf(model, symbol) == before.binaryCounts[context][static_cast<size_t>(symbol)] + 1)
                    reached.binarySymbols.insert({lastBinaryContext, symbol});
        ++reached.binaryModelSymbols[context];
        return coded;
    }

    void predictGAP(int x, int y, int& dh, int& dv, int& predicted) override {
        TOLVAImageCodec::predictGAP(x, y, dh, dv, predicted);
        lastEdgeStrength = dv - dh;
        lastPrediction = predicted;
    }

    int quantizeErrorEnergy(int energy) override {
        reached.energies.insert(energy);
        lastEnergyLevel = TOLVAImageCodec::quantizeErrorEnergy(energy);
        return lastEnergyLevel;
    }

    void encodeContinuousMode(int x, int y) override {
        const ModelSnapshot before = snapshot();
        tableBefore = *biasTable;
        TOLVAImageCodec::encodeContinuousMode(x, y);
        reached.edgeStrengths.insert(lastEdgeStrength);

        // The bias context is the one entry that the pixel's error joined.
        int context = -1;
        for (int32_t c = 0; c < tableBefore.size; ++c) {
            if (biasTable->counts[static_cast<size_t>(c)] == tableBefore.counts[static_cast<size_t>(c)]) continue;
            EXPECT_EQ(context, -1) << "a pixel's error joins two bias contexts";
            context = c;
        }
        EXPECT_GE(context, 0) << "a pixel's error joins no bias context";
        if (context < 0) return;
        const int32_t sum = tableBefore.sums[static_cast<size_t>(context)];
        const int32_t count = tableBefore.counts[static_cast<size_t>(context)];
        if (count == 0) reached.emptyContext = true;
        if (count > 0 && sum == 0) reached.zeroSum = true;
        if (sum < 0) reached.negativeSum = true;
        if (sum > 0) reached.positiveSum = true;
        if (count > 0 && sum + (count >> 1) < 0 && (sum + (count >> 1)) % count != 0)
            reached.truncatedNegativeCorrection = true;
        if (count + 1 == tableBefore.limit) reached.halved = true;
        const int corrected = lastPrediction + tableBefore.correction(context);
        if (corrected < 0) reached.clampedLow = true;
        if (corrected > 255) reached.clampedHigh = true;

        const Chain chain = chainSince(before);
        EXPECT_EQ(chain.start, lastEnergyLevel) << "the chain starts at the pixel's energy level";
        if (chain.start == lastModel && chain.endsWithLastSymbol) reached.continuous255 = true;
        reached.chains.insert({chain.start, chain.end});
    }

private:
    struct Chain {
        int start = -1;
        int end = -1;
        bool endsWithLastSymbol = false;  // symbol 255 of the last model, where it can be read
    };

    ModelSnapshot snapshot() const {
        ModelSnapshot s;
        for (int32_t m = 0; m < 8; ++m) s.totals[static_cast<size_t>(m)] = entropyModel->continuousModel(m).totalCount();
        for (int32_t m = 0; m < 32; ++m) {
            const AdaptiveModel& model = entropyModel->binaryModel(m);
            s.totals[static_cast<size_t>(8 + m)] = model.totalCount();
            for (int32_t symbol = 0; symbol < 3; ++symbol)
                s.binaryCounts[static_cast<size_t>(m)][static_cast<size_t>(symbol)] = countOf(model, symbol);
        }
        s.lastSymbolCount = countOf(entropyModel->continuousModel(lastModel), lastSymbol);
        return s;
    }

    // The continuous-mode models that coded a symbol since the snapshot: one run from the
    // start model to the end model, each counted for rescaling.
    Chain chainSince(const ModelSnapshot& before) {
        Chain chain;
        for (int32_t m = 0; m < 8; ++m) {
            const auto index = static_cast<size_t>(m);
            if (entropyModel->continuousModel(m).totalCount() == before.totals[index]) continue;
            if (chain.start < 0) chain.start = m;
            EXPECT_TRUE(chain.end < 0 || chain.end == m - 1) << "a chain that skips a model";
            chain.end = m;
            ++reached.continuousSymbols[index];
        }
        const AdaptiveModel& last = entropyModel->continuousModel(lastModel);
        chain.endsWithLastSymbol = chain.end == lastModel && before.totals[lastModel] != AdaptiveModel::maxTotal &&
                                   countOf(last, lastSymbol) == before.lastSymbolCount + 1;
        return chain;
    }

    Reached& reached;
    BiasTable tableBefore;
    int lastBinaryContext = -1;
    int lastEdgeStrength = 0;
    int lastPrediction = 0;
    int lastEnergyLevel = 0;
};

TEST(GoldenStreams, TheImagesReachEveryPathOfTheFormat) {
    Reached r;
    TempDir dir;
    for (const GoldenCase& c : goldenCases()) encode(dir, c, ProbedCodec(r));

    // Binary mode: context 0 (at most one neighbour differs) has no symbol 1; every
    // context of two or more differing neighbours has all three.
    for (int context = 0; context < 32; ++context) {
        const int bits = __builtin_popcount(static_cast<unsigned>(context));
        if (bits == 1) continue;
        for (int symbol = 0; symbol < 3; ++symbol) {
            if (context == 0 && symbol == 1) continue;
            EXPECT_TRUE(r.binarySymbols.count({context, symbol})) << "binary context " << context << ", symbol " << symbol;
        }
    }
    EXPECT_TRUE(r.binaryNotApplicable) << "a pixel with three grey values around it";

    // Escape chains: from every start model to every model that a value up to 255 reaches.
    for (int start = 0; start < 8; ++start) {
        int escaped = 0;
        for (int end = start; end < 8 && escaped <= 255; escaped += alphabetSizes[end] - 1, ++end)
            EXPECT_TRUE(r.chains.count({start, end})) << "chain from model " << start << " ending in model " << end;
    }
    EXPECT_TRUE(r.border255) << "border symbol 255";
    EXPECT_TRUE(r.continuous255) << "symbol 255 from model 7";

    // Error energies on both sides of every level's end; edge strengths on both sides of
    // every threshold of the gradient-adjusted prediction.
    for (const int end : {4, 14, 24, 41, 59, 84, 139}) {
        EXPECT_TRUE(r.energies.count(end)) << "energy " << end;
        EXPECT_TRUE(r.energies.count(end + 1)) << "energy " << end + 1;
    }
    for (const int threshold : {8, 32, 80})
        for (const int d : {threshold, threshold + 1, -threshold, -threshold - 1})
            EXPECT_TRUE(r.edgeStrengths.count(d)) << "edge strength " << d;

    // Bias cancellation in each of its states.
    EXPECT_TRUE(r.emptyContext);
    EXPECT_TRUE(r.zeroSum) << "a sum of exactly 0 over a non-empty context";
    EXPECT_TRUE(r.negativeSum);
    EXPECT_TRUE(r.positiveSum);
    EXPECT_TRUE(r.truncatedNegativeCorrection) << "a negative mean that truncation rounds toward zero";
    EXPECT_TRUE(r.halved) << "a count reaching the limit";
    EXPECT_TRUE(r.clampedLow);
    EXPECT_TRUE(r.clampedHigh);

    // Rescaling: some continuous-mode and some binary-mode model passes 16383 symbols.
    bool continuousRescaled = false;
    for (int m = 0; m < 8; ++m) continuousRescaled |= r.continuousSymbols[static_cast<size_t>(m)] + alphabetSizes[m] > 16383;
    bool binaryRescaled = false;
    for (const int64_t n : r.binaryModelSymbols) binaryRescaled |= n + 3 > 16383;
    EXPECT_TRUE(continuousRescaled);
    EXPECT_TRUE(binaryRescaled);
}

}  // namespace
