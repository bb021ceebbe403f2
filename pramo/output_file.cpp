#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// Every signal whose default action ends the process, but the faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), which report a bug, and SIGXFSZ, which main ignores so that
// a write past the file-size limit fails and is reported. Each removes the pending files first.
sigset_t EndingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,
                                   SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
        sigaddset(&set, signalNumber);
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
    return set;
}
constexpr int kSlotCount = 8;
constexpr int kTemporaryTries = 100;
constexpr char kTemporaryPrefix[] = ".pramo-";
constexpr int kRandomLetters = 6;

// A file that an ending signal removes: `base` in the pinned `folder`, only while that name is
// still the file that was made (`device`, `inode`).
struct PendingSlot {
    int folder;
    char base[NAME_MAX + 1];
    dev_t device;
    ino_t inode;
    volatile sig_atomic_t inUse;
};

PendingSlot pendingSlots[kSlotCount];
mode_t creationMask = 0;
bool prepared = false;

// Only calls that are safe in a signal handler.
void RemovePending(PendingSlot& slot)
{
    if (slot.inUse == 0) {
        return;
    }
    struct stat status {};
    if (fstatat(slot.folder, slot.base, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == slot.device
        && status.st_ino == slot.inode) {
        unlinkat(slot.folder, slot.base, 0);
    }
    slot.inUse = 0;
}

// Runs with every ending signal held, so that a second one waits until the files are gone.
extern "C" void RemovePendingAndEnd(int signalNumber)
{
    OutputFile::DiscardAllPending();
    // The default action again; the signal raised once more is held until the handler returns,
    // then ends the process as it would have.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signalNumber, &defaultAction, nullptr);
    raise(signalNumber);
}

// Holds the ending signals back while a pending file and its slot change together, so that a
// signal never sees a file without its slot or a slot without its file.
class SignalBlock {
public:
    SignalBlock()
    {
        const sigset_t set = EndingSignals();
        sigprocmask(SIG_BLOCK, &set, &saved);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved;
};

// Reads the umask and installs the handler for every ending signal that still has its default
// action; a signal that is ignored or handled already (as by a fuzzing engine) is left alone.
void Prepare()
{
    if (prepared) {
        return;
    }
    prepared = true;
    creationMask = umask(0);
    umask(creationMask);
    const sigset_t ending = EndingSignals();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        struct sigaction current {};
        if (sigismember(&ending, signalNumber) != 1 || sigaction(signalNumber, nullptr, &current) != 0
            || (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = RemovePendingAndEnd;
        handler.sa_mask = ending;
        sigaction(signalNumber, &handler, nullptr);
    }
}

// Call with the ending signals blocked. -1 when every slot is taken: the file is then still
// removed by Discard, only not by a signal. The file is removed only while `base` still leads to
// the file made (`identity`).
int ClaimSlot(int folder, const std::string& base, const OutputFile::Identity& identity)
{
    if (base.size() > NAME_MAX) {
        return -1;
    }
    for (int i = 0; i < kSlotCount; ++i) {
        PendingSlot& slot = pendingSlots[i];
        if (slot.inUse == 0) {
            slot.folder = folder;
            std::memcpy(slot.base, base.c_str(), base.size() + 1);
            slot.device = identity.device;
            slot.inode = identity.inode;
            std::atomic_signal_fence(std::memory_order_release);
            slot.inUse = 1;
            return i;
        }
    }
    return -1;
}

void ReleaseSlot(int& slot)
{
    if (slot >= 0) {
        pendingSlots[slot].inUse = 0;
        slot = -1;
    }
}

[[nodiscard]] bool SameFile(const struct stat& status, const OutputFile::Identity& identity)
{
    return status.st_dev == identity.device && status.st_ino == identity.inode;
}

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N (N decimal digits
// only) stands for, matched by the text alone; -1 for a number that no descriptor can have.
[[nodiscard]] std::optional<int> DescriptorNamed(const std::string& name)
{
    if (name == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (name == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        long long number = 0;
        for (const char digit : digits) {
            number = number * 10 + (digit - '0');
            if (number > INT_MAX) {
                return -1;
            }
        }
        return static_cast<int>(number);
    }
    return std::nullopt;
}

[[nodiscard]] bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Standard output or standard error when it holds the file `status` describes, whatever name
// led there; -1 otherwise.
[[nodiscard]] int StandardDescriptorHolding(const struct stat& status)
{
    for (const int number : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard {};
        if (fstat(number, &standard) == 0 && SameFile(standard, status)) {
            return number;
        }
    }
    return -1;
}

// The kernel's rule for links in a shared sticky folder, applied whatever it is set to: a link
// there is followed only when it is the user's or the folder owner's.
[[nodiscard]] bool MayFollow(const struct stat& folderStatus, const struct stat& link)
{
    const bool sharedSticky = (folderStatus.st_mode & S_ISVTX) != 0 && (folderStatus.st_mode & S_IWOTH) != 0;
    return !sharedSticky || link.st_uid == geteuid() || link.st_uid == folderStatus.st_uid;
}

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// What makes a file or folder keep its entries or its bytes, where the system tells.
struct Fixity {
    bool appendOrImmutable = false;
    bool mountRoot = false;
};

[[nodiscard]] Fixity FixityOf(int descriptor)
{
    struct statx status {};
    Fixity fixity;
    if (statx(descriptor, "", AT_EMPTY_PATH, 0, &status) != 0) {
        return fixity;
    }
    const auto has = [&status](uint64_t attribute) {
        return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
    };
    fixity.appendOrImmutable = has(STATX_ATTR_APPEND) || has(STATX_ATTR_IMMUTABLE);
    fixity.mountRoot = has(STATX_ATTR_MOUNT_ROOT);
    return fixity;
}

[[nodiscard]] std::string DescriptorPath(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// The absolute path of the file open as `descriptor`, as the kernel reports it; false with errno.
[[nodiscard]] bool RealPath(int descriptor, std::string& path)
{
    std::string text(PATH_MAX + 1, '\0');
    const ssize_t length = readlink(DescriptorPath(descriptor).c_str(), text.data(), text.size());
    if (length < 0) {
        return false;
    }
    if (static_cast<size_t>(length) >= text.size() || length == 0 || text.front() != '/') {
        errno = ENAMETOOLONG;
        return false;
    }
    text.resize(static_cast<size_t>(length));
    path = std::move(text);
    return true;
}

// Splits a path into its folder ("." when it has none) and its last component.
void SplitPath(const std::string& path, std::string& folder, std::string& base)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        folder = ".";
        base = path;
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
}

// An attribute the user may not set, or the file system cannot hold, is left out; any other
// failure counts.
[[nodiscard]] bool NotForThisUser(int errorNumber)
{
    return errorNumber == EPERM || errorNumber == EACCES || errorNumber == ENOTSUP || errorNumber == EINVAL;
}

// Copies the extended attributes of `from` (any descriptor, one opened only as a path too) onto
// `to`, each where the user may read and set it; `aclKept` tells whether an access ACL came
// along. False with errno on another failure.
[[nodiscard]] bool CopyExtendedAttributes(int from, int to, bool& aclKept)
{
    aclKept = true;
    const std::string fromPath = DescriptorPath(from);
    std::string names;
    for (;;) {
        const ssize_t size = listxattr(fromPath.c_str(), nullptr, 0);
        if (size < 0) {
            return NotForThisUser(errno);
        }
        names.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = listxattr(fromPath.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return NotForThisUser(errno);
        }
    }
    std::string value;
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* attribute = names.c_str() + at;
        ssize_t got = -1;
        for (;;) {
            const ssize_t size = getxattr(fromPath.c_str(), attribute, nullptr, 0);
            if (size < 0) {
                break;
            }
            value.assign(static_cast<size_t>(size), '\0');
            got = getxattr(fromPath.c_str(), attribute, value.data(), value.size());
            if (got >= 0 || errno != ERANGE) {
                break;
            }
        }
        if (got < 0 || fsetxattr(to, attribute, value.data(), static_cast<size_t>(got), 0) != 0) {
            if (errno == ENODATA) {
                continue;
            }
            if (!NotForThisUser(errno)) {
                return false;
            }
            if (std::strcmp(attribute, "system.posix_acl_access") == 0) {
                aclKept = false;
            }
        }
    }
    return true;
}

// Gives the new file `made` what the replaced file carried (`replaced` a descriptor of it, `old`
// its status): group and owner where the user may give them, its extended attributes (the ACL
// among them) where the user may set them, then the mode. setuid goes when the owner could not
// be kept, setgid when the group could not, and then the group's rights are no more than
// everyone's: rights never widen. False with errno on a failure that is not the user's rights.
[[nodiscard]] bool CarryAttributes(int replaced, const struct stat& old, int made)
{
    if (fchown(made, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // The user is not in that group: the file keeps the user's.
    }
    if (fchown(made, old.st_uid, static_cast<gid_t>(-1)) != 0) {
        // Only a privileged user can give a file away: it stays the writer's.
    }
    struct stat now {};
    if (fstat(made, &now) != 0) {
        return false;
    }
    mode_t mode = old.st_mode & 07777;
    if (now.st_uid != old.st_uid) {
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    const auto groupAsOthers = [&mode] { mode = (mode & ~static_cast<mode_t>(070)) | (mode & (mode << 3) & 070); };
    if (now.st_gid != old.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISGID);
        groupAsOthers();
    }
    bool aclKept = true;
    if (!CopyExtendedAttributes(replaced, made, aclKept)) {
        return false;
    }
    // An ACL's mask stands in the group bits; without the ACL they would give its named users'
    // rights to the group.
    if (!aclKept) {
        groupAsOthers();
    }
    // The mode last: a change of owner or group clears setuid and setgid.
    return fchmod(made, mode) == 0;
}

// The stream's writes: a file written in place is emptied when its first byte comes, so that a
// run refused before it writes leaves it as it was.
ssize_t WriteToSink(void* cookie, const char* data, size_t size)
{
    auto* sink = static_cast<OutputFile::Sink*>(cookie);
    if (sink->truncateFirst) {
        if (ftruncate(sink->descriptor, 0) != 0) {
            return -1;
        }
        sink->truncateFirst = false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(sink->descriptor, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

int CloseSink(void* cookie)
{
    auto* sink = static_cast<OutputFile::Sink*>(cookie);
    const int closed = close(sink->descriptor);
    sink->descriptor = -1;
    return closed;
}

void RandomLetters(char* letters)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uint64_t fallback = 0;
    unsigned char bytes[kRandomLetters];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        fallback = fallback * 6364136223846793005ULL + static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(getpid());
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(fallback >> 33);
            fallback = fallback * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    for (int i = 0; i < kRandomLetters; ++i) {
        letters[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
    }
}

} // namespace

OutputFile::~OutputFile()
{
    Discard();
}

void OutputFile::DiscardAllPending()
{
    for (PendingSlot& slot : pendingSlots) {
        RemovePending(slot);
    }
}

bool OutputFile::Open(const std::string& outputName, const std::optional<Identity>& input)
{
    Discard();
    Prepare();
    name = outputName;
    error = 0;
    reason.clear();
    toStandardOutput = false;
    if (name.empty()) {
        return Refuse(ENOENT);
    }
    if (const std::optional<int> descriptor = DescriptorNamed(name)) {
        return OpenDescriptor(*descriptor, input);
    }
    if (name.back() == '/') {
        // Only a folder takes a trailing slash: the kernel says what is there.
        const int named = open(name.c_str(), O_PATH | O_CLOEXEC);
        if (named < 0) {
            return Refuse(errno);
        }
        close(named);
        return Refuse(EISDIR);
    }
    // The name's own folder, resolved by the kernel and pinned; then its last component there.
    if (!PinFolder(name)) {
        return Refuse(errno);
    }
    struct stat entry {};
    if (fstatat(folder, base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return Refuse(errno);
        }
        return OpenMissing();
    }
    struct stat folderStatus {};
    if (S_ISLNK(entry.st_mode) && (fstat(folder, &folderStatus) != 0 || !MayFollow(folderStatus, entry))) {
        return Refuse(EACCES);
    }
    const int found = openat(folder, base.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0) {
        if (errno == ENOENT && S_ISLNK(entry.st_mode)) {
            return Refuse(ENOENT, "\"" + name + "\": the name is a dangling symbolic link");
        }
        return Refuse(errno);
    }
    // The entry followed is the one looked at: a link swapped meanwhile may lead anywhere.
    struct stat again {};
    if (fstatat(folder, base.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(again, entry)) {
        close(found);
        return Refuse(0, "\"" + name + "\": the file moved while it was opened");
    }
    close(std::exchange(folder, -1));
    const bool opened = OpenFound(found, input);
    close(found);
    return opened;
}

// Written through a duplicate of the descriptor, which shares its offset and append mode.
bool OutputFile::OpenDescriptor(int number, const std::optional<Identity>& input)
{
    const int descriptor = number < 0 ? -1 : fcntl(number, F_DUPFD_CLOEXEC, 3);
    if (descriptor < 0) {
        return Refuse(EBADF);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        return Refuse(EBADF);
    }
    if (S_ISREG(status.st_mode) && input && SameFile(status, *input)) {
        close(descriptor);
        return Refuse(0, "the output file is the input file");
    }
    // A descriptor open for reading only, or only as a path, takes no bytes.
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
        close(descriptor);
        return Refuse(EBADF);
    }
    kind = Kind::kInPlace;
    return Attach(descriptor);
}

// A name that reaches nothing: a new file in the pinned folder of the name, never in a folder
// whose entries cannot be removed again.
bool OutputFile::OpenMissing()
{
    if (FixityOf(folder).appendOrImmutable) {
        return Refuse(EPERM);
    }
    replaced.reset();
    return OpenTemporary();
}

// A name that reaches something: refused, written in place, or replaced by a temporary.
bool OutputFile::OpenFound(int found, const std::optional<Identity>& input)
{
    struct stat status {};
    if (fstat(found, &status) != 0) {
        return Refuse(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return Refuse(EISDIR);
    }
    if (const int standard = StandardDescriptorHolding(status); standard >= 0) {
        return OpenDescriptor(standard, input);
    }
    // Reopening the object that the name reached: no second lookup of the name.
    const std::string reached = DescriptorPath(found);
    if (!S_ISREG(status.st_mode)) {
        const int descriptor = open(reached.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) {
            return Refuse(errno);
        }
        kind = Kind::kInPlace;
        return Attach(descriptor);
    }
    if (input && SameFile(status, *input)) {
        return Refuse(0, "the output file is the input file");
    }
    if (faccessat(AT_FDCWD, reached.c_str(), W_OK, AT_EACCESS) != 0) {
        return Refuse(errno);
    }
    // An append-only or immutable file can be neither emptied nor replaced.
    const Fixity fileFixity = FixityOf(found);
    if (fileFixity.appendOrImmutable) {
        return Refuse(EPERM);
    }
    std::string path;
    if (!RealPath(found, path) || !PinFolder(path)) {
        return Refuse(errno);
    }
    struct stat there {};
    struct stat folderStatus {};
    if (fstatat(folder, base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != status.st_dev
        || there.st_ino != status.st_ino || fstat(folder, &folderStatus) != 0) {
        return Refuse(0, "\"" + name + "\": the file moved while it was opened");
    }
    // A file in a folder the user may not write or that keeps its entries, someone else's in a
    // sticky folder, or one mounted over the name cannot be renamed over; the user may still
    // write it, and it is written in place, emptied only when its first byte is written.
    const uid_t user = geteuid();
    const bool folderWritable = faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const bool guarded = (folderStatus.st_mode & S_ISVTX) != 0 && status.st_uid != user && folderStatus.st_uid != user
                         && user != 0;
    if (!folderWritable || guarded || fileFixity.mountRoot || FixityOf(folder).appendOrImmutable) {
        close(std::exchange(folder, -1));
        const int descriptor = open(reached.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0) {
            return Refuse(errno);
        }
        kind = Kind::kInPlace;
        sink.truncateFirst = true;
        return Attach(descriptor);
    }
    replacedDescriptor = fcntl(found, F_DUPFD_CLOEXEC, 3);
    if (replacedDescriptor < 0) {
        return Refuse(errno);
    }
    replaced = status;
    return OpenTemporary();
}

// The temporary beside the file it becomes: created 0600, so that nobody else reads partial data
// and no partial file is setuid, under a short name of fixed form whatever the output's name.
bool OutputFile::OpenTemporary()
{
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        char candidate[sizeof kTemporaryPrefix + kRandomLetters];
        std::memcpy(candidate, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
        RandomLetters(candidate + sizeof kTemporaryPrefix - 1);
        candidate[sizeof candidate - 1] = '\0';
        SignalBlock block;
        const int descriptor = openat(folder, candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Refuse(errno);
        }
        struct stat made {};
        if (fstat(descriptor, &made) != 0) {
            const int failure = errno;
            unlinkat(folder, candidate, 0);
            close(descriptor);
            return Refuse(failure);
        }
        temporary = candidate;
        kind = Kind::kTemporary;
        madeAs = {made.st_dev, made.st_ino};
        slot = ClaimSlot(folder, temporary, madeAs);
        return Attach(descriptor);
    }
    return Refuse(EEXIST);
}

// Splits `path` into its folder and `base`, and pins that folder as `folder`; false with errno.
bool OutputFile::PinFolder(const std::string& path)
{
    std::string folderName;
    SplitPath(path, folderName, base);
    folder = open(folderName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder >= 0;
}

bool OutputFile::Attach(int descriptor)
{
    sink.descriptor = descriptor;
    file = fopencookie(&sink, "wb", cookie_io_functions_t {nullptr, WriteToSink, nullptr, CloseSink});
    if (file == nullptr) {
        const int failure = errno;
        close(descriptor);
        sink.descriptor = -1;
        return Refuse(failure);
    }
    struct stat output {};
    struct stat standard {};
    toStandardOutput = fstat(descriptor, &output) == 0 && fstat(STDOUT_FILENO, &standard) == 0
                       && output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
    return true;
}

bool OutputFile::Refuse(int errorNumber)
{
    return Refuse(errorNumber, "\"" + name + "\": " + std::strerror(errorNumber));
}

bool OutputFile::Refuse(int errorNumber, const std::string& why)
{
    Discard();
    error = errorNumber;
    reason = why;
    return false;
}

bool OutputFile::Commit()
{
    if (file == nullptr) {
        return Refuse(EBADF);
    }
    int failure = std::fflush(file) == 0 ? 0 : errno;
    // An output in place that took no byte is emptied all the same.
    if (failure == 0 && sink.truncateFirst && ftruncate(sink.descriptor, 0) != 0) {
        failure = errno;
    }
    sink.truncateFirst = false;
    if (failure == 0 && kind == Kind::kTemporary) {
        const bool carried = replaced ? CarryAttributes(replacedDescriptor, *replaced, sink.descriptor)
                                      : fchmod(sink.descriptor, 0666 & ~creationMask) == 0;
        failure = carried ? 0 : errno;
    }
    if (std::fclose(std::exchange(file, nullptr)) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && kind == Kind::kTemporary) {
        SignalBlock block;
        if (!RenameIntoPlace()) {
            failure = errno;
        } else {
            ReleaseSlot(slot);
            temporary.clear();
        }
    }
    if (failure != 0) {
        return Refuse(failure);
    }
    {
        SignalBlock block;
        ReleaseSlot(slot);
    }
    Forget();
    return true;
}

// Puts the temporary under its name: over the file it replaces while the name still leads to
// that file, or under a name still free.
bool OutputFile::RenameIntoPlace()
{
    if (replaced) {
        struct stat named {};
        if (fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (!SameFile(named, *replaced)) {
            errno = EEXIST;
            return false;
        }
        return renameat(folder, temporary.c_str(), folder, base.c_str()) == 0;
    }
    if (renameat2(folder, temporary.c_str(), folder, base.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
    // A file system without that rename: a link fails as well when the name was taken.
    if (linkat(folder, temporary.c_str(), folder, base.c_str(), 0) != 0) {
        return false;
    }
    unlinkat(folder, temporary.c_str(), 0);
    return true;
}

void OutputFile::Discard()
{
    if (file != nullptr) {
        std::fclose(std::exchange(file, nullptr));
    }
    sink = Sink {};
    {
        SignalBlock block;
        struct stat status {};
        if (kind == Kind::kTemporary && !temporary.empty()
            && fstatat(folder, temporary.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(status, madeAs)) {
            unlinkat(folder, temporary.c_str(), 0);
        }
        ReleaseSlot(slot);
    }
    Forget();
}

void OutputFile::Forget()
{
    if (folder >= 0) {
        close(std::exchange(folder, -1));
    }
    kind = Kind::kNone;
    base.clear();
    temporary.clear();
    replaced.reset();
    if (replacedDescriptor >= 0) {
        close(std::exchange(replacedDescriptor, -1));
    }
}
