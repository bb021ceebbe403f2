// Writes the seed corpora of pramo's fuzz targets: a few small generated files, each coded as a
// container (pramo_fuzz_container) and as a bare block stream (pramo_fuzz_block).
#include "compress.h"
#include "scratch_files.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One seed: `name` becomes the file name in both corpus folders, `bytes` the plain content before
// coding.
struct SeedFile {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Repeats one line in full and with its first 0 to 6 characters cut off, so long matches start at
// shifting offsets; round 4 starts at "quick".
std::vector<uint8_t> Text()
{
    const std::string line = "the quick brown fox jumps over the lazy dog; the lazy dog sleeps.\n";
    std::string text;
    for (int i = 0; i < 12; ++i) {
        text += line.substr(static_cast<size_t>(i % 7)) + line;
    }
    return {text.begin(), text.end()};
}

// Three rounds of all 256 values. The factors 1, 3 and 5 are odd, so each round is a permutation
// modulo 256 and every value occurs three times; LSBWT::ReverseIfFull reverses such a block.
std::vector<uint8_t> EveryByteValue()
{
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < 256; ++v) {
            bytes.push_back(static_cast<uint8_t>(v * (2 * round + 1)));
        }
    }
    return bytes;
}

std::vector<uint8_t> Noise(size_t count)
{
    std::vector<uint8_t> bytes(count);
    uint32_t state = 12345;
    for (uint8_t& b : bytes) {
        // The unsigned state wraps modulo 2^32 and starts from a constant, so each run yields the
        // same bytes. The top byte is taken because the low bits of such a generator repeat after
        // short periods.
        state = state * 1103515245U + 12345U;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::vector<SeedFile> SeedFiles()
{
    std::vector<SeedFile> files;
    files.push_back({"empty", {}});
    files.push_back({"one_byte", {'a'}});
    files.push_back({"text", Text()});
    files.push_back({"every_byte_value", EveryByteValue()});
    files.push_back({"zeros", std::vector<uint8_t>(1500, 0)});
    files.push_back({"noise", Noise(1200)});
    std::vector<uint8_t> runs;
    for (int i = 0; i < 40; ++i) {
        // Lengths cycle through 1 to 9 and letters through A, B, C, so neighbouring runs always
        // differ in their letter; the 40 runs hold 190 bytes.
        runs.insert(runs.end(), static_cast<size_t>(i % 9 + 1), static_cast<uint8_t>('A' + i % 3));
    }
    files.push_back({"runs", runs});
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    const fs::path containers = root / "pramo_fuzz_container";
    const fs::path blocks = root / "pramo_fuzz_block";
    fs::create_directories(containers);
    fs::create_directories(blocks);
    const std::string plain = pramo_fuzz::ScratchPath("plain");
    try {
        for (const SeedFile& file : SeedFiles()) {
            // The scratch file is overwritten for each seed, and both codings below read it by
            // name.
            pramo_fuzz::WriteBytes(plain, file.bytes.data(), file.bytes.size());
            EncodeFile(plain, (containers / file.name).string());
            TCompress compress;
            compress.SetInputName(plain);
            compress.SetOutputName((blocks / file.name).string());
            compress.Encode();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pramo seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
