// What vesk's tests share: file contents, temporary folders, the current directory for a
// scope, and runners that start a program as a user does (one of them under resource limits)
// and collect what it printed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <filesystem>
#include <fstream>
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
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string program = VESK_EXE;
  std::string argv0 = "vesk";
  const char* path_variable = nullptr;  // when given, replaces PATH
};

// The argument and environment strings of a run; char* views of them end in a null entry.
struct ProgramStrings {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> env;

  ProgramStrings(const std::vector<std::string>& args, const RunOptions& options) : argv_text{options.argv0} {
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      if (options.path_variable == nullptr || std::string(*e).rfind("PATH=", 0) != 0) env_text.push_back(*e);
    }
    if (options.path_variable != nullptr) env_text.push_back(std::string("PATH=") + options.path_variable);
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
  }
};

// Runs the program with the arguments in the working directory and waits for it; standard
// output and standard error go to files outside that directory, so they never show among
// the files a run leaves.
inline RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& working_directory,
                             const RunOptions& options = {}) {
  ProgramStrings strings(args, options);
  const TempDirectory capture("vesk_run");
  const std::filesystem::path out_path = capture.path() / "stdout";
  const std::filesystem::path err_path = capture.path() / "stderr";
  const std::string directory = std::filesystem::absolute(working_directory).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, options.program.c_str(), &actions, nullptr, strings.argv.data(), strings.env.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned != 0) return result;
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// Resource limits of a child run; 0 leaves a limit as it is.
struct RunLimits {
  rlim_t address_space = 0;  // bytes of virtual memory
  rlim_t file_size = 0;      // bytes a file may grow to; a write past it fails with EFBIG
  uid_t user = 0;            // when not 0 (and the test runs as root), the child runs as this user and group
};

// run_program under resource limits or as another user, which a spawned child cannot be given:
// forks and sets the limits in the child, ignoring SIGXFSZ so that a write past the file size limit fails instead
// of killing it. (The child's peak resident memory would count the test's own, which the fork
// copies, so it is not measured.)
inline RunResult run_program_limited(const std::vector<std::string>& args,
                                            const std::filesystem::path& working_directory,
                                            const RunLimits& limits, const RunOptions& options = {}) {
  ProgramStrings strings(args, options);
  const TempDirectory capture("vesk_run");
  const std::string out_path = (capture.path() / "stdout").string();
  const std::string err_path = (capture.path() / "stderr").string();
  const std::string directory = std::filesystem::absolute(working_directory).string();
  RunResult result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(directory.c_str()) != 0) _exit(127);
    if (limits.address_space != 0) {
      const rlimit limit{limits.address_space, limits.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (limits.file_size != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{limits.file_size, limits.file_size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (limits.user != 0 && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(limits.user) != 0 || setuid(limits.user) != 0) _exit(127);
    }
    execve(options.program.c_str(), strings.argv.data(), strings.env.data());
    _exit(127);
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace vesk_test
