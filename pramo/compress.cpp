#include "compress.h"

#include "block_coder.h"
#include "inversion_frequencies.h"
#include "lsbwt.h"
#include "zero_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace {

constexpr int32_t kContainerHeaderBytes = 9;
constexpr int32_t kBlockHeaderBytes = 8;
// The block stream codes n * 256 in 32 bits, so a block holds fewer than 2^23 bytes.
constexpr int32_t kMaxBlockLength = 8388607;
constexpr const char* kEncodeOpenError = "TCompress::Encode(): Can't open files";
constexpr const char* kDecodeOpenError = "TCompress::Decode(): Can't open files";
constexpr const char* kEncodeMethod = "TCompress::Encode()";
constexpr const char* kDecodeMethod = "TCompress::Decode()";

[[noreturn]] void Fail(const std::string& message)
{
    throw PramoError(message);
}

// Both buffers of an n-byte block hold every stage's output when encoding: the transform's
// n + 9 bytes, the 4n + 1036 of the inversion frequencies and up to 6n + 1552 of the zero runs.
[[nodiscard]] int32_t EncodingCapacity(int32_t n)
{
    const int64_t bytes = std::max(8 * int64_t{n} + 80, 6 * int64_t{n} + 1552);
    if (bytes > INT32_MAX) {
        Fail("TCompress::EncodeBlock(): Block too long");
    }
    return static_cast<int32_t>(bytes);
}

// The inversion-frequencies words of an n-byte block, the most that the zero-run inverse of a
// valid stream restores: 8 header bytes, n + 1 words and 256 counts, 4n + 1036 bytes.
[[nodiscard]] int32_t InverseStreamCapacity(int32_t n)
{
    return static_cast<int32_t>(kBlockHeaderBytes + 4 * (int64_t{n} + 1) + 4 * 256);
}

[[nodiscard]] int32_t DecodingCapacity(int64_t codedLength)
{
    if (codedLength < 0 || codedLength > kMaxCodedBlockLength) {
        Fail("TCompress::DecodeBlock(): Corrupt input file (coded block too long)");
    }
    return static_cast<int32_t>(codedLength + 10);
}

// The encoder's side of the bound that lets a decoder refuse a coded block by its length alone.
void CheckCodedLength(int32_t blockLength, int32_t codedLength)
{
    if (codedLength > MaxCodedBlockLength(blockLength)) {
        Fail("TCompress::EncodeBlock(): Block codes longer than twice its length and 65536 bytes");
    }
}

[[nodiscard]] int64_t ClockMilliseconds()
{
    return static_cast<int64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

} // namespace

// The stages of one block, created in the pipeline's order and wired to the block's buffers A
// and B; they live for that block only.
struct TCompress::BlockStages {
    BlockStages()
        : transform(std::make_unique<LSBWT>()),
          blockCoder(std::make_unique<BlockCoder>()),
          invFreq(std::make_unique<InvFreq>()),
          zeroRun(std::make_unique<ZeroRun>())
    {
    }

    ~BlockStages()
    {
        transform.reset();
        invFreq.reset();
        zeroRun.reset();
        blockCoder.reset();
    }

    BlockStages(const BlockStages&) = delete;
    BlockStages& operator=(const BlockStages&) = delete;

    // Forward: the transform reads A and writes B, InvFreq B to A, ZeroRun A to B, and the block
    // coder leaves the coded block in A.
    void WireForward(ByteBuffer& a, ByteBuffer& b)
    {
        Wire(*transform, a, b);
        Wire(*invFreq, b, a);
        Wire(*zeroRun, a, b);
        Wire(*blockCoder, b, a);
    }

    // Inverse: the block coder reads A and writes B, ZeroRun B to A, InvFreq A to B, and the
    // transform leaves the restored block in A.
    void WireInverse(ByteBuffer& a, ByteBuffer& b)
    {
        Wire(*blockCoder, a, b);
        Wire(*zeroRun, b, a);
        Wire(*invFreq, a, b);
        Wire(*transform, b, a);
    }

    template <typename Stage, typename Step>
    static void Run(Stage& stage, Step step)
    {
        stage.input->position = 0;
        stage.output->position = 0;
        (stage.*step)();
    }

    void Forward()
    {
        Run(*transform, &LSBWT::Forward);
        Run(*invFreq, &InvFreq::Forward);
        Run(*zeroRun, &ZeroRun::Forward);
        Run(*blockCoder, &BlockCoder::EncodeStream);
    }

    // The decoded block length, checked, from the zero-run stream that DecodeStream left.
    [[nodiscard]] int32_t DecodeStream()
    {
        Run(*blockCoder, &BlockCoder::DecodeStream);
        const ByteBuffer& stream = *blockCoder->output;
        if (stream.length < kBlockHeaderBytes || stream.length > stream.capacity) {
            Fail("TCompress::DecodeBlock(): Corrupt input file (block without header)");
        }
        const uint32_t n = LoadLittleEndian(stream.data);
        if (n < 1 || n > kMaxBlockLength) {
            Fail("TCompress::DecodeBlock(): Corrupt input file (block length out of range)");
        }
        return static_cast<int32_t>(n);
    }

    void InverseAfterStream()
    {
        Run(*zeroRun, &ZeroRun::Inverse);
        Run(*invFreq, &InvFreq::Inverse);
        Run(*transform, &LSBWT::Inverse);
    }

    template <typename Stage>
    static void Wire(Stage& stage, ByteBuffer& in, ByteBuffer& out)
    {
        stage.input = &in;
        stage.output = &out;
    }

    std::unique_ptr<LSBWT> transform;
    std::unique_ptr<BlockCoder> blockCoder;
    std::unique_ptr<InvFreq> invFreq;
    std::unique_ptr<ZeroRun> zeroRun;
};

ByteBuffer::ByteBuffer(int32_t size)
{
    Reallocate(size);
}

ByteBuffer::~ByteBuffer()
{
    Release();
}

void ByteBuffer::Release()
{
    delete[] data;
    data = nullptr;
    capacity = 0;
    position = 0;
    length = 0;
}

void ByteBuffer::Reallocate(int32_t size)
{
    Release();
    if (size < 0) {
        throw std::bad_alloc();
    }
    // Left uninitialised: the stages write before they read, and untouched pages cost nothing.
    data = new uint8_t[static_cast<size_t>(size)];
    capacity = size;
}

void ByteBuffer::EnsureRoom(int32_t bytes)
{
    if (bytes < 0 || position < 0 || position > capacity) {
        throw std::bad_alloc();
    }
    if (capacity - position >= bytes) {
        return;
    }
    const int64_t needed = int64_t{position} + bytes;
    if (needed > INT32_MAX) {
        throw std::bad_alloc();
    }
    const int32_t grown = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max(needed, 2 * int64_t{capacity})));
    uint8_t* larger = new uint8_t[static_cast<size_t>(grown)];
    std::copy(data, data + capacity, larger);
    delete[] data;
    data = larger;
    capacity = grown;
}

TCompress::TCompress() : TCompress(10485760) {}

TCompress::TCompress(int32_t length) : blockLength(length) {}

void TCompress::SetInputName(const std::string& name)
{
    inName = name;
}

void TCompress::SetOutputName(const std::string& name)
{
    outName = name;
}

void TCompress::SetBlockSize(int32_t size)
{
    blockSize = size;
}

void TCompress::SetBlockLength(int32_t length)
{
    blockLength = length;
}

void TCompress::OpenInput(const char* openError, const char* method)
{
    inFile.reset();
    inIdentity.reset();
    // Opened without waiting, so that a FIFO or a terminal is refused at once instead of holding
    // the run until a writer appears.
    const int descriptor = open(inName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        Fail(openError);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        Fail(openError);
    }
    // Only a regular file has a length before it is read, which the container needs up front.
    if (!S_ISREG(status.st_mode)) {
        close(descriptor);
        Fail(std::string(method) + ": Input file is not a regular file");
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(descriptor);
        Fail(openError);
    }
    // The length is measured on the descriptor, by seeking to its end, which reads nothing. Some
    // files of /proc refuse that seek; a failed seek leaves the position at the start.
    inputLength = lseek(descriptor, 0, SEEK_END);
    const bool seekable = inputLength >= 0;
    if (seekable && lseek(descriptor, 0, SEEK_SET) != 0) {
        close(descriptor);
        Fail(openError);
    }
    inFile.reset(fdopen(descriptor, "rb"));
    if (!inFile) {
        close(descriptor);
        Fail(openError);
    }
    inIdentity = OutputFile::Identity{status.st_dev, status.st_ino};
    // Files such as those of /proc say 0 bytes (or cannot be measured at all) and hold more:
    // their length is known only once they are read to the end.
    if (inputLength <= 0) {
        const int first = std::fgetc(inFile.get());
        if (first != EOF) {
            inFile.reset();
            Fail(std::string(method)
                 + ": Input file's size is not known before it is read (it says 0 bytes but holds data)");
        }
        if (std::ferror(inFile.get()) != 0) {
            inFile.reset();
            Fail(std::string(method) + ": Can't read the input file");
        }
        if (!seekable) {
            inFile.reset();
            Fail(openError);
        }
        std::clearerr(inFile.get());
    }
}

void TCompress::CreateOutput(const char* openError)
{
    if (!outFile.Open(outName, inIdentity)) {
        inFile.reset();
        Fail(std::string(openError) + " (" + outFile.Reason() + ")");
    }
}

void TCompress::CheckInputEnd(const char* method)
{
    if (std::fgetc(inFile.get()) != EOF) {
        FailChangedInput(method);
    }
    if (std::ferror(inFile.get()) != 0) {
        Fail(std::string(method) + ": Can't read the input file");
    }
    struct stat status {};
    if (fstat(fileno(inFile.get()), &status) != 0 || status.st_size != inputLength) {
        FailChangedInput(method);
    }
}

void TCompress::FailChangedInput(const char* method) const
{
    Fail(std::string(method) + ": Input file changed size while it was read (" + std::to_string(inputLength)
         + " bytes when it was opened)");
}

bool TCompress::OpenFiles()
{
    try {
        OpenInput(kEncodeOpenError, kEncodeMethod);
        if (inputLength > INT32_MAX) {
            inFile.reset();
            return false;
        }
        CreateOutput(kEncodeOpenError);
        currentSize = static_cast<int32_t>(inputLength);
        return true;
    } catch (const PramoError&) {
        return false;
    }
}

int32_t TCompress::OpenForEncode()
{
    OpenInput(kEncodeOpenError, kEncodeMethod);
    // Input lengths are 32-bit in the container; refuse before the output is touched.
    if (inputLength > INT32_MAX) {
        inFile.reset();
        Fail("TCompress::Encode(): Input file too long (at most 2147483647 bytes)");
    }
    CreateOutput(kEncodeOpenError);
    currentSize = static_cast<int32_t>(inputLength);
    return currentSize;
}

void TCompress::WriteBytes(const uint8_t* bytes, size_t count)
{
    if (count != 0 && std::fwrite(bytes, 1, count, outFile.File()) != count) {
        const int failure = errno;
        Fail("TCompress: Can't write the output file (\"" + outFile.Name() + "\": " + std::strerror(failure) + ")");
    }
}

void TCompress::WriteInteger(int32_t value)
{
    uint8_t bytes[4];
    StoreLittleEndian(bytes, static_cast<uint32_t>(value));
    WriteBytes(bytes, sizeof bytes);
}

void TCompress::WriteHeader(int32_t blockCount)
{
    const uint8_t mark = '#';
    WriteBytes(&mark, 1);
    WriteInteger(blockSize);
    WriteInteger(blockCount);
}

int32_t TCompress::EncodeBlock(int32_t length)
{
    currentSize = blockLength = length;
    BlockStages stages;
    ByteBuffer a(EncodingCapacity(length));
    ByteBuffer b(EncodingCapacity(length));
    stages.transform->Reset(length);
    stages.WireForward(a, b);

    ReadInput(a, length);
    stages.Forward();
    CheckCodedLength(length, a.length);
    WriteBytes(a.data, static_cast<size_t>(a.length));
    return a.length;
}

int32_t TCompress::ReadBlock(ByteBuffer& buffer, int32_t count)
{
    if (count < 0 || count > buffer.capacity) {
        Fail("TCompress: Block does not fit its buffer");
    }
    return static_cast<int32_t>(std::fread(buffer.data, 1, static_cast<size_t>(count), inFile.get()));
}

void TCompress::ReadInput(ByteBuffer& buffer, int32_t length)
{
    buffer.length = ReadBlock(buffer, length);
    if (buffer.length != length) {
        if (std::ferror(inFile.get()) != 0) {
            Fail(std::string(kEncodeMethod) + ": Can't read the input file");
        }
        FailChangedInput(kEncodeMethod);
    }
}

void TCompress::WriteTrailer(const std::vector<int32_t>& sizes, int32_t count)
{
    // An input that grew while it was coded would lose its last bytes: it is refused instead.
    CheckInputEnd(kEncodeMethod);
    inFile.reset();
    for (int32_t i = 0; i < count; ++i) {
        WriteInteger(sizes.at(static_cast<size_t>(i)));
    }
    if (!outFile.Commit()) {
        Fail("TCompress: Can't write the output file (" + outFile.Reason() + ")");
    }
}

int32_t TCompress::ReadHeader()
{
    OpenInput(kEncodeOpenError, kDecodeMethod);
    ReadContainerTable();
    CreateOutput(kEncodeOpenError);
    if (std::fseek(inFile.get(), kContainerHeaderBytes, SEEK_SET) != 0) {
        Fail("TCompress::Decode(): Can't read the input file");
    }
    return static_cast<int32_t>(codedSizes.size());
}

// Reads the header and the table of coded lengths and checks that the count, the table and the
// blocks all lie inside the file and fill the space before the table, before anything is decoded
// or the output is created.
void TCompress::ReadContainerTable()
{
    currentSize = static_cast<int32_t>(std::min<int64_t>(inputLength, INT32_MAX));
    uint8_t header[kContainerHeaderBytes];
    if (inputLength < kContainerHeaderBytes || std::fread(header, 1, sizeof header, inFile.get()) != sizeof header) {
        Fail("TCompress::Decode(): Corrupt input file (no container header)");
    }
    blockSize = static_cast<int32_t>(LoadLittleEndian(header + 1));
    const int32_t count = static_cast<int32_t>(LoadLittleEndian(header + 5));
    const int64_t space = inputLength - kContainerHeaderBytes;
    if (count < 0 || int64_t{count} * 4 > space) {
        Fail("TCompress::Decode(): Corrupt input file (block count out of range)");
    }
    const int64_t tableStart = inputLength - int64_t{count} * 4;
    // The blocks lie back to back between the header and the table.
    const int64_t blockSpace = tableStart - kContainerHeaderBytes;
    if (fseeko(inFile.get(), tableStart, SEEK_SET) != 0) {
        Fail("TCompress::Decode(): Can't read the input file");
    }
    // The table is read a slice at a time and every entry checked as it arrives, so that a count
    // the file cannot back costs neither the memory nor the reading of the table it claims.
    constexpr int32_t kSliceEntries = 4096;
    uint8_t slice[4 * kSliceEntries];
    codedSizes.clear();
    int64_t total = 0;
    for (int32_t done = 0; done < count;) {
        const int32_t entries = std::min(kSliceEntries, count - done);
        const size_t bytes = 4 * static_cast<size_t>(entries);
        if (std::fread(slice, 1, bytes, inFile.get()) != bytes) {
            Fail("TCompress::Decode(): Can't read the input file");
        }
        for (int32_t i = 0; i < entries; ++i) {
            const int32_t size = static_cast<int32_t>(LoadLittleEndian(slice + 4 * i));
            // A block longer than the encoder ever writes is refused before a byte of it is read.
            if (size > kMaxCodedBlockLength) {
                Fail("TCompress::Decode(): Corrupt input file (coded block longer than any valid block)");
            }
            total += size;
            if (size < 1 || total > blockSpace) {
                Fail("TCompress::Decode(): Corrupt input file (block lengths run past the file)");
            }
            codedSizes.push_back(size);
        }
        done += entries;
    }
    // Bytes left over before the table (a second container appended, junk) would be dropped from
    // the output.
    if (total != blockSpace) {
        Fail("TCompress::Decode(): Corrupt input file (block lengths do not fill the space before the length table)");
    }
}

void TCompress::DecodeBlock(int32_t codedLength)
{
    currentSize = codedLength;
    BlockStages stages;
    ByteBuffer a(DecodingCapacity(codedLength));
    ByteBuffer b(DecodingCapacity(codedLength));
    stages.WireInverse(a, b);

    a.length = ReadBlock(a, codedLength);
    if (a.length != codedLength) {
        Fail("TCompress::Decode(): Corrupt input file (coded block cut short)");
    }
    DecodeStages(stages, a);
}

void TCompress::DecodeStages(BlockStages& stages, ByteBuffer& a)
{
    blockLength = stages.DecodeStream();
    stages.transform->Reset(blockLength);
    // The zero-run inverse rebuilds what InvFreq::Forward wrote for an n-byte block: the header,
    // n + 1 words and the 256 counts. A holds exactly that, so a stream of runs longer than any
    // valid block is refused as soon as it would pass it, not after filling memory with zeros.
    a.Reallocate(InverseStreamCapacity(blockLength));
    stages.InverseAfterStream();
    WriteBytes(a.data, static_cast<size_t>(a.length));
}

void TCompress::CloseFiles()
{
    inFile.reset();
    if (outFile.IsOpen() && !outFile.Commit()) {
        Fail("TCompress: Can't write the output file (" + outFile.Reason() + ")");
    }
}

void TCompress::Encode()
{
    OpenInput(kEncodeOpenError, kEncodeMethod);
    // One bare block stream: the block stream takes fewer than 2^23 bytes, the transform
    // one byte more than the input.
    if (inputLength > kMaxBlockLength - 1) {
        inFile.reset();
        Fail("TCompress::Encode(): Input file too long for one block (at most 8388606 bytes)");
    }
    CreateOutput(kEncodeOpenError);
    const int32_t length = static_cast<int32_t>(inputLength);
    blockLength = length + 1;
    BlockStages stages;
    ByteBuffer a(EncodingCapacity(blockLength));
    ByteBuffer b(EncodingCapacity(blockLength));
    stages.transform->Reset(blockLength);
    stages.WireForward(a, b);
    // The single read takes the whole input; an input that is not its opening length any more
    // is refused rather than coded in part.
    ReadInput(a, length);
    CheckInputEnd(kEncodeMethod);
    if (a.length != 0) {
        stages.Forward();
        CheckCodedLength(length, a.length);
        WriteBytes(a.data, static_cast<size_t>(a.length));
    }
    CloseFiles();
}

void TCompress::Decode()
{
    OpenInput(kDecodeOpenError, kDecodeMethod);
    if (inputLength > kMaxCodedBlockLength) {
        inFile.reset();
        Fail("TCompress::Decode(): Input file too long for one block");
    }
    CreateOutput(kDecodeOpenError);
    currentSize = static_cast<int32_t>(inputLength);
    BlockStages stages;
    ByteBuffer a(DecodingCapacity(currentSize));
    ByteBuffer b(DecodingCapacity(currentSize));
    stages.WireInverse(a, b);
    a.length = ReadBlock(a, currentSize);
    if (a.length != 0) {
        DecodeStages(stages, a);
    }
    CloseFiles();
}

RunReport EncodeFile(const std::string& inName, const std::string& outName)
{
    TCompress compress;
    compress.SetInputName(inName);
    compress.SetOutputName(outName);
    const int32_t length = compress.OpenForEncode();
    compress.SetBlockSize(TCompress::kContainerBlockSize);
    const int32_t count = length / TCompress::kContainerBlockSize + (length % TCompress::kContainerBlockSize > 0 ? 1 : 0);
    std::vector<int32_t> codedSizes(static_cast<size_t>(count));
    compress.WriteHeader(count);

    const int64_t start = ClockMilliseconds();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t blockBytes = i + 1 < count ? TCompress::kContainerBlockSize
                                                 : length - TCompress::kContainerBlockSize * (count - 1);
        codedSizes[static_cast<size_t>(i)] = compress.EncodeBlock(blockBytes);
    }
    compress.WriteTrailer(codedSizes, count);
    return {static_cast<double>(ClockMilliseconds() - start) / 1000.0, compress.OutputGoesToStandardOutput()};
}

RunReport DecodeFile(const std::string& inName, const std::string& outName)
{
    TCompress compress;
    compress.SetInputName(inName);
    compress.SetOutputName(outName);
    const int32_t count = compress.ReadHeader();

    const int64_t start = ClockMilliseconds();
    for (int32_t i = 0; i < count; ++i) {
        compress.DecodeBlock(compress.CodedSizes()[static_cast<size_t>(i)]);
    }
    const double seconds = static_cast<double>(ClockMilliseconds() - start) / 1000.0;
    compress.CloseFiles();
    return {seconds, compress.OutputGoesToStandardOutput()};
}
