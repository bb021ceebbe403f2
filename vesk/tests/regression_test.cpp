// The inputs kept for each fuzz target in regression/<fuzz target>/ go the way their target
// feeds them: through the program as a user runs it, or through the library's reader in a
// child process. Every run must end as the table below says: status 0 with no message, or
// status 1 with a message that names the reason; never a signal or a sanitizer report. An
// input without an entry in the table, an entry without its input, and a missing or empty
// folder fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main.h"
#include "ppm.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;
using vesk_test::read_file;
using vesk_test::RunResult;
using vesk_test::write_file;

// How a run of a kept input must end: its status and, for a refusal, the part of its message
// that names the reason.
struct Outcome {
  int status;
  const char* reason;
};

struct KeptInput {
  const char* target;
  const char* name;
  // One outcome for each run the target makes of the input: one for a PPM (its encoding) and
  // a decoding input; the 16-bit reader at offsets 0 and -256, then the 8-bit reader, for a PGM.
  std::vector<Outcome> outcomes;
};

const char* const max_255_check = "Assertion `fgetc(fp)=='2' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)==0x0A' failed.";
const char* const max_65535_check =
    "Assertion `fgetc(fp)=='6' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)=='3' && fgetc(fp)=='5' && "
    "fgetc(fp)==0x0A' failed.";

const KeptInput kept_inputs[] = {
    {"vesk_fuzz_ppm", "odd_width.ppm", {{1, "is 5 by 4 pixels; vesk codes only even widths and heights of at least 2"}}},
    {"vesk_fuzz_ppm", "samples_cut_short.ppm", {{1, "the file ends before all its samples"}}},
    {"vesk_fuzz_ppm", "small_image.ppm", {{0, ""}}},
    {"vesk_fuzz_pgm", "huge_size_declared.pgm",
     {{1, "huge_size_declared.pgm\": the file ends before all its samples"},
      {1, "huge_size_declared.pgm\": the file ends before all its samples"},
      {1, max_255_check}}},
    {"vesk_fuzz_pgm", "plane_16bit.pgm", {{0, ""}, {0, ""}, {1, max_255_check}}},
    {"vesk_fuzz_pgm", "plane_8bit.pgm", {{1, max_65535_check}, {1, max_65535_check}, {0, ""}}},
    {"vesk_fuzz_decode", "code_file_cut_short.bin", {{1, "-> Arithmetic coding error: cannot read code from file"}}},
    // The code file of these three is empty, and it is checked before the side files.
    {"vesk_fuzz_decode", "luma_header_declaring_30000_by_30000.bin",
     {{1, "-> Arithmetic coding error: cannot read code from file"}}},
    {"vesk_fuzz_decode", "luma_longer_than_its_header.bin", {{1, "-> Arithmetic coding error: cannot read code from file"}}},
    {"vesk_fuzz_decode", "luma_of_10000_columns.bin", {{1, "-> Arithmetic coding error: cannot read code from file"}}},
    // Refused by the size its code-stream header declares, before the coder runs.
    {"vesk_fuzz_decode", "quarter_header_declaring_30000_by_30000.bin",
     {{1, "\"coded_U0.jpc\" holds a plane of 30000 by 30000 samples where the image needs 1 by 2; the side files "
          "belong to another image"}}},
    {"vesk_fuzz_decode", "quarter_not_transposed.bin",
     {{1, "\"coded_U0.jpc\" holds a plane of 2 by 1 samples where the image needs 1 by 2; the side files belong "
          "to another image"}}},
    {"vesk_fuzz_decode", "small_image.bin", {{0, ""}}},
};

const char* const fuzz_targets[] = {"vesk_fuzz_ppm", "vesk_fuzz_pgm", "vesk_fuzz_decode"};

const fs::path regression_folder = fs::path(VESK_TEST_DIR) / "regression";

const KeptInput* entry_of(const std::string& target, const fs::path& input) {
  for (const KeptInput& kept : kept_inputs) {
    if (kept.target == target && input.filename() == kept.name) return &kept;
  }
  return nullptr;
}

std::vector<fs::path> inputs_of(const std::string& target) {
  const fs::path folder = regression_folder / target;
  std::vector<fs::path> files;
  if (fs::is_directory(folder)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_FALSE(files.empty()) << "no regression inputs in " << folder;
  return files;
}

// The run ended as expected: the status, and the reason in its message (none when it succeeded).
::testing::AssertionResult ends_as_expected(const RunResult& run, const Outcome& expected) {
  if (run.status < 0) return ::testing::AssertionFailure() << "killed by a signal: " << run.err;
  if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error") != std::string::npos) {
    return ::testing::AssertionFailure() << run.err;
  }
  if (run.status != expected.status) {
    return ::testing::AssertionFailure() << "status " << run.status << " where " << expected.status
                                         << " is expected: " << run.err;
  }
  if (expected.status == 0 && !run.err.empty()) return ::testing::AssertionFailure() << "a message: " << run.err;
  if (expected.status != 0 && run.err.find(expected.reason) == std::string::npos) {
    return ::testing::AssertionFailure() << "a message without \"" << expected.reason << "\": " << run.err;
  }
  return ::testing::AssertionSuccess();
}

// The outcome of the nth run of an input, or a failure when the table has none.
::testing::AssertionResult ends_as_its_entry_says(const std::string& target, const fs::path& input, size_t run_number,
                                                 const RunResult& run) {
  const KeptInput* kept = entry_of(target, input);
  if (kept == nullptr || run_number >= kept->outcomes.size()) {
    return ::testing::AssertionFailure() << "no expected outcome for " << target << "/" << input.filename().string();
  }
  return ends_as_expected(run, kept->outcomes[run_number]);
}

TEST(FuzzRegression, EveryKeptInputHasAnEntryAndEveryEntryAnInput) {
  for (const char* target : fuzz_targets) {
    for (const fs::path& input : inputs_of(target)) {
      EXPECT_NE(entry_of(target, input), nullptr) << "no expected outcome for " << target << "/" << input.filename().string();
    }
  }
  for (const KeptInput& kept : kept_inputs) {
    EXPECT_TRUE(fs::is_regular_file(regression_folder / kept.target / kept.name))
        << "an expected outcome for " << kept.target << "/" << kept.name << ", which is not there";
  }
}

// Runs step in a child process (the library's stops end the process) with standard error
// in a file of the folder.
RunResult in_child(const fs::path& folder, const std::function<void()>& step) {
  const fs::path err_path = folder / "child.stderr";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) ::_exit(120);
    step();
    std::fflush(nullptr);
    ::_exit(0);
  }
  RunResult result;
  if (pid < 0) return result;
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.err = read_file(err_path);
  return result;
}

// A PPM input is an image to encode; what encodes must decode to the same pixels.
TEST(FuzzRegression, PpmInputsEndAsTheirEntriesSay) {
  for (const fs::path& input : inputs_of("vesk_fuzz_ppm")) {
    SCOPED_TRACE(input.filename().string());
    const vesk_test::TempDirectory dir("vesk_regression");
    const RunResult encoded = vesk_test::run_program({"-e", input.string(), "code.bin"}, dir.path());
    EXPECT_TRUE(ends_as_its_entry_says("vesk_fuzz_ppm", input, 0, encoded));
    if (encoded.status != 0) continue;
    const RunResult decoded = vesk_test::run_program({"-d", "code.bin", "out.ppm"}, dir.path());
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(vesk_test::run_program({"-c", input.string(), "out.ppm"}, dir.path()).out, "out.ppm, PSNR = inf\n");
  }
}

// A PGM input goes through the 16-bit reader with both offsets and through the 8-bit reader.
TEST(FuzzRegression, PgmInputsEndAsTheirEntriesSay) {
  for (const fs::path& input : inputs_of("vesk_fuzz_pgm")) {
    SCOPED_TRACE(input.filename().string());
    const vesk_test::TempDirectory dir("vesk_regression");
    const std::string name = input.string();
    const std::function<void()> readers[] = {
        [&] {
          int32_t height = 0, width = 0;
          SamplePlane samples;
          read_pgm16(name, height, width, samples, 0);
        },
        [&] {
          int32_t height = 0, width = 0;
          SamplePlane samples;
          read_pgm16(name, height, width, samples, -256);
        },
        [&] {
          int32_t height = 0, width = 0;
          BytePlane bytes;
          read_pgm8(name, height, width, bytes);
        },
    };
    for (size_t reader = 0; reader < 3; ++reader) {
      SCOPED_TRACE("reader " + std::to_string(reader));
      EXPECT_TRUE(ends_as_its_entry_says("vesk_fuzz_pgm", input, reader, in_child(dir.path(), readers[reader])));
    }
  }
}

// The 24 bytes of a code stream's header that vesk reads of a side file before the coder runs:
// SOC, then SIZ (FF 51, Lsiz 41, Rsiz 0) declaring a width by height image at offset 0.
std::string code_stream_header(uint32_t width, uint32_t height) {
  std::string header("\xFF\x4F\xFF\x51\x00\x29\x00\x00", 8);
  for (const uint32_t value : {width, height, 0u, 0u}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((value >> shift) & 0xFF);
  }
  return header;
}

// A decoding input holds the code file and the three side files, each piece ended by
// "<<vesk>>"; the side files stand for the planes that the JPEG-2000 coder restores, as in the
// fuzz target. So the program decodes beside a coder that copies its input to its output, less
// a code-stream header put before each side file that declares the size of the piece's own PGM
// header (0 by 0 when it has none): the restored planes are the input's own bytes, hostile
// headers included, and vesk's checks of them are what the run meets. It must end cleanly
// within the memory its bytes justify.
TEST(FuzzRegression, DecodingInputsEndAsTheirEntriesSay) {
  const vesk_test::TempDirectory coder_folder("vesk_regression_coder");
  vesk_test::RunOptions beside_copying_coder;
  beside_copying_coder.program = (coder_folder.path() / "vesk").string();
  fs::copy_file(VESK_EXE, beside_copying_coder.program);
  // j2kcoder --input IN --output OUT --output-format FORMAT
  write_file(coder_folder.path() / "j2kcoder", "#!/bin/sh\nexec tail -c +25 \"$2\" > \"$4\"\n");
  fs::permissions(coder_folder.path() / "j2kcoder", fs::perms::owner_all);
  vesk_test::RunLimits limits;
#if !defined(__SANITIZE_ADDRESS__)
  limits.address_space = rlim_t{128} << 20;  // sanitizer builds cannot run under this limit
#endif
  const std::string separator = "<<vesk>>";
  const char* const files[] = {"code.bin", "coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"};
  for (const fs::path& input : inputs_of("vesk_fuzz_decode")) {
    SCOPED_TRACE(input.filename().string());
    const vesk_test::TempDirectory dir("vesk_regression");
    const std::string bytes = read_file(input);
    size_t start = 0;
    for (const char* name : files) {
      if (start > bytes.size()) break;
      size_t end = bytes.find(separator, start);
      if (end == std::string::npos) end = bytes.size();
      const std::string piece = bytes.substr(start, end - start);
      if (std::string(name) == "code.bin") {
        write_file(dir.path() / name, piece);
      } else {
        unsigned width = 0, height = 0;
        if (std::sscanf(piece.c_str(), "P5 %u %u", &width, &height) != 2) width = height = 0;
        write_file(dir.path() / name, code_stream_header(width, height) + piece);
      }
      start = end + separator.size();
    }
    const RunResult decoded =
        vesk_test::run_program_limited({"-d", "code.bin", "out.ppm"}, dir.path(), limits, beside_copying_coder);
    // A few hostile bytes are refused for what they are, not for the memory they ask for.
    EXPECT_TRUE(ends_as_its_entry_says("vesk_fuzz_decode", input, 0, decoded));
  }
}

}  // namespace
