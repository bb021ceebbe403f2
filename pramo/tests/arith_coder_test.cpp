/*
 * Checks ArithCoder against fixed byte sequences, exact model counts and random round trips.
 * Encoder and decoder adapt their models bit by bit in step, so a round trip sets up both sides
 * with equal InitModel calls and passes the same model index for each bit. Encoding needs an
 * output buffer, StartEncode, the bits and then FinishEncode; decoding needs an input buffer and
 * StartDecode before the first DecodeBit. Other tests look at counts, limits and range shares
 * directly.
 */
#include "arith_coder.h"
#include "compress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kModel = 7;

struct BitsCase {
    const char* name;
    std::vector<int32_t> bits;
    Bytes coded;
};

// Runs one complete encoding on a single model and returns a copy of the bytes. The coder still
// points at the local buffer afterwards, so it needs a new output before it encodes again; its
// models stay readable.
Bytes Encode(ArithCoder& coder, const std::vector<int32_t>& bits, int32_t model)
{
    ByteBuffer out(16);
    coder.output = &out;
    coder.StartEncode();
    for (int32_t bit : bits) {
        coder.EncodeBit(model, bit);
    }
    coder.FinishEncode();
    return Bytes(out.data, out.data + out.length);
}

// The decoder reads from a buffer that holds exactly the coded bytes.
struct CodedInput {
    // The extra byte keeps the capacity above zero for an empty input. It is not part of the
    // input, because length still gives the exact number of coded bytes.
    explicit CodedInput(const Bytes& bytes) : buffer(static_cast<int32_t>(bytes.size()) + 1)
    {
        std::copy(bytes.begin(), bytes.end(), buffer.data);
        buffer.length = static_cast<int32_t>(bytes.size());
    }
    ByteBuffer buffer;
};

TEST(ArithCoder, CodesTheKnownByteSequences)
{
    const std::vector<BitsCase> cases = {
        {"single bit 1", {1}, {0x40, 0x00, 0x02, 0x00}},
        {"bits 1 0 1 1 0", {1, 0, 1, 1, 0}, {0x7D, 0x12, 0x1A, 0x90}},
    };
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ArithCoder encoder;
        encoder.InitModel(kModel, 20, 150, 2);
        EXPECT_EQ(Encode(encoder, c.bits, kModel), c.coded);

        ArithCoder decoder;
        // The parameters must equal the encoder's, since they fix the starting counts from which
        // both sides split the range.
        decoder.InitModel(kModel, 20, 150, 2);
        CodedInput in(c.coded);
        decoder.input = &in.buffer;
        decoder.StartDecode();
        for (int32_t bit : c.bits) {
            EXPECT_EQ(decoder.DecodeBit(kModel), bit);
        }
    }
}

// A coded bit adds 2 to its own counter: 1 becomes 3 in the model and 9 becomes 11 in the context
// pair. The bit is counted in pair 0, the context before it, and only then moves the context to 1.
TEST(ArithCoder, SingleBitLeavesTheModelCounts)
{
    ArithCoder coder;
    coder.InitModel(kModel, 20, 150, 2);
    Encode(coder, {1}, kModel);
    const BinModel& model = coder.Model(kModel);
    EXPECT_EQ(model.count0, 1U);
    EXPECT_EQ(model.count1, 3U);
    EXPECT_EQ(model.contextCounts[0][0], 9U);
    EXPECT_EQ(model.contextCounts[0][1], 11U);
    EXPECT_EQ(model.context, 1U);
}

// Half of 0x800000 is 4194304; with equal counts the less probable bit still gets 2 or 10 less
// than that, depending on the parameters.
TEST(ArithCoder, FreshModelsSplitTheFullRange)
{
    struct Case {
        int32_t b, c;
        uint32_t share;
    };
    for (const Case& c : {Case{20, 150, 4194302}, Case{300, 700, 4194294}}) {
        SCOPED_TRACE(std::to_string(c.b) + ", " + std::to_string(c.c));
        ArithCoder coder;
        coder.InitModel(kModel, c.b, c.c, 2);
        const ArithCoder::Split split = coder.SplitRange(kModel, 0x800000);
        EXPECT_EQ(split.lps, 1U) << "a tie makes 1 the less probable bit";
        EXPECT_EQ(split.lpsShare, c.share);
    }
}

// The limits are twice the parameters: 20 and 150 give 40 and 300, 300 and 700 give 600 and 1400.
// The last argument, 2, gives the mask 3, so the last two bits choose the context.
TEST(ArithCoder, InitModelSetsBothParameterSets)
{
    struct Case {
        int32_t b, c;
        uint32_t count, countLimit, contextCount, contextLimit;
    };
    for (const Case& c : {Case{20, 150, 1, 40, 9, 300}, Case{300, 700, 18, 600, 43, 1400}}) {
        SCOPED_TRACE(std::to_string(c.b) + ", " + std::to_string(c.c));
        ArithCoder coder;
        EXPECT_EQ(coder.InitModel(kModel, c.b, c.c, 2), 1);
        const BinModel& model = coder.Model(kModel);
        EXPECT_EQ(model.count0, c.count);
        EXPECT_EQ(model.count1, c.count);
        EXPECT_EQ(model.countLimit, c.countLimit);
        for (int32_t pair = 0; pair < 16; ++pair) {
            EXPECT_EQ(model.contextCounts[pair][0], c.contextCount);
            EXPECT_EQ(model.contextCounts[pair][1], c.contextCount);
        }
        EXPECT_EQ(model.contextLimit, c.contextLimit);
        EXPECT_EQ(model.contextMask, 3U);
    }
}

TEST(ArithCoder, ModelArrayGrowsByOneFifth)
{
    ArithCoder coder;
    EXPECT_EQ(coder.ModelCapacity(), 1300);
    // Index 1299 is the last that fits into 1300 models, so the array must not grow yet.
    coder.InitModel(1299, 20, 150, 2);
    EXPECT_EQ(coder.ModelCapacity(), 1300);
    // Set before the growth and with other parameters than model 2000, so that the limit 600 read
    // below can only come from this call.
    coder.InitModel(0, 300, 700, 2);
    coder.InitModel(2000, 20, 150, 2);
    EXPECT_EQ(coder.ModelCapacity(), 2246); // 1300 -> 1560 -> 1872 -> 2246
    EXPECT_EQ(coder.Model(0).countLimit, 600U) << "old models survive the growth";
    EXPECT_EQ(coder.Model(2000).countLimit, 40U);
}

// Pair 1 starts at (9, 9). Seventy zeros and 71 ones, 2 each, make it (149, 151), whose sum is
// exactly the limit 300 and is left alone. One more 1 brings the sum to 302, and both counts are
// halved, rounding down.
TEST(ArithCoder, ContextPairIsHalvedRightAfterPassingItsLimit)
{
    ArithCoder coder;
    coder.InitModel(kModel, 20, 150, 2);
    // Bits 0, 1 lead into context 1; every bit b coded there is followed by 0, 1 to come back.
    coder.UpdateModel(kModel, 0);
    coder.UpdateModel(kModel, 1);
    // From context 1 the bit leads to context 2 or 3, the 0 then to 0 or 2, and the 1 back to 1.
    // The two return bits are therefore counted in other pairs, and pair 1 sees only the bit under
    // test. A failed ASSERT_EQ leaves this lambda, not the whole test.
    const auto codeInContextOne = [&coder](int32_t bit) {
        ASSERT_EQ(coder.Model(kModel).context, 1U);
        coder.UpdateModel(kModel, bit);
        coder.UpdateModel(kModel, 0);
        coder.UpdateModel(kModel, 1);
    };
    for (int32_t i = 0; i < 70; ++i) {
        codeInContextOne(0);
    }
    for (int32_t i = 0; i < 71; ++i) {
        codeInContextOne(1);
    }
    EXPECT_EQ(coder.Model(kModel).contextCounts[1][0], 149U);
    EXPECT_EQ(coder.Model(kModel).contextCounts[1][1], 151U);
    codeInContextOne(1); // (149, 153) passes 300
    EXPECT_EQ(coder.Model(kModel).contextCounts[1][0], 74U);
    EXPECT_EQ(coder.Model(kModel).contextCounts[1][1], 76U);
}

TEST(ArithCoder, StartDecodeRefusesValuesOutsideTheStartingInterval)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"largest start", {0x7F, 0xFF, 0xFF}, true},
        {"first bit 1", {0x80, 0x00, 0x00}, false},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"empty input reads zeros", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArithCoder decoder;
        CodedInput in(c.bytes);
        decoder.input = &in.buffer;
        if (c.accepted) {
            EXPECT_NO_THROW(decoder.StartDecode());
        } else {
            // The catch compares the message as well, which EXPECT_THROW would not do.
            try {
                decoder.StartDecode();
                ADD_FAILURE() << "no error";
            } catch (const PramoError& error) {
                EXPECT_STREQ(error.what(), "ArithCoder::StartDecode: Corrupt input file");
            }
        }
    }
}

TEST(ArithCoder, RandomDecisionsRoundTripOverManyModels)
{
    // The seed is fixed and the standard defines the sequence of mt19937, so each run codes the
    // same decisions.
    std::mt19937 random(5);
    for (const int32_t count : {1, 2, 100, 100000}) {
        SCOPED_TRACE(count);
        std::vector<int32_t> models(static_cast<size_t>(count));
        std::vector<int32_t> bits(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            models[i] = static_cast<int32_t>(random() % 4);
            // Skewed per model, so that both bits take the less probable role.
            bits[i] = static_cast<int32_t>(random() % 8 < static_cast<uint32_t>(2 * models[i]) ? 1 : 0);
        }
        ArithCoder encoder;
        ByteBuffer out(4); // far too small: the encoder grows it
        encoder.output = &out;
        for (int32_t m = 0; m < 4; ++m) {
            encoder.InitModel(m, m < 2 ? 20 : 300, m < 2 ? 150 : 700, 2);
        }
        encoder.StartEncode();
        for (int32_t i = 0; i < count; ++i) {
            encoder.EncodeBit(models[i], bits[i]);
        }
        encoder.FinishEncode();
        ASSERT_GT(out.length, 0);
        // StartDecode refuses a first byte of 0x80, so the encoder's first byte has to stay below
        // it.
        EXPECT_LT(out.data[0], 0x80);

        ArithCoder decoder;
        for (int32_t m = 0; m < 4; ++m) {
            decoder.InitModel(m, m < 2 ? 20 : 300, m < 2 ? 150 : 700, 2);
        }
        ByteBuffer in(out.length);
        std::copy(out.data, out.data + out.length, in.data);
        in.length = out.length;
        decoder.input = &in;
        decoder.StartDecode();
        for (int32_t i = 0; i < count; ++i) {
            // Stops at the first difference, because a wrong bit updates the decoder's model
            // differently and makes later comparisons meaningless.
            ASSERT_EQ(decoder.DecodeBit(models[i]), bits[i]) << "decision " << i;
        }
        EXPECT_LE(in.position, in.length) << "the decoder reads no byte past the coded ones";
    }
}

} // namespace
