#include "arith_coder.h"

#include "compress.h"

#include <cstdlib>
#include <stdexcept>

namespace {

constexpr uint32_t kHalf = 0x800000;
constexpr uint32_t kQuarter = 0x400000;
constexpr int32_t kInitialModels = 1300;

} // namespace

ArithCoder::ArithCoder() : models(static_cast<size_t>(kInitialModels)) {}

int32_t ArithCoder::InitModel(int32_t i, int32_t b, int32_t c, int32_t d)
{
    if (i < 0 || b < 0 || c < 0 || std::abs(d) > 4) {
        throw std::invalid_argument("ArithCoder::InitModel(): Bad model parameters");
    }
    if (i >= modelCapacity) {
        while (i >= modelCapacity) {
            modelCapacity = static_cast<int32_t>(modelCapacity * 1.2);
        }
        models.resize(static_cast<size_t>(modelCapacity));
    }
    BinModel& model = models[static_cast<size_t>(i)];
    model.count0 = model.count1 = static_cast<uint32_t>(b / 16);
    model.countLimit = static_cast<uint32_t>(2 * b);
    for (int32_t pair = 0; pair < 16; ++pair) {
        model.contextCounts[pair][0] = model.contextCounts[pair][1] = static_cast<uint32_t>(c / 16);
    }
    model.context = 0;
    model.contextLimit = static_cast<uint32_t>(2 * c);
    model.contextMask = (1U << std::abs(d)) - 1;
    return 1;
}

ArithCoder::Split ArithCoder::SplitRange(int32_t m, uint32_t r) const
{
    const BinModel& model = models[static_cast<size_t>(m)];
    const uint32_t a0 = model.count0 + 1;
    const uint32_t a1 = model.count1 + 1;
    const uint32_t c0 = model.contextCounts[model.context][0] + 1;
    const uint32_t c1 = model.contextCounts[model.context][1] + 1;
    // A tie makes 1 the less probable bit. Its share averages the context and order-0 estimates,
    // each with its own truncating division.
    const uint32_t lps = (a0 + c0 < a1 + c1) ? 0 : 1;
    const uint32_t al = lps == 0 ? a0 : a1;
    const uint32_t cl = lps == 0 ? c0 : c1;
    return Split{lps, (cl * (r / (c0 + c1)) + al * (r / (a0 + a1))) >> 1};
}

void ArithCoder::UpdateModel(int32_t m, int32_t bit)
{
    BinModel& model = models[static_cast<size_t>(m)];
    uint32_t* pair = model.contextCounts[model.context];
    if (bit != 0) {
        model.count1 += 2;
        pair[1] += 2;
    } else {
        model.count0 += 2;
        pair[0] += 2;
    }
    if (model.count0 + model.count1 > model.countLimit) {
        model.count0 >>= 1;
        model.count1 >>= 1;
    }
    if (pair[0] + pair[1] > model.contextLimit) {
        pair[0] >>= 1;
        pair[1] >>= 1;
    }
    model.context = (2 * model.context + static_cast<uint32_t>(bit != 0)) & model.contextMask;
}

void ArithCoder::StartEncode()
{
    low = 0;
    range = kHalf;
    pending = 0;
    inMask = 0;
    inByte = 0;
    outBitsLeft = 8;
    outByte = 0;
}

void ArithCoder::AppendByte(uint32_t byte)
{
    // The coded block has no bound relative to the block length, so the output grows on demand.
    if (output->position >= output->capacity) {
        output->EnsureRoom(1);
    }
    output->data[output->position++] = static_cast<uint8_t>(byte);
}

void ArithCoder::EmitBit(uint32_t bit)
{
    outByte = 2 * outByte + static_cast<int32_t>(bit);
    if (--outBitsLeft == 0) {
        AppendByte(static_cast<uint32_t>(outByte));
        outBitsLeft = 8;
        outByte = 0;
    }
}

void ArithCoder::EmitBitWithPending(uint32_t bit)
{
    EmitBit(bit);
    for (; pending > 0; --pending) {
        EmitBit(bit ^ 1U);
    }
}

void ArithCoder::EncodeBit(int32_t m, int32_t bit)
{
    const Split split = SplitRange(m, range);
    if (static_cast<uint32_t>(bit != 0) == split.lps) {
        low += range - split.lpsShare;
        range = split.lpsShare;
    } else {
        range -= split.lpsShare;
    }
    while (range <= kQuarter) {
        if (low >= kHalf) {
            EmitBitWithPending(1);
            low -= kHalf;
        } else if (low + range > kHalf) {
            ++pending;
            low -= kQuarter;
        } else {
            EmitBitWithPending(0);
        }
        low *= 2;
        range *= 2;
    }
    UpdateModel(m, bit);
}

ByteBuffer* ArithCoder::FinishEncode()
{
    EmitBitWithPending((low >> 23) & 1U);
    for (int32_t k = 22; k >= 0; --k) {
        EmitBit((low >> k) & 1U);
    }
    if (outBitsLeft < 8) {
        AppendByte(static_cast<uint32_t>(outByte) << outBitsLeft);
    }
    output->length = output->position;
    return output;
}

uint32_t ArithCoder::NextInputBit()
{
    if (inMask == 0) {
        // A valid stream never needs bytes past its end; a damaged one reads zero bytes there.
        const bool available = input->position >= 0 && input->position < input->length && input->length <= input->capacity;
        inByte = available ? input->data[input->position] : 0;
        ++input->position;
        inMask = 0x80;
    }
    const uint32_t bit = (inByte & inMask) != 0 ? 1 : 0;
    inMask >>= 1;
    return bit;
}

uint32_t ArithCoder::StartDecode()
{
    decodeRange = kHalf;
    value = 0;
    inMask = 0;
    inByte = 0;
    outBitsLeft = 8;
    outByte = 0;
    for (int32_t k = 0; k < 24; ++k) {
        value = 2 * value + NextInputBit();
    }
    // The starting interval is the lower half of the code space: a larger value cannot come from
    // the encoder.
    if (value > kHalf - 1) {
        throw PramoError("ArithCoder::StartDecode: Corrupt input file");
    }
    return value;
}

int32_t ArithCoder::DecodeBit(int32_t m)
{
    const Split split = SplitRange(m, decodeRange);
    const uint32_t mpsShare = decodeRange - split.lpsShare;
    uint32_t bit = 0;
    if (value >= mpsShare) {
        bit = split.lps;
        value -= mpsShare;
        decodeRange = split.lpsShare;
    } else {
        bit = split.lps ^ 1U;
        decodeRange = mpsShare;
    }
    while (decodeRange <= kQuarter) {
        decodeRange *= 2;
        value = 2 * value + NextInputBit();
    }
    UpdateModel(m, static_cast<int32_t>(bit));
    return static_cast<int32_t>(bit);
}

ByteBuffer* ArithCoder::FinishDecode()
{
    if (output != nullptr) {
        output->length = output->position;
    }
    return output;
}
