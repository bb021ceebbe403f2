/*
 * Shortens runs of zero words and expands them again, working from one borrowed buffer into
 * another. Both directions start with CopyHeader, which places the two positions behind the
 * header, then read word by word and finally set the output length for the next stage. The caller
 * must set input and output first. Malformed data or lack of room ends in a PramoError, with the
 * output only partly written.
 */
#include "zero_run.h"

#include "compress.h"
#include "inversion_frequencies.h"

#include <algorithm>
#include <string>

namespace {

constexpr int32_t kHeaderBytes = 8;

[[noreturn]] void Corrupt(const char* where, const char* what)
{
    throw PramoError(std::string(where) + ": " + what);
}

} // namespace

void FailWordAccess(const char* where, const char* what)
{
    Corrupt(where, what);
}

void ZeroRun::CopyHeader()
{
    // The length is checked against the capacity here as well, before any byte is read.
    if (input->length < kHeaderBytes || input->length > input->capacity || output->capacity < kHeaderBytes) {
        Corrupt("ZeroRun", "Block without its header");
    }
    for (int32_t i = 0; i < kHeaderBytes; ++i) {
        output->data[i] = input->data[i];
    }
    input->position = kHeaderBytes;
    output->position = kHeaderBytes;
}

void ZeroRun::AppendRunCode(uint32_t zeroWords)
{
    // Widened before adding, since the largest 32-bit count plus 1 would wrap to 0.
    const uint64_t code = uint64_t{zeroWords} + 1;
    // Starts just below the leading 1. For 4 zeros the code is 5, binary 101, so digits 0 and 1
    // are written as 0 0 0 1.
    for (int32_t digit = BinaryDigits(code) - 2; digit >= 0; --digit) {
        AppendWord(*output, 0, "ZeroRun::Forward()");
        AppendWord(*output, static_cast<uint32_t>(code >> digit) & 1U, "ZeroRun::Forward()");
    }
}

void ZeroRun::Forward()
{
    CopyHeader();
    while (HasWord(*input)) {
        uint32_t word = ReadWord(*input, "ZeroRun::Forward()");
        if (word != 0) {
            AppendWord(*output, word, "ZeroRun::Forward()");
            continue;
        }
        uint32_t zeroWords = 1;
        bool endedByWord = false;
        while (HasWord(*input)) {
            word = ReadWord(*input, "ZeroRun::Forward()");
            if (word != 0) {
                endedByWord = true;
                break;
            }
            ++zeroWords;
        }
        AppendRunCode(zeroWords);
        // The word that ended the run is already consumed, so it must be written here, after the
        // code.
        if (endedByWord) {
            AppendWord(*output, word, "ZeroRun::Forward()");
        }
    }
    output->length = output->position;
}

void ZeroRun::AppendZeros(int64_t count)
{
    if (count <= 0) {
        return;
    }
    // Comparing in words, before multiplying, also ensures that 4 * count fits the 32-bit
    // position.
    if (output->position < 0 || (int64_t{output->capacity} - output->position) / 4 < count) {
        Corrupt("ZeroRun::Inverse()", "Output exceeds the buffer");
    }
    uint8_t* const start = output->data + output->position;
    std::fill(start, start + 4 * count, uint8_t{0});
    output->position += static_cast<int32_t>(4 * count);
}

void ZeroRun::Inverse()
{
    static const char* const where = "ZeroRun::Inverse()";
    CopyHeader();
    // A run can never be longer than the words the output still holds; checking f against that
    // room after every digit also keeps f far from overflowing.
    const auto roomInWords = [this] { return (int64_t{output->capacity} - output->position) / 4; };
    while (HasWord(*input)) {
        uint32_t word = ReadWord(*input, where);
        if (word != 0) {
            AppendWord(*output, word, where);
            continue;
        }
        // Starts as the leading 1 that the coded form leaves out. Digits 1 and 1 take f to 3 and
        // then 7, giving 6 zeros.
        int64_t f = 1;
        for (;;) {
            if (!HasWord(*input)) {
                Corrupt(where, "Zero pair without its digit");
            }
            const uint32_t digit = ReadWord(*input, where);
            if (digit > 1) {
                Corrupt(where, "Digit word other than 0 or 1");
            }
            f = 2 * f + digit;
            if (f - 1 > roomInWords()) {
                Corrupt(where, "Zero run longer than the block");
            }
            if (!HasWord(*input)) {
                AppendZeros(f - 1);
                break;
            }
            // Another zero word opens the next pair of the same run. Only a nonzero word or the
            // end of the input completes f, so no zeros are written before that.
            word = ReadWord(*input, where);
            if (word != 0) {
                AppendZeros(f - 1);
                AppendWord(*output, word, where);
                break;
            }
        }
    }
    output->length = output->position;
}
