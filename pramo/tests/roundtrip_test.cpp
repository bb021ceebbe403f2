// Round trips through the coder stages (inversion frequencies, zero runs, block stream) and
// through the program, and the program on damaged containers.
#include "block_coder.h"
#include "compress.h"
#include "inversion_frequencies.h"
#include "zero_run.h"

#include "pramo_run.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace pramo_test;
using Bytes = std::vector<uint8_t>;

// Runs the coder stages forward and back over `transformed` (the bytes after a block header,
// as the transform leaves them: n + 1 bytes for a block of n) with the driver's buffer sizes.
Bytes ThroughCoderStages(const Bytes& transformed, uint32_t primary)
{
    const int32_t n = static_cast<int32_t>(transformed.size()) - 1;
    // The first bound takes over above n = 736. For smaller blocks the second one decides, so a
    // block of one byte still gets 6 + 1552 = 1558 bytes.
    const int32_t capacity = std::max(8 * n + 80, 6 * n + 1552);
    ByteBuffer a(capacity);
    ByteBuffer b(capacity);
    StoreLittleEndian(b.data, static_cast<uint32_t>(n));
    StoreLittleEndian(b.data + 4, primary);
    std::copy(transformed.begin(), transformed.end(), b.data + 8);
    // Eight header bytes plus the n + 1 transformed bytes.
    b.length = n + 9;

    InvFreq invFreq;
    ZeroRun zeroRun;
    BlockCoder encoder;
    // Rewinds both buffers before a step but leaves their lengths alone. ZeroRun, for one, finds
    // the end of its input by the length, so the step before must have set it.
    const auto run = [](auto& stage, ByteBuffer& in, ByteBuffer& out, auto step) {
        stage.input = &in;
        stage.output = &out;
        in.position = 0;
        out.position = 0;
        (stage.*step)();
    };
    // The stages swap a and b, each reading what the one before wrote, and the coded block ends up
    // in a.
    run(invFreq, b, a, &InvFreq::Forward);
    run(zeroRun, a, b, &ZeroRun::Forward);
    run(encoder, b, a, &BlockCoder::EncodeStream);

    // Decoding starts from a copy of just the coded bytes and uses buffers of its own, so encoder
    // data still lying in a or b cannot mask a decoding error.
    ByteBuffer coded(a.length + 10);
    std::copy(a.data, a.data + a.length, coded.data);
    coded.length = a.length;
    ByteBuffer stream(a.length + 10);
    BlockCoder decoder;
    run(decoder, coded, stream, &BlockCoder::DecodeStream);
    EXPECT_EQ(LoadLittleEndian(stream.data), static_cast<uint32_t>(n));
    EXPECT_EQ(LoadLittleEndian(stream.data + 4), primary);
    // ZeroRun::Inverse raises when a run or word does not fit, so this buffer needs room for all
    // 4n + 1036 bytes.
    ByteBuffer words(8 * stream.capacity);
    run(zeroRun, stream, words, &ZeroRun::Inverse);
    // The header and n + 257 words, whatever the data: 8 + 4 * (n + 257) = 4n + 1036.
    EXPECT_EQ(words.length, 4 * n + 1036);
    run(invFreq, words, stream, &InvFreq::Inverse);
    EXPECT_EQ(stream.length, n + 9);
    return Bytes(stream.data + 8, stream.data + stream.length);
}

// Draws values from 0 to symbols - 1, so 256 covers every byte value and 0 is not allowed. The
// standard fixes the output of mt19937 for a given seed, so a failing case repeats exactly.
Bytes Random(size_t length, uint32_t symbols, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random() % symbols);
    }
    return bytes;
}

TEST(CoderStages, RoundTripBlocksOfEveryShape)
{
    Bytes rising(5000);
    for (size_t i = 0; i < rising.size(); ++i) {
        rising[i] = static_cast<uint8_t>(i);
    }
    Bytes clustered;
    // Letters repeat every 8 runs and lengths every 37, so a pair of letter and length returns
    // only after 296 runs.
    for (int32_t run = 0; run < 300; ++run) {
        clustered.insert(clustered.end(), static_cast<size_t>(1 + run % 37), static_cast<uint8_t>("etaoin \n"[run % 8]));
    }
    struct Case {
        const char* name;
        Bytes transformed;
    };
    // Each entry is one byte longer than its block: the two bytes of the first case mean n = 1.
    const std::vector<Case> cases = {
        {"block of one byte", {0x61, 0x61}},
        {"two bytes", {0x00, 0xFF, 0x00}},
        {"one value", Bytes(10000, 0x20)},
        {"two values", Random(10000, 2, 1)},
        {"every value, random", Random(20000, 256, 2)},
        {"rising sawtooth", rising},
        {"clustered runs", clustered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThroughCoderStages(c.transformed, 1), c.transformed);
    }
}

// A full block whose rarest value recurs only at its two ends: its word is nearly n, which takes
// the longest unary prefixes short of the end marker's 31 zeros.
TEST(CoderStages, FullBlockWithTheLargestWords)
{
    const int32_t n = 8300000;
    Bytes transformed(static_cast<size_t>(n) + 1, 0x65);
    // Values 0 to 254 here become 1 to 255 below, which keeps 0 free for the two ends.
    const Bytes sprinkled = Random(transformed.size() / 101 + 1, 255, 3);
    // 8300001 / 101 leaves a remainder of 23, so the last write, at 101 * 82178 = 8299978, stays
    // inside. A size divisible by 101 would put the last write one past the end.
    for (size_t i = 0; i < sprinkled.size(); ++i) {
        transformed[101 * i] = static_cast<uint8_t>(sprinkled[i] + 1);
    }
    transformed.front() = 0;
    transformed.back() = 0;
    EXPECT_EQ(ThroughCoderStages(transformed, static_cast<uint32_t>(n)), transformed);
}

// The program as a user runs it.
class PramoProgram : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }

    void Write(const char* name, const Bytes& bytes) const { WriteFile(scratch.path / name, {bytes.begin(), bytes.end()}); }

    [[nodiscard]] Bytes Read(const char* name) const
    {
        const std::string bytes = ReadFile(scratch.path / name);
        return {bytes.begin(), bytes.end()};
    }

    // Runs "pramo <option> <in> <out>" with names in the test's folder.
    [[nodiscard]] RunResult Pramo(const char* option, const char* in, const char* out) const
    {
        return RunPramo(scratch.path, {option, in, out});
    }

    // The framework builds a new fixture for each test, so files of one test are not seen by
    // another.
    ScratchFolder scratch;
};

TEST_F(PramoProgram, RestoresRandomAndPeriodicFiles)
{
    Bytes periodic;
    // 60000 is not a multiple of 7, so the file ends inside a period.
    for (int32_t i = 0; i < 60000; ++i) {
        periodic.push_back(static_cast<uint8_t>("period "[i % 7]));
    }
    Bytes longPeriod;
    const Bytes tile = Random(1000, 256, 4);
    for (int32_t i = 0; i < 50; ++i) {
        longPeriod.insert(longPeriod.end(), tile.begin(), tile.end());
    }
    struct Case {
        const char* name;
        Bytes input;
    };
    const std::vector<Case> cases = {
        {"random bytes", Random(100000, 256, 5)},
        {"random over four values", Random(100000, 4, 6)},
        {"short period", periodic},
        {"random tile repeated", longPeriod},
        {"zeros", Bytes(70000, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("in.bin", c.input);
        const RunResult encoded = Pramo("e", "in.bin", "coded.pr");
        // ASSERT leaves the whole test here. Going on would decode a container that an earlier
        // case wrote under the same name.
        ASSERT_EQ(encoded.status, 0) << encoded.err;
        const RunResult decoded = Pramo("d", "coded.pr", "out.bin");
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_TRUE(Read("out.bin") == c.input);
    }
}

TEST_F(PramoProgram, EveryTruncationEndsCleanly)
{
    std::string text;
    // The text is kept short because the program runs once for each byte of the container.
    for (int32_t i = 0; i < 40; ++i) {
        text += "truncated " + std::to_string(i * 7 % 13) + " ";
    }
    Write("in.bin", Bytes(text.begin(), text.end()));
    ASSERT_EQ(Pramo("e", "in.bin", "coded.pr").status, 0);
    const Bytes container = Read("coded.pr");
    // Every cut loses at least the last byte of the length table, so every one is refused, and
    // a refused run leaves no output behind.
    for (size_t cut = 0; cut < container.size(); ++cut) {
        // The first cut is an empty file and the last lacks a single byte.
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Write("cut.pr", Bytes(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(cut)));
        const RunResult result = Pramo("d", "cut.pr", "out.bin");
        EXPECT_TRUE(IsCleanRefusal(result)) << result.status << " " << result.err;
        // Nothing here deletes out.bin between cuts, so a file left by one cut can fail the later
        // ones too.
        EXPECT_FALSE(fs::exists(scratch.path / "out.bin"));
    }
}

TEST_F(PramoProgram, FlippedBytesInTheCodedBlockEndCleanly)
{
    Write("in.bin", Random(3000, 16, 7));
    ASSERT_EQ(Pramo("e", "in.bin", "coded.pr").status, 0);
    const Bytes container = Read("coded.pr");
    std::mt19937 random(8);
    for (int32_t flip = 0; flip < 12; ++flip) {
        Bytes damaged = container;
        // Offsets run from 9 to size - 5, leaving out the first nine and the last four bytes. The
        // container must be longer than 13 bytes, since at 13 the modulus is 0.
        const size_t offset = 9 + random() % (container.size() - 13);
        // The mask has exactly one bit set, so the byte always changes.
        damaged[offset] ^= static_cast<uint8_t>(1U << (random() % 8));
        SCOPED_TRACE("byte " + std::to_string(offset));
        Write("bad.pr", damaged);
        const RunResult result = Pramo("d", "bad.pr", "out.bin");
        // A flipped bit may still decode, so success is accepted and the output is not compared.
        // What must hold is that the output exists exactly when the status is 0.
        EXPECT_TRUE(result.status == 0 || IsCleanRefusal(result)) << result.status << " " << result.err;
        EXPECT_EQ(fs::exists(scratch.path / "out.bin"), result.status == 0);
        // Without this, the output of one successful run would make the existence check wrong for
        // the next refused one. Removing a missing file is no error.
        fs::remove(scratch.path / "out.bin");
    }
}

} // namespace
