// Fuzz target of the decoder: the input is a compressed file, decoded as "tolva d" decodes it.
#include <cstddef>
#include <cstdint>

#include "FuzzFiles.h"

namespace {

// A stream may declare any image up to 32766 x 32766 pixels. Decoding touches memory only for
// the rows it reaches, but a short stream of a flat image yields tens of thousands of pixels a
// byte, so a large declared image can still cost the memory and time of a real one of its size.
// The target leaves such streams out and keeps to images of at most this many pixels.
constexpr int64_t maxDecodedPixels = int64_t{1} << 18;

bool declaresSmallImage(const std::string& code) {
    try {
        TOLVAImageDecoder stream(code.c_str());
        stream.startStream();
        return int64_t{stream.width} * stream.height <= maxDecodedPixels;
    } catch (const FatalStop&) {
        return true;  // the decoder stops at the same place
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string code = tolvaFuzz::scratchPath("input.tolva");
    static const std::string decoded = tolvaFuzz::scratchPath("decoded.pgm");
    tolvaFuzz::writeBytes(code, data, size);
    if (declaresSmallImage(code)) tolvaFuzz::codeFile(false, code, decoded);
    return 0;
}
