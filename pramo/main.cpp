// pramo: compresses ("e") or restores ("d") a file with the block-sorting file codec.
#include "compress.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
        const bool encoding = argv[1][0] == 'e';
        const RunReport run = encoding ? EncodeFile(argv[2], argv[3]) : DecodeFile(argv[2], argv[3]);
        // When the data went to standard output, the message must not mix with it.
        std::FILE* const report = run.toStandardOutput ? stderr : stdout;
        if (std::fprintf(report, encoding ? "Compression finished in %.3f sec\n\n" : "Deompression finished in %.3f sec\n\n",
                         run.seconds) < 0
            || std::fflush(report) != 0) {
            std::fprintf(stderr, "pramo: cannot write standard %s: %s\n", report == stderr ? "error" : "output",
                         std::strerror(errno));
            return 1;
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
    // Standard output is closed here, where a failure can still be told: an output written
    // through it may only now turn out lost. Never opened counts as no failure.
    if (std::fflush(stdout) != 0 || (close(STDOUT_FILENO) != 0 && errno != EBADF)) {
        std::fprintf(stderr, "pramo: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
