#include "OutputFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// What a run has made on disk and must remove when it fails, where a signal handler can read
// it: the pinned folder, the name within it and the identity of the file made, so that a file
// put there by someone else in the meantime is never removed. A slot is complete before it is
// marked in use.
struct PendingRemoval {
    int folder = -1;
    std::array<char, NAME_MAX + 1> name{};
    dev_t device = 0;
    ino_t inode = 0;
    volatile std::sig_atomic_t inUse = 0;
};
constexpr size_t maxPendingRemovals = 16;
std::array<PendingRemoval, maxPendingRemovals> pendingRemovals;

// Async-signal-safe: fstatat and unlinkat only.
void removePending(PendingRemoval& pending) {
    struct stat status {};
    if (::fstatat(pending.folder, pending.name.data(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_dev == pending.device && status.st_ino == pending.inode)
        ::unlinkat(pending.folder, pending.name.data(), 0);
    pending.inUse = 0;
}

void removeAllPending() {
    for (PendingRemoval& pending : pendingRemovals)
        if (pending.inUse != 0) removePending(pending);
}

// The signals that end a process by default and that a user or a limit sends to a run.
constexpr int terminatingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU};

void removeAndEnd(int signalNumber) {
    removeAllPending();
    std::raise(signalNumber);  // the default action again, from SA_RESETHAND
}

// Only where the signal still has its default action: an ignored or handled one (a fuzzing
// engine's, say) stays so.
void removeOnSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int signalNumber : terminatingSignals) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction removal {};
        removal.sa_handler = removeAndEnd;
        sigemptyset(&removal.sa_mask);
        removal.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signalNumber, &removal, nullptr);
    }
}

// Holds back the terminating signals while it lives, so that a file is never made without the
// slot that removes it.
class TerminatingSignalsHeld {
public:
    TerminatingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signalNumber : terminatingSignals) sigaddset(&held, signalNumber);
        pthread_sigmask(SIG_BLOCK, &held, &saved);
    }
    ~TerminatingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    TerminatingSignalsHeld(const TerminatingSignalsHeld&) = delete;
    TerminatingSignalsHeld& operator=(const TerminatingSignalsHeld&) = delete;

private:
    sigset_t saved{};
};

// The umask, read once in the process's own flow (never in a signal handler).
mode_t creationMask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

std::string procPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// N of a name of the form prefix + decimal digits, -1 when the name has another form, and
// INT_MAX for a number too large to be a descriptor.
int descriptorNumber(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    long number = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = std::min<long>(number * 10 + (name[i] - '0'), INT_MAX);
    }
    return static_cast<int>(number);
}

// The descriptor that a name of the process's own descriptors stands for, or -1.
int namedDescriptor(const std::string& name) {
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    const int number = descriptorNumber(name, "/dev/fd/");
    return number >= 0 ? number : descriptorNumber(name, "/proc/self/fd/");
}

bool sameFile(const struct stat& status, std::optional<FileIdentity> other) {
    return other && status.st_dev == other->device && status.st_ino == other->inode;
}

// Closes a descriptor on leaving the scope unless it was released.
class Descriptor {
public:
    explicit Descriptor(int d) : value(d) {}
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return value; }
    int release() {
        const int d = value;
        value = -1;
        return d;
    }

private:
    int value;
};

// The folder and the last component of an absolute path; false for any other text.
bool splitAbsolute(const std::string& path, std::string& folderPath, std::string& base) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) return false;
    folderPath = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
    return true;
}

// The folder of an open file, opened and checked to hold the file under `base`: from there on
// the folder is pinned, whatever is renamed around it. -1 with errno set otherwise; errno is
// then EAGAIN (and `moved` true) where the folder no longer holds the file under that name.
int pinnedFolderOf(int descriptor, const struct stat& status, std::string& base, bool& moved) {
    moved = false;
    std::array<char, PATH_MAX + 1> target{};
    const ssize_t length = ::readlink(procPath(descriptor).c_str(), target.data(), target.size() - 1);
    std::string folderPath;
    if (length < 0) return -1;
    if (!splitAbsolute(std::string(target.data(), static_cast<size_t>(length)), folderPath, base)) {
        errno = ENOENT;
        return -1;
    }
    Descriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return -1;
    struct stat there {};
    if (::fstatat(folder.get(), base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != status.st_dev ||
        there.st_ino != status.st_ino) {
        moved = true;  // the tree changed under the run
        errno = EAGAIN;
        return -1;
    }
    return folder.release();
}

// Six characters of [A-Za-z0-9] after the fixed ".tolva-".
std::string temporaryName() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 6> noise{};
    if (::getrandom(noise.data(), noise.size(), GRND_NONBLOCK) != static_cast<ssize_t>(noise.size())) {
        static unsigned counter = 0;
        unsigned mixed = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(std::time(nullptr)) ^
                         ++counter * 40503u;
        for (unsigned char& n : noise) {
            n = static_cast<unsigned char>(mixed);
            mixed = mixed * 1103515245u + 12345u;
        }
    }
    std::string name = ".tolva-";
    for (const unsigned char n : noise) name += letters[n % (sizeof letters - 1)];
    return name;
}

constexpr int temporaryNameTries = 100;

}  // namespace

std::optional<FileIdentity> identityOf(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

void OutputFile::prepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
    creationMask();
}

bool OutputFile::refuse(int error, const char* reason) {
    failure = reason ? reason : std::strerror(error);
    errno = error;
    return false;
}

bool OutputFile::refuseUnpinned(int error, bool moved) {
    return refuse(error, moved ? "the output file moved while it was opened" : nullptr);
}

bool OutputFile::refuseAsInput() {
    outputIsInput = true;
    return refuse(EINVAL, "the output file is the input file");
}

bool OutputFile::open(const char* name, std::optional<FileIdentity> input) {
    discard();
    failure.clear();
    outputIsInput = false;
    creationMask();
    const std::string path = name ? name : "";
    if (path.empty()) return refuse(ENOENT);

    const int number = namedDescriptor(path);
    if (number >= 0) return openDescriptor(number, input);

    Descriptor found(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (found.get() < 0) {
        const int error = errno;
        return error == ENOENT ? openAbsent(path) : refuse(error);
    }
    struct stat status {};
    if (::fstat(found.get(), &status) != 0) return refuse(errno);
    return openFound(found.get(), status, input);
}

// A duplicate of the descriptor keeps the shell's offset and append mode; a new open of its
// link would start at offset 0 and truncate.
bool OutputFile::openDescriptor(int number, std::optional<FileIdentity> input) {
    Descriptor copy(::fcntl(number, F_DUPFD_CLOEXEC, 3));
    if (copy.get() < 0) return refuse(errno);
    struct stat status {};
    if (::fstat(copy.get(), &status) != 0) return refuse(errno);
    if (S_ISREG(status.st_mode) && sameFile(status, input)) return refuseAsInput();
    // A descriptor open for reading only, or only as a path, takes no bytes.
    const int flags = ::fcntl(copy.get(), F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) return refuse(EBADF);
    return adopt(copy.release());
}

// No file where the name leads: a dangling link gets its target through the kernel, which
// applies its rules for links; any other name a new file in the folder the name gives.
bool OutputFile::openAbsent(const std::string& name) {
    struct stat link {};
    if (::fstatat(AT_FDCWD, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        const TerminatingSignalsHeld held;
        Descriptor created(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
        if (created.get() < 0) return refuse(errno);
        struct stat status {};
        if (::fstat(created.get(), &status) != 0) return refuse(errno);
        std::string base;
        // Where the folder cannot be pinned, the new file cannot be removed safely either.
        bool moved = false;
        folder = pinnedFolderOf(created.get(), status, base, moved);
        if (folder < 0) return refuseUnpinned(errno, moved);
        if (!remember(base, status)) return refuseUnremembered(base);
        return adopt(created.release());
    }
    if (name.back() == '/') return refuse(EISDIR);
    const size_t slash = name.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const int folderDescriptor = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0) return refuse(errno);
    return openTemporary(folderDescriptor, base, nullptr);
}

bool OutputFile::openFound(int found, const struct stat& status, std::optional<FileIdentity> input) {
    if (S_ISDIR(status.st_mode)) return refuse(EISDIR);
    if (!S_ISREG(status.st_mode)) {
        // The very object found, opened again for writing without a second lookup of the name.
        const int descriptor = ::open(procPath(found).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) return refuse(errno);
        return adopt(descriptor);
    }
    if (sameFile(status, input)) return refuseAsInput();
    if (::faccessat(AT_FDCWD, procPath(found).c_str(), W_OK, AT_EACCESS) != 0) return refuse(errno);

    std::string base;
    bool moved = false;
    const int folderDescriptor = pinnedFolderOf(found, status, base, moved);
    if (folderDescriptor < 0) return refuseUnpinned(errno, moved);
    struct stat folderStatus {};
    const bool folderWritable = ::faccessat(folderDescriptor, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const uid_t user = ::geteuid();
    const bool stickyForbids = ::fstat(folderDescriptor, &folderStatus) == 0 && (folderStatus.st_mode & S_ISVTX) != 0 &&
                               status.st_uid != user && folderStatus.st_uid != user && user != 0;
    if (folderWritable && !stickyForbids) return openTemporary(folderDescriptor, base, &status);

    // Writable but not replaceable: written in place, as cp does; truncated right before coding.
    ::close(folderDescriptor);
    const int descriptor = ::open(procPath(found).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return refuse(errno);
    return adopt(descriptor);
}

// A temporary of mode 0600 in the pinned folder: nobody else reads partial data, and no
// partial file is ever setuid. Takes over folderDescriptor.
bool OutputFile::openTemporary(int folderDescriptor, const std::string& base, const struct stat* existing) {
    folder = folderDescriptor;
    finalName = base;
    if (existing) replaced = *existing;
    const TerminatingSignalsHeld held;
    for (int attempt = 0; attempt < temporaryNameTries; ++attempt) {
        const std::string name = temporaryName();
        Descriptor made(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
        if (made.get() < 0) {
            if (errno == EEXIST) continue;
            const int error = errno;
            release();
            return refuse(error);
        }
        struct stat status {};
        if (::fstat(made.get(), &status) != 0 || !remember(name, status)) return refuseUnremembered(name);
        return adopt(made.release());
    }
    release();
    return refuse(EEXIST);
}

// A file just made in the pinned folder for which no slot could be had: removed at once.
bool OutputFile::refuseUnremembered(const std::string& name) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    release();
    return refuse(error);
}

// The slot that removes `name` of the pinned folder when the run fails.
bool OutputFile::remember(const std::string& name, const struct stat& status) {
    if (name.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (size_t slot = 0; slot < pendingRemovals.size(); ++slot) {
        PendingRemoval& pending = pendingRemovals[slot];
        if (pending.inUse != 0) continue;
        pending.folder = folder;
        std::copy(name.begin(), name.end(), pending.name.begin());
        pending.name[name.size()] = '\0';
        pending.device = status.st_dev;
        pending.inode = status.st_ino;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        pending.inUse = 1;
        removeOnSignals();
        pendingSlot = static_cast<int>(slot);
        madeName = name;
        return true;
    }
    errno = EMFILE;
    return false;
}

bool OutputFile::adopt(int descriptor) {
    file = ::fdopen(descriptor, "wb");
    if (!file) {
        const int error = errno;
        ::close(descriptor);
        removeMadeFile();
        release();
        return refuse(error);
    }
    return true;
}

bool OutputFile::commit() {
    if (!file) {
        errno = EBADF;
        return false;
    }
    const bool temporary = !finalName.empty();
    int error = 0;
    if (std::fflush(file) != 0 || std::ferror(file) != 0) error = errno != 0 ? errno : EIO;
    if (error == 0 && temporary) {
        const int descriptor = fileno(file);
        if (replaced) {
            // Group first, then owner, each where the user may set it; the mode last, since a
            // change of owner clears setuid and setgid.
            static_cast<void>(::fchown(descriptor, static_cast<uid_t>(-1), replaced->st_gid));
            static_cast<void>(::fchown(descriptor, replaced->st_uid, static_cast<gid_t>(-1)));
            if (::fchmod(descriptor, replaced->st_mode & 07777) != 0) error = errno;
        } else if (::fchmod(descriptor, 0666 & ~creationMask()) != 0) {
            error = errno;
        }
    }
    if (std::fclose(file) != 0 && error == 0) error = errno;
    file = nullptr;
    if (error == 0 && temporary &&
        ::renameat(folder, madeName.c_str(), folder, finalName.c_str()) != 0)
        error = errno;
    if (error != 0) removeMadeFile();
    release();
    errno = error;
    return error == 0;
}

void OutputFile::discard() {
    if (file) std::fclose(file);
    file = nullptr;
    removeMadeFile();
    release();
}

void OutputFile::removeMadeFile() {
    if (pendingSlot >= 0) removePending(pendingRemovals[static_cast<size_t>(pendingSlot)]);
    pendingSlot = -1;
}

// Forgets what was made (committed or removed) and unpins the folder.
void OutputFile::release() {
    if (pendingSlot >= 0) pendingRemovals[static_cast<size_t>(pendingSlot)].inUse = 0;
    pendingSlot = -1;
    if (folder >= 0) ::close(folder);
    folder = -1;
    madeName.clear();
    finalName.clear();
    replaced.reset();
}

void OutputFile::discardAllPending() { removeAllPending(); }
