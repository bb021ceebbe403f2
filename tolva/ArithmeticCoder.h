// 16-bit arithmetic encoder and decoder with pending bits; code bits are packed
// into bytes least significant bit first. Also the program's fatal reporters.
#ifndef TOLVA_ARITHMETIC_CODER_H
#define TOLVA_ARITHMETIC_CODER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "AdaptiveModel.h"
#include "OutputFile.h"

// Every fatal stop of the program ends here: status 1.
[[noreturn]] void exitWithFailure();
#ifdef TOLVA_FUZZ_BUILD
// In the fuzz build only, exitWithFailure throws this instead of ending the process, so that a
// fuzz target can go on with its next input.
struct FatalStop {};
#endif
// The message and a newline on standard error, then exitWithFailure.
[[noreturn]] void fatalError(const std::string& message);
// "%s (%d): %s\n" with the source path, the line and the message, then exitWithFailure.
[[noreturn]] void fatalReport(const char* sourcePath, int line, const std::string& message);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Bytes after a file's data are counted exactly up to this many; an endless input (a pipe, a
// device) ends the count once more have come.
constexpr uint64_t trailingCountLimit = 1u << 20;

// The bytes from the file's position to its end, read and dropped, counted until they exceed
// trailingCountLimit; ferror tells a failed read.
uint64_t bytesToEnd(std::FILE* file);

// "1 byte", "N bytes", or "more than 1048576 bytes" for a count past the limit.
std::string describeTrailingBytes(uint64_t count);

class ArithmeticEncoder {
public:
    // Raw values of up to this many bits go through encodeBits / decodeBits.
    static constexpr int32_t maxRawBits = 16;

    // Opens the output (refused when it is the file `input` names; see OutputFile) before
    // anything is coded.
    void startEncoding(const char* path, std::optional<FileIdentity> input = std::nullopt);
    void encodeSymbol(AdaptiveModel& model, int32_t symbol);
    // Codes the low n bits of v (1 <= n <= 16) with equal probabilities.
    void encodeBits(int32_t n, int32_t v);
    // Writes the closing bits and the final byte and puts the file in place; bytes written.
    int32_t doneEncoding();

private:
    void renormalize();
    void outputBit(int32_t bit);
    void putBit(int32_t bit);
    void flushByte();
    void writeByte(int32_t byte);
    [[noreturn]] void failToWrite(int error) const;

    OutputFile file;
    std::string path;
    int32_t buffer = 0;
    int32_t bitsToGo = 8;
    int32_t bitsToFollow = 0;
    int32_t low = 0;
    int32_t high = 65535;
    int32_t bytesOut = 0;
};

class ArithmeticDecoder {
public:
    // The encoder sends one bit for every renormalization step and two more when it is done, then
    // pads the last byte with zeros: s steps make a stream of (s + 2) / 8 + 1 bytes. The decoder
    // takes the same s steps, each one bit, after the 16 bits of its first window: 16 + s bits, which
    // reach one or two bytes past the stream's end and never more. A third end-of-file read is fatal.
    static constexpr int32_t maxGarbageBytes = 2;

    void startDecoding(const char* path);
    // The identity of the open input, which no output of the run may replace.
    std::optional<FileIdentity> inputIdentity() const;
    // True when every byte read so far lay past the end of the file: it holds no bytes at all.
    bool foundNoBytes() const { return bytesIn > 0 && garbageBytes == bytesIn; }
    int32_t decodeSymbol(AdaptiveModel& model);
    // Decodes an n-bit value (1 <= n <= 16) coded with equal probabilities.
    int32_t decodeBits(int32_t n);
    // After the last symbol: the bits taken tell exactly how long the stream must be and what its
    // last window holds. A shorter file was cut ("attempted to read past end of file"), a longer
    // one has bytes after its stream, and a window other than the encoder's closing bits ends a
    // damaged stream; all are fatal.
    void checkStreamEnd();
    void doneDecoding();

private:
    void renormalize();
    int32_t inputBit();
    void nextByte();
    int64_t bytesLeftInFile();

    UniqueFile file;
    std::string path;
    int32_t buffer = 0;
    int32_t bitsToGo = 0;
    int32_t garbageBytes = 0;
    int32_t low = 0;
    int32_t high = 65535;
    int32_t value = 0;
    // 64 bits: a damaged stream of a large image can take more than 2^31 bytes.
    int64_t bytesIn = 0;
};

#endif
