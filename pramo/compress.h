#pragma once

#include "output_file.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The one error of the program: its message names the class and the method that raised it
// ("TCompress::Encode(): Can't open files"); main prints it and ends with status 1.
class PramoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Byte storage of one block: every stage of the pipeline reads one buffer and writes another.
// A stage appends at `position` (store, then advance) and sets `length` when it ends. The
// buffer owns `data` (`capacity` bytes); copies are not allowed.
struct ByteBuffer {
    static constexpr int32_t kDefaultCapacity = 10485760;

    ByteBuffer() : ByteBuffer(kDefaultCapacity) {}
    explicit ByteBuffer(int32_t size);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Frees the storage; the buffer is then empty with capacity 0.
    void Release();
    // Replaces the storage by `size` new bytes; the old contents are not kept.
    void Reallocate(int32_t size);
    // Makes room for `bytes` more bytes at `position`, keeping the contents: for the one stage
    // whose output size is not bounded by the block length (the arithmetic-coded block).
    void EnsureRoom(int32_t bytes);

    uint8_t* data = nullptr;
    int32_t capacity = 0;
    int32_t position = 0;
    int32_t length = 0;
};

// Reads and writes the 32-bit little-endian integers of the container and the block header.
[[nodiscard]] inline uint32_t LoadLittleEndian(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

inline void StoreLittleEndian(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// The longest coded block that the encoder writes for a block of n bytes: twice the block and a
// fixed part. Nothing that is coded comes near it: random bytes, which no stage shrinks, code to
// about 1.011 n (about 8,388,440 bytes for 8,300,000), and what every block codes besides its
// words (the header, the 256 counts, the end marker) takes less than 16 KiB however they fall:
// about 13,000 decisions at most, none of which costs the coder more than 10 bits. The
// encoder fails a block that would pass it, so that a decoder can refuse a longer one before it
// reads or allocates anything for it.
[[nodiscard]] constexpr int64_t MaxCodedBlockLength(int64_t n)
{
    return 2 * n + 65536;
}

// The same for the longest block the block stream can describe (n < 2^23): no coded block of a
// valid container or bare stream is longer.
constexpr int64_t kMaxCodedBlockLength = MaxCodedBlockLength(8388607);

// The driver of the block-sorting file codec: owns the two files, writes and reads the block
// container ("#", block size, block count, the coded blocks, the table of coded lengths) and runs
// every block through LSBWT, InvFreq, ZeroRun and BlockCoder, each stage reading one of the
// block's two buffers and writing the other.
class TCompress {
public:
    static constexpr int32_t kContainerBlockSize = 8300000;

    TCompress();
    explicit TCompress(int32_t blockLength);

    void SetInputName(const std::string& name);
    void SetOutputName(const std::string& name);
    void SetBlockSize(int32_t size);
    void SetBlockLength(int32_t length);

    // Encoding: OpenForEncode, SetBlockSize, WriteHeader, EncodeBlock per block, WriteTrailer.
    int32_t OpenForEncode();
    bool OpenFiles();
    void WriteHeader(int32_t blockCount);
    int32_t EncodeBlock(int32_t length);
    void WriteTrailer(const std::vector<int32_t>& codedSizes, int32_t count);

    // Decoding: ReadHeader, DecodeBlock per entry of CodedSizes(), CloseFiles.
    int32_t ReadHeader();
    void DecodeBlock(int32_t codedLength);
    void CloseFiles();
    [[nodiscard]] const std::vector<int32_t>& CodedSizes() const { return codedSizes; }
    // True when the output is the file of the process's standard output.
    [[nodiscard]] bool OutputGoesToStandardOutput() const { return outFile.GoesToStandardOutput(); }

    // The whole input as one bare block stream, without container.
    void Encode();
    void Decode();

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;
    struct BlockStages;

    // Opens the input and checks it: `openError` when it cannot be opened or is a folder, and
    // "<method>: ..." when it is not a regular file or its size is not what it holds.
    void OpenInput(const char* openError, const char* method);
    void CreateOutput(const char* openError);
    // Checks that the input ends where it did when it was opened.
    void CheckInputEnd(const char* method);
    [[noreturn]] void FailChangedInput(const char* method) const;
    void ReadContainerTable();
    [[nodiscard]] int32_t ReadBlock(ByteBuffer& buffer, int32_t count);
    // Reads the next `length` bytes of the input to encode; fewer is a read error or an input
    // that shrank since it was opened.
    void ReadInput(ByteBuffer& buffer, int32_t length);
    void DecodeStages(BlockStages& stages, ByteBuffer& a);
    void WriteBytes(const uint8_t* bytes, size_t count);
    void WriteInteger(int32_t value);

    int32_t blockLength;
    File inFile;
    std::optional<OutputFile::Identity> inIdentity;
    OutputFile outFile;
    std::string inName;
    std::string outName;
    int32_t currentSize = 0;
    int32_t blockSize = 0;
    std::vector<int32_t> codedSizes;
    // The input's length as measured when it was opened; files may exceed 32 bits.
    int64_t inputLength = 0;
};

// How a coding run of the command line went: the seconds of its block loop as measured by the
// processor clock in milliseconds, and whether its data went to the program's own standard
// output (the timing message then goes to standard error, so that the data arrives exact).
struct RunReport {
    double seconds = 0;
    bool toStandardOutput = false;
};

RunReport EncodeFile(const std::string& inName, const std::string& outName);
RunReport DecodeFile(const std::string& inName, const std::string& outName);
