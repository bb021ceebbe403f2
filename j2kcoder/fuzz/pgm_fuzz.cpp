// Fuzz target of the 16-bit PGM reader. A plane that reads and is small enough is then coded
// into a code stream, as "--output-format jpc" does.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "codestream.h"
#include "pgm.h"

namespace {

constexpr size_t max_encoded_samples = 64 * 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const j2kcoder::Plane plane = j2kcoder::parse_pgm16(bytes, "input.pgm");
    if (plane.samples.size() <= max_encoded_samples) j2kcoder::encode_codestream(plane);
  } catch (const j2kcoder::Error&) {
    // Main reports it and ends with status 1.
  }
  return 0;
}
