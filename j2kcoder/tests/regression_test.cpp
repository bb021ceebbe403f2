// The inputs kept in regression/<fuzz target>/: each one goes through the program as vesk runs it,
// on the path its fuzz target feeds it, and the run must end cleanly within little memory: status
// 0, or status 1 after one line on standard error, never a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using j2kcoder_test::RunLimits;
using j2kcoder_test::RunResult;
using j2kcoder_test::TempDir;

// Every kept input is small: what it costs follows its bytes, not what its header declares.
constexpr long max_peak_kib = 128 * 1024;

std::vector<fs::path> inputs_of(const std::string& target) {
  std::vector<fs::path> files;
  const fs::path folder = fs::path(J2KCODER_REGRESSION_DIR) / target;
  if (fs::is_directory(folder)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

void expect_clean_runs(const std::string& target, const std::string& output_format, const std::string& output) {
  const std::vector<fs::path> inputs = inputs_of(target);
  ASSERT_FALSE(inputs.empty()) << "no inputs in " << J2KCODER_REGRESSION_DIR << "/" << target;
  RunLimits limits;
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space; its builds rely on the measured
  // peak alone.
  limits.address_space = rlim_t{max_peak_kib} * 1024;
#endif
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    TempDir dir;
    const RunResult result = j2kcoder_test::run_j2kcoder(
        dir.path(), {"--input", input.string(), "--output", output, "--output-format", output_format}, limits);
    ASSERT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status << ": " << result.err;
    if (result.status == 1) {
      EXPECT_EQ(result.err.rfind("j2kcoder: ", 0), 0u) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_TRUE(dir.names().empty());
    }
    EXPECT_LE(result.peak_rss_kib, max_peak_kib);
  }
}

TEST(FuzzRegression, PgmInputsEncodeOrEndWithAMessage) {
  expect_clean_runs("j2kcoder_fuzz_pgm", "jpc", "coded_Y.jpc");
}

TEST(FuzzRegression, CodeStreamInputsDecodeOrEndWithAMessage) {
  expect_clean_runs("j2kcoder_fuzz_codestream", "pnm", "rec_Y.pgm");
}

}  // namespace
