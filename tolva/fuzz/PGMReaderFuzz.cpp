// Fuzz target of the PGM readers: the input is a PGM file, read by both image records and
// encoded as "tolva e" encodes it; whatever encodes must decode to the same image.
#include <cstddef>
#include <cstdint>

#include "FuzzFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = tolvaFuzz::scratchPath("image.pgm");
    static const std::string code = tolvaFuzz::scratchPath("image.tolva");
    static const std::string decoded = tolvaFuzz::scratchPath("decoded.pgm");
    tolvaFuzz::writeBytes(image, data, size);
    std::remove(code.c_str());

    IntImage wide;
    wide.readPGM(image.c_str());
    if (tolvaFuzz::codeFile(true, image, code)) tolvaFuzz::requireLosslessDecode(image, code, decoded);
    return 0;
}
