// 16-bit PGM files in the one layout vesk uses: "P5", width, height and 65535 in decimal,
// each followed by a single blank or line feed (a line feed after 65535), then two bytes
// a sample, most significant first.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace j2kcoder {

// The program's one error: a message for the user, caught in Main.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One plane of unsigned 16-bit samples, row-major.
struct Plane {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> samples;
};

// Parses a whole file's bytes; name is used in messages.
Plane parse_pgm16(const std::vector<uint8_t>& bytes, const std::string& name);

// "P5 <width> <height> 65535\n" followed by the samples.
std::vector<uint8_t> format_pgm16(const Plane& plane);

}  // namespace j2kcoder
