// Lossless JPEG-2000 code streams (raw code streams, not JP2 files) of one 16-bit plane.
#pragma once

#include <cstdint>
#include <vector>

#include "pgm.h"

namespace j2kcoder {

// Codes the plane without loss: reversible 5/3 wavelet, one quality layer, no rate limit.
std::vector<uint8_t> encode_codestream(const Plane& plane);

// Decodes a code stream of one unsigned component of at most 16 bits.
Plane decode_codestream(const std::vector<uint8_t>& codestream);

}  // namespace j2kcoder
