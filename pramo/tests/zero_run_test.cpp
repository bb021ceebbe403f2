/*
 * Checks the zero-run stage alone, on word lists small enough to work out by hand. Fill lays out a
 * header and words as a stage expects them, RunForward and RunInverse run one direction, and
 * WordsAfterHeader reads the result back while checking the header. Buffers are sized tightly on
 * purpose, so a stage that writes too much raises PramoError instead of passing unnoticed.
 */
#include "compress.h"
#include "zero_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;

// The stage copies these bytes without reading them, so they need not match the number of words in
// a case.
const std::vector<uint8_t> kHeader = {5, 0, 0, 0, 2, 0, 0, 0};

// A stage buffer holding the block header and the words, big-endian, with `spare` free bytes.
void Fill(ByteBuffer& buffer, const Words& words)
{
    std::copy(kHeader.begin(), kHeader.end(), buffer.data);
    buffer.position = 8;
    for (uint32_t word : words) {
        AppendWord(buffer, word, "test");
    }
    buffer.length = buffer.position;
    // AppendWord moved the position to the end; the length now marks that end and reading can
    // start over.
    buffer.position = 0;
}

Words WordsAfterHeader(ByteBuffer& buffer)
{
    EXPECT_TRUE(std::equal(kHeader.begin(), kHeader.end(), buffer.data)) << "header copied unchanged";
    Words words;
    buffer.position = 8;
    while (HasWord(buffer)) {
        words.push_back(ReadWord(buffer, "test"));
    }
    return words;
}

Words RunForward(const Words& in)
{
    ByteBuffer input(static_cast<int32_t>(8 + 4 * in.size()));
    // Only a run of 1 or 3 zeros or the like grows, and by one word at most. Runs need a word
    // between them, so there are at most (size + 1) / 2: the five words 0 1 0 1 0 become 8.
    ByteBuffer output(static_cast<int32_t>(8 + 4 * (in.size() + (in.size() + 1) / 2)));
    Fill(input, in);
    ZeroRun stage;
    stage.input = &input;
    stage.output = &output;
    stage.Forward();
    return WordsAfterHeader(output);
}

Words RunInverse(const Words& coded, int32_t outputCapacity)
{
    ByteBuffer input(static_cast<int32_t>(8 + 4 * coded.size()));
    ByteBuffer output(outputCapacity);
    Fill(input, coded);
    ZeroRun stage;
    stage.input = &input;
    stage.output = &output;
    stage.Inverse();
    return WordsAfterHeader(output);
}

TEST(ZeroRun, CodesEveryRunAsTheDigitsBelowItsLeadingOne)
{
    struct Case {
        const char* name;
        Words words;
        Words coded;
    };
    const std::vector<Case> cases = {
        {"no words", {}, {}},
        {"no zero words", {7, 1, 300}, {7, 1, 300}},
        {"k = 1", {9, 0, 9}, {9, 0, 0, 9}},
        {"k = 2", {0, 0, 9}, {0, 1, 9}},
        {"k = 3", {0, 0, 0, 9}, {0, 0, 0, 0, 9}},
        {"k = 4", {0, 0, 0, 0, 9}, {0, 0, 0, 1, 9}},
        {"k = 6", {0, 0, 0, 0, 0, 0, 9}, {0, 1, 0, 1, 9}},
        {"k = 7", {0, 0, 0, 0, 0, 0, 0, 9}, {0, 0, 0, 0, 0, 0, 9}},
        {"single zero at the end", {4, 0}, {4, 0, 0}},
        {"run at the end", {4, 0, 0, 0, 0}, {4, 0, 0, 0, 1}},
        {"only zeros", Words(7, 0), {0, 0, 0, 0, 0, 0}},
        {"alternating from a zero word", {0, 1, 0, 1, 0}, {0, 0, 1, 0, 0, 1, 0, 0}},
        {"several runs", {0, 0, 5, 0, 6, 0, 0, 0}, {0, 1, 5, 0, 0, 6, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunForward(c.words), c.coded);
        // The output has room for exactly the expected words, so the room checks must accept a
        // perfect fit.
        EXPECT_EQ(RunInverse(c.coded, static_cast<int32_t>(8 + 4 * c.words.size())), c.words);
    }
}

TEST(ZeroRun, LongRunsRoundTrip)
{
    // The values sit around powers of two, where the digit count changes: 15 codes 16 in four
    // digits, 65535 codes 65536 in sixteen.
    for (const uint32_t k : {8U, 15U, 16U, 255U, 1000U, 65535U}) {
        SCOPED_TRACE(k);
        // The first run is ended by a word and the second by the end of the input, which are
        // separate paths in both directions.
        Words words(k, 0);
        words.push_back(3);
        words.insert(words.end(), k, 0);
        const Words coded = RunForward(words);
        EXPECT_EQ(RunInverse(coded, static_cast<int32_t>(8 + 4 * words.size())), words);
    }
}

TEST(ZeroRun, InverseRefusesStreamsThatCannotComeFromTheForwardPass)
{
    struct Case {
        const char* name;
        Words coded;
        int32_t outputWords;
    };
    // With 8 words of room, the digits 1 1 1 ask for 14 zeros. In the last case six zeros fill the
    // output and the 9 no longer fits.
    const std::vector<Case> cases = {
        {"zero word without its digit", {5, 0}, 8},
        {"digit word other than 0 or 1", {0, 2}, 8},
        {"digit with upper bytes set", {0, 0x100}, 8},
        {"run longer than the output", {0, 1, 0, 1, 0, 1}, 8},
        {"run that overflows any counter", Words(80, 0), 8},
        {"ending word past the output", {0, 1, 0, 1, 9}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(RunInverse(c.coded, 8 + 4 * c.outputWords), PramoError);
    }
}

TEST(ZeroRun, InverseRefusesAWordCutOffAtTheEnd)
{
    ByteBuffer input(16);
    ByteBuffer output(64);
    Fill(input, {7});
    // Two stray bytes still count as input for HasWord, and ReadWord then finds fewer than four.
    // The length of 14 stays within the capacity of 16, so the header check passes first.
    input.length += 2;
    ZeroRun stage;
    stage.input = &input;
    stage.output = &output;
    EXPECT_THROW(stage.Inverse(), PramoError);
}

} // namespace
