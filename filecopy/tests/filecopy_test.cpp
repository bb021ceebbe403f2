// Runs the built filecopy executable as a user would and checks its messages,
// exit status and the files it leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using filecopy_test::read_file;
using filecopy_test::RunOptions;
using filecopy_test::RunResult;
using filecopy_test::write_file;

class FilecopyRun : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return filecopy_test::run_filecopy(dir_, args, options);
  }

  // Runs the program as user 65534 when the tests run as root (with a copy of the executable
  // that user can reach, in a folder it may write), else as the user running the tests.
  RunResult run_unprivileged(const std::vector<std::string>& args) {
    RunOptions options;
    if (::geteuid() == 0) {
      fs::permissions(dir_, fs::perms::all);
      options.executable = (dir_ / "filecopy").string();
      fs::copy_file(FILECOPY_EXE, options.executable, fs::copy_options::overwrite_existing);
      fs::permissions(options.executable, static_cast<fs::perms>(0755));
      options.as_nobody = true;
    }
    return run(args, options);
  }

  filecopy_test::TempDir temp_;
  const fs::path& dir_ = temp_.path();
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
  RunOptions options;
  options.program_name = "./some/where/fc";
  const RunResult r = run({}, options);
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
  write_file(dir_ / "in.txt", "secret");
  fs::permissions(dir_ / "in.txt", fs::perms::none);
  const RunResult r = run_unprivileged({"-i", "in.txt", "-o", "out.txt"});
  if (r.status == filecopy_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as user 65534 here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "filecopy: cannot open input file 'in.txt': Permission denied\n");
  EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
}

// The folder may be written, the file in it not: the copy must not slip past by renaming over it.
TEST_F(FilecopyRun, AnOutputTheUserMayNotWriteIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own a file the unprivileged run may not write";
  write_file(dir_ / "in.txt", "new");
  write_file(dir_ / "out.txt", "earlier result");
  fs::permissions(dir_ / "out.txt", static_cast<fs::perms>(0644));
  const RunResult r = run_unprivileged({"-i", "in.txt", "-o", "out.txt"});
  if (r.status == filecopy_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as user 65534 here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "filecopy: cannot create output file 'out.txt': Permission denied\n");
  EXPECT_EQ(read_file(dir_ / "out.txt"), "earlier result");
  EXPECT_EQ(temp_.names(), (std::vector<std::string>{"filecopy", "in.txt", "out.txt"}));
}

// A write that fails part way (here at a file-size limit, as on a full disk) leaves no
// temporary file and whatever the output path named before as it was.
TEST_F(FilecopyRun, AFailedWriteLeavesTheOutputAsItWas) {
  struct Case {
    const char* name;
    const char* output;
    std::vector<std::string> names_after;
  };
  const Case cases[] = {
      {"no output yet", "out.bin", {"in.bin"}},
      {"earlier output", "earlier.bin", {"earlier.bin", "in.bin"}},
      {"link to an earlier output", "link.bin", {"earlier.bin", "in.bin", "link.bin"}},
      {"link to nothing yet", "dangling.bin", {"dangling.bin", "in.bin"}},
  };
  RunOptions options;
  options.file_size_limit = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    write_file(dir_ / "in.bin", std::string(5000, 'n'));
    write_file(dir_ / "earlier.bin", "earlier result");
    fs::create_symlink("earlier.bin", dir_ / "link.bin");
    fs::create_symlink("later.bin", dir_ / "dangling.bin");
    for (const std::string name : {"earlier.bin", "link.bin", "dangling.bin"}) {
      const auto& keep = c.names_after;
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) fs::remove(dir_ / name);
    }
    const RunResult r = run({"-i", "in.bin", "-o", c.output}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("filecopy: cannot write output file '") + c.output + "': File too large\n");
    EXPECT_EQ(temp_.names(), c.names_after);
    if (fs::exists(dir_ / "earlier.bin")) {
      EXPECT_EQ(read_file(dir_ / "earlier.bin"), "earlier result");
    }
    if (fs::exists(fs::symlink_status(dir_ / "link.bin"))) {
      EXPECT_TRUE(fs::is_symlink(dir_ / "link.bin"));
    }
  }
}

// Where the copy goes when the output is not a plain new file: a link is written through and
// stays a link, a replaced file keeps its mode.
TEST_F(FilecopyRun, OutputsThatAreNotPlainNewFiles) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::string output;       // the -o argument
    std::string written;      // the file that gets the copy
    fs::file_type type_after; // of the output path, not following links
    fs::perms perms_after;
  };
  const Case cases[] = {
      {"new file", "new.txt", "new.txt", fs::file_type::regular, static_cast<fs::perms>(0666 & ~mask)},
      {"earlier file", "kept.txt", "kept.txt", fs::file_type::regular, static_cast<fs::perms>(0640)},
      {"link to a file", "link.txt", "target.txt", fs::file_type::symlink, fs::perms::all},
      {"link to a link", "link2.txt", "target.txt", fs::file_type::symlink, fs::perms::all},
      {"link to nothing yet", "dangling.txt", "later.txt", fs::file_type::symlink, fs::perms::all},
  };
  write_file(dir_ / "in.txt", "copied bytes");
  write_file(dir_ / "kept.txt", "earlier result, longer than the copy");
  fs::permissions(dir_ / "kept.txt", static_cast<fs::perms>(0640));
  write_file(dir_ / "target.txt", "earlier result");
  fs::create_symlink("target.txt", dir_ / "link.txt");
  fs::create_symlink(dir_ / "link.txt", dir_ / "link2.txt");
  fs::create_symlink("later.txt", dir_ / "dangling.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "target.txt", "earlier result");
    const RunResult r = run({"-i", "in.txt", "-o", c.output});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const fs::file_status status = fs::symlink_status(dir_ / c.output);
    EXPECT_EQ(status.type(), c.type_after);
    EXPECT_EQ(status.permissions(), c.perms_after);
    EXPECT_EQ(read_file(dir_ / c.written), "copied bytes");
  }
  EXPECT_EQ(temp_.names(), (std::vector<std::string>{"dangling.txt", "in.txt", "kept.txt", "later.txt", "link.txt",
                                                     "link2.txt", "new.txt", "target.txt"}));
}

// A FIFO is written into as it is, never renamed over.
TEST_F(FilecopyRun, AFifoOutputIsWrittenDirectly) {
  write_file(dir_ / "in.txt", "through the pipe");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  // A reader that is already there lets the program open the FIFO; the copy is small enough
  // for the pipe's buffer.
  const int reader = ::open((dir_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const RunResult r = run({"-i", "in.txt", "-o", "pipe"});
  std::string received(256, '\0');
  const ssize_t got = ::read(reader, received.data(), received.size());
  ::close(reader);
  EXPECT_EQ(r.status, 0) << r.err;
  received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(received, "through the pipe");
  EXPECT_EQ(fs::symlink_status(dir_ / "pipe").type(), fs::file_type::fifo);
  EXPECT_EQ(temp_.names(), (std::vector<std::string>{"in.txt", "pipe"}));
}

// Standard output named as a file (/dev/stdout, /dev/fd/1) is the process's own descriptor,
// written as it is: a pipe takes the whole copy, and a file the shell opened keeps its inode (a
// rename over the file that the descriptor's link names would leave the descriptor behind).
TEST_F(FilecopyRun, StandardOutputIsWrittenThroughItsDescriptor) {
  write_file(dir_ / "in.txt", "to standard output");
  for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(name);
    const std::string command = std::string(FILECOPY_EXE) + " -i " + (dir_ / "in.txt").string() + " -o " + name;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string received(256, '\0');
    received.resize(std::fread(received.data(), 1, received.size(), pipe));
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(received, "to standard output");

    write_file(dir_ / "out.txt", "an earlier result");
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "out.txt").c_str(), &before), 0);
    EXPECT_EQ(std::system((command + " > " + (dir_ / "out.txt").string()).c_str()), 0);
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "out.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(dir_ / "out.txt"), "to standard output");
    EXPECT_EQ(temp_.names(), (std::vector<std::string>{"in.txt", "out.txt"}));
  }
}

// A device is written directly and stays a device. The runs are unprivileged, so that a copy
// that went by a temporary file in /dev could not replace the system's device.
TEST_F(FilecopyRun, DevicesAreWrittenDirectly) {
  struct Case {
    const char* device;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"/dev/null", 0, ""},
      {"/dev/full", 1, "filecopy: cannot write output file '/dev/full': No space left on device\n"},
  };
  write_file(dir_ / "in.txt", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (!fs::exists(c.device)) continue;
    const RunResult r = run_unprivileged({"-i", "in.txt", "-o", c.device});
    if (r.status == filecopy_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as user 65534 here";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fs::symlink_status(c.device).type(), fs::file_type::character);
  }
}

}  // namespace
