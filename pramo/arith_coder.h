#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ByteBuffer;

// Adaptive binary model: an order-0 pair of counts mixed with a pair chosen by the last bits
// coded with this same model. Every estimate uses a count plus one. The fields that every decision
// reads come first, so that with contexts of two bits a decision touches one cache line.
struct alignas(64) BinModel {
    uint32_t count0;
    uint32_t count1;
    uint32_t countLimit;
    uint32_t context;
    uint32_t contextLimit;
    uint32_t contextMask;
    uint32_t contextCounts[32][2];
};

// Carry-free binary arithmetic coder of 24-bit precision. Bits are packed into bytes most
// significant first; undecided bits are deferred as pending bits. The per-decision operations are
// defined inline below: the block stream calls them several times for every byte of a block.
class ArithCoder {
public:
    static constexpr int32_t kHeaderModel = 55;

    ArithCoder();

    // (Re)initialises model i, growing the model array by factors of 1.2 when i lies beyond it.
    int32_t InitModel(int32_t i, int32_t b, int32_t c, int32_t d);

    void StartEncode();
    void EncodeBit(int32_t m, int32_t bit);
    void EncodeBit(int32_t bit) { EncodeBit(kHeaderModel, bit); }
    ByteBuffer* FinishEncode();

    uint32_t StartDecode();
    int32_t DecodeBit(int32_t m);
    int32_t DecodeBit() { return DecodeBit(kHeaderModel); }
    ByteBuffer* FinishDecode();

    void UpdateModel(int32_t m, int32_t bit);

    // The less probable bit of model m in its current context and its share r of the range;
    // it takes the upper part of the interval.
    struct Split {
        uint32_t lps;
        uint32_t lpsShare;
    };
    [[nodiscard]] Split SplitRange(int32_t m, uint32_t range) const;

    [[nodiscard]] const BinModel& Model(int32_t m) const { return models[static_cast<size_t>(m)]; }
    [[nodiscard]] int32_t ModelCapacity() const { return modelCapacity; }

    ByteBuffer* output = nullptr;
    ByteBuffer* input = nullptr;

private:
    static constexpr uint32_t kHalf = 0x800000;
    static constexpr uint32_t kQuarter = 0x400000;

    void EmitBit(uint32_t bit);
    void EmitBitWithPending(uint32_t bit);
    void EmitPending(uint32_t bit);
    void AppendByte(uint32_t byte);
    [[nodiscard]] uint32_t NextInputBits(int32_t count);
    void FetchInputByte();

    uint32_t low = 0;
    uint32_t range = 0;
    uint32_t decodeRange = 0;
    uint32_t value = 0;
    int32_t pending = 0;
    uint64_t inBits = 0;    // decoder: fetched input bits; the lowest inBitCount are still to be consumed
    int32_t inBitCount = 0; // decoder: 0 means that the next byte must be fetched
    int32_t outByte = 0;
    int32_t outBitsLeft = 0;
    std::vector<BinModel> models;
    int32_t modelCapacity = 1300;
};

namespace arith_detail {

// The split divides a range of at most 2^23 by count sums that the limits keep below 1,403. As a
// multiplication: with M = floor(2^40 / d) + 1, R·M / 2^40 exceeds R / d by less than
// 2^24 / 2^40 = 2^-16 < 1 / d, so its integer part is exactly floor(R / d).
inline constexpr uint32_t kReciprocalDivisors = 2048;
inline constexpr int32_t kReciprocalShift = 40;

constexpr std::array<uint64_t, kReciprocalDivisors> MakeReciprocals()
{
    std::array<uint64_t, kReciprocalDivisors> table{};
    for (uint32_t d = 1; d < kReciprocalDivisors; ++d) {
        table[d] = (uint64_t{1} << kReciprocalShift) / d + 1;
    }
    return table;
}

inline constexpr std::array<uint64_t, kReciprocalDivisors> kReciprocals = MakeReciprocals();

[[nodiscard]] inline uint32_t DivideRange(uint32_t r, uint32_t d)
{
    if (d < kReciprocalDivisors) {
        return static_cast<uint32_t>((r * kReciprocals[d]) >> kReciprocalShift);
    }
    return r / d;
}

} // namespace arith_detail

namespace arith_detail {

// x when the mask is 0, y when it is all ones. The coder's selections depend on bits that are
// hard to predict, so they are made without branches.
[[nodiscard]] inline uint32_t Select(uint32_t mask, uint32_t x, uint32_t y)
{
    return x ^ ((x ^ y) & mask);
}

} // namespace arith_detail

inline ArithCoder::Split ArithCoder::SplitRange(int32_t m, uint32_t r) const
{
    const BinModel& model = models[static_cast<size_t>(m)];
    const uint32_t a0 = model.count0 + 1;
    const uint32_t a1 = model.count1 + 1;
    const uint32_t c0 = model.contextCounts[model.context][0] + 1;
    const uint32_t c1 = model.contextCounts[model.context][1] + 1;
    // A tie makes 1 the less probable bit. Its share averages the context and order-0 estimates,
    // each with its own truncating division.
    const uint32_t lps = (a0 + c0 < a1 + c1) ? 0 : 1;
    const uint32_t lpsMask = 0U - lps;
    const uint32_t al = arith_detail::Select(lpsMask, a0, a1);
    const uint32_t cl = arith_detail::Select(lpsMask, c0, c1);
    return Split{lps, (cl * arith_detail::DivideRange(r, c0 + c1) + al * arith_detail::DivideRange(r, a0 + a1)) >> 1};
}

inline void ArithCoder::UpdateModel(int32_t m, int32_t bit)
{
    BinModel& model = models[static_cast<size_t>(m)];
    uint32_t* pair = model.contextCounts[model.context];
    const uint32_t b = bit != 0 ? 1 : 0;
    // Both pairs are updated in registers and stored once; the halving tests use the counts after
    // the increment.
    const uint32_t count0 = model.count0 + 2 * (b ^ 1U);
    const uint32_t count1 = model.count1 + 2 * b;
    const uint32_t halve = count0 + count1 > model.countLimit ? 1 : 0;
    model.count0 = count0 >> halve;
    model.count1 = count1 >> halve;
    const uint32_t pair0 = pair[0] + 2 * (b ^ 1U);
    const uint32_t pair1 = pair[1] + 2 * b;
    const uint32_t halvePair = pair0 + pair1 > model.contextLimit ? 1 : 0;
    pair[0] = pair0 >> halvePair;
    pair[1] = pair1 >> halvePair;
    model.context = (2 * model.context + b) & model.contextMask;
}

inline void ArithCoder::EmitBit(uint32_t bit)
{
    outByte = 2 * outByte + static_cast<int32_t>(bit);
    if (--outBitsLeft == 0) {
        AppendByte(static_cast<uint32_t>(outByte));
        outBitsLeft = 8;
        outByte = 0;
    }
}

inline void ArithCoder::EmitBitWithPending(uint32_t bit)
{
    EmitBit(bit);
    if (pending > 0) {
        EmitPending(bit ^ 1U);
    }
}

inline void ArithCoder::EncodeBit(int32_t m, int32_t bit)
{
    const Split split = SplitRange(m, range);
    const uint32_t mpsShare = range - split.lpsShare;
    const uint32_t lpsMask = 0U - (static_cast<uint32_t>(bit != 0) == split.lps ? 1U : 0U);
    low += mpsShare & lpsMask;
    range = arith_detail::Select(lpsMask, mpsShare, split.lpsShare);
    while (range <= kQuarter) {
        // In the upper half 1 is decided, in the lower half 0; an interval across the middle
        // defers its bit. The subtraction is made without a branch: which case comes is as hard
        // to predict as the bits.
        const uint32_t upper = low >= kHalf ? 1U : 0U;
        const uint32_t across = (upper ^ 1U) & (low + range > kHalf ? 1U : 0U);
        low -= (kHalf & (0U - upper)) | (kQuarter & (0U - across));
        if (across != 0) {
            ++pending;
        } else {
            EmitBitWithPending(upper);
        }
        low *= 2;
        range *= 2;
    }
    UpdateModel(m, bit);
}

inline uint32_t ArithCoder::NextInputBits(int32_t count)
{
    // Bytes are fetched one at a time, only when a bit of them is needed, so the input position
    // moves exactly as with a reader that takes one bit per doubling.
    while (inBitCount < count) {
        FetchInputByte();
    }
    inBitCount -= count;
    return static_cast<uint32_t>(inBits >> inBitCount) & ((1U << count) - 1);
}

inline int32_t ArithCoder::DecodeBit(int32_t m)
{
    const Split split = SplitRange(m, decodeRange);
    const uint32_t mpsShare = decodeRange - split.lpsShare;
    const uint32_t isLps = value >= mpsShare ? 1 : 0;
    const uint32_t lpsMask = 0U - isLps;
    const uint32_t bit = split.lps ^ isLps ^ 1U;
    value -= mpsShare & lpsMask;
    const uint32_t newRange = arith_detail::Select(lpsMask, mpsShare, split.lpsShare);
    // All doublings at once: the fewest that take the range above a quarter again. The range is
    // at least 2, and with h the highest bit of range - 1 that number is 22 - h (0 from h = 22 on).
    const int32_t doublings = __builtin_clz(newRange - 1) - 9;
    decodeRange = newRange << doublings;
    value = (value << doublings) | NextInputBits(doublings);
    UpdateModel(m, static_cast<int32_t>(bit));
    return static_cast<int32_t>(bit);
}
