// Fuzz target of the code-stream reader: decodes the input and formats the plane as a PGM,
// as "--output-format pnm" does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codestream.h"
#include "pgm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    j2kcoder::format_pgm16(j2kcoder::decode_codestream(bytes));
  } catch (const j2kcoder::Error&) {
    // Main reports it and ends with status 1.
  }
  return 0;
}
