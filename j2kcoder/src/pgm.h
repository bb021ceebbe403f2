// 16-bit PGM files in the one layout vesk uses: "P5", width, height and 65535 in decimal,
// each followed by a single blank or line feed (a line feed after 65535), then two bytes
// a sample, most significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace j2kcoder {

// The program's one error: a message for the user, caught in Main.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest side of a plane that is coded or decoded: vesk never writes a plane with a side of
// 10000 or more.
constexpr uint32_t max_plane_side = 9999;

// One plane of unsigned 16-bit samples, row-major.
struct Plane {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> samples;
};

// Reads up to `count` bytes of an input into `buffer` and returns how many it read: 0 only at the
// input's end. Throws Error when the input cannot be read.
using ReadFunction = std::function<size_t(uint8_t* buffer, size_t count)>;

// An input's bytes as they arrive, through a buffer.
class ByteReader {
 public:
  explicit ByteReader(ReadFunction read) : read_(std::move(read)) {}

  // The next byte, left in place (peek) or taken (next); false at the end of the input.
  bool peek(uint8_t& byte);
  bool next(uint8_t& byte);
  // Up to `count` bytes, the buffered ones first; 0 only at the end of the input.
  size_t read_some(uint8_t* buffer, size_t count);

 private:
  bool fill();

  ReadFunction read_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
  size_t position_ = 0;
  size_t size_ = 0;
};

// Reads a PGM as its bytes arrive: a header not in this layout ends the read at its first wrong
// byte, a header that declares a side of 10000 or more (max_plane_side) is refused before any
// sample is read, and the samples are kept as they come, never more than the header declares, so a header
// that declares more than follows costs only the bytes present. Bytes after the samples are
// counted and refused. name is used in messages.
Plane read_pgm16(const ReadFunction& read, const std::string& name);

// The same, from a whole file's bytes.
Plane parse_pgm16(const std::vector<uint8_t>& bytes, const std::string& name);

// "P5 <width> <height> 65535\n" followed by the samples.
std::vector<uint8_t> format_pgm16(const Plane& plane);

}  // namespace j2kcoder
