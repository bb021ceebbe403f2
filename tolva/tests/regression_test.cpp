// The inputs that fuzzing found faults with, kept in regression/<fuzz target>/: each one goes
// through the program as a user runs it (the model files, which the command line does not take,
// through the codec as their fuzz target runs it), on the path its fuzz target fed it, and the
// run must end cleanly: status 0, or status 1 after a message on standard error, never a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TOLVAImageCodec.h"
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

const fs::path regressionDir = fs::path(__FILE__).parent_path() / "regression";

// The input of the PGM target is an image to encode; what encodes must decode again.
void encodeImage(const TempDir& dir, const fs::path& input) {
    const ProgramRun encoded = runTolva(dir, {"e", input.string(), dir.file("code.tolva")});
    expectCleanEnd(encoded);
    if (encoded.status == 0) {
        const ProgramRun decoded = runTolva(dir, {"d", dir.file("code.tolva"), dir.file("out.pgm")});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
    }
}

// The input of the decoder target is a compressed file.
void decodeStream(const TempDir& dir, const fs::path& input) {
    expectCleanEnd(runTolva(dir, {"d", input.string(), dir.file("out.pgm")}));
}

// The model-file target's image: two grey values, a gradient and noise side by side.
std::string modelReferenceImage() {
    std::vector<int> noise(24 * 16);
    uint32_t state = 5;
    for (int& n : noise) {
        state = state * 1103515245u + 12345u;
        n = static_cast<int>(state >> 24);
    }
    return testfiles::pgmOf(24, 16, [&](int x, int y) {
        return x < 8 ? ((x + y) % 5 == 0 ? 200 : 40) : x < 16 ? 10 * x + 3 * y : noise[static_cast<size_t>(y * 24 + x)];
    });
}

// What the model-file target does, in a child so that a fatal stop ends only the child: a
// refused model file is a message and status 1; a model file that is taken must code the
// reference image and decode it back with the same file (status 0), anything else is a fault.
int codeWithModelFile(const TempDir& dir, const fs::path& model) {
    const std::string reference = modelReferenceImage();
    testfiles::writeFile(dir.file("reference.pgm"), reference);
    const auto run = [&](bool encode, const std::string& in, const std::string& out) {
        TOLVAImageCodec codec;
        codec.setInputFilename(in.c_str());
        codec.setOutputFilename(out.c_str());
        codec.binaryModeEnabled = true;
        if (codec.readImageCodecModel(model.c_str()) != 0) std::_Exit(1);
        if (encode)
            codec.encode();
        else
            codec.decode();
    };
    run(true, dir.file("reference.pgm"), dir.file("code.tolva"));
    run(false, dir.file("code.tolva"), dir.file("out.pgm"));
    return readFile(dir.file("out.pgm")) == reference ? 0 : 3;
}

void codeWithModel(const TempDir& dir, const fs::path& input) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = open(dir.file(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        std::_Exit(codeWithModelFile(dir, input));
    }
    int waitStatus = 0;
    waitpid(pid, &waitStatus, 0);
    ProgramRun run;
    if (WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) run.signal = WTERMSIG(waitStatus);
    run.err = readFile(dir.file(".stderr"));
    expectCleanEnd(run);
}

// One folder per fuzz target, each run on the path its target feeds.
struct RegressionFolder {
    const char* target;
    void (*runInput)(const TempDir& dir, const fs::path& input);
};
const RegressionFolder folders[] = {
    {"tolva_fuzz_pgm", encodeImage},
    {"tolva_fuzz_decode", decodeStream},
    {"tolva_fuzz_model", codeWithModel},
};

// Every file of every folder; a folder that is missing or empty, or one that no target
// owns, is a failure, so that no input is silently left out.
TEST(FuzzRegression, EveryKeptInputEndsCleanly) {
    for (const RegressionFolder& folder : folders) {
        SCOPED_TRACE(folder.target);
        std::vector<fs::path> inputs;
        const fs::path path = regressionDir / folder.target;
        if (fs::is_directory(path))
            for (const fs::directory_entry& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
        EXPECT_FALSE(inputs.empty()) << "no inputs in " << path;
        for (const fs::path& input : inputs) {
            SCOPED_TRACE(input.filename().string());
            TempDir dir;
            folder.runInput(dir, input);
        }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(regressionDir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::any_of(std::begin(folders), std::end(folders),
                                [&](const RegressionFolder& f) { return name == f.target; }))
            << "regression/" << name << " belongs to no fuzz target";
    }
}

// A stream may declare an image of 32766 x 32766 pixels in its first four bytes. Nothing is
// reserved for it: under an address-space limit far below the planes' size the decoder reaches
// the stream's end and gives its own message.
TEST(HugeDeclaredImage, EndsWithTheDecodersOwnMessageUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    // Width and height 32766 as 16 raw bits each, packed least significant bit first.
    for (const std::string& stream : {std::string("\xfe\x7f\xfe\x7f\x00", 5), std::string("\xfe\x7f\xfe\x7f\x12\x34\x56\x78", 8)}) {
        SCOPED_TRACE(std::to_string(stream.size()) + " bytes");
        TempDir dir;
        testfiles::writeFile(dir.file("huge.tolva"), stream);
        const std::string errPath = dir.file(".stderr");
        const std::string input = dir.file("huge.tolva");
        const std::string output = dir.file("out.pgm");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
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
        EXPECT_EQ(readFile(errPath), "< Decoder > attempted to read past end of file\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
            << "a file beside the stream and its messages was left behind";
    }
#endif
}

}  // namespace
