// Adaptive frequency models: start, adaptation, rescaling, intervals and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "AdaptiveModel.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Includes index 0, so the list has n + 1 entries and starts with the sentinel count 0.
std::vector<int32_t> freqs(const AdaptiveModel& m) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i <= m.symbolCount(); ++i) out.push_back(m.freq(i));
    return out;
}

// Starts at index 1, because index 0 stands for no symbol.
std::vector<int32_t> symbolsByIndex(const AdaptiveModel& m) {
    std::vector<int32_t> out;
    for (int32_t i = 1; i <= m.symbolCount(); ++i) out.push_back(m.indexToChar(i));
    return out;
}

// Every field that coding depends on, in one comparable value.
std::vector<int32_t> stateOf(const AdaptiveModel& m) {
    // The leading count keeps models of different sizes from comparing equal.
    std::vector<int32_t> out{m.symbolCount()};
    for (int32_t i = 0; i <= m.symbolCount(); ++i) out.push_back(m.freq(i));
    for (int32_t i = 0; i <= m.symbolCount(); ++i) out.push_back(m.cumFreq(i));
    for (int32_t s = 0; s < m.symbolCount(); ++s) out.push_back(m.charToIndex(s));
    for (int32_t i = 1; i <= m.symbolCount(); ++i) out.push_back(m.indexToChar(i));
    return out;
}

// Checks what must hold after any update: counts of at least 1 in decreasing order, and cumulative
// counts that fall from the sum of all counts at index 0 to 0 at index n. A count of 0 would leave
// its symbol an empty interval.
void expectInvariants(const AdaptiveModel& m) {
    const int32_t n = m.symbolCount();
    EXPECT_EQ(m.freq(0), 0);
    EXPECT_LE(m.totalCount(), AdaptiveModel::maxTotal);
    EXPECT_EQ(m.cumFreq(n), 0);
    for (int32_t i = 1; i <= n; ++i) {
        EXPECT_GE(m.freq(i), 1);
        if (i > 1) {
            EXPECT_GE(m.freq(i - 1), m.freq(i)) << "index " << i;
        }
        EXPECT_EQ(m.cumFreq(i - 1), m.cumFreq(i) + m.freq(i));
    }
    // If two symbols shared an index, one of them could not come back, so this also proves that
    // the order is a permutation.
    for (int32_t s = 0; s < n; ++s) EXPECT_EQ(m.indexToChar(m.charToIndex(s)), s);
}

// Codes one symbol on the full 16-bit interval.
void code(AdaptiveModel& m, int32_t symbol) {
    // The narrowed interval is dropped; callers want only the adaptation that symbolToRange
    // performs on the model.
    int32_t low = 0, high = 65535;
    m.symbolToRange(symbol, low, high);
}

TEST(AdaptiveModelInit, UniformCountsInIdentityOrder) {
    for (const int32_t n : {2, 3, 18, 256, 257}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        AdaptiveModel m;
        m.init(n);
        EXPECT_EQ(m.symbolCount(), n);
        EXPECT_EQ(m.totalCount(), n);
        for (int32_t s = 0; s < n; ++s) {
            EXPECT_EQ(m.charToIndex(s), s + 1);
            EXPECT_EQ(m.freq(s + 1), 1);
            // For n = 3, indices 1, 2 and 3 get 2, 1 and 0: the counts that lie after each index.
            EXPECT_EQ(m.cumFreq(s + 1), n - s - 1);
        }
        expectInvariants(m);
    }
}

TEST(AdaptiveModelInitDeathTest, SymbolCountOutsideTwoTo257IsFatal) {
    for (const int32_t n : {-1, 0, 1, 258}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        // The statement runs in a child process, so its exit does not end the test. The anchors ^
        // and $ demand that the message is the whole of the error output.
        EXPECT_EXIT(AdaptiveModel().init(n), ::testing::ExitedWithCode(1),
                    "^invalid < Adaptive_Model > definition\n$");
    }
    // A model that was never given a symbol count cannot be reset either.
    EXPECT_EXIT(AdaptiveModel().reset(), ::testing::ExitedWithCode(1), "invalid < Adaptive_Model > definition");
}

// Index 1 takes the top of the interval: symbol s gets
// [(n-s-1) x 65536 / n, (n-s) x 65536 / n - 1].
TEST(AdaptiveModelRange, FreshModelSharesTheIntervalEqually) {
    struct Case {
        int32_t n, symbol, low, high;
    };
    // Both ends are inclusive. For n = 3, symbol 0 starts at 2 x 65536 / 3 = 43690 after
    // truncation, and symbol 1 ends at 43690 - 1. Neighbours use the same truncated bound, so no
    // value is lost or shared.
    const Case cases[] = {
        {2, 0, 32768, 65535}, {2, 1, 0, 32767}, {3, 0, 43690, 65535}, {3, 1, 21845, 43689},
        {3, 2, 0, 21844},     {257, 0, 65280, 65535}, {257, 256, 0, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", symbol " + std::to_string(c.symbol));
        AdaptiveModel m;
        m.init(c.n);
        int32_t low = 0, high = 65535;
        m.symbolToRange(c.symbol, low, high);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
}

TEST(AdaptiveModelUpdate, FirstCodedSymbolTradesPlacesWithSymbolZero) {
    AdaptiveModel m;
    m.init(4);
    // Symbol 2 sits at index 3 in a run of equal counts that begins at index 1, so it swaps with
    // symbol 0 there and is then incremented. Coded again, it already heads its run and only its
    // count grows.
    code(m, 2);
    EXPECT_EQ(symbolsByIndex(m), (std::vector<int32_t>{2, 1, 0, 3}));
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 2, 1, 1, 1}));
    code(m, 2);
    EXPECT_EQ(symbolsByIndex(m), (std::vector<int32_t>{2, 1, 0, 3}));
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 3, 1, 1, 1}));
    expectInvariants(m);
}

// The swap before the increment keeps the counts in decreasing order with a single exchange:
// raising index 5 in place would put a 2 behind three 1s. Index 1, with count 2, is not part of
// the run and stays.
TEST(AdaptiveModelUpdate, CodedSymbolMovesToTheHeadOfItsRunOfEqualCounts) {
    AdaptiveModel m;
    m.init(5);
    code(m, 0);  // indices 2..5 (symbols 1..4) now share the count 1
    code(m, 4);  // index 5 -> index 2; symbol 1 takes index 5
    EXPECT_EQ(symbolsByIndex(m), (std::vector<int32_t>{0, 4, 2, 3, 1}));
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 2, 2, 1, 1, 1}));
    EXPECT_EQ(m.charToIndex(1), 5);
    EXPECT_EQ(m.charToIndex(4), 2);
    expectInvariants(m);
}

// Counts 16377, 3, 2, 1 reach the total 16383; the next update halves them
// rounding up (3 -> 2, 2 -> 1, 1 -> 1) before it increments.
TEST(AdaptiveModelUpdate, RescalesOnceTheTotalHasReached16383) {
    AdaptiveModel m;
    m.init(4);
    // Symbol 1 gets count 3 and symbol 2 count 2, while symbol 3 keeps 1. Symbol 0 is then coded
    // until the total is full, which leaves it 16383 - 6 = 16377 and moves it to index 1.
    code(m, 1);
    code(m, 1);
    code(m, 2);
    while (m.totalCount() < AdaptiveModel::maxTotal) code(m, 0);
    EXPECT_EQ(m.totalCount(), 16383);
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 16377, 3, 2, 1}));
    EXPECT_EQ(symbolsByIndex(m), (std::vector<int32_t>{0, 1, 2, 3}));

    // Halving leaves 8189, 2, 1, 1, a total of 8193. Symbol 3 now shares the count 1 with symbol
    // 2, so it moves ahead to index 3 and rises to 2, which makes 8194.
    code(m, 3);
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 8189, 2, 2, 1}));
    EXPECT_EQ(symbolsByIndex(m), (std::vector<int32_t>{0, 1, 3, 2}));
    EXPECT_EQ(m.totalCount(), 8194);
    expectInvariants(m);
}

TEST(AdaptiveModelUpdate, TotalNeverExceedsTheLimitOverLongRuns) {
    AdaptiveModel m;
    m.init(7);
    std::mt19937 random(5);
    for (int i = 0; i < 60000; ++i) {
        // Symbol 0 is strongly favoured so that the counts grow uneven. Each update adds one, so
        // 60000 of them pass through several rescalings.
        code(m, static_cast<int32_t>(random() % 3 == 0 ? random() % 7 : 0));
        ASSERT_LE(m.totalCount(), AdaptiveModel::maxTotal);
    }
    expectInvariants(m);
}

TEST(AdaptiveModelRangeDeathTest, SymbolOrValueOutsideTheModelIsFatal) {
    AdaptiveModel m;
    m.init(3);
    int32_t low = 100, high = 60000;
    // The model has symbols 0..2, and the values 99 and 60001 lie just outside low..high. Each
    // call runs in a child process, so low and high keep their values here for the next one.
    EXPECT_EXIT(m.symbolToRange(3, low, high), ::testing::ExitedWithCode(1), "^invalid < Adaptive_Model > symbol\n$");
    EXPECT_EXIT(m.symbolToRange(-1, low, high), ::testing::ExitedWithCode(1), "invalid < Adaptive_Model > symbol");
    EXPECT_EXIT(m.rangeToSymbol(99, low, high), ::testing::ExitedWithCode(1), "^invalid < Adaptive_Model > value\n$");
    EXPECT_EXIT(m.rangeToSymbol(60001, low, high), ::testing::ExitedWithCode(1), "invalid < Adaptive_Model > value");
}

// For low, high and a middle value of each sub-interval the decoding side finds
// the symbol, narrows to the same interval and adapts the same way.
TEST(AdaptiveModelRange, DecoderSideFollowsTheEncoderSideStepByStep) {
    for (const int32_t n : {2, 3, 18, 257}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        AdaptiveModel encoder, decoder;
        encoder.init(n);
        decoder.init(n);
        std::mt19937 random(static_cast<unsigned>(n));
        int32_t low = 0, high = 65535;
        for (int step = 0; step < 3000; ++step) {
            // Three steps in four use only symbols 0 and 1, so the counts become skewed, while the
            // rest still reach the whole alphabet.
            const int32_t symbol = static_cast<int32_t>(random() % 4 == 0 ? random() % n : random() % 2);
            int32_t subLow = low, subHigh = high;
            encoder.symbolToRange(symbol, subLow, subHigh);
            const int32_t pick = step % 3;
            // The two ends are the values that an error of one in either bound would assign to a
            // neighbouring symbol.
            const int32_t value = pick == 0 ? subLow : pick == 1 ? subHigh : subLow + (subHigh - subLow) / 2;
            int32_t decLow = low, decHigh = high;
            ASSERT_EQ(decoder.rangeToSymbol(value, decLow, decHigh), symbol) << "step " << step;
            ASSERT_EQ(decLow, subLow);
            ASSERT_EQ(decHigh, subHigh);
            // Comparing the whole state at every step reports a divergence where it starts, not at
            // some later symbol that decodes wrongly.
            ASSERT_EQ(stateOf(decoder), stateOf(encoder)) << "step " << step;
            // Wander over intervals of various widths, as the coder's would.
            low = static_cast<int32_t>(random() % 16384);
            // With low at most 16383 and high at least 49152, the interval holds at least 32770
            // values. That is more than the largest total, 16383, so even a count of 1 keeps a
            // non-empty sub-interval.
            high = 65535 - static_cast<int32_t>(random() % 16384);
        }
    }
}

TEST(ContinuousModeModel, GeometricStartThatResetRestores) {
    ContinuousModeModel m;
    m.init(2);
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 6119, 2071}));
    m.init(18);
    // Each count is roughly a third of the one before, 5418, 1834, 620 and so on, until the tail
    // is held at 1 so that every symbol stays codable.
    EXPECT_EQ(freqs(m), (std::vector<int32_t>{0, 5418, 1834, 620, 210, 71, 24, 8, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(m.totalCount(), 8197);
    const auto start = stateOf(m);
    // Symbol 17 starts last with count 1, so coding it repeatedly changes the order as well as the
    // counts, and reset has to restore both.
    for (int i = 0; i < 100; ++i) code(m, 17);
    EXPECT_NE(stateOf(m), start);
    m.reset();
    EXPECT_EQ(stateOf(m), start);
    expectInvariants(m);

    BinaryModeModel binary;
    binary.init(3);
    // Unlike the continuous model, this one starts with equal counts.
    EXPECT_EQ(freqs(binary), (std::vector<int32_t>{0, 1, 1, 1}));
}

// Builds the expected file bytes by shifting, low byte first, so they do not depend on the byte
// order of the host: 258 becomes 02 01 00 00.
std::string le(std::initializer_list<int32_t> values) {
    std::string out;
    for (const int32_t v : values)
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xFF));
    return out;
}

TEST(AdaptiveModelFile, WritesCountThenBlockInFileOrder) {
    TempDir dir;
    AdaptiveModel m;
    m.init(2);
    ASSERT_EQ(m.writeToFile(dir.file("m").c_str()), 0);
    // n; freq[0..2]; cumFreq[0..2]; charToIndex[0..2]; indexToChar[0..2]
    EXPECT_EQ(testfiles::readFile(dir.file("m")), le({2, 0, 1, 1, 2, 1, 0, 1, 2, 0, 0, 0, 1}));
}

TEST(AdaptiveModelFile, ReadBackGivesTheSameModel) {
    TempDir dir;
    AdaptiveModel written;
    written.init(26);  // the count 26 is byte 0x1A: the file is binary
    std::mt19937 random(3);
    for (int i = 0; i < 500; ++i) code(written, static_cast<int32_t>(random() % 26));
    ASSERT_EQ(written.writeToFile(dir.file("m").c_str()), 0);

    AdaptiveModel read;
    // A different size beforehand shows that reading replaces the symbol count too.
    read.init(5);
    ASSERT_EQ(read.readFromFile(dir.file("m").c_str()), 0);
    EXPECT_EQ(stateOf(read), stateOf(written));
}

TEST(AdaptiveModelFile, StreamsHoldSeveralModelsBackToBack) {
    TempDir dir;
    AdaptiveModel first, second;
    first.init(3);
    second.init(257);
    code(second, 200);
    {
        testfiles::UniqueStdFile out(std::fopen(dir.file("m").c_str(), "wb"));
        ASSERT_EQ(first.writeToStream(out.get()), 0);
        ASSERT_EQ(second.writeToStream(out.get()), 0);
    }
    testfiles::UniqueStdFile in(std::fopen(dir.file("m").c_str(), "rb"));
    AdaptiveModel readFirst, readSecond;
    // The models must be read in the order they were written. The second read succeeds only if the
    // first consumes exactly its own 17 values (n = 3) and leaves the stream at the next count.
    ASSERT_EQ(readFirst.readFromStream(in.get()), 0);
    ASSERT_EQ(readSecond.readFromStream(in.get()), 0);
    EXPECT_EQ(stateOf(readFirst), stateOf(first));
    EXPECT_EQ(stateOf(readSecond), stateOf(second));
}

// Files that hold no valid model are refused as read failures and leave a model
// that a reset makes usable again.
TEST(AdaptiveModelFile, RefusesShortAndInvalidModels) {
    // Count 3, then counts 0 1 1 1, cumulative counts 3 2 1 0, charToIndex 1 2 3 0 and indexToChar
    // 0 0 1 2.
    const std::string valid = le({3, 0, 1, 1, 1, 3, 2, 1, 0, 1, 2, 3, 0, 0, 0, 1, 2});
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Apart from the cut files and the bare counts, the entries have the full length for their
    // count, so it is the content that must be refused. The total of 17000, for instance, agrees
    // with its counts 16000 + 1000 and fails only on the limit.
    const Case cases[] = {
        {"empty file", ""},
        {"cut inside the count", valid.substr(0, 3)},
        {"cut inside the block", valid.substr(0, valid.size() - 1)},
        {"count 1", le({1, 0, 1, 1, 0, 1, 0, 0, 0})},
        {"count 258", le({258})},
        {"huge count", le({0x7FFFFFFF})},
        {"sentinel count not 0", le({3, 1, 1, 1, 1, 3, 2, 1, 0, 1, 2, 3, 0, 0, 0, 1, 2})},
        {"counts not in decreasing order", le({3, 0, 1, 2, 1, 4, 3, 1, 0, 1, 2, 3, 0, 0, 0, 1, 2})},
        {"cumulative counts wrong", le({3, 0, 1, 1, 1, 3, 1, 1, 0, 1, 2, 3, 0, 0, 0, 1, 2})},
        {"total above 16383", le({2, 0, 16000, 1000, 17000, 1000, 0, 1, 2, 0, 0, 0, 1})},
        {"orders not a permutation", le({3, 0, 1, 1, 1, 3, 2, 1, 0, 1, 1, 3, 0, 0, 0, 0, 2})},
        {"index outside 1..n", le({3, 0, 1, 1, 1, 3, 2, 1, 0, 1, 2, 4, 0, 0, 0, 1, 2})},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testfiles::writeFile(dir.file("m"), c.bytes);
        AdaptiveModel m;
        m.init(3);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(m.readFromFile(dir.file("m").c_str()), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "< Adaptive_Model >: fail to read from data file\n" + dir.file("m") + ": read error\n");
        // A refused file must not leave a half-read model behind: the invariants have to hold even
        // before the reset.
        expectInvariants(m);
        m.reset();
        // The last symbol is taken from the model itself, so the test does not fix which size a
        // refused read leaves.
        code(m, m.symbolCount() - 1);
        expectInvariants(m);
    }
    // The unaltered bytes are accepted, even by a model that was never initialised, so the
    // refusals above come from the changes made to them.
    testfiles::writeFile(dir.file("m"), valid);
    AdaptiveModel m;
    EXPECT_EQ(m.readFromFile(dir.file("m").c_str()), 0);
}

TEST(AdaptiveModelFile, MissingOrUncreatableFileFails) {
    TempDir dir;
    AdaptiveModel m;
    m.init(2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m.readFromFile(dir.file("missing").c_str()), -1);
    // Creating the file fails because its parent folder does not exist; opening for writing makes
    // no folders.
    EXPECT_EQ(m.writeToFile(dir.file("no/such/dir").c_str()), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir.file("missing") + ": No such file or directory\n"), std::string::npos) << err;
    EXPECT_NE(err.find(dir.file("no/such/dir") + ": No such file or directory\n"), std::string::npos) << err;
}

TEST(AdaptiveModelCopy, CloneAndCopyFromTakeCountsAndOrder) {
    AdaptiveModel m;
    m.init(10);
    // Symbol 9 is favoured and the others are mixed in, so both counts and order differ from a
    // fresh model and a copy that missed either would show.
    for (int i = 0; i < 50; ++i) code(m, i % 4 == 0 ? 9 : i % 10);
    const auto copy = m.clone();
    EXPECT_EQ(stateOf(*copy), stateOf(m));
    AdaptiveModel target;
    target.init(10);
    target.copyFrom(&m);
    EXPECT_EQ(stateOf(target), stateOf(m));
    // The copies are independent of the original.
    code(m, 3);
    // Coding a symbol in the original alone must leave the copy behind. Coding the same symbol in
    // the copies then brings them level again, so they also adapt just as the original does.
    EXPECT_NE(stateOf(target), stateOf(m));
    code(target, 3);
    code(*copy, 3);
    EXPECT_EQ(stateOf(target), stateOf(m));
    EXPECT_EQ(stateOf(*copy), stateOf(m));
}

TEST(AdaptiveModelCopyDeathTest, CopyFromNullIsFatal) {
    AdaptiveModel m;
    m.init(2);
    // The source path and the number 204 are part of the expected message, so a change to either
    // in the report fails this test. The doubled backslashes make the parentheses literal in the
    // pattern.
    EXPECT_EXIT(m.copyFrom(nullptr), ::testing::ExitedWithCode(1), "^tolva/AdaptiveModel.cpp \\(204\\): NULL pointer.\n$");
}

}  // namespace
