// Temporary directory, whole-file helpers and the runner of the built program for the tests.
#ifndef TOLVA_TESTS_TEST_FILES_H
#define TOLVA_TESTS_TEST_FILES_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace testfiles {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tolva_test_XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct StdFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueStdFile = std::unique_ptr<std::FILE, StdFileCloser>;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

using PixelRule = std::function<int(int x, int y)>;

// The PGM exactly as the decoder writes it: maxval 65535, a zero byte and the value.
inline std::string pgmOf(int width, int height, const PixelRule& pixel) {
    std::string pgm = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 65535\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            pgm += '\0';
            pgm += static_cast<char>(pixel(x, y) & 0xFF);
        }
    return pgm;
}

// A fixed pseudo-random value 0..255 for each position. The golden streams are made from
// images of these values: a change here changes them.
inline int noiseAt(int x, int y, uint32_t seed) {
    uint32_t h = seed ^ (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h & 0xFF);
}

// How one run of the program ended and what it printed.
struct ProgramRun {
    int status = -1;  // the exit status, -1 when the program did not exit (a signal, or no start)
    int signal = 0;   // the signal that ended it, 0 when it exited
    long peakKiB = 0;  // the most resident memory it held, in KiB
    std::string out;
    std::string err;
};

// A character device made with mknod in the folder, so that no test writes to the system's own
// devices: 1, 3 takes every byte, 1, 7 is full. Empty where the test may not make one (not
// root) or not open it (a file system mounted without devices); the test then skips.
inline std::string makeDevice(const TempDir& dir, const std::string& name, unsigned major, unsigned minor) {
    const std::string path = dir.file(name);
    if (::geteuid() != 0 || ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return "";
    const int probe = ::open(path.c_str(), O_WRONLY);
    if (probe < 0) {
        ::unlink(path.c_str());
        return "";
    }
    ::close(probe);
    return path;
}
inline std::string nullDevice(const TempDir& dir) { return makeDevice(dir, "null", 1, 3); }
inline std::string fullDevice(const TempDir& dir) { return makeDevice(dir, "full", 1, 7); }

// The signals that a started program gets at their default action, whatever the test process
// has: those that end a run, and SIGXFSZ, which the program itself ignores.
inline constexpr int defaultedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGXCPU,
                                           SIGXFSZ, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};
inline void defaultSignalsFor(posix_spawnattr_t& attributes) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber : defaultedSignals) sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
}

// Where a started program's standard error goes: a file that the runner reads back, or a pipe
// that nobody reads, so that a message ends the program by SIGPIPE.
enum class ErrorSink { file, closedPipe };

// Runs the built tolva program with the given arguments as a user would, standard output and
// error caught in files of the directory that are removed again once read. A non-zero
// addressSpace limits the program's address space to that many bytes.
inline ProgramRun runTolva(const TempDir& dir, const std::vector<std::string>& args, rlim_t addressSpace = 0,
                           ErrorSink errorSink = ErrorSink::file) {
    std::vector<std::string> text{"tolva"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = dir.file(".stdout");
    const std::string errPath = dir.file(".stderr");
    ProgramRun run;
    // The read end is closed before the fork, so no process ever holds it.
    int unread[2] = {-1, -1};
    if (errorSink == ErrorSink::closedPipe) {
        if (::pipe(unread) != 0) return run;
        ::close(unread[0]);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec. Standard input is an empty pipe.
        int in[2] = {-1, -1};
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err =
            errorSink == ErrorSink::closedPipe ? unread[1] : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::pipe(in) != 0 || ::close(in[1]) != 0 || out < 0 || err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0)
            ::_exit(127);
        for (const int signalNumber : defaultedSignals) ::signal(signalNumber, SIG_DFL);
        const rlimit limit{addressSpace, addressSpace};
        if (addressSpace != 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
        ::execv(TOLVA_EXE, argv.data());
        ::_exit(127);
    }
    if (unread[1] >= 0) ::close(unread[1]);
    if (pid > 0) {
        int waitStatus = 0;
        rusage usage{};
        if (::wait4(pid, &waitStatus, 0, &usage) == pid) {
            if (WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
            if (WIFSIGNALED(waitStatus)) run.signal = WTERMSIG(waitStatus);
            run.peakKiB = usage.ru_maxrss;
        }
    }
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    std::error_code ignored;
    fs::remove(outPath, ignored);
    fs::remove(errPath, ignored);
    return run;
}

}  // namespace testfiles

#endif
