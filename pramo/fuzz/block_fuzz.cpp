// Fuzz target of the block decoder: the input is one bare block stream (no container), run
// back through the block coder, the zero-run and inversion-frequencies stages and the inverse
// transform, as every block of a container is.
#include "compress.h"
#include "scratch_files.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string input = pramo_fuzz::ScratchPath("input.block");
    static const std::string output = pramo_fuzz::ScratchPath("output");
    pramo_fuzz::WriteBytes(input, data, size);
    try {
        TCompress compress;
        compress.SetInputName(input);
        compress.SetOutputName(output);
        compress.Decode();
    } catch (const std::exception&) {
        // main reports every error of the run as a message and exit status 1.
    }
    return 0;
}
