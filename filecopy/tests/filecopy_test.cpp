// Runs the built filecopy executable as a user would and checks its messages,
// exit status and the files it leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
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

class FilecopyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/filecopy_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with argv[0] = program_name in the temporary directory.
  RunResult run(const std::vector<std::string>& args, const std::string& program_name = "filecopy") {
    std::vector<std::string> argv_text{program_name};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path out_path = dir_ / ".stdout";
    const fs::path err_path = dir_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, FILECOPY_EXE, &actions, nullptr, argv.data(), environ);
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (spawned != 0) return result;
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
  }

  fs::path dir_;
};

const std::string kUsage =
    "Usage: filecopy <option(s)>\n"
    "\tReads INPUT_FILE and writes to OUTPUT_FILE.\n"
    "\t-i,--input INPUT_FILE\tSpecify the input file path\n"
    "\t-o,--output OUTPUT_FILE\tSpecify the output file path\n";

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;            // exact standard error, or the start of it when err_is_prefix
  bool err_is_prefix;
  std::vector<std::pair<std::string, std::string>> files_after;  // file name, content ("" = absent when negative)
  std::vector<std::string> absent_after;
};

// Every case starts with "in.txt" holding "data" and "-h" holding "dash".
const std::vector<CommandCase> kCommandCases = {
    {"no_arguments", {}, 1, kUsage, false, {}, {"out.txt"}},
    {"help_alone", {"-h"}, 0, kUsage, false, {}, {}},
    {"long_help_after_valid_options", {"-i", "in.txt", "-o", "out.txt", "--help"}, 0, kUsage, false, {}, {"out.txt"}},
    {"input_missing_value", {"-o", "out.txt", "-i"}, 1, "--input option requires one argument.\n", false, {}, {"out.txt"}},
    {"output_missing_value", {"--input", "in.txt", "--output"}, 1, "--output option requires one argument.\n", false, {}, {}},
    {"short_options", {"-i", "in.txt", "-o", "out.txt"}, 0, "", false, {{"out.txt", "data"}}, {}},
    {"coder_shaped_command_line", {"--input", "in.txt", "--output", "coded_Y.jpc", "--output-format", "jpc"}, 0, "", false,
     {{"coded_Y.jpc", "data"}}, {"jpc"}},
    {"option_value_that_looks_like_an_option", {"-i", "-h", "-o", "out.txt"}, 0, "", false, {{"out.txt", "dash"}}, {}},
    {"later_input_wins", {"-i", "nothing", "-i", "in.txt", "-o", "out.txt"}, 0, "", false, {{"out.txt", "data"}}, {}},
    {"upper_case_and_equals_are_ignored", {"-I", "in.txt", "--input=in.txt", "-o", "out.txt"}, 1,
     "filecopy: no input file given", true, {}, {"out.txt"}},
    {"only_unknown_arguments", {"foo", "bar"}, 1, "filecopy: no input file given", true, {}, {}},
    {"missing_input_creates_no_output", {"-i", "absent.txt", "-o", "out.txt"}, 1,
     "filecopy: cannot open input file 'absent.txt': No such file or directory\n", false, {}, {"out.txt"}},
    {"no_output_given", {"-i", "in.txt"}, 1, "filecopy: no output file given", true, {}, {}},
    {"output_not_creatable", {"-i", "in.txt", "-o", "no_dir/out.txt"}, 1,
     "filecopy: cannot create output file 'no_dir/out.txt': No such file or directory\n", false, {}, {}},
    {"input_is_a_directory", {"-i", ".", "-o", "out.txt"}, 1, "filecopy: cannot read input file '.': Is a directory\n",
     false, {}, {"out.txt"}},
    {"same_file_is_refused", {"-i", "in.txt", "-o", "./in.txt"}, 1, "filecopy: input and output are the same file", true,
     {{"in.txt", "data"}}, {}},
};

TEST_F(FilecopyRun, CommandLineTable) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "in.txt", "data");
    write_file(dir_ / "-h", "dash");
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err_is_prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    for (const auto& [name, content] : c.files_after) EXPECT_EQ(read_file(dir_ / name), content) << name;
    for (const auto& name : c.absent_after) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

TEST_F(FilecopyRun, UsageNamesTheProgramAsPassed) {
  const RunResult r = run({}, "./some/where/fc");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Usage: ./some/where/fc <option(s)>\n", 0), 0u);
}

TEST_F(FilecopyRun, CopiesBinaryBytesUnchanged) {
  const std::string bytes{'\0', '\n', '\r', '\x1a', '\xff', '\r', '\n', '\0'};
  write_file(dir_ / "in.bin", bytes);
  EXPECT_EQ(run({"-i", "in.bin", "-o", "out.bin"}).status, 0);
  EXPECT_EQ(read_file(dir_ / "out.bin"), bytes);
}

TEST_F(FilecopyRun, CopiesLargeFileAndTruncatesExistingOutput) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write_file(dir_ / "in.bin", bytes);
  write_file(dir_ / "out.bin", std::string(5 * 1024 * 1024, 'x'));
  EXPECT_EQ(run({"-i", "in.bin", "-o", "out.bin"}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "out.bin") == bytes);
}

TEST_F(FilecopyRun, SameFileThroughAHardLinkIsRefused) {
  write_file(dir_ / "in.txt", "keep me");
  fs::create_hard_link(dir_ / "in.txt", dir_ / "alias.txt");
  const RunResult r = run({"-i", "in.txt", "-o", "alias.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir_ / "in.txt"), "keep me");
}

TEST_F(FilecopyRun, UnreadableInputIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(dir_ / "in.txt", "secret");
  fs::permissions(dir_ / "in.txt", fs::perms::none);
  const RunResult r = run({"-i", "in.txt", "-o", "out.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
}

TEST_F(FilecopyRun, FullDeviceWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_file(dir_ / "in.txt", "data");
  const RunResult r = run({"-i", "in.txt", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "filecopy: cannot write output file '/dev/full': No space left on device\n");
}

}  // namespace
