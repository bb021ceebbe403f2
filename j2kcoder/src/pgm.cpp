/*
 * Turns PGM bytes into a Plane and back. Reading moves one cursor forward through the header, each
 * step throwing Error on the first byte that doesn't fit, and the position it ends at is where the
 * samples begin. Writing emits a header that the reader accepts.
 */
#include "pgm.h"

#include <limits>

namespace j2kcoder {

namespace {

[[nodiscard]] bool is_separator(uint8_t c) { return c == 0x20 || c == 0x0A; }

class HeaderParser {
 public:
  HeaderParser(const std::vector<uint8_t>& bytes, const std::string& name) : bytes_(bytes), name_(name) {}

  void expect(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
      if (position_ >= bytes_.size() || bytes_[position_] != static_cast<uint8_t>(*c)) fail();
      ++position_;
    }
  }

  void separator() {
    if (position_ >= bytes_.size() || !is_separator(bytes_[position_])) fail();
    ++position_;
  }

  // A decimal number of at least one digit, refused above 2^31 - 1.
  uint32_t number() {
    // 64 bits wide, so a value just under the limit times ten plus a digit can't wrap before the
    // check, which runs on each digit.
    uint64_t value = 0;
    const size_t start = position_;
    while (position_ < bytes_.size() && bytes_[position_] >= '0' && bytes_[position_] <= '9') {
      value = value * 10 + (bytes_[position_] - '0');
      if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) fail();
      ++position_;
    }
    if (position_ == start) fail();
    return static_cast<uint32_t>(value);
  }

  size_t position() const { return position_; }

  [[noreturn]] void fail() const {
    throw Error("\"" + name_ + "\" is not a 16-bit PGM file (P5, maximum value 65535)");
  }

 private:
  // Both are references, so the parser must not outlive the arguments it was built from.
  const std::vector<uint8_t>& bytes_;
  const std::string& name_;
  size_t position_ = 0;
};

}  // namespace

Plane parse_pgm16(const std::vector<uint8_t>& bytes, const std::string& name) {
  HeaderParser parser(bytes, name);
  parser.expect("P5");
  parser.separator();
  Plane plane;
  plane.width = parser.number();
  parser.separator();
  plane.height = parser.number();
  parser.separator();
  parser.expect("65535\n");

  const uint64_t count = uint64_t{plane.width} * plane.height;
  const size_t start = parser.position();
  // The cursor never passes the end, so the subtraction can't wrap. Checking before the resize
  // keeps a short file with huge dimensions from allocating them. Surplus bytes are ignored, and a
  // zero side passes with no samples.
  if ((bytes.size() - start) / 2 < count) {
    throw Error("\"" + name + "\" ends before all its samples");
  }
  plane.samples.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < plane.samples.size(); ++i) {
    // Bytes 01 FF give 0x01FF, 511.
    plane.samples[i] = static_cast<uint16_t>(bytes[start + 2 * i] << 8 | bytes[start + 2 * i + 1]);
  }
  return plane;
}

std::vector<uint8_t> format_pgm16(const Plane& plane) {
  const std::string header =
      "P5 " + std::to_string(plane.width) + " " + std::to_string(plane.height) + " 65535\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + 2 * plane.samples.size());
  for (const uint16_t sample : plane.samples) {
    bytes.push_back(static_cast<uint8_t>(sample >> 8));
    bytes.push_back(static_cast<uint8_t>(sample & 0xFF));
  }
  return bytes;
}

}  // namespace j2kcoder
