// Lossless JPEG-2000 code streams (raw code streams, not JP2 files) of one 16-bit plane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pgm.h"

namespace j2kcoder {

// Codes the plane without loss: reversible 5/3 wavelet, one quality layer, no rate limit.
std::vector<uint8_t> encode_codestream(const Plane& plane);

// The sizes that a code stream's first SIZ segment declares, as the library reads them.
struct DeclaredSizes {
  uint64_t width = 0;  // of the image area
  uint64_t height = 0;
  uint64_t tiles = 0;
  unsigned components = 0;
};

// Empty where the stream does not begin with SOC and a SIZ segment whose sizes the library would
// accept; decoding then refuses the stream.
std::optional<DeclaredSizes> read_declared_sizes(const std::vector<uint8_t>& codestream);

// The library spends about 9 KB on every tile a stream declares, as soon as it reads the main
// header, whatever the tiles hold. A stream may declare one tile for every this many of its
// bytes (at least one tile), so that its tiles cost at most about 9 times its own size.
constexpr uint64_t codestream_bytes_per_tile = 1024;

// Reads a code stream as its bytes arrive: a start that is not SOC and a SIZ segment this decoder
// takes (one component of at most 16 bits, a plane of less than 10000 samples a side) ends the
// read at once; the rest is kept as it comes, up to the input's end, or until more than 1048576
// bytes have come after the stream's end, which is refused. name is used in that message.
std::vector<uint8_t> read_codestream(const ReadFunction& read, const std::string& name);

// Decodes a code stream of one unsigned component of at most 16 bits. A stream that declares a
// plane with a side of 10000 or more (vesk never writes one), more than one component, or more
// tiles than its bytes allow (codestream_bytes_per_tile) is refused before decoding, and so is a
// stream without EOC after its last tile-part, or with bytes after EOC: a joined or extended
// stream, which the library would decode to its first part. name (the input's) is used in the
// message on bytes after the end.
Plane decode_codestream(const std::vector<uint8_t>& codestream, const std::string& name);

}  // namespace j2kcoder
