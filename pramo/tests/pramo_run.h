// What pramo's tests share: a scratch folder, whole-file reads and writes, device nodes of the
// test's own, and the one runner that starts the pramo program in a child process, optionally
// under resource limits, with its standard output on a file, appended to one or on a pipe, or as
// another user, and reports how it ended, what it printed and the most memory it held.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace pramo_test {

namespace fs = std::filesystem;

// The address sanitizer reserves far more address space than the program uses, so an
// address-space limit cannot be applied in its builds; the peak resident memory still can be read.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressLimitApplies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressLimitApplies = false;
#else
constexpr bool kAddressLimitApplies = true;
#endif
#else
constexpr bool kAddressLimitApplies = true;
#endif

// A private folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "pramo_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    fs::path path; // empty when the folder could not be made
};

// True for a name that starts as an output's temporary does (".pramo-").
inline bool IsTemporaryName(const fs::path& path)
{
    return path.filename().string().rfind(".pramo-", 0) == 0;
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A character device made in the test's own folder (never the system's own nodes); false when
// the process may not make one (it is not root).
inline bool MakeDevice(const fs::path& path, unsigned major, unsigned minor)
{
    return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(major, minor)) == 0;
}

// The unprivileged user that a child runs as when the test needs one other than root.
constexpr uid_t kNobody = 65534;

// Limits of the child; 0 leaves a resource unlimited.
struct Limits {
    rlim_t addressSpace = 0; // bytes; applied only where kAddressLimitApplies
    rlim_t fileSize = 0;     // bytes any one file may grow to
};

// Where the child's standard output goes; what it received is read back into RunResult::out.
enum class OutputStream {
    kNewFile,   // a file emptied first, as by ">"
    kAppend,    // a file holding `earlierOutput`, opened for appending, as by ">>"
    kReadWrite, // a file holding `earlierOutput`, opened for reading and writing at offset 4, as by "1<>"
    kPipe,      // a pipe that the runner drains
};

struct RunOptions {
    Limits limits;
    OutputStream output = OutputStream::kNewFile;
    std::string earlierOutput;
    bool descriptor3 = false;     // descriptor 3 open for writing on a new file, read back into RunResult::fd3
    fs::path standardInput;       // standard input read from this file; empty: an empty file of the capture folder
    fs::path captureFolder;       // where the files of standard output and error lie; empty: the run's folder
    std::optional<uid_t> user;    // run as this user (and group), with no supplementary groups
    fs::path program = PRAMO_EXE; // a user other than root runs a copy placed in the test's folder
};

// How one run ended and what it printed.
struct RunResult {
    int status = -1; // the exit status, -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, 0 when it exited
    long peakKiB = 0; // the most resident memory the child held, in KiB
    std::string out;
    std::string err;
    std::string fd3;
};

// Runs "pramo <args>" in `folder` (relative names are taken from there), with standard input
// from an empty file of the capture folder (or the file the options name) and standard output and error caught in two files of the capture folder that are
// removed again once read. The child is forked rather than spawned so that it can set its own
// limits and user; it only calls functions that are safe between fork and exec.
inline RunResult RunPramo(const fs::path& folder, const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> text{"pramo"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const fs::path capture = options.captureFolder.empty() ? folder : options.captureFolder;
    const std::string where = folder.string();
    const std::string program = options.program.string();
    const std::string outPath = (capture / ".stdout").string();
    const std::string errPath = (capture / ".stderr").string();
    const std::string fd3Path = (capture / ".fd3").string();
    // The empty standard input is the test's own file, so that a program that wrote through
    // descriptor 0 by mistake would change nothing of the system's.
    const std::string emptyInPath = (capture / ".stdin").string();
    const std::string inPath = options.standardInput.empty() ? emptyInPath : options.standardInput.string();
    if (options.standardInput.empty()) {
        WriteFile(emptyInPath, "");
    }
    const rlimit addressSpace{options.limits.addressSpace, options.limits.addressSpace};
    const rlimit fileSize{options.limits.fileSize, options.limits.fileSize};
    if (options.output == OutputStream::kAppend || options.output == OutputStream::kReadWrite) {
        WriteFile(outPath, options.earlierOutput);
    }
    int outFlags = O_WRONLY | O_CREAT | O_TRUNC;
    if (options.output == OutputStream::kAppend) {
        outFlags = O_WRONLY | O_APPEND;
    } else if (options.output == OutputStream::kReadWrite) {
        outFlags = O_RDWR;
    }
    int pipeEnds[2] = {-1, -1};
    if (options.output == OutputStream::kPipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {};
    }

    RunResult result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = options.output == OutputStream::kPipe ? pipeEnds[1] : ::open(outPath.c_str(), outFlags, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int extra = options.descriptor3 ? ::open(fd3Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
        if (in < 0 || out < 0 || err < 0 || (options.descriptor3 && extra < 0)) {
            ::_exit(127);
        }
        // Each is moved above every open descriptor first, so that placing one never closes another.
        const int wanted[] = {in, out, err, extra};
        int high[4] = {-1, -1, -1, -1};
        for (int i = 0; i < 4; ++i) {
            if (wanted[i] >= 0 && ((high[i] = ::fcntl(wanted[i], F_DUPFD, 100)) < 0 || ::close(wanted[i]) != 0)) {
                ::_exit(127);
            }
        }
        for (int i = 0; i < 4; ++i) {
            if (high[i] >= 0 && (::dup2(high[i], i) < 0 || ::close(high[i]) != 0)) {
                ::_exit(127);
            }
        }
        if (options.output == OutputStream::kReadWrite && ::lseek(1, 4, SEEK_SET) != 4) {
            ::_exit(127);
        }
        if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
            ::_exit(127);
        }
        if (::chdir(where.c_str()) != 0) {
            ::_exit(127);
        }
        if (options.limits.addressSpace != 0 && kAddressLimitApplies) {
            ::setrlimit(RLIMIT_AS, &addressSpace);
        }
        if (options.limits.fileSize != 0) {
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (options.output == OutputStream::kPipe) {
        ::close(pipeEnds[1]);
        char chunk[65536];
        for (ssize_t got; (got = ::read(pipeEnds[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            result.out.append(chunk, static_cast<size_t>(got));
        }
        ::close(pipeEnds[0]);
    }
    int waitStatus = 0;
    rusage usage{};
    if (::wait4(pid, &waitStatus, 0, &usage) == pid) {
        result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
        result.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
        result.peakKiB = usage.ru_maxrss;
    }
    std::error_code ignored;
    if (options.standardInput.empty()) {
        fs::remove(emptyInPath, ignored);
    }
    if (options.output != OutputStream::kPipe) {
        result.out = ReadFile(outPath);
        fs::remove(outPath, ignored);
    }
    result.err = ReadFile(errPath);
    fs::remove(errPath, ignored);
    if (options.descriptor3) {
        result.fd3 = ReadFile(fd3Path);
        fs::remove(fd3Path, ignored);
    }
    return result;
}

inline RunResult RunPramo(const fs::path& folder, const std::vector<std::string>& args, const Limits& limits = {})
{
    RunOptions options;
    options.limits = limits;
    return RunPramo(folder, args, options);
}

// A run on damaged input ends as the program ends every failure: status 1 and one line of its own
// on standard error, no sanitizer report.
inline bool IsCleanRefusal(const RunResult& result)
{
    return result.status == 1 && !result.err.empty() && result.err.find('\n') == result.err.size() - 1
           && result.err.find("Sanitizer") == std::string::npos && result.err.find("runtime error") == std::string::npos;
}

} // namespace pramo_test
