// The pramo program as a user runs it: the command line, the block container it writes and
// reads, its messages and exit statuses; and the library's bare block stream and byte buffer.
#include "compress.h"
#include "pramo_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pramo_test;
using Bytes = std::string;

// Longest input that the container encoder puts in one block: InputsAtTheBlockSize expects one
// block for 8,300,000 bytes and two for 8,300,001. ExpectContainer spells the number out on its
// own, so both change together.
constexpr size_t kBlock = 8300000;

// Does no range check, so the caller makes sure that offset + 4 is within the string.
uint32_t Le32At(const Bytes& bytes, size_t offset)
{
    return LoadLittleEndian(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

// Overwrites four bytes in place and never lengthens the string; a caller that needs a new field
// appends four bytes first.
void SetLe32At(Bytes& bytes, size_t offset, uint32_t value)
{
    StoreLittleEndian(reinterpret_cast<uint8_t*>(&bytes[offset]), value);
}

// Whether `out` is "<prefix>%.3f sec\n\n" with a non-negative figure.
bool IsTimingMessage(const std::string& out, const std::string& prefix)
{
    const std::string suffix = " sec\n\n";
    // The 5 is the length of the shortest figure, "0.000". The size test also keeps prefix and
    // suffix from overlapping, so the subtraction that cuts out the figure below can't wrap
    // around.
    if (out.rfind(prefix, 0) != 0 || out.size() < prefix.size() + suffix.size() + 5
        || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string figure = out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
    const size_t point = figure.find('.');
    // At least one digit stands before the point and exactly three characters after it: "12.345"
    // has size 6 and the point at 2, and 6 - 2 = 4. The character set rejects a minus sign, "nan"
    // and "inf". The last search is still needed, because "0..12" passes the other tests.
    return point != std::string::npos && point > 0 && figure.size() - point == 4
           && figure.find_first_not_of("0123456789.") == std::string::npos && figure.find('.', point + 1) == std::string::npos;
}

// Both prefixes are matched byte for byte against the program's standard output, so they change
// only together with it.
const std::string kEncoded = "Compression finished in ";
const std::string kDecoded = "Deompression finished in ";

// GoogleTest makes a new fixture object for each test, so no test depends on files that another
// one left in its ScratchFolder.
class PramoRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.path;
        // A fatal failure in SetUp skips the test body. With an empty dir, dir / "in.bin" would be
        // a name relative to the test's own working folder, and the tests would write and remove
        // files there.
        ASSERT_FALSE(dir.empty());
    }

    // File names in args are relative to dir: a test writes dir / "in.bin" and passes "in.bin".
    RunResult Run(const std::vector<std::string>& args, const Limits& limits = {}) { return RunPramo(dir, args, limits); }

    // Encodes `input` into a container, checks its frame, decodes it and expects the input back.
    Bytes RoundTrip(const Bytes& input)
    {
        WriteFile(dir / "in.bin", input);
        const RunResult encoded = Run({"e", "in.bin", "coded.pr"});
        // EXPECT and not ASSERT, because the fatal form returns without a value and can't be used
        // in a function that returns Bytes. A failed encoding therefore still runs the decoding
        // below and may report several failures.
        EXPECT_EQ(encoded.status, 0) << encoded.err;
        EXPECT_TRUE(IsTimingMessage(encoded.out, kEncoded))
            << encoded.out;
        const RunResult decoded = Run({"d", "coded.pr", "out.bin"});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_TRUE(IsTimingMessage(decoded.out, kDecoded))
            << decoded.out;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of millions of
        // bytes.
        EXPECT_TRUE(ReadFile(dir / "out.bin") == input) << "restored file differs";
        // Callers check the frame of this container with ExpectContainer. The next call overwrites
        // the same three files, so the bytes are handed back in memory.
        return ReadFile(dir / "coded.pr");
    }

    ScratchFolder scratch;
    fs::path dir;
};

// The container frame: "#", 8,300,000, the count, blocks whose lengths the table at the end
// gives and which fill the space between header and table exactly.
void ExpectContainer(const Bytes& container, uint32_t count)
{
    // Header of 9 bytes plus 4 per block, so two blocks need at least 17. Being fatal, it keeps
    // the reads below inside the string; it leaves this helper only, and the calling test goes on.
    ASSERT_GE(container.size(), 9U + 4 * count);
    EXPECT_EQ(container[0], '#');
    EXPECT_EQ(Le32At(container, 1), 8300000U);
    ASSERT_EQ(Le32At(container, 5), count);
    // Summed in 64 bits, since two wrong lengths of 0x80000000 would add up to 0 in 32 bits.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Entry i counted from the end: with two blocks, the lengths are at size - 8 and size - 4.
        total += Le32At(container, container.size() - 4 * (count - i));
    }
    // One block of 20 bytes gives a container of 9 + 20 + 4 = 33 bytes, and 33 - 9 - 4 is 20
    // again.
    EXPECT_EQ(total, container.size() - 9 - 4 * count);
}

const std::string kUsage = "Usage: pramo.exe <option: e/d (encode/decode)> <in_file> <out_file>\n";
// Expected for both options when the input can't be opened. When the output is at fault, the name
// and the system's error text follow in parentheses.
const std::string kOpenError = "TCompress::Encode(): Can't open files\n";

TEST_F(PramoRun, CommandLine)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out; // exact standard output, or kEncoded for the timing message
        std::string err;
        bool outputWritten;
    };
    // The usage text is expected on standard output and open errors on standard error, both with
    // status 1.
    const std::vector<Case> cases = {
        {"no arguments", {}, 1, kUsage, "", false},
        {"two arguments", {"e", "in.txt"}, 1, kUsage, "", false},
        {"unknown option", {"x", "in.txt", "out.pr"}, 1, kUsage, "", false},
        {"empty option", {"", "in.txt", "out.pr"}, 1, kUsage, "", false},
        {"upper case option", {"E", "in.txt", "out.pr"}, 1, kUsage, "", false},
        {"only the first character counts", {"encode", "in.txt", "out.pr"}, 0, kEncoded, "", true},
        {"further arguments are ignored", {"e", "in.txt", "out.pr", "extra"}, 0, kEncoded, "", true},
        {"missing input", {"e", "absent.txt", "out.pr"}, 1, "", kOpenError, false},
        {"missing container", {"d", "absent.pr", "out.pr"}, 1, "", kOpenError, false},
        {"input is a directory", {"e", ".", "out.pr"}, 1, "", kOpenError, false},
        {"output not creatable", {"e", "in.txt", "no_dir/out.pr"}, 1, "",
         "TCompress::Encode(): Can't open files (\"no_dir/out.pr\": No such file or directory)\n", false},
        {"empty output name", {"e", "in.txt", ""}, 1, "",
         "TCompress::Encode(): Can't open files (\"\": No such file or directory)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "in.txt", "some text to compress, some text to compress\n");
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out == kEncoded) {
            EXPECT_TRUE(IsTimingMessage(r.out, kEncoded)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fs::exists(dir / "out.pr"), c.outputWritten);
        // Removed so that the existence check of the next row sees only what its own run wrote.
        // Removing an absent file is no error.
        fs::remove(dir / "out.pr");
    }
}

TEST_F(PramoRun, DecodeOptionAndLongNames)
{
    // A path of more than 200 characters.
    const std::string longDir = std::string(120, 'd') + "/" + std::string(120, 'e');
    fs::create_directories(dir / longDir);
    // The whole name has 120 + 1 + 120 + 1 + 100 = 342 characters, while each component stays
    // below the usual limit of 255 for a single name.
    const std::string longName = longDir + "/" + std::string(100, 'n');
    WriteFile(dir / longName, "a file name longer than 200 characters");
    ASSERT_EQ(Run({"e", longName, longName + ".pr"}).status, 0);
    const RunResult r = Run({"decode", longName + ".pr", longName + ".out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / (longName + ".out")), "a file name longer than 200 characters");
}

TEST_F(PramoRun, RefusesToCodeAFileIntoItself)
{
    WriteFile(dir / "in.txt", "keep me");
    ASSERT_EQ(Run({"e", "in.txt", "in.pr"}).status, 0);
    for (const char* option : {"e", "d"}) {
        SCOPED_TRACE(option);
        // Decoding gets a valid container, so that the refusal can come only from the output being
        // the input and not from corrupt data.
        const fs::path source = dir / (option[0] == 'e' ? "in.txt" : "in.pr");
        const Bytes earlier = ReadFile(source);
        // The second pass needs the name free again, because creating a hard link fails on an
        // existing name.
        fs::remove(dir / "alias");
        // A hard link has another name but the same device and inode, so comparing names would not
        // find the match. Emptying the alias would empty the source too, which the last check of
        // the loop would show.
        fs::create_hard_link(source, dir / "alias");
        const RunResult r = Run({option, source.filename().string(), "alias"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "TCompress::Encode(): Can't open files (the output file is the input file)\n");
        EXPECT_TRUE(ReadFile(source) == earlier);
    }
}

TEST_F(PramoRun, RefusesInputsTheContainerCannotDescribe)
{
    // A sparse file of 2^31 bytes: one byte more than 32-bit lengths allow.
    const fs::path huge = dir / "huge.bin";
    WriteFile(huge, "");
    std::error_code error;
    // Resizing needs an existing file, hence the empty write before it. The size is 2,147,483,648,
    // one above the limit in the expected message.
    fs::resize_file(huge, uint64_t{1} << 31, error);
    if (error) {
        GTEST_SKIP() << "no sparse file: " << error.message();
    }
    // An earlier output shows that the refusal comes before anything is replaced or emptied.
    WriteFile(dir / "out.pr", "precious");
    const RunResult r = Run({"e", "huge.bin", "out.pr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "TCompress::Encode(): Input file too long (at most 2147483647 bytes)\n");
    EXPECT_EQ(ReadFile(dir / "out.pr"), "precious");
}

TEST_F(PramoRun, EmptyInputGivesTheHeaderAlone)
{
    const Bytes container = RoundTrip("");
    // E0 A5 7E 00 is 0x7EA5E0, or 8,300,000, stored low byte first; the count 0 follows and there
    // is no table. The explicit length 9 is needed because the literal contains zero bytes, at
    // which the string would otherwise end.
    EXPECT_EQ(container, Bytes("#\xE0\xA5\x7E\x00\x00\x00\x00\x00", 9));
}

TEST_F(PramoRun, SmallInputsRoundTrip)
{
    Bytes allValues;
    for (int i = 0; i < 512; ++i) {
        // 37 is odd, so 256 consecutive values of i give each byte value once, and 512 give each
        // twice. For example, i = 7 gives 259, which is kept as 3.
        allValues.push_back(static_cast<char>(i * 37));
    }
    const struct {
        std::string name;
        Bytes input;
    } cases[] = {
        {"one byte", "a"},
        {"two bytes", Bytes("\x00\xff", 2)},
        {"a few bytes", "abracadabra"},
        {"every byte value", allValues},
        {"a long run", Bytes(5000, 'z') + "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectContainer(RoundTrip(c.input), 1);
    }
}

TEST_F(PramoRun, InputsAtTheBlockSize)
{
    Bytes full(kBlock, 'q');
    full[kBlock / 2] = 'r';
    struct Case {
        std::string name;
        Bytes input;
        uint32_t blocks;
    };
    std::vector<Bytes> containers;
    for (const Case& c : {Case{"exactly one block", full, 1}, Case{"one byte more: blocks of 8,300,000 and 1", full + "s", 2}}) {
        SCOPED_TRACE(c.name);
        containers.push_back(RoundTrip(c.input));
        ExpectContainer(containers.back(), c.blocks);
    }
    // Blocks are coded independently and their lengths listed in block order: the two-block
    // container is the first one's block, then the one of the input "s" alone, then both lengths.
    const Bytes single = containers[0];
    const Bytes last = RoundTrip("s");
    // Holds for one-block containers only: 13 is the header of 9 plus a table of one 4-byte
    // length.
    const auto blockOf = [](const Bytes& container) { return container.substr(9, container.size() - 13); };
    // The first five bytes, the mark and the block size, are shared; the count becomes 2. Blocks
    // of A and B bytes give 9 + A + B + 8 bytes in all.
    const Bytes expected = single.substr(0, 5) + Bytes("\x02\0\0\0", 4) + blockOf(single) + blockOf(last)
                           + single.substr(single.size() - 4) + last.substr(last.size() - 4);
    EXPECT_TRUE(containers[1] == expected) << "the two-block container is not its blocks in order";
}

// Random bytes are what no stage shrinks: a full block of them gives the longest coded block
// that any input gives, which the decoder's bound on coded lengths must let through.
TEST_F(PramoRun, TheLongestCodedBlockDecodes)
{
    Bytes input(kBlock, '\0');
    // A xorshift generator with a fixed start, so each run tests the same bytes. The start must
    // not be zero, since zero would stay zero and the input would be one long run.
    uint64_t state = 88172645463325252ULL;
    for (char& byte : input) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 24);
    }
    const Bytes container = RoundTrip(input);
    ExpectContainer(container, 1);
    const uint32_t coded = Le32At(container, container.size() - 4);
    // Proves that the input really grew; otherwise the bound below would not be tested near its
    // limit.
    EXPECT_GT(coded, kBlock);
    EXPECT_LE(int64_t{coded}, MaxCodedBlockLength(static_cast<int64_t>(kBlock)));
}

TEST_F(PramoRun, CorpusFilesRoundTrip)
{
    const fs::path corpus = fs::path(BENCH_DATA_DIR) / "corpus";
    if (!fs::is_directory(corpus)) {
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().string());
        const Bytes input = ReadFile(entry.path());
        const Bytes container = RoundTrip(input);
        // Expects corpus files of 1 to 8,300,000 bytes: an empty one would give no block and a
        // longer one several.
        ExpectContainer(container, 1);
    }
}

// Valid one-block containers, corrupted in their frame or in their coded block.
class CorruptContainer : public PramoRun {
protected:
    Bytes Encode(const Bytes& input)
    {
        WriteFile(dir / "in.bin", input);
        EXPECT_EQ(Run({"e", "in.bin", "coded.pr"}).status, 0);
        return ReadFile(dir / "coded.pr");
    }
};

TEST_F(CorruptContainer, IsRefusedWithoutTouchingTheOutput)
{
    const Bytes valid = Encode("corrupt containers must not be decoded, corrupt containers");
    const size_t block = Le32At(valid, valid.size() - 4);
    // Confirms a single block, so the last four bytes are its length, which withLength relies on.
    ASSERT_EQ(block + 13, valid.size());
    const auto withCount = [&](uint32_t count) {
        Bytes bytes = valid;
        SetLe32At(bytes, 5, count);
        return bytes;
    };
    const auto withLength = [&](uint32_t length) {
        Bytes bytes = valid;
        SetLe32At(bytes, bytes.size() - 4, length);
        return bytes;
    };
    // Each row breaks the match between count, table and size. A count of size / 4 makes the table
    // almost as long as the file: at 100 bytes, 25 entries would start at offset 0. In the last
    // row the count at offset 5 is 0, yet five bytes follow the header.
    const struct {
        std::string name;
        Bytes container;
    } cases[] = {
        {"shorter than the header", valid.substr(0, 6)},
        {"negative count", withCount(0xFFFFFFFF)},
        {"count whose table starts before offset 9", withCount(static_cast<uint32_t>(valid.size() / 4))},
        {"count larger than the table", withCount(2)},
        {"negative block length", withLength(0xFFFFFFF0)},
        {"block length 0", withLength(0)},
        {"block length past the table", withLength(static_cast<uint32_t>(block + 1))},
        {"block length short of the table", withLength(static_cast<uint32_t>(block - 1))},
        {"junk before the table", valid.substr(0, valid.size() - 4) + "junk" + valid.substr(valid.size() - 4)},
        {"two containers concatenated", valid + valid},
        {"no blocks but bytes after the header", Bytes("hello\0\0\0\0world", 14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "bad.pr", c.container);
        WriteFile(dir / "out.bin", "precious");
        const RunResult r = Run({"d", "bad.pr", "out.bin"});
        EXPECT_EQ(r.status, 1);
        // Only the start is compared, so the rest of the message may differ from row to row.
        EXPECT_EQ(r.err.rfind("TCompress::Decode(): Corrupt input file", 0), 0U) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.bin"), "precious");
    }
}

TEST_F(CorruptContainer, CorruptBlocksEndWithAMessage)
{
    Bytes input;
    for (int i = 0; i < 3000; ++i) {
        input += "line " + std::to_string(i * i % 97) + "\n";
    }
    const Bytes valid = Encode(input);
    Bytes refused = valid;
    // Offset 9 is the first byte of the coded block. Count and table still match, so the container
    // check passes and the arithmetic decoder has to refuse it.
    refused[9] = '\xFF'; // a first coded value above 0x7FFFFF
    WriteFile(dir / "bad.pr", refused);
    RunResult r = Run({"d", "bad.pr", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ArithCoder::StartDecode: Corrupt input file\n");
    EXPECT_FALSE(fs::exists(dir / "out.bin")) << "a refused block leaves no output";
    WriteFile(dir / "out.bin", "precious");
    r = Run({"d", "bad.pr", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(dir / "out.bin"), "precious") << "a refused block keeps the earlier output";
    fs::remove(dir / "out.bin");

    // Damage anywhere in the coded block either decodes to something or is reported; the
    // program always ends normally (the sanitizer build turns any stray access into a crash).
    const size_t blockEnd = valid.size() - 4;
    // Byte 9 was tested above and the length table is left out. The + 1 keeps the step above zero
    // and the number of runs at 23 or fewer: a range of 500 gives a step of 22 and 23 runs.
    for (size_t offset = 10; offset < blockEnd; offset += (blockEnd - 10) / 23 + 1) {
        SCOPED_TRACE("byte " + std::to_string(offset));
        Bytes damaged = valid;
        // An exclusive or with a non-zero value changes the byte whatever it was.
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x5A);
        WriteFile(dir / "bad.pr", damaged);
        r = Run({"d", "bad.pr", "out.bin"});
        EXPECT_TRUE(r.status == 0 || IsCleanRefusal(r)) << r.status << " " << r.err;
        // The output exists exactly when decoding reported success; its content isn't compared, as
        // damage may decode to other bytes.
        EXPECT_EQ(fs::exists(dir / "out.bin"), r.status == 0);
        fs::remove(dir / "out.bin");
    }
    // A block cut short: the table still matches, the stream ends early.
    Bytes cut = valid.substr(0, 9 + 20);
    cut += Bytes(4, '\0');
    // 9 + 20 + 4 = 33 bytes with a table entry of 20 and the count still 1, so the frame is valid
    // and the fault shows only while decoding.
    SetLe32At(cut, cut.size() - 4, 20);
    WriteFile(dir / "bad.pr", cut);
    r = Run({"d", "bad.pr", "out.bin"});
    EXPECT_TRUE(IsCleanRefusal(r)) << r.status << " " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

class BareStream : public PramoRun {};

TEST_F(BareStream, RoundTripsWithoutContainer)
{
    const Bytes input = "one bare block stream, one bare block stream, no container";
    WriteFile(dir / "in.bin", input);
    TCompress encoder;
    // The library runs inside the test process here, so names carry dir in front instead of being
    // relative as in Run.
    encoder.SetInputName((dir / "in.bin").string());
    encoder.SetOutputName((dir / "coded.bin").string());
    encoder.Encode();
    const Bytes coded = ReadFile(dir / "coded.bin");
    ASSERT_FALSE(coded.empty());
    EXPECT_LT(static_cast<uint8_t>(coded[0]), 0x80) << "a coded stream, not a container";

    TCompress decoder;
    decoder.SetInputName((dir / "coded.bin").string());
    decoder.SetOutputName((dir / "out.bin").string());
    decoder.Decode();
    EXPECT_EQ(ReadFile(dir / "out.bin"), input);
}

TEST_F(BareStream, RefusesInputsBeyondOneBlockAndMissingFiles)
{
    WriteFile(dir / "big.bin", Bytes(8388607, 'b'));
    TCompress encoder;
    encoder.SetInputName((dir / "big.bin").string());
    encoder.SetOutputName((dir / "coded.bin").string());
    EXPECT_THROW(encoder.Encode(), PramoError);
    EXPECT_FALSE(fs::exists(dir / "coded.bin"));

    // A stream longer than any coded block is refused before it is read; the longest that may
    // be one is read and refused for what it holds. Both are zeros in a sparse file.
    const struct {
        const char* name;
        int64_t length;
        const char* message;
    } cases[] = {
        {"absent.bin", -1, "TCompress::Decode(): Can't open files"},
        // The longest, written out: twice the longest block, 8,388,607 bytes, and 65536.
        {"past_longest.bin", 16842751, "TCompress::Decode(): Input file too long for one block"},
        {"at_longest.bin", 16842750, "BlockCoder::DecodeStream(): Corrupt input file (block length out of range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A length of -1 stands for a file that is not created at all.
        if (c.length >= 0) {
            WriteFile(dir / c.name, "");
            fs::resize_file(dir / c.name, static_cast<uintmax_t>(c.length));
        }
        TCompress decoder;
        decoder.SetInputName((dir / c.name).string());
        decoder.SetOutputName((dir / "out.bin").string());
        try {
            decoder.Decode();
            // Reached only when Decode returns without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const PramoError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_FALSE(fs::exists(dir / "out.bin"));
    }
}

TEST(ByteBufferTest, ReallocateAndGrow)
{
    ByteBuffer buffer(4);
    EXPECT_EQ(buffer.capacity, 4);
    std::copy_n("abcd", 4, buffer.data);
    buffer.position = 3;
    // Room is counted from position, not from length: 3 + 1 = 4 still fits, while the 10 asked for
    // next needs 3 + 10 = 13 and forces growth.
    buffer.EnsureRoom(1);
    EXPECT_EQ(buffer.capacity, 4) << "room enough already";
    buffer.EnsureRoom(10);
    EXPECT_GE(buffer.capacity, 13);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(buffer.data), 4), "abcd") << "contents kept";
    EXPECT_EQ(buffer.position, 3);

    buffer.length = 2;
    // Unlike EnsureRoom, this resets position and length; both are non-zero beforehand so that the
    // reset can be seen.
    buffer.Reallocate(100);
    EXPECT_EQ(buffer.capacity, 100);
    EXPECT_EQ(buffer.position, 0);
    EXPECT_EQ(buffer.length, 0);
    buffer.Release();
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0);
}

} // namespace
