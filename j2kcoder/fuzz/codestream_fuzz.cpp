// Fuzz target of the code-stream reader: decodes the input and formats the plane as a PGM,
// as "--output-format pnm" does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codestream.h"
#include "pgm.h"

namespace {

// A code stream may declare a plane of up to 2^32 - 1 by 2^32 - 1 samples cut into up to 65535
// tiles, and decoding allocates the declared plane and tiles as a real stream of that shape
// needs. The target leaves out streams whose image and tile header (SOC, then SIZ) declares more
// samples or tiles than these; the coder's own streams are single tiles.
constexpr uint64_t max_decoded_samples = uint64_t{1} << 20;
constexpr uint64_t max_tiles = 256;

uint64_t big_endian(const uint8_t* bytes) {
  return uint64_t{bytes[0]} << 24 | uint64_t{bytes[1]} << 16 | uint64_t{bytes[2]} << 8 | bytes[3];
}

// The reader skips what it does not know before SIZ, so the first SIZ marker counts.
bool declares_small_plane(const uint8_t* data, size_t size) {
  // The SIZ marker, Lsiz and Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz and
  // YTOsiz, 32 bits each.
  size_t at = 0;
  while (at + 1 < size && !(data[at] == 0xFF && data[at + 1] == 0x51)) ++at;
  if (size - at < 38) return true;
  const uint8_t* fields = data + at + 6;
  const uint64_t x1 = big_endian(fields);
  const uint64_t y1 = big_endian(fields + 4);
  const uint64_t x0 = big_endian(fields + 8);
  const uint64_t y0 = big_endian(fields + 12);
  const uint64_t tile_width = big_endian(fields + 16);
  const uint64_t tile_height = big_endian(fields + 20);
  const uint64_t tile_x0 = big_endian(fields + 24);
  const uint64_t tile_y0 = big_endian(fields + 28);
  if (x1 <= x0 || y1 <= y0 || tile_width == 0 || tile_height == 0 || tile_x0 > x0 || tile_y0 > y0) return true;
  const uint64_t tiles = ((x1 - tile_x0 + tile_width - 1) / tile_width) * ((y1 - tile_y0 + tile_height - 1) / tile_height);
  return (x1 - x0) * (y1 - y0) <= max_decoded_samples && tiles <= max_tiles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!declares_small_plane(data, size)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    j2kcoder::format_pgm16(j2kcoder::decode_codestream(bytes));
  } catch (const j2kcoder::Error&) {
    // Main reports it and ends with status 1.
  }
  return 0;
}
