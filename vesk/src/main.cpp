#include "main.h"

#include <cmath>
#include <new>

#include "fatal.h"
#include "ppm.h"
#include "shell.h"

int32_t image_height = 0;
int32_t image_width = 0;
int32_t pixel_count = 0;

std::array<int32_t, 8> context_thresholds{};
int32_t threshold_count = 0;

// ======== command line and coding runs ========

namespace {

void set_image_size(int32_t height, int32_t width) {
  image_height = height;
  image_width = width;
  pixel_count = height * width;
}

// The two levels of the chroma coder split the rows, then the columns, into even and odd
// halves, so both dimensions must be even and at least 2.
[[nodiscard]] bool chroma_levels_can_code(int32_t height, int32_t width) {
  return height >= 2 && width >= 2 && height % 2 == 0 && width % 2 == 0;
}

void refuse_uncodable_size(int32_t height, int32_t width, const std::string& what) {
  if (!chroma_levels_can_code(height, width)) {
    fatal_error(what + " is " + std::to_string(width) + " by " + std::to_string(height) +
                " pixels; vesk codes only even widths and heights of at least 2");
  }
}

// The built-in test run: encodes kodak01 to kodak24 and prints the average bits per pixel,
// with the height and width of the last image.
void run_test_series() {
  std::string image_name = "../data/kodak/kodak00.ppm";
  std::string code_name = "../data/kodak/kodak00.bin";
  int64_t sum = 0;
  for (int32_t n = 1; n <= 24; ++n) {
    image_name[19] = code_name[19] = static_cast<char>('0' + n / 10);
    image_name[20] = code_name[20] = static_cast<char>('0' + n % 10);
    sum += encode_image(image_name, code_name);
  }
  std::printf("average bbp = %2.4f\n", static_cast<double>(sum) * 8.0 / image_height / image_width / 24.0);
}

void run_command_line(int argc, char** argv) {
  if (argc != 4) {
    run_test_series();
    return;
  }
  // Only the first two characters count: -encode encodes. A lone hyphen ends at its
  // terminating zero, so option[1] is always readable here.
  const char* option = argv[1];
  const bool hyphen = option[0] == '-';
  if (hyphen && option[1] == 'e') {
    encode_image(argv[2], argv[3]);
  } else if (hyphen && option[1] == 'd') {
    decode_image(argv[2], argv[3]);
  } else if (hyphen && option[1] == 'c') {
    const float psnr = psnr_ppm(argv[2], argv[3]);
    std::printf("%s, PSNR = %f\n", argv[3], static_cast<double>(psnr));
  } else {
    usage(argv[0]);
  }
}

}  // namespace

int vesk_main(int argc, char** argv) {
  try {
    run_command_line(argc, argv);
  } catch (const std::bad_alloc&) {
    fatal_error("out of memory");
  }
  return 0;
}

void usage(const char* program_name) {
  std::printf("Usage : %s -e input.ppm code.bin\n", program_name);
  std::printf("        %s -d code.bin output.ppm\n", program_name);
  std::printf("        %s -c intput.ppm output.ppm\n", program_name);
}

int32_t file_size(const std::string& name) {
  FileHandle file = open_file(name, "rb");
  if (std::fseek(file.get(), 0, SEEK_END) != 0) fatal_error("cannot measure \"" + name + "\"");
  const long size = std::ftell(file.get());
  if (size < 0 || size > INT32_MAX) fatal_error("cannot measure \"" + name + "\"");
  return static_cast<int32_t>(size);
}

int32_t encode_image(const std::string& image_name, const std::string& code_name) {
  BytePlane R, G, B;
  int32_t height = 0;
  int32_t width = 0;
  read_ppm(image_name, height, width, R, G, B);
  refuse_uncodable_size(height, width, "\"" + image_name + "\"");
  set_image_size(height, width);

  SamplePlane Y(static_cast<size_t>(pixel_count));
  SamplePlane U(static_cast<size_t>(pixel_count));
  SamplePlane V(static_cast<size_t>(pixel_count));
  rct_transform(R, G, B, Y, U, V, pixel_count, 1);

  write_pgm16("Y.pgm", image_height, image_width, Y, 0);
  run_coder({"--input", "Y.pgm", "--output", "coded_Y.jpc", "--output-format", "jpc"});
  del("Y.pgm");

  FileHandle code_file = open_file(code_name, "wb");
  int32_t total = file_size("coded_Y.jpc");
  total += encode_level(U, code_file.get(), "coded_U0.jpc", image_height, image_width, 1);
  total += encode_level(V, code_file.get(), "coded_V0.jpc", image_height, image_width, 1);
  close_written_file(code_file, code_name);

  std::printf("Total bpp = %2.4f\n", static_cast<double>(total) / image_height / image_width * 8.0);
  return total;
}

void decode_image(const std::string& code_name, const std::string& image_name) {
  run_coder({"--input", "coded_Y.jpc", "--output", "rec_Y.pgm", "--output-format", "pnm"});
  SamplePlane Y;
  int32_t height = 0;
  int32_t width = 0;
  read_pgm16("rec_Y.pgm", height, width, Y, 0);
  del("rec_Y.pgm");
  refuse_uncodable_size(height, width, "the luma plane of \"coded_Y.jpc\"");
  set_image_size(height, width);

  BytePlane R(static_cast<size_t>(pixel_count));
  BytePlane G(static_cast<size_t>(pixel_count));
  BytePlane B(static_cast<size_t>(pixel_count));
  SamplePlane U(static_cast<size_t>(pixel_count));
  SamplePlane V(static_cast<size_t>(pixel_count));

  FileHandle code_file = open_file(code_name, "rb");
  decode_level(code_file.get(), "coded_U0.jpc", U, image_height, image_width, 1);
  decode_level(code_file.get(), "coded_V0.jpc", V, image_height, image_width, 1);
  code_file.reset();

  rct_transform(R, G, B, Y, U, V, pixel_count, -1);
  write_ppm(image_name, image_height, image_width, R, G, B);
}

// ======== reversible colour transform ========

namespace {

// Halves away from zero: 0 for 0, else sign(t) times the integer part of |t| + 0.5, all in
// double precision (84.5 gives 85, -0.5 gives -1).
[[nodiscard]] int32_t round_half_away(double t) {
  if (t == 0.0) return 0;
  const int32_t magnitude = static_cast<int32_t>(std::fabs(t) + 0.5);
  return t > 0.0 ? magnitude : -magnitude;
}

// Number of pixels to transform, refused when a plane is shorter.
size_t checked_transform_count(const BytePlane& R, const BytePlane& G, const BytePlane& B,
                               const SamplePlane& Y, const SamplePlane& U, const SamplePlane& V,
                               int32_t n) {
  const size_t count = n < 0 ? 0 : static_cast<size_t>(n);
  if (R.size() < count || G.size() < count || B.size() < count || Y.size() < count ||
      U.size() < count || V.size() < count) {
    fatal_error("colour transform of more pixels than its planes hold");
  }
  return count;
}

// The weights 87/256, 169/256, 86/256 and 29/256 are exact binary fractions, so each
// weighted sum is exact and only the rounding decides.
void rct_forward(const BytePlane& R, const BytePlane& G, const BytePlane& B, SamplePlane& Y,
                 SamplePlane& U, SamplePlane& V, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t r = R[i];
    const int32_t g = G[i];
    const int32_t b = B[i];
    const int32_t u = b - round_half_away(0.33984375 * r + 0.66015625 * g);
    const int32_t v = r - g;
    const int32_t y = g + round_half_away(0.3359375 * v + 0.11328125 * u);
    Y[i] = static_cast<int16_t>(y);
    U[i] = static_cast<int16_t>(u);
    V[i] = static_cast<int16_t>(v);
  }
}

// Each step undoes a forward step with the bytes already restored; a byte keeps the low
// 8 bits of its value.
void rct_inverse(BytePlane& R, BytePlane& G, BytePlane& B, const SamplePlane& Y,
                 const SamplePlane& U, const SamplePlane& V, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    VESK_CHECK(0 <= Y[i] && Y[i] <= 255, "0<=Y[i] && Y[i]<=255");
    const int32_t u = U[i];
    const int32_t v = V[i];
    const uint8_t g = static_cast<uint8_t>(Y[i] - round_half_away(0.3359375 * v + 0.11328125 * u));
    const uint8_t r = static_cast<uint8_t>(v + g);
    const uint8_t b = static_cast<uint8_t>(u + round_half_away(0.33984375 * r + 0.66015625 * g));
    R[i] = r;
    G[i] = g;
    B[i] = b;
  }
}

void irrational_forward(const BytePlane& R, const BytePlane& G, const BytePlane& B, SamplePlane& Y,
                        SamplePlane& U, SamplePlane& V, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t r = R[i];
    const int32_t g = G[i];
    const int32_t b = B[i];
    const int32_t w = r + round_half_away(0.44949 * g + 0.282561 * b);
    const int32_t v = round_half_away(0.408248 * w + 0.292893 * b) - g;
    const int32_t u = -b - round_half_away(0.317837 * v - 0.57735 * w);
    const int32_t y = w + round_half_away(0.156597 * v + 0.507306 * u);
    Y[i] = static_cast<int16_t>(y);
    U[i] = static_cast<int16_t>(u);
    V[i] = static_cast<int16_t>(v);
  }
}

void irrational_inverse(BytePlane& R, BytePlane& G, BytePlane& B, const SamplePlane& Y,
                        const SamplePlane& U, const SamplePlane& V, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t u = U[i];
    const int32_t v = V[i];
    const int32_t w = Y[i] - round_half_away(0.156597 * v + 0.507306 * u);
    const uint8_t b = static_cast<uint8_t>(-u - round_half_away(0.317837 * v - 0.57735 * w));
    const uint8_t g = static_cast<uint8_t>(round_half_away(0.408248 * w + 0.292893 * b) - v);
    const uint8_t r = static_cast<uint8_t>(w - round_half_away(0.44949 * g + 0.282561 * b));
    R[i] = r;
    G[i] = g;
    B[i] = b;
  }
}

}  // namespace

void rct_transform(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y, SamplePlane& U,
                   SamplePlane& V, int32_t n, int32_t direction) {
  const size_t count = checked_transform_count(R, G, B, Y, U, V, n);
  if (direction == 1) {
    rct_forward(R, G, B, Y, U, V, count);
  } else {
    rct_inverse(R, G, B, Y, U, V, count);
  }
}

void rct_transform_irrational(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y,
                              SamplePlane& U, SamplePlane& V, int32_t n, int32_t direction) {
  const size_t count = checked_transform_count(R, G, B, Y, U, V, n);
  if (direction == 1) {
    irrational_forward(R, G, B, Y, U, V, count);
  } else {
    irrational_inverse(R, G, B, Y, U, V, count);
  }
}

// ======== hierarchical chroma coder ========
