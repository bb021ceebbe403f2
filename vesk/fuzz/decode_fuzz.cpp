// Fuzz target of decoding: one input is split into the code file and the side files (see
// scratch_files.h), then decoded as "vesk -d code.bin decoded.ppm" decodes, with the side files
// standing for the planes that the JPEG-2000 coder restores.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fatal.h"
#include "main.h"
#include "scratch_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk_fuzz::InScratchFolder scratch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view separator(vesk_fuzz::piece_separator);
  size_t start = 0;
  for (const char* name : vesk_fuzz::decode_files) {
    std::remove(name);
    if (start > input.size()) continue;
    size_t end = input.find(separator, start);
    if (end == std::string_view::npos) end = input.size();
    vesk_fuzz::write_bytes(name, data + start, end - start);
    start = end + separator.size();
  }
  try {
    decode_image("code.bin", "decoded.ppm");
  } catch (const FatalStop&) {
    // The program ends here with its message and status.
  }
  return 0;
}
