#pragma once

#include <cstdint>

struct ByteBuffer;

// Number of binary digits of a value; 0 for 0. Run codes and the block stream's prefixes are
// measured in it.
[[nodiscard]] constexpr int32_t BinaryDigits(uint64_t value)
{
    return value == 0 ? 0 : 64 - __builtin_clzll(value);
}

// Word access for the stages that read and write the zero-run stream: 32-bit big-endian words
// after the 8-byte block header. Both check the buffer's bounds and raise on a violation.
[[nodiscard]] bool HasWord(const ByteBuffer& buffer);
[[nodiscard]] uint32_t ReadWord(ByteBuffer& buffer, const char* where);
void AppendWord(ByteBuffer& buffer, uint32_t word, const char* where);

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
