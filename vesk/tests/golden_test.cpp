// The code file pinned byte for byte. The goldens in golden/ were made by this program; any
// change to the arithmetic coder, the models, the colour transform, the level split, the
// predictors, the thresholds, the residual symbols or the flags changes at least one of them.
// Every golden also decodes back to what it was made from, which is what this test checks
// beyond the bytes.
//
// Regenerating them, after a change of the format that is meant:
//   VESK_GOLDEN_OUT=<folder> build/<dir>/bin/vesk_tests --gtest_filter='Golden*'
// writes every file made to the folder instead of comparing it, decodes each new file back to
// what it was made from (a test failure if it does not come back), and prints each file's size
// in golden/ and its new size. Copy the new files into golden/ and name the format change in
// the commit message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "main.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;
using vesk_test::read_file;
using vesk_test::RunResult;
using vesk_test::write_file;

const fs::path golden_folder = fs::path(VESK_TEST_DIR) / "golden";

// The folder that VESK_GOLDEN_OUT names, or null: the goldens are being regenerated.
const char* golden_out() { return std::getenv("VESK_GOLDEN_OUT"); }

// Compares bytes with golden/<name>; when the goldens are being regenerated, writes them to the
// new folder instead and prints the sizes, old and new.
::testing::AssertionResult matches_golden(const std::string& name, const std::string& bytes) {
  const fs::path path = golden_folder / name;
  if (const char* out = golden_out()) {
    fs::create_directories(out);
    write_file(fs::path(out) / name, bytes);
    if (read_file(fs::path(out) / name) != bytes) return ::testing::AssertionFailure() << "cannot write into " << out;
    const std::string old_size = fs::exists(path) ? std::to_string(fs::file_size(path)) + " bytes" : "none";
    std::printf("%s: golden %s, new %zu bytes%s\n", name.c_str(), old_size.c_str(), bytes.size(),
                fs::exists(path) && read_file(path) == bytes ? " (the same)" : "");
    return ::testing::AssertionSuccess();
  }
  if (!fs::exists(path)) return ::testing::AssertionFailure() << "no golden file " << path;
  const std::string golden = read_file(path);
  if (golden == bytes) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < golden.size() && at < bytes.size() && golden[at] == bytes[at]) ++at;
  return ::testing::AssertionFailure() << name << ": " << bytes.size() << " bytes made, " << golden.size()
                                       << " in the golden, first difference at byte " << at;
}

// ======== whole images through the program ========

using PixelAt = std::function<void(int32_t r, int32_t c, std::mt19937& random, uint8_t rgb[3])>;

// A P6 file; the random source is the standard's mt19937, so every build makes the same image.
std::string generated_ppm(int32_t height, int32_t width, const PixelAt& pixel) {
  std::mt19937 random(5);
  std::string bytes = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      uint8_t rgb[3];
      pixel(r, c, random, rgb);
      bytes.append(reinterpret_cast<const char*>(rgb), 3);
    }
  }
  return bytes;
}

uint8_t byte(int32_t value) { return static_cast<uint8_t>(value & 0xFF); }

struct ImageCase {
  const char* name;  // golden/<name>.bin holds its code file
  std::function<std::string()> ppm;
};

const ImageCase image_cases[] = {
    // Smooth ramps: small residuals, few flags, thresholds close together.
    {"gradient", [] {
       return generated_ppm(40, 48, [](int32_t r, int32_t c, std::mt19937&, uint8_t rgb[3]) {
         rgb[0] = byte(r * 6 + c);
         rgb[1] = byte(c * 5);
         rgb[2] = byte(255 - r * 3 - c * 2);
       });
     }},
    // Every sample at random: residuals of every size, the escapes up to the largest.
    {"noise", [] {
       return generated_ppm(24, 32, [](int32_t, int32_t, std::mt19937& random, uint8_t rgb[3]) {
         for (int i = 0; i < 3; ++i) rgb[i] = byte(static_cast<int32_t>(random()));
       });
     }},
    // Each channel 0 or 255: chroma of -255 and 255 side by side, the widest differences.
    {"two-valued", [] {
       return generated_ppm(16, 20, [](int32_t, int32_t, std::mt19937& random, uint8_t rgb[3]) {
         for (int i = 0; i < 3; ++i) rgb[i] = random() % 2 == 0 ? 0 : 255;
       });
     }},
    // Flat areas split by hard vertical and slanted edges, with a little noise: the left
    // neighbour beats the vertical prediction along the edges, so flags are set and cleared.
    {"flat-and-edges", [] {
       return generated_ppm(32, 40, [](int32_t r, int32_t c, std::mt19937& random, uint8_t rgb[3]) {
         const bool right = c >= 13 + r / 3;
         const bool lower = r >= 20;
         const int32_t noise = random() % 8 == 0 ? static_cast<int32_t>(random() % 5) - 2 : 0;
         rgb[0] = byte((right ? 200 : 40) + noise);
         rgb[1] = byte((lower ? 30 : 180) + (c % 9 == 0 ? 60 : 0));
         rgb[2] = byte((right != lower ? 250 : 10) - noise);
       });
     }},
    // Crops of two of the photographs: a smooth area with an edge and a fine texture.
    {"kodak03_crop", [] { return read_file(golden_folder / "kodak03_crop.ppm"); }},
    {"kodak13_crop", [] { return read_file(golden_folder / "kodak13_crop.ppm"); }},
};

class GoldenImages : public ::testing::Test {
 protected:
  RunResult vesk(const std::vector<std::string>& args) { return vesk_test::run_program(args, dir_.path()); }
  fs::path file(const char* name) const { return dir_.path() / name; }

  vesk_test::TempDirectory dir_{"vesk_golden"};
};

TEST_F(GoldenImages, CodeFilesAreTheGoldensAndDecodeToTheImage) {
  for (const ImageCase& c : image_cases) {
    SCOPED_TRACE(c.name);
    const std::string ppm = c.ppm();
    ASSERT_FALSE(ppm.empty());
    write_file(file("in.ppm"), ppm);
    const RunResult encoded = vesk({"-e", "in.ppm", "code.bin"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_TRUE(matches_golden(std::string(c.name) + ".bin", read_file(file("code.bin"))));

    // The golden itself (or, when regenerating, the new file), beside the side files of its
    // image, decodes back to the image.
    if (golden_out() == nullptr) {
      fs::copy_file(golden_folder / (std::string(c.name) + ".bin"), file("code.bin"), fs::copy_options::overwrite_existing);
    }
    const RunResult decoded = vesk({"-d", "code.bin", "out.ppm"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_TRUE(read_file(file("out.ppm")) == ppm) << "the decoded image differs";
    fs::remove(file("out.ppm"));
  }
}

// ======== chroma planes through the level coder ========

using vesk_test::file_contents;
using vesk_test::TempFile;

int16_t chroma(int32_t value) { return static_cast<int16_t>(std::max(-255, std::min(255, value))); }

// A rows by cols plane whose even rows, as the outer level sees them, differ vertically by
// the given values in turn, and whose odd rows mix small residuals, copies of the left
// neighbour (flags), and samples anywhere in the chroma range (escapes).
SamplePlane plane_with_differences(int32_t rows, int32_t cols, const std::vector<int32_t>& differences) {
  SamplePlane plane(static_cast<size_t>(rows * cols));
  std::mt19937 random(9);
  size_t next = 0;
  for (int32_t c = 0; c < cols; ++c) plane[static_cast<size_t>(c)] = chroma(static_cast<int32_t>(random() % 41) - 20);
  for (int32_t r = 2; r < rows; r += 2) {
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t above = plane[static_cast<size_t>((r - 2) * cols + c)];
      const int32_t d = differences[next++ % differences.size()];
      plane[static_cast<size_t>(r * cols + c)] = chroma(above + d <= 255 ? above + d : above - d);
    }
  }
  for (int32_t r = 1; r < rows; r += 2) {
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t above = plane[static_cast<size_t>((r - 1) * cols + c)];
      const int32_t left = c > 0 ? plane[static_cast<size_t>(r * cols + c - 1)] : above;
      const uint32_t kind = random() % 10;
      int32_t x = above + static_cast<int32_t>(random() % 9) - 4;
      if (kind >= 6) x = left;
      if (kind == 9) x = static_cast<int32_t>(random() % 511) - 255;
      plane[static_cast<size_t>(r * cols + c)] = chroma(x);
    }
  }
  return plane;
}

// Differences 0, 3, 6, ... with the given number of pairs each, shuffled the same way in
// every build.
std::vector<int32_t> binned_differences(const std::vector<int32_t>& pairs_per_bin) {
  std::vector<int32_t> differences;
  for (size_t bin = 0; bin < pairs_per_bin.size(); ++bin) {
    differences.insert(differences.end(), static_cast<size_t>(pairs_per_bin[bin]), static_cast<int32_t>(3 * bin));
  }
  std::mt19937 random(4);
  for (size_t i = differences.size(); i > 1; --i) std::swap(differences[i - 1], differences[random() % i]);
  return differences;
}

// Two rows: the one odd row is the last, predicted from the sample above alone and coded
// without flags, so each sample gets exactly the residual chosen for it. Above 255 the
// residuals 70k - 1 and 70k + 1 (k - 1 and k escapes) for every k up to 14; above -255
// the residuals 70k, up to the largest, 1020.
SamplePlane plane_of_every_escape_count() {
  SamplePlane even;
  SamplePlane odd;
  for (int32_t k = 0; k <= 14; ++k) {
    even.insert(even.end(), {255, 255});
    odd.insert(odd.end(), {chroma(255 - 35 * k), chroma(255 - 35 * k - 1)});
  }
  for (int32_t k = 0; k <= 14; ++k) {
    even.push_back(-255);
    odd.push_back(chroma(-255 + 35 * k));
  }
  even.insert(even.end(), {-255, -255, -255});
  odd.insert(odd.end(), {255, 255, -255});
  SamplePlane plane = even;
  plane.insert(plane.end(), odd.begin(), odd.end());
  return plane;
}

struct PlaneCase {
  std::string name;
  int32_t rows;
  int32_t cols;
  SamplePlane plane;
  int32_t outer_threshold_count;
};

std::vector<PlaneCase> plane_cases() {
  std::vector<PlaneCase> cases;
  // Fewer than 100 pairs (16 by 6): no threshold, every context 0.
  cases.push_back({"plane_thresholds0.bin", 34, 6, plane_with_differences(34, 6, {0, 1, 5, 30}), 0});
  // 800 pairs (16 by 50), target 100: count - 1 bins of 100 pairs and one with the rest.
  for (int32_t count = 1; count <= 8; ++count) {
    std::vector<int32_t> bins(static_cast<size_t>(count - 1), 100);
    bins.push_back(800 - 100 * (count - 1));
    cases.push_back({"plane_thresholds" + std::to_string(count) + ".bin", 34, 50,
                     plane_with_differences(34, 50, binned_differences(bins)), count});
  }
  // 810 pairs (15 by 54), target 101: eight bins of 101 pairs learn eight thresholds, and
  // the two pairs above the last are a ninth context, coded with the last model.
  std::vector<int32_t> bins(8, 101);
  bins.push_back(2);
  cases.push_back({"plane_ninth_context.bin", 32, 54, plane_with_differences(32, 54, binned_differences(bins)), 8});
  cases.push_back({"plane_every_escape_count.bin", 2, 48, plane_of_every_escape_count(), 0});
  return cases;
}

class GoldenPlanes : public ::testing::Test {
 protected:
  vesk_test::TempDirectory dir_{"vesk_golden_planes"};
  vesk_test::CurrentDirectory inside_{dir_.path()};
};

TEST_F(GoldenPlanes, LevelStreamsAreTheGoldensAndDecodeToThePlane) {
  for (const PlaneCase& c : plane_cases()) {
    SCOPED_TRACE(c.name);
    const SamplePlane& plane = c.plane;
    const int32_t rows = c.rows;
    TempFile code(std::tmpfile());
    ASSERT_TRUE(code);
    encode_level(plane, code.get(), "code.bin", "side.jpc", rows, c.cols, 1);
    // The outer level codes last, so its thresholds are the ones left.
    EXPECT_EQ(threshold_count, c.outer_threshold_count);
    const std::string made = file_contents(code.get());
    const ::testing::AssertionResult same = matches_golden(c.name, made);
    EXPECT_TRUE(same);
    // A decoder that differs from the encoder of the golden would stop the whole test run.
    if (!same) continue;
    TempFile golden(std::tmpfile());
    ASSERT_TRUE(golden);
    const std::string golden_bytes = golden_out() != nullptr ? made : read_file(golden_folder / c.name);
    std::fwrite(golden_bytes.data(), 1, golden_bytes.size(), golden.get());
    std::rewind(golden.get());
    SamplePlane decoded(plane.size(), 0);
    decode_level(golden.get(), "side.jpc", decoded, rows, c.cols, 1);
    EXPECT_EQ(decoded, plane);
    EXPECT_EQ(std::ftell(golden.get()), static_cast<long>(golden_bytes.size()));
  }
}

}  // namespace
