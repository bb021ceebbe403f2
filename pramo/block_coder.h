#pragma once

#include <cstdint>
#include <memory>

#include "arith_coder.h"

struct ByteBuffer;

// Running average of the recent word values; it picks the model bank (base 0 or 30) of the next
// item. The arithmetic is part of the stream format: encoder and decoder must choose the same base
// after every item.
struct WordAverage {
    double average = 0.0;
    int32_t base = 0;

    // Folds in one item: a non-zero word, or 0 for a zero pair.
    void Add(uint32_t word);
};

// Last stage of the block pipeline: the zero-run stream as Elias-gamma codes of every word plus
// one, each decision coded with its own adaptive model, behind a header (width, block length,
// primary index) and before an end marker whose unary prefix is longer than any word's.
class BlockCoder {
public:
    BlockCoder();

    ByteBuffer* EncodeStream();
    void DecodeStream();

    // Index of v's highest set bit (31 for a negative v); v without that bit goes to rest.
    static int32_t SplitTopBit(int32_t v, int32_t* rest);
    static int32_t Identity(int32_t /*unused*/, int32_t second) { return second; }

    std::unique_ptr<ArithCoder> coder;
    ByteBuffer* input = nullptr;
    ByteBuffer* output = nullptr;

private:
    void InitModels();
    void EncodeHeader(uint32_t n, uint32_t primary);
    void EncodeWord(uint32_t word, uint32_t n, int32_t base);
    void EncodeEndMarker(uint32_t n, int32_t base);
    [[nodiscard]] uint32_t DecodeBitsLowFirst(int32_t count);
};
