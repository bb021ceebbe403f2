// Writes the seed corpora of vesk's fuzz targets from a few generated images: the PPM files
// (vesk_fuzz_ppm), 16-bit and 8-bit PGM planes (vesk_fuzz_pgm) and, encoded with the copying
// coder of the fuzz build, each image's code file with its side files in one input
// (vesk_fuzz_decode).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fatal.h"
#include "main.h"
#include "ppm.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

struct TestImage {
  const char* name;
  int32_t height;
  int32_t width;
  int32_t pattern;
};

constexpr TestImage test_images[] = {
    {"tiny", 2, 2, 0}, {"smooth", 8, 6, 1}, {"noisy", 16, 16, 2}, {"bands", 12, 20, 3}};

// noise is stepped on each call, also for patterns that ignore jitter, and its top four bits give
// a jitter of 0 to 15. Sums outside a byte wrap on the cast: pattern 3 at r = 0, c = 4, channel 1
// gives 30 - 50 = -20, stored as 236.
uint8_t channel_value(const TestImage& image, int32_t r, int32_t c, int32_t channel, uint32_t& noise) {
  noise = noise * 1103515245u + 12345u;
  const int32_t jitter = static_cast<int32_t>(noise >> 28);
  switch (image.pattern) {
    case 0: return static_cast<uint8_t>(60 * channel + 90 * r + 40 * c);
    case 1: return static_cast<uint8_t>(16 * r + 8 * c + 30 * channel);
    case 2: return static_cast<uint8_t>(100 + 9 * r - 5 * c + 20 * channel + jitter);
    default: return static_cast<uint8_t>(((c / 4) % 2 == 0 ? 220 : 30) - 50 * channel + r);
  }
}

// Yields an empty string for a file that cannot be opened.
std::string read_all(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_seed(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  vesk_fuzz::write_bytes((folder / name).string(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void make_image_seeds(const TestImage& image, const fs::path& root) {
  const size_t pixels = static_cast<size_t>(image.height) * static_cast<size_t>(image.width);
  BytePlane R(pixels), G(pixels), B(pixels);
  SamplePlane Y(pixels), U(pixels), V(pixels);
  // Restarting from a fixed value for each image makes its seeds the same on every run, whatever
  // other images the table holds.
  uint32_t noise = 7;
  for (int32_t r = 0; r < image.height; ++r) {
    for (int32_t c = 0; c < image.width; ++c) {
      const size_t i = static_cast<size_t>(r) * static_cast<size_t>(image.width) + static_cast<size_t>(c);
      // The three calls share noise, so changing their order changes the noisy image.
      R[i] = channel_value(image, r, c, 0, noise);
      G[i] = channel_value(image, r, c, 1, noise);
      B[i] = channel_value(image, r, c, 2, noise);
    }
  }
  const std::string name = image.name;
  write_ppm("image.ppm", image.height, image.width, R, G, B);
  write_seed(root / "vesk_fuzz_ppm", name + ".ppm", read_all("image.ppm"));

  rct_transform(R, G, B, Y, U, V, static_cast<int32_t>(pixels), 1);
  // plane.pgm is reused below, so its bytes must be saved as a seed before the next write.
  write_pgm16("plane.pgm", image.height, image.width, Y, 0);
  write_seed(root / "vesk_fuzz_pgm", name + "_luma.pgm", read_all("plane.pgm"));
  // Chroma is written with the offset -256 that the PGM target also passes to read_pgm16; luma
  // uses 0.
  write_pgm16("plane.pgm", image.height, image.width, U, -256);
  write_seed(root / "vesk_fuzz_pgm", name + "_chroma.pgm", read_all("plane.pgm"));
  write_pgm8("plane.pgm", image.height, image.width, G);
  write_seed(root / "vesk_fuzz_pgm", name + "_8bit.pgm", read_all("plane.pgm"));

  encode_image("image.ppm", "code.bin");
  // A seed that no longer decodes would start the fuzzer outside the format: stop the build.
  decode_image("code.bin", "decoded.ppm");
  if (read_all("decoded.ppm") != read_all("image.ppm")) {
    std::fprintf(stderr, "vesk seeds: %s does not decode to its image\n", image.name);
    throw FatalStop{1};
  }
  std::string joined;
  for (const char* file : vesk_fuzz::decode_files) {
    // The separator goes between pieces; the last one ends with the input, which the piece format
    // allows.
    if (!joined.empty()) joined += vesk_fuzz::piece_separator;
    joined += read_all(file);
  }
  write_seed(root / "vesk_fuzz_decode", name + ".vesk", joined);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
    return 2;
  }
  // Must come before the scratch folder becomes the working directory: a relative argument would
  // otherwise resolve inside that folder, and the seeds would be deleted with it.
  const fs::path root = fs::absolute(argv[1]);
  const vesk_fuzz::InScratchFolder scratch;
  try {
    for (const TestImage& image : test_images) make_image_seeds(image, root);
  } catch (const FatalStop& stop) {
    // In the fuzz build fatal_exit throws, so a failed encode or decode also arrives here and its
    // status becomes the exit code.
    return stop.status;
  }
  return 0;
}
