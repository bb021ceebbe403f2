#include "ArithmeticCoder.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The 16-bit code space.
constexpr int32_t half = 32768;
constexpr int32_t firstQuarter = 16384;
constexpr int32_t thirdQuarter = 49152;
constexpr int32_t topValue = 65535;

void checkRawBitCount(int32_t n) {
    if (n < 1 || n > ArithmeticEncoder::maxRawBits) fatalError("invalid raw value width");
}

}  // namespace

#ifdef TOLVA_FUZZ_BUILD
void exitWithFailure() { throw FatalStop{}; }
#else
// std::exit unwinds nothing, so the temporaries of unfinished outputs go first.
void exitWithFailure() {
    OutputFile::discardAllPending();
    std::exit(1);
}
#endif

void fatalError(const std::string& message) {
#ifndef TOLVA_FUZZ_BUILD
    // Before the message: writing it to a pipe whose reader has gone ends the process by SIGPIPE.
    OutputFile::discardAllPending();
#endif
    std::fprintf(stderr, "%s\n", message.c_str());
    exitWithFailure();
}

uint64_t bytesToEnd(std::FILE* file) {
    std::array<char, 1 << 14> chunk{};
    uint64_t count = 0;
    for (size_t got; count <= trailingCountLimit && (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        count += got;
    }
    return count;
}

std::string describeTrailingBytes(uint64_t count) {
    if (count > trailingCountLimit) return "more than " + std::to_string(trailingCountLimit) + " bytes";
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

void fatalReport(const char* sourcePath, int line, const std::string& message) {
    fatalError(std::string(sourcePath) + " (" + std::to_string(line) + "): " + message);
}

void ArithmeticEncoder::startEncoding(const char* name, std::optional<FileIdentity> input) {
    path = name ? name : "";
    if (!file.open(name, input)) {
        if (file.refusedAsInput()) fatalError(path + ": " + file.reason());
        fatalError("< Encoder > cannot write to file " + path + ": " + file.reason());
    }
    bitsToGo = 8;
    bitsToFollow = 0;
    buffer = 0;
    low = 0;
    bytesOut = 0;
    high = topValue;
}

void ArithmeticEncoder::encodeSymbol(AdaptiveModel& model, int32_t symbol) {
    model.symbolToRange(symbol, low, high);
    renormalize();
}

void ArithmeticEncoder::encodeBits(int32_t n, int32_t v) {
    checkRawBitCount(n);
    // 64-bit products: identical to the 32-bit ones wherever those are exact, and
    // exact for every 16-bit value over a full interval, where (v + 1) x 65536
    // no longer fits 32 bits from v = 32767 on.
    const int64_t value = v & ((int64_t{1} << n) - 1);
    const int64_t range = int64_t{high} - low + 1;
    const int32_t oldLow = low;
    low = static_cast<int32_t>(oldLow + ((value * range) >> n));
    high = static_cast<int32_t>(oldLow - 1 + (((value + 1) * range) >> n));
    // An interval narrower than 2^n has no room for some values; renormalizing an
    // empty interval would never end.
    if (high < low) fatalError("< Encoder > raw value does not fit the interval");
    renormalize();
}

int32_t ArithmeticEncoder::doneEncoding() {
    if (!file) failToWrite(EBADF);
    bitsToFollow += 1;
    bytesOut += 1;  // the final byte below, counted in advance
    outputBit(low >= firstQuarter ? 1 : 0);
    // The unfinished byte's bits moved down to the low end, zeros above.
    writeByte(buffer >> bitsToGo);
    if (!file.commit()) failToWrite(errno);
    return bytesOut;
}

void ArithmeticEncoder::renormalize() {
    for (;;) {
        if (high < half) {
            outputBit(0);
        } else if (low >= half) {
            outputBit(1);
            low -= half;
            high -= half;
        } else if (low >= firstQuarter && high < thirdQuarter) {
            bitsToFollow += 1;
            low -= firstQuarter;
            high -= firstQuarter;
        } else {
            return;
        }
        low = 2 * low;
        high = 2 * high + 1;
    }
}

void ArithmeticEncoder::outputBit(int32_t bit) {
    putBit(bit);
    for (; bitsToFollow > 0; --bitsToFollow) putBit(1 - bit);
}

// A bit enters at bit 7 and moves down, so the first bit of a byte ends in bit 0.
void ArithmeticEncoder::putBit(int32_t bit) {
    buffer >>= 1;
    if (bit != 0) buffer |= 128;
    bitsToGo -= 1;
    if (bitsToGo == 0) flushByte();
}

// buffer is not cleared: its old bits are shifted out before the next byte is full.
void ArithmeticEncoder::flushByte() {
    bytesOut += 1;
    bitsToGo = 8;
    writeByte(buffer);
}

// A byte missing from the stream would corrupt everything after it.
void ArithmeticEncoder::writeByte(int32_t byte) {
    if (!file) failToWrite(EBADF);
    if (std::fputc(byte & 0xFF, file.get()) == EOF) failToWrite(errno);
}

// The fatal stop also removes what the run has made of the file.
void ArithmeticEncoder::failToWrite(int error) const {
    fatalError("< Encoder > cannot write to file " + path + ": " + std::strerror(error));
}

void ArithmeticDecoder::startDecoding(const char* name) {
    path = name ? name : "";
    file.reset(name ? std::fopen(name, "rb") : nullptr);
    if (!file) fatalError("< Decoder > cannot read file " + path + ": " + std::strerror(name ? errno : ENOENT));
    garbageBytes = 0;
    bitsToGo = 0;
    low = 0;
    value = 0;
    high = topValue;
    bytesIn = 0;
    for (int i = 0; i < 16; ++i) value = 2 * value + inputBit();
}

int32_t ArithmeticDecoder::decodeSymbol(AdaptiveModel& model) {
    const int32_t symbol = model.rangeToSymbol(value, low, high);
    renormalize();
    return symbol;
}

int32_t ArithmeticDecoder::decodeBits(int32_t n) {
    checkRawBitCount(n);
    // 64-bit as in encodeBits: (value - low + 1) x 2^16 exceeds 32 bits once the
    // window lies in the upper half of a full interval.
    const int64_t range = int64_t{high} - low + 1;
    const int64_t v = (((int64_t{value} - low + 1) << n) - 1) / range;
    const int32_t oldLow = low;
    high = static_cast<int32_t>(oldLow - 1 + (((v + 1) * range) >> n));
    low = static_cast<int32_t>(oldLow + ((v * range) >> n));
    renormalize();
    return static_cast<int32_t>(v);
}

std::optional<FileIdentity> ArithmeticDecoder::inputIdentity() const {
    return file ? identityOf(fileno(file.get())) : std::nullopt;
}

// After s steps the decoder has taken 16 + s bits, and the encoder's stream is (s + 2) / 8 + 1
// bytes long (see maxGarbageBytes). Every byte the decoder read lay within the file unless an
// end-of-file read happened; the bytes it has not read yet follow them.
void ArithmeticDecoder::checkStreamEnd() {
    const int64_t bitsTaken = 8 * bytesIn - bitsToGo;
    const int64_t codeBits = bitsTaken - 14;  // s + 2: every bit the encoder sent
    const int64_t streamBytes = codeBits / 8 + 1;
    const int64_t fileBytes = bytesIn - garbageBytes + (garbageBytes == 0 ? bytesLeftInFile() : 0);
    if (fileBytes < streamBytes) fatalError("< Decoder > attempted to read past end of file");
    if (fileBytes > streamBytes) {
        fatalError(path + ": " + describeTrailingBytes(static_cast<uint64_t>(fileBytes - streamBytes)) +
                   " after the end of the stream");
    }
    // The window now holds what doneEncoding wrote from this interval: a bit b (1 when low is at
    // least a quarter) and the pending bits and one more, all the opposite of b, which the
    // renormalizations have turned into 0, 1 (b = 0) or 1, 0 (b = 1) at the window's top; then the
    // zeros that pad the last byte, then the ones read past the end. A cut stream whose damaged
    // tail happens to need just the bits left, or a changed last byte, ends otherwise.
    const auto zeros = static_cast<int32_t>(8 * streamBytes - codeBits);  // 1..8
    const int32_t closing = (low >= firstQuarter ? half : firstQuarter) + (1 << (14 - zeros)) - 1;
    if (value != closing) fatalError("< Decoder > corrupt stream: it does not end with the encoder's closing bits");
}

int64_t ArithmeticDecoder::bytesLeftInFile() {
    if (!file) return 0;
    const uint64_t count = bytesToEnd(file.get());
    if (std::ferror(file.get())) fatalError("< Decoder > cannot read file " + path + ": " + std::strerror(errno));
    return static_cast<int64_t>(count);
}

void ArithmeticDecoder::doneDecoding() { file.reset(); }

void ArithmeticDecoder::renormalize() {
    for (;;) {
        if (high < half) {
            // nothing to take away
        } else if (low >= half) {
            value -= half;
            low -= half;
            high -= half;
        } else if (low >= firstQuarter && high < thirdQuarter) {
            value -= firstQuarter;
            low -= firstQuarter;
            high -= firstQuarter;
        } else {
            return;
        }
        low = 2 * low;
        high = 2 * high + 1;
        value = 2 * value + inputBit();
    }
}

int32_t ArithmeticDecoder::inputBit() {
    if (bitsToGo == 0) nextByte();
    const int32_t bit = buffer & 1;
    buffer >>= 1;  // -1 after the end of the file stays -1: every bit is 1
    bitsToGo -= 1;
    return bit;
}

void ArithmeticDecoder::nextByte() {
    buffer = file ? std::fgetc(file.get()) : EOF;
    // A folder opens, but gives no bytes: that is a read error, not the end of a stream.
    if (buffer == EOF && file && std::ferror(file.get()))
        fatalError("< Decoder > cannot read file " + path + ": " + std::strerror(errno));
    if (buffer == EOF) {
        buffer = -1;
        garbageBytes += 1;
        if (garbageBytes > maxGarbageBytes) fatalError("< Decoder > attempted to read past end of file");
    }
    bytesIn += 1;
    bitsToGo = 8;
}
