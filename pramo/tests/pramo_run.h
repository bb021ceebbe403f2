// What pramo's tests share: a scratch folder, whole-file reads and writes, and the one runner that
// starts the pramo program in a child process, optionally under resource limits, and reports how
// it ended, what it printed and the most memory it held.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Limits of the child; 0 leaves a resource unlimited.
struct Limits {
    rlim_t addressSpace = 0; // bytes; applied only where kAddressLimitApplies
    rlim_t fileSize = 0;     // bytes any one file may grow to
};

// How one run ended and what it printed.
struct RunResult {
    int status = -1; // the exit status, -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, 0 when it exited
    long peakKiB = 0; // the most resident memory the child held, in KiB
    std::string out;
    std::string err;
};

// Runs "pramo <args>" in `folder` (relative names are taken from there), with standard input
// from /dev/null and standard output and error caught in two files of the folder that are removed
// again once read. The child is forked rather than spawned so that it can set its own limits; it
// only calls functions that are safe between fork and exec.
inline RunResult RunPramo(const fs::path& folder, const std::vector<std::string>& args, const Limits& limits = {})
{
    std::vector<std::string> text{"pramo"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string where = folder.string();
    const std::string outPath = (folder / ".stdout").string();
    const std::string errPath = (folder / ".stderr").string();
    const rlimit addressSpace{limits.addressSpace, limits.addressSpace};
    const rlimit fileSize{limits.fileSize, limits.fileSize};

    RunResult result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0
            || ::chdir(where.c_str()) != 0) {
            ::_exit(127);
        }
        if (limits.addressSpace != 0 && kAddressLimitApplies) {
            ::setrlimit(RLIMIT_AS, &addressSpace);
        }
        if (limits.fileSize != 0) {
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        ::execv(PRAMO_EXE, argv.data());
        ::_exit(127);
    }
    int waitStatus = 0;
    rusage usage{};
    if (::wait4(pid, &waitStatus, 0, &usage) == pid) {
        result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
        result.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
        result.peakKiB = usage.ru_maxrss;
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    std::error_code ignored;
    fs::remove(outPath, ignored);
    fs::remove(errPath, ignored);
    return result;
}

// A run on damaged input ends as the program ends every failure: status 1 and one line of its own
// on standard error, no sanitizer report.
inline bool IsCleanRefusal(const RunResult& result)
{
    return result.status == 1 && !result.err.empty() && result.err.find('\n') == result.err.size() - 1
           && result.err.find("Sanitizer") == std::string::npos && result.err.find("runtime error") == std::string::npos;
}

} // namespace pramo_test
