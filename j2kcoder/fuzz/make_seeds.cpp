// Writes the seed corpora of j2kcoder's fuzz targets: a few generated planes as PGM files
// (j2kcoder_fuzz_pgm) and as code streams (j2kcoder_fuzz_codestream).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codestream.h"
#include "pgm.h"

namespace {

namespace fs = std::filesystem;

struct TestPlane {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t pattern;
};

// Pattern 4 of "wide" has no case of its own in sample() and takes the default, plain noise.
constexpr TestPlane test_planes[] = {
    {"single", 1, 1, 0}, {"row", 9, 1, 1}, {"luma", 16, 12, 2}, {"chroma", 8, 8, 3}, {"wide", 33, 5, 4}};

// Steps the caller's noise on each call, even for patterns that ignore it, so a sample depends on
// the order of calls as well as on x and y.
uint16_t sample(const TestPlane& plane, uint32_t x, uint32_t y, uint32_t& noise) {
  noise = noise * 1103515245u + 12345u;
  switch (plane.pattern) {
    case 0: return 40000;
    // Fits 16 bits up to x = 9; the "row" plane ends at x = 8, which gives 56000.
    case 1: return static_cast<uint16_t>(x * 7000);
    // The shift leaves 0 to 7, so the 16 x 12 plane peaks at 60 + 135 + 44 + 7 = 246, within one
    // byte.
    case 2: return static_cast<uint16_t>(60 + 9 * x + 4 * y + (noise >> 29));
    // Gives 456 to 459 where x + y divides by 3, else 106 to 109, so neighbours jump across 256.
    case 3: return static_cast<uint16_t>(256 + ((x + y) % 3 == 0 ? 200 : -150) + static_cast<int>(noise >> 30));
    default: return static_cast<uint16_t>(noise >> 16);
  }
}

void write_seed(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw j2kcoder::Error("cannot write the seed " + (folder / name).string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  try {
    for (const TestPlane& test : test_planes) {
      j2kcoder::Plane plane;
      plane.width = test.width;
      plane.height = test.height;
      // Restarting the noise for each plane keeps its samples independent of the other table
      // entries.
      uint32_t noise = 11;
      for (uint32_t y = 0; y < test.height; ++y) {
        for (uint32_t x = 0; x < test.width; ++x) plane.samples.push_back(sample(test, x, y, noise));
      }
      write_seed(root / "j2kcoder_fuzz_pgm", std::string(test.name) + ".pgm", j2kcoder::format_pgm16(plane));
      write_seed(root / "j2kcoder_fuzz_codestream", std::string(test.name) + ".jpc",
                 j2kcoder::encode_codestream(plane));
    }
  } catch (const j2kcoder::Error& error) {
    std::fprintf(stderr, "j2kcoder seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
