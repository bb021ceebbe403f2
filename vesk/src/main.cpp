#include "main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "entropy_coder.h"
#include "fatal.h"
#include "output_file.h"
#include "ppm.h"
#include "shell.h"
#include "work_folder.h"

int32_t image_height = 0;
int32_t image_width = 0;
int32_t pixel_count = 0;

std::array<int32_t, 8> context_thresholds{};
int32_t threshold_count = 0;

// ======== command line and coding runs ========

namespace {

constexpr uint32_t level_buffer_size = 10485760;  // code buffer of every level's stream

// The side files of an encoding, in the user's folder under these names; the coder writes and
// reads them under the same names in the run's work folder.
const std::vector<std::string> side_files = {"coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"};

// Where decode_image keeps each restored chroma quarter between its check and its decoding.
const std::string restored_quarters[] = {"restored_U0.pgm", "restored_V0.pgm"};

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

// The PGM and PPM writers stop at 10000 pixels a side, so no plane of that size was coded.
void refuse_unwritable_size(int32_t height, int32_t width, const std::string& what) {
  if (!(width < 10000 && height < 10000)) {
    fatal_error(what + " is " + std::to_string(width) + " by " + std::to_string(height) +
                " pixels; vesk codes only images below 10000 pixels a side");
  }
}

// The luma plane gives the image size, declared by its side file's header and restored by the
// coder; each is refused unless the chroma coder and the writers can take it.
void refuse_luma_size(int32_t height, int32_t width) {
  const std::string what = "the luma plane of " + quoted(side_files[0]);
  refuse_uncodable_size(height, width, what);
  refuse_unwritable_size(height, width, what);
}

// A code file is its four streams and nothing else: what follows them (a second code file
// joined to it, anything appended) would never be decoded.
void refuse_bytes_after_streams(uint64_t extra, const std::string& code_name) {
  if (extra != 0) {
    fatal_error(quoted(code_name) + ": " + std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") +
                " the code file's four streams");
  }
}

struct stat identity_of(std::FILE* file, const std::string& name) {
  struct stat identity {};
  if (::fstat(::fileno(file), &identity) != 0) fatal_error("cannot open " + quoted(name) + ": " + std::strerror(errno));
  return identity;
}

void open_output(OutputFile& output, const std::string& name, const struct stat& input) {
  if (!output.open(name, &input)) fatal_error("cannot create " + quoted(name) + ": " + output.reason());
}

// An encoding replaces the side-file entries of the user's folder, so neither its input image
// nor its code file may be one of them.
void refuse_side_file_names(const WorkFolder& work, const std::string& image_name, const struct stat& image,
                            const OutputFile& code_file, const std::string& code_name) {
  for (const std::string& side_file : side_files) {
    struct stat entry {};
    const bool exists = ::fstatat(AT_FDCWD, side_file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && entry.st_dev == image.st_dev && entry.st_ino == image.st_ino) {
      fatal_error(quoted(image_name) + " is also the side file " + quoted(side_file) +
                  " that this run replaces; use another name");
    }
    if ((exists && code_file.is(entry)) || code_file.renames_into(work.user_folder(), side_file)) {
      fatal_error(quoted(code_name) + " is also the side file " + quoted(side_file) +
                  " that this run replaces; use another name");
    }
  }
}

// A report line is the run's result: one that cannot be written ends the run with status 1.
void check_report_written(std::FILE* stream, int printed) {
  if (printed < 0 || std::fflush(stream) != 0) {
    fatal_error(std::string("cannot write standard ") + (stream == stderr ? "error" : "output") + ": " +
                std::strerror(errno));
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
  check_report_written(stdout, std::printf("average bbp = %2.4f\n",
                                           static_cast<double>(sum) * 8.0 / image_height / image_width / 24.0));
}

// The exit status of the command line. Started without arguments, vesk runs the test series;
// any other count but three is taken for a mistyped command and only shows the usage, since the
// series would replace the side files of the folder's encoding.
int run_command_line(int argc, char** argv) {
  if (argc <= 1) {
    run_test_series();
    return 0;
  }
  if (argc != 4) {
    usage(argv[0]);
    return 1;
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
    check_report_written(stdout, std::printf("%s, PSNR = %f\n", argv[3], static_cast<double>(psnr)));
  } else {
    usage(argv[0]);
  }
  return 0;
}

}  // namespace

int vesk_main(int argc, char** argv) {
  install_signal_handlers();
  int status = 0;
  try {
    status = run_command_line(argc, argv);
  } catch (const std::bad_alloc&) {
    fatal_error("out of memory");
  } catch (const std::exception& error) {
    fatal_error(error.what());
  }
  // Standard output is closed here, where a failure can still be told: an output written
  // through it may only now turn out lost. Never opened counts as no failure.
  if (std::fflush(stdout) != 0 || (::close(STDOUT_FILENO) != 0 && errno != EBADF)) {
    fatal_error(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return status;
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
  FileHandle image_file = open_file(image_name, "rb");
  const struct stat image = identity_of(image_file.get(), image_name);
  read_ppm(image_file.get(), image_name, height, width, R, G, B);
  image_file.reset();
  refuse_uncodable_size(height, width, quoted(image_name));
  // Everything that can be known is decided before the coding starts, so that a refused run
  // leaves the folders as they were: the size the PGM writer would stop on, the coder, the
  // code file and the side files it will replace.
  VESK_CHECK(width < 10000 && height < 10000, "width<10000 && height<10000");
  set_image_size(height, width);
  check_coder_found();
  OutputFile code_file;
  open_output(code_file, code_name, image);
  WorkFolder work;
  work.check_replaceable(side_files);
  refuse_side_file_names(work, image_name, image, code_file, code_name);
  const bool report_to_standard_error = code_file.goes_to_standard_output();

  SamplePlane Y(static_cast<size_t>(pixel_count));
  SamplePlane U(static_cast<size_t>(pixel_count));
  SamplePlane V(static_cast<size_t>(pixel_count));
  rct_transform(R, G, B, Y, U, V, pixel_count, 1);

  work.enter();
  write_pgm16("Y.pgm", image_height, image_width, Y, 0);
  run_coder({"--input", "Y.pgm", "--output", "coded_Y.jpc", "--output-format", "jpc"});
  del("Y.pgm");
  int32_t total = file_size("coded_Y.jpc");
  total += encode_level(U, code_file.file(), code_name, "coded_U0.jpc", image_height, image_width, 1, image_name);
  total += encode_level(V, code_file.file(), code_name, "coded_V0.jpc", image_height, image_width, 1, image_name);
  work.leave();

  // The code file's last bytes are written out before the folder is locked, so that a pipe that
  // takes them slowly neither keeps the lock nor holds back a stop.
  if (std::fflush(code_file.file()) != 0) fatal_error("cannot write " + quoted(code_name) + ": " + std::strerror(errno));
  // The side files, then the code file (see put_files_in_place): a run that decodes meanwhile
  // sees the earlier set or this one, and a failure puts the earlier files back.
  WorkFolder::ReplacedFile replaced;
  replaced.name = code_name;
  const bool replaces = code_file.replaced_entry(replaced.folder, replaced.entry, replaced.file);
  if (replaces) code_file.expect_earlier_moved_away();
  WorkFolder::CommitFailure failure;
  if (!work.put_files_in_place(side_files, replaces ? &replaced : nullptr, [&] { return code_file.commit(); },
                               failure)) {
    std::string message = (failure.name.empty() ? "cannot write " + quoted(code_name)
                                                : "cannot replace " + quoted(failure.name)) +
                          ": " + failure.reason;
    if (!work.kept_entries().empty()) {
      message += "; the earlier files that could not be put back are kept:";
      const char* separator = " ";
      for (const auto& [entry, name] : work.kept_entries()) {
        message += separator + quoted(entry) + " for " + quoted(name);
        separator = ", ";
      }
    }
    fatal_error(message);
  }
  std::FILE* const report = report_to_standard_error ? stderr : stdout;
  check_report_written(report, std::fprintf(report, "Total bpp = %2.4f\n",
                                            static_cast<double>(total) / image_height / image_width * 8.0));
  return total;
}

void decode_image(const std::string& code_name, const std::string& image_name) {
  check_coder_found();
  // The code file is opened with the side files, so that all four come from one encoding.
  WorkFolder work;
  FileHandle code_file;
  // The code file against its length, and the plane sizes that the side files' headers declare
  // against each other, before the side files are copied and before the coder first runs: a
  // damaged or mismatched set costs no copy and no decoding.
  int32_t height = 0;
  int32_t width = 0;
  const auto check_set = [&](const std::vector<int>& opened) {
    refuse_bytes_after_streams(check_streams(code_file.get(), 4, level_buffer_size), code_name);
    side_file_plane_size(side_files[0], opened[0], height, width);
    refuse_luma_size(height, width);
    for (size_t plane = 0; plane < 2; ++plane) {
      check_side_file_plane(side_files[plane + 1], opened[plane + 1], height, width, 1);
    }
  };
  const std::vector<struct stat> sides =
      work.take_files(side_files, [&] { code_file = open_file(code_name, "rb"); }, check_set);
  const struct stat code = identity_of(code_file.get(), code_name);
  OutputFile image_file;
  open_output(image_file, image_name, code);
  for (size_t i = 0; i < side_files.size(); ++i) {
    if (image_file.is(sides[i])) {
      fatal_error("cannot create " + quoted(image_name) + ": the output file is the side file " + quoted(side_files[i]));
    }
  }

  work.enter();
  run_coder({"--input", "coded_Y.jpc", "--output", "rec_Y.pgm", "--output-format", "pnm"});
  // The restored luma plane gives the image size. It and the two restored quarters are checked
  // against each other before any plane is allocated.
  read_pgm16_size("rec_Y.pgm", height, width);
  refuse_luma_size(height, width);
  for (size_t plane = 0; plane < 2; ++plane) {
    restore_bottom_plane(side_files[plane + 1], restored_quarters[plane], height, width, 1);
  }

  SamplePlane Y;
  read_pgm16("rec_Y.pgm", height, width, Y, 0);
  del("rec_Y.pgm");
  set_image_size(height, width);

  BytePlane R(static_cast<size_t>(pixel_count));
  BytePlane G(static_cast<size_t>(pixel_count));
  BytePlane B(static_cast<size_t>(pixel_count));
  SamplePlane U(static_cast<size_t>(pixel_count));
  SamplePlane V(static_cast<size_t>(pixel_count));
  decode_level(code_file.get(), side_files[1], U, image_height, image_width, 1, restored_quarters[0]);
  decode_level(code_file.get(), side_files[2], V, image_height, image_width, 1, restored_quarters[1]);
  code_file.reset();
  work.leave();

  rct_transform(R, G, B, Y, U, V, pixel_count, -1);
  write_ppm(image_file, image_name, image_height, image_width, R, G, B);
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

struct LumaChroma {
  int32_t y, u, v;
};

// A byte keeps the low 8 bits of its value.
struct Colour {
  uint8_t r, g, b;
};

// The weights 87/256, 169/256, 86/256 and 29/256 are exact binary fractions, so each
// weighted sum is exact and only the rounding decides.
LumaChroma rct_forward_pixel(int32_t r, int32_t g, int32_t b) {
  const int32_t u = b - round_half_away(0.33984375 * r + 0.66015625 * g);
  const int32_t v = r - g;
  const int32_t y = g + round_half_away(0.3359375 * v + 0.11328125 * u);
  return {y, u, v};
}

// Each step undoes a forward step with the bytes already restored.
Colour rct_inverse_pixel(int32_t y, int32_t u, int32_t v) {
  VESK_CHECK(0 <= y && y <= 255, "0<=Y[i] && Y[i]<=255");
  const uint8_t g = static_cast<uint8_t>(y - round_half_away(0.3359375 * v + 0.11328125 * u));
  const uint8_t r = static_cast<uint8_t>(v + g);
  const uint8_t b = static_cast<uint8_t>(u + round_half_away(0.33984375 * r + 0.66015625 * g));
  return {r, g, b};
}

LumaChroma irrational_forward_pixel(int32_t r, int32_t g, int32_t b) {
  const int32_t w = r + round_half_away(0.44949 * g + 0.282561 * b);
  const int32_t v = round_half_away(0.408248 * w + 0.292893 * b) - g;
  const int32_t u = -b - round_half_away(0.317837 * v - 0.57735 * w);
  const int32_t y = w + round_half_away(0.156597 * v + 0.507306 * u);
  return {y, u, v};
}

Colour irrational_inverse_pixel(int32_t y, int32_t u, int32_t v) {
  const int32_t w = y - round_half_away(0.156597 * v + 0.507306 * u);
  const uint8_t b = static_cast<uint8_t>(-u - round_half_away(0.317837 * v - 0.57735 * w));
  const uint8_t g = static_cast<uint8_t>(round_half_away(0.408248 * w + 0.292893 * b) - v);
  const uint8_t r = static_cast<uint8_t>(w - round_half_away(0.44949 * g + 0.282561 * b));
  return {r, g, b};
}

// Runs a pixel transform over the first n pixels in the direction asked for.
template <typename Forward, typename Inverse>
void transform_planes(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y, SamplePlane& U,
                      SamplePlane& V, int32_t n, int32_t direction, Forward forward, Inverse inverse) {
  const size_t count = checked_transform_count(R, G, B, Y, U, V, n);
  if (direction == 1) {
    for (size_t i = 0; i < count; ++i) {
      const LumaChroma s = forward(R[i], G[i], B[i]);
      Y[i] = static_cast<int16_t>(s.y);
      U[i] = static_cast<int16_t>(s.u);
      V[i] = static_cast<int16_t>(s.v);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      const Colour c = inverse(Y[i], U[i], V[i]);
      R[i] = c.r;
      G[i] = c.g;
      B[i] = c.b;
    }
  }
}

}  // namespace

void rct_transform(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y, SamplePlane& U,
                   SamplePlane& V, int32_t n, int32_t direction) {
  transform_planes(R, G, B, Y, U, V, n, direction, rct_forward_pixel, rct_inverse_pixel);
}

void rct_transform_irrational(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y,
                              SamplePlane& U, SamplePlane& V, int32_t n, int32_t direction) {
  transform_planes(R, G, B, Y, U, V, n, direction, irrational_forward_pixel, irrational_inverse_pixel);
}

// ======== hierarchical chroma coder ========

namespace {

constexpr uint32_t residual_symbols = 71;
constexpr int32_t escape_symbol = 70;
// The largest residual two chroma samples (-255 to 255) can give, 2 x 510 = 1020, takes
// 14 escapes; a stream that asks for more is damaged.
constexpr int32_t max_escapes = 14;
// Left neighbour of a level's first sample, below every chroma value.
constexpr int32_t first_left_neighbour = -515;
// The left neighbour must predict better than the vertical prediction by more than this.
constexpr int32_t flag_margin = 3;
// "U0.pgm" holds every sample plus 256, so chroma -255 to 255 is stored as 1 to 511.
constexpr int32_t bottom_offset = -256;
constexpr size_t histogram_bins = 512;
constexpr const char* bottom_plane_file = "U0.pgm";
constexpr const char* restored_bottom_plane_file = "rec_U0.pgm";

[[nodiscard]] size_t sample_count(int32_t rows, int32_t cols) {
  return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

// floor(s / 2): the vertical prediction rounds toward minus infinity (-3 gives -2).
[[nodiscard]] constexpr int32_t floor_half(int32_t s) { return s >= 0 ? s / 2 : (s - 1) / 2; }

void check_plane_holds(size_t plane_size, int32_t rows, int32_t cols, const char* what) {
  if (rows < 0 || cols < 0 || plane_size < sample_count(rows, cols)) {
    fatal_error(std::string(what) + ": the plane holds fewer than " + std::to_string(rows) + " by " +
                std::to_string(cols) + " samples");
  }
}

// A level splits its rows into even and odd ones, so it needs at least one of each.
void check_level_shape(size_t plane_size, int32_t rows, int32_t cols) {
  if (rows < 2 || cols < 1) {
    fatal_error("a chroma level of " + std::to_string(rows) + " by " + std::to_string(cols) +
                " samples cannot be coded");
  }
  check_plane_holds(plane_size, rows, cols, "chroma level");
}

// The planes of one level: the even rows (handed down), the odd rows (coded in this
// level's stream) and the flags of the odd samples.
struct LevelPlanes {
  int32_t h = 0;  // rows of each half
  int32_t cols = 0;
  SamplePlane even;
  SamplePlane odd;
  std::vector<uint8_t> flags;

  LevelPlanes(int32_t rows, int32_t columns)
      : h(rows / 2), cols(columns), odd(sample_count(h, cols)), flags(sample_count(h, cols), 0) {}
};

LevelPlanes split_rows(const SamplePlane& plane, int32_t rows, int32_t cols) {
  LevelPlanes level(rows, cols);
  level.even.resize(sample_count(level.h, cols));
  for (int32_t r = 0; r < level.h; ++r) {
    const auto even_row = plane.begin() + static_cast<long>(sample_count(2 * r, cols));
    const auto odd_row = even_row + cols;
    std::copy(even_row, even_row + cols, level.even.begin() + static_cast<long>(sample_count(r, cols)));
    std::copy(odd_row, odd_row + cols, level.odd.begin() + static_cast<long>(sample_count(r, cols)));
  }
  return level;
}

void interleave_rows(const LevelPlanes& level, SamplePlane& output) {
  const int32_t cols = level.cols;
  for (int32_t r = 0; r < level.h; ++r) {
    const auto even_row = level.even.begin() + static_cast<long>(sample_count(r, cols));
    const auto odd_row = level.odd.begin() + static_cast<long>(sample_count(r, cols));
    auto out = output.begin() + static_cast<long>(sample_count(2 * r, cols));
    std::copy(even_row, even_row + cols, out);
    std::copy(odd_row, odd_row + cols, out + cols);
  }
}

// The coder and the nine models of one level's stream, all starting uniform.
struct LevelCoder {
  EntropyCoder coder;
  std::array<AdaptiveSymbolModel, 8> symbol_models;
  AdaptiveBitModel flag_model;
  // quantise_context of every difference the level's even samples can have, worked out
  // once from the thresholds the level has just learnt.
  std::array<uint8_t, histogram_bins> context_of_difference{};

  LevelCoder() {
    for (AdaptiveSymbolModel& model : symbol_models) model.set_symbol_count(residual_symbols);
    coder.set_buffer(level_buffer_size);
    for (size_t d = 0; d < histogram_bins; ++d) {
      context_of_difference[d] = static_cast<uint8_t>(quantise_context(0, static_cast<int32_t>(d)));
    }
  }

  // Eight learnt thresholds can give a ninth context; it shares the last model.
  AdaptiveSymbolModel& model(int32_t context) {
    return symbol_models[static_cast<size_t>(std::min<int32_t>(context, 7))];
  }
};

// What encoder and decoder both know about the odd sample at (r, c), r < h - 1, before
// it is coded.
struct Neighbourhood {
  int32_t left;       // the sample before it in the level's row-major order
  int32_t vertical;   // from the even samples above and below
  int32_t context;
  bool carries_flag;  // a flag bit is coded when the left or upper neighbour's flag is set
};

// The training refused differences of 512 or more, so the context table covers them all.
inline Neighbourhood neighbourhood(const LevelPlanes& level, const LevelCoder& stream, int32_t r, int32_t c) {
  const size_t i = sample_count(r, level.cols) + static_cast<size_t>(c);
  const int32_t a = level.even[i];
  const int32_t b = level.even[i + static_cast<size_t>(level.cols)];
  Neighbourhood n{};
  n.left = i == 0 ? first_left_neighbour : level.odd[i - 1];
  n.vertical = floor_half(a + b + 1);
  n.context = stream.context_of_difference[static_cast<size_t>(std::abs(a - b))];
  n.carries_flag = (c >= 1 && level.flags[i - 1] != 0) ||
                   (r >= 1 && level.flags[i - static_cast<size_t>(level.cols)] != 0);
  return n;
}

// The flag is always judged against the vertical prediction, whichever prediction coded x.
[[nodiscard]] uint8_t left_predicts_better(int32_t x, const Neighbourhood& n) {
  return std::abs(x - n.left) + flag_margin < std::abs(x - n.vertical) ? 1 : 0;
}

void encode_odd_rows(LevelPlanes& level, LevelCoder& stream) {
  const int32_t h = level.h;
  const int32_t cols = level.cols;
  for (int32_t r = 0; r + 1 < h; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      const size_t i = sample_count(r, cols) + static_cast<size_t>(c);
      const Neighbourhood n = neighbourhood(level, stream, r, c);
      const int32_t x = level.odd[i];
      level.flags[i] = left_predicts_better(x, n);
      int32_t prediction = n.vertical;
      int32_t context = n.context;
      if (n.carries_flag) {
        stream.coder.encode(level.flags[i], stream.flag_model);
        if (level.flags[i] != 0) {
          prediction = n.left;
          context = 0;
        }
      }
      encode_escaped(stream.coder, map_residual(x, prediction), stream.model(context));
    }
  }
  // The last odd row has no even row below: the sample above predicts it alone.
  const size_t last = sample_count(h - 1, cols);
  for (int32_t c = 0; c < cols; ++c) {
    const int32_t a = level.even[last + static_cast<size_t>(c)];
    const int32_t x = level.odd[last + static_cast<size_t>(c)];
    encode_escaped(stream.coder, map_residual(x, a), stream.model(quantise_context(a, a)));
  }
}

void decode_odd_rows(LevelPlanes& level, LevelCoder& stream) {
  const int32_t h = level.h;
  const int32_t cols = level.cols;
  for (int32_t r = 0; r + 1 < h; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      const size_t i = sample_count(r, cols) + static_cast<size_t>(c);
      const Neighbourhood n = neighbourhood(level, stream, r, c);
      int32_t prediction = n.vertical;
      int32_t context = n.context;
      if (n.carries_flag && stream.coder.decode(stream.flag_model) != 0) {
        prediction = n.left;
        context = 0;
      }
      const int32_t x = unmap_residual(decode_escaped(stream.coder, stream.model(context)), prediction);
      level.odd[i] = static_cast<int16_t>(x);
      level.flags[i] = left_predicts_better(level.odd[i], n);
    }
  }
  const size_t last = sample_count(h - 1, cols);
  for (int32_t c = 0; c < cols; ++c) {
    const int32_t a = level.even[last + static_cast<size_t>(c)];
    const int32_t v = decode_escaped(stream.coder, stream.model(quantise_context(a, a)));
    level.odd[last + static_cast<size_t>(c)] = static_cast<int16_t>(unmap_residual(v, a));
  }
}

// Every level's stream must fit its code buffer, which the image's size and content decide:
// a code that outgrows it says so, rather than sounding like a damaged file.
std::string too_large_for_stream_buffer(const std::string& image_name) {
  const std::string image = image_name.empty() ? "the image" : quoted(image_name);
  return image + " is too large or too noisy for the code file's stream buffer: a chroma stream needs more than " +
         std::to_string(level_buffer_size) + " bytes";
}

// The bottom level's even rows go through the JPEG-2000 coder into the side file.
int32_t encode_bottom_level(const SamplePlane& even, int32_t h, int32_t cols,
                            const std::string& side_file) {
  write_pgm16(bottom_plane_file, h, cols, even, bottom_offset);
  // j2kcoder --input U0.pgm --output <side file> --output-format jpc
  run_coder({"--input", bottom_plane_file, "--output", side_file, "--output-format", "jpc"});
  del(bottom_plane_file);
  return file_size(side_file);
}

// The rows and columns of the bottom level's even plane when a rows x cols plane is coded at
// level: every level keeps half the rows and hands them down transposed.
void bottom_plane_size(int32_t rows, int32_t cols, int32_t level, int32_t& h, int32_t& bottom_cols) {
  for (; level >= 1; --level) {
    const int32_t half = rows / 2;
    rows = cols;
    cols = half;
  }
  h = rows / 2;
  bottom_cols = cols;
}

// A side file's plane of width by height samples where the bottom level needs cols by h.
void refuse_other_bottom_plane(const std::string& side_file, int32_t height, int32_t width, int32_t h,
                               int32_t cols) {
  if (height != h || width != cols) {
    fatal_error("\"" + side_file + "\" holds a plane of " + std::to_string(width) + " by " +
                std::to_string(height) + " samples where the image needs " + std::to_string(cols) + " by " +
                std::to_string(h) + "; the side files belong to another image");
  }
}

// Checks the restored plane's size (from its header and its length) before its samples are read.
void check_bottom_plane(const std::string& restored, const std::string& side_file, int32_t h, int32_t cols) {
  int32_t height = 0;
  int32_t width = 0;
  read_pgm16_size(restored, height, width);
  refuse_other_bottom_plane(side_file, height, width, h, cols);
}

// The bottom level's even plane, from the restored plane kept by restore_bottom_plane or, when
// there is none, from the side file through the coder.
SamplePlane decode_bottom_level(const std::string& side_file, const std::string& restored, int32_t h,
                                int32_t cols) {
  std::string plane_file = restored;
  if (plane_file.empty()) {
    // j2kcoder --input <side file> --output rec_U0.pgm --output-format pnm
    run_coder({"--input", side_file, "--output", restored_bottom_plane_file, "--output-format", "pnm"});
    plane_file = restored_bottom_plane_file;
  }
  check_bottom_plane(plane_file, side_file, h, cols);
  int32_t height = 0;
  int32_t width = 0;
  SamplePlane even;
  read_pgm16(plane_file, height, width, even, bottom_offset);
  del(plane_file);
  return even;
}

void decode_levels(std::FILE* code_file, const std::string& side_file, const std::string& restored,
                   SamplePlane& output, int32_t rows, int32_t cols, int32_t level) {
  check_level_shape(output.size(), rows, cols);
  LevelPlanes planes(rows, cols);
  const int32_t h = planes.h;
  if (level >= 1) {
    planes.even.assign(sample_count(h, cols), 0);
    decode_levels(code_file, side_file, restored, planes.even, cols, h, level - 1);
    transpose_in_place(planes.even, cols, h);
  } else {
    planes.even = decode_bottom_level(side_file, restored, h, cols);
  }
  // The decoder learns the thresholds from the same even samples as the encoder.
  train_context_thresholds(planes.even, h, cols);
  LevelCoder stream;
  stream.coder.read_code_from_file(code_file);
  decode_odd_rows(planes, stream);
  interleave_rows(planes, output);
}

}  // namespace

int32_t encode_level(const SamplePlane& plane, std::FILE* code_file, const std::string& code_name,
                     const std::string& side_file, int32_t rows, int32_t cols, int32_t level,
                     const std::string& image_name) {
  check_level_shape(plane.size(), rows, cols);
  LevelPlanes planes = split_rows(plane, rows, cols);
  const int32_t h = planes.h;
  int32_t sub = 0;
  if (level >= 1) {
    // The next level splits what are columns here.
    transpose_in_place(planes.even, h, cols);
    sub = encode_level(planes.even, code_file, code_name, side_file, cols, h, level - 1, image_name);
    transpose_in_place(planes.even, cols, h);
  } else {
    sub = encode_bottom_level(planes.even, h, cols, side_file);
  }
  train_context_thresholds(planes.even, h, cols);
  LevelCoder stream;
  stream.coder.set_overflow_message(too_large_for_stream_buffer(image_name));
  stream.coder.start_encoder();
  encode_odd_rows(planes, stream);
  return sub + static_cast<int32_t>(stream.coder.write_code_to_file(code_file, code_name));
}

void decode_level(std::FILE* code_file, const std::string& side_file, SamplePlane& output,
                  int32_t rows, int32_t cols, int32_t level, const std::string& restored) {
  decode_levels(code_file, side_file, restored, output, rows, cols, level);
}

void restore_bottom_plane(const std::string& side_file, const std::string& restored, int32_t rows, int32_t cols,
                          int32_t level) {
  // j2kcoder --input <side file> --output rec_U0.pgm --output-format pnm
  run_coder({"--input", side_file, "--output", restored_bottom_plane_file, "--output-format", "pnm"});
  int32_t h = 0;
  int32_t bottom_cols = 0;
  bottom_plane_size(rows, cols, level, h, bottom_cols);
  check_bottom_plane(restored_bottom_plane_file, side_file, h, bottom_cols);
  if (std::rename(restored_bottom_plane_file, restored.c_str()) != 0) {
    fatal_error("cannot rename \"" + std::string(restored_bottom_plane_file) + "\": " + std::strerror(errno));
  }
}

void check_side_file_plane(const std::string& side_file, int descriptor, int32_t rows, int32_t cols, int32_t level) {
  int32_t h = 0;
  int32_t bottom_cols = 0;
  bottom_plane_size(rows, cols, level, h, bottom_cols);
  int32_t height = 0;
  int32_t width = 0;
  side_file_plane_size(side_file, descriptor, height, width);
  refuse_other_bottom_plane(side_file, height, width, h, bottom_cols);
}

void transpose_in_place(SamplePlane& plane, int32_t a, int32_t b) {
  check_plane_holds(plane.size(), a, b, "transposition");
  const SamplePlane old(plane.begin(), plane.begin() + static_cast<long>(sample_count(a, b)));
  for (int32_t i = 0; i < a; ++i) {
    for (int32_t j = 0; j < b; ++j) {
      plane[sample_count(j, a) + static_cast<size_t>(i)] = old[sample_count(i, b) + static_cast<size_t>(j)];
    }
  }
}

SamplePlane transposed_copy(const SamplePlane& plane, int32_t a, int32_t b) {
  check_plane_holds(plane.size(), a, b, "transposition");
  SamplePlane copy(plane.begin(), plane.begin() + static_cast<long>(sample_count(a, b)));
  transpose_in_place(copy, a, b);
  return copy;
}

// ======== context thresholds and residual symbols ========

int32_t map_residual(int32_t x, int32_t p) {
  const int32_t d = x - p;
  return d >= 0 ? 2 * d : -2 * d - 1;
}

int32_t unmap_residual(int32_t v, int32_t p) {
  return v % 2 != 0 ? p - (v + 1) / 2 : p + v / 2;
}

void encode_escaped(EntropyCoder& coder, int32_t v, AdaptiveSymbolModel& model) {
  while (v >= escape_symbol) {
    coder.encode(static_cast<uint32_t>(escape_symbol), model);
    v -= escape_symbol;
  }
  coder.encode(static_cast<uint32_t>(v), model);
}

int32_t decode_escaped(EntropyCoder& coder, AdaptiveSymbolModel& model) {
  int32_t total = 0;
  int32_t escapes = 0;
  uint32_t symbol = coder.decode(model);
  while (symbol == static_cast<uint32_t>(escape_symbol)) {
    if (++escapes > max_escapes) coder_error("more than 14 escapes for one residual: the code is damaged");
    total += escape_symbol;
    symbol = coder.decode(model);
  }
  return total + static_cast<int32_t>(symbol);
}

int32_t quantise_context(int32_t a, int32_t b) {
  const int32_t d = std::abs(a - b);
  for (int32_t i = 0; i < threshold_count; ++i) {
    if (d <= context_thresholds[static_cast<size_t>(i)]) return i;
  }
  return threshold_count;
}

// Each context gathers about an eighth of the vertical pairs: a threshold closes whenever
// the pairs counted since the last one reach the target.
int32_t train_context_thresholds(const SamplePlane& plane, int32_t rows, int32_t cols) {
  check_plane_holds(plane.size(), rows, cols, "threshold training");
  std::array<int32_t, histogram_bins> histogram{};
  for (int32_t q = 0; q + 1 < rows; ++q) {
    const size_t row = sample_count(q, cols);
    for (int32_t c = 0; c < cols; ++c) {
      const size_t i = row + static_cast<size_t>(c);
      const size_t d = static_cast<size_t>(std::abs(plane[i] - plane[i + static_cast<size_t>(cols)]));
      // Chroma samples differ by at most 510; more means a damaged code file or side file.
      if (d >= histogram_bins) {
        fatal_error("chroma samples that differ by " + std::to_string(d) +
                    ": the code file and the side files do not belong together");
      }
      ++histogram[d];
    }
  }
  const int32_t pairs = rows > 1 ? (rows - 1) * cols : 0;
  // Every threshold takes at least target pairs and 9 x target exceeds the pairs, so at
  // most 8 thresholds arise.
  const int32_t target = std::max(pairs / 8, 100);
  int32_t accumulated = 0;
  int32_t count = 0;
  for (size_t bin = 0; bin < histogram_bins; ++bin) {
    accumulated += histogram[bin];
    if (accumulated >= target) {
      context_thresholds[static_cast<size_t>(count)] = static_cast<int32_t>(bin);
      ++count;
      accumulated = 0;
    }
  }
  threshold_count = count;
  return count;
}

int32_t quantise_gradient4(int32_t a, int32_t b) {
  const int32_t d = std::abs(a - b);
  if (d <= 1) return 0;
  if (d <= 2) return 1;
  if (d <= 4) return 2;
  return 3;
}

int32_t min_of(const std::vector<int32_t>& values) {
  const size_t count = pixel_count < 1 ? 1 : static_cast<size_t>(pixel_count);
  if (values.size() < count) fatal_error("min_of: the array holds fewer than pixel_count entries");
  return *std::min_element(values.begin(), values.begin() + static_cast<long>(count));
}

void ls_predict(const int16_t* first_triple_a, const int16_t* pair_a, const int16_t* second_triple_a,
                const int16_t* first_triple_g, const int16_t* pair_g, const int16_t* second_triple_g,
                int32_t& prediction) {
  constexpr size_t samples = 7;
  // The seven samples of one plane: a triple, the pair's base, the other triple.
  const auto fit_samples = [](const int16_t* first, const int16_t* pair, const int16_t* second) {
    const int16_t values[samples] = {first[0], first[1], first[2], pair[0], second[0], second[1], second[2]};
    std::array<float, samples> fit{};
    for (size_t i = 0; i < samples; ++i) fit[i] = static_cast<float>(values[i]);
    return fit;
  };
  std::array<float, samples> x = fit_samples(first_triple_a, pair_a, second_triple_a);
  std::array<float, samples> g = fit_samples(first_triple_g, pair_g, second_triple_g);
  // Every intermediate is single precision, as the fit was defined.
  float x_sum = 0.0f;
  float g_sum = 0.0f;
  for (size_t i = 0; i < samples; ++i) {
    x_sum += x[i];
    g_sum += g[i];
  }
  const float x_mean = x_sum / 7.0f;
  const float g_mean = g_sum / 7.0f;
  float sxx = 0.0f;
  float sgg = 0.0f;
  float sxg = 0.0f;
  for (size_t i = 0; i < samples; ++i) {
    x[i] -= x_mean;
    g[i] -= g_mean;
    sxx += x[i] * x[i];
    sgg += g[i] * g[i];
    sxg += x[i] * g[i];
  }
  const float denominator = std::sqrt(sxx * sgg);
  // A zero denominator makes r not a number, which never passes the test.
  if (!(sgg > 0.0f) || !(denominator > 0.0f)) return;
  const float r = sxg / denominator;
  if (!(std::fabs(r) > 0.9)) return;
  const float slope = sxg / sgg;
  const float t = static_cast<float>(pair_g[1] - pair_g[0]) * slope + static_cast<float>(pair_a[0]);
  prediction = round_half_away(static_cast<double>(t));
}
