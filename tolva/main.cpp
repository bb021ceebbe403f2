// tolva: codes a greyscale PGM image without loss, or decodes it back.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "OutputFile.h"
#include "TOLVAImageCodec.h"

namespace {

enum class Operation { encode, decode, none };

// Only the first character of the option counts.
Operation operationOf(int argc, char** argv) {
    if (argc <= 2) return Operation::none;
    switch (argv[1][0]) {
        case 'e': return Operation::encode;
        case 'd': return Operation::decode;
        default: return Operation::none;
    }
}

}  // namespace

int main(int argc, char** argv) {
    OutputFile::prepareProcess();
    const Operation operation = operationOf(argc, argv);
    if (operation == Operation::none) {
        std::printf("Usage: tolva.exe <option: e/d (encode/decode)> <in_file(pgm)> <out_file>\n");
        return 1;
    }

    // A damaged stream may declare an image too large for the memory at hand: that is a
    // message and status 1, not an abort.
    try {
        TOLVAImageCodec codec;
        codec.setInputFilename(argv[2]);
        // Without an output name this is the setter's fatal report, before any file is opened.
        codec.setOutputFilename(argc > 3 ? argv[3] : nullptr);
        codec.binaryModeEnabled = true;
        if (operation == Operation::encode)
            codec.encode();
        else
            codec.decode();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tolva: out of memory\n");
        return 1;
    }
    // Standard output is closed here, where a failure can still be told: an output written
    // through it may only now turn out lost. Never opened counts as no failure.
    if (std::fflush(stdout) != 0 || (::close(STDOUT_FILENO) != 0 && errno != EBADF)) {
        std::fprintf(stderr, "tolva: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
