// Test helpers of j2kcoder: files in a private temporary folder, and one runner of the built
// executable as vesk runs it, with its standard error, exit status and peak memory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace j2kcoder_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/j2kcoder_test_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

  // Names of the entries in the folder, sorted.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

struct RunResult {
  int status = -1;  // the exit status; -1 when the program did not exit (a signal)
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident set size
};

// The child's status when it could not become the unprivileged user.
constexpr int cannot_drop_privileges = 125;
constexpr uid_t nobody = 65534;

struct RunLimits {
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE
  bool as_nobody = false;                // run as user and group 65534 (needs root)
  std::string executable = J2KCODER_EXE;
};

// Runs J2KCODER_EXE with args in folder `dir`; standard error is kept in a file outside it, so
// that the folder holds only what the program leaves. SIGXFSZ keeps its default action in the
// child: past a file-size limit the program has to cope with it itself.
inline RunResult run_j2kcoder(const fs::path& dir, const std::vector<std::string>& args,
                              const RunLimits& limits = {}) {
  std::vector<std::string> argv_text{"j2kcoder"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir_text = dir.string();
  const std::string err_path = dir_text + ".stderr";

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::dup2(err, 2) < 0 || ::chdir(dir_text.c_str()) != 0) ::_exit(126);
    const rlimit address_space{limits.address_space, limits.address_space};
    const rlimit file_size{limits.file_size, limits.file_size};
    if (limits.address_space != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(126);
    if (limits.file_size != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(126);
    if (limits.as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                             ::setresuid(nobody, nobody, nobody) != 0)) {
      ::_exit(cannot_drop_privileges);
    }
    ::signal(SIGXFSZ, SIG_DFL);
    ::execv(limits.executable.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult result;
  int wait_status = 0;
  rusage usage{};
  while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.peak_rss_kib = usage.ru_maxrss;
  result.err = read_file(err_path);
  fs::remove(err_path);
  return result;
}

}  // namespace j2kcoder_test
