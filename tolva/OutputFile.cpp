#include "OutputFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Every signal whose default action ends the process, but the faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), which report a bug, and SIGXFSZ, ignored so that a write
// past the file-size limit fails and is reported.
sigset_t terminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,
                                   SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
        sigaddset(&set, signalNumber);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) sigaddset(&set, signalNumber);
    return set;
}

// Runs with every terminating signal held, so that a second one waits until the files are gone.
void removeAndEnd(int signalNumber) {
    removeAllPending();
    // The default action again; the signal raised once more is held until the handler returns,
    // then ends the process as it would have.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    std::raise(signalNumber);
}

// Only where the signal still has its default action: an ignored or handled one (a fuzzing
// engine's, say) stays so.
void removeOnSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const sigset_t terminating = terminatingSignals();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (sigismember(&terminating, signalNumber) != 1) continue;
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL)
            continue;
        struct sigaction removal {};
        removal.sa_handler = removeAndEnd;
        removal.sa_mask = terminating;
        ::sigaction(signalNumber, &removal, nullptr);
    }
}

// Holds back the terminating signals while it lives, so that a file is never made without the
// slot that removes it.
class TerminatingSignalsHeld {
public:
    TerminatingSignalsHeld() {
        const sigset_t held = terminatingSignals();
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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Standard output or standard error when it holds the file `status` describes, whatever name
// led there; -1 otherwise.
int standardDescriptorHolding(const struct stat& status) {
    for (const int number : {1, 2}) {
        struct stat standard {};
        if (::fstat(number, &standard) == 0 && sameFile(standard, status)) return number;
    }
    return -1;
}

// The kernel's rule for links in a shared sticky folder, applied whatever it is set to: a link
// there is followed only when it is the user's or the folder owner's.
bool mayFollow(const struct stat& folderStatus, const struct stat& link) {
    const bool sharedSticky = (folderStatus.st_mode & S_ISVTX) != 0 && (folderStatus.st_mode & S_IWOTH) != 0;
    return !sharedSticky || link.st_uid == ::geteuid() || link.st_uid == folderStatus.st_uid;
}

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// What makes a file or folder keep its entries or its bytes, where the system tells.
struct Fixity {
    bool appendOrImmutable = false;
    bool mountRoot = false;
};

Fixity fixityOf(int descriptor) {
    struct statx status {};
    Fixity fixity;
    if (::statx(descriptor, "", AT_EMPTY_PATH, 0, &status) != 0) return fixity;
    const auto has = [&](uint64_t attribute) {
        return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
    };
    fixity.appendOrImmutable = has(STATX_ATTR_APPEND) || has(STATX_ATTR_IMMUTABLE);
    fixity.mountRoot = has(STATX_ATTR_MOUNT_ROOT);
    return fixity;
}

// An attribute the user may not set, or the file system cannot hold, is left out; any other
// failure counts.
bool notForThisUser(int error) {
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EINVAL;
}

// Copies the extended attributes of `from` (any descriptor, one opened only as a path too) onto
// `to`, each where the user may read and set it; `aclKept` tells whether an access ACL came
// along. False with errno on another failure.
bool copyExtendedAttributes(int from, int to, bool& aclKept) {
    aclKept = true;
    const std::string fromPath = procPath(from);
    std::string names;
    for (;;) {
        const ssize_t size = ::listxattr(fromPath.c_str(), nullptr, 0);
        if (size < 0) return notForThisUser(errno);
        names.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = ::listxattr(fromPath.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return notForThisUser(errno);
    }
    std::string value;
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        ssize_t got = -1;
        for (;;) {
            const ssize_t size = ::getxattr(fromPath.c_str(), name, nullptr, 0);
            if (size < 0) break;
            value.assign(static_cast<size_t>(size), '\0');
            got = ::getxattr(fromPath.c_str(), name, value.data(), value.size());
            if (got >= 0 || errno != ERANGE) break;
        }
        if (got < 0 || ::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) != 0) {
            if (errno == ENODATA) continue;
            if (!notForThisUser(errno)) return false;
            if (std::strcmp(name, "system.posix_acl_access") == 0) aclKept = false;
        }
    }
    return true;
}

// Gives the new file `made` what the replaced file carried (`replaced` a descriptor of it, `old`
// its status): group and owner where the user may give them, its extended attributes (the ACL
// among them) where the user may set them, then the mode. setuid goes when the owner could not
// be kept, setgid when the group could not, and then the group's rights are no more than
// everyone's: rights never widen. False with errno on a failure that is not the user's rights.
bool carryAttributes(int replaced, const struct stat& old, int made) {
    static_cast<void>(::fchown(made, static_cast<uid_t>(-1), old.st_gid));
    static_cast<void>(::fchown(made, old.st_uid, static_cast<gid_t>(-1)));
    struct stat now {};
    if (::fstat(made, &now) != 0) return false;
    mode_t mode = old.st_mode & 07777;
    if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    const auto groupAsOthers = [&mode] { mode = (mode & ~static_cast<mode_t>(070)) | (mode & (mode << 3) & 070); };
    if (now.st_gid != old.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISGID);
        groupAsOthers();
    }
    bool aclKept = true;
    if (!copyExtendedAttributes(replaced, made, aclKept)) return false;
    // An ACL's mask stands in the group bits; without the ACL they would give its named users'
    // rights to the group.
    if (!aclKept) groupAsOthers();
    // The mode last: a change of owner or group clears setuid and setgid.
    return ::fchmod(made, mode) == 0;
}

// The stream's writes: a file written in place is emptied when its first byte comes, so that a
// run refused before it writes leaves it as it was.
ssize_t writeToSink(void* cookie, const char* data, size_t size) {
    auto* sink = static_cast<OutputFile::Sink*>(cookie);
    if (sink->truncateFirst) {
        if (::ftruncate(sink->descriptor, 0) != 0) return -1;
        sink->truncateFirst = false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(sink->descriptor, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

int closeSink(void* cookie) {
    auto* sink = static_cast<OutputFile::Sink*>(cookie);
    const int closed = ::close(sink->descriptor);
    sink->descriptor = -1;
    return closed;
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
    if (path.back() == '/') {
        // Only a folder takes a trailing slash: the kernel says what is there.
        const Descriptor named(::open(path.c_str(), O_PATH | O_CLOEXEC));
        return refuse(named.get() >= 0 ? EISDIR : errno);
    }

    // The name's own folder, resolved by the kernel and pinned; then its last component there.
    const size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    Descriptor nameFolder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (nameFolder.get() < 0) return refuse(errno);
    struct stat entry {};
    if (::fstatat(nameFolder.get(), base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return refuse(errno);
        // A new file, made as a temporary there and renamed to the name only while it is free;
        // never in a folder whose entries cannot be removed again.
        if (fixityOf(nameFolder.get()).appendOrImmutable) return refuse(EPERM);
        return openTemporary(nameFolder.release(), base, nullptr);
    }
    if (S_ISLNK(entry.st_mode)) {
        struct stat folderStatus {};
        if (::fstat(nameFolder.get(), &folderStatus) != 0) return refuse(errno);
        if (!mayFollow(folderStatus, entry)) return refuse(EACCES);
    }
    const Descriptor found(::openat(nameFolder.get(), base.c_str(), O_PATH | O_CLOEXEC));
    if (found.get() < 0) {
        const int error = errno;
        if (error == ENOENT && S_ISLNK(entry.st_mode)) return refuse(ENOENT, "the name is a dangling symbolic link");
        return refuse(error);
    }
    // The entry followed is the one looked at: a link swapped meanwhile may lead anywhere.
    struct stat again {};
    if (::fstatat(nameFolder.get(), base.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(again, entry))
        return refuse(EAGAIN, "the output file moved while it was opened");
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

bool OutputFile::openFound(int found, const struct stat& status, std::optional<FileIdentity> input) {
    if (S_ISDIR(status.st_mode)) return refuse(EISDIR);
    if (const int number = standardDescriptorHolding(status); number >= 0) return openDescriptor(number, input);
    if (!S_ISREG(status.st_mode)) {
        // The very object found, opened again for writing without a second lookup of the name.
        const int descriptor = ::open(procPath(found).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) return refuse(errno);
        return adopt(descriptor);
    }
    if (sameFile(status, input)) return refuseAsInput();
    if (::faccessat(AT_FDCWD, procPath(found).c_str(), W_OK, AT_EACCESS) != 0) return refuse(errno);
    // An append-only or immutable file can be neither emptied nor replaced.
    const Fixity fileFixity = fixityOf(found);
    if (fileFixity.appendOrImmutable) return refuse(EPERM);

    std::string base;
    bool moved = false;
    const int folderDescriptor = pinnedFolderOf(found, status, base, moved);
    if (folderDescriptor < 0) return refuseUnpinned(errno, moved);
    struct stat folderStatus {};
    const bool folderWritable = ::faccessat(folderDescriptor, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const uid_t user = ::geteuid();
    const bool stickyForbids = ::fstat(folderDescriptor, &folderStatus) == 0 && (folderStatus.st_mode & S_ISVTX) != 0 &&
                               status.st_uid != user && folderStatus.st_uid != user && user != 0;
    // Writable but not replaceable (also a folder that keeps its entries, a file mounted over the
    // name): written in place, as cp does, and emptied only when the first byte is written.
    if (folderWritable && !stickyForbids && !fileFixity.mountRoot && !fixityOf(folderDescriptor).appendOrImmutable) {
        replacedDescriptor = ::fcntl(found, F_DUPFD_CLOEXEC, 3);
        if (replacedDescriptor < 0) {
            const int error = errno;
            ::close(folderDescriptor);
            return refuse(error);
        }
        return openTemporary(folderDescriptor, base, &status);
    }
    ::close(folderDescriptor);
    const int descriptor = ::open(procPath(found).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return refuse(errno);
    sink.truncateFirst = true;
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
    sink.descriptor = descriptor;
    file = ::fopencookie(&sink, "wb", cookie_io_functions_t{nullptr, writeToSink, nullptr, closeSink});
    if (!file) {
        const int error = errno;
        ::close(descriptor);
        sink.descriptor = -1;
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
    // An output in place that took no byte is emptied all the same.
    if (error == 0 && sink.truncateFirst && ::ftruncate(sink.descriptor, 0) != 0) error = errno;
    sink.truncateFirst = false;
    if (error == 0 && temporary) {
        const bool carried = replaced ? carryAttributes(replacedDescriptor, *replaced, sink.descriptor)
                                      : ::fchmod(sink.descriptor, 0666 & ~creationMask()) == 0;
        if (!carried) error = errno;
    }
    if (std::fclose(file) != 0 && error == 0) error = errno;
    file = nullptr;
    if (error == 0 && temporary) {
        const TerminatingSignalsHeld held;
        if (renameIntoPlace()) {
            if (pendingSlot >= 0) pendingRemovals[static_cast<size_t>(pendingSlot)].inUse = 0;
            pendingSlot = -1;
        } else {
            error = errno;
        }
    }
    if (error != 0) removeMadeFile();
    release();
    errno = error;
    return error == 0;
}

// Puts the temporary under its name: over the file it replaces while the name still leads to
// that file, or under a name still free.
bool OutputFile::renameIntoPlace() {
    if (replaced) {
        struct stat named {};
        if (::fstatat(folder, finalName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!sameFile(named, *replaced)) {
            errno = EEXIST;
            return false;
        }
        return ::renameat(folder, madeName.c_str(), folder, finalName.c_str()) == 0;
    }
    if (::renameat2(folder, madeName.c_str(), folder, finalName.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without that rename: a link fails as well when the name was taken.
    if (::linkat(folder, madeName.c_str(), folder, finalName.c_str(), 0) != 0) return false;
    ::unlinkat(folder, madeName.c_str(), 0);
    return true;
}

void OutputFile::discard() {
    if (file) std::fclose(file);
    file = nullptr;
    sink = Sink{};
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
    if (replacedDescriptor >= 0) ::close(replacedDescriptor);
    replacedDescriptor = -1;
}

void OutputFile::discardAllPending() { removeAllPending(); }
