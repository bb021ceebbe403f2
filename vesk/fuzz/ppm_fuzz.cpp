// Fuzz target of the PPM reader. An image that reads and is small enough is then encoded as
// "vesk -e" encodes it, side files included.
#include <cstddef>
#include <cstdint>

#include "fatal.h"
#include "main.h"
#include "ppm.h"
#include "scratch_files.h"

namespace {

constexpr int32_t max_encoded_pixels = 64 * 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk_fuzz::InScratchFolder scratch;
  vesk_fuzz::write_bytes("image.ppm", data, size);
  try {
    BytePlane R, G, B;
    int32_t height = 0;
    int32_t width = 0;
    read_ppm("image.ppm", height, width, R, G, B);
    if (int64_t{height} * width <= max_encoded_pixels) encode_image("image.ppm", "code.bin");
  } catch (const FatalStop&) {
    // The program ends here with its message and status.
  }
  return 0;
}
