// Runs of the vesk executable that fail, are stopped, race each other or meet hostile names:
// what they leave in the folder, what they cost, where their work files lie, and how outputs
// reach files, links, devices and descriptors. A copy of vesk with a scripted j2kcoder beside it
// stands for a coder that fails, is interrupted or writes hostile planes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;

using vesk_test::flat_image;
using vesk_test::read_file;
using vesk_test::RunResult;
using vesk_test::test_image;
using vesk_test::write_file;

// The memory a failed run may take at most.
constexpr rlim_t memory_bound = rlim_t{128} << 20;

// The user the tests run a child as, and plant files as, when they run as root.
constexpr uid_t other_user = 65534;

const char* const side_files[] = {"coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"};

// A P6 image of random samples: its chroma costs about a byte a sample in the code file.
std::string noise_image(int height, int width, unsigned seed = 5) {
  std::mt19937 random(seed);
  std::string bytes = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (int i = 0; i < 3 * height * width; ++i) bytes += static_cast<char>(random());
  return bytes;
}

std::string pgm16_header(int width, int height) {
  return "P5 " + std::to_string(width) + " " + std::to_string(height) + " 65535\n";
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a started process sleeps in the kernel on what `channel` names ("lock", "pipe_write"),
// as its wait channel tells; polled until it does, it ends, or (where the channel is not shown)
// a generous bound passes.
enum class Sleep { waits, ended, unknown };
Sleep wait_until_sleeping_on(pid_t pid, const std::string& channel) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int poll = 0; poll < 3000; ++poll) {
    if (read_file(proc + "/wchan").find(channel) != std::string::npos) return Sleep::waits;
    const std::string stat = read_file(proc + "/stat");
    const size_t state = stat.rfind(')');
    if (state == std::string::npos || stat.compare(state, 3, ") Z") == 0) return Sleep::ended;
    ::usleep(10000);
  }
  return Sleep::unknown;
}

// The ASAN_OPTIONS entry of a run with a library preloaded: a sanitizer's run-time, where vesk
// has one, then follows that library.
std::string asan_options_beside_a_preload() {
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : "") +
         "verify_asan_link_order=0";
}

// A descriptor of the test process, opened with the given flags, that a program it starts
// inherits; closed when the object goes.
class InheritedDescriptor {
 public:
  InheritedDescriptor(const fs::path& path, int flags) : number_(::open(path.c_str(), flags)) {}
  ~InheritedDescriptor() {
    if (number_ >= 0) ::close(number_);
  }
  InheritedDescriptor(const InheritedDescriptor&) = delete;
  InheritedDescriptor& operator=(const InheritedDescriptor&) = delete;
  // The descriptor's name under the prefix "/dev/fd/" or "/proc/self/fd/".
  std::string name(const std::string& prefix) const { return prefix + std::to_string(number_); }

 private:
  int number_;
};

// The path of a program found on PATH, or empty.
std::string program_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream entries(path != nullptr ? path : "");
  for (std::string folder; std::getline(entries, folder, ':');) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Single quotes for the shell.
std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// What one call of the scripted coder does in place of the real coder: run script (when given),
// or write output_bytes (when given) as its output file and end with status.
struct FakeCall {
  int call;  // 1 for the first run of the coder
  std::optional<std::string> output_bytes;
  int status;
  const char* script = nullptr;
};

// The scripted coder's lines that send the given signal to vesk, then wait to be killed.
std::string signal_to_vesk(const char* signal_name) {
  return std::string("kill -s ") + signal_name + " $PPID; exec sleep 30";
}

class FailedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    fs::create_directory(fake_);
    fs::copy_file(VESK_EXE, fake_ / "vesk");
    install_fake_coder({});
  }

  RunResult vesk(const std::vector<std::string>& args) const { return vesk_test::run_program(args, dir_); }

  vesk_test::RunOptions fake_options() const {
    vesk_test::RunOptions options;
    options.program = (fake_ / "vesk").string();
    return options;
  }

  RunResult fake_vesk(const std::vector<std::string>& args) const {
    return vesk_test::run_program(args, dir_, fake_options());
  }

  // fake_vesk with its memory bounded by memory_bound (the instrumented build cannot run under
  // the bound, so there it runs unbounded).
  RunResult fake_vesk_under_memory_bound(const std::vector<std::string>& args) const {
    vesk_test::RunLimits limits;
#if !defined(__SANITIZE_ADDRESS__)
    limits.address_space = memory_bound;
#endif
    return vesk_test::run_program_limited(args, dir_, limits, fake_options());
  }

  // Puts a j2kcoder script beside the copy of vesk: it counts its calls and logs each one (its
  // arguments, its current directory and that folder's mode, its open descriptors), then hands
  // every one to the real coder but the calls `fakes` name.
  void install_fake_coder(const std::vector<FakeCall>& fakes) const {
    for (const char* log : {"calls", "log", "dirs", "fds"}) fs::remove(fake_ / log);
    std::string script =
        "#!/bin/sh\n"
        "n=$(($( [ -f " + quoted_fake("calls") + " ] && cat " + quoted_fake("calls") + " || echo 0) + 1))\n"
        "echo $n > " + quoted_fake("calls") + "\n"
        "echo \"$*\" >> " + quoted_fake("log") + "\n"
        "echo \"$(pwd -P) $(stat -c %a .)\" >> " + quoted_fake("dirs") + "\n"
        "ls -l /proc/$$/fd >> " + quoted_fake("fds") + "\n";
    for (const FakeCall& fake : fakes) {
      std::string action = "exit " + std::to_string(fake.status);
      if (fake.script != nullptr) {
        action = fake.script;
      } else if (fake.output_bytes) {
        const std::string output = "output" + std::to_string(fake.call);
        write_file(fake_ / output, *fake.output_bytes);
        // The arguments are --input IN --output OUT --output-format FORMAT.
        action = "cat " + quoted_fake(output) + " > \"$4\"; " + action;
      }
      script += "if [ $n -eq " + std::to_string(fake.call) + " ]; then " + action + "; fi\n";
    }
    script += "exec '" J2KCODER_EXE "' \"$@\"\n";
    write_file(fake_ / "j2kcoder", script);
    fs::permissions(fake_ / "j2kcoder", fs::perms::owner_all);
  }
  std::string quoted_fake(const std::string& name) const { return shell_quoted((fake_ / name).string()); }
  bool coder_ran() const { return fs::exists(fake_ / "calls"); }

  // Every entry of a folder, hidden ones included: a link's target, a folder's or a FIFO's mark,
  // or a file's mode and a digest of its bytes.
  static std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::path& path = entry.path();
      std::string& description = entries[path.filename()];
      if (fs::is_symlink(fs::symlink_status(path))) {
        description = "link to " + fs::read_symlink(path).string();
      } else if (fs::is_directory(fs::symlink_status(path))) {
        description = "folder";
      } else if (fs::is_fifo(fs::symlink_status(path))) {
        description = "fifo";
      } else {
        description = std::to_string(mode_of(path)) + " " + std::to_string(std::hash<std::string>()(read_file(path)));
      }
    }
    return entries;
  }
  std::map<std::string, std::string> folder() const { return contents(dir_); }

  // A folder holding image.ppm and its encoding into code.bin.
  void encode_image_ppm(const std::string& image) const {
    write_file(dir_ / "image.ppm", image);
    const RunResult result = vesk({"-e", "image.ppm", "code.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // The encoding in the folder still decodes to image.ppm.
  void expect_encoding_decodes(const fs::path& folder, const std::string& code = "code.bin",
                               const std::string& image = "image.ppm") const {
    const RunResult result = vesk_test::run_program({"-d", code, "check.ppm"}, folder);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(folder / "check.ppm") == read_file(folder / image)) << "the decoded image differs";
    fs::remove(folder / "check.ppm");
  }
  void expect_encoding_decodes() const { expect_encoding_decodes(dir_); }

  // Lets another user reach the test's folders and read the encoding in dir_.
  void open_folders_to_everyone() const {
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_, fs::perms::all);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::add);
    }
  }

  vesk_test::TempDirectory temp_{"vesk_failure"};
  const fs::path dir_ = temp_.path() / "work";
  const fs::path fake_ = temp_.path() / "fake";
};

// An inode flag (append-only, immutable) set on a file or folder for as long as this lives, where
// the user and the file system allow it (`set` tells).
struct InodeFlag {
  InodeFlag(const fs::path& entry, int flag) : descriptor(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
      int with = flags | flag;
      set = ::ioctl(descriptor, FS_IOC_SETFLAGS, &with) == 0;
    }
  }
  ~InodeFlag() {
    if (set) ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    if (descriptor >= 0) ::close(descriptor);
  }
  InodeFlag(const InodeFlag&) = delete;
  InodeFlag& operator=(const InodeFlag&) = delete;
  int descriptor;
  int flags = 0;
  bool set = false;
};

// ---- refusals ----

// A run that can be refused is refused before the coder first runs and before it writes
// anything: an earlier encoding in the folder still decodes to its image.
TEST_F(FailedRun, RefusedRunsLeaveTheFolderAsItWasAndCodeNothing) {
  encode_image_ppm(test_image(12, 16));
  write_file(dir_ / "other.ppm", test_image(8, 8));
  write_file(dir_ / "odd.ppm", test_image(5, 6));
  write_file(dir_ / "wide.ppm", flat_image(2, 10000, 9));
  // Read as a Netpbm reader reads them: one image a file, only digits in a number.
  write_file(dir_ / "joined.ppm", test_image(8, 8) + test_image(8, 8));
  write_file(dir_ / "extended.ppm", test_image(8, 8) + "\n");
  write_file(dir_ / "colon.ppm", "P6 1: 12 255\n" + std::string(3 * 20 * 12, '\x40'));
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("loop", dir_ / "loop");
  fs::create_symlink("missing/target", dir_ / "dangling");
  fs::create_hard_link(dir_ / "other.ppm", dir_ / "hard.ppm");
  fs::create_symlink("other.ppm", dir_ / "soft.ppm");
  fs::create_symlink("coded_U0.jpc", dir_ / "to_side_file");
  const fs::path lonely = temp_.path() / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(VESK_EXE, lonely / "vesk");
  // Descriptors that cannot take an output (open only for reading, or only as a path), of
  // another file and of the input itself: the input is named as such first.
  const InheritedDescriptor code_read(dir_ / "code.bin", O_RDONLY);
  const InheritedDescriptor code_path(dir_ / "code.bin", O_PATH);
  const InheritedDescriptor other_read(dir_ / "other.ppm", O_RDONLY);
  const InheritedDescriptor other_path(dir_ / "other.ppm", O_PATH);
  const std::string code_read_fd = code_read.name("/dev/fd/");
  const std::string code_path_fd = code_path.name("/proc/self/fd/");
  struct Case {
    std::vector<std::string> args;
    bool without_coder;
    std::string message;
  };
  const Case cases[] = {
      {{"-e", "other.ppm", "/nonexistent/dir/code.bin"}, false,
       "vesk: cannot create \"/nonexistent/dir/code.bin\": No such file or directory\n"},
      {{"-e", "other.ppm", "code.bin"}, true, "cannot find the JPEG-2000 coder \"j2kcoder\""},
      {{"-e", "odd.ppm", "code.bin"}, false, "\"odd.ppm\" is 6 by 5 pixels"},
      {{"-e", "wide.ppm", "code.bin"}, false, "Assertion `width<10000 && height<10000' failed"},
      {{"-e", "joined.ppm", "code.bin"}, false, "vesk: \"joined.ppm\": 203 bytes follow the image's samples\n"},
      {{"-e", "extended.ppm", "code.bin"}, false, "vesk: \"extended.ppm\": 1 byte follows the image's samples\n"},
      {{"-e", "colon.ppm", "code.bin"}, false,
       "vesk: \"colon.ppm\": the width in the image header holds a byte other than a digit\n"},
      {{"-c", "joined.ppm", "other.ppm"}, false, "vesk: \"joined.ppm\": 203 bytes follow the image's samples\n"},
      {{"-e", "other.ppm", ""}, false, "vesk: cannot create \"\": No such file or directory\n"},
      {{"-e", "other.ppm", "sub"}, false, "vesk: cannot create \"sub\": Is a directory\n"},
      {{"-e", "other.ppm", "sub/"}, false, "vesk: cannot create \"sub/\": Is a directory\n"},
      {{"-e", "other.ppm", "new/"}, false, "vesk: cannot create \"new/\": No such file or directory\n"},
      {{"-e", "other.ppm", "dangling"}, false, "vesk: cannot create \"dangling\": the name is a dangling symbolic link\n"},
      {{"-e", "other.ppm", "other.ppm/"}, false, "vesk: cannot create \"other.ppm/\": Not a directory\n"},
      {{"-e", "other.ppm", "loop"}, false, "vesk: cannot create \"loop\": Too many levels of symbolic links\n"},
      {{"-e", "other.ppm", "/dev/fd/9"}, false, "vesk: cannot create \"/dev/fd/9\": Bad file descriptor\n"},
      {{"-e", "other.ppm", code_read_fd}, false, "vesk: cannot create \"" + code_read_fd + "\": Bad file descriptor\n"},
      {{"-e", "other.ppm", code_path_fd}, false, "vesk: cannot create \"" + code_path_fd + "\": Bad file descriptor\n"},
      {{"-e", "other.ppm", other_read.name("/dev/fd/")}, false, "the output file is the input file"},
      {{"-e", "other.ppm", other_path.name("/dev/fd/")}, false, "the output file is the input file"},
      {{"-d", "code.bin", code_read.name("/proc/self/fd/")}, false, "the output file is the input file"},
      {{"-e", "other.ppm", "other.ppm"}, false, "vesk: cannot create \"other.ppm\": the output file is the input file\n"},
      {{"-e", "other.ppm", "./sub/../other.ppm"}, false, "the output file is the input file"},
      {{"-e", "other.ppm", "hard.ppm"}, false, "the output file is the input file"},
      {{"-e", "other.ppm", "soft.ppm"}, false, "the output file is the input file"},
      {{"-e", "other.ppm", "coded_V0.jpc"}, false,
       "vesk: \"coded_V0.jpc\" is also the side file \"coded_V0.jpc\" that this run replaces; use another name\n"},
      {{"-e", "other.ppm", "./coded_Y.jpc"}, false, "\"./coded_Y.jpc\" is also the side file \"coded_Y.jpc\""},
      {{"-e", "other.ppm", "to_side_file"}, false, "\"to_side_file\" is also the side file \"coded_U0.jpc\""},
      {{"-d", "code.bin", "/nonexistent/dir/out.ppm"}, false, "cannot create \"/nonexistent/dir/out.ppm\""},
      {{"-d", "code.bin", "out.ppm"}, true, "cannot find the JPEG-2000 coder \"j2kcoder\""},
      {{"-d", "missing.bin", "out.ppm"}, false, "vesk: cannot open \"missing.bin\": No such file or directory\n"},
      {{"-d", "code.bin", "code.bin"}, false, "vesk: cannot create \"code.bin\": the output file is the input file\n"},
      {{"-d", "code.bin", "sub"}, false, "vesk: cannot create \"sub\": Is a directory\n"},
      {{"-d", "code.bin", "coded_Y.jpc"}, false,
       "vesk: cannot create \"coded_Y.jpc\": the output file is the side file \"coded_Y.jpc\"\n"},
  };
  const std::map<std::string, std::string> before = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " \"" + c.args[2] + "\"");
    vesk_test::RunOptions options = fake_options();
    if (c.without_coder) {
      options.program = (lonely / "vesk").string();
      options.path_variable = "/nonexistent";
    }
    install_fake_coder({});
    const RunResult result = vesk_test::run_program(c.args, dir_, options);
    EXPECT_EQ(result.status, 1);
    if (c.message[0] == 'v') {
      EXPECT_EQ(result.err, c.message);
    } else {
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(coder_ran());
    EXPECT_EQ(folder(), before);
  }
  expect_encoding_decodes();
}

// A current folder that keeps its entries (append-only) would keep the work folder for good:
// both runs are refused before they make it, and the folder stays as it was.
TEST_F(FailedRun, AnAppendOnlyCurrentFolderIsRefusedBeforeTheWorkFolderIsMade) {
  encode_image_ppm(test_image(12, 16));
  const std::vector<std::string> cases[] = {{"-e", "image.ppm", "code.bin"}, {"-d", "code.bin", "out.ppm"}};
  const std::map<std::string, std::string> before = folder();
  const InodeFlag append_only(dir_, FS_APPEND_FL);
  if (!append_only.set) GTEST_SKIP() << "cannot make the folder append-only here (needs root and ext4 or alike)";
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0]);
    install_fake_coder({});
    const RunResult result = vesk_test::run_program(args, dir_, fake_options());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vesk: cannot create a work folder in the current directory: Operation not permitted\n");
    EXPECT_FALSE(coder_ran());
    EXPECT_EQ(folder(), before);
  }
}

// Each chroma stream must fit its code buffer of 10,485,760 bytes, which 4400 x 4400 pixels of
// noise outgrow (the first plane's outer stream needs about 11.2 MB): the encoding ends with a
// message that names the image as too large or too noisy for that buffer, not as a damaged
// stream, and the folder keeps its earlier encoding. The coder's runs are faked, so that only
// vesk's own coding takes time.
TEST_F(FailedRun, AnImageTooNoisyForTheStreamBufferIsNamedAndLeavesNothing) {
  encode_image_ppm(test_image(12, 16));
  const int side = 4400;
  std::string noise = "P6 " + std::to_string(side) + " " + std::to_string(side) + " 255\n";
  const size_t header = noise.size();
  noise.resize(header + 3 * size_t{side} * side);
  std::mt19937 random(24);
  for (size_t i = header; i < noise.size(); ++i) noise[i] = static_cast<char>(random() >> 24);
  write_file(dir_ / "noise.ppm", noise);
  noise.clear();
  const std::map<std::string, std::string> before = folder();
  install_fake_coder({{1, std::string("luma"), 0}, {2, std::string("quarter"), 0}, {3, std::string("quarter"), 0}});
  const RunResult result = fake_vesk({"-e", "noise.ppm", "noise.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "vesk: \"noise.ppm\" is too large or too noisy for the code file's stream buffer: a chroma stream needs "
            "more than 10485760 bytes\n");
  EXPECT_EQ(folder(), before);
  expect_encoding_decodes();
}

// An encoding is refused before it codes when the user's folder holds an entry under a side
// file's name that is not an earlier side file: only regular files are replaced.
TEST_F(FailedRun, ASideFileNameThatCannotBeReplacedRefusesTheEncoding) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reason;
    int flag = 0;  // an inode flag set on what was planted
  };
  const Case cases[] = {
      {"coded_U0.jpc", [](const fs::path& entry) { fs::create_directory(entry); }, "Is a directory"},
      {"coded_Y.jpc", [](const fs::path& entry) { fs::create_symlink("image.ppm", entry); }, "it is not a regular file"},
      {"coded_V0.jpc", [](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); },
       "it is not a regular file"},
      // Files that cannot be moved aside at the commit, refused before any coding.
      {"coded_U0.jpc", [](const fs::path& entry) { write_file(entry, "earlier"); }, "Operation not permitted",
       FS_APPEND_FL},
      {"coded_Y.jpc", [](const fs::path& entry) { write_file(entry, "earlier"); }, "Operation not permitted",
       FS_IMMUTABLE_FL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_file(dir_ / "image.ppm", test_image(6, 8));
    c.plant(dir_ / c.name);
    const std::optional<InodeFlag> fixed =
        c.flag == 0 ? std::nullopt : std::make_optional<InodeFlag>(dir_ / c.name, c.flag);
    // The flagged rows come last: where no flag can be set, they are what is skipped.
    if (fixed && !fixed->set) GTEST_SKIP() << "cannot set an inode flag here (needs root and ext4 or alike)";
    install_fake_coder({});
    const std::map<std::string, std::string> before = folder();
    const RunResult result = fake_vesk({"-e", "image.ppm", "code.bin"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vesk: cannot replace \"" + std::string(c.name) + "\": " + c.reason + "\n");
    EXPECT_FALSE(coder_ran());
    EXPECT_EQ(folder(), before);
  }
}

// ---- failures and stops after the coding has begun ----

// A coder that fails, whichever of its three runs it is, or that a signal ends (the message names
// the signal), leaves the folder as it was: no
// work file, no part of the coder's output, no new or partial code file or image, and the
// earlier encoding's side files, so that it still decodes to its image.
TEST_F(FailedRun, AFailingCoderKeepsTheEarlierEncoding) {
  struct Case {
    std::vector<std::string> args;
    FakeCall fake;
    const char* message;
  };
  const Case cases[] = {
      {{"-e", "image.ppm", "code.bin"}, {1, "partial", 3},
       "vesk: \"j2kcoder --input Y.pgm --output coded_Y.jpc --output-format jpc\" failed (exit status 3)\n"},
      {{"-e", "image.ppm", "code.bin"}, {2, "partial", 3},
       "vesk: \"j2kcoder --input U0.pgm --output coded_U0.jpc --output-format jpc\" failed (exit status 3)\n"},
      {{"-e", "image.ppm", "code.bin"}, {3, "partial", 3},
       "vesk: \"j2kcoder --input U0.pgm --output coded_V0.jpc --output-format jpc\" failed (exit status 3)\n"},
      {{"-e", "image.ppm", "new.bin"}, {2, "partial", 3}, "--output coded_U0.jpc --output-format jpc\" failed"},
      {{"-e", "image.ppm", "new.bin"}, {3, "partial", 3}, "--output coded_V0.jpc --output-format jpc\" failed"},
      {{"-e", "image.ppm", "code.bin"}, {2, std::nullopt, 0}, "did not write \"coded_U0.jpc\""},
      {{"-d", "code.bin", "out.ppm"}, {1, "partial", 3},
       "vesk: \"j2kcoder --input coded_Y.jpc --output rec_Y.pgm --output-format pnm\" failed (exit status 3)\n"},
      {{"-d", "code.bin", "new.ppm"}, {2, "partial", 3},
       "\"j2kcoder --input coded_U0.jpc --output rec_U0.pgm --output-format pnm\" failed"},
      {{"-d", "code.bin", "out.ppm"}, {3, "partial", 3},
       "\"j2kcoder --input coded_V0.jpc --output rec_U0.pgm --output-format pnm\" failed"},
      {{"-d", "code.bin", "new.ppm"}, {3, std::nullopt, 0}, "did not write \"rec_U0.pgm\""},
      {{"-e", "image.ppm", "code.bin"}, {1, std::nullopt, 0, "kill -s SEGV $$"},
       "vesk: \"j2kcoder --input Y.pgm --output coded_Y.jpc --output-format jpc\" failed (ended by signal SIGSEGV: "
       "Segmentation fault)\n"},
      {{"-d", "code.bin", "out.ppm"}, {2, std::nullopt, 0, "echo partial > \"$4\"; kill -s KILL $$"},
       "vesk: \"j2kcoder --input coded_U0.jpc --output rec_U0.pgm --output-format pnm\" failed (ended by signal "
       "SIGKILL: Killed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " into " + c.args[2] + ", coder call " + std::to_string(c.fake.call) + " fails");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    encode_image_ppm(test_image(10, 12));
    write_file(dir_ / "out.ppm", "an earlier image");
    install_fake_coder({c.fake});
    const std::map<std::string, std::string> before = folder();
    const RunResult result = fake_vesk(c.args);
    EXPECT_EQ(result.status, 1);
    if (c.message[0] == 'v') {
      EXPECT_EQ(result.err, c.message);
    } else {
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(folder(), before);
    expect_encoding_decodes();
  }
}

// SIGINT, SIGTERM and SIGHUP after the first coder run has finished end vesk as they would
// have (the coder it waits for included), after removing its work folder and its temporary;
// the earlier encoding still decodes to its image. So does a reader of /dev/stdout that goes
// away (SIGPIPE).
TEST_F(FailedRun, AStoppedRunKeepsTheEarlierEncoding) {
  struct Case {
    const char* option;
    int signal_number;
    const char* signal_name;
  };
  const Case cases[] = {
      {"-e", SIGINT, "INT"}, {"-e", SIGTERM, "TERM"}, {"-e", SIGHUP, "HUP"},
      {"-d", SIGINT, "INT"}, {"-d", SIGTERM, "TERM"}, {"-d", SIGHUP, "HUP"},
  };
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "out.ppm", "an earlier image");
  const std::map<std::string, std::string> before = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + ", SIG" + c.signal_name + " during the second coder run");
    const std::string script = signal_to_vesk(c.signal_name);
    install_fake_coder({{2, std::nullopt, 0, script.c_str()}});
    const RunResult result = c.option[1] == 'e' ? fake_vesk({"-e", "image.ppm", "code.bin"})
                                                 : fake_vesk({"-d", "code.bin", "out.ppm"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.signal, c.signal_number);
    EXPECT_EQ(lines_of(read_file(fake_ / "log")).size(), 2u);
    EXPECT_EQ(folder(), before);
    expect_encoding_decodes();
  }

  // 256 x 256: the decoded image outgrows a pipe's buffer, so the reader's end stops vesk.
  encode_image_ppm(noise_image(256, 256));
  const std::map<std::string, std::string> larger = folder();
  for (const char* option : {"-e", "-d"}) {
    SCOPED_TRACE(std::string(option) + " into a pipe whose reader leaves");
    const std::string input = option[1] == 'e' ? "image.ppm" : "code.bin";
    const std::string command = "cd " + shell_quoted(dir_.string()) + " && { " + shell_quoted(VESK_EXE) + " " +
                                option + " " + input + " /dev/stdout; echo $? > " +
                                shell_quoted((temp_.path() / "status").string()) + "; } | head -c 1 > " + shell_quoted((temp_.path() / "first_byte").string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(temp_.path() / "status"), std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(folder(), larger);
  }
  expect_encoding_decodes();
}

// A signal that comes the moment an output file exists (a temporary beside a new or an earlier
// file) still has it removed before vesk ends by that signal: the file and the record the
// handler removes it by are made together.
TEST_F(FailedRun, ASignalJustAfterTheOutputIsCreatedLeavesNothing) {
  encode_image_ppm(test_image(6, 8));
  write_file(dir_ / "earlier.ppm", "an earlier image");
  struct Case {
    std::vector<std::string> args;
    const char* created;  // the name vesk creates the file under, or its beginning
    int signal_number;
  };
  const Case cases[] = {
      {{"-e", "image.ppm", "new.bin"}, ".vesk-", SIGTERM},
      {{"-d", "code.bin", "earlier.ppm"}, ".vesk-", SIGINT},
      {{"-d", "code.bin", "new.ppm"}, ".vesk-", SIGHUP},
      {{"-e", "image.ppm", "earlier.ppm"}, ".vesk-", SIGPIPE},
      {{"-e", "image.ppm", "new.bin"}, ".vesk-", SIGQUIT},
      {{"-d", "code.bin", "earlier.ppm"}, ".vesk-", SIGUSR1},
  };
  vesk_test::RunOptions options;
  const std::string asan_options = asan_options_beside_a_preload();
  const std::map<std::string, std::string> before = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " into " + c.args[2] + ", signal " + std::to_string(c.signal_number));
    options.environment = {"LD_PRELOAD=" VESK_RAISE_AFTER_CREATE, std::string("VESK_TEST_RAISE_AFTER=") + c.created,
                           "VESK_TEST_RAISE_SIGNAL=" + std::to_string(c.signal_number), asan_options};
    const RunResult result = vesk_test::run_program(c.args, dir_, options);
    EXPECT_EQ(result.status, -1) << result.err;
    EXPECT_EQ(result.signal, c.signal_number);
    EXPECT_EQ(folder(), before);
  }
  expect_encoding_decodes();
}

// When the code file cannot be put in place, the earlier side files and the earlier code file
// are put back; one that cannot be put back either is never removed: the work folder stays with
// it, and the message names where each lies. Moved back by hand, the earlier set decodes to its
// image.
TEST_F(FailedRun, AnEarlierFileThatCannotBePutBackIsKept) {
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "new.ppm", noise_image(10, 12));
  struct Case {
    const char* failing_renames;  // prefixes of the old names whose renames fail
    bool kept;
  };
  const Case cases[] = {{".vesk-", false}, {".vesk- earlier-", true}};
  const std::map<std::string, std::string> before = folder();
  std::map<std::string, std::string> earlier_bytes;
  for (const char* name : {"code.bin", "coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"}) {
    earlier_bytes[name] = read_file(dir_ / name);
  }
  // Each earlier file by its entry in the work folder, with the name it had.
  const std::vector<std::pair<std::string, std::string>> earlier_files = {{"earlier-code-file", "code.bin"},
                                                                          {"earlier-coded_V0.jpc", "coded_V0.jpc"},
                                                                          {"earlier-coded_U0.jpc", "coded_U0.jpc"},
                                                                          {"earlier-coded_Y.jpc", "coded_Y.jpc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("renames of ") + c.failing_renames + " fail");
    vesk_test::RunOptions options;
    options.environment = {"LD_PRELOAD=" VESK_FAIL_RENAMES, std::string("VESK_TEST_FAIL_RENAMES=") + c.failing_renames,
                           asan_options_beside_a_preload()};
    const RunResult result = vesk_test::run_program({"-e", "new.ppm", "code.bin"}, dir_, options);
    EXPECT_EQ(result.status, 1);
    if (!c.kept) {
      EXPECT_EQ(result.err, "vesk: cannot write \"code.bin\": Input/output error\n");
      EXPECT_EQ(folder(), before);
      continue;
    }
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind(".vesk-", 0) == 0) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u) << "no work folder kept";
    std::string message = "vesk: cannot write \"code.bin\": Input/output error; the earlier files that could not be "
                          "put back are kept:";
    for (const auto& [entry, name] : earlier_files) {
      message += (message.back() == ':' ? " \"" : ", \"") + kept[0].filename().string() + "/" + entry + "\" for \"" +
                 name + "\"";
    }
    EXPECT_EQ(result.err, message + "\n");
    for (const auto& [entry, name] : earlier_files) {
      SCOPED_TRACE(entry);
      EXPECT_EQ(read_file(kept[0] / entry), earlier_bytes.at(name));
      fs::rename(kept[0] / entry, dir_ / name);
    }
    fs::remove_all(kept[0]);
    EXPECT_EQ(folder(), before);
  }
  expect_encoding_decodes();
}

// An entry that another user renames under a side file's name or the code file's name while the
// run codes (here a folder of theirs, as a group member may in a group folder without the
// sticky bit, or a link) is not an earlier file: the encoding puts it back where it found it and
// is refused with its name, and the folder and all it holds are intact. A regular file of theirs
// under the code file's name is not the earlier code file the run replaces: it stays too, the
// run failing with "File exists". The earlier files are put back too.
TEST_F(FailedRun, AnEntryRenamedUnderAnOutputNameDuringTheRunIsPutBack) {
  struct Case {
    const char* name;
    const char* script;  // run by the first coder call, in the work folder
    const char* entry;   // what the name then is: "folder", "file" (their report) or a link
    const char* reason;
  };
  const char* const not_regular = "it is not a regular file";
  const Case cases[] = {
      {"coded_Y.jpc", "rm -f ../coded_Y.jpc; mv ../results ../coded_Y.jpc", "folder", not_regular},
      {"coded_U0.jpc", "rm -f ../coded_U0.jpc; mv ../results ../coded_U0.jpc", "folder", not_regular},
      {"coded_V0.jpc", "rm -f ../coded_V0.jpc; mv ../results ../coded_V0.jpc", "folder", not_regular},
      {"code.bin", "rm -f ../code.bin; mv ../results ../code.bin", "folder", not_regular},
      {"coded_U0.jpc", "ln -sf results ../coded_U0.jpc", "link to results", not_regular},
      {"code.bin", "mv ../results/report.txt ../code.bin", "file", "File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.script);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    encode_image_ppm(test_image(10, 12));
    write_file(dir_ / "new.ppm", noise_image(10, 12));
    fs::create_directories(dir_ / "results" / "inner");
    write_file(dir_ / "results" / "report.txt", "their report");
    write_file(dir_ / "results" / "inner" / "data", "their data");
    std::map<std::string, std::string> expected = folder();
    const std::string entry = c.entry;
    if (entry == "folder") expected.erase("results");
    expected[c.name] = entry == "file" ? contents(dir_ / "results")["report.txt"] : entry;
    install_fake_coder({{1, std::nullopt, 0, c.script}});
    const RunResult result = fake_vesk({"-e", "new.ppm", "code.bin"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vesk: cannot replace \"" + std::string(c.name) + "\": " + c.reason + "\n");
    EXPECT_EQ(folder(), expected);
    const fs::path theirs = entry == "folder" ? dir_ / c.name : dir_ / "results";
    EXPECT_EQ(read_file(entry == "file" ? dir_ / c.name : theirs / "report.txt"), "their report");
    EXPECT_EQ(read_file(theirs / "inner" / "data"), "their data");
  }
}

// SIGKILL at each rename of an encoding's commit (injected by strace into vesk alone) leaves the
// earlier set, the new set, or a set whose decoding names a missing file, never one that decodes
// to a wrong image: both images have one size, so a mixed set would decode. Moving the earlier
// files that the killed run left in its work folder back under their names then gives the
// earlier set again.
TEST_F(FailedRun, AKillDuringTheCommitNeverLeavesASetThatDecodesWrong) {
  const std::string strace = program_on_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string earlier_image = test_image(10, 12);
  const std::string new_image = noise_image(10, 12);
  const fs::path trace = temp_.path() / "trace";
  const auto start_over = [&] {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    encode_image_ppm(earlier_image);
    write_file(dir_ / "new.ppm", new_image);
  };
  const auto traced_encoding = [&](const std::string& expression) {
    vesk_test::RunOptions options;
    options.program = strace;
    options.argv0 = "strace";
    // The instrumented build's leak check cannot run under a tracer.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    options.environment = {std::string("ASAN_OPTIONS=") +
                           (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : "") + "detect_leaks=0"};
    return vesk_test::run_program({"-o", trace.string(), "-e", expression, VESK_EXE, "-e", "new.ppm", "code.bin"}, dir_,
                                  options);
  };
  // strace counts the calls of each system call apart, so each rename is reached as the nth
  // call of its own.
  start_over();
  ASSERT_EQ(traced_encoding("trace=rename,renameat,renameat2").status, 0);
  std::vector<std::pair<std::string, size_t>> renames;  // each call as its system call and its number
  std::map<std::string, size_t> calls;
  for (const std::string& line : lines_of(read_file(trace))) {
    const std::string call = line.substr(0, line.find('('));
    if (call.rfind("rename", 0) == 0) renames.emplace_back(call, ++calls[call]);
  }
  ASSERT_FALSE(renames.empty());
  const std::vector<std::string> missing_messages = {
      "vesk: cannot open \"code.bin\": No such file or directory\n",
      "vesk: cannot open \"coded_Y.jpc\": No such file or directory\n",
      "vesk: cannot open \"coded_U0.jpc\": No such file or directory\n",
      "vesk: cannot open \"coded_V0.jpc\": No such file or directory\n"};
  for (const auto& [call, n] : renames) {
    SCOPED_TRACE("killed at " + call + " call " + std::to_string(n));
    start_over();
    const RunResult killed = traced_encoding("inject=" + call + ":signal=KILL:when=" + std::to_string(n));
    EXPECT_NE(killed.status, 0);
    const RunResult decoded = vesk({"-d", "code.bin", "check.ppm"});
    if (decoded.status == 0) {
      const std::string image = read_file(dir_ / "check.ppm");
      EXPECT_TRUE(image == earlier_image || image == new_image) << "the set decodes to a wrong image";
      fs::remove(dir_ / "check.ppm");
    } else {
      EXPECT_EQ(decoded.status, 1);
      EXPECT_NE(std::find(missing_messages.begin(), missing_messages.end(), decoded.err), missing_messages.end())
          << decoded.err;
    }
    // What the kill left: the work folder and the code file's temporary, both ".vesk-".
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind(".vesk-", 0) != 0 || !fs::is_directory(entry.path())) continue;
      for (const auto& file : fs::directory_iterator(entry.path())) {
        const std::string name = file.path().filename().string();
        if (name == "earlier-code-file") {
          fs::rename(file.path(), dir_ / "code.bin");
        } else if (name.rfind("earlier-", 0) == 0) {
          fs::rename(file.path(), dir_ / name.substr(8));
        }
      }
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind(".vesk-", 0) == 0) fs::remove_all(entry.path());
    }
    expect_encoding_decodes();
  }
}

// ---- work files ----

// Every call of the coder gets exactly its command line, in a private folder (mode 0700) inside
// the user's folder that is its current directory, and inherits no descriptor of the user's
// folder, of the output or of its temporary.
TEST_F(FailedRun, TheCoderRunsItsCommandLinesInAPrivateFolder) {
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "out.ppm", "an earlier image");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> command_lines;
  };
  const Case cases[] = {
      {{"-e", "image.ppm", "code.bin"},
       {"--input Y.pgm --output coded_Y.jpc --output-format jpc", "--input U0.pgm --output coded_U0.jpc --output-format jpc",
        "--input U0.pgm --output coded_V0.jpc --output-format jpc"}},
      {{"-d", "code.bin", "out.ppm"},
       {"--input coded_Y.jpc --output rec_Y.pgm --output-format pnm",
        "--input coded_U0.jpc --output rec_U0.pgm --output-format pnm",
        "--input coded_V0.jpc --output rec_U0.pgm --output-format pnm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    install_fake_coder({});
    const RunResult result = fake_vesk(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(read_file(fake_ / "log")), c.command_lines);
    const std::vector<std::string> folders = lines_of(read_file(fake_ / "dirs"));
    ASSERT_EQ(folders.size(), 3u);
    for (const std::string& line : folders) {
      const fs::path folder = line.substr(0, line.rfind(' '));
      EXPECT_EQ(folder.parent_path(), fs::canonical(dir_)) << line;
      EXPECT_EQ(folder.filename().string().substr(0, 6), ".vesk-") << line;
      EXPECT_EQ(folder.filename().string().size(), 12u) << line;
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), "700") << line;
    }
    EXPECT_EQ(read_file(fake_ / "fds").find(fs::canonical(dir_).string()), std::string::npos) << read_file(fake_ / "fds");
  }
  expect_encoding_decodes();
}

// A parent that ignores SIGCHLD passes that on through exec; vesk still waits for each coder
// run and codes as it would.
TEST_F(FailedRun, TheCoderIsWaitedForThoughVeskWasStartedWithSigchldIgnored) {
  const std::string env = program_on_path("env");
  if (env.empty()) GTEST_SKIP() << "env is not installed";
  write_file(dir_ / "image.ppm", test_image(10, 12));
  vesk_test::RunOptions options;
  options.program = env;
  options.argv0 = "env";
  RunResult result = vesk_test::run_program({"--ignore-signal=CHLD", VESK_EXE, "-e", "image.ppm", "code.bin"}, dir_, options);
  if (result.status == 125) GTEST_SKIP() << "env cannot ignore a signal: " << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  result = vesk_test::run_program({"--ignore-signal=CHLD", VESK_EXE, "-d", "code.bin", "out.ppm"}, dir_, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(dir_ / "out.ppm") == read_file(dir_ / "image.ppm")) << "the decoded image differs";
}

// Folders, files and links that the coder makes in the work folder go with it, whether the run
// succeeds, fails or is stopped; the removal never follows a link.
TEST_F(FailedRun, WhatTheCoderLeavesInTheWorkFolderGoesWithIt) {
  encode_image_ppm(test_image(10, 12));
  fs::copy_file(dir_ / "image.ppm", dir_ / "out.ppm");
  const std::string tree = "mkdir -p sub/deeper/deepest && echo left > sub/deeper/f && echo left > sub/deeper/deepest/g";
  // Links the coder leaves lead out of the work folder; they go, what they lead to stays.
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside / "inner");
  write_file(outside / "inner" / "kept", "kept");
  const std::string links = "ln -s " + shell_quoted(outside.string()) + " out && mkdir -p sub && ln -s " +
                            shell_quoted((outside / "inner").string()) + " sub/in";
  struct Case {
    std::vector<std::string> args;
    std::string script;  // of the second coder call
    int status;
    int signal_number;
  };
  const Case cases[] = {
      {{"-e", "image.ppm", "code.bin"}, tree, 0, 0},
      {{"-d", "code.bin", "out.ppm"}, tree, 0, 0},
      {{"-e", "image.ppm", "code.bin"}, tree + "; exit 3", 1, 0},
      {{"-e", "image.ppm", "code.bin"}, tree + "; " + signal_to_vesk("TERM"), -1, SIGTERM},
      {{"-e", "image.ppm", "code.bin"}, links, 0, 0},
      {{"-d", "code.bin", "out.ppm"}, links + "; exit 3", 1, 0},
  };
  // The image is the same, and so is what a run that succeeds writes.
  const std::map<std::string, std::string> before = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + ": " + c.script);
    install_fake_coder({{2, std::nullopt, 0, c.script.c_str()}});
    const RunResult result = fake_vesk(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.signal, c.signal_number);
    EXPECT_EQ(folder(), before);
    EXPECT_EQ(read_file(outside / "inner" / "kept"), "kept");
  }
  expect_encoding_decodes();
}

// A coder found through a relative entry of PATH (a named folder, ".", an empty entry) is the
// one the user's folder holds, and runs for every call, though the calls run in the work folder.
// The copy of vesk has no coder beside it.
TEST_F(FailedRun, ACoderFoundThroughARelativePathEntryRunsForEveryCall) {
  const fs::path lonely = temp_.path() / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(VESK_EXE, lonely / "vesk");
  write_file(dir_ / "image.ppm", test_image(10, 12));
  fs::create_directory(dir_ / "tools");
  fs::copy_file(J2KCODER_EXE, dir_ / "tools" / "j2kcoder");
  struct Case {
    const char* path_variable;
    const char* coder;  // where the coder lies, in the user's folder
  };
  const Case cases[] = {{"tools:/usr/bin:/bin", "tools/j2kcoder"},
                        {".:/usr/bin:/bin", "j2kcoder"},
                        {"/usr/bin::/bin", "j2kcoder"}};
  vesk_test::RunOptions options;
  options.program = (lonely / "vesk").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PATH=") + c.path_variable);
    if (!fs::exists(dir_ / c.coder)) fs::copy_file(J2KCODER_EXE, dir_ / c.coder);
    options.path_variable = c.path_variable;
    RunResult result = vesk_test::run_program({"-e", "image.ppm", "code.bin"}, dir_, options);
    EXPECT_EQ(result.status, 0) << result.err;
    result = vesk_test::run_program({"-d", "code.bin", "out.ppm"}, dir_, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(dir_ / "out.ppm") == read_file(dir_ / "image.ppm")) << "the decoded image differs";
    fs::remove(dir_ / "out.ppm");
  }
}

// Symbolic and hard links planted under the names of the work files and the side files never
// make a run write into, or delete, the file they lead to: the work files lie in the run's
// own folder, a side file replaces a hard link's entry, not the file, and a symbolic link under
// a side file's name refuses the encoding.
TEST_F(FailedRun, LinksPlantedUnderWorkNamesRedirectNothing) {
  const fs::path victim = temp_.path() / "other" / "victim";
  fs::create_directory(victim.parent_path());
  const std::string image = test_image(10, 12);
  const char* const names[] = {"Y.pgm", "U0.pgm", "rec_Y.pgm", "rec_U0.pgm", "coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"};
  for (const char* name : names) {
    for (const bool hard : {false, true}) {
      SCOPED_TRACE(std::string(hard ? "a hard link" : "a symbolic link") + " planted as " + name);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      write_file(victim, "the victim's own bytes");
      fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
      write_file(dir_ / "image.ppm", image);
      if (hard) {
        fs::create_hard_link(victim, dir_ / name);
      } else {
        fs::create_symlink(victim, dir_ / name);
      }
      const bool side_file = std::string(name).rfind("coded_", 0) == 0;
      RunResult result = vesk({"-e", "image.ppm", "code.bin"});
      if (side_file && !hard) {
        // A link is no earlier side file: the encoding is refused before it codes, the link stays.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "vesk: cannot replace \"" + std::string(name) + "\": it is not a regular file\n");
        EXPECT_EQ(fs::read_symlink(dir_ / name), victim);
        EXPECT_FALSE(fs::exists(dir_ / "code.bin"));
      } else {
        EXPECT_EQ(result.status, 0) << result.err;
        result = vesk({"-d", "code.bin", "out.ppm"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(read_file(dir_ / "out.ppm") == image) << "the decoded image differs";
      }
      EXPECT_EQ(read_file(victim), "the victim's own bytes");
      EXPECT_EQ(mode_of(victim), 0600u);
      if (side_file && hard) {
        // The side file took the entry's place; what the entry led to is as it was.
        EXPECT_FALSE(fs::equivalent(dir_ / name, victim));
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
      } else if (hard) {
        EXPECT_TRUE(fs::equivalent(dir_ / name, victim));
      } else {
        EXPECT_EQ(fs::read_symlink(dir_ / name), victim);
      }
    }
  }
}

// In a shared sticky folder, links that another user (65534) planted under the work names
// lead root's runs to no file of root's; and that user's own encoding is refused before it
// codes, since root's side files there are not theirs to replace.
TEST_F(FailedRun, LinksPlantedByAnotherUserInASharedFolderRedirectNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path shared = temp_.path() / "shared";
  const fs::path secret = temp_.path() / "private" / "secret";
  fs::create_directory(shared);
  fs::create_directory(secret.parent_path());
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  open_folders_to_everyone();
  write_file(secret, "root's secret");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string image = test_image(10, 12);
  write_file(shared / "image.ppm", image);
  const char* const planted[] = {"Y.pgm", "U0.pgm", "rec_Y.pgm", "rec_U0.pgm"};
  ASSERT_TRUE(vesk_test::as_user(other_user, [&] {
    for (const char* name : planted) {
      if (::symlink(secret.c_str(), (shared / name).c_str()) != 0) return false;
    }
    return true;
  }));

  RunResult result = vesk_test::run_program({"-e", "image.ppm", "code.bin"}, shared);
  EXPECT_EQ(result.status, 0) << result.err;
  result = vesk_test::run_program({"-d", "code.bin", "out.ppm"}, shared);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(shared / "out.ppm") == image) << "the decoded image differs";
  EXPECT_EQ(read_file(secret), "root's secret");
  EXPECT_EQ(mode_of(secret), 0600u);
  for (const char* name : planted) {
    SCOPED_TRACE(name);
    struct stat entry {};
    ASSERT_EQ(::lstat((shared / name).c_str(), &entry), 0);
    EXPECT_TRUE(S_ISLNK(entry.st_mode));
    EXPECT_EQ(entry.st_uid, other_user);
  }

  const vesk_test::RunOptions copies = vesk_test::programs_copied_into(temp_.path() / "programs");
  vesk_test::RunLimits as_other_user;
  as_other_user.user = other_user;
  const std::map<std::string, std::string> before = contents(shared);
  result = vesk_test::run_program_limited({"-e", "image.ppm", "mine.bin"}, shared, as_other_user, copies);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vesk: cannot replace \"coded_Y.jpc\": it belongs to another user in a sticky folder\n");
  EXPECT_EQ(contents(shared), before);
  expect_encoding_decodes(shared);
}

// The user may name an output, or an input, like a work file: a decoded image named rec_Y.pgm,
// a code file named U0.pgm. A failed run leaves an earlier file of that name as it was; a
// successful one leaves the decoded image or the code file in it.
TEST_F(FailedRun, NamesLikeWorkFilesAreTheUsersOwn) {
  const std::string image = test_image(10, 12);
  struct Case {
    std::vector<std::string> args;
    int failing_call;  // 0: none
    const char* named;  // the file the user named that the case looks at
  };
  const Case cases[] = {
      {{"-d", "code.bin", "rec_Y.pgm"}, 0, "rec_Y.pgm"},  {{"-d", "code.bin", "rec_Y.pgm"}, 2, "rec_Y.pgm"},
      {{"-d", "code.bin", "rec_U0.pgm"}, 0, "rec_U0.pgm"}, {{"-d", "code.bin", "rec_U0.pgm"}, 3, "rec_U0.pgm"},
      {{"-e", "image.ppm", "Y.pgm"}, 0, "Y.pgm"},         {{"-e", "image.ppm", "Y.pgm"}, 1, "Y.pgm"},
      {{"-e", "image.ppm", "U0.pgm"}, 0, "U0.pgm"},       {{"-e", "image.ppm", "U0.pgm"}, 3, "U0.pgm"},
      {{"-e", "Y.pgm", "code.bin"}, 0, "Y.pgm"},          {{"-d", "rec_Y.pgm", "out.ppm"}, 0, "rec_Y.pgm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + ", failing call " + std::to_string(c.failing_call));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    encode_image_ppm(image);
    const bool named_input = c.args[1] == c.named;
    if (named_input && c.args[0] == "-e") {
      write_file(dir_ / c.named, image);
    } else if (named_input) {
      fs::copy_file(dir_ / "code.bin", dir_ / c.named);
    } else {
      write_file(dir_ / c.named, "an earlier file");
    }
    const std::string earlier = read_file(dir_ / c.named);
    std::vector<FakeCall> fakes;
    if (c.failing_call != 0) fakes.push_back({c.failing_call, "partial", 3});
    install_fake_coder(fakes);
    std::map<std::string, std::string> before = folder();
    const RunResult result = fake_vesk(c.args);
    std::map<std::string, std::string> after = folder();
    if (c.failing_call != 0) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      if (named_input) {
        EXPECT_EQ(read_file(dir_ / c.named), earlier);
      }
      if (c.args[0] == "-d") {
        EXPECT_TRUE(read_file(dir_ / c.args[2]) == image) << "the decoded image differs";
      } else {
        expect_encoding_decodes(dir_, c.args[2]);
      }
      // Nothing else changes: the image is the same, so its side files are too.
      before.erase(c.args[2]);
      after.erase(c.args[2]);
      EXPECT_EQ(after, before);
    }
    expect_encoding_decodes();
  }
}

// Two encodings started together in one folder both succeed and leave one whole set: the three
// side files of one of them, beside that run's code file, which decodes to its image. A
// decoding that runs while an encoding finishes reads one whole set. (Images of one size, so
// that a mixed set could even decode, to a wrong image.)
TEST_F(FailedRun, RunsStartedTogetherInOneFolderDoNotMix) {
  const std::array<std::string, 2> images = {test_image(96, 128), noise_image(96, 128)};
  // Each image's side files and code file, from an encoding of its own.
  std::array<std::vector<std::string>, 2> sets;
  for (size_t i = 0; i < 2; ++i) {
    const fs::path alone = temp_.path() / ("alone" + std::to_string(i));
    fs::create_directory(alone);
    write_file(alone / "image.ppm", images[i]);
    ASSERT_EQ(vesk_test::run_program({"-e", "image.ppm", "code.bin"}, alone).status, 0);
    for (const char* name : side_files) sets[i].push_back(read_file(alone / name));
    sets[i].push_back(read_file(alone / "code.bin"));
  }
  const auto set_in_folder = [&](const std::string& code_name) {
    std::vector<std::string> set;
    for (const char* name : side_files) set.push_back(read_file(dir_ / name));
    set.push_back(read_file(dir_ / code_name));
    return set;
  };
  for (const bool one_code_file : {true, false}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(one_code_file ? "into one code file" : "into a code file each") + ", round " +
                   std::to_string(round));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      const std::array<std::string, 2> codes = {one_code_file ? "code.bin" : "a.bin", one_code_file ? "code.bin" : "b.bin"};
      write_file(dir_ / "a.ppm", images[0]);
      write_file(dir_ / "b.ppm", images[1]);
      vesk_test::StartedProgram a = vesk_test::start_program({"-e", "a.ppm", codes[0]}, dir_);
      vesk_test::StartedProgram b = vesk_test::start_program({"-e", "b.ppm", codes[1]}, dir_);
      const RunResult a_result = a.finish();
      const RunResult b_result = b.finish();
      // Into one new name, a run that finds it taken by the other when it comes to put its code
      // file in place fails and leaves the other's set.
      for (const RunResult* result : {&a_result, &b_result}) {
        if (one_code_file && result->status == 1) {
          EXPECT_NE(result->err.find("File exists"), std::string::npos) << result->err;
        } else {
          EXPECT_EQ(result->status, 0) << result->err;
        }
      }
      EXPECT_TRUE(a_result.status == 0 || b_result.status == 0);
      const size_t last = set_in_folder(codes[0]) == sets[0] ? 0 : 1;
      EXPECT_EQ(set_in_folder(codes[last]), sets[last]) << "the side files are not one encoding's set";
      expect_encoding_decodes(dir_, codes[last], last == 0 ? "a.ppm" : "b.ppm");
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
      EXPECT_EQ(names.size(), one_code_file ? 6u : 7u) << "work files left behind";
    }
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("a decoding beside an encoding, round " + std::to_string(round));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_file(dir_ / "a.ppm", images[0]);
    write_file(dir_ / "b.ppm", images[1]);
    ASSERT_EQ(vesk({"-e", "a.ppm", "code.bin"}).status, 0);
    vesk_test::StartedProgram encoding = vesk_test::start_program({"-e", "b.ppm", "code.bin"}, dir_);
    vesk_test::StartedProgram decoding = vesk_test::start_program({"-d", "code.bin", "out.ppm"}, dir_);
    const RunResult decoded = decoding.finish();
    EXPECT_EQ(encoding.finish().status, 0);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    const std::string out = read_file(dir_ / "out.ppm");
    EXPECT_TRUE(out == images[0] || out == images[1]) << "the decoding mixed two encodings";
  }
}

// An encoding puts its files in place only under an exclusive lock of the folder, and a
// decoding takes its files only under a shared one: while another holder keeps an exclusive
// lock, the encoding waits with the earlier set untouched, and so does the decoding. A signal
// that stops a run while it waits ends it there, with the earlier set as it was.
TEST_F(FailedRun, SetsChangeAndAreTakenOnlyUnderTheFolderLock) {
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "new.ppm", noise_image(10, 12));
  const std::map<std::string, std::string> earlier = folder();
  const int folder_descriptor = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_descriptor, 0);
  struct Case {
    std::vector<std::string> args;
    int signal_number;  // sent while the run waits for the lock; 0: none
  };
  const Case cases[] = {
      {{"-e", "new.ppm", "code.bin"}, SIGTERM},
      {{"-d", "code.bin", "out.ppm"}, SIGINT},
      {{"-e", "new.ppm", "code.bin"}, 0},
      {{"-d", "code.bin", "out.ppm"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + ", signal " + std::to_string(c.signal_number));
    const std::map<std::string, std::string> before = folder();
    ASSERT_EQ(::flock(folder_descriptor, LOCK_EX), 0);
    vesk_test::StartedProgram run = vesk_test::start_program(c.args, dir_);
    const Sleep wait = wait_until_sleeping_on(run.pid_, "lock");
    std::map<std::string, std::string> meanwhile = folder();
    for (auto entry = meanwhile.begin(); entry != meanwhile.end();) {
      entry = entry->first.rfind(".vesk-", 0) == 0 ? meanwhile.erase(entry) : std::next(entry);
    }
    if (wait == Sleep::waits && c.signal_number != 0) ::kill(run.pid_, c.signal_number);
    ::flock(folder_descriptor, LOCK_UN);
    const RunResult result = run.finish();
    if (wait == Sleep::unknown) GTEST_SKIP() << "the kernel does not show what a process waits on";
    EXPECT_TRUE(wait == Sleep::waits) << "the run did not wait for the folder's lock";
    EXPECT_EQ(meanwhile, before);
    if (c.signal_number != 0) {
      EXPECT_EQ(result.status, -1) << result.err;
      EXPECT_EQ(result.signal, c.signal_number);
      EXPECT_EQ(folder(), before);
      expect_encoding_decodes();
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
  ::close(folder_descriptor);
  EXPECT_NE(folder(), earlier);
  expect_encoding_decodes(dir_, "code.bin", "new.ppm");
  EXPECT_TRUE(read_file(dir_ / "out.ppm") == read_file(dir_ / "new.ppm")) << "the decoded image differs";
}

// Anyone who can open the folder can hold its lock: a run that waits for it more than a second
// says so once, on standard error, and goes on once the lock is free; a shorter wait says nothing.
// The long hold lasts until the run sleeps in the lock itself, which it does only once a second
// has passed.
TEST_F(FailedRun, AWaitForTheFolderLockOfMoreThanASecondIsReported) {
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "new.ppm", noise_image(10, 12));
  const int folder_descriptor = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_descriptor, 0);
  const std::string waiting = "vesk: waiting for another vesk run in this folder\n";
  struct Case {
    std::vector<std::string> args;
    bool long_hold;  // else the lock is held for 0.3 s from the run's start
    std::string err;
  };
  const Case cases[] = {
      {{"-e", "new.ppm", "code.bin"}, true, waiting},
      {{"-d", "code.bin", "out.ppm"}, true, waiting},
      {{"-e", "image.ppm", "code.bin"}, false, ""},
      {{"-d", "code.bin", "out.ppm"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.long_hold ? ", a long hold" : ", a short hold"));
    ASSERT_EQ(::flock(folder_descriptor, LOCK_EX), 0);
    vesk_test::StartedProgram run = vesk_test::start_program(c.args, dir_);
    const auto start = std::chrono::steady_clock::now();
    Sleep wait = Sleep::waits;
    if (c.long_hold) {
      wait = wait_until_sleeping_on(run.pid_, "lock");
    } else {
      ::usleep(300000);
    }
    const auto held = std::chrono::steady_clock::now() - start;
    ::flock(folder_descriptor, LOCK_UN);
    const RunResult result = run.finish();
    if (wait == Sleep::unknown) GTEST_SKIP() << "the kernel does not show what a process waits on";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, c.err);
    if (c.long_hold) {
      EXPECT_GE(held, std::chrono::seconds(1));
    }
  }
  ::close(folder_descriptor);
  EXPECT_TRUE(read_file(dir_ / "out.ppm") == read_file(dir_ / "image.ppm")) << "the decoded image differs";
}

// The code file's last bytes go out before the folder is locked: an encoding into a pipe whose
// reader does not read waits outside the lock, leaving the folder to other runs, and a signal
// ends it there with the earlier set as it was. (The code of this image fits one buffer, so it
// all reaches the pipe at the end.)
TEST_F(FailedRun, AnEncodingIntoAStalledPipeWaitsOutsideTheFolderLock) {
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "new.ppm", noise_image(10, 12));
  const std::map<std::string, std::string> before = folder();
  const fs::path fifo = temp_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The pipe is filled, so that vesk's first write to it waits.
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string page(4096, 'x');
  while (::write(filler, page.data(), page.size()) > 0) {
  }
  ::close(filler);
  vesk_test::StartedProgram run = vesk_test::start_program({"-e", "new.ppm", fifo.string()}, dir_);
  const Sleep wait = wait_until_sleeping_on(run.pid_, "pipe_write");
  const int folder_descriptor = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool folder_free = folder_descriptor >= 0 && ::flock(folder_descriptor, LOCK_EX | LOCK_NB) == 0;
  if (folder_descriptor >= 0) ::close(folder_descriptor);
  if (wait == Sleep::waits) ::kill(run.pid_, SIGTERM);
  // Whatever vesk still has to write finds room now.
  std::string drained(size_t{1} << 17, '\0');
  while (::read(reader, drained.data(), drained.size()) > 0) {
  }
  const RunResult result = run.finish();
  ::close(reader);
  if (wait == Sleep::unknown) GTEST_SKIP() << "the kernel does not show what a process waits on";
  EXPECT_TRUE(wait == Sleep::waits) << "the run did not wait for the pipe";
  EXPECT_TRUE(folder_free) << "the folder stayed locked while the run waited for the pipe";
  EXPECT_EQ(result.status, -1) << result.err;
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(folder(), before);
  expect_encoding_decodes();
}

// ---- what a decoding accepts from the coder ----

// The restored planes are checked against each other before their samples are read and before
// the image's planes are allocated, so a plane whose header declares a huge size, whatever bytes
// follow, or a luma plane of a large image beside a quarter of another, costs little memory:
// the run gives its own message under a memory limit, not "out of memory". (The instrumented
// build cannot run under the limit; there the messages alone are checked.)
TEST_F(FailedRun, HostileRestoredPlanesAreRefusedBeforeThePlanesAreAllocated) {
  // A 64 x 48 image: its luma plane is 64 by 48, its chroma quarters 24 by 32 (transposed).
  encode_image_ppm(flat_image(48, 64, 77));
  const std::string quarter = pgm16_header(24, 32) + std::string(2 * 24 * 32, '\x01');
  // 4000 x 4000 pixels need some 150 MB of planes.
  const std::string large_luma = pgm16_header(4000, 4000) + std::string(size_t{2} * 4000 * 4000, '\0');
  const std::string large_quarter = pgm16_header(2000, 2000) + std::string(size_t{2} * 2000 * 2000, '\x01');
  const std::string code = read_file(dir_ / "code.bin");
  struct Case {
    const char* name;
    std::vector<FakeCall> fakes;  // 1: rec_Y.pgm, 2 and 3: rec_U0.pgm
    const char* message;
    bool code_file_cut = false;  // its last byte taken away
  };
  const Case cases[] = {
      {"luma declaring 30000 x 30000", {{1, pgm16_header(30000, 30000) + "\x01\x02\x03\x04", 0}},
       "\"rec_Y.pgm\": the file holds 4 bytes of samples where its header declares 30000 by 30000 samples"},
      {"luma declaring 9998 x 9998", {{1, pgm16_header(9998, 9998) + std::string(100, '\0'), 0}},
       "\"rec_Y.pgm\": the file holds 100 bytes of samples where its header declares 9998 by 9998 samples"},
      {"luma one byte longer than its header", {{1, pgm16_header(64, 48) + std::string(2 * 64 * 48 + 1, '\0'), 0}},
       "\"rec_Y.pgm\": the file holds 6145 bytes of samples where its header declares 64 by 48 samples"},
      {"luma of 10000 columns", {{1, pgm16_header(10000, 2) + std::string(2 * 10000 * 2, '\0'), 0}},
       "the luma plane of \"coded_Y.jpc\" is 10000 by 2 pixels; vesk codes only images below 10000"},
      {"luma of odd width", {{1, pgm16_header(63, 48) + std::string(2 * 63 * 48, '\0'), 0}},
       "the luma plane of \"coded_Y.jpc\" is 63 by 48 pixels; vesk codes only even"},
      {"quarter declaring 30000 x 30000", {{2, pgm16_header(30000, 30000) + "\x01\x02", 0}},
       "\"rec_U0.pgm\": the file holds 2 bytes of samples where its header declares 30000 by 30000 samples"},
      {"quarter not transposed", {{2, pgm16_header(32, 24) + std::string(2 * 32 * 24, '\x01'), 0}},
       "vesk: \"coded_U0.jpc\" holds a plane of 32 by 24 samples where the image needs 24 by 32; the side files "
       "belong to another image\n"},
      {"second quarter of another size", {{3, pgm16_header(24, 30) + std::string(2 * 24 * 30, '\x01'), 0}},
       "\"coded_V0.jpc\" holds a plane of 24 by 30 samples where the image needs 24 by 32"},
      {"a large luma plane beside the quarters of a small image", {{1, large_luma, 0}, {2, quarter, 0}},
       "\"coded_U0.jpc\" holds a plane of 24 by 32 samples where the image needs 2000 by 2000"},
      {"the planes of a large image beside a code file cut short",
       {{1, large_luma, 0}, {2, large_quarter, 0}, {3, large_quarter, 0}},
       "\n\n -> Arithmetic coding error: cannot read code from file\n Execution terminated!\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake_coder(c.fakes);
    write_file(dir_ / "code.bin", c.code_file_cut ? code.substr(0, code.size() - 1) : code);
    const std::map<std::string, std::string> before = folder();
    const RunResult result = fake_vesk_under_memory_bound({"-d", "code.bin", "out.ppm"});
    EXPECT_EQ(result.status, 1);
    if (c.message[0] == 'v' || c.message[0] == '\n') {
      EXPECT_EQ(result.err, c.message);
    } else {
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(folder(), before);
  }
}

// The code stream with its SIZ segment changed to declare a width by height image in one tile
// (the image and tile sizes, big-endian at bytes 8 to 15 and 24 to 31).
std::string declaring(std::string stream, uint32_t width, uint32_t height) {
  const auto big_endian = [](uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
  };
  stream.replace(8, 4, big_endian(width));
  stream.replace(12, 4, big_endian(height));
  stream.replace(24, 4, big_endian(width));
  stream.replace(28, 4, big_endian(height));
  return stream;
}

// The code file's streams and the plane sizes that the side files' code streams declare are
// checked before the coder first runs: a set whose sizes do not fit together, a damaged code
// file or a side file that is no code stream is refused with vesk's own message, under a memory
// limit, and the coder (beside vesk, logging its calls) never runs. (The instrumented build
// cannot run under the limit; there the messages alone are checked.)
TEST_F(FailedRun, SideFilesAndCodeFileThatDoNotFitAreRefusedBeforeTheCoderRuns) {
  // A 64 x 48 image: its luma plane is 64 by 48, its chroma quarters 24 by 32 (transposed).
  encode_image_ppm(flat_image(48, 64, 77));
  const std::string luma = read_file(dir_ / "coded_Y.jpc");
  const std::string quarter = read_file(dir_ / "coded_U0.jpc");
  const std::string code = read_file(dir_ / "code.bin");
  ASSERT_GE(luma.size(), 32u);
  ASSERT_GE(quarter.size(), 32u);
  struct Case {
    const char* name;
    std::string y, u0, v0, code;
    std::string message;
  };
  const Case cases[] = {
      {"a luma stream of 30000 x 30000", declaring(luma, 30000, 30000), quarter, quarter, code,
       "vesk: the luma plane of \"coded_Y.jpc\" is 30000 by 30000 pixels; vesk codes only images below 10000 "
       "pixels a side\n"},
      {"a luma stream of odd width", declaring(luma, 63, 48), quarter, quarter, code,
       "vesk: the luma plane of \"coded_Y.jpc\" is 63 by 48 pixels; vesk codes only even widths and heights of at "
       "least 2\n"},
      {"a luma stream of 9998 x 9998 beside the quarters of a small image", declaring(luma, 9998, 9998), quarter,
       quarter, code,
       "vesk: \"coded_U0.jpc\" holds a plane of 24 by 32 samples where the image needs 4999 by 4999; the side files "
       "belong to another image\n"},
      {"a first quarter of 9999 x 9999", luma, declaring(quarter, 9999, 9999), quarter, code,
       "vesk: \"coded_U0.jpc\" holds a plane of 9999 by 9999 samples where the image needs 24 by 32; the side files "
       "belong to another image\n"},
      {"a second quarter not transposed", luma, quarter, declaring(quarter, 32, 24), code,
       "vesk: \"coded_V0.jpc\" holds a plane of 32 by 24 samples where the image needs 24 by 32; the side files "
       "belong to another image\n"},
      {"side files of a 9998 x 9998 image beside an empty code file", declaring(luma, 9998, 9998),
       declaring(quarter, 4999, 4999), declaring(quarter, 4999, 4999), "",
       "\n\n -> Arithmetic coding error: cannot read code from file\n Execution terminated!\n"},
      {"a code file cut short", luma, quarter, quarter, code.substr(0, code.size() - 1),
       "\n\n -> Arithmetic coding error: cannot read code from file\n Execution terminated!\n"},
      // A code file is its four streams and nothing else.
      {"a code file and one more byte", luma, quarter, quarter, code + '\0',
       "vesk: \"code.bin\": 1 byte follows the code file's four streams\n"},
      {"two code files joined", luma, quarter, quarter, code + code,
       "vesk: \"code.bin\": " + std::to_string(code.size()) + " bytes follow the code file's four streams\n"},
      {"a luma side file that is a PGM", pgm16_header(64, 48) + std::string(2 * 64 * 48, '\0'), quarter, quarter,
       code,
       "vesk: \"coded_Y.jpc\" is not a JPEG-2000 code stream that vesk can read: it does not begin with the SOC and "
       "SIZ markers\n"},
      {"an empty first quarter", luma, "", quarter, code,
       "vesk: \"coded_U0.jpc\" is not a JPEG-2000 code stream that vesk can read: it does not begin with the SOC and "
       "SIZ markers\n"},
      {"a second quarter cut inside its SIZ segment", luma, quarter, quarter.substr(0, 20), code,
       "vesk: \"coded_V0.jpc\" is not a JPEG-2000 code stream that vesk can read: it does not begin with the SOC and "
       "SIZ markers\n"},
      {"a luma stream whose image offset is its size", luma.substr(0, 16) + luma.substr(8, 8) + luma.substr(24), quarter,
       quarter, code, "vesk: \"coded_Y.jpc\" is not a JPEG-2000 code stream that vesk can read: its image area is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake_coder({});
    write_file(dir_ / "coded_Y.jpc", c.y);
    write_file(dir_ / "coded_U0.jpc", c.u0);
    write_file(dir_ / "coded_V0.jpc", c.v0);
    write_file(dir_ / "code.bin", c.code);
    const std::map<std::string, std::string> before = folder();
    const RunResult result = fake_vesk_under_memory_bound({"-d", "code.bin", "out.ppm"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_FALSE(coder_ran());
    EXPECT_EQ(folder(), before);
  }
}

// A decoding checks what the side files' headers declare before it copies them into its work
// folder, so a large side file that holds no code stream, or one of another plane, costs no copy:
// each here is 64 MB (sparse, so the test costs no disk either) and the run may write no file
// past 1 MB, which a copy would.
TEST_F(FailedRun, SideFilesAreCheckedBeforeTheyAreCopied) {
  encode_image_ppm(flat_image(48, 64, 77));
  const std::string quarter = read_file(dir_ / "coded_U0.jpc");
  struct Case {
    const char* name;
    std::string header;
    const char* message;
  };
  const Case cases[] = {
      {"coded_U0.jpc", "",
       "vesk: \"coded_U0.jpc\" is not a JPEG-2000 code stream that vesk can read: it does not begin with the SOC and "
       "SIZ markers\n"},
      {"coded_V0.jpc", declaring(quarter, 30, 24),
       "vesk: \"coded_V0.jpc\" holds a plane of 30 by 24 samples where the image needs 24 by 32; the side files "
       "belong to another image\n"},
  };
  vesk_test::RunLimits limits;
  limits.file_size = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earlier = read_file(dir_ / c.name);
    write_file(dir_ / c.name, c.header);
    fs::resize_file(dir_ / c.name, uintmax_t{64} << 20);
    const std::map<std::string, std::string> before = folder();
    const RunResult result = vesk_test::run_program_limited({"-d", "code.bin", "out.ppm"}, dir_, limits);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(folder(), before);
    write_file(dir_ / c.name, earlier);
  }
}

// ---- outputs ----

// A file system that cannot hold the output: a 64 KiB tmpfs mounted for the test (root only).
class FullDisk : public FailedRun {
 protected:
  void SetUp() override {
    FailedRun::SetUp();
    fs::create_directory(small_);
    if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
  }

  const fs::path small_ = temp_.path() / "small";
  bool mounted_ = false;
};

// A code file (about 100 KB for this image) or a decoded image (192 KB) that does not fit
// leaves no partial file, and an earlier file of that name as it was.
TEST_F(FullDisk, AnOutputThatDoesNotFitLeavesNoPartialFile) {
  encode_image_ppm(noise_image(256, 256));
  struct Case {
    const char* option;
    bool earlier_file;
  };
  const Case cases[] = {{"-e", false}, {"-e", true}, {"-d", false}, {"-d", true}};
  const std::string output = (small_ / "output").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.earlier_file ? " over an earlier file" : " into a new file"));
    fs::remove(output);
    if (c.earlier_file) write_file(output, "an earlier output");
    const std::map<std::string, std::string> before = contents(small_);
    const RunResult result =
        c.option[1] == 'e' ? vesk({"-e", "image.ppm", output}) : vesk({"-d", "code.bin", output});
    EXPECT_EQ(result.status, 1);
    // The stream writer or the final close meets the full disk, whichever comes first.
    EXPECT_EQ(result.err, "vesk: cannot write \"" + output + "\": No space left on device\n");
    EXPECT_EQ(contents(small_), before);
  }
  expect_encoding_decodes();
}

// An encoding whose work files do not fit in the current folder keeps the earlier encoding there.
TEST_F(FullDisk, AnEncodingWhoseWorkFilesDoNotFitKeepsTheEarlierOne) {
  write_file(small_ / "image.ppm", test_image(6, 8));
  ASSERT_EQ(vesk_test::run_program({"-e", "image.ppm", "code.bin"}, small_).status, 0);
  write_file(dir_ / "large.ppm", noise_image(256, 256));
  const std::map<std::string, std::string> before = contents(small_);
  const RunResult result = vesk_test::run_program({"-e", (dir_ / "large.ppm").string(), "code.bin"}, small_);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vesk: cannot write \"Y.pgm\": No space left on device\n");
  EXPECT_EQ(contents(small_), before);
  expect_encoding_decodes(small_);
}

// A code file on another file system than the current folder cannot be moved aside into the work
// folder: the earlier one is set aside beside itself, put back when the commit fails (here the
// rename of the code file's temporary), and removed when it succeeds, so its folder then holds the
// code file alone.
TEST_F(FullDisk, AnEarlierCodeFileOnAnotherFileSystemIsSetAsideBesideItself) {
  encode_image_ppm(test_image(10, 12));
  write_file(dir_ / "new.ppm", noise_image(10, 12));
  const std::string code = (small_ / "code.bin").string();
  ASSERT_EQ(vesk({"-e", "image.ppm", code}).status, 0);
  const std::map<std::string, std::string> before = folder();
  const std::map<std::string, std::string> code_folder_before = contents(small_);
  vesk_test::RunOptions options;
  options.environment = {"LD_PRELOAD=" VESK_FAIL_RENAMES, "VESK_TEST_FAIL_RENAMES=.vesk-??????$",
                         asan_options_beside_a_preload()};
  RunResult result = vesk_test::run_program({"-e", "new.ppm", code}, dir_, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vesk: cannot write \"" + code + "\": Input/output error\n");
  EXPECT_EQ(folder(), before);
  EXPECT_EQ(contents(small_), code_folder_before);
  expect_encoding_decodes(dir_, code);

  // When it cannot be put back either, it stays beside the code file, named in the message, and
  // the work folder, which holds nothing of the user's, goes as usual.
  options.environment[1] += " .vesk-?????\?-earlier-code-file$";
  result = vesk_test::run_program({"-e", "new.ppm", code}, dir_, options);
  EXPECT_EQ(result.status, 1);
  std::string kept;
  for (const auto& entry : fs::directory_iterator(small_)) {
    if (entry.path().filename() != "code.bin") kept = entry.path().filename().string();
  }
  EXPECT_EQ(result.err, "vesk: cannot write \"" + code + "\": Input/output error; the earlier files that could not be "
                        "put back are kept: \"" + (small_ / kept).string() + "\" for \"" + code + "\"\n");
  EXPECT_EQ(folder(), before);
  ASSERT_FALSE(kept.empty());
  fs::rename(small_ / kept, small_ / "code.bin");
  EXPECT_EQ(contents(small_), code_folder_before);
  expect_encoding_decodes(dir_, code);

  // Named through a link in the current folder, the kept file is named where it lies: beside the
  // file the link leads to, not in the link's folder.
  fs::create_symlink(code, dir_ / "link.bin");
  result = vesk_test::run_program({"-e", "new.ppm", "link.bin"}, dir_, options);
  EXPECT_EQ(result.status, 1);
  kept.clear();
  for (const auto& entry : fs::directory_iterator(small_)) {
    if (entry.path().filename() != "code.bin") kept = entry.path().filename().string();
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(result.err, "vesk: cannot write \"link.bin\": Input/output error; the earlier files that could not be "
                        "put back are kept: \"" + (small_ / kept).string() + "\" for \"link.bin\"\n");
  fs::rename(small_ / kept, small_ / "code.bin");
  fs::remove(dir_ / "link.bin");
  EXPECT_EQ(contents(small_), code_folder_before);

  result = vesk({"-e", "new.ppm", code});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(contents(small_).size(), 1u);
  expect_encoding_decodes(dir_, code, "new.ppm");
}

// The same past the file size limit of the process, with SIGXFSZ at its default action as a
// user's shell leaves it: vesk ignores the signal, so the write fails with EFBIG and is reported.
TEST_F(FailedRun, AnOutputPastTheFileSizeLimitLeavesNoPartialFile) {
  // 64 x 64: rec_Y.pgm holds 8,208 bytes, the decoded image 12,303. 96 x 64 of noise: Y.pgm
  // holds 12,304 bytes.
  encode_image_ppm(test_image(64, 64));
  write_file(dir_ / "noise.ppm", noise_image(64, 96));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-d", "code.bin", "out.ppm"}, "vesk: cannot write \"out.ppm\": File too large\n"},
      {{"-e", "noise.ppm", "out.ppm"}, "vesk: cannot write \"Y.pgm\": File too large\n"},
  };
  for (const Case& c : cases) {
    for (const bool earlier_file : {false, true}) {
      SCOPED_TRACE(c.args[0] + (earlier_file ? " over an earlier file" : " into a new file"));
      fs::remove(dir_ / "out.ppm");
      if (earlier_file) write_file(dir_ / "out.ppm", "an earlier image");
      const std::map<std::string, std::string> before = folder();
      vesk_test::RunLimits limits;
      limits.file_size = 10000;
      const RunResult result = vesk_test::run_program_limited(c.args, dir_, limits);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, c.message);
      EXPECT_EQ(folder(), before);
    }
  }
  expect_encoding_decodes();
}

// An earlier output that the user may not write stays refused, though a new file could be
// renamed over it. Root may write any file, so a test run as root runs a copy of vesk as the
// unprivileged user 65534.
TEST_F(FailedRun, AnOutputTheUserMayNotWriteIsRefused) {
  encode_image_ppm(test_image(6, 8));
  write_file(dir_ / "protected", "an earlier output");
  fs::permissions(dir_ / "protected", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  open_folders_to_everyone();
  const vesk_test::RunOptions copies = vesk_test::programs_copied_into(temp_.path() / "programs");
  const std::map<std::string, std::string> before = folder();
  vesk_test::RunLimits as_other_user;
  as_other_user.user = other_user;
  for (const char* option : {"-e", "-d"}) {
    SCOPED_TRACE(option);
    const std::vector<std::string> args = option[1] == 'e' ? std::vector<std::string>{option, "image.ppm", "protected"}
                                                           : std::vector<std::string>{option, "code.bin", "protected"};
    const RunResult result = vesk_test::run_program_limited(args, dir_, as_other_user, copies);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vesk: cannot create \"protected\": Permission denied\n");
    EXPECT_EQ(folder(), before);
  }
}

// A file the user may write but not replace (its folder is not theirs to write, or is sticky
// and someone else's) is written in place, as cp does: the same file, now holding the image.
// A new name in a folder the user may not write is refused. Run as user 65534 (root only).
TEST_F(FailedRun, AFileTheUserMayWriteButNotReplaceIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  open_folders_to_everyone();
  const fs::path locked = temp_.path() / "locked";
  const fs::path sticky = temp_.path() / "sticky";
  fs::create_directory(locked);
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  for (const fs::path& file : {locked / "writable.ppm", sticky / "roots.ppm"}) {
    write_file(file, "an earlier image");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }
  const vesk_test::RunOptions copies = vesk_test::programs_copied_into(temp_.path() / "programs");
  vesk_test::RunLimits as_other_user;
  as_other_user.user = other_user;
  for (const fs::path& file : {locked / "writable.ppm", sticky / "roots.ppm"}) {
    SCOPED_TRACE(file.string());
    const ino_t inode = inode_of(file);
    const RunResult result = vesk_test::run_program_limited({"-d", "code.bin", file.string()}, dir_, as_other_user, copies);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_TRUE(read_file(file) == image) << "the decoded image differs";
    EXPECT_EQ(contents(file.parent_path()).size(), 1u);
  }
  const std::string new_file = (locked / "new.ppm").string();
  const RunResult result = vesk_test::run_program_limited({"-d", "code.bin", new_file}, dir_, as_other_user, copies);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vesk: cannot create \"" + new_file + "\": Permission denied\n");
  EXPECT_EQ(contents(locked).size(), 1u);
}

// Descriptor names are written through the descriptor the shell opened, at its offset and in
// its mode: ">" replaces nothing (the file keeps its inode), ">>" appends, "1<>" writes at the
// start and keeps what lies beyond. When the code file goes to vesk's own standard output, the
// "Total bpp" line goes to standard error, so the data arrives exact. A link of the user's to
// /dev/stdout is an ordinary name and replaces the file it finally reaches.
TEST_F(FailedRun, DescriptorNamesWriteThroughTheShellsDescriptor) {
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  const std::string code = read_file(dir_ / "code.bin");
  const RunResult total = vesk({"-e", "image.ppm", "again.bin"});
  ASSERT_EQ(total.status, 0);
  ASSERT_EQ(read_file(dir_ / "again.bin"), code);
  fs::remove(dir_ / "again.bin");
  fs::create_symlink("/dev/stdout", temp_.path() / "to_stdout");
  const std::string to_stdout = (temp_.path() / "to_stdout").string();
  const std::string earlier = "an earlier result, longer than the code file and the image of 6 by 8 pixels, as it "
                              "holds these words and then some more words, and then still more of them, to make "
                              "sure of it, a few more words";
  ASSERT_GT(earlier.size(), image.size());
  struct Case {
    const char* option;
    std::string output;
    const char* redirection;  // C: the captured file; E: where an encoding's total line goes
    std::string expected;
    bool same_file;
  };
  const Case cases[] = {
      {"-d", "/dev/stdout", "> C 2> E", image, true},
      {"-d", "/dev/stdout", ">> C 2> E", earlier + image, true},
      {"-d", "/dev/stdout", "1<> C 2> E", image + earlier.substr(image.size()), true},
      {"-d", "/dev/fd/1", "> C 2> E", image, true},
      {"-d", "/dev/fd/3", "3>> C 2> E", earlier + image, true},
      {"-d", "/proc/self/fd/3", "3> C 2> E", image, true},
      {"-d", "/dev/stdout", "2> E | cat > C", image, true},
      {"-d", to_stdout, "> C 2> E", image, true},
      {"-d", "/dev//stdout", ">> C 2> E", earlier + image, true},
      {"-d", "/proc/thread-self/fd/1", ">> C 2> E", earlier + image, true},
      {"-e", "/dev/stdout", "> C 2> E", code, true},
      {"-e", "/dev/stdout", ">> C 2> E", earlier + code, true},
      {"-e", "/dev/stdout", "2> E | cat > C", code, true},
      {"-e", "/dev/stderr", "2> C > E", code, true},
      {"-e", "/dev/fd/3", "3> C > E", code, true},
  };
  const fs::path captured = temp_.path() / "captured";
  const fs::path error_file = temp_.path() / "error";
  const std::map<std::string, std::string> before = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " into " + c.output + " " + c.redirection);
    write_file(captured, earlier);
    write_file(error_file, "");
    const ino_t inode = inode_of(captured);
    // One pass over the pattern: the paths put in may hold a C or an E themselves.
    std::string redirection;
    for (const char* at = c.redirection; *at != '\0'; ++at) {
      if (*at == 'C')
        redirection += shell_quoted(captured);
      else if (*at == 'E')
        redirection += shell_quoted(error_file);
      else
        redirection += *at;
    }
    const std::string command = "cd " + shell_quoted(dir_.string()) + " && " + shell_quoted(VESK_EXE) + " " + c.option +
                                (c.option[1] == 'e' ? " image.ppm " : " code.bin ") + shell_quoted(c.output) + " " +
                                redirection;
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(read_file(captured) == c.expected) << "the captured file differs";
    EXPECT_EQ(inode_of(captured) == inode, c.same_file);
    EXPECT_EQ(read_file(error_file), c.option[1] == 'e' ? total.out : "");
    EXPECT_EQ(folder(), before);
  }
}

// Devices made in the test's folder and pipes are written in place, never renamed over or
// removed: the null device takes everything (an encoding prints the same total as into a file),
// the full device refuses the data with the system's message.
TEST_F(FailedRun, DevicesAndPipesAreWrittenInPlace) {
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  const std::string total_line = vesk({"-e", "image.ppm", "code.bin"}).out;
  const std::map<std::string, std::string> before = folder();
  const fs::path null_device = temp_.path() / "null";
  const fs::path full_device = temp_.path() / "full";
  if (vesk_test::make_device(null_device, 3) && vesk_test::make_device(full_device, 7)) {
    RunResult result = vesk({"-e", "image.ppm", null_device.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, total_line);
    result = vesk({"-d", "code.bin", null_device.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // The code of the noise (about 100 KB) meets the full device while it is coded, the others
    // when the output is put in place.
    write_file(dir_ / "noise.ppm", noise_image(256, 256));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-e", "image.ppm", full_device.string()},
                                                 std::vector<std::string>{"-e", "noise.ppm", full_device.string()},
                                                 std::vector<std::string>{"-d", "code.bin", full_device.string()}}) {
      SCOPED_TRACE(args[0] + " " + args[1] + " into the full device");
      result = vesk(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "vesk: cannot write \"" + full_device.string() + "\": No space left on device\n");
    }
    fs::remove(dir_ / "noise.ppm");
    EXPECT_TRUE(fs::is_character_file(null_device));
    EXPECT_TRUE(fs::is_character_file(full_device));
    EXPECT_EQ(folder(), before);
  }

  // The image (a few hundred bytes) fits the pipe's buffer, so the reader can wait until vesk ends.
  const fs::path fifo = temp_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const RunResult result = vesk({"-d", "code.bin", fifo.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string piped(image.size() + 1, '\0');
  const ssize_t got = ::read(reader, piped.data(), piped.size());
  ::close(reader);
  EXPECT_EQ(piped.substr(0, got < 0 ? 0 : static_cast<size_t>(got)), image);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(folder(), before);
  if (!fs::exists(null_device)) GTEST_SKIP() << "devices of the test's own need root";
}

// The side files an encoding replaces keep what the earlier ones carried: mode, a user
// attribute where the file system takes one, and (as root) another user's ownership.
TEST_F(FailedRun, ReplacedSideFilesKeepTheirModeOwnerAndAttributes) {
  encode_image_ppm(test_image(6, 8));
  const bool as_root = ::geteuid() == 0;
  bool with_attribute = true;
  for (const char* side : side_files) {
    const fs::path path = dir_ / side;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (as_root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    with_attribute = with_attribute && ::setxattr(path.c_str(), "user.origin", "kept", 4, 0) == 0;
  }
  write_file(dir_ / "image.ppm", noise_image(6, 8));
  const RunResult result = vesk({"-e", "image.ppm", "code.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* side : side_files) {
    SCOPED_TRACE(side);
    struct stat status {};
    ASSERT_EQ(::stat((dir_ / side).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (as_root) {
      EXPECT_EQ(status.st_uid, 65534u);
      EXPECT_EQ(status.st_gid, 65534u);
    }
    if (with_attribute) {
      char value[16] = {};
      EXPECT_EQ(::getxattr((dir_ / side).c_str(), "user.origin", value, sizeof value), 4);
      EXPECT_STREQ(value, "kept");
    }
  }
  expect_encoding_decodes();
}

// A report line is the run's result: one that cannot be written (a full device made in the
// test's folder) ends the run with a message and status 1; an output already in place stays.
TEST_F(FailedRun, AReportLineThatCannotBeWrittenEndsTheRunWithStatus1) {
  encode_image_ppm(test_image(6, 8));
  if (::mknod((dir_ / "full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0) {
    GTEST_SKIP() << "devices of the test's own need root";
  }
  struct Case {
    const char* arguments;
    const char* kept;  // the output that stays, or ""
  };
  const Case cases[] = {
      {"-c image.ppm image.ppm", ""},
      {"-e image.ppm again.bin", "again.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string command = "cd " + shell_quoted(dir_.string()) + " && " + shell_quoted(VESK_EXE) + " " +
                                c.arguments + " > full 2> error";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(read_file(dir_ / "error"), "vesk: cannot write standard output: No space left on device\n");
    if (*c.kept != '\0') {
      EXPECT_EQ(read_file(dir_ / c.kept), read_file(dir_ / "code.bin"));
    }
  }
}

// An output named by a symbolic link, or by a chain of them, replaces the file the name finally
// reaches and leaves the links as they were; a dangling link is refused, and nothing is made
// through it. A name that is a hard link is replaced alone. A replaced file keeps
// its mode (setuid and setgid included) and, where the user may give them, its owner and
// group; a new file gets the permissions of any file the user creates.
TEST_F(FailedRun, OutputsKeepLinksOwnersAndPermissions) {
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  const std::string code = read_file(dir_ / "code.bin");

  fs::create_directory(dir_ / "kept");
  fs::create_symlink("kept/image.ppm", dir_ / "image_link.ppm");
  fs::create_symlink("kept/code.bin", dir_ / "code_link.bin");
  fs::create_symlink("chain2", dir_ / "chain1");
  fs::create_symlink("kept/chained.ppm", dir_ / "chain2");
  fs::create_symlink("kept/created.ppm", dir_ / "dangling.ppm");
  write_file(dir_ / "kept" / "image.ppm", "an earlier image");
  write_file(dir_ / "kept" / "code.bin", "an earlier code file");
  write_file(dir_ / "kept" / "chained.ppm", "an earlier image");
  ASSERT_EQ(vesk({"-d", "code.bin", "image_link.ppm"}).status, 0);
  ASSERT_EQ(vesk({"-e", "image.ppm", "code_link.bin"}).status, 0);
  ASSERT_EQ(vesk({"-d", "code.bin", "chain1"}).status, 0);
  EXPECT_EQ(vesk({"-d", "code.bin", "dangling.ppm"}).status, 1);
  for (const char* link : {"image_link.ppm", "code_link.bin", "chain1", "chain2", "dangling.ppm"}) {
    EXPECT_TRUE(fs::is_symlink(dir_ / link)) << link;
  }
  EXPECT_EQ(read_file(dir_ / "kept" / "image.ppm"), image);
  EXPECT_EQ(read_file(dir_ / "kept" / "code.bin"), code);
  EXPECT_EQ(read_file(dir_ / "kept" / "chained.ppm"), image);
  EXPECT_FALSE(fs::exists(dir_ / "kept" / "created.ppm"));

  fs::create_symlink("kept/not_made.ppm", dir_ / "dangling_too.ppm");
  install_fake_coder({{2, "partial", 3}});
  EXPECT_EQ(fake_vesk({"-d", "code.bin", "dangling_too.ppm"}).status, 1);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling_too.ppm"));
  EXPECT_FALSE(fs::exists(dir_ / "kept" / "not_made.ppm"));

  write_file(dir_ / "hard.ppm", "an earlier image");
  fs::create_hard_link(dir_ / "hard.ppm", dir_ / "other_name.ppm");
  ASSERT_EQ(vesk({"-d", "code.bin", "hard.ppm"}).status, 0);
  EXPECT_EQ(read_file(dir_ / "hard.ppm"), image);
  EXPECT_EQ(read_file(dir_ / "other_name.ppm"), "an earlier image");

  for (const mode_t mode : {0600u, 0640u, 02755u, 04755u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    write_file(dir_ / "moded.ppm", "an earlier image");
    ASSERT_EQ(::chmod((dir_ / "moded.ppm").c_str(), mode), 0);
    ASSERT_EQ(vesk({"-d", "code.bin", "moded.ppm"}).status, 0);
    EXPECT_EQ(read_file(dir_ / "moded.ppm"), image);
    EXPECT_EQ(mode_of(dir_ / "moded.ppm"), mode);
  }

  if (::geteuid() == 0) {
    write_file(dir_ / "theirs.ppm", "an earlier image");
    ASSERT_EQ(::chown((dir_ / "theirs.ppm").c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod((dir_ / "theirs.ppm").c_str(), 06754), 0);
    ASSERT_EQ(vesk({"-d", "code.bin", "theirs.ppm"}).status, 0);
    struct stat theirs {};
    ASSERT_EQ(::stat((dir_ / "theirs.ppm").c_str(), &theirs), 0);
    EXPECT_EQ(theirs.st_uid, other_user);
    EXPECT_EQ(theirs.st_gid, other_user);
    EXPECT_EQ(theirs.st_mode & 07777, 06754u);
  }

  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(vesk({"-d", "code.bin", "new.ppm"}).status, 0);
  EXPECT_EQ(mode_of(dir_ / "new.ppm"), 0666 & ~mask);
}

// The temporary beside an output has a short name of its own, so any valid name can be an
// output: here names of 250 characters, new and replaced.
TEST_F(FailedRun, AnyValidNameCanBeAnOutput) {
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  const std::string code = read_file(dir_ / "code.bin");
  const std::string long_name(250, 'n');
  for (const bool earlier_file : {false, true}) {
    for (const char* option : {"-e", "-d"}) {
      SCOPED_TRACE(std::string(option) + (earlier_file ? " over an earlier file" : " into a new file"));
      fs::remove(dir_ / long_name);
      if (earlier_file) write_file(dir_ / long_name, "an earlier output");
      const RunResult result = option[1] == 'e' ? vesk({option, "image.ppm", long_name}) : vesk({option, "code.bin", long_name});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(read_file(dir_ / long_name) == (option[1] == 'e' ? code : image));
    }
  }
}

}  // namespace
