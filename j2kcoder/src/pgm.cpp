/*
 * Turns 16-bit PGM bytes into a Plane and a Plane back into bytes. Reading pulls everything
 * through one ByteReader: HeaderParser takes the header byte by byte, the sample loop then takes
 * blocks, and a last check looks for leftover bytes. The three steps share the reader's position,
 * so they must run in that order. Malformed input ends in a thrown Error, and parse_pgm16 only
 * wraps a byte vector as a read function for read_pgm16.
 */
#include "pgm.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace j2kcoder {

// Refills only once the buffer is used up, so unread bytes are not overwritten. At the input's end
// both position_ and size_ are 0, and a later call asks read_ again.
bool ByteReader::fill() {
  if (position_ < size_) return true;
  position_ = 0;
  size_ = read_(buffer_.data(), buffer_.size());
  return size_ > 0;
}

bool ByteReader::peek(uint8_t& byte) {
  if (!fill()) return false;
  byte = buffer_[position_];
  return true;
}

bool ByteReader::next(uint8_t& byte) {
  if (!peek(byte)) return false;
  ++position_;
  return true;
}

size_t ByteReader::read_some(uint8_t* buffer, size_t count) {
  if (count == 0) return 0;
  // A request at least as large as the buffer skips the extra copy, but only while nothing is
  // buffered; otherwise bytes would be delivered out of order.
  if (position_ == size_ && count >= buffer_.size()) return read_(buffer, count);
  if (!fill()) return 0;
  const size_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, buffer_.data() + position_, n);
  position_ += n;
  return n;
}

namespace {

[[nodiscard]] bool is_separator(uint8_t c) { return c == 0x20 || c == 0x0A; }

class HeaderParser {
 public:
  HeaderParser(ByteReader& input, const std::string& name) : input_(input), name_(name) {}

  void expect(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
      uint8_t byte = 0;
      if (!input_.next(byte) || byte != static_cast<uint8_t>(*c)) fail();
    }
  }

  void separator() {
    uint8_t byte = 0;
    if (!input_.next(byte) || !is_separator(byte)) fail();
  }

  // A decimal number of at least one digit, refused above 2^31 - 1.
  uint32_t number() {
    uint64_t value = 0;
    int digits = 0;
    uint8_t byte = 0;
    // Peeking leaves the byte that ends the number for the separator() or expect() that follows.
    while (input_.peek(byte) && byte >= '0' && byte <= '9') {
      value = value * 10 + (byte - '0');
      // Checked after each digit, so value is below 2^31 before the next multiplication and cannot
      // overflow 64 bits.
      if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) fail();
      input_.next(byte);
      ++digits;
    }
    if (digits == 0) fail();
    return static_cast<uint32_t>(value);
  }

  [[noreturn]] void fail() const {
    throw Error("\"" + name_ + "\" is not a 16-bit PGM file (P5, maximum value 65535)");
  }

 private:
  ByteReader& input_;
  const std::string& name_;
};

// A file holds one plane: bytes after its samples (a second image joined to it, anything
// appended) would be dropped from the code stream without a word, so they are refused with
// their number, counted as they arrive up to a limit, so that an endless input costs no more.
void refuse_bytes_after_samples(ByteReader& input, const std::string& name) {
  constexpr uint64_t count_limit = uint64_t{1} << 20;
  uint64_t extra = 0;
  uint8_t chunk[65536];
  // Exactly 1048576 extra bytes still get an exact count; the loop stops at the first block that
  // goes past that.
  while (extra <= count_limit) {
    const size_t got = input.read_some(chunk, sizeof chunk);
    if (got == 0) break;
    extra += got;
  }
  if (extra == 0) return;
  const std::string count = extra > count_limit ? "more than " + std::to_string(count_limit) + " bytes follow"
                                                : std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow");
  throw Error("\"" + name + "\": " + count + " the image's samples");
}

}  // namespace

Plane read_pgm16(const ReadFunction& read, const std::string& name) {
  ByteReader input(read);
  HeaderParser parser(input, name);
  parser.expect("P5");
  parser.separator();
  Plane plane;
  plane.width = parser.number();
  parser.separator();
  plane.height = parser.number();
  parser.separator();
  parser.expect("65535\n");
  // Refused before the samples: the decoder refuses such a plane, and its samples would be read
  // and coded for nothing.
  if (plane.width > max_plane_side || plane.height > max_plane_side) {
    throw Error("\"" + name + "\" declares a " + std::to_string(plane.width) + " x " + std::to_string(plane.height) +
                " plane; planes of 10000 samples or more on a side are refused");
  }

  // At most (2^31 - 1)^2 samples, so the byte count fits in 64 bits.
  uint64_t remaining = 2 * (uint64_t{plane.width} * plane.height);
  uint8_t chunk[65536];
  // Kept outside the loop because a read may return an odd number of bytes and split a sample.
  // Blocks 01 and FF 00 05 still give 0x01FF and 0x0005.
  bool has_high_byte = false;
  uint8_t high_byte = 0;
  while (remaining > 0) {
    // Capped at remaining, so bytes after the samples stay in the reader for
    // refuse_bytes_after_samples.
    const size_t got = input.read_some(chunk, static_cast<size_t>(std::min<uint64_t>(remaining, sizeof chunk)));
    if (got == 0) throw Error("\"" + name + "\" ends before all its samples");
    remaining -= got;
    for (size_t i = 0; i < got; ++i) {
      if (has_high_byte) {
        plane.samples.push_back(static_cast<uint16_t>(high_byte << 8 | chunk[i]));
      } else {
        high_byte = chunk[i];
      }
      has_high_byte = !has_high_byte;
    }
  }
  refuse_bytes_after_samples(input, name);
  return plane;
}

Plane parse_pgm16(const std::vector<uint8_t>& bytes, const std::string& name) {
  size_t position = 0;
  return read_pgm16(
      [&](uint8_t* buffer, size_t count) {
        // position never passes bytes.size(), so the subtraction cannot wrap; once all is handed
        // out n is 0, which signals the end.
        const size_t n = std::min(count, bytes.size() - position);
        if (n > 0) std::memcpy(buffer, bytes.data() + position, n);
        position += n;
        return n;
      },
      name);
}

std::vector<uint8_t> format_pgm16(const Plane& plane) {
  const std::string header =
      "P5 " + std::to_string(plane.width) + " " + std::to_string(plane.height) + " 65535\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + 2 * plane.samples.size());
  for (const uint16_t sample : plane.samples) {
    // High byte first, whatever the machine's byte order: 511 becomes 01 FF.
    bytes.push_back(static_cast<uint8_t>(sample >> 8));
    bytes.push_back(static_cast<uint8_t>(sample & 0xFF));
  }
  return bytes;
}

}  // namespace j2kcoder
