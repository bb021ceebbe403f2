#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ByteBuffer;

// Adaptive binary model: an order-0 pair of counts mixed with a pair chosen by the last bits
// coded with this same model. Every estimate uses a count plus one.
struct BinModel {
    uint32_t count0;
    uint32_t count1;
    uint32_t countLimit;
    uint32_t contextCounts[32][2];
    uint32_t context;
    uint32_t contextLimit;
    uint32_t contextMask;
};

// Carry-free binary arithmetic coder of 24-bit precision. Bits are packed into bytes most
// significant first; undecided bits are deferred as pending bits.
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

    [[nodiscard]] const BinModel& Model(int32_t m) const { return models[static_cast<size_t>(m)]; }
    [[nodiscard]] int32_t ModelCapacity() const { return modelCapacity; }

    ByteBuffer* output = nullptr;
    ByteBuffer* input = nullptr;

    // The less probable bit of model m in its current context and its share r of the range;
    // it takes the upper part of the interval.
    struct Split {
        uint32_t lps;
        uint32_t lpsShare;
    };
    [[nodiscard]] Split SplitRange(int32_t m, uint32_t range) const;

private:
    void EmitBit(uint32_t bit);
    void EmitBitWithPending(uint32_t bit);
    void AppendByte(uint32_t byte);
    [[nodiscard]] uint32_t NextInputBit();

    uint32_t low = 0;
    uint32_t range = 0;
    uint32_t decodeRange = 0;
    uint32_t value = 0;
    int32_t pending = 0;
    int32_t inByte = 0;
    int32_t inMask = 0;
    int32_t outByte = 0;
    int32_t outBitsLeft = 0;
    std::vector<BinModel> models;
    int32_t modelCapacity = 1300;
};
