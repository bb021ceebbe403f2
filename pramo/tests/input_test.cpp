// Inputs whose length is not known before they are read, and inputs that change while they are
// coded: the container states the input's length before its blocks, so such an input is refused
// with a message, never coded into a short container with status 0. A refusal before coding
// leaves the output as it was; one during the run removes the temporary.
#include "compress.h"
#include "pramo_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace pramo_test;

bool HoldsNoTemporary(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (IsTemporaryName(entry.path())) {
            return false;
        }
    }
    return true;
}

TEST(PramoInput, InputsWithoutAKnownLengthAreRefusedBeforeTheOutputIsMade)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path dir = scratch.path;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<bool()> arrange; // false: the situation cannot be made here
        std::string input;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a FIFO without a writer", false, [&] { return ::mkfifo((dir / "fifo").c_str(), 0644) == 0; }, "fifo",
         "Input file is not a regular file"},
        {"a character device (zeros)", true, [&] { return MakeDevice(dir / "zero", 1, 5); }, "zero",
         "Input file is not a regular file"},
        // The program's own command line: a regular file that says 0 bytes, as every file of /proc.
        {"a file that says 0 bytes but holds data", false,
         [] {
             struct stat status {};
             return ::stat("/proc/self/cmdline", &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
         },
         "/proc/self/cmdline", "Input file's size is not known before it is read (it says 0 bytes but holds data)"},
        // A file of /proc that also refuses a seek to its end, so its size cannot be measured at all.
        {"a file whose size cannot be measured by seeking", false,
         [] {
             struct stat status {};
             return ::stat("/proc/self/status", &status) == 0 && S_ISREG(status.st_mode);
         },
         "/proc/self/status", "Input file's size is not known before it is read (it says 0 bytes but holds data)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.needsRoot && ::geteuid() != 0) || !c.arrange()) {
            std::cout << "skipped, cannot be made here: " << c.name << "\n";
            continue;
        }
        for (const char* option : {"e", "d"}) {
            SCOPED_TRACE(option);
            WriteFile(dir / "out", "precious");
            const RunResult r = RunPramo(dir, {option, c.input, "out"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::string method = option[0] == 'e' ? "TCompress::Encode(): " : "TCompress::Decode(): ";
            EXPECT_EQ(r.err, method + c.reason + "\n");
            EXPECT_EQ(ReadFile(dir / "out"), "precious");
            EXPECT_TRUE(HoldsNoTemporary(dir));
        }
    }
}

// The encoder's own calling order, with the input changed between opening and coding.
TEST(PramoInput, AnInputThatChangesSizeWhileItIsCodedIsRefused)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path in = scratch.path / "in.bin";
    const fs::path out = scratch.path / "out.pr";
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += "line " + std::to_string(i * 31 % 101) + "\n";
    }
    const std::string changed = "TCompress::Encode(): Input file changed size while it was read ("
                                + std::to_string(text.size()) + " bytes when it was opened)";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string error; // empty: the run succeeds
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}, ""},
        {"grown", [&] { std::ofstream(in, std::ios::binary | std::ios::app) << "more"; }, changed},
        {"shrunk", [&] { fs::resize_file(in, text.size() / 2); }, changed},
        {"emptied", [&] { fs::resize_file(in, 0); }, changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(in, text);
        WriteFile(out, "precious");
        std::string error;
        try {
            TCompress compress;
            compress.SetInputName(in.string());
            compress.SetOutputName(out.string());
            const int32_t length = compress.OpenForEncode();
            ASSERT_EQ(length, static_cast<int32_t>(text.size()));
            c.change();
            compress.SetBlockSize(TCompress::kContainerBlockSize);
            compress.WriteHeader(1);
            const std::vector<int32_t> sizes{compress.EncodeBlock(length)};
            compress.WriteTrailer(sizes, 1);
        } catch (const PramoError& refusal) {
            error = refusal.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(HoldsNoTemporary(scratch.path));
        if (!c.error.empty()) {
            EXPECT_EQ(ReadFile(out), "precious");
            continue;
        }
        const RunResult decoded = RunPramo(scratch.path, {"d", "out.pr", "back.bin"});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_TRUE(ReadFile(scratch.path / "back.bin") == text);
    }
}

} // namespace
