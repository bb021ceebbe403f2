// pramo: compresses ("e") or restores ("d") a file with the block-sorting file codec.
#include "compress.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

int main(int argc, char** argv)
{
    const char* const usage = "Usage: pramo.exe <option: e/d (encode/decode)> <in_file> <out_file>\n";
    if (argc < 4 || (argv[1][0] != 'e' && argv[1][0] != 'd')) {
        std::fputs(usage, stdout);
        return 1;
    }
    // A write past the file-size limit then fails like one to a full disk, with the message and
    // the temporary output removed, instead of ending the process on the spot.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        if (argv[1][0] == 'e') {
            const double seconds = EncodeFile(argv[2], argv[3]);
            std::printf("Compression finished in %.3f sec\n\n", seconds);
        } else {
            const double seconds = DecodeFile(argv[2], argv[3]);
            std::printf("Deompression finished in %.3f sec\n\n", seconds);
        }
    } catch (const PramoError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("pramo: Can't allocate memory\n", stderr);
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pramo: %s\n", error.what());
        return 1;
    }
    return 0;
}
