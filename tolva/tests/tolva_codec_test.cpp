// The context-modelling codec's parts: predictors, contexts, error folding, the
// bias table, the model set with its escape chain, and the model file.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TOLVAImageCodec.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// ---------------------------------------------------------------------------
// Prediction and contexts

TEST(MedianPrediction, TakesTheMedianOfWNAndTheirGradient) {
    struct Case {
        int32_t W, N, NW, expected;
    };
    // The middle one of W, N and W + N - NW wins. For W = 10 and N = 20, NW = 15 gives a gradient
    // of 15, which is taken itself; NW = 25 gives 5, below both, so W = 10 wins; NW = 10 gives 20,
    // equal to N.
    const Case cases[] = {
        {10, 20, 10, 20}, {10, 20, 15, 15}, {10, 20, 20, 10}, {10, 20, 25, 10}, {20, 10, 5, 20},
        {20, 10, 30, 10}, {7, 7, 7, 7},     {0, 255, 0, 255}, {255, 0, 128, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("W=" + std::to_string(c.W) + " N=" + std::to_string(c.N) + " NW=" + std::to_string(c.NW));
        EXPECT_EQ(medianPrediction(c.W, c.N, c.NW), c.expected);
    }
}

// W = 100, N = 50, NW = NE = NNE = 75: t = 75, and NN and WW set the edge
// strength d = dv - dh. The blends are then W 100, (t+W)/2 87, (3t+W)/4 81, t 75,
// (3t+N)/4 68, (t+N)/2 62 and N 50.
Neighbourhood edgeOfStrength(int32_t d) {
    Neighbourhood nb;
    nb.W = 100;
    nb.N = 50;
    nb.NW = nb.NE = nb.NNE = 75;
    // dh adds |W - WW|, |N - NW| and |N - NE|; dv adds |W - NW|, |N - NN| and |NE - NNE|. From d =
    // -25 up, WW = W holds dh at 50 and NN moves dv to 50 + d: d = 81 gives NN = 156 and dv = 131.
    // Below -25 that distance would turn negative, so NN = N holds dv at 25 and WW raises dh
    // instead: d = -81 gives WW = 44 and dh = 106.
    nb.NN = d >= -25 ? 75 + d : 50;
    nb.WW = d >= -25 ? 100 : 125 + d;
    return nb;
}

TEST(GradientAdjustedPrediction, BranchesOnStrictEdgeThresholds) {
    // The pairs stand on both sides of the thresholds 80, 32 and 8 and their negatives. A strength
    // equal to a threshold belongs to the weaker edge: 81 takes W whole, 80 still blends to (75 +
    // 100) / 2 = 87.
    const std::pair<int32_t, int32_t> cases[] = {
        {81, 100}, {80, 87}, {33, 87},  {32, 81},  {9, 81},   {8, 75},   {0, 75},
        {-8, 75},  {-9, 68}, {-32, 68}, {-33, 62}, {-80, 62}, {-81, 50},
    };
    for (const auto& [d, expected] : cases) {
        SCOPED_TRACE("d=" + std::to_string(d));
        const GradientPrediction g = gradientAdjustedPrediction(edgeOfStrength(d));
        // Checked first, so that a wrong neighbourhood from the helper is not taken for a wrong
        // branch in the predictor.
        ASSERT_EQ(g.dv - g.dh, d);
        EXPECT_EQ(g.prediction, expected);
    }
}

TEST(GradientAdjustedPrediction, NegativeBlendsTruncateTowardZero) {
    Neighbourhood nb;
    nb.NW = 255;
    nb.NN = 20;
    // The neighbours left unset count as 0. dv - dh = 20 lies in the band from 9 to 32, which
    // selects the blend (3t + W)/4.
    const GradientPrediction g = gradientAdjustedPrediction(nb);
    EXPECT_EQ(g.dh, 255);
    EXPECT_EQ(g.dv, 275);
    // t = 0 + (-255)/4 = -63; (3t + W)/4 = -189/4 = -47, where rounding down gives -48.
    EXPECT_EQ(g.prediction, -47);
    // The lowest value compared is 2N - NN = -20, still above -47, so no bit is set. An unsigned
    // comparison would order these values differently.
    EXPECT_EQ(textureBits(nb, g.prediction), 0);
}

TEST(TextureBits, ComparesEachNeighbourSigned) {
    struct Case {
        Neighbourhood nb;
        int32_t prediction;
        int32_t expected;
    };
    Neighbourhood mixed;
    mixed.W = 10;
    mixed.WW = 30;  // 2W - WW = -10
    mixed.N = 20;
    mixed.NN = 0;   // 2N - NN = 40
    mixed.NW = 5;
    mixed.NE = 40;
    Neighbourhood flat;
    flat.W = flat.WW = flat.N = flat.NN = flat.NW = flat.NE = flat.NNE = 9;
    Neighbourhood overshoot = flat;
    overshoot.NN = 0;  // 2N - NN = 18 is above the flat value
    // Bit 7 stands for 2W - WW, the one value below 0 in the second row, and bit 6 for 2N - NN,
    // the one bit missing from 0xBF. The comparison is strict: nine against nine sets nothing,
    // nine against ten sets all eight bits.
    const Case cases[] = {
        {mixed, 15, 0x96},  // W, NW, NN and 2W - WW below 15
        {mixed, 0, 0x80},   // only 2W - WW = -10 lies below 0
        {mixed, 41, 0xFF},
        {flat, 9, 0x00},
        {flat, 10, 0xFF},
        {overshoot, 10, 0xBF},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(textureBits(cases[i].nb, cases[i].prediction), cases[i].expected);
    }
}

TEST(EnergyLevel, QuantisesAtTheTableEnds) {
    // The pairs hold the last energy of a level and the first of the next, so an upper bound
    // belongs to the lower level: 4 is level 0 and 5 is level 1. Level 7 is open upwards. The
    // eight levels match the eight continuous models in which an escape chain can start.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 0},  {4, 0},  {5, 1},  {14, 1}, {15, 2}, {24, 2},  {25, 3},  {41, 3},
        {42, 4}, {59, 4}, {60, 5}, {84, 5}, {85, 6}, {139, 6}, {140, 7}, {2000, 7},
    };
    TOLVAImageCodec codec;
    for (const auto& [energy, level] : cases) {
        SCOPED_TRACE("D=" + std::to_string(energy));
        EXPECT_EQ(codec.quantizeErrorEnergy(energy), level);
    }
}

TEST(BinaryContext, FollowsTheNeighboursThatDifferFromW) {
    struct Case {
        const char* name;
        int32_t N, NW, NE, WW, NN;
        // The context is a sum of bits for the neighbours that differ from W: N and NE give 1 + 4
        // = 5, NW and NN give 2 + 16 = 18, which leaves 8 for WW and 31 for all five. It is -1
        // when the neighbours hold more than two values.
        int32_t context, s2;
    };
    // W is 5 throughout.
    const Case cases[] = {
        {"all equal W", 5, 5, 5, 5, 5, 0, 5},
        {"one differs: not a second value", 7, 5, 5, 5, 5, 0, 5},
        {"N and NE differ alike", 7, 5, 7, 5, 5, 5, 7},
        {"NW and NN differ alike", 5, 3, 5, 5, 3, 18, 3},
        {"all five equal another value", 9, 9, 9, 9, 9, 31, 9},
        {"two other values", 7, 5, 9, 5, 5, -1, 0},
        {"third value after two alike", 7, 7, 5, 8, 5, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Neighbourhood nb;
        nb.W = 5;
        nb.N = c.N;
        nb.NW = c.NW;
        nb.NE = c.NE;
        nb.WW = c.WW;
        nb.NN = c.NN;
        const BinaryContext bc = binaryContextOf(nb);
        EXPECT_EQ(bc.context, c.context);
        // With context -1 there is no pair of values to code with, so the 0 in the s2 column of
        // those rows is not compared.
        if (c.context >= 0) {
            EXPECT_EQ(bc.s1, 5);
            EXPECT_EQ(bc.s2, c.s2);
        }
    }
}

TEST(BinaryContext, IsOffWhileTheBinaryModeIsDisabled) {
    PixelPlane plane(5, 3);  // all 0: context 0 when enabled
    TOLVAImageCodec codec;
    int s1 = -1;
    int s2 = -1;
    // (2, 2) is the first pixel with two rows above it and two columns to its left, so NN and WW
    // lie inside the plane, as does NE in column 3.
    EXPECT_EQ(codec.binaryModeContext(plane, 2, 2, s1, s2), 0);
    codec.binaryModeEnabled = false;
    EXPECT_EQ(codec.binaryModeContext(plane, 2, 2, s1, s2), -1);
}

// ---------------------------------------------------------------------------
// Error folding

TEST(RemapError, FoldsByTheRoomToTheNearerEnd) {
    struct Case {
        bool flip;
        int prediction, error, symbol;
    };
    // Errors alternate in sign while both signs fit, then the longer side runs on alone.
    // Prediction 2 has room for 2 below: 1, -1, 2, -2 become 1 to 4, and from there a positive
    // error e becomes e + 2, so 253 gives 255. Prediction 250 has room for 5 above, so -6 becomes
    // 6 + 5 = 11. The flip swaps the signs in the alternating part only: 3 still gives 5.
    const Case cases[] = {
        {false, 2, 0, 0},      {false, 2, 1, 1},      {false, 2, -1, 2},    {false, 2, 2, 3},
        {false, 2, -2, 4},     {false, 2, 3, 5},      {false, 2, 4, 6},     {false, 2, 253, 255},
        {false, 250, 5, 9},    {false, 250, -5, 10},  {false, 250, -6, 11}, {false, 250, -250, 255},
        {false, 127, -127, 254}, {false, 127, 128, 255}, {false, 128, 127, 253}, {false, 128, -128, 255},
        {false, 0, 0, 0},      {false, 0, 37, 37},    {false, 0, 255, 255}, {false, 255, -37, 37},
        {false, 255, -255, 255}, {true, 2, -1, 1},    {true, 2, 1, 2},      {true, 2, -2, 3},
        {true, 2, 3, 5},       {true, 2, 253, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flip=" + std::to_string(c.flip) + " p=" + std::to_string(c.prediction) +
                     " e=" + std::to_string(c.error));
        EXPECT_EQ(remapError(c.flip, 256, c.error, c.prediction), c.symbol);
        EXPECT_EQ(unmapError(c.flip, 256, c.symbol, c.prediction), c.error);
    }
}

TEST(RemapError, IsOneToOneForEveryPredictionAndFlip) {
    for (const bool flip : {false, true}) {
        for (int p = 0; p < 256; ++p) {
            SCOPED_TRACE("flip=" + std::to_string(flip) + " p=" + std::to_string(p));
            std::set<int> symbols;
            // A pixel from 0 to 255 limits the error to -p to 255 - p, which is 256 errors for
            // every prediction.
            for (int e = -p; e <= 255 - p; ++e) {
                const int m = remapError(flip, 256, e, p);
                ASSERT_GE(m, 0);
                ASSERT_LE(m, 255);
                symbols.insert(m);
                ASSERT_EQ(unmapError(flip, 256, m, p), e) << "e=" << e;
            }
            // 256 different symbols, all within 0 to 255, mean that each symbol is used exactly
            // once and no error needs a ninth bit.
            EXPECT_EQ(symbols.size(), 256u);
        }
    }
}

// ---------------------------------------------------------------------------
// Bias table

TEST(BiasTable, CorrectionRoundsAndTruncatesTowardZero) {
    struct Case {
        int32_t sum, count, correction;
    };
    // The correction is (S + N/2) / N with both divisions truncating: 7 over 4 gives 9/4 = 2, -6
    // over 4 gives -4/4 = -1, and -5 over 4 gives -3/4 = 0. Positive and negative sums therefore
    // do not round alike. A count of 0 gives 0 whatever the sum, which avoids the division.
    const Case cases[] = {
        {7, 4, 2}, {3, 2, 2}, {-1, 4, 0}, {-3, 2, -1}, {-6, 4, -1}, {-7, 4, -1},
        {-5, 4, 0}, {-9, 4, -1}, {0, 0, 0}, {-40, 0, 0}, {255 * 127, 127, 255},
    };
    BiasTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE("S=" + std::to_string(c.sum) + " N=" + std::to_string(c.count));
        table.sums[9] = c.sum;
        table.counts[9] = c.count;
        EXPECT_EQ(table.correction(9), c.correction);
    }
}

TEST(BiasTable, HalvesAContextWhenItsCountReachesTheLimit) {
    BiasTable table;
    table.sums[1023] = -4;
    table.counts[1023] = 126;
    // The error is added and the count raised before the limit is tested. 126 becomes 127, one
    // short of the default limit of 128, so nothing is halved yet.
    table.update(1023, 3);
    EXPECT_EQ(table.sums[1023], -1);
    EXPECT_EQ(table.counts[1023], 127);
    table.update(1023, -4);  // -5 over 128: halved toward zero
    EXPECT_EQ(table.sums[1023], -2);
    EXPECT_EQ(table.counts[1023], 64);
    // After a halving the count goes on from 64, so older errors keep a share in the mean that
    // shrinks with each halving.
    table.update(1023, 0);
    EXPECT_EQ(table.counts[1023], 65);
}

// Whatever coding does to a table, the reader takes it back: with an even and
// an odd limit, runs of the largest errors of both signs and their halvings.
TEST(BiasTable, EveryStateCodingReachesReadsBack) {
    // With limit 1 every update raises the count to 1 and halves it back to 0, while a first error
    // of 255 leaves 127 in the sum. The reader must therefore accept a sum other than 0 over a
    // count of 0.
    for (const int32_t limit : {128, 3, 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        BiasTable table;
        table.limit = limit;
        for (int32_t step = 0; step < 600; ++step) {
            // Steps 0 to 99 send 255, and steps 100 to 199 send -255 except at multiples of 7 such
            // as 105. As the steps take five contexts in turn, each context gets 20 errors of 255
            // in a row before it turns down.
            const int32_t error = step % 200 < 100 ? 255 : (step % 7 == 0 ? 3 : -255);
            table.update(step % 5, error);
            std::FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            table.writeToStream(file);
            // C requires a repositioning between writing and reading on one stream, and the reader
            // has to start at the header.
            std::rewind(file);
            BiasTable copy;
            const int read = copy.readFromStream(file);
            // Closed before the assertions, because a failing ASSERT returns from the test at
            // once; closing also deletes the temporary file.
            std::fclose(file);
            ASSERT_EQ(read, 0) << "after step " << step;
            ASSERT_EQ(copy.sums, table.sums);
            ASSERT_EQ(copy.counts, table.counts);
        }
    }
}

TEST(BiasTable, ResetClearsEveryEntry) {
    BiasTable table;
    table.sums[0] = 5;
    // Index 1024 is the last of the 1025 entries, so a reset that stops one short is noticed.
    table.counts[1024] = 3;
    table.reset();
    EXPECT_EQ(table.sums, std::vector<int32_t>(1025, 0));
    EXPECT_EQ(table.counts, std::vector<int32_t>(1025, 0));
}

// ---------------------------------------------------------------------------
// Model set and escape chain

std::vector<int32_t> stateOf(const AdaptiveModel& m) {
    // Flattens a model into numbers that can be compared with ==. The loop includes symbolCount()
    // itself, since the four tables hold one entry more than there are symbols.
    std::vector<int32_t> out{m.symbolCount()};
    for (int32_t i = 0; i <= m.symbolCount(); ++i) {
        out.push_back(m.freq(i));
        out.push_back(m.cumFreq(i));
        out.push_back(m.charToIndex(i));
        out.push_back(m.indexToChar(i));
    }
    return out;
}

std::vector<std::vector<int32_t>> stateOf(const TOLVAEntropyModel& set) {
    // The continuous models come first and the binary ones after them, 8 + 32 = 40 entries in a
    // standard set.
    std::vector<std::vector<int32_t>> out;
    for (int32_t i = 0; i < set.continuousCount; ++i) out.push_back(stateOf(set.continuousModel(i)));
    for (int32_t i = 0; i < set.binaryCount; ++i) out.push_back(stateOf(set.binaryModel(i)));
    return out;
}

TEST(TOLVAEntropyModel, StartsWithUniformModelsOfTheStandardSizes) {
    const TOLVAEntropyModel set;
    EXPECT_EQ(set.alphabetSizes, (std::vector<int32_t>{18, 26, 34, 50, 66, 82, 114, 256}));
    ASSERT_EQ(set.continuousCount, 8);
    ASSERT_EQ(set.binaryCount, 32);
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(set.continuousModel(i).symbolCount(), set.alphabetSizes[static_cast<size_t>(i)]);
        // The total equals the number of symbols because each one starts with count 1, so no
        // symbol is impossible to code.
        EXPECT_EQ(set.continuousModel(i).totalCount(), set.alphabetSizes[static_cast<size_t>(i)]);
    }
    for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(set.binaryModel(i).totalCount(), 3);
}

// Codes a fixed symbol mix into every model of the set with the stream coder.
void adapt(TOLVAEntropyModel& set, const std::string& path) {
    TOLVAImageEncoder encoder(path.c_str(), 0, 0);
    // startEncoding opens the coder without the image size that startStream puts at the head of a
    // stream. The set is lent by pointer and adapts in place, so the caller keeps what was learnt,
    // and it must outlive the coding.
    encoder.startEncoding(path.c_str());
    encoder.entropyModel = &set;
    // 37 is odd, so v * 37 passes through all 256 values before it repeats, and 400 steps reach
    // each of the 32 binary models at least 12 times.
    for (int32_t v = 0; v < 400; ++v) {
        encoder.encodeEscapeChain(v % 8, (v * 37) % 256);
        encoder.encodeSymbol(set.binaryModel(v % 32), v % 3);
    }
    encoder.end();
}

TEST(TOLVAEntropyModel, CloneAndResetModels) {
    TempDir dir;
    TOLVAEntropyModel set;
    const auto fresh = stateOf(set);
    adapt(set, dir.file("adapt.bin"));
    ASSERT_NE(stateOf(set), fresh);

    const std::unique_ptr<TOLVAEntropyModel> copy = set.clone();
    EXPECT_EQ(stateOf(*copy), stateOf(set));
    // If the clone shared its models with the set, the states would be equal anyway. The files
    // tell the two cases apart: the second run would then start from models already moved by the
    // first, and b.bin would differ from a.bin.
    adapt(set, dir.file("a.bin"));
    adapt(*copy, dir.file("b.bin"));
    EXPECT_EQ(stateOf(*copy), stateOf(set));
    EXPECT_EQ(testfiles::readFile(dir.file("a.bin")), testfiles::readFile(dir.file("b.bin")));

    set.resetModels();
    EXPECT_EQ(stateOf(set), fresh);
}

// (model, symbol) pairs that one chain sends.
using Chain = std::vector<std::pair<int32_t, int32_t>>;

// The symbols that moved in a fresh set: each coded symbol has count 2.
Chain symbolsSent(const TOLVAEntropyModel& set) {
    // Pairs come out ordered by model, which is also the order of a chain, since an escape leads
    // on to the next higher model.
    Chain sent;
    for (int32_t i = 0; i < set.continuousCount; ++i) {
        const AdaptiveModel& m = set.continuousModel(i);
        // Counts are kept by slot and not by symbol: in a fresh model symbol 0 sits in slot 1.
        // Hence the way through charToIndex.
        for (int32_t s = 0; s < m.symbolCount(); ++s)
            if (m.freq(m.charToIndex(s)) > 1) sent.emplace_back(i, s);
    }
    return sent;
}

TEST(EscapeChain, SendsTheSymbolsOfTheRule) {
    struct Case {
        int32_t value, start;
        Chain sent;
    };
    // The last symbol of models 0 to 6 is an escape worth its own number, and the rest of the
    // value goes to the next model. So 17 needs the escape 17 and then a 0, and 255 from model 0
    // is 17 + 25 + 33 + 49 + 65 + 66. Model 7 has no escape and sends 255 as a plain symbol.
    const Case cases[] = {
        {16, 0, {{0, 16}}},
        {17, 0, {{0, 17}, {1, 0}}},
        {20, 0, {{0, 17}, {1, 3}}},
        {255, 0, {{0, 17}, {1, 25}, {2, 33}, {3, 49}, {4, 65}, {5, 66}}},
        {255, 6, {{6, 113}, {7, 142}}},
        {255, 7, {{7, 255}}},
        {0, 7, {{7, 0}}},
        {112, 6, {{6, 112}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " from model " + std::to_string(c.start));
        // Each case needs a new set, because symbolsSent takes every count above 1 as sent by this
        // chain.
        TOLVAEntropyModel set;
        TOLVAImageEncoder encoder(dir.file("chain.bin").c_str(), 0, 0);
        encoder.startEncoding(dir.file("chain.bin").c_str());
        encoder.entropyModel = &set;
        encoder.encodeEscapeChain(c.start, c.value);
        encoder.end();
        EXPECT_EQ(symbolsSent(set), c.sent);
    }
}

TEST(EscapeChain, CarriesEveryValueFromEveryStartModel) {
    TempDir dir;
    const std::string path = dir.file("chains.bin");
    TOLVAEntropyModel encoderSet;
    TOLVAImageEncoder encoder(path.c_str(), 0, 0);
    encoder.startEncoding(path.c_str());
    encoder.entropyModel = &encoderSet;
    // All 2048 chains share one stream and one adapting set, so a single wrong step would also
    // upset the chains after it.
    for (int32_t start = 0; start < 8; ++start)
        for (int32_t v = 0; v < 256; ++v) encoder.encodeEscapeChain(start, v);
    encoder.end();

    // The decoder begins with uniform models, as the encoder did, and has to ask for the chains in
    // the same order with the same start models. The start model is not in the stream.
    TOLVAEntropyModel decoderSet;
    TOLVAImageDecoder decoder(path.c_str());
    decoder.startDecoding(path.c_str());
    decoder.entropyModel = &decoderSet;
    for (int32_t start = 0; start < 8; ++start)
        for (int32_t v = 0; v < 256; ++v)
            ASSERT_EQ(decoder.decodeEscapeChain(start), v) << "start model " << start;
    decoder.end();
    // Equal end states show that both sides updated their models in step, up to and including the
    // last symbol.
    EXPECT_EQ(stateOf(decoderSet), stateOf(encoderSet));
}

// writePixel / readPixel code the same stream as the direct calls the codec makes.
TEST(StreamCoders, PixelOperationsCodeTheSameStreamAsDirectCalls) {
    struct Step {
        bool binary;
        // The model is a context from 0 to 31 for a binary step, and the start model of a chain
        // from 0 to 7 otherwise.
        int32_t model, symbol;
    };
    // {false, 0, 200} makes one pixel out of six symbols: five escapes worth 17 + 25 + 33 + 49 +
    // 65 = 189, then 11 in model 5.
    const Step steps[] = {{false, 7, 255}, {true, 0, 2}, {false, 0, 200}, {true, 31, 1}, {false, 3, 4}, {true, 5, 0}};
    TempDir dir;
    const std::string direct = dir.file("direct.bin");
    const std::string viaPixels = dir.file("pixels.bin");

    TOLVAEntropyModel directSet;
    TOLVAImageEncoder directEncoder(direct.c_str(), 9, 7);
    directEncoder.startStream();
    directEncoder.entropyModel = &directSet;
    for (const Step& s : steps) {
        if (s.binary)
            directEncoder.encodeSymbol(directSet.binaryModel(s.model), s.symbol);
        else
            directEncoder.encodeEscapeChain(s.model, s.symbol);
    }
    directEncoder.end();

    TOLVAEntropyModel pixelSet;
    TOLVAImageEncoder pixelEncoder(viaPixels.c_str(), 9, 7);
    pixelEncoder.startStream();
    pixelEncoder.entropyModel = &pixelSet;
    for (const Step& s : steps) {
        // binaryMode and modelIndex must be set before each pixel, since they decide whether
        // writePixel codes one symbol in a binary model or a whole chain. Neither is sent, so the
        // reader below has to set the same values before each readPixel.
        pixelEncoder.binaryMode = s.binary;
        pixelEncoder.modelIndex = s.model;
        pixelEncoder.writePixel(s.symbol);
    }
    pixelEncoder.end();
    EXPECT_EQ(testfiles::readFile(viaPixels), testfiles::readFile(direct));

    TOLVAEntropyModel decoderSet;
    TOLVAImageDecoder decoder(direct.c_str());
    decoder.startStream();
    decoder.entropyModel = &decoderSet;
    // startStream has already read the size from the stream; the decoder was given only a path.
    EXPECT_EQ(decoder.width, 9);
    EXPECT_EQ(decoder.height, 7);
    for (const Step& s : steps) {
        decoder.binaryMode = s.binary;
        decoder.modelIndex = s.model;
        EXPECT_EQ(decoder.readPixel(), s.symbol);
    }
    decoder.end();
}

// ---------------------------------------------------------------------------
// Model file

std::vector<int32_t> int32sOf(const std::string& bytes, size_t offset, size_t count) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = offset + 4 * i;
        // A file that is too short gives a shorter vector, which fails the comparison instead of
        // reading past the end.
        if (at + 4 > bytes.size()) break;
        uint32_t v = 0;
        // Built byte by byte, so the result does not depend on the byte order of the machine: 01
        // 04 00 00 is 1025. The cast to unsigned char keeps bytes from 0x80 up from spreading
        // their sign into the higher bits.
        for (size_t b = 0; b < 4; ++b) v |= uint32_t{static_cast<unsigned char>(bytes[at + b])} << (8 * b);
        out.push_back(static_cast<int32_t>(v));
    }
    return out;
}

std::string littleEndian(int32_t value) {
    std::string out(4, '\0');
    // The value becomes unsigned before the shift, which gives a negative number its two's
    // complement bytes: -1 is written as four bytes of 0xFF.
    for (int b = 0; b < 4; ++b) out[static_cast<size_t>(b)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * b));
    return out;
}

TEST(ModelFile, AFreshCodecWritesTheDocumentedLayout) {
    TempDir dir;
    const std::string path = dir.file("fresh.model");
    TOLVAImageCodec codec;
    ASSERT_EQ(codec.writeImageCodecModel(path.c_str()), 0);
    EXPECT_TRUE(codec.needsModelReset());
    const std::string bytes = testfiles::readFile(path);
    // The bias table takes two header words and 2 * 1025 entries, 8208 bytes. A model of n symbols
    // takes 4 * (4n + 5) bytes: 308 for 18 symbols, 4116 for 256, and 68 for each of the 32 binary
    // models. Together that is 20880.
    ASSERT_EQ(bytes.size(), 20880u);

    EXPECT_EQ(int32sOf(bytes, 0, 2), (std::vector<int32_t>{1025, 128}));
    EXPECT_EQ(int32sOf(bytes, 8, 2050), std::vector<int32_t>(2050, 0));

    // The symbol count is followed by four tables of n + 1 entries: the counts with slot 0 empty,
    // the cumulative counts falling from 18 in slot 0 to 0 in slot 18, the slot of each symbol,
    // and the symbol in each slot.
    std::vector<int32_t> model0{18, 0};
    model0.insert(model0.end(), 18, 1);
    for (int32_t i = 18; i >= 0; --i) model0.push_back(i);
    for (int32_t i = 1; i <= 18; ++i) model0.push_back(i);
    model0.push_back(0);  // charToIndex[n], never set
    model0.push_back(0);  // indexToChar[0], never set
    for (int32_t i = 0; i < 18; ++i) model0.push_back(i);
    EXPECT_EQ(int32sOf(bytes, 8208, model0.size()), model0);

    // Each start is the one before plus that model's 4 * (4n + 5) bytes: 8516 + 4 * 109 = 8952 for
    // the 26 symbols of model 1. The last entry is the first binary model.
    const std::pair<size_t, int32_t> modelStarts[] = {{8516, 26},  {8952, 34},  {9516, 50},  {10336, 66},
                                                      {11412, 82}, {12744, 114}, {14588, 256}, {18704, 3}};
    for (const auto& [offset, n] : modelStarts) EXPECT_EQ(int32sOf(bytes, offset, 1), std::vector<int32_t>{n});
}

// Encodes a small textured image with the codec so that its statistics learn.
std::string encodeWith(TOLVAImageCodec& codec, const TempDir& dir, const std::string& name, int32_t seed) {
    std::string pgm = "P5 24 16 65535\n";
    uint32_t state = static_cast<uint32_t>(seed);
    for (int i = 0; i < 24 * 16; ++i) {
        // A linear congruential step that wraps at 32 bits, so a seed gives the same image
        // everywhere. Only the top four bits are used below, as the low bits of such a generator
        // repeat after a few steps.
        state = state * 1103515245u + 12345u;
        // A maximum of 65535 means two bytes per sample, high byte first. The high byte stays 0,
        // and the low one reaches at most 23 * 4 + 15 = 107.
        pgm += '\0';
        pgm += static_cast<char>((i % 24) * 4 + (state >> 28));
    }
    testfiles::writeFile(dir.file(name + ".pgm"), pgm);
    codec.setInputFilename(dir.file(name + ".pgm").c_str());
    codec.setOutputFilename(dir.file(name + ".bin").c_str());
    codec.encode();
    return testfiles::readFile(dir.file(name + ".bin"));
}

std::string decodeWith(TOLVAImageCodec& codec, const TempDir& dir, const std::string& name) {
    codec.setInputFilename(dir.file(name + ".bin").c_str());
    codec.setOutputFilename(dir.file(name + ".out.pgm").c_str());
    codec.decode();
    return testfiles::readFile(dir.file(name + ".out.pgm"));
}

// The model file of a codec that has learnt from one image, at dir/learnt.model.
std::string learntModelFile(TOLVAImageCodec& teacher, const TempDir& dir, int32_t seed) {
    encodeWith(teacher, dir, "lesson", seed);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(teacher.writeImageCodecModel(dir.file("learnt.model").c_str()), 0);
    return testfiles::readFile(dir.file("learnt.model"));
}

TEST(ModelFile, ReadIntoASecondCodecCarriesTheStatisticsOver) {
    TempDir dir;
    TOLVAImageCodec teacher;
    learntModelFile(teacher, dir, 1);
    const std::string path = dir.file("learnt.model");

    // Two codecs load the same file, because coding changes the statistics: the decoder has to
    // start from the state the encoder started from, not from the one it ended in.
    TOLVAImageCodec encoder;
    TOLVAImageCodec decoder;
    ASSERT_EQ(encoder.readImageCodecModel(path.c_str()), 0);
    ASSERT_EQ(decoder.readImageCodecModel(path.c_str()), 0);
    EXPECT_FALSE(encoder.needsModelReset());
    EXPECT_EQ(encoder.bias().sums, teacher.bias().sums);
    EXPECT_EQ(encoder.bias().counts, teacher.bias().counts);
    EXPECT_EQ(stateOf(encoder.models()), stateOf(teacher.models()));

    // The same image from a codec without the file is the comparison. Equal streams would mean
    // that the loaded statistics were dropped before coding.
    TOLVAImageCodec fresh;
    const std::string freshStream = encodeWith(fresh, dir, "fresh", 2);
    const std::string learntStream = encodeWith(encoder, dir, "learnt", 2);
    EXPECT_NE(learntStream, freshStream);
    EXPECT_EQ(decodeWith(decoder, dir, "learnt"), testfiles::readFile(dir.file("learnt.pgm")));
}

// A read that fails leaves the flag set: the next run starts as a fresh codec's.
TEST(ModelFile, RefusedReadsLeaveTheCodecToResetItsStatistics) {
    TempDir dir;
    TOLVAImageCodec teacher;
    const std::string good = learntModelFile(teacher, dir, 3);
    ASSERT_EQ(good.size(), 20880u);

    // The fields changed here are the table size at byte 0, the limit at 4, the sums from 8 and
    // the counts from 8 + 4 * 1025 = 4108.
    std::string oversize = good;
    oversize.replace(0, 4, littleEndian(1026));
    std::string negativeSize = good;
    negativeSize.replace(0, 4, littleEndian(-1));
    std::string zeroLimit = good;
    zeroLimit.replace(4, 4, littleEndian(0));
    std::string countAtLimit = good;
    // An update halves a count as soon as it reaches the limit, so a stored count is always below
    // it and 128 under a limit of 128 cannot come from coding.
    countAtLimit.replace(4108, 4, littleEndian(128));
    std::string unreachableSum = good;  // context 0: sum 511 over one error
    // Halving can leave more than 255 over a count of 1, but with limit 3, the worst case, the sum
    // only creeps towards (510 + 510) / 2 = 510. So 511 is the first value out of reach.
    unreachableSum.replace(8, 4, littleEndian(511));
    unreachableSum.replace(4108, 4, littleEndian(1));
    // Model 0 stored as a sound 17-symbol model: valid in itself, not this set's.
    AdaptiveModel seventeen;
    seventeen.init(17);
    ASSERT_EQ(seventeen.writeToFile(dir.file("seventeen.model").c_str()), 0);
    // The 292 bytes of the small model take the place of the 308 of model 0, and model 1 follows
    // directly. A reader that goes from model to model stays in step, so the symbol count has to
    // give the file away.
    const std::string wrongModel =
        good.substr(0, 8208) + testfiles::readFile(dir.file("seventeen.model")) + good.substr(8516);

    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"inside the bias header", good.substr(0, 6)},
        {"inside the sums", good.substr(0, 2000)},
        {"after the bias table", good.substr(0, 8208)},
        {"inside model 3", good.substr(0, 10000)},
        {"one byte short", good.substr(0, 20879)},
        {"bias size above 1025", oversize},
        {"negative bias size", negativeSize},
        {"bias limit 0", zeroLimit},
        {"a count at the limit", countAtLimit},
        {"a sum no coding reaches", unreachableSum},
        {"model 0 of 17 symbols", wrongModel},
    };
    // What a codec that has read no file makes of this image; each codec below must produce the
    // same bytes after its refused read.
    TOLVAImageCodec fresh;
    const std::string freshStream = encodeWith(fresh, dir, "fresh", 4);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir.file("bad.model");
        testfiles::writeFile(path, bytes);
        TOLVAImageCodec codec;
        EXPECT_EQ(codec.readImageCodecModel(path.c_str()), -1);
        EXPECT_TRUE(codec.needsModelReset());
        // A refused read must leave a set that can still be used: all 40 models, and model 0 with
        // its 18 symbols even after the file that offers 17.
        EXPECT_EQ(stateOf(codec.models()).size(), 40u);
        EXPECT_EQ(codec.models().continuousModel(0).symbolCount(), 18);
        EXPECT_EQ(encodeWith(codec, dir, "after", 4), freshStream);
    }

    TOLVAImageCodec codec;
    EXPECT_EQ(codec.readImageCodecModel(dir.file("missing.model").c_str()), -1);
    EXPECT_TRUE(codec.needsModelReset());
}

TEST(ModelFile, WriteFailuresAreReported) {
    TOLVAImageCodec codec;
    TempDir dir;
    EXPECT_EQ(codec.writeImageCodecModel(dir.file("no/such/dir.model").c_str()), -1);
    const std::string full = testfiles::fullDevice(dir);
    // An empty path means that this system offers no such device, and the check is left out.
    if (!full.empty()) {
        EXPECT_EQ(codec.writeImageCodecModel(full.c_str()), -1);
    }
    EXPECT_TRUE(codec.needsModelReset());
}

TEST(ModelFile, BiasTableAndModelSetStoredAlone) {
    TempDir dir;
    TOLVAImageCodec teacher;
    const std::string whole = learntModelFile(teacher, dir, 5);

    // The codec's file is the bias table's file followed by the model set's.
    BiasTable table;
    testfiles::writeFile(dir.file("bias.model"), whole.substr(0, 8208));
    ASSERT_EQ(table.readFromFile(dir.file("bias.model").c_str()), 0);
    EXPECT_EQ(table.sums, teacher.bias().sums);
    ASSERT_EQ(table.writeToFile(dir.file("bias2.model").c_str()), 0);
    EXPECT_EQ(testfiles::readFile(dir.file("bias2.model")), whole.substr(0, 8208));
    // 100 bytes end after the header and 23 of the 1025 sums. The table already holds the
    // teacher's values, so the comparison below shows that a refused read does not clear them.
    testfiles::writeFile(dir.file("short.model"), whole.substr(0, 100));
    EXPECT_EQ(table.readFromFile(dir.file("short.model").c_str()), -1);
    EXPECT_EQ(table.sums, teacher.bias().sums);

    TOLVAEntropyModel set;
    testfiles::writeFile(dir.file("set.model"), whole.substr(8208));
    ASSERT_EQ(set.readFromFile(dir.file("set.model").c_str()), 0);
    EXPECT_EQ(stateOf(set), stateOf(teacher.models()));
    ASSERT_EQ(set.writeToFile(dir.file("set2.model").c_str()), 0);
    // Writing the set again gives the same bytes, so the file holds the complete state of the
    // models and reading changes nothing in it.
    EXPECT_EQ(testfiles::readFile(dir.file("set2.model")), whole.substr(8208));
}

}  // namespace
