/*
 * Tests BlockCoder by spelling out its bit stream: a case lists the decisions that a zero-run
 * stream should turn into, CodeDecisions codes them with a plain ArithCoder, and the bytes must
 * equal those of the block encoder. The same helpers build streams that the decoder has to refuse.
 * EncodeStream and DecodeStream carry a Stream through byte buffers and a fresh BlockCoder, so no
 * state passes from one call to the next. WordAverage, which picks the bank of models, is also
 * checked by itself.
 */
#include "block_coder.h"
#include "compress.h"
#include "zero_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// One binary step of the code: a bit and the index of the model that codes it. Order matters in a
// list, since each bit changes the counts its model uses for later ones.
struct Decision {
    int32_t model;
    int32_t bit;
};
using Decisions = std::vector<Decision>;

// The models of a block stream, initialised as every block starts them.
void InitBlockModels(ArithCoder& coder)
{
    // Models 0 to 59 get the first parameter set, 60 to 1299 the second. The byte comparisons with
    // the block encoder depend on these values.
    for (int32_t i = 0; i < 1300; ++i) {
        coder.InitModel(i, i < 60 ? 20 : 300, i < 60 ? 150 : 700, 2);
    }
}

// Codes a list of decisions directly, to build both expected and deliberately damaged streams.
Bytes CodeDecisions(const Decisions& decisions)
{
    ArithCoder coder;
    ByteBuffer out(64);
    coder.output = &out;
    InitBlockModels(coder);
    coder.StartEncode();
    for (const Decision& d : decisions) {
        coder.EncodeBit(d.model, d.bit);
    }
    coder.FinishEncode();
    return Bytes(out.data, out.data + out.length);
}

// Appends the low `bits` binary digits of the value, all on one model. The value 6 in three bits
// gives 0 1 1 with lowFirst and 1 1 0 without.
void Append(Decisions& decisions, int32_t model, uint32_t value, int32_t bits, bool lowFirst)
{
    for (int32_t k = 0; k < bits; ++k) {
        const int32_t shift = lowFirst ? k : bits - 1 - k;
        decisions.push_back({model, static_cast<int32_t>((value >> shift) & 1U)});
    }
}

// The width takes five bits, highest first; n and the primary index follow in `width` bits each,
// lowest first, all on model 55. The caller chooses the width, so headers the encoder refuses to
// write can be built too.
Decisions Header(uint32_t width, uint32_t n, uint32_t primary)
{
    Decisions d;
    Append(d, 55, width, 5, false);
    Append(d, 55, n, static_cast<int32_t>(width), true);
    Append(d, 55, primary, static_cast<int32_t>(width), true);
    return d;
}

// A unary number: the zeros and a closing 1, each on the next model from base upwards. Base 30
// with one zero gives (30, 0), (31, 1); with no zeros only the 1 on model `base` remains.
void AppendPrefix(Decisions& d, int32_t base, int32_t zeros)
{
    for (int32_t s = 0; s < zeros; ++s) {
        d.push_back({base + s, 0});
    }
    d.push_back({base + zeros, 1});
}

// A zero-run stream: the header (n, primary index) and the words.
struct Stream {
    Stream(uint32_t length, uint32_t primaryIndex, Words items) : n(length), primary(primaryIndex), words(std::move(items)) {}

    uint32_t n;
    uint32_t primary;
    // Flat, as in the buffer: a 0 is followed by its run digit, 0 or 1, as an entry of its own.
    Words words;
};

// The words start at position 8, behind the two header fields. At the end the buffer is turned
// from writing to reading: length takes the write position, and position goes back to the header.
void FillStream(ByteBuffer& buffer, const Stream& stream)
{
    StoreLittleEndian(buffer.data, stream.n);
    StoreLittleEndian(buffer.data + 4, stream.primary);
    buffer.position = 8;
    for (uint32_t word : stream.words) {
        AppendWord(buffer, word, "test");
    }
    buffer.length = buffer.position;
    buffer.position = 0;
}

Bytes EncodeStream(const Stream& stream)
{
    ByteBuffer input(static_cast<int32_t>(8 + 4 * stream.words.size()));
    ByteBuffer output(16);
    FillStream(input, stream);
    BlockCoder coder;
    coder.input = &input;
    coder.output = &output;
    EXPECT_EQ(coder.EncodeStream(), &output);
    return Bytes(output.data, output.data + output.length);
}

Stream DecodeStream(const Bytes& coded)
{
    ByteBuffer input(static_cast<int32_t>(coded.size()) + 10);
    std::copy(coded.begin(), coded.end(), input.data);
    input.length = static_cast<int32_t>(coded.size());
    ByteBuffer output(static_cast<int32_t>(coded.size()) + 10);
    BlockCoder coder;
    coder.input = &input;
    coder.output = &output;
    coder.DecodeStream();
    Stream stream{LoadLittleEndian(output.data), LoadLittleEndian(output.data + 4), {}};
    // The buffer starts with room for little more than the coded bytes; the decoder has to bring
    // it to 6n + 1552 bytes for the n it has read, such as 7552 for n = 1000.
    EXPECT_EQ(output.capacity, static_cast<int32_t>(6 * stream.n + 1552));
    // The header was loaded by address above, so the words are read from behind its 8 bytes.
    output.position = 8;
    while (HasWord(output)) {
        stream.words.push_back(ReadWord(output, "test"));
    }
    return stream;
}

// The new average is 0.2 times the word plus 0.8 times the old one, with the word counted as at
// most 250: 287 on 16.045 gives 50 + 12.836 = 62.836. The base is 30 when the sum exceeds 40 and 0
// otherwise.
TEST(WordAverage, ChoosesTheBaseOnTheExtendedPrecisionSum)
{
    struct Case {
        double before;
        uint32_t word;
        int32_t base;
        double after;
    };
    const std::vector<Case> cases = {
        {155.03420250589863, 147, 30, 153.42736200471893},
        {22.955454746706494, 100, 0, 38.3643637973652},
        {16.04523811116888, 287, 30, 62.8361904889351},
        {19.22841327885144, 19, 0, 19.182730623081156},
        {0.0, 300, 30, 50.0},
        {50.0, 0, 30, 40.0}, // 0.8 * 50 lies just above 40 before it is rounded to a double
        {40.0, 0, 0, 32.0},
        {0.0, 250, 30, 50.00000000000000277},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " with word " + std::to_string(c.word));
        // The start value -1 is neither of the two bases, so Add has to set one.
        WordAverage average{c.before, -1};
        average.Add(c.word);
        EXPECT_EQ(average.base, c.base);
        EXPECT_EQ(average.average, c.after);
    }
}

// The value is split as an unsigned number: 301 = 256 + 45 gives bit 8 and the rest 45, and -1 has
// its leading one at bit 31.
TEST(BlockCoder, SplitTopBitSeparatesTheLeadingOne)
{
    struct Case {
        int32_t v;
        int32_t top;
        int32_t rest;
    };
    const std::vector<Case> cases = {
        {1, 0, 0},
        {2, 1, 0},
        {5, 2, 1},
        {301, 8, 45},
        {std::numeric_limits<int32_t>::max(), 30, 0x3FFFFFFF},
        {-1, 31, std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int32_t>::min(), 31, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        // No case expects -7, while several expect 0, so a rest that was not written shows up.
        int32_t rest = -7;
        EXPECT_EQ(BlockCoder::SplitTopBit(c.v, &rest), c.top);
        EXPECT_EQ(rest, c.rest);
    }
}

// A word w is coded as v = w + 1: a prefix with as many zeros as the number of v's top bit, then
// the lower digits, highest first, on models from 1000 + base. A zero has v = 1, so its prefix is
// a bare 1, and its digit goes to model 60 plus the position in the run. The end marker is a
// prefix with one zero for each binary digit of 256 * n, with no digits after it.
TEST(BlockCoder, BinarisesEveryItemWithItsModels)
{
    struct Case {
        const char* name;
        Stream stream;
        Decisions decisions;
    };
    std::vector<Case> cases;
    {
        Decisions d = Header(1, 1, 1);
        AppendPrefix(d, 0, 9); // 256 has 9 binary digits
        cases.push_back({"header and end marker alone", {1, 1, {}}, d});
    }
    {
        Decisions d = Header(3, 5, 2);
        AppendPrefix(d, 0, 1);
        d.push_back({1000, 0}); // word 1: v = 2
        AppendPrefix(d, 0, 2);
        d.push_back({1000, 0}); // word 3: v = 4
        d.push_back({1001, 0});
        AppendPrefix(d, 0, 11); // 1280
        cases.push_back({"words 1 and 3", {5, 2, {1, 3}}, d});
    }
    {
        Decisions d = Header(3, 4, 4);
        // Three pairs in a row move through models 60, 61 and 62.
        d.insert(d.end(), {{0, 1}, {60, 1}, {0, 1}, {61, 0}, {0, 1}, {62, 1}});
        AppendPrefix(d, 0, 2);
        d.insert(d.end(), {{1000, 1}, {1001, 0}}); // word 5: v = 6
        d.insert(d.end(), {{0, 1}, {60, 0}});      // the word resets the run position
        AppendPrefix(d, 0, 11);
        cases.push_back({"zero pairs", {4, 4, {0, 1, 0, 0, 0, 1, 5, 0, 0}}, d});
    }
    {
        // After a word above 250 and a zero pair the base stays 30: 0.8 * 50 exceeds 40.
        Decisions d = Header(10, 1000, 17);
        AppendPrefix(d, 0, 8);
        for (int32_t k = 0; k < 8; ++k) { // word 300: v = 301 = 256 + 45 = 256 + 0b00101101
            d.push_back({1000 + k, (45 >> (7 - k)) & 1});
        }
        // The average is now 50, since 300 counts as 250. Base 30 shifts the prefix of the pair,
        // but its digit stays on model 60.
        d.insert(d.end(), {{30, 1}, {60, 0}});
        AppendPrefix(d, 30, 1);
        d.push_back({1030, 0});
        d.insert(d.end(), {{0, 1}, {60, 1}}); // A = 0.2 + 0.8 * 40 = 32.2: base 0 again
        AppendPrefix(d, 0, 18);                // 256000 has 18 binary digits
        cases.push_back({"bank of base 30", {1000, 17, {300, 0, 0, 1, 0, 1}}, d});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes coded = EncodeStream(c.stream);
        EXPECT_EQ(coded, CodeDecisions(c.decisions));
        const Stream decoded = DecodeStream(coded);
        EXPECT_EQ(decoded.n, c.stream.n);
        EXPECT_EQ(decoded.primary, c.stream.primary);
        EXPECT_EQ(decoded.words, c.stream.words);
    }
}

// The width is the number of binary digits of n: 1024 = 2^10 takes 11 and 8388607 = 2^23 - 1 takes
// 23. The primary index is set to n, the largest value it may have.
TEST(BlockCoder, HeaderWidthFollowsTheBlockLength)
{
    struct Case {
        uint32_t n;
        uint32_t width;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{1024, 11}, Case{8300000, 23}, Case{8388607, 23}}) {
        SCOPED_TRACE(c.n);
        const Bytes coded = EncodeStream({c.n, c.n, {7, 0, 1}});
        ArithCoder reader;
        InitBlockModels(reader);
        ByteBuffer input(static_cast<int32_t>(coded.size()));
        std::copy(coded.begin(), coded.end(), input.data);
        input.length = input.capacity;
        reader.input = &input;
        reader.StartDecode();
        uint32_t width = 0;
        for (int32_t k = 0; k < 5; ++k) {
            // The highest bit comes first: for width 11 the bits 0 1 0 1 1 lead through 0, 1, 2
            // and 5 to 11.
            width = 2 * width + static_cast<uint32_t>(reader.DecodeBit());
        }
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(DecodeStream(coded).words, (Words{7, 0, 1}));
    }
}

// 256 * 8300000 = 2124800000 lies between 2^30 and 2^31 and so has 31 binary digits. The marker is
// therefore 31 zeros and a 1, on models base to base + 31.
TEST(BlockCoder, EndMarkerOfAFullBlockUsesModelsUpToBasePlus31)
{
    struct Case {
        const char* name;
        Words words;
        Decisions items; // the decisions between header and end marker
        int32_t base;    // the end marker's
    };
    Decisions afterLargeWord;
    AppendPrefix(afterLargeWord, 0, 8);
    for (int32_t k = 0; k < 8; ++k) { // word 300: v = 301 = 256 + 0b00101101
        afterLargeWord.push_back({1000 + k, (45 >> (7 - k)) & 1});
    }
    afterLargeWord.insert(afterLargeWord.end(), {{30, 1}, {60, 1}});
    const std::vector<Case> cases = {
        {"no words", {}, {}, 0},
        // Base 30 puts the marker's last two decisions on models 60 and 61, where the first digit
        // of a run is coded: the two uses share one model.
        {"base 30 after a digit coded with model 60", {300, 0, 1}, afterLargeWord, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decisions d = Header(23, 8300000, 1);
        d.insert(d.end(), c.items.begin(), c.items.end());
        AppendPrefix(d, c.base, 31);
        EXPECT_EQ(EncodeStream({8300000, 1, c.words}), CodeDecisions(d));
        EXPECT_EQ(DecodeStream(CodeDecisions(d)).words, c.words);
    }
}

// A block length of 2^23 would make 256 * n = 2^31, with 32 binary digits, and the decoder refuses
// a prefix of 32 zeros. Word 255 has v = 256, which for n = 1 equals 256 * n, the number behind
// the end marker.
TEST(BlockCoder, EncoderRefusesStreamsTheDecoderCouldNotTellApart)
{
    struct Case {
        const char* name;
        Stream stream;
    };
    const std::vector<Case> cases = {
        {"block length 0", {0, 1, {}}},
        {"block length 2^23", {1U << 23, 1, {}}},
        {"primary index 0", {5, 0, {}}},
        {"primary index above n", {5, 6, {}}},
        {"word as long as the end marker", {1, 1, {255}}},
        {"zero word without digit", {5, 1, {0}}},
        {"digit word 2", {5, 1, {0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(EncodeStream(c.stream), PramoError);
    }
}

TEST(BlockCoder, DecoderRefusesStreamsOutsideTheFormat)
{
    struct Case {
        const char* name;
        Decisions decisions;
    };
    std::vector<Case> cases;
    cases.push_back({"block length 0", Header(1, 0, 0)});
    cases.push_back({"block length 2^23", Header(24, 1U << 23, 1)});
    {
        Decisions d = Header(3, 5, 1);
        AppendPrefix(d, 0, 32);
        cases.push_back({"unary prefix of 32 zeros", d});
    }
    {
        Decisions d = Header(3, 5, 1);
        // Writes 24 pairs, the last on model 83. The zero words keep the average low, so the
        // prefixes stay at base 0.
        for (int32_t h = 0; h <= 23; ++h) {
            d.insert(d.end(), {{0, 1}, {60 + h, 0}});
        }
        cases.push_back({"run position 23", d});
    }
    {
        // For n = 1 the output has 6 + 1552 = 1558 bytes, while 400 words and the header would
        // need 1608.
        Decisions d = Header(1, 1, 1);
        for (int32_t i = 0; i < 400; ++i) { // 6n + 1552 bytes hold 386 words
            AppendPrefix(d, 0, 1);
            d.push_back({1000, 0});
        }
        AppendPrefix(d, 0, 9);
        cases.push_back({"more words than the block can have", d});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(DecodeStream(CodeDecisions(c.decisions)), PramoError);
    }
}

// The end marker ends the decoding, not the end of the input, so bytes behind it leave the words
// unchanged.
TEST(BlockCoder, DecoderStopsAtTheEndMarkerAndIgnoresWhatFollows)
{
    const Stream stream{300, 200, {5, 0, 1, 17, 301, 0, 0, 2}};
    Bytes coded = EncodeStream(stream);
    coded.insert(coded.end(), {0xFF, 0x00, 0xAB});
    EXPECT_EQ(DecodeStream(coded).words, stream.words);
}

// Wrong words and a PramoError are both accepted for a damaged block; an exception of another type
// is not caught here and fails the test. The words are ignored, but the capacity check inside
// DecodeStream still runs when decoding succeeds.
TEST(BlockCoder, DamagedBlocksEndInWordsOrAnError)
{
    std::mt19937 random(17);
    Stream stream{5000, 4321, {}};
    for (int32_t i = 0; i < 3000; ++i) {
        // About a quarter of the words are zero. Every seventh i draws its other words from 1 to
        // 5000 instead of 1 to 20, so the average can rise past 40 and fall back.
        const uint32_t word = random() % 4 == 0 ? 0 : 1 + static_cast<uint32_t>(random() % (i % 7 == 0 ? 5000 : 20));
        stream.words.push_back(word);
        if (word == 0) {
            // The encoder refuses a zero without a digit of 0 or 1 behind it.
            stream.words.push_back(random() % 2);
        }
    }
    const Bytes coded = EncodeStream(stream);
    ASSERT_EQ(DecodeStream(coded).words, stream.words);
    // Begins with an empty input; the step grows with the coded size and keeps the number of cuts
    // at 200 or below.
    for (size_t cut = 0; cut < coded.size(); cut += 1 + coded.size() / 200) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        try {
            DecodeStream(Bytes(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut)));
        } catch (const PramoError&) {
        }
    }
    for (int32_t flip = 0; flip < 100; ++flip) {
        Bytes damaged = coded;
        // The XOR value lies in 1 to 255 and is never 0, so the chosen byte does change.
        damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        try {
            DecodeStream(damaged);
        } catch (const PramoError&) {
        }
    }
}

} // namespace
