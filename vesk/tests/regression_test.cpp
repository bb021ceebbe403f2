// The inputs kept for each fuzz target in regression/<fuzz target>/ go the way their target
// feeds them: through the program as a user runs it, or through the library's reader in a
// child process. Every run must end cleanly: status 0, or a message on standard error and a
// non-zero status; never a signal or a sanitizer report. A missing or empty folder fails.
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

std::vector<fs::path> inputs_of(const std::string& target) {
  const fs::path folder = fs::path(VESK_TEST_DIR) / "regression" / target;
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

::testing::AssertionResult ends_cleanly(const RunResult& run) {
  if (run.status < 0) return ::testing::AssertionFailure() << "killed by a signal: " << run.err;
  if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error") != std::string::npos) {
    return ::testing::AssertionFailure() << run.err;
  }
  if (run.status != 0 && run.err.empty()) {
    return ::testing::AssertionFailure() << "status " << run.status << " without a message";
  }
  return ::testing::AssertionSuccess();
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
TEST(FuzzRegression, PpmInputsEncodeOrEndWithAMessage) {
  for (const fs::path& input : inputs_of("vesk_fuzz_ppm")) {
    SCOPED_TRACE(input.filename().string());
    const vesk_test::TempDirectory dir("vesk_regression");
    const RunResult encoded = vesk_test::run_program({"-e", input.string(), "code.bin"}, dir.path());
    EXPECT_TRUE(ends_cleanly(encoded));
    if (encoded.status != 0) continue;
    const RunResult decoded = vesk_test::run_program({"-d", "code.bin", "out.ppm"}, dir.path());
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(vesk_test::run_program({"-c", input.string(), "out.ppm"}, dir.path()).out, "out.ppm, PSNR = inf\n");
  }
}

// A PGM input goes through the 16-bit reader with both offsets and through the 8-bit reader.
TEST(FuzzRegression, PgmInputsReadOrEndWithAMessage) {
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
    for (const std::function<void()>& read : readers) EXPECT_TRUE(ends_cleanly(in_child(dir.path(), read)));
  }
}

// A decoding input holds the code file and the three side files, each piece ended by
// "<<vesk>>"; the side files stand for the planes that the JPEG-2000 coder restores, as in the
// fuzz target. So the program decodes beside a coder that copies its input to its output: the
// restored planes are the input's own bytes, hostile headers included, and vesk's checks of
// them are what the run meets. It must end cleanly within the memory its bytes justify.
TEST(FuzzRegression, DecodingInputsDecodeOrEndWithAMessage) {
  const vesk_test::TempDirectory coder_folder("vesk_regression_coder");
  vesk_test::RunOptions beside_copying_coder;
  beside_copying_coder.program = (coder_folder.path() / "vesk").string();
  fs::copy_file(VESK_EXE, beside_copying_coder.program);
  // j2kcoder --input IN --output OUT --output-format FORMAT
  write_file(coder_folder.path() / "j2kcoder", "#!/bin/sh\nexec cat \"$2\" > \"$4\"\n");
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
      write_file(dir.path() / name, bytes.substr(start, end - start));
      start = end + separator.size();
    }
    const RunResult decoded =
        vesk_test::run_program_limited({"-d", "code.bin", "out.ppm"}, dir.path(), limits, beside_copying_coder);
    EXPECT_TRUE(ends_cleanly(decoded));
    // A few hostile bytes must be refused for what they are, not for the memory they ask for.
    EXPECT_EQ(decoded.err.find("out of memory"), std::string::npos) << decoded.err;
  }
}

}  // namespace
