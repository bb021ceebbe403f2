// Unit tests of the PGM layout and the code stream round trip, and runs of the built
// j2kcoder executable as vesk runs it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codestream.h"
#include "pgm.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using j2kcoder::Plane;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Plane random_plane(uint32_t width, uint32_t height, uint16_t low, uint16_t high, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(low, high);
  Plane plane;
  plane.width = width;
  plane.height = height;
  plane.samples.resize(size_t{width} * height);
  for (uint16_t& sample : plane.samples) sample = static_cast<uint16_t>(value(random));
  return plane;
}

TEST(Pgm16, ParsesEveryHeaderLayoutOfTheWriter) {
  struct Case {
    const char* header;
    uint32_t width;
    uint32_t height;
  };
  const Case cases[] = {
      {"P5 2 1 65535\n", 2, 1},
      {"P5\n2\n1\n65535\n", 2, 1},
      {"P5 2\n1 65535\n", 2, 1},
      {"P5\n2 1\n65535\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<uint8_t> bytes = bytes_of(c.header);
    bytes.insert(bytes.end(), {0x01, 0xFF, 0x00, 0x05});
    const Plane plane = j2kcoder::parse_pgm16(bytes, "test.pgm");
    EXPECT_EQ(plane.width, c.width);
    EXPECT_EQ(plane.height, c.height);
    EXPECT_EQ(plane.samples, (std::vector<uint16_t>{0x01FF, 0x0005}));
  }
}

TEST(Pgm16, RefusesOtherFiles) {
  const char* const cases[] = {
      "",                          // empty file
      "P6 2 1 65535\n\1\2\3\4",   // a PPM
      "P5 2 1 255\n\1\2",          // 8-bit PGM
      "P5  2 1 65535\n\1\2\3\4",   // two blanks
      "P5\n# made by\n2 1 65535\n\1\2\3\4",  // comment line
      "P5 2 1 65535\r\n\1\2\3\4",  // carriage return
      "P5 2 1 65535\n\1\2\3",      // ends inside the samples
      "P5 2 1",                    // ends inside the header
      "P5 99999999999 1 65535\n",  // dimension beyond 32 bits
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(j2kcoder::parse_pgm16(bytes_of(text), "test.pgm"), j2kcoder::Error);
  }
}

TEST(Pgm16, WritesTheLayoutVeskReads) {
  Plane plane;
  plane.width = 3;
  plane.height = 1;
  plane.samples = {0, 511, 65535};
  EXPECT_EQ(j2kcoder::format_pgm16(plane),
            bytes_of(std::string("P5 3 1 65535\n\x00\x00\x01\xFF\xFF\xFF", 19)));
}

// The two kinds of plane vesk sends (luma 0..255, a chroma quarter 1..511), at the sizes
// that stress the resolution count, plus full 16-bit samples.
TEST(CodeStream, RoundTripsWithoutLoss) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint16_t low;
    uint16_t high;
  };
  const Case cases[] = {
      {1, 1, 0, 255},     {1, 1, 1, 511},     {1, 9, 0, 255},      {9, 1, 1, 511},
      {2, 2, 0, 255},     {5, 3, 1, 511},     {33, 17, 0, 255},    {17, 33, 1, 511},
      {64, 64, 0, 255},   {130, 70, 1, 511},  {256, 384, 1, 511},  {40, 24, 0, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " values " +
                 std::to_string(c.low) + ".." + std::to_string(c.high));
    const Plane plane = random_plane(c.width, c.height, c.low, c.high, c.width * 31 + c.height);
    const std::vector<uint8_t> stream = j2kcoder::encode_codestream(plane);
    ASSERT_GE(stream.size(), 4u);
    // A raw code stream starts with its SOC and SIZ markers, not with a JP2 box.
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1], 0x4F);
    EXPECT_EQ(stream[2], 0xFF);
    EXPECT_EQ(stream[3], 0x51);
    const Plane back = j2kcoder::decode_codestream(stream);
    EXPECT_EQ(back.width, plane.width);
    EXPECT_EQ(back.height, plane.height);
    EXPECT_EQ(back.samples, plane.samples);
  }
}

TEST(CodeStream, RefusesWhatIsNotACodeStream) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      bytes_of("P5 2 1 65535\n\1\2\3\4"),
  };
  for (const auto& bytes : cases) {
    EXPECT_THROW(j2kcoder::decode_codestream(bytes), j2kcoder::Error);
  }
  const std::vector<uint8_t> stream = j2kcoder::encode_codestream(random_plane(32, 32, 0, 255, 7));
  const std::vector<uint8_t> cut(stream.begin(), stream.begin() + 20);
  EXPECT_THROW(j2kcoder::decode_codestream(cut), j2kcoder::Error);
}

TEST(CodeStream, RefusesAnEmptyPlane) {
  Plane empty;
  EXPECT_THROW(j2kcoder::encode_codestream(empty), j2kcoder::Error);
}

// ---- the program as vesk runs it ----

struct RunResult {
  int status = -1;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class J2kcoderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/j2kcoder_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{"j2kcoder"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path err_path = dir_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, J2KCODER_EXE, &actions, nullptr, argv.data(), environ);
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (spawned != 0) return result;
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.err = read_file(err_path);
    fs::remove(err_path);
    return result;
  }

  // Names of the files in the directory, apart from the captured standard error.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(J2kcoderRun, CodesAndDecodesAPgmAsVeskWritesIt) {
  const Plane plane = random_plane(6, 4, 1, 511, 3);
  const std::vector<uint8_t> pgm = j2kcoder::format_pgm16(plane);
  write_file(dir_ / "U0.pgm", std::string(pgm.begin(), pgm.end()));

  RunResult result = run({"--input", "U0.pgm", "--output", "coded_U0.jpc", "--output-format", "jpc"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  result = run({"--input", "coded_U0.jpc", "--output", "rec_U0.pgm", "--output-format", "pnm"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "rec_U0.pgm"), std::string(pgm.begin(), pgm.end()));
}

TEST_F(J2kcoderRun, FailuresGiveOneLineAndNoOutputFile) {
  write_file(dir_ / "text.txt", "not an image\n");
  write_file(dir_ / "short.pgm", std::string("P5 4 4 65535\n\1\2", 15));
  struct Case {
    std::vector<std::string> args;
    const char* message_part;
  };
  const Case cases[] = {
      {{}, "missing argument"},
      {{"--input", "missing.pgm", "--output", "out", "--output-format", "jpc"}, "cannot open \"missing.pgm\""},
      {{"--input", "text.txt", "--output", "out", "--output-format", "jpc"}, "not a 16-bit PGM"},
      {{"--input", "short.pgm", "--output", "out", "--output-format", "jpc"}, "ends before all its samples"},
      {{"--input", "text.txt", "--output", "out", "--output-format", "pnm"}, "not a JPEG-2000 code stream"},
      {{"--input", "text.txt", "--output", "out", "--output-format", "png"}, "unknown output format"},
      {{"--input", "text.txt", "--output"}, "--output needs a value"},
      {{"--input", "text.txt", "--output", "out", "--quality", "9"}, "unknown argument \"--quality\""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"short.pgm", "text.txt"}));
  }
}

TEST_F(J2kcoderRun, AnOutputThatCannotBeWrittenIsReported) {
  const std::vector<uint8_t> pgm = j2kcoder::format_pgm16(random_plane(4, 4, 0, 255, 1));
  write_file(dir_ / "Y.pgm", std::string(pgm.begin(), pgm.end()));
  const RunResult result = run({"--input", "Y.pgm", "--output", "no/such/dir/coded_Y.jpc", "--output-format", "jpc"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot create \"no/such/dir/coded_Y.jpc\""), std::string::npos) << result.err;
}

}  // namespace
