// Lossless JPEG-2000 code streams (raw code streams, not JP2 files) of one 16-bit plane.
#pragma once

#include <cstdint>
#include <optional>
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

// Empty where the stream holds no SIZ segment whose sizes the library would accept; it then
// refuses the stream itself.
std::optional<DeclaredSizes> read_declared_sizes(const std::vector<uint8_t>& codestream);

// Decodes a code stream of one unsigned component of at most 16 bits. A stream that declares a
// plane with a side of 10000 or more (vesk never writes one), more than one component, or more
// tiles than its bytes can hold is refused before decoding.
Plane decode_codestream(const std::vector<uint8_t>& codestream);

}  // namespace j2kcoder
