#pragma once

#include <cstdint>

#include "compress.h"
#include "inversion_frequencies.h"

// Number of binary digits of a value; 0 for 0. Run codes and the block stream's prefixes are
// measured in it.
[[nodiscard]] constexpr int32_t BinaryDigits(uint64_t value)
{
    return value == 0 ? 0 : 64 - __builtin_clzll(value);
}

// Word access for the stages that read and write the zero-run stream: 32-bit big-endian words
// after the 8-byte block header. Both check the buffer's bounds and raise on a violation; they run
// once per word of a block, hence inline.
[[noreturn]] void FailWordAccess(const char* where, const char* what);

[[nodiscard]] inline bool HasWord(const ByteBuffer& buffer)
{
    return buffer.position < buffer.length;
}

[[nodiscard]] inline uint32_t ReadWord(ByteBuffer& buffer, const char* where)
{
    if (buffer.position < 0 || buffer.length > buffer.capacity || buffer.length - buffer.position < 4) {
        FailWordAccess(where, "Word cut off at the end of the input");
    }
    const uint32_t word = LoadWord(buffer.data + buffer.position);
    buffer.position += 4;
    return word;
}

inline void AppendWord(ByteBuffer& buffer, uint32_t word, const char* where)
{
    if (buffer.position < 0 || buffer.capacity - buffer.position < 4) {
        FailWordAccess(where, "Output exceeds the buffer");
    }
    StoreWord(buffer.data + buffer.position, word);
    buffer.position += 4;
}

// Third stage of the block pipeline: every maximal run of k zero words becomes the binary digits of
// k + 1 below its leading 1, each digit as the word pair (0, digit); other words pass unchanged.
class ZeroRun {
public:
    ZeroRun() = default;

    void Forward();
    void Inverse();

    ByteBuffer* input = nullptr;
    ByteBuffer* output = nullptr;

private:
    void CopyHeader();
    void AppendRunCode(uint32_t zeroWords);
    void AppendZeros(int64_t count);
};
