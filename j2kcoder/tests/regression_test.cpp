// The inputs kept in regression/<fuzz target>/: each one goes through the program as vesk runs it,
// on the path its fuzz target feeds it, within little memory, and must end as its entry in the
// table below says: its exit status and the part of its one-line message that names the reason.
// A kept input without an entry, an entry without its input, or a folder that is no fuzz
// target's, fails the runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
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

// The fuzz targets, with the output format that feeds their reader and the output name vesk uses.
struct Target {
  const char* output_format;
  const char* output;
};
const std::map<std::string, Target> targets = {
    {"j2kcoder_fuzz_codestream", {"pnm", "rec_Y.pgm"}},
    {"j2kcoder_fuzz_pgm", {"jpc", "coded_Y.jpc"}},
};

struct KeptInput {
  const char* target;
  const char* file;
  int status;
  const char* message;  // a part of standard error; "" where the status is 0
};

const KeptInput kept_inputs[] = {
    // One tile whose SOT segment declares more bytes than the stream holds.
    {"j2kcoder_fuzz_codestream", "cut_inside_tile_data.jpc", 1, "cannot decode the JPEG-2000 code stream"},
    // A valid flat 256 x 256 plane in 16 x 16 tiles: 256 tiles, about 2.3 MB of the library's
    // memory for 9322 bytes.
    // Flat planes of 2000 x 2000, 700 x 700 and 3000 x 3000 samples whose coding style would cost the
    // library gigabytes: 2 x 2 precincts in the main header's COD, in a COC, in a tile-part
    // header's COD, and 4 x 4 code-blocks.
    {"j2kcoder_fuzz_codestream", "cod_precincts_2x2_2000_square.jpc", 1,
     "the code stream's COD segment declares precinct sizes"},
    {"j2kcoder_fuzz_codestream", "coc_precincts_2x2_700_square.jpc", 1,
     "the code stream's COC segment declares precinct sizes"},
    {"j2kcoder_fuzz_codestream", "tile_part_cod_precincts_700_square.jpc", 1,
     "the code stream's COD segment of a tile-part header declares precinct sizes"},
    // A tile-part whose length ends inside its own header, at a SOT and a COD with precincts kept in
    // a COM segment: the header walk ends there, as the library does, and never steps back into
    // bytes already walked.
    {"j2kcoder_fuzz_codestream", "tile_part_shorter_than_its_header.jpc", 1,
     "cannot decode the JPEG-2000 code stream: Tile part length size inconsistent with stream length"},
    {"j2kcoder_fuzz_codestream", "cod_code_blocks_4x4_3000_square.jpc", 1,
     "the code stream's COD segment declares code-blocks smaller than 64 x 64 samples"},
    {"j2kcoder_fuzz_codestream", "flat_256_tiles_in_9322_bytes.jpc", 1,
     "the code stream declares 256 tiles; its 9322 bytes allow 9 (one for every 1024 bytes)"},
    {"j2kcoder_fuzz_codestream", "siz_declares_30000_square.jpc", 1,
     "the code stream declares a 30000 x 30000 plane; planes of 10000 samples or more on a side are refused"},
    {"j2kcoder_fuzz_codestream", "siz_declares_62500_tiles.jpc", 1,
     "the code stream declares 62500 tiles; its 151 bytes allow 1 (one for every 1024 bytes)"},
    {"j2kcoder_fuzz_codestream", "soc_then_zeros.jpc", 1, "not a JPEG-2000 code stream (no SIZ marker after SOC)"},
    // A valid 16 x 12 plane whose EOC is two zero bytes, which the library decodes as if it were
    // EOC.
    {"j2kcoder_fuzz_codestream", "zeros_in_place_of_eoc.jpc", 1,
     "the code stream has no EOC marker after its last tile-part"},
    // The same plane with its tile-part's length 0, twice: the library reads all that follows the
    // first tile-part's header as its data and decodes the first plane.
    {"j2kcoder_fuzz_codestream", "open_tile_part_then_its_stream_again.jpc", 1,
     "open_tile_part_then_its_stream_again.jpc\": 187 bytes follow the code stream's end"},
    {"j2kcoder_fuzz_pgm", "header_declares_60000_square.pgm", 1,
     "header_declares_60000_square.pgm\" declares a 60000 x 60000 plane; planes of 10000 samples or more on a side are "
     "refused"},
    {"j2kcoder_fuzz_pgm", "header_declares_9999_square.pgm", 1, "header_declares_9999_square.pgm\" ends before all its samples"},
    {"j2kcoder_fuzz_pgm", "no_samples.pgm", 1, "the image has no samples"},
};

const fs::path regression_dir = J2KCODER_REGRESSION_DIR;

TEST(J2kcoderFuzzRegression, EveryKeptInputHasAnEntryAndEveryEntryItsInput) {
  std::set<std::string> listed;
  for (const KeptInput& kept : kept_inputs) listed.insert(std::string(kept.target) + "/" + kept.file);
  std::set<std::string> present;
  for (const fs::directory_entry& folder : fs::directory_iterator(regression_dir)) {
    const std::string target = folder.path().filename().string();
    EXPECT_EQ(targets.count(target), 1u) << target << " is not a fuzz target of j2kcoder";
    if (!folder.is_directory()) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
      present.insert(target + "/" + entry.path().filename().string());
    }
  }
  for (const auto& [target, run] : targets) {
    EXPECT_TRUE(fs::is_directory(regression_dir / target)) << "missing " << (regression_dir / target);
  }
  for (const std::string& name : present) EXPECT_EQ(listed.count(name), 1u) << name << " has no expected outcome";
  for (const std::string& name : listed) EXPECT_EQ(present.count(name), 1u) << name << " is not kept";
}

TEST(J2kcoderFuzzRegression, EveryKeptInputEndsAsExpectedWithinLittleMemory) {
  RunLimits limits;
  limits.cpu_seconds = 20;
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space; its builds rely on the measured
  // peak alone.
  limits.address_space = rlim_t{256} << 20;
#endif
  for (const KeptInput& kept : kept_inputs) {
    SCOPED_TRACE(std::string(kept.target) + "/" + kept.file);
    const fs::path input = regression_dir / kept.target / kept.file;
    ASSERT_TRUE(fs::is_regular_file(input));
    const Target& target = targets.at(kept.target);
    TempDir dir;
    const RunResult result = j2kcoder_test::run_j2kcoder(
        dir.path(), {"--input", input.string(), "--output", target.output, "--output-format", target.output_format},
        limits);
    EXPECT_EQ(result.status, kept.status) << result.err;
    if (kept.status == 0) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err.rfind("j2kcoder: ", 0), 0u) << result.err;
      EXPECT_NE(result.err.find(kept.message), std::string::npos) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_TRUE(dir.names().empty());
    }
    EXPECT_LE(result.peak_rss_kib, max_peak_kib);
  }
}

}  // namespace
