#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace j2kcoder {
namespace {

// What a signal that ends the process removes: a temporary, only while its name in the pinned
// folder still leads to the file made here (same device and inode).
struct PendingSlot {
  volatile sig_atomic_t in_use;
  int folder;
  char name[NAME_MAX + 1];
  dev_t device;
  ino_t inode;
};

constexpr int slot_count = 4;
PendingSlot pending_slots[slot_count];

// Every signal whose default action ends the process, but the faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), which report a bug, and SIGXFSZ, which main ignores so
// that a write past the file-size limit fails and is reported.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
  return set;
}

mode_t process_umask = 022;

// Async-signal-safe: fstatat and unlinkat only.
void remove_pending(PendingSlot& slot) {
  struct stat named {};
  if (::fstatat(slot.folder, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == slot.device &&
      named.st_ino == slot.inode) {
    ::unlinkat(slot.folder, slot.name, 0);
  }
}

// Runs with every ending signal held, so a second one waits until the temporaries are gone.
extern "C" void remove_pending_and_end(int signal_number) {
  for (PendingSlot& slot : pending_slots) {
    if (!slot.in_use) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    remove_pending(slot);
    slot.in_use = 0;
  }
  // The default action again; the signal raised once more is held until the handler returns,
  // then ends the process as it would have.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

// Once per process: the umask for new files (read here, never in a signal handler), and the
// handler for the signals that end a run, where they still have their default action (a caller
// that ignores or handles one keeps it so).
void prepare_process() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  process_umask = ::umask(0);
  ::umask(process_umask);
  const sigset_t ending = ending_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&ending, signal_number) != 1) continue;
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_mask = ending;
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Holds back the signals that end a run while a file and its slot are made or removed together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    const sigset_t set = ending_signals();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;
  ~EndingSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

int take_slot(int folder, const std::string& name, const struct stat& made) {
  if (name.size() > NAME_MAX) return -1;
  for (int i = 0; i < slot_count; ++i) {
    PendingSlot& slot = pending_slots[i];
    if (slot.in_use) continue;
    slot.folder = folder;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.device = made.st_dev;
    slot.inode = made.st_ino;
    // The handler reads the slot once in_use is set: every field is stored before it.
    std::atomic_signal_fence(std::memory_order_release);
    slot.in_use = 1;
    return i;
  }
  return -1;
}

void release_slot(int& slot) {
  if (slot >= 0) pending_slots[slot].in_use = 0;
  slot = -1;
}

// Owns a descriptor for the length of a call.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int descriptor) : descriptor_(descriptor) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  [[nodiscard]] int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

// The descriptor that a name stands for, matched textually: /dev/stdout, /dev/stderr,
// /dev/fd/N and /proc/self/fd/N with N in decimal digits. -1 for every other name; INT_MAX, which
// no process holds, for a number too large.
int descriptor_named(const std::string& name) {
  if (name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) != 0 || name.size() == length) continue;
    long long number = 0;
    for (size_t i = length; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      number = number * 10 + (name[i] - '0');
      if (number > INT_MAX) number = INT_MAX;
    }
    return static_cast<int>(number);
  }
  return -1;
}

std::string proc_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_file(const struct stat& status, const FileIdentity& identity) {
  return status.st_dev == identity.device && status.st_ino == identity.inode;
}

// Standard output or standard error when it holds the file `status` describes, whatever name
// led there; -1 otherwise.
int standard_descriptor_holding(const struct stat& status) {
  for (const int number : {1, 2}) {
    struct stat standard {};
    if (::fstat(number, &standard) == 0 && same_file(standard, status)) return number;
  }
  return -1;
}

// The kernel's rule for links in a shared sticky folder, applied whatever it is set to: a link
// there is followed only when it is the user's or the folder owner's.
bool may_follow(const struct stat& folder, const struct stat& link) {
  const bool shared_sticky = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared_sticky || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// What makes a file or folder keep its entries or its bytes: append-only or immutable, and
// whether it is the root of a mount, where the system tells.
struct Fixity {
  bool append_or_immutable = false;
  bool mount_root = false;
};

Fixity fixity_of(int descriptor) {
  struct statx status {};
  Fixity fixity;
  if (::statx(descriptor, "", AT_EMPTY_PATH, 0, &status) != 0) return fixity;
  const auto has = [&](std::uint64_t attribute) {
    return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
  };
  fixity.append_or_immutable = has(STATX_ATTR_APPEND) || has(STATX_ATTR_IMMUTABLE);
  fixity.mount_root = has(STATX_ATTR_MOUNT_ROOT);
  return fixity;
}

// The absolute path of the file that a descriptor holds, as the kernel names it.
bool path_of(int descriptor, std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink(proc_path(descriptor).c_str(), buffer.data(), buffer.size());
  if (length < 0) return false;
  if (static_cast<size_t>(length) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  buffer.resize(static_cast<size_t>(length));
  path = std::move(buffer);
  return true;
}

// Splits a path into its folder ("." when it names none) and last component.
void split_path(const std::string& path, std::string& folder, std::string& base) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? std::string("/") : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Six characters of [A-Za-z0-9], from the kernel's random source where it answers, else from
// the clock and the process id, stirred.
std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned long long state = 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state += static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(::getpid()) << 32);
    for (unsigned char& byte : bytes) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(state >> 56);
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += alphabet[byte % (sizeof alphabet - 1)];
  return suffix;
}

// An attribute the user may not set, or the file system cannot hold, is left out; any other
// failure counts.
bool not_for_this_user(int error_number) {
  return error_number == EPERM || error_number == EACCES || error_number == ENOTSUP || error_number == EINVAL;
}

// Copies the extended attributes of `from` (any descriptor, one opened only as a path too) onto
// `to`, each where the user may read and set it. `acl_kept` tells whether an access ACL the
// file had came along. False with errno on another failure.
bool copy_extended_attributes(int from, int to, bool& acl_kept) {
  acl_kept = true;
  const std::string from_path = proc_path(from);
  std::string names;
  for (;;) {
    const ssize_t size = ::listxattr(from_path.c_str(), nullptr, 0);
    if (size < 0) return not_for_this_user(errno);
    names.assign(static_cast<size_t>(size), '\0');
    const ssize_t got = ::listxattr(from_path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return not_for_this_user(errno);
  }
  std::string value;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    const bool is_acl = std::strcmp(name, "system.posix_acl_access") == 0;
    ssize_t got = -1;
    for (;;) {
      const ssize_t size = ::getxattr(from_path.c_str(), name, nullptr, 0);
      if (size < 0) break;
      value.assign(static_cast<size_t>(size), '\0');
      got = ::getxattr(from_path.c_str(), name, value.data(), value.size());
      if (got >= 0 || errno != ERANGE) break;
    }
    if (got < 0 || ::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) != 0) {
      if (errno == ENODATA) continue;
      if (!not_for_this_user(errno)) return false;
      if (is_acl) acl_kept = false;
    }
  }
  return true;
}

// Gives the new file `made` what the replaced file carried (`replaced`, a descriptor of it, and
// `old`, its status): group and owner where the user may give them, extended attributes (the
// ACL among them) where the user may set them, then the mode. setuid is dropped when the owner
// could not be kept, setgid when the group could not, and the group's rights are then no more
// than everyone's; rights never widen. False with errno when a step fails for another reason
// than the user's rights.
bool carry_attributes(int replaced, const struct stat& old, int made) {
  // Group first, then owner, each where the user may set it.
  static_cast<void>(::fchown(made, static_cast<uid_t>(-1), old.st_gid));
  static_cast<void>(::fchown(made, old.st_uid, static_cast<gid_t>(-1)));
  struct stat now {};
  if (::fstat(made, &now) != 0) return false;
  mode_t mode = old.st_mode & 07777;
  if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  // Under another group, the group's rights are no more than everyone's were.
  const auto group_as_others = [&] { mode = (mode & ~static_cast<mode_t>(070)) | (mode & (mode << 3) & 070); };
  if (now.st_gid != old.st_gid) {
    mode &= ~static_cast<mode_t>(S_ISGID);
    group_as_others();
  }
  bool acl_kept = true;
  if (!copy_extended_attributes(replaced, made, acl_kept)) return false;
  // An ACL's mask stands in the group bits; without the ACL they would give its named users'
  // rights to the group.
  if (!acl_kept) group_as_others();
  // The mode last: a change of owner or group clears setuid and setgid.
  return ::fchmod(made, mode) == 0;
}

}  // namespace

bool OutputFile::refuse(int error_number, const char* reason) {
  discard();
  error_number_ = error_number;
  reason_ = reason;
  errno = error_number;
  return false;
}

std::string OutputFile::reason() const { return reason_ != nullptr ? reason_ : std::strerror(error_number_); }

bool OutputFile::open(const std::string& name, const std::optional<FileIdentity>& input) {
  discard();
  prepare_process();
  error_number_ = 0;
  reason_ = nullptr;
  is_the_input_ = false;
  if (name.empty()) return refuse(ENOENT);
  if (const int number = descriptor_named(name); number >= 0) return open_descriptor(number, input);
  if (name.back() == '/') {
    // Only a folder takes a trailing slash: the kernel says what is there.
    const ScopedDescriptor path(::open(name.c_str(), O_PATH | O_CLOEXEC));
    return refuse(path.get() >= 0 ? EISDIR : errno);
  }

  // The name's own folder, resolved by the kernel, pinned; then its last component there.
  std::string folder_name;
  std::string base;
  split_path(name, folder_name, base);
  ScopedDescriptor folder(::open(folder_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refuse(errno);
  struct stat entry {};
  if (::fstatat(folder.get(), base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return refuse(errno);
    // A new file: made as a temporary in that folder, renamed to the name only if still free.
    if (fixity_of(folder.get()).append_or_immutable) return refuse(EPERM);
    folder_ = folder.release();
    base_ = base;
    return open_temporary(nullptr);
  }
  if (S_ISLNK(entry.st_mode)) {
    struct stat folder_status {};
    if (::fstat(folder.get(), &folder_status) != 0) return refuse(errno);
    if (!may_follow(folder_status, entry)) return refuse(EACCES);
  }
  const ScopedDescriptor path(::openat(folder.get(), base.c_str(), O_PATH | O_CLOEXEC));
  if (path.get() < 0) {
    if (errno == ENOENT && S_ISLNK(entry.st_mode)) return refuse(ENOENT, "the name is a dangling symbolic link");
    return refuse(errno);
  }
  // The entry followed is the one looked at: a link swapped meanwhile may lead anywhere.
  struct stat again {};
  if (::fstatat(folder.get(), base.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, entry)) {
    return refuse(EAGAIN, "the output file moved while it was opened");
  }
  return open_existing(path.get(), input);
}

bool OutputFile::open_descriptor(int number, const std::optional<FileIdentity>& input) {
  // A duplicate, never a new open: the shell's offset and O_APPEND stay, nothing is truncated.
  descriptor_ = ::fcntl(number, F_DUPFD_CLOEXEC, 3);
  if (descriptor_ < 0) return refuse(errno);
  kind_ = Kind::in_place;
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return refuse(errno);
  if (S_ISREG(status.st_mode) && input && same_file(status, *input)) {
    is_the_input_ = true;
    return refuse(EINVAL, "the output file is the input file");
  }
  const int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags < 0) return refuse(errno);
  if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) return refuse(EBADF);
  return true;
}

bool OutputFile::open_existing(int path_descriptor, const std::optional<FileIdentity>& input) {
  struct stat status {};
  if (::fstat(path_descriptor, &status) != 0) return refuse(errno);
  if (S_ISDIR(status.st_mode)) return refuse(EISDIR);
  if (const int number = standard_descriptor_holding(status); number >= 0) return open_descriptor(number, input);
  const std::string found = proc_path(path_descriptor);
  if (!S_ISREG(status.st_mode)) {
    // A device or FIFO: the very object found, reopened for writing, never renamed over.
    descriptor_ = ::open(found.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor_ < 0) return refuse(errno);
    kind_ = Kind::in_place;
    return true;
  }
  if (input && same_file(status, *input)) {
    is_the_input_ = true;
    return refuse(EINVAL, "the output file is the input file");
  }
  if (::faccessat(AT_FDCWD, found.c_str(), W_OK, AT_EACCESS) != 0) return refuse(errno);
  const Fixity file_fixity = fixity_of(path_descriptor);
  // An append-only file can be neither emptied nor replaced.
  if (file_fixity.append_or_immutable) return refuse(EPERM);

  if (!pin_folder_of(path_descriptor, {status.st_dev, status.st_ino})) return false;

  // Written in place where it may be written but not replaced, as cp does: a folder the user
  // may not write, someone else's file in a sticky folder, a folder whose entries stay (append
  // only), a file mounted over the name.
  struct stat folder_status {};
  if (::fstat(folder_, &folder_status) != 0) return refuse(errno);
  const uid_t user = ::geteuid();
  const bool folder_writable = ::faccessat(folder_, ".", W_OK | X_OK, AT_EACCESS) == 0;
  const bool sticky_and_not_ours = (folder_status.st_mode & S_ISVTX) != 0 && status.st_uid != user &&
                                   folder_status.st_uid != user && user != 0;
  if (!folder_writable || sticky_and_not_ours || file_fixity.mount_root ||
      fixity_of(folder_).append_or_immutable) {
    close_folder();
    // Emptied only when the first byte is written, so that a refusal leaves it as it was.
    descriptor_ = ::open(found.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor_ < 0) return refuse(errno);
    kind_ = Kind::in_place;
    truncate_first_ = true;
    return true;
  }
  replaced_ = ::fcntl(path_descriptor, F_DUPFD_CLOEXEC, 3);
  if (replaced_ < 0) return refuse(errno);
  replaced_status_ = status;
  return open_temporary(&status);
}

// Pins the folder of the file that `descriptor` holds, as the kernel names it, and keeps the
// file's name in it, once that name still leads to the file (`identity`). Refused when the tree
// changed under the run.
bool OutputFile::pin_folder_of(int descriptor, const FileIdentity& identity) {
  std::string path;
  std::string folder;
  if (!path_of(descriptor, path)) return refuse(errno);
  split_path(path, folder, base_);
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return refuse(errno);
  struct stat named {};
  if (::fstatat(folder_, base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, identity)) {
    close_folder();
    return refuse(EAGAIN, "the output file moved while it was opened");
  }
  return true;
}

bool OutputFile::open_temporary(const struct stat* replaced) {
  constexpr int tries = 100;
  EndingSignalsBlocked blocked;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::string name = ".j2kcoder-" + random_suffix();
    // Private until commit: nobody reads partial data, and no partial file is ever setuid.
    descriptor_ = ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor_ >= 0) {
      kind_ = Kind::temporary;
      temporary_ = std::move(name);
      replaces_existing_ = replaced != nullptr;
      struct stat made {};
      if (::fstat(descriptor_, &made) != 0) {
        const int error_number = errno;
        ::unlinkat(folder_, temporary_.c_str(), 0);
        kind_ = Kind::none;
        return refuse(error_number);
      }
      made_ = made;
      slot_ = take_slot(folder_, temporary_, made);
      return true;
    }
    if (errno != EEXIST) return refuse(errno);
  }
  return refuse(EEXIST);
}

bool OutputFile::write(const char* data, size_t size) {
  if (truncate_first_) {
    if (::ftruncate(descriptor_, 0) != 0) return false;
    truncate_first_ = false;
  }
  while (size > 0) {
    const ssize_t written = ::write(descriptor_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Puts the temporary under the output's name: over the file it replaces while the name still
// leads to that file, or under a name still free.
bool OutputFile::rename_into_place() {
  if (replaces_existing_) {
    struct stat named {};
    if (::fstatat(folder_, base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!same_file(named, replaced_status_)) {
      errno = EEXIST;
      return false;
    }
    return ::renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) == 0;
  }
  if (::renameat2(folder_, temporary_.c_str(), folder_, base_.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without that rename: a link fails as well when the name was taken.
  if (::linkat(folder_, temporary_.c_str(), folder_, base_.c_str(), 0) != 0) return false;
  ::unlinkat(folder_, temporary_.c_str(), 0);
  return true;
}

bool OutputFile::commit() {
  if (kind_ == Kind::none) {
    error_number_ = errno = EBADF;
    return false;
  }
  int error_number = 0;
  if (truncate_first_ && ::ftruncate(descriptor_, 0) != 0) error_number = errno;
  truncate_first_ = false;
  if (error_number == 0 && kind_ == Kind::temporary) {
    const bool carried = replaces_existing_ ? carry_attributes(replaced_, replaced_status_, descriptor_)
                                            : ::fchmod(descriptor_, 0666 & ~process_umask) == 0;
    if (!carried) error_number = errno;
  }
  if (::close(std::exchange(descriptor_, -1)) != 0 && error_number == 0) error_number = errno;
  if (error_number == 0 && kind_ == Kind::temporary) {
    EndingSignalsBlocked blocked;
    if (rename_into_place()) {
      release_slot(slot_);
    } else {
      error_number = errno;
    }
  }
  if (error_number != 0) {
    discard();
    error_number_ = errno = error_number;
    return false;
  }
  discard();
  return true;
}

void OutputFile::discard() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  {
    EndingSignalsBlocked blocked;
    if (slot_ >= 0) {
      remove_pending(pending_slots[slot_]);
    } else if (kind_ == Kind::temporary && folder_ >= 0 && !temporary_.empty()) {
      struct stat named {};
      if (::fstatat(folder_, temporary_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, made_)) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
      }
    }
    release_slot(slot_);
  }
  close_folder();
  if (replaced_ >= 0) ::close(std::exchange(replaced_, -1));
  kind_ = Kind::none;
  temporary_.clear();
  truncate_first_ = false;
  replaces_existing_ = false;
}

void OutputFile::close_folder() {
  if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

}  // namespace j2kcoder
