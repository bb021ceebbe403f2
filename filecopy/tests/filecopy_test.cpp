// Runs the built filecopy executable as a user would and checks its messages,
// exit status and the files it leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using filecopy_test::kNobody;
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
// temporary file and whatever the output path named before as it was, also when reporting it
// ends the run (standard error a pipe nobody reads: SIGPIPE).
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
  };
  RunOptions options;
  options.file_size_limit = 1000;
  for (const bool standard_error_unread : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (standard_error_unread ? ", standard error unread" : ""));
      options.standard_error_unread = standard_error_unread;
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
      if (standard_error_unread) {
        EXPECT_EQ(r.signal, SIGPIPE);
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("filecopy: cannot write output file '") + c.output + "': File too large\n");
      }
      EXPECT_EQ(temp_.names(), c.names_after);
      if (fs::exists(dir_ / "earlier.bin")) {
        EXPECT_EQ(read_file(dir_ / "earlier.bin"), "earlier result");
      }
      if (fs::exists(fs::symlink_status(dir_ / "link.bin"))) {
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.bin"));
      }
    }
  }
}

// Every entry under `root` but the program's own copy, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (name != "filecopy") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void make_device(const fs::path& path, unsigned major, unsigned minor) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(major, minor)), 0) << path;
}

const std::string kCopied = "copied bytes";
const std::string kEarlier = "earlier result";

// Where the copy goes for each kind of output name, and what the folder holds afterwards. The
// input is always in.txt, holding kCopied.
struct OutputCase {
  const char* name;
  std::function<void(const fs::path&)> setup;
  std::string output;     // the -o argument, relative to the folder
  bool needs_root;        // for devices, other owners and runs as user 65534
  bool as_nobody;
  int status;
  std::string err;        // the whole of standard error
  std::string written;    // the file that then holds kCopied, or ""
  int mode;               // its permission bits, or -1
  int owner;              // its owner and group (one id), or -1
  bool in_place;          // it is the file that was there before (same inode)
  std::string kept;       // a file that still holds kEarlier, or ""
  std::vector<std::string> tree_after;
};

const mode_t kUmask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();
const int kNewMode = static_cast<int>(0666 & ~kUmask);

void earlier_file(const fs::path& path, mode_t mode, uid_t owner = static_cast<uid_t>(-1)) {
  write_file(path, kEarlier);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  if (owner != static_cast<uid_t>(-1)) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
}

std::string cannot_create(const std::string& output, const std::string& reason) {
  return "filecopy: cannot create output file '" + output + "': " + reason + "\n";
}

std::string same_file(const std::string& output) {
  return "filecopy: input and output are the same file '" + output + "'\n";
}

const std::string kLongName(250, 'n');

const std::vector<OutputCase> kOutputCases = {
    {"new file", [](const fs::path&) {}, "new.txt", false, false, 0, "", "new.txt", kNewMode, -1, false, "",
     {"in.txt", "new.txt"}},
    {"250-character name", [](const fs::path&) {}, kLongName, false, false, 0, "", kLongName, kNewMode, -1, false, "",
     {"in.txt", kLongName}},
    {"earlier file 0600", [](const fs::path& d) { earlier_file(d / "out.txt", 0600); }, "out.txt", false, false, 0, "",
     "out.txt", 0600, -1, false, "", {"in.txt", "out.txt"}},
    {"earlier file 2755", [](const fs::path& d) { earlier_file(d / "out.txt", 02755); }, "out.txt", false, false, 0, "",
     "out.txt", 02755, -1, false, "", {"in.txt", "out.txt"}},
    {"earlier file 4755", [](const fs::path& d) { earlier_file(d / "out.txt", 04755); }, "out.txt", false, false, 0, "",
     "out.txt", 04755, -1, false, "", {"in.txt", "out.txt"}},
    {"another user's file", [](const fs::path& d) { earlier_file(d / "out.txt", 02640, kNobody); }, "out.txt", true,
     false, 0, "", "out.txt", 02640, static_cast<int>(kNobody), false, "", {"in.txt", "out.txt"}},
    {"hard link: only this name is replaced",
     [](const fs::path& d) {
       earlier_file(d / "out.txt", 0644);
       fs::create_hard_link(d / "out.txt", d / "alias.txt");
     },
     "out.txt", false, false, 0, "", "out.txt", 0644, -1, false, "alias.txt", {"alias.txt", "in.txt", "out.txt"}},
    {"link to a file in another folder",
     [](const fs::path& d) {
       fs::create_directory(d / "other");
       earlier_file(d / "other" / "target.txt", 0640);
       fs::create_symlink("other/target.txt", d / "link.txt");
     },
     "link.txt", false, false, 0, "", "other/target.txt", 0640, -1, false, "",
     {"in.txt", "link.txt", "other", "other/target.txt"}},
    {"chain of links",
     [](const fs::path& d) {
       fs::create_directory(d / "other");
       earlier_file(d / "other" / "target.txt", 0640);
       fs::create_symlink("other/target.txt", d / "link1.txt");
       fs::create_symlink(d / "link1.txt", d / "link2.txt");
     },
     "link2.txt", false, false, 0, "", "other/target.txt", 0640, -1, false, "",
     {"in.txt", "link1.txt", "link2.txt", "other", "other/target.txt"}},
    {"dangling link: refused, nothing is made through it",
     [](const fs::path& d) {
       fs::create_directory(d / "other");
       fs::create_symlink("other/later.txt", d / "dangling.txt");
     },
     "dangling.txt", false, false, 1, cannot_create("dangling.txt", "the name is a dangling symbolic link"), "", -1, -1,
     false, "", {"dangling.txt", "in.txt", "other"}},
    {"link loop", [](const fs::path& d) { fs::create_symlink("loop", d / "loop"); }, "loop", false, false, 1,
     cannot_create("loop", "Too many levels of symbolic links"), "", -1, -1, false, "", {"in.txt", "loop"}},
    {"directory", [](const fs::path& d) { fs::create_directory(d / "folder"); }, "folder", false, false, 1,
     cannot_create("folder", "Is a directory"), "", -1, -1, false, "", {"folder", "in.txt"}},
    {"trailing slash on a file", [](const fs::path& d) { earlier_file(d / "out.txt", 0644); }, "out.txt/", false, false,
     1, cannot_create("out.txt/", "Not a directory"), "", -1, -1, false, "out.txt", {"in.txt", "out.txt"}},
    {"descriptor not open", [](const fs::path&) {}, "/dev/fd/9", false, false, 1,
     cannot_create("/dev/fd/9", "Bad file descriptor"), "", -1, -1, false, "", {"in.txt"}},
    {"null device", [](const fs::path& d) { make_device(d / "null", 1, 3); }, "null", true, false, 0, "", "", -1, -1,
     false, "", {"in.txt", "null"}},
    {"full device", [](const fs::path& d) { make_device(d / "full", 1, 7); }, "full", true, false, 1,
     "filecopy: cannot write output file 'full': No space left on device\n", "", -1, -1, false, "", {"full", "in.txt"}},
    {"folder the user may not write: the file is written in place",
     [](const fs::path& d) {
       fs::create_directory(d / "locked");
       earlier_file(d / "locked" / "out.txt", 0644, kNobody);
     },
     "locked/out.txt", true, true, 0, "", "locked/out.txt", 0644, static_cast<int>(kNobody), true, "",
     {"in.txt", "locked", "locked/out.txt"}},
    {"folder the user may not write: no new file", [](const fs::path& d) { fs::create_directory(d / "locked"); },
     "locked/new.txt", true, true, 1, cannot_create("locked/new.txt", "Permission denied"), "", -1, -1, false, "",
     {"in.txt", "locked"}},
    {"sticky folder, someone else's file: written in place",
     [](const fs::path& d) {
       fs::create_directory(d / "shared");
       fs::permissions(d / "shared", static_cast<fs::perms>(01777));
       earlier_file(d / "shared" / "out.txt", 0666);
     },
     "shared/out.txt", true, true, 0, "", "shared/out.txt", 0666, 0, true, "", {"in.txt", "shared", "shared/out.txt"}},
    {"output is the input", [](const fs::path&) {}, "in.txt", false, false, 1, same_file("in.txt"), "", -1, -1, false,
     "", {"in.txt"}},
    {"output is the input by another path", [](const fs::path&) {}, "./in.txt", false, false, 1, same_file("./in.txt"),
     "", -1, -1, false, "", {"in.txt"}},
    {"output is the input by a hard link", [](const fs::path& d) { fs::create_hard_link(d / "in.txt", d / "alias"); },
     "alias", false, false, 1, same_file("alias"), "", -1, -1, false, "", {"alias", "in.txt"}},
    {"output is the input by a symbolic link", [](const fs::path& d) { fs::create_symlink("in.txt", d / "link"); },
     "link", false, false, 1, same_file("link"), "", -1, -1, false, "", {"in.txt", "link"}},
};

TEST_F(FilecopyRun, OutputsByKindOfName) {
  for (const OutputCase& c : kOutputCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    write_file(dir_ / "in.txt", kCopied);
    c.setup(dir_);
    struct stat before {};
    const bool existed = !c.written.empty() && ::stat((dir_ / c.written).c_str(), &before) == 0;
    const std::vector<std::string> args{"-i", "in.txt", "-o", c.output};
    const RunResult r = c.as_nobody ? run_unprivileged(args) : run(args);
    if (r.status == filecopy_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as user 65534 here";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (!c.written.empty()) {
      const fs::path written = dir_ / c.written;
      EXPECT_EQ(read_file(written), kCopied);
      struct stat after {};
      ASSERT_EQ(::lstat(written.c_str(), &after), 0);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      if (c.mode >= 0) {
        EXPECT_EQ(after.st_mode & 07777, static_cast<mode_t>(c.mode));
      }
      if (c.owner >= 0) {
        EXPECT_EQ(after.st_uid, static_cast<uid_t>(c.owner));
        EXPECT_EQ(after.st_gid, static_cast<gid_t>(c.owner));
      }
      if (existed) {
        EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
      }
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(read_file(dir_ / c.kept), kEarlier);
    }
    if (c.status != 0 || c.written.empty()) {
      EXPECT_EQ(read_file(dir_ / "in.txt"), kCopied);
    }
    // A link named as the output stays a link, a device stays a device.
    const struct stat named = [&] {
      struct stat status {};
      ::lstat((dir_ / c.output).c_str(), &status);
      return status;
    }();
    if (c.written != c.output && !c.written.empty()) {
      EXPECT_TRUE(S_ISLNK(named.st_mode));
    }
    if (c.output == "null" || c.output == "full") {
      EXPECT_TRUE(S_ISCHR(named.st_mode));
    }
    EXPECT_EQ(tree(dir_), c.tree_after);
  }
}

// A file written in place is emptied only when the first byte comes; a copy of an empty file
// brings none, and must empty it all the same.
TEST_F(FilecopyRun, AnEmptyCopyEmptiesAFileWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder that user 65534 may not write";
  write_file(dir_ / "in.txt", "");
  fs::create_directory(dir_ / "locked");
  earlier_file(dir_ / "locked" / "out.txt", 0644, kNobody);
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "locked" / "out.txt").c_str(), &before), 0);
  const RunResult r = run_unprivileged({"-i", "in.txt", "-o", "locked/out.txt"});
  if (r.status == filecopy_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as user 65534 here";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir_ / "locked" / "out.txt"), "");
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "locked" / "out.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(tree(dir_), (std::vector<std::string>{"in.txt", "locked", "locked/out.txt"}));
}

// Whatever the memory limit, a run copies, or ends with its own message and leaves nothing: the
// copy buffer is taken before the output is opened, and running out of memory later unwinds,
// which removes the temporary. Limits are tried upwards in small steps until the copy succeeds,
// so some fall between what the program needs to start and what its buffer needs. Below that,
// the program does not get as far as its own code: the loader fails (status 127), or the
// runtime has no room left even for the exception it would throw.
TEST_F(FilecopyRun, RunningOutOfMemoryLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
  struct Case {
    const char* name;
    bool earlier_output;
  };
  const Case cases[] = {{"no output yet", false}, {"earlier output", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    write_file(dir_ / "in.txt", kCopied);
    if (c.earlier_output) write_file(dir_ / "out.txt", kEarlier);
    const std::vector<std::string> before = temp_.names();
    bool out_of_memory_seen = false;
    bool copied = false;
    for (rlim_t limit = rlim_t{1} << 20; limit <= rlim_t{256} << 20 && !copied; limit += rlim_t{128} << 10) {
      SCOPED_TRACE("address space " + std::to_string(limit >> 10) + " KiB");
      RunOptions options;
      options.address_space = limit;
      const RunResult r = run({"-i", "in.txt", "-o", "out.txt"}, options);
      copied = r.status == 0;
      if (copied) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir_ / "out.txt"), kCopied);
        break;
      }
      const bool not_started =
          r.status == 127 || (r.signal == SIGABRT && r.err == "terminate called without an active exception\n");
      if (!not_started) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "filecopy: out of memory\n");
        out_of_memory_seen = true;
      }
      EXPECT_EQ(temp_.names(), before);
      if (c.earlier_output) {
        EXPECT_EQ(read_file(dir_ / "out.txt"), kEarlier);
      }
    }
    EXPECT_TRUE(copied);
    EXPECT_TRUE(out_of_memory_seen);
  }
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

// A descriptor name is written through a duplicate of the descriptor the shell opened: its
// offset and append mode are kept, nothing is truncated and nothing is renamed over the file.
TEST_F(FilecopyRun, DescriptorNamesWriteThroughTheHeldDescriptor) {
  const std::string before = "earlier result, longer";
  struct Case {
    const char* output;
    const char* redirection;  // applied by the shell, in the folder
    int status;
    std::string err;
    std::string after;  // of out.txt
  };
  const Case cases[] = {
      {"/dev/stdout", "> out.txt", 0, "", kCopied},
      {"/dev/stdout", ">> out.txt", 0, "", before + kCopied},
      {"/dev/fd/1", "1<> out.txt", 0, "", kCopied + before.substr(kCopied.size())},
      {"/dev/fd/3", "3>> out.txt", 0, "", before + kCopied},
      {"/proc/self/fd/3", "3> out.txt", 0, "", kCopied},
      {"/dev/stderr", "2>> out.txt", 0, "", before + kCopied},
      {"/dev/fd/3", "3< out.txt", 1, cannot_create("/dev/fd/3", "Bad file descriptor"), before},
      {"/dev/stdout", ">> in.txt", 1, same_file("/dev/stdout"), before},
  };
  const fs::path err_path = dir_.string() + ".err";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.redirection);
    write_file(dir_ / "in.txt", kCopied);
    write_file(dir_ / "out.txt", before);
    struct stat earlier {};
    ASSERT_EQ(::stat((dir_ / "out.txt").c_str(), &earlier), 0);
    const std::string command = "cd '" + dir_.string() + "' && '" + FILECOPY_EXE + "' -i in.txt -o " + c.output +
                                " 2> '" + err_path.string() + "' " + c.redirection;
    const int wait_status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), c.status);
    if (std::string(c.redirection).rfind("2>", 0) != 0) {
      EXPECT_EQ(read_file(err_path), c.err);
    }
    EXPECT_EQ(read_file(dir_ / "out.txt"), c.after);
    EXPECT_EQ(read_file(dir_ / "in.txt"), kCopied);
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "out.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, earlier.st_ino);
    EXPECT_EQ(temp_.names(), (std::vector<std::string>{"in.txt", "out.txt"}));
  }
  fs::remove(err_path);

  // Into a pipe, the whole copy arrives.
  const std::string command = std::string(FILECOPY_EXE) + " -i " + (dir_ / "in.txt").string() + " -o /dev/stdout";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string received(256, '\0');
  received.resize(std::fread(received.data(), 1, received.size(), pipe));
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(received, kCopied);
}

// A signal that ends a copy part way removes its temporary, then ends the program as it would
// have. The input is a FIFO the test holds open, so the copy waits for more with its output open.
TEST_F(FilecopyRun, AnEndingSignalRemovesTheTemporary) {
  ASSERT_EQ(::mkfifo((dir_ / "in.fifo").c_str(), 0644), 0);
  for (const std::string output : {"new.txt", "earlier.txt"}) {
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGXCPU}) {
      SCOPED_TRACE(output + " " + ::strsignal(signal_number));
      write_file(dir_ / "earlier.txt", kEarlier);
      const filecopy_test::StartedRun started = filecopy_test::start_filecopy(dir_, {"-i", "in.fifo", "-o", output});
      ASSERT_GT(started.pid, 0);
      const int writer = ::open((dir_ / "in.fifo").c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "part", 4), 4);
      // The temporary appears once the output is opened, right after the input.
      bool temporary_seen = false;
      for (int wait = 0; wait < 2000 && !temporary_seen; ++wait) {
        for (const std::string& name : temp_.names()) temporary_seen |= name.rfind(".filecopy-", 0) == 0;
        if (!temporary_seen) ::usleep(5000);
      }
      EXPECT_TRUE(temporary_seen);
      ::kill(started.pid, signal_number);
      const RunResult r = filecopy_test::finish_run(started);
      ::close(writer);
      EXPECT_EQ(r.signal, signal_number);
      EXPECT_EQ(temp_.names(), (std::vector<std::string>{"earlier.txt", "in.fifo"}));
      EXPECT_EQ(read_file(dir_ / "earlier.txt"), kEarlier);
    }
  }
}

// The output's name is taken only while it is free, or while it still leads to the file the run
// replaces: a file someone puts there while the run writes is theirs, and stays.
TEST_F(FilecopyRun, ANameTakenWhileTheRunWritesStaysAsItIs) {
  struct Case {
    const char* name;
    bool earlier_output;
  };
  const Case cases[] = {
      {"a new name", false},
      {"an earlier output", true},
  };
  ASSERT_EQ(::mkfifo((dir_ / "in.fifo").c_str(), 0644), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove((dir_ / "out"));
    if (c.earlier_output) write_file((dir_ / "out"), "replaced");
    const auto started = filecopy_test::start_filecopy(dir_, {"-i", "in.fifo", "-o", "out"});
    ASSERT_GT(started.pid, 0);
    const int writer = ::open((dir_ / "in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "part", 4), 4);
    // The output is decided before anything is read: once the pipe is empty, the temporary exists.
    int unread = 4;
    for (int wait = 0; wait < 2000 && unread > 0; ++wait) {
      ASSERT_EQ(::ioctl(writer, FIONREAD, &unread), 0);
      if (unread > 0) ::usleep(5000);
    }
    EXPECT_EQ(unread, 0);
    write_file((dir_ / "other"), kEarlier);
    fs::rename((dir_ / "other"), (dir_ / "out"));
    ::close(writer);
    const RunResult result = filecopy_test::finish_run(started);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("File exists"), std::string::npos) << result.err;
    EXPECT_EQ(temp_.names(), (std::vector<std::string>{"in.fifo", "out"}));
    EXPECT_EQ(read_file((dir_ / "out")), kEarlier);
  }
}

}  // namespace
