#include "OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

// The kernel gives up on longer chains of links with ELOOP; so does the writer, by opening
// the last name reached.
constexpr int maxLinkHops = 40;

// The temporaries now on disk, where a signal handler may read them: a fatal stop ends the
// process without unwinding, and a signal may end it anywhere. A slot's path is complete
// before the slot is marked in use.
struct PendingTemporary {
    std::array<char, PATH_MAX> path{};
    volatile std::sig_atomic_t inUse = 0;
};
constexpr size_t maxPendingTemporaries = 16;
std::array<PendingTemporary, maxPendingTemporaries> pendingTemporaries;

void removePendingTemporaries() {
    for (PendingTemporary& pending : pendingTemporaries) {
        if (pending.inUse == 0) continue;
        ::unlink(pending.path.data());
        pending.inUse = 0;
    }
}

// The signals that end a process by default and that a user or a limit sends to a run: the
// temporaries go, then the signal ends the process as it would have.
constexpr int terminatingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU, SIGXFSZ};

void removeTemporariesAndEnd(int signalNumber) {
    removePendingTemporaries();
    std::raise(signalNumber);
}

// Only where the signal still has its default action: an ignored or handled one (a fuzzing
// engine's, say) stays so.
void removeTemporariesOnSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int signalNumber : terminatingSignals) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction removal {};
        removal.sa_handler = removeTemporariesAndEnd;
        sigemptyset(&removal.sa_mask);
        removal.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signalNumber, &removal, nullptr);
    }
}

// The slot that now holds path, or -1 (errno set) when none is free or path does not fit one.
int rememberTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (size_t slot = 0; slot < pendingTemporaries.size(); ++slot) {
        PendingTemporary& pending = pendingTemporaries[slot];
        if (pending.inUse != 0) continue;
        std::copy(path.begin(), path.end(), pending.path.begin());
        pending.path[path.size()] = '\0';
        std::atomic_signal_fence(std::memory_order_seq_cst);
        pending.inUse = 1;
        removeTemporariesOnSignals();
        return static_cast<int>(slot);
    }
    errno = EMFILE;
    return -1;
}

void forgetTemporary(int slot) { pendingTemporaries[static_cast<size_t>(slot)].inUse = 0; }

// The links of /proc/self/fd (behind /dev/stdout and /dev/fd/N) stand for descriptors the
// process holds, a pipe or a file opened by the shell, not for names to replace.
bool isDescriptorLink(const std::string& link) {
    struct statfs system {};
    const fs::path folder = fs::path(link).parent_path();
    return ::statfs(folder.empty() ? "." : folder.c_str(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The name a write through `path` lands on: path itself, or the end of its chain of links;
// empty where the chain reaches a descriptor link, which is written through as it is.
std::optional<std::string> linkTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
        if (isDescriptorLink(current)) return std::nullopt;
        std::error_code error;
        fs::path next = fs::read_symlink(current, error);
        if (error) break;
        if (next.is_relative()) next = fs::path(current).parent_path() / next;
        current = next.string();
    }
    return current;
}

// The mode a file created by fopen would get: 0666 less the process's umask.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A hidden file beside target, open for writing, with the mode and owner that target has
// (or a new file would get); -1 with errno set when it cannot be made.
int createTemporary(const std::string& target, const struct stat* existing, std::string& temporary) {
    const fs::path folder = fs::path(target).parent_path();
    std::string pattern = (folder.empty() ? fs::path(".tolva-XXXXXX") : folder / ".tolva-XXXXXX").string();
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) return -1;
    if (existing) {
        // The owner only where the process may give it away; the permissions in any case.
        const int ownerGiven = ::fchown(descriptor, existing->st_uid, existing->st_gid);
        static_cast<void>(ownerGiven);
        ::fchmod(descriptor, existing->st_mode & 07777);
    } else {
        ::fchmod(descriptor, newFileMode());
    }
    temporary = pattern;
    return descriptor;
}

}  // namespace

bool OutputFile::open(const char* path) {
    discard();
    const std::string name = path;
    const std::optional<std::string> linked = linkTarget(name);
    const std::string target = linked.value_or(name);
    struct stat status {};
    const bool exists = ::stat(target.c_str(), &status) == 0;
    // Devices, pipes and the process's own descriptors take the bytes as they come. A folder,
    // an empty name or one ending in a slash fail here as fopen fails on them.
    if (!linked || (exists && !S_ISREG(status.st_mode)) || name.empty() || name.back() == '/') {
        file = std::fopen(path, "wb");
        return file != nullptr;
    }
    // A file that may not be written may not be replaced either.
    if (exists && ::access(target.c_str(), W_OK) != 0) return false;

    std::string temporary;
    const int descriptor = createTemporary(target, exists ? &status : nullptr, temporary);
    if (descriptor < 0) return false;
    const int slot = rememberTemporary(temporary);
    file = slot < 0 ? nullptr : ::fdopen(descriptor, "wb");
    if (!file) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(temporary.c_str());
        if (slot >= 0) forgetTemporary(slot);
        errno = error;
        return false;
    }
    temporaryPath = temporary;
    targetPath = target;
    pendingSlot = slot;
    return true;
}

bool OutputFile::commit() {
    if (!file) {
        errno = EBADF;
        return false;
    }
    bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    file = nullptr;
    if (temporaryPath.empty()) {
        errno = error;
        return written;
    }
    if (written && std::rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) ::unlink(temporaryPath.c_str());
    forgetTemporary(pendingSlot);
    temporaryPath.clear();
    errno = error;
    return written;
}

void OutputFile::discard() {
    if (file) std::fclose(file);
    file = nullptr;
    if (temporaryPath.empty()) return;
    ::unlink(temporaryPath.c_str());
    forgetTemporary(pendingSlot);
    temporaryPath.clear();
}

void OutputFile::discardAllPending() { removePendingTemporaries(); }
