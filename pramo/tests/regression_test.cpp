// Every input kept in regression/<fuzz target>/ (an input that once found a fault) runs on the path
// its fuzz target feeds: a container through the program ("pramo d"), a bare block stream through
// TCompress::Decode. Each must end cleanly, with little memory; a fuzz target without a runner
// here, or without inputs, fails the suite. Below them, the hostile containers whose memory once
// followed what their headers claimed, each checked for its message and its peak memory.
#include "compress.h"
#include "pramo_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pramo_test;

const fs::path kTests = fs::path(__FILE__).parent_path();
const fs::path kRegression = kTests / "regression";

// A hostile input may reserve address space for a block it claims (the largest takes about
// 160 MB), but must never fill it: its resident memory stays far below what a full block needs.
constexpr rlim_t kAddressSpace = rlim_t{256} << 20;
constexpr long kPeakKiB = 128 * 1024;

// How one input ended: empty when it decoded, else the refusal's message; `clean` is false for a
// crash, an allocation failure or an end that is not the program's own.
struct Outcome {
    bool clean = false;
    std::string detail;
};

Outcome ThroughTheProgram(const fs::path& input, const fs::path& scratch)
{
    const RunResult r = RunPramo(scratch, {"d", input.string(), "out.bin"}, Limits{kAddressSpace, 0});
    const bool ended = r.status == 0 || (IsCleanRefusal(r) && r.err.find("allocate memory") == std::string::npos);
    const bool leftNothing = r.status == 0 || !fs::exists(scratch / "out.bin");
    std::error_code ignored;
    fs::remove(scratch / "out.bin", ignored);
    return {ended && leftNothing && r.peakKiB <= kPeakKiB,
            "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal) + ", peak "
                + std::to_string(r.peakKiB) + " KiB, " + (leftNothing ? "" : "output left behind, ") + r.err};
}

Outcome ThroughTheBlockDecoder(const fs::path& input, const fs::path& scratch)
{
    try {
        TCompress compress;
        compress.SetInputName(input.string());
        compress.SetOutputName((scratch / "out.bin").string());
        compress.Decode();
    } catch (const PramoError& error) {
        return {true, error.what()};
    } catch (const std::bad_alloc&) {
        return {false, "allocation failure"};
    }
    return {true, ""};
}

const std::vector<std::pair<std::string, std::function<Outcome(const fs::path&, const fs::path&)>>> kRunners = {
    {"pramo_fuzz_container", ThroughTheProgram},
    {"pramo_fuzz_block", ThroughTheBlockDecoder},
};

// The names of pramo's fuzz targets, as its fuzz build declares them: the first argument of every
// bench_fuzz_target( ... ).
std::set<std::string> FuzzTargets()
{
    const std::string build = ReadFile(kTests.parent_path() / "fuzz" / "CMakeLists.txt");
    const std::string declaration = "bench_fuzz_target(";
    std::set<std::string> names;
    for (size_t at = build.find(declaration); at != std::string::npos; at = build.find(declaration, at + 1)) {
        const size_t start = build.find_first_not_of(" \t\n", at + declaration.size());
        const size_t end = build.find_first_of(" \t\n)", start);
        if (start != std::string::npos && end != std::string::npos) {
            names.insert(build.substr(start, end - start));
        }
    }
    return names;
}

TEST(FuzzRegression, EveryFuzzTargetHasARunnerAndInputs)
{
    const std::set<std::string> targets = FuzzTargets();
    ASSERT_FALSE(targets.empty()) << "no fuzz targets found in " << (kTests.parent_path() / "fuzz");
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(std::any_of(kRunners.begin(), kRunners.end(), [&](const auto& runner) { return runner.first == target; }))
            << "no runner for this fuzz target";
    }
    for (const auto& [target, run] : kRunners) {
        SCOPED_TRACE(target);
        EXPECT_EQ(targets.count(target), 1U) << "a runner for a fuzz target that does not exist";
        const fs::path folder = kRegression / target;
        ASSERT_TRUE(fs::is_directory(folder)) << "missing " << folder;
        EXPECT_FALSE(fs::is_empty(folder)) << "no inputs in " << folder;
    }
}

TEST(FuzzRegression, EveryKeptInputEndsCleanly)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    for (const auto& [target, run] : kRunners) {
        const fs::path folder = kRegression / target;
        ASSERT_TRUE(fs::is_directory(folder)) << "missing " << folder;
        std::vector<fs::path> inputs;
        for (const auto& entry : fs::directory_iterator(folder)) {
            inputs.push_back(entry.path());
        }
        ASSERT_FALSE(inputs.empty()) << "no inputs in " << folder;
        std::sort(inputs.begin(), inputs.end());
        for (const fs::path& input : inputs) {
            SCOPED_TRACE(target + "/" + input.filename().string());
            const Outcome outcome = run(input, scratch.path);
            EXPECT_TRUE(outcome.clean) << outcome.detail;
        }
    }
}

// Containers that claim far more than their bytes hold: each is refused with its stage's message,
// at a small peak memory, and leaves no output.
TEST(HostileContainers, AreRefusedAtLittleMemory)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    // 10^8 blocks of length 0 in a sparse file of 400 MB: the table is as long as the file says,
    // and its first entry is already impossible.
    const fs::path sparse = scratch.path / "claims_1e8_blocks.pr";
    WriteFile(sparse, std::string("#\xE0\xA5\x7E\x00\x00\xE1\xF5\x05", 9));
    std::error_code error;
    fs::resize_file(sparse, 400000009, error);
    ASSERT_FALSE(error) << error.message();

    // One block of the given coded length, its bytes zeros in a sparse file.
    const auto oneBlockOf = [&](const char* name, uint32_t codedLength) {
        const fs::path container = scratch.path / name;
        WriteFile(container, std::string("#\xE0\xA5\x7E\x00\x01\x00\x00\x00", 9));
        std::error_code failure;
        fs::resize_file(container, uint64_t{9} + codedLength, failure);
        std::string bytes(4, '\0');
        StoreLittleEndian(reinterpret_cast<uint8_t*>(&bytes[0]), codedLength);
        std::ofstream(container, std::ios::binary | std::ios::app) << bytes;
        EXPECT_FALSE(failure) << failure.message();
        return container;
    };
    // Written out, so that a bound the decoder loosened or tightened fails here: twice the
    // longest block, 8,388,607 bytes, and 65536.
    constexpr uint32_t longest = 16842750;

    const struct {
        const char* name;
        fs::path container;
        const char* message;
    } cases[] = {
        // Lengths that no encoder writes are refused before a byte of the block is read; the
        // longest that may be valid is read, and refused for what it holds.
        {"one block of 2^31 - 24 bytes", oneBlockOf("block_of_2gb.pr", 0x7FFFFFE8U),
         "TCompress::Decode(): Corrupt input file (coded block longer than any valid block)\n"},
        {"one block one byte past the longest valid one", oneBlockOf("block_past_longest.pr", longest + 1),
         "TCompress::Decode(): Corrupt input file (coded block longer than any valid block)\n"},
        {"one block of the longest valid length", oneBlockOf("block_at_longest.pr", longest),
         "BlockCoder::DecodeStream(): Corrupt input file (block length out of range)\n"},
        // One block of n = 8,388,607 whose zero-run stream is a chain of digit-1 pairs: a run far
        // longer than the 4n + 1036 bytes that the inversion frequencies of a block fill.
        {"zero runs past the block", kRegression / "pramo_fuzz_container" / "zero_runs_past_the_block",
         "ZeroRun::Inverse(): Zero run longer than the block\n"},
        {"a table of 10^8 empty blocks", sparse,
         "TCompress::Decode(): Corrupt input file (block lengths run past the file)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunPramo(scratch.path, {"d", c.container.string(), "out.bin"}, Limits{kAddressSpace, 0});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_LE(r.peakKiB, kPeakKiB);
        EXPECT_FALSE(fs::exists(scratch.path / "out.bin"));
    }
}

} // namespace
