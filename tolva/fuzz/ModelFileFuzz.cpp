// Fuzz target of the model-file reader: the input is a model file. A model set that is taken
// over must still code without loss, so a small fixed image is encoded with it and decoded
// with the same model file.
#include <cstddef>
#include <cstdint>

#include "FuzzFiles.h"

namespace {

// Flat areas of two grey values (binary mode) beside gradients and noise (continuous mode).
std::string writeReferenceImage() {
    const std::string path = tolvaFuzz::scratchPath("reference.pgm");
    PixelPlane plane(24, 16);
    uint32_t noise = 5;
    for (int32_t y = 0; y < plane.height; ++y) {
        for (int32_t x = 0; x < plane.width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int value = x < 8 ? ((x + y) % 5 == 0 ? 200 : 40) : x < 16 ? 10 * x + 3 * y : static_cast<int>(noise >> 24);
            plane.at(x, y) = static_cast<uint8_t>(value);
        }
    }
    if (writePGMImage(path.c_str(), &plane) != 0) tolvaFuzz::ScratchFolder::fail(path.c_str());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string reference = writeReferenceImage();
    static const std::string model = tolvaFuzz::scratchPath("input.model");
    static const std::string code = tolvaFuzz::scratchPath("reference.tolva");
    static const std::string decoded = tolvaFuzz::scratchPath("decoded.pgm");
    tolvaFuzz::writeBytes(model, data, size);

    if (tolvaFuzz::codeFile(true, reference, code, model))
        tolvaFuzz::requireLosslessDecode(reference, code, decoded, model);
    return 0;
}
