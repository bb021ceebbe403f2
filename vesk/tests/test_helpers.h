// What vesk's tests share: file contents, temporary folders, the current directory for a
// scope, and a runner that starts a program as a user does and collects what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// Runs the program with the arguments in the working directory and waits for it; standard
// output and standard error go to files outside that directory, so they never show among
// the files a run leaves.
inline RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& working_directory,
                             const RunOptions& options = {}) {
  std::vector<std::string> argv_text{options.argv0};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (options.path_variable == nullptr || std::string(*e).rfind("PATH=", 0) != 0) env_text.push_back(*e);
  }
  if (options.path_variable != nullptr) env_text.push_back(std::string("PATH=") + options.path_variable);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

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
  const int spawned = posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), env.data());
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

}  // namespace vesk_test
