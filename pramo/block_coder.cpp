#include "block_coder.h"

#include "compress.h"
#include "zero_run.h"

#include <limits>
#include <string>
#include <type_traits>

// The base decision compares an average evaluated with a 64-bit significand; doubles alone round
// differently and produce streams that other builds cannot read.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the stream format needs long double with a 64-bit significand (x86 extended precision)");

namespace {

constexpr int32_t kHeaderBytes = 8;
constexpr uint32_t kMaxBlockLength = 1U << 23;
constexpr int32_t kLowBankModels = 60;
constexpr int32_t kModelCount = 1300;
constexpr int32_t kDigitModels = 60;
constexpr int32_t kTailModels = 1000;
constexpr int32_t kMaxRunPosition = 22;
constexpr int32_t kMaxPrefixZeros = 31;
// The two banks of models of the unary prefixes and the bits after them.
constexpr int32_t kLowBase = 0;
constexpr int32_t kHighBase = 30;
using LowBank = std::integral_constant<int32_t, kLowBase>;
using HighBank = std::integral_constant<int32_t, kHighBase>;

[[noreturn]] void Fail(const char* where, const char* what)
{
    throw PramoError(std::string(where) + ": " + what);
}

// The decoder takes a unary prefix as the end marker as soon as 2^(P-1) >= 128 n.
[[nodiscard]] bool IsEndMarkerPrefix(uint32_t furtherZeros, uint32_t n)
{
    return (uint64_t{1} << furtherZeros) >= uint64_t{n} * 128;
}

} // namespace

void WordAverage::Add(uint32_t word)
{
    // t = x + 0.8 A with a 64-bit significand: the constants are the doubles 0.8 and 0.2 widened,
    // the product is rounded on its own (this file is built without contraction into a fused
    // multiply-add), 0.2 Z is exact, and the base is chosen on t before it is rounded to a double.
    const long double x = word > 250 ? 50.0L : static_cast<long double>(0.2) * static_cast<long double>(word);
    const long double decayed = static_cast<long double>(0.8) * static_cast<long double>(average);
    const long double t = x + decayed;
    base = t > 40.0L ? kHighBase : kLowBase;
    average = static_cast<double>(t);
}

BlockCoder::BlockCoder() : coder(std::make_unique<ArithCoder>()) {}

int32_t BlockCoder::SplitTopBit(int32_t v, int32_t* rest)
{
    const uint32_t bits = static_cast<uint32_t>(v);
    const int32_t top = BinaryDigits(bits) - 1;
    *rest = top < 0 ? 0 : static_cast<int32_t>(bits & ~(1U << top));
    return top;
}

void BlockCoder::InitModels()
{
    for (int32_t i = 0; i < kLowBankModels; ++i) {
        coder->InitModel(i, 20, 150, 2);
    }
    for (int32_t i = kLowBankModels; i < kModelCount; ++i) {
        coder->InitModel(i, 300, 700, 2);
    }
}

void BlockCoder::EncodeHeader(uint32_t n, uint32_t primary)
{
    const int32_t width = BinaryDigits(n);
    for (int32_t k = 4; k >= 0; --k) {
        coder->EncodeBit((width >> k) & 1);
    }
    for (int32_t k = 0; k < width; ++k) {
        coder->EncodeBit(static_cast<int32_t>((n >> k) & 1U));
    }
    for (int32_t k = 0; k < width; ++k) {
        coder->EncodeBit(static_cast<int32_t>((primary >> k) & 1U));
    }
}

void BlockCoder::EncodeWord(uint32_t word, uint32_t n, int32_t base)
{
    const uint64_t v = uint64_t{word} + 1;
    const int32_t p = BinaryDigits(v) - 1;
    if (IsEndMarkerPrefix(static_cast<uint32_t>(p - 1), n)) {
        Fail("BlockCoder::EncodeStream()", "Word too large for its block");
    }
    int32_t rest = 0;
    SplitTopBit(static_cast<int32_t>(v), &rest);
    for (int32_t s = 0; s < p; ++s) {
        coder->EncodeBit(base + s, 0);
    }
    coder->EncodeBit(base + p, 1);
    for (int32_t k = 0; k < p; ++k) {
        coder->EncodeBit(kTailModels + base + k, (rest >> (p - 1 - k)) & 1);
    }
}

void BlockCoder::EncodeEndMarker(uint32_t n, int32_t base)
{
    const int32_t z = BinaryDigits(uint64_t{n} * 256);
    for (int32_t s = 0; s < z; ++s) {
        coder->EncodeBit(base + s, 0);
    }
    coder->EncodeBit(base + z, 1);
}

ByteBuffer* BlockCoder::EncodeStream()
{
    static const char* const where = "BlockCoder::EncodeStream()";
    coder->output = output;
    InitModels();
    coder->StartEncode();

    if (input->length < kHeaderBytes || input->length > input->capacity) {
        Fail(where, "Block without its header");
    }
    const uint32_t n = LoadLittleEndian(input->data);
    const uint32_t primary = LoadLittleEndian(input->data + 4);
    if (n == 0 || n >= kMaxBlockLength || primary == 0 || primary > n) {
        Fail(where, "Block header out of range");
    }
    input->position = kHeaderBytes;
    EncodeHeader(n, primary);

    WordAverage average;
    int32_t runPosition = 0;
    while (HasWord(*input)) {
        const uint32_t word = ReadWord(*input, where);
        if (word == 0) {
            const uint32_t digit = ReadWord(*input, where);
            if (digit > 1 || runPosition > kMaxRunPosition) {
                Fail(where, "Malformed zero pair");
            }
            coder->EncodeBit(average.base, 1);
            coder->EncodeBit(kDigitModels + runPosition, static_cast<int32_t>(digit));
            ++runPosition;
        } else {
            EncodeWord(word, n, average.base);
            runPosition = 0;
        }
        average.Add(word);
    }
    EncodeEndMarker(n, average.base);
    return coder->FinishEncode();
}

uint32_t BlockCoder::DecodeBitsLowFirst(int32_t count)
{
    uint32_t bits = 0;
    for (int32_t k = 0; k < count; ++k) {
        bits |= static_cast<uint32_t>(coder->DecodeBit()) << k;
    }
    return bits;
}

void BlockCoder::DecodeStream()
{
    static const char* const where = "BlockCoder::DecodeStream()";
    coder->input = input;
    InitModels();
    coder->StartDecode();

    int32_t width = 0;
    for (int32_t k = 4; k >= 0; --k) {
        width |= coder->DecodeBit() << k;
    }
    const uint32_t n = DecodeBitsLowFirst(width);
    const uint32_t primary = DecodeBitsLowFirst(width);
    if (n == 0 || n >= kMaxBlockLength) {
        Fail(where, "Corrupt input file (block length out of range)");
    }
    output->Reallocate(static_cast<int32_t>(6 * n + 1552));
    StoreLittleEndian(output->data, n);
    StoreLittleEndian(output->data + 4, primary);
    output->position = kHeaderBytes;

    WordAverage average;
    int32_t runPosition = 0;
    // One item, a zero pair or a word, with the models of bank `base`; false at the end marker.
    const auto decodeItem = [&](auto bank) {
        constexpr int32_t base = decltype(bank)::value;
        uint32_t word = 0;
        if (coder->DecodeBit(base) == 1) {
            if (runPosition > kMaxRunPosition) {
                Fail(where, "Corrupt input file (zero run too long)");
            }
            const uint32_t digit = static_cast<uint32_t>(coder->DecodeBit(kDigitModels + runPosition));
            AppendWord(*output, 0, where);
            AppendWord(*output, digit, where);
            ++runPosition;
        } else {
            uint32_t furtherZeros = 0;
            while (coder->DecodeBit(base + static_cast<int32_t>(furtherZeros) + 1) == 0) {
                if (++furtherZeros == kMaxPrefixZeros) {
                    Fail(where, "Corrupt input file (unary prefix too long)");
                }
            }
            if (IsEndMarkerPrefix(furtherZeros, n)) {
                return false;
            }
            uint32_t rest = 0;
            for (uint32_t k = 0; k <= furtherZeros; ++k) {
                rest = 2 * rest + static_cast<uint32_t>(coder->DecodeBit(kTailModels + base + static_cast<int32_t>(k)));
            }
            word = (1U << (furtherZeros + 1)) + rest - 1;
            AppendWord(*output, word, where);
            runPosition = 0;
        }
        average.Add(word);
        return true;
    };
    // The bank follows from the average of the items before, which is ready late: as a branch
    // between two fixed banks rather than as a model index, the processor can go on decoding the
    // next item on its guess of the bank instead of waiting for the average.
    for (bool more = true; more;) {
        more = average.base == kHighBase ? decodeItem(HighBank{}) : decodeItem(LowBank{});
    }
    output->length = output->position;
}
