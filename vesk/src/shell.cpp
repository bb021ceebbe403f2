#include "shell.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "ppm.h"
#include "work_folder.h"

extern char** environ;

namespace {

[[nodiscard]] bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Directory of the running executable, with a trailing slash; empty when unknown.
std::string executable_directory() {
  std::vector<char> path(4096);
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  const std::string full(path.data(), static_cast<size_t>(length));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  const std::string entries(path);
  size_t start = 0;
  for (;;) {
    const size_t end = entries.find(':', start);
    std::string directory = entries.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (directory.empty()) directory = ".";  // an empty PATH entry means the current directory
    const std::string candidate = directory + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// The value that follows "--output" in a coder command line.
std::string output_of(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--output") return arguments[i + 1];
  }
  return {};
}

std::string command_text(const std::vector<std::string>& arguments) {
  std::string text = kCoderProgram;
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

// How the coder ended: its exit status, or the signal that ended it.
struct CoderEnd {
  bool by_signal;
  int number;
};

// Starts the coder as a child that ends when vesk ends, however vesk ends: the kernel kills it
// when vesk goes (a stopping signal kills it before that, from the work folder's record). Called
// with every signal held; the child gets `mask` back and the default action of what vesk
// handles or ignores for itself. 0, or the error number of a failed start. vesk waits while the
// child runs up to its exec, so the child's error number reaches it through shared memory.
int start_coder(const std::string& path, const std::vector<char*>& argv, const sigset_t& mask, pid_t& pid) {
  static volatile int start_error = 0;
  start_error = 0;
  const char* const file = path.c_str();
  char* const* const arguments = argv.data();
  const pid_t parent = ::getpid();
  pid = ::vfork();
  if (pid == 0) {
    // Only async-signal-safe calls here, up to the exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      start_error = ESRCH;
      ::_exit(127);
    }
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      struct sigaction action {};
      if (::sigaction(signal_number, nullptr, &action) != 0) continue;
      const bool ignored_by_vesk = sigismember(&signals_ignored_by_vesk(), signal_number) == 1;
      if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && !ignored_by_vesk)) continue;
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      ::sigaction(signal_number, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(file, arguments, environ);
    start_error = errno;
    ::_exit(127);
  }
  if (pid < 0) return errno;
  if (start_error == 0) return 0;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return start_error;
}

// Starts the program at path, with program as its argv[0], and waits for it to end. The coder
// starts with the signal mask and the actions vesk found: what vesk ignores for itself (SIGXFSZ)
// has its default action again. SIGCHLD goes to its default action first, in vesk itself: an
// ignored SIGCHLD, which a parent can pass on through exec, would have the coder reaped unseen.
CoderEnd spawn_and_wait(const std::string& path, const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Whatever vesk has printed so far comes before anything the coder prints.
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(SIGCHLD, SIG_DFL);
  // A signal that stops vesk kills the coder first, so it must know the coder's process as
  // soon as there is one.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &previous);
  pid_t pid = 0;
  const int spawned = start_coder(path, argv, previous, pid);
  if (spawned == 0) WorkFolder::coder_started(pid);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (spawned != 0) {
    fatal_error("cannot start \"" + program + "\": " + std::strerror(spawned));
  }
  // The coder is waited for without being reaped: until the record of it is cleared, its
  // process id must stay its own, since a signal's handler kills the process of that id.
  siginfo_t ended {};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) fatal_error("cannot wait for \"" + program + "\": " + std::strerror(errno));
  }
  {
    const SignalsHeld held;
    WorkFolder::coder_started(0);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return {ended.si_code != CLD_EXITED, ended.si_status};
}

// "exit status 3", or "ended by signal SIGSEGV: Segmentation fault".
std::string coder_end_text(const CoderEnd& end) {
  if (!end.by_signal) return "exit status " + std::to_string(end.number);
  const char* abbreviation = ::sigabbrev_np(end.number);
  const char* description = ::strsignal(end.number);
  return "ended by signal " + (abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(end.number)) +
         (description != nullptr ? ": " + std::string(description) : std::string());
}

// Path of the coder: beside the running executable, else on PATH; empty when there is none.
std::string find_coder() {
  const std::string directory = executable_directory();
  if (!directory.empty() && is_executable_file(directory + kCoderProgram)) {
    return directory + kCoderProgram;
  }
  return find_on_path(kCoderProgram);
}

// The coder as the first look-up found it, in the user's folder: under the name it was found by
// (its argv[0] and the name messages give), and under an absolute path, which reaches the same
// file from the work folder too, where a relative entry of PATH ("", ".", "tools") would not.
struct Coder {
  std::string name;
  std::string path;
};
Coder found_coder;

std::string current_directory() {
  std::vector<char> path(4096);
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) fatal_error(std::string("cannot name the current directory: ") + std::strerror(errno));
    path.resize(path.size() * 2);
  }
  return path.data();
}

const Coder& coder_or_stop() {
  if (found_coder.name.empty()) {
    const std::string name = find_coder();
    if (name.empty()) {
      fatal_error(std::string("cannot find the JPEG-2000 coder \"") + kCoderProgram +
                  "\" beside vesk or on PATH");
    }
    found_coder.path = name[0] == '/' ? name : current_directory() + "/" + name;
    found_coder.name = name;
  }
  return found_coder;
}

}  // namespace

void check_coder_found() { coder_or_stop(); }

void run_coder(const std::vector<std::string>& arguments) {
  const std::string output = output_of(arguments);
  const Coder& coder = coder_or_stop();
  // An old file of the same name must never be measured or decoded in place of this run's.
  del(output);
  const CoderEnd end = spawn_and_wait(coder.path, coder.name, arguments);
  if (end.by_signal || end.number != 0) {
    // Whatever a failing coder wrote is no code stream or plane to keep.
    del(output);
    fatal_error("\"" + command_text(arguments) + "\" failed (" + coder_end_text(end) + ")");
  }
  struct stat info {};
  if (::stat(output.c_str(), &info) != 0) {
    fatal_error("\"" + command_text(arguments) + "\" did not write \"" + output + "\"");
  }
}

namespace {

[[nodiscard]] uint32_t big_endian_32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

}  // namespace

void side_file_plane_size(const std::string& side_file, int descriptor, int32_t& height, int32_t& width) {
  // The stream begins with SOC (FF 4F) and the SIZ segment: FF 51, Lsiz (2 bytes), Rsiz (2),
  // Xsiz, Ysiz, XOsiz, YOsiz (4 each), ..., all big-endian. SIZ of one component is 41 bytes
  // long, 3 more for each further component.
  constexpr size_t header_bytes = 24;
  unsigned char header[header_bytes] = {};
  size_t got = 0;
  while (got < header_bytes) {
    const ssize_t read = ::pread(descriptor, header + got, header_bytes - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) fatal_error("cannot read " + quoted(side_file) + ": " + std::strerror(errno));
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  const std::string refusal = "\"" + side_file + "\" is not a JPEG-2000 code stream that vesk can read: ";
  if (got != header_bytes || header[0] != 0xFF || header[1] != 0x4F || header[2] != 0xFF || header[3] != 0x51) {
    fatal_error(refusal + "it does not begin with the SOC and SIZ markers");
  }
  const uint32_t segment_length = uint32_t{header[4]} << 8 | header[5];
  if (segment_length < 41) fatal_error(refusal + "its SIZ segment is " + std::to_string(segment_length) + " bytes long");
  const uint32_t x_end = big_endian_32(header + 8);
  const uint32_t y_end = big_endian_32(header + 12);
  const uint32_t x_start = big_endian_32(header + 16);
  const uint32_t y_start = big_endian_32(header + 20);
  if (x_start >= x_end || y_start >= y_end) fatal_error(refusal + "its image area is empty");
  // A side of 2^31 or more is reported as the largest int32_t: vesk refuses every side of 10000
  // or more all the same.
  const auto side = [](uint32_t end, uint32_t start) {
    return static_cast<int32_t>(std::min<uint32_t>(end - start, INT32_MAX));
  };
  width = side(x_end, x_start);
  height = side(y_end, y_start);
}

void del(const std::string& name) {
  if (!name.empty()) std::remove(name.c_str());
}
