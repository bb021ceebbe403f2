#include "ppm.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fatal.h"
#include "output_file.h"

namespace {

// What tells the three kinds of file apart: the second letter and the maximum value, with
// the texts of the checks that guard them.
struct NetpbmFormat {
  char letter;
  const char* letters_check;
  const char* max_value;  // as it must follow the height, line feed included
  const char* max_value_check;
};

constexpr NetpbmFormat kPpm{'6', "fgetc(fp)=='P' && fgetc(fp)=='6'", "255\n",
                            "fgetc(fp)=='2' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)==0x0A"};
constexpr NetpbmFormat kPgm8{'5', "fgetc(fp)=='P' && fgetc(fp)=='5'", "255\n",
                             "fgetc(fp)=='2' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)==0x0A"};
constexpr NetpbmFormat kPgm16{'5', "fgetc(fp)=='P' && fgetc(fp)=='5'", "65535\n",
                              "fgetc(fp)=='6' && fgetc(fp)=='5' && fgetc(fp)=='5' && "
                              "fgetc(fp)=='3' && fgetc(fp)=='5' && fgetc(fp)==0x0A"};

[[nodiscard]] bool is_separator(int c) { return c == 0x20 || c == 0x0A; }

// Pixel count of a header, refused when the product leaves signed 32 bits.
size_t checked_pixel_count(int64_t height, int64_t width, const std::string& name) {
  const int64_t pixels = height * width;
  if (pixels > std::numeric_limits<int32_t>::max()) {
    fatal_error(quoted(name) + ": image size does not fit 32 bits");
  }
  return static_cast<size_t>(pixels);
}

[[nodiscard]] bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads decimal digits up to the terminating blank or line feed. Any other byte is refused, as
// a Netpbm reader refuses it, rather than taken as a digit: "1:" is no width of 20.
int32_t read_dimension(std::FILE* fp, const std::string& name, const char* what) {
  int64_t value = 0;
  for (;;) {
    const int b = std::fgetc(fp);
    if (b == EOF) fatal_error(quoted(name) + ": the file ends inside the image header");
    if (is_separator(b)) return static_cast<int32_t>(value);
    if (!is_digit(b)) {
      fatal_error(quoted(name) + ": the " + what + " in the image header holds a byte other than a digit");
    }
    value = value * 10 + (b - '0');
    if (value > std::numeric_limits<int32_t>::max()) fatal_error(quoted(name) + ": image size does not fit 32 bits");
  }
}

// Compares the next bytes in turn with text; the first mismatch ends the comparison.
[[nodiscard]] bool next_bytes_are(std::FILE* fp, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    if (std::fgetc(fp) != static_cast<unsigned char>(*c)) return false;
  }
  return true;
}

struct Header {
  int32_t height;
  int32_t width;
  size_t pixels;
};

Header read_header(std::FILE* fp, const NetpbmFormat& format, const std::string& name) {
  // The second letter is read only when the first is 'P'.
  const bool letters_ok = std::fgetc(fp) == 'P' && std::fgetc(fp) == format.letter;
  VESK_CHECK(letters_ok, format.letters_check);
  const int c = std::fgetc(fp);
  VESK_CHECK(c == 0x20 || c == 0x0A, "c==0x20 || c==0x0A");
  Header header{};
  header.width = read_dimension(fp, name, "width");
  header.height = read_dimension(fp, name, "height");
  VESK_CHECK(next_bytes_are(fp, format.max_value), format.max_value_check);
  header.pixels = checked_pixel_count(header.height, header.width, name);
  return header;
}

// A file holds one image: bytes after its samples (a second image joined to it, anything
// appended) would be lost to the coding without a word, so they are refused with their number:
// that of a regular file from its size, that of a pipe or a device counted as they arrive, up to
// a limit, so that an endless input costs no more than the limit.
void refuse_bytes_after_samples(std::FILE* fp, const std::string& name) {
  const long samples_end = std::ftell(fp);
  if (std::fgetc(fp) == EOF) {
    if (std::ferror(fp)) fatal_error("cannot read " + quoted(name) + ": " + std::strerror(errno));
    return;
  }
  struct stat status {};
  std::string extra;
  if (samples_end >= 0 && ::fstat(::fileno(fp), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size > samples_end) {
    const auto count = static_cast<uint64_t>(status.st_size - samples_end);
    extra = std::to_string(count) + (count == 1 ? " byte follows" : " bytes follow");
  } else {
    constexpr uint64_t kCountLimit = uint64_t{1} << 20;
    std::array<uint8_t, 65536> chunk;
    uint64_t count = 1;
    while (count <= kCountLimit) {
      const size_t got = std::fread(chunk.data(), 1, chunk.size(), fp);
      if (got == 0) break;
      count += got;
    }
    extra = count > kCountLimit ? "more than " + std::to_string(kCountLimit) + " bytes follow"
                                : std::to_string(count) + (count == 1 ? " byte follows" : " bytes follow");
  }
  fatal_error(quoted(name) + ": " + extra + " the image's samples");
}

// Reads exactly count bytes, and refuses any that follow them. The buffer grows with what
// arrives, so a header that claims a huge image costs no more memory than the file holds.
std::vector<uint8_t> read_samples(std::FILE* fp, size_t count, const std::string& name) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> bytes;
  while (bytes.size() < count) {
    const size_t start = bytes.size();
    const size_t wanted = std::min(kChunk, count - start);
    bytes.resize(start + wanted);
    const size_t got = std::fread(bytes.data() + start, 1, wanted, fp);
    if (got < wanted) {
      fatal_error(quoted(name) + ": the file ends before all its samples");
    }
  }
  refuse_bytes_after_samples(fp, name);
  return bytes;
}

// Writes the letters and a blank, checks the size (so a refused size leaves the file behind,
// holding those bytes), then the rest of the header.
void write_header(FileHandle& file, const std::string& name, char letter, int32_t height, int32_t width,
                  const char* max_value) {
  std::fprintf(file.get(), "P%c ", letter);
  if (!(width < 10000 && height < 10000)) {
    close_written_file(file, name);
    VESK_CHECK(false, "width<10000 && height<10000");
  }
  std::fprintf(file.get(), "%d %d %s", width, height, max_value);
}

void write_samples(std::FILE* file, const std::vector<uint8_t>& bytes, const std::string& name) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    fatal_error("cannot write " + quoted(name) + ": " + std::strerror(errno));
  }
}

// Number of samples a writer takes from its planes (dimensions below 10000 by now).
size_t writer_pixel_count(int32_t height, int32_t width, size_t plane_size) {
  const size_t pixels = static_cast<size_t>(height < 0 ? 0 : height) * static_cast<size_t>(width < 0 ? 0 : width);
  if (plane_size < pixels) fatal_error("plane smaller than the image it is written as");
  return pixels;
}

// PSNR from the summed squares over sample_count samples: x = sum / n / 255 / 255 [/ 3] in
// double precision rounded to float, then 10 * log10(1 / x) with the logarithm rounded to
// float before the multiplication. No samples at all count as identical images.
float psnr_from_sum(float sum, size_t pixels, double planes) {
  if (pixels == 0) return std::numeric_limits<float>::infinity();
  const float x = static_cast<float>(static_cast<double>(sum) / static_cast<double>(pixels) / 255.0 /
                                     255.0 / planes);
  const float log_ratio = static_cast<float>(std::log10(1.0 / static_cast<double>(x)));
  return 10.0f * log_ratio;
}

void require_same_size(int32_t height_a, int32_t width_a, int32_t height_b, int32_t width_b,
                       const std::string& name_a, const std::string& name_b) {
  if (height_a != height_b || width_a != width_b) {
    fatal_error("images " + quoted(name_a) + " and " + quoted(name_b) + " differ in size");
  }
}

}  // namespace

FileHandle open_file(const std::string& name, const char* mode) {
  // Close-on-exec ("e"): no coder that the run starts inherits the file.
  FileHandle file(std::fopen(name.c_str(), (std::string(mode) + "e").c_str()));
  if (!file) {
    const bool writing = mode[0] == 'w';
    fatal_error(std::string(writing ? "cannot create " : "cannot open ") + quoted(name) + ": " +
                std::strerror(errno));
  }
  return file;
}

void close_written_file(FileHandle& file, const std::string& name) {
  const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
  const int saved_errno = errno;
  const bool closed = std::fclose(file.release()) == 0;
  if (!flushed || !closed) {
    fatal_error("cannot write " + quoted(name) + ": " + std::strerror(flushed ? errno : saved_errno));
  }
}

namespace {

std::vector<uint8_t> ppm_samples(int32_t height, int32_t width, const BytePlane& R, const BytePlane& G,
                                 const BytePlane& B) {
  const size_t pixels = writer_pixel_count(height, width, std::min({R.size(), G.size(), B.size()}));
  std::vector<uint8_t> bytes(3 * pixels);
  for (size_t i = 0; i < pixels; ++i) {
    bytes[3 * i] = R[i];
    bytes[3 * i + 1] = G[i];
    bytes[3 * i + 2] = B[i];
  }
  return bytes;
}

}  // namespace

void write_ppm(const std::string& name, int32_t height, int32_t width, const BytePlane& R,
               const BytePlane& G, const BytePlane& B) {
  FileHandle file = open_file(name, "wb");
  write_header(file, name, '6', height, width, "255\n");
  write_samples(file.get(), ppm_samples(height, width, R, G, B), name);
  close_written_file(file, name);
}

void write_ppm(OutputFile& output, const std::string& name, int32_t height, int32_t width,
               const BytePlane& R, const BytePlane& G, const BytePlane& B) {
  VESK_CHECK(width < 10000 && height < 10000, "width<10000 && height<10000");
  std::fprintf(output.file(), "P6 %d %d 255\n", width, height);
  write_samples(output.file(), ppm_samples(height, width, R, G, B), name);
  if (!output.commit()) {
    fatal_error("cannot write " + quoted(name) + ": " + std::strerror(errno));
  }
}

void write_pgm16(const std::string& name, int32_t height, int32_t width, const SamplePlane& samples,
                 int32_t offset) {
  FileHandle file = open_file(name, "wb");
  write_header(file, name, '5', height, width, "65535\n");
  const size_t pixels = writer_pixel_count(height, width, samples.size());
  std::vector<uint8_t> bytes(2 * pixels);
  for (size_t i = 0; i < pixels; ++i) {
    // For 0..32767 these are the high byte and the remainder of s / 256; any other value
    // is stored as its 16-bit two's complement, which the reader turns back exactly.
    const uint16_t s = static_cast<uint16_t>(samples[i] - offset);
    bytes[2 * i] = static_cast<uint8_t>(s >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(s & 0xFF);
  }
  write_samples(file.get(), bytes, name);
  close_written_file(file, name);
}

void write_pgm8(const std::string& name, int32_t height, int32_t width, const BytePlane& bytes) {
  FileHandle file = open_file(name, "wb");
  write_header(file, name, '5', height, width, "255\n");
  const size_t pixels = writer_pixel_count(height, width, bytes.size());
  write_samples(file.get(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pixels)), name);
  close_written_file(file, name);
}

void read_ppm(const std::string& name, int32_t& height, int32_t& width, BytePlane& R, BytePlane& G,
              BytePlane& B) {
  FileHandle file = open_file(name, "rb");
  read_ppm(file.get(), name, height, width, R, G, B);
}

void read_ppm(std::FILE* file, const std::string& name, int32_t& height, int32_t& width, BytePlane& R,
              BytePlane& G, BytePlane& B) {
  const Header header = read_header(file, kPpm, name);
  const std::vector<uint8_t> bytes = read_samples(file, 3 * header.pixels, name);
  R.assign(header.pixels, 0);
  G.assign(header.pixels, 0);
  B.assign(header.pixels, 0);
  for (size_t i = 0; i < header.pixels; ++i) {
    R[i] = bytes[3 * i];
    G[i] = bytes[3 * i + 1];
    B[i] = bytes[3 * i + 2];
  }
  height = header.height;
  width = header.width;
}

void read_pgm16(const std::string& name, int32_t& height, int32_t& width, SamplePlane& samples,
                int32_t offset) {
  FileHandle file = open_file(name, "rb");
  const Header header = read_header(file.get(), kPgm16, name);
  const std::vector<uint8_t> bytes = read_samples(file.get(), 2 * header.pixels, name);
  samples.assign(header.pixels, 0);
  for (size_t i = 0; i < header.pixels; ++i) {
    const uint32_t value = uint32_t{bytes[2 * i]} * 256 + bytes[2 * i + 1];
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(value + static_cast<uint32_t>(offset)));
  }
  height = header.height;
  width = header.width;
}

void read_pgm16_size(const std::string& name, int32_t& height, int32_t& width) {
  FileHandle file = open_file(name, "rb");
  const Header header = read_header(file.get(), kPgm16, name);
  const long samples_start = std::ftell(file.get());
  const long end = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
  if (samples_start < 0 || end < samples_start) fatal_error("cannot measure " + quoted(name));
  const uint64_t sample_bytes = static_cast<uint64_t>(end - samples_start);
  if (sample_bytes != 2 * uint64_t{header.pixels}) {
    fatal_error(quoted(name) + ": the file holds " + std::to_string(sample_bytes) +
                " bytes of samples where its header declares " + std::to_string(header.width) + " by " +
                std::to_string(header.height) + " samples");
  }
  height = header.height;
  width = header.width;
}

void read_pgm8(const std::string& name, int32_t& height, int32_t& width, BytePlane& bytes) {
  FileHandle file = open_file(name, "rb");
  const Header header = read_header(file.get(), kPgm8, name);
  bytes = read_samples(file.get(), header.pixels, name);
  height = header.height;
  width = header.width;
}

float psnr_ppm(const std::string& name_a, const std::string& name_b) {
  int32_t height_a = 0, width_a = 0, height = 0, width = 0;
  BytePlane Ra, Ga, Ba, Rb, Gb, Bb;
  read_ppm(name_a, height_a, width_a, Ra, Ga, Ba);
  read_ppm(name_b, height, width, Rb, Gb, Bb);
  require_same_size(height_a, width_a, height, width, name_a, name_b);
  const size_t pixels = Rb.size();
  float sum = 0.0f;
  for (size_t i = 0; i < pixels; ++i) {
    const int32_t dr = Ra[i] - Rb[i];
    const int32_t dg = Ga[i] - Gb[i];
    const int32_t db = Ba[i] - Bb[i];
    sum = sum + static_cast<float>(dr * dr);
    sum = sum + static_cast<float>(dg * dg);
    sum = sum + static_cast<float>(db * db);
  }
  return psnr_from_sum(sum, pixels, 3.0);
}

float psnr_pgm16(const std::string& name_a, const std::string& name_b, int32_t offset) {
  int32_t height_a = 0, width_a = 0, height = 0, width = 0;
  SamplePlane a, b;
  read_pgm16(name_a, height_a, width_a, a, offset);
  read_pgm16(name_b, height, width, b, offset);
  require_same_size(height_a, width_a, height, width, name_a, name_b);
  float sum = 0.0f;
  for (size_t i = 0; i < b.size(); ++i) {
    const int64_t d = int64_t{a[i]} - int64_t{b[i]};  // up to 65535, so the square needs 64 bits
    sum = sum + static_cast<float>(d * d);
  }
  return psnr_from_sum(sum, b.size(), 1.0);
}
