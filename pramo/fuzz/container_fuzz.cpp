// Fuzz target of the block container reader: the input is a compressed file, decoded as
// "pramo d" decodes it (header, table of coded lengths, then every block).
#include "compress.h"
#include "scratch_files.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string input = pramo_fuzz::ScratchPath("input.pramo");
    static const std::string output = pramo_fuzz::ScratchPath("output");
    pramo_fuzz::WriteBytes(input, data, size);
    try {
        DecodeFile(input, output);
    } catch (const std::exception&) {
        // main reports every error of the run as a message and exit status 1.
    }
    return 0;
}
