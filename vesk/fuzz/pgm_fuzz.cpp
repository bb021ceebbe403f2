// Fuzz target of the PGM readers: the 16-bit reader with both offsets vesk uses (the luma plane
// and the bottom chroma planes) and the 8-bit reader.
#include <cstddef>
#include <cstdint>

#include "fatal.h"
#include "main.h"
#include "ppm.h"
#include "scratch_files.h"

namespace {

template <typename Read>
void read_or_stop(Read read) {
  try {
    read();
  } catch (const FatalStop&) {
    // The program ends here with its message and status.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk_fuzz::InScratchFolder scratch;
  vesk_fuzz::write_bytes("image.pgm", data, size);
  int32_t height = 0;
  int32_t width = 0;
  SamplePlane samples;
  BytePlane bytes;
  read_or_stop([&] { read_pgm16("image.pgm", height, width, samples, 0); });
  read_or_stop([&] { read_pgm16("image.pgm", height, width, samples, -256); });
  read_or_stop([&] { read_pgm8("image.pgm", height, width, bytes); });
  return 0;
}
