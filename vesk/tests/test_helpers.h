// What vesk's tests share: file contents, temporary folders, the current directory for a
// scope, runners that start a program as a user does (one of them under resource limits or as
// another user) and collect what it printed, and devices of the test's own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vesk_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// An anonymous temporary file (std::tmpfile) for the coder's code file, closed when it goes.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TempFile = std::unique_ptr<std::FILE, FileCloser>;

// Everything written to `file` so far.
inline std::string file_contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string bytes;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// A P6 image whose pixel (r, c) is (r * 7 + c * 3, r * c, 255 - r * 5 - c) modulo 256.
inline std::string test_image(int height, int width) {
  std::string bytes = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      bytes += static_cast<char>((r * 7 + c * 3) & 0xFF);
      bytes += static_cast<char>((r * c) & 0xFF);
      bytes += static_cast<char>((255 - r * 5 - c) & 0xFF);
    }
  }
  return bytes;
}

// A P6 image whose every sample is value.
inline std::string flat_image(int height, int width, char value) {
  return "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n" +
         std::string(static_cast<size_t>(3 * height * width), value);
}

// A new folder below /tmp, removed with all it holds when the object goes.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a folder the current directory until the object goes; the library's coding runs
// write their side files there under fixed names.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  ~CurrentDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not start or was killed by a signal
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string program = VESK_EXE;
  std::string argv0 = "vesk";
  const char* path_variable = nullptr;  // when given, replaces PATH
  std::vector<std::string> environment;  // NAME=value entries that replace or add to the test's own
};

// The argument and environment strings of a run; char* views of them end in a null entry.
struct ProgramStrings {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> env;

  ProgramStrings(const std::vector<std::string>& args, const RunOptions& options) : argv_text{options.argv0} {
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const auto replaced = [&](const std::string& entry) {
      if (options.path_variable != nullptr && entry.rfind("PATH=", 0) == 0) return true;
      for (const std::string& given : options.environment) {
        if (entry.rfind(given.substr(0, given.find('=') + 1), 0) == 0) return true;  // the same NAME=
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) env_text.push_back(*e);
    }
    if (options.path_variable != nullptr) env_text.push_back(std::string("PATH=") + options.path_variable);
    env_text.insert(env_text.end(), options.environment.begin(), options.environment.end());
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
  }
};

// The signals whose action a program started from a shell finds at its default (a test runner
// may have changed them): SIGXFSZ among them, so that a write past the file size limit does to
// the program what it does to a user's.
inline sigset_t signals_a_user_leaves_at_default() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGXCPU, SIGXFSZ, SIGCHLD}) sigaddset(&signals, s);
  return signals;
}

// A program that has been started: its process and the files that catch what it prints.
class StartedProgram {
 public:
  StartedProgram() = default;
  StartedProgram(StartedProgram&& other) noexcept : pid_(other.pid_), capture_(std::move(other.capture_)) {
    other.pid_ = 0;
  }
  StartedProgram& operator=(StartedProgram&&) = delete;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Waits for the program to end and collects what it printed.
  RunResult finish() {
    RunResult result;
    if (pid_ <= 0 || !capture_) return result;
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0) {
      if (errno != EINTR) return result;
    }
    pid_ = 0;
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    result.out = read_file(capture_->path() / "stdout");
    result.err = read_file(capture_->path() / "stderr");
    return result;
  }
  ~StartedProgram() { finish(); }

  pid_t pid_ = 0;
  std::unique_ptr<TempDirectory> capture_ = std::make_unique<TempDirectory>("vesk_run");
};

// Starts the program with the arguments in the working directory, with the signal actions and
// mask a shell gives it; standard output and standard error go to files outside that
// directory, so they never show among the files a run leaves.
inline StartedProgram start_program(const std::vector<std::string>& args, const std::filesystem::path& working_directory,
                                    const RunOptions& options = {}) {
  ProgramStrings strings(args, options);
  StartedProgram started;
  const std::filesystem::path out_path = started.capture_->path() / "stdout";
  const std::filesystem::path err_path = started.capture_->path() / "stderr";
  const std::string directory = std::filesystem::absolute(working_directory).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  const sigset_t defaults = signals_a_user_leaves_at_default();
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, options.program.c_str(), &actions, &attributes, strings.argv.data(), strings.env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned == 0) started.pid_ = pid;
  return started;
}

// Runs the program with the arguments in the working directory and waits for it.
inline RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& working_directory,
                             const RunOptions& options = {}) {
  return start_program(args, working_directory, options).finish();
}

// Resource limits of a child run; 0 leaves a limit as it is.
struct RunLimits {
  rlim_t address_space = 0;  // bytes of virtual memory
  rlim_t file_size = 0;      // bytes a file may grow to
  uid_t user = 0;            // when not 0 (and the test runs as root), the child runs as this user and group
};

// Copies of vesk and of the coder in a folder of the test's own, readable and executable by
// every user, for a child run as another user: the build tree may lie below a folder that only
// its owner may enter.
inline RunOptions programs_copied_into(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (const char* program : {VESK_EXE, J2KCODER_EXE}) {
    const fs::path copy = folder / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  RunOptions options;
  options.program = (folder / fs::path(VESK_EXE).filename()).string();
  return options;
}

// run_program under resource limits or as another user, which a spawned child cannot be given:
// forks and sets the limits in the child, whose signal actions are those a shell gives. A
// child run as another user must run a copy of the program (programs_copied_into), never the
// build tree's. (The child's peak resident memory would count the test's own, which the fork
// copies, so it is not measured.)
inline RunResult run_program_limited(const std::vector<std::string>& args,
                                     const std::filesystem::path& working_directory, const RunLimits& limits,
                                     const RunOptions& options = {}) {
  RunResult result;
  if (limits.user != 0 && (options.program == VESK_EXE || options.program == J2KCODER_EXE)) {
    result.err = "a run as another user must run a copy of the program";
    return result;
  }
  ProgramStrings strings(args, options);
  StartedProgram started;
  const std::string out_path = (started.capture_->path() / "stdout").string();
  const std::string err_path = (started.capture_->path() / "stderr").string();
  const std::string directory = std::filesystem::absolute(working_directory).string();
  const sigset_t defaults = signals_a_user_leaves_at_default();
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&defaults, s) == 1) signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(directory.c_str()) != 0) _exit(127);
    if (limits.address_space != 0) {
      const rlimit limit{limits.address_space, limits.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (limits.file_size != 0) {
      const rlimit limit{limits.file_size, limits.file_size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (limits.user != 0 && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(limits.user) != 0 || setuid(limits.user) != 0) _exit(127);
    }
    execve(options.program.c_str(), strings.argv.data(), strings.env.data());
    _exit(127);
  }
  started.pid_ = pid;
  return started.finish();
}

// Makes a device node in a folder of the test's own (the system's devices are never written):
// the null device (1, 3) or the full one (1, 7). Needs root; false without.
inline bool make_device(const std::filesystem::path& path, unsigned minor) {
  return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Runs step in a child process as the given user (root only), for a file that another user
// must own, such as a link planted in a shared folder; true when it succeeded.
inline bool as_user(uid_t user, const std::function<bool()>& step) {
  if (geteuid() != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(1);
    _exit(step() ? 0 : 1);
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

}  // namespace vesk_test
