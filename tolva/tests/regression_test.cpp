// The inputs that fuzzing found faults with, kept in regression/<fuzz target>/: each one goes
// through the program as a user runs it, on the path its fuzz target fed it, and the run must end
// cleanly: status 0, or status 1 after a message on standard error, never a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::readFile;
using testfiles::TempDir;

using testfiles::ProgramRun;
using testfiles::runTolva;

void expectCleanEnd(const ProgramRun& run) {
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << ", stderr: " << run.err;
    if (run.status == 1) {
        EXPECT_FALSE(run.err.empty()) << "status 1 without a message";
    }
}

std::vector<fs::path> inputsOf(const std::string& target) {
    const fs::path folder = fs::path(__FILE__).parent_path() / "regression" / target;
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The input of the PGM target is an image to encode; what encodes must decode again.
TEST(FuzzRegression, PgmInputsEncodeOrEndWithAMessage) {
    for (const fs::path& input : inputsOf("tolva_fuzz_pgm")) {
        SCOPED_TRACE(input.filename().string());
        TempDir dir;
        const ProgramRun encoded = runTolva(dir, {"e", input.string(), dir.file("code.tolva")});
        expectCleanEnd(encoded);
        if (encoded.status == 0) {
            EXPECT_EQ(runTolva(dir, {"d", dir.file("code.tolva"), dir.file("out.pgm")}).status, 0);
        }
    }
}

// The input of the decoder target is a compressed file.
TEST(FuzzRegression, CompressedInputsDecodeOrEndWithAMessage) {
    for (const fs::path& input : inputsOf("tolva_fuzz_decode")) {
        SCOPED_TRACE(input.filename().string());
        TempDir dir;
        expectCleanEnd(runTolva(dir, {"d", input.string(), dir.file("out.pgm")}));
    }
}

// A stream may declare an image of 32766 x 32766 pixels in its first four bytes; where the
// memory for its planes cannot be had, the decoder ends with a message, not an abort.
TEST(HugeDeclaredImage, EndsWithAMessageWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    TempDir dir;
    // Width and height 32766 as 16 raw bits each, packed least significant bit first.
    testfiles::writeFile(dir.file("huge.tolva"), std::string("\xfe\x7f\xfe\x7f\x12\x34\x56\x78", 8));
    const std::string errPath = dir.file(".stderr");
    const std::string input = dir.file("huge.tolva");
    const std::string output = dir.file("out.pgm");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{1u << 30, 1u << 30};
        setrlimit(RLIMIT_AS, &limit);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        execl(TOLVA_EXE, "tolva", "d", input.c_str(), output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int waitStatus = 0;
    waitpid(pid, &waitStatus, 0);
    ASSERT_TRUE(WIFEXITED(waitStatus)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(waitStatus), 1);
    EXPECT_EQ(readFile(errPath), "tolva: out of memory\n");
    EXPECT_FALSE(fs::exists(output));
#endif
}

}  // namespace
