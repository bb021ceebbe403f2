// The inputs kept in regression/<fuzz target>/, inputs that once found a fault and other hostile
// inputs: each one goes through the program as a user runs it (the model files, which the command
// line does not take, through the codec as their fuzz target runs it), on the path its fuzz target
// fed it, under an address-space limit, and must end exactly as its entry in the table below says.
// A kept input without an entry, an entry without its input and a folder that belongs to no
// target all fail the runner.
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
#include <set>
#include <string>
#include <vector>

#include "TOLVAImageCodec.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::ProgramRun;
using testfiles::readFile;
using testfiles::runTolva;
using testfiles::TempDir;

const fs::path regressionDir = fs::path(__FILE__).parent_path() / "regression";

// What each kept input gives: the exit status and the whole of standard error, where {in}
// stands for the input's path. Status 0 also means that the output decodes back.
struct ExpectedOutcome {
    const char* input;  // <fuzz target>/<file>
    int status;
    const char* err;
};
const ExpectedOutcome expectedOutcomes[] = {
    // A chain of escapes worth more than any folded error.
    {"tolva_fuzz_decode/chain_worth_600.tolva", 1, "< Decoder > corrupt stream: symbol out of range\n"},
    // A size that the position classes do not cover.
    {"tolva_fuzz_decode/declares_3x7.tolva", 1,
     "{in}: the stream declares an image of 3 x 7 pixels, which cannot be decoded\n"},
    // 32766 x 32766 pixels in five or eight bytes: nothing is reserved for them ahead of the rows
    // decoded, so the decoder reaches the stream's end well within the address-space limit.
    {"tolva_fuzz_decode/eight_bytes_declare_largest_image.tolva", 1, "< Decoder > attempted to read past end of file\n"},
    {"tolva_fuzz_decode/five_bytes_declare_largest_image.tolva", 1, "< Decoder > attempted to read past end of file\n"},
    {"tolva_fuzz_decode/stream_cut_short.tolva", 1, "< Decoder > attempted to read past end of file\n"},
    // A valid stream with more after it.
    {"tolva_fuzz_decode/stream_and_a_zero_byte.tolva", 1, "{in}: 1 byte after the end of the stream\n"},
    {"tolva_fuzz_decode/stream_twice.tolva", 1, "{in}: 24 bytes after the end of the stream\n"},
    // Headers that declare far more samples than the file holds.
    {"tolva_fuzz_pgm/header_claims_huge_image.pgm", 1,
     "{in}: file ends before its last sample.\n{in}: fails to read pgm file."},
    {"tolva_fuzz_pgm/header_only_declares_largest_codable_image.pgm", 1,
     "{in}: file ends before its last sample.\n{in}: fails to read pgm file."},
    // One blank ends the header; the samples follow it directly.
    {"tolva_fuzz_pgm/maxval_ended_by_a_blank.pgm", 0, ""},
    {"tolva_fuzz_pgm/sample_above_255.pgm", 1, "{in}: values above 255 cannot be coded.\n{in}: fails to read pgm file."},
    {"tolva_fuzz_pgm/two_images_joined.pgm", 1, "{in}: 61 bytes after the last sample.\n{in}: fails to read pgm file."},
    // A bias count that coding cannot reach: the bias table is refused.
    {"tolva_fuzz_model/bias_count_at_limit.model", 1, "{in}: read error.\n"},
    // The models that follow a sound bias table: short, over the total, or with counts whose
    // sum does not fit 32 bits.
    {"tolva_fuzz_model/ends_inside_first_model.model", 1,
     "< Adaptive_Model >: fail to read from data file\n{in}: read error.\n"},
    {"tolva_fuzz_model/first_model_total_above_limit.model", 1,
     "< Adaptive_Model >: fail to read from data file\n{in}: read error.\n"},
    {"tolva_fuzz_model/frequency_sum_past_32_bits.model", 1,
     "< Adaptive_Model >: fail to read from data file\n{in}: read error.\n"},
};

// Every reader must stay within this, whatever a header declares. The address sanitizer
// cannot run under such a limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t addressSpace = 0;
#else
constexpr rlim_t addressSpace = rlim_t{256} << 20;
#endif

// The input of the PGM target is an image to encode; what encodes must decode again.
ProgramRun encodeImage(const TempDir& dir, const fs::path& input) {
    const ProgramRun encoded = runTolva(dir, {"e", input.string(), dir.file("code.tolva")}, addressSpace);
    if (encoded.status == 0) {
        const ProgramRun decoded = runTolva(dir, {"d", dir.file("code.tolva"), dir.file("out.pgm")});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
    }
    return encoded;
}

// The input of the decoder target is a compressed file.
ProgramRun decodeStream(const TempDir& dir, const fs::path& input) {
    return runTolva(dir, {"d", input.string(), dir.file("out.pgm")}, addressSpace);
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
// reference image and decode it back with the same file (status 0), anything else is status 3.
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

ProgramRun codeWithModel(const TempDir& dir, const fs::path& input) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(dir.file(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        const rlimit limit{addressSpace, addressSpace};
        if (addressSpace != 0) setrlimit(RLIMIT_AS, &limit);
        std::_Exit(codeWithModelFile(dir, input));
    }
    ProgramRun run;
    int waitStatus = 0;
    if (pid > 0 && waitpid(pid, &waitStatus, 0) == pid) {
        if (WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
        if (WIFSIGNALED(waitStatus)) run.signal = WTERMSIG(waitStatus);
    }
    run.err = readFile(dir.file(".stderr"));
    return run;
}

// One folder per fuzz target, each run on the path its target feeds.
struct RegressionFolder {
    const char* target;
    ProgramRun (*runInput)(const TempDir& dir, const fs::path& input);
};
const RegressionFolder folders[] = {
    {"tolva_fuzz_pgm", encodeImage},
    {"tolva_fuzz_decode", decodeStream},
    {"tolva_fuzz_model", codeWithModel},
};

std::string withInput(std::string text, const std::string& input) {
    const std::string placeholder = "{in}";
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + input.size()))
        text.replace(at, placeholder.size(), input);
    return text;
}

TEST(FuzzRegression, EveryKeptInputEndsAsItsEntrySays) {
    std::set<std::string> kept;
    for (const RegressionFolder& folder : folders) {
        SCOPED_TRACE(folder.target);
        const fs::path path = regressionDir / folder.target;
        std::vector<fs::path> inputs;
        if (fs::is_directory(path))
            for (const fs::directory_entry& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
        EXPECT_FALSE(inputs.empty()) << "no inputs in " << path;
        for (const fs::path& input : inputs) {
            const std::string name = std::string(folder.target) + "/" + input.filename().string();
            SCOPED_TRACE(name);
            kept.insert(name);
            const auto entry = std::find_if(std::begin(expectedOutcomes), std::end(expectedOutcomes),
                                            [&](const ExpectedOutcome& e) { return name == e.input; });
            if (entry == std::end(expectedOutcomes)) {
                ADD_FAILURE() << "no expected outcome for this input";
                continue;
            }
            TempDir dir;
            const ProgramRun run = folder.runInput(dir, input);
            EXPECT_EQ(run.status, entry->status) << "signal " << run.signal << ", stderr: " << run.err;
            EXPECT_EQ(run.err, withInput(entry->err, input.string()));
        }
    }
    for (const ExpectedOutcome& entry : expectedOutcomes)
        EXPECT_EQ(kept.count(entry.input), 1u) << "an expected outcome for a missing input: " << entry.input;
    for (const fs::directory_entry& entry : fs::directory_iterator(regressionDir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::any_of(std::begin(folders), std::end(folders),
                                [&](const RegressionFolder& f) { return name == f.target; }))
            << "regression/" << name << " belongs to no fuzz target";
    }
}

}  // namespace
