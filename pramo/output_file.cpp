#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// The signals whose default action ends the process; each removes the pending files first.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU};
constexpr int kSlotCount = 8;
constexpr int kTemporaryTries = 100;
constexpr char kTemporaryPrefix[] = ".pramo-";
constexpr int kRandomLetters = 6;

// A file that an ending signal removes: `base` in the pinned `folder`; with `checkIdentity`, only
// while that name is still the file that was created (`device`, `inode`).
struct PendingSlot {
    int folder;
    char base[NAME_MAX + 1];
    bool checkIdentity;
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
    if (!slot.checkIdentity
        || (fstatat(slot.folder, slot.base, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == slot.device
            && status.st_ino == slot.inode)) {
        unlinkat(slot.folder, slot.base, 0);
    }
    slot.inUse = 0;
}

extern "C" void RemovePendingAndEnd(int signalNumber)
{
    OutputFile::DiscardAllPending();
    // SA_RESETHAND has restored the default action; the signal, blocked while its handler runs,
    // is delivered as soon as the handler returns and ends the process as it would have.
    raise(signalNumber);
}

// Holds the ending signals back while a pending file and its slot change together, so that a
// signal never sees a file without its slot or a slot without its file.
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signalNumber : kEndingSignals) {
            sigaddset(&set, signalNumber);
        }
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
    for (const int signalNumber : kEndingSignals) {
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0
            || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = RemovePendingAndEnd;
        sigemptyset(&handler.sa_mask);
        for (const int other : kEndingSignals) {
            sigaddset(&handler.sa_mask, other);
        }
        handler.sa_flags = SA_RESETHAND;
        sigaction(signalNumber, &handler, nullptr);
    }
}

// Call with the ending signals blocked. -1 when every slot is taken: the file is then still
// removed by Discard, only not by a signal.
int ClaimSlot(int folder, const std::string& base, const OutputFile::Identity* identity)
{
    if (base.size() > NAME_MAX) {
        return -1;
    }
    for (int i = 0; i < kSlotCount; ++i) {
        PendingSlot& slot = pendingSlots[i];
        if (slot.inUse == 0) {
            slot.folder = folder;
            std::memcpy(slot.base, base.c_str(), base.size() + 1);
            slot.checkIdentity = identity != nullptr;
            slot.device = identity != nullptr ? identity->device : 0;
            slot.inode = identity != nullptr ? identity->inode : 0;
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
    const int found = open(name.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0) {
        if (errno != ENOENT) {
            return Refuse(errno);
        }
        struct stat own {};
        if (fstatat(AT_FDCWD, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
            return S_ISLNK(own.st_mode) ? OpenLinkTarget() : Refuse(ENOENT);
        }
        return OpenMissing();
    }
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

// A name that reaches nothing: a new file in the folder as the name gives it.
bool OutputFile::OpenMissing()
{
    if (name.back() == '/') {
        return Refuse(EISDIR);
    }
    if (!PinFolder(name)) {
        return Refuse(errno);
    }
    replaced.reset();
    return OpenTemporary();
}

// A dangling link: the kernel follows it and creates its target, which is then written in place
// and removed again if the run fails.
bool OutputFile::OpenLinkTarget()
{
    SignalBlock block;
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor < 0) {
        return Refuse(errno);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        kind = Kind::kInPlace;
        return Attach(descriptor);
    }
    createdAs = {status.st_dev, status.st_ino};
    std::string path;
    if (!RealPath(descriptor, path) || !PinFolder(path)) {
        // Without its folder pinned, the new file cannot be removed safely: a name looked up
        // again may lead to another file by now. It stays.
        const int failure = errno;
        close(descriptor);
        return Refuse(failure);
    }
    kind = Kind::kCreated;
    slot = ClaimSlot(folder, base, &createdAs);
    return Attach(descriptor);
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
    // A file in a folder the user may not write, or someone else's in a sticky folder, cannot be
    // renamed over; the user may still write it, and it is written in place.
    const uid_t user = geteuid();
    const bool folderWritable = faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const bool guarded = (folderStatus.st_mode & S_ISVTX) != 0 && status.st_uid != user && folderStatus.st_uid != user
                         && user != 0;
    if (!folderWritable || guarded) {
        close(std::exchange(folder, -1));
        const int descriptor = open(reached.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0) {
            return Refuse(errno);
        }
        kind = Kind::kInPlace;
        return Attach(descriptor);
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
        temporary = candidate;
        kind = Kind::kTemporary;
        slot = ClaimSlot(folder, temporary, nullptr);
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
    file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        const int failure = errno;
        close(descriptor);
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
    if (failure == 0 && kind == Kind::kTemporary) {
        const int descriptor = fileno(file);
        if (replaced) {
            // Group first, then owner, each where the user may set it; the mode comes last, since
            // a change of owner or group clears setuid and setgid.
            if (fchown(descriptor, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
                // The user is not in that group: the file keeps the user's.
            }
            if (fchown(descriptor, replaced->st_uid, static_cast<gid_t>(-1)) != 0) {
                // Only a privileged user can give a file away: it stays the writer's.
            }
            failure = fchmod(descriptor, replaced->st_mode & 07777) == 0 ? 0 : errno;
        } else {
            failure = fchmod(descriptor, 0666 & ~creationMask) == 0 ? 0 : errno;
        }
    }
    if (std::fclose(std::exchange(file, nullptr)) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && kind == Kind::kTemporary) {
        SignalBlock block;
        if (renameat(folder, temporary.c_str(), folder, base.c_str()) != 0) {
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

void OutputFile::Discard()
{
    if (file != nullptr) {
        std::fclose(std::exchange(file, nullptr));
    }
    {
        SignalBlock block;
        if (kind == Kind::kTemporary && !temporary.empty()) {
            unlinkat(folder, temporary.c_str(), 0);
        }
        struct stat status {};
        if (kind == Kind::kCreated && fstatat(folder, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && SameFile(status, createdAs)) {
            unlinkat(folder, base.c_str(), 0);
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
}
