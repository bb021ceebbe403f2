#include "arith_coder.h"

#include "compress.h"

#include <cstdlib>

namespace {

constexpr int32_t kInitialModels = 1300;
// Zero bytes that a damaged stream may take past its end before its block fails: more than the
// three bytes of the decoder's 24-bit window.
constexpr int64_t kBytesPastEnd = 4;

} // namespace

ArithCoder::ArithCoder() : models(static_cast<size_t>(kInitialModels)) {}

int32_t ArithCoder::InitModel(int32_t i, int32_t b, int32_t c, int32_t d)
{
    if (i < 0 || b < 0 || c < 0 || std::abs(d) > 4) {
        throw PramoError("ArithCoder::InitModel(): Bad model parameters");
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

void ArithCoder::StartEncode()
{
    low = 0;
    range = kHalf;
    pending = 0;
    inBits = 0;
    inBitCount = 0;
    outBitsLeft = 8;
    outByte = 0;
}

void ArithCoder::AppendByte(uint32_t byte)
{
    // The buffer is sized from the block length, which a small block's coded counts and header
    // can outgrow, so the output grows on demand; the driver bounds the coded block as a whole.
    if (output->position >= output->capacity) {
        output->EnsureRoom(1);
    }
    output->data[output->position++] = static_cast<uint8_t>(byte);
}

// The deferred bits, all equal to `bit`, the opposite of the bit just decided.
void ArithCoder::EmitPending(uint32_t bit)
{
    for (; pending > 0; --pending) {
        EmitBit(bit);
    }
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

void ArithCoder::FetchInputByte()
{
    // A valid stream never needs bytes past its end; a damaged one reads zero bytes there, but
    // only a few: zero bytes without end would let a damaged block of ten bytes decode millions of
    // words before it fails.
    const bool available = input->position >= 0 && input->position < input->length && input->length <= input->capacity;
    if (!available && int64_t{input->position} >= int64_t{input->length} + kBytesPastEnd) {
        throw PramoError("ArithCoder::DecodeBit: Corrupt input file (the coded block ends too early)");
    }
    inBits = (inBits << 8) | (available ? input->data[input->position] : 0U);
    ++input->position;
    inBitCount += 8;
}

uint32_t ArithCoder::StartDecode()
{
    decodeRange = kHalf;
    value = 0;
    inBits = 0;
    inBitCount = 0;
    outBitsLeft = 8;
    outByte = 0;
    value = NextInputBits(24);
    // The starting interval is the lower half of the code space: a larger value cannot come from
    // the encoder.
    if (value > kHalf - 1) {
        throw PramoError("ArithCoder::StartDecode: Corrupt input file");
    }
    return value;
}

ByteBuffer* ArithCoder::FinishDecode()
{
    if (output != nullptr) {
        output->length = output->position;
    }
    return output;
}
