#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace j2kcoder {
namespace {

// What a signal that ends the process removes: a temporary, or a created link target. A created
// target is removed only while its name still leads to the file made here (same device and
// inode), since another file may have taken that name in the meantime.
struct PendingSlot {
  volatile sig_atomic_t in_use;
  int folder;
  char name[NAME_MAX + 1];
  bool only_if_same_file;
  dev_t device;
  ino_t inode;
};

constexpr int slot_count = 4;
PendingSlot pending_slots[slot_count];

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU};

mode_t process_umask = 022;

// Removes `name` in `folder` while it still leads to the file of that device and inode.
// Async-signal-safe: fstatat and unlinkat only.
void remove_if_same_file(int folder, const char* name, dev_t device, ino_t inode) {
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
      named.st_ino == inode) {
    ::unlinkat(folder, name, 0);
  }
}

void remove_pending(const PendingSlot& slot) {
  if (slot.only_if_same_file) {
    remove_if_same_file(slot.folder, slot.name, slot.device, slot.inode);
  } else {
    ::unlinkat(slot.folder, slot.name, 0);
  }
}

extern "C" void remove_pending_and_end(int signal_number) {
  for (PendingSlot& slot : pending_slots) {
    if (!slot.in_use) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    remove_pending(slot);
  }
  // SA_RESETHAND restored the default action, so the signal now ends the process as it would have.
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
  for (const int signal_number : ending_signals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Holds back the signals that end a run while a file and its slot are made or removed together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ending_signals) sigaddset(&set, signal_number);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;
  ~EndingSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// `created` is the identity of a created link target, which is removed only while the name leads
// to it; a temporary has none.
int take_slot(int folder, const std::string& name, const FileIdentity* created = nullptr) {
  if (name.size() > NAME_MAX) return -1;
  for (int i = 0; i < slot_count; ++i) {
    PendingSlot& slot = pending_slots[i];
    if (slot.in_use) continue;
    slot.folder = folder;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.only_if_same_file = created != nullptr;
    slot.device = created != nullptr ? created->device : 0;
    slot.inode = created != nullptr ? created->inode : 0;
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

bool same_file(const struct stat& status, const FileIdentity& identity) {
  return status.st_dev == identity.device && status.st_ino == identity.inode;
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

// Splits an absolute path into its folder and last component.
void split_absolute(const std::string& path, std::string& folder, std::string& base) {
  const size_t slash = path.rfind('/');
  folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  base = path.substr(slash + 1);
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

  // The kernel follows the name's links, so its protections apply and a loop ends in ELOOP.
  ScopedDescriptor path(::open(name.c_str(), O_PATH | O_CLOEXEC));
  if (path.get() >= 0) return open_existing(path.get(), input);
  if (errno != ENOENT) return refuse(errno);
  return open_missing(name);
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

bool OutputFile::open_missing(const std::string& name) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(status.st_mode)) return refuse(ENOENT);
    // A dangling link: the kernel follows it and creates its target; the link stays a link.
    EndingSignalsBlocked blocked;
    descriptor_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor_ < 0) return refuse(errno);
    kind_ = Kind::created_target;
    struct stat created {};
    if (::fstat(descriptor_, &created) != 0) return refuse(errno);
    created_ = {created.st_dev, created.st_ino};
    if (!pin_folder_of(descriptor_, created_)) return false;
    slot_ = take_slot(folder_, base_, &created_);
    return true;
  }
  if (errno != ENOENT) return refuse(errno);

  // A new file, in the folder the name gives (the kernel resolves the folder's own components).
  if (name.back() == '/') return refuse(EISDIR);
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  base_ = slash == std::string::npos ? name : name.substr(slash + 1);
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return refuse(errno);
  return open_temporary(false);
}

bool OutputFile::open_existing(int path_descriptor, const std::optional<FileIdentity>& input) {
  struct stat status {};
  if (::fstat(path_descriptor, &status) != 0) return refuse(errno);
  if (S_ISDIR(status.st_mode)) return refuse(EISDIR);
  const std::string found = proc_path(path_descriptor);
  if (!S_ISREG(status.st_mode)) {
    // A device, FIFO or socket: the very object found, reopened for writing, never renamed over.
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

  if (!pin_folder_of(path_descriptor, {status.st_dev, status.st_ino})) return false;

  // Written in place where it may be written but not replaced, as cp does.
  struct stat folder_status {};
  if (::fstat(folder_, &folder_status) != 0) return refuse(errno);
  const uid_t user = ::geteuid();
  const bool folder_writable = ::faccessat(folder_, ".", W_OK | X_OK, AT_EACCESS) == 0;
  const bool sticky_and_not_ours = (folder_status.st_mode & S_ISVTX) != 0 && status.st_uid != user &&
                                   folder_status.st_uid != user && user != 0;
  if (!folder_writable || sticky_and_not_ours) {
    close_folder();
    descriptor_ = ::open(found.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (descriptor_ < 0) return refuse(errno);
    kind_ = Kind::in_place;
    return true;
  }
  owner_ = status.st_uid;
  group_ = status.st_gid;
  mode_ = status.st_mode;
  return open_temporary(true);
}

// Pins the folder of the file that `descriptor` holds, as the kernel names it, and keeps the
// file's name in it, once that name still leads to the file (`identity`). Refused when the tree
// changed under the run; the folder is then let go first, so that nothing is removed by a name
// that no longer leads to the file.
bool OutputFile::pin_folder_of(int descriptor, const FileIdentity& identity) {
  std::string path;
  std::string folder;
  if (!path_of(descriptor, path)) return refuse(errno);
  split_absolute(path, folder, base_);
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return refuse(errno);
  struct stat named {};
  if (::fstatat(folder_, base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, identity)) {
    close_folder();
    return refuse(EAGAIN, "the output file moved while it was opened");
  }
  return true;
}

bool OutputFile::open_temporary(bool replaces_existing) {
  constexpr int tries = 100;
  EndingSignalsBlocked blocked;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::string name = ".j2kcoder-" + random_suffix();
    // Private until commit: nobody reads partial data, and no partial file is ever setuid.
    descriptor_ = ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor_ >= 0) {
      kind_ = Kind::temporary;
      temporary_ = std::move(name);
      replaces_existing_ = replaces_existing;
      slot_ = take_slot(folder_, temporary_);
      return true;
    }
    if (errno != EEXIST) return refuse(errno);
  }
  return refuse(EEXIST);
}

bool OutputFile::commit() {
  if (kind_ == Kind::none) {
    error_number_ = errno = EBADF;
    return false;
  }
  int error_number = 0;
  if (kind_ == Kind::temporary) {
    if (replaces_existing_) {
      // Group first, then owner, each where the user may set it; the mode last, since a change
      // of owner or group clears setuid and setgid.
      if (::fchown(descriptor_, static_cast<uid_t>(-1), group_) != 0) {
        // Only a member of the group (or root) may give it; the file keeps the user's group.
      }
      if (::fchown(descriptor_, owner_, static_cast<gid_t>(-1)) != 0) {
        // Only root may give a file away; the file then belongs to the user.
      }
      if (::fchmod(descriptor_, mode_ & 07777) != 0) error_number = errno;
    } else if (::fchmod(descriptor_, 0666 & ~process_umask) != 0) {
      error_number = errno;
    }
  }
  if (::close(std::exchange(descriptor_, -1)) != 0 && error_number == 0) error_number = errno;
  if (error_number == 0 && kind_ == Kind::temporary &&
      ::renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) != 0) {
    error_number = errno;
  }
  if (error_number != 0) {
    discard();
    error_number_ = errno = error_number;
    return false;
  }
  release_slot(slot_);
  close_folder();
  kind_ = Kind::none;
  return true;
}

void OutputFile::discard() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  {
    EndingSignalsBlocked blocked;
    if (kind_ == Kind::temporary) {
      ::unlinkat(folder_, temporary_.c_str(), 0);
    } else if (kind_ == Kind::created_target && folder_ >= 0) {
      remove_if_same_file(folder_, base_.c_str(), created_.device, created_.inode);
    }
    release_slot(slot_);
  }
  close_folder();
  kind_ = Kind::none;
}

void OutputFile::close_folder() {
  if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

}  // namespace j2kcoder
