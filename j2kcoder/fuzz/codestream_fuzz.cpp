// Fuzz target of the code-stream reader: decodes the input and formats the plane as a PGM,
// as "--output-format pnm" does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codestream.h"
#include "pgm.h"

namespace {

// The decoder takes a declared plane of up to 9999 x 9999 samples in as many tiles as the bytes
// can hold, and decoding allocates the declared plane and tiles as a real stream of that shape
// needs. The target leaves out streams whose header declares more samples or tiles than these;
// the coder's own streams are single tiles.
constexpr uint64_t max_decoded_samples = uint64_t{1} << 20;
constexpr uint64_t max_tiles = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::optional<j2kcoder::DeclaredSizes> sizes = j2kcoder::read_declared_sizes(bytes);
  if (sizes && (sizes->width * sizes->height > max_decoded_samples || sizes->tiles > max_tiles)) return 0;
  try {
    j2kcoder::format_pgm16(j2kcoder::decode_codestream(bytes, "input"));
  } catch (const j2kcoder::Error&) {
    // Main reports it and ends with status 1.
  }
  return 0;
}
