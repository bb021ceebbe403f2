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
  int signal = 0;   // the signal that ended it, or 0
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident set size
};

// The child's status when it could not become the unprivileged user.
constexpr int cannot_drop_privileges = 125;
constexpr uid_t nobody = 65534;

struct RunLimits {
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE
  rlim_t cpu_seconds = RLIM_INFINITY;    // RLIMIT_CPU: a run that never ends ends by SIGXCPU
  bool as_nobody = false;                // run as user and group 65534 (needs root)
  bool standard_error_unread = false;    // standard error is a pipe whose reader has gone
  std::string executable = J2KCODER_EXE;
};

// A started run, whose standard error goes to a file beside its folder, so that the folder holds
// only what the program leaves.
struct StartedRun {
  pid_t pid = -1;
  std::string err_path;
};

// Starts the executable with args in folder `dir`. The signals a run may end by (SIGHUP, SIGINT,
// SIGTERM, SIGXCPU, SIGXFSZ, SIGPIPE) have their default action in the child, whatever the test
// runner was started with: past a file-size limit, or on a signal, the program has to cope itself.
// No core file is written.
inline StartedRun start_j2kcoder(const fs::path& dir, const std::vector<std::string>& args,
                                 const RunLimits& limits = {}) {
  std::vector<std::string> argv_text{"j2kcoder"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir_text = dir.string();
  StartedRun run;
  run.err_path = dir_text + ".stderr";

  run.pid = ::fork();
  if (run.pid != 0) return run;
  // Only async-signal-safe calls between fork and exec.
  const int err = ::open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err < 0 || ::dup2(err, 2) < 0 || ::chdir(dir_text.c_str()) != 0) ::_exit(126);
  if (limits.standard_error_unread) {
    int ends[2];
    if (::pipe(ends) != 0 || ::close(ends[0]) != 0 || ::dup2(ends[1], 2) < 0) ::_exit(126);
    ::close(ends[1]);
  }
  const rlimit address_space{limits.address_space, limits.address_space};
  const rlimit file_size{limits.file_size, limits.file_size};
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds};
  const rlimit no_core{0, 0};
  if (limits.address_space != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(126);
  if (limits.file_size != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(126);
  if (limits.cpu_seconds != RLIM_INFINITY && ::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(126);
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(126);
  if (limits.as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                           ::setresuid(nobody, nobody, nobody) != 0)) {
    ::_exit(cannot_drop_privileges);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGXCPU, SIGXFSZ, SIGPIPE}) {
    ::signal(signal_number, SIG_DFL);
  }
  ::execv(limits.executable.c_str(), argv.data());
  ::_exit(127);
}

// Waits for a started run to end.
inline RunResult finish_run(const StartedRun& run) {
  RunResult result;
  if (run.pid < 0) return result;
  int wait_status = 0;
  rusage usage{};
  while (::wait4(run.pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.peak_rss_kib = usage.ru_maxrss;
  result.err = read_file(run.err_path);
  fs::remove(run.err_path);
  return result;
}

inline RunResult run_j2kcoder(const fs::path& dir, const std::vector<std::string>& args,
                              const RunLimits& limits = {}) {
  return finish_run(start_j2kcoder(dir, args, limits));
}

}  // namespace j2kcoder_test
