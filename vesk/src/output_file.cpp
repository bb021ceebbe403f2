#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "fatal.h"

namespace {

// What a stop or a signal removes: an unfinished temporary, or a link target this run created
// (only while it is still that file). Filled before in_use is set, read by the handler. A file
// is made and its entry taken, and its entry given up and the file removed or renamed, with the
// stopping signals held, so that no signal comes between the two.
struct PendingEntry {
  int folder;
  char name[NAME_MAX + 1];
  bool check_identity;
  dev_t device;
  ino_t inode;
  volatile sig_atomic_t in_use;
};

constexpr int pending_slots = 4;
PendingEntry pending[pending_slots];

void remove_pending(PendingEntry& entry) {
  if (entry.in_use == 0) return;
  struct stat now {};
  if (!entry.check_identity ||
      (::fstatat(entry.folder, entry.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == entry.device &&
       now.st_ino == entry.inode)) {
    ::unlinkat(entry.folder, entry.name, 0);
  }
  entry.in_use = 0;
}

[[nodiscard]] bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode of a new file: 0666 less the umask, read once.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The descriptor that a descriptor name stands for, matched as text: /dev/stdout, /dev/stderr,
// /dev/fd/N and /proc/self/fd/N with N in decimal digits; -1 for any other name, and INT_MAX for
// a number too large to be a descriptor.
int descriptor_named(const std::string& name) {
  if (name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) != 0 || name.size() == length) continue;
    long number = 0;
    for (size_t i = length; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      number = std::min<long>(number * 10 + (name[i] - '0'), INT_MAX);
    }
    return static_cast<int>(number);
  }
  return -1;
}

std::string descriptor_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// The absolute path of the file an open descriptor reaches; empty when it cannot be read.
std::string path_of(int descriptor) {
  char path[PATH_MAX + 1];
  const ssize_t length = ::readlink(descriptor_path(descriptor).c_str(), path, PATH_MAX);
  if (length <= 0 || path[0] != '/') return {};
  return std::string(path, static_cast<size_t>(length));
}

struct Closer {
  int descriptor;
  ~Closer() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

}  // namespace

bool OutputFile::refuse(int error) {
  reason_ = std::strerror(error);
  discard();
  errno = error;
  return false;
}

bool OutputFile::refuse(const char* why) {
  reason_ = why;
  discard();
  return false;
}

bool OutputFile::attach(int descriptor, Kind kind) {
  kind_ = kind;
  if (descriptor < 0) return refuse(errno);
  file_ = ::fdopen(descriptor, "wb");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(descriptor);
    return refuse(error);
  }
  return true;
}

// Pins the folder that holds `file`, found from the descriptor's path, and checks that its entry
// is still that file.
bool OutputFile::pin_folder_of(int descriptor, const struct stat& file) {
  const std::string path = path_of(descriptor);
  if (path.empty()) return refuse(ENOENT);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  base_ = path.substr(slash + 1);
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return refuse(errno);
  struct stat entry {};
  if (::fstat(folder_, &folder_status_) != 0) return refuse(errno);
  if (::fstatat(folder_, base_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(entry, file)) {
    return refuse("the file was moved while it was opened");
  }
  return true;
}

bool OutputFile::make_temporary() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  const SignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".vesk-";
    for (int i = 0; i < 6; ++i) name += letters[source() % (sizeof letters - 1)];
    const int descriptor = ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      return refuse(errno);
    }
    temporary_ = name;
    hold_pending(temporary_, false);
    return attach(descriptor, Kind::temporary);
  }
  return refuse(EEXIST);
}

void OutputFile::hold_pending(const std::string& entry, bool check_identity) {
  for (int i = 0; i < pending_slots; ++i) {
    if (pending[i].in_use != 0) continue;
    PendingEntry& slot = pending[i];
    slot.folder = folder_;
    std::strncpy(slot.name, entry.c_str(), NAME_MAX);
    slot.name[NAME_MAX] = '\0';
    slot.check_identity = check_identity;
    slot.device = target_.st_dev;
    slot.inode = target_.st_ino;
    // The handler may read the entry as soon as in_use is set, so every field is stored first.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.in_use = 1;
    pending_slot_ = i;
    return;
  }
}

void OutputFile::release_pending() {
  if (pending_slot_ >= 0) pending[pending_slot_].in_use = 0;
  pending_slot_ = -1;
}

bool OutputFile::open(const std::string& name, const struct stat* input) {
  discard();
  reason_.clear();
  new_file_mode();
  if (name.empty()) return refuse(ENOENT);

  const int number = descriptor_named(name);
  if (number >= 0) {
    const int descriptor = ::fcntl(number, F_DUPFD_CLOEXEC, 3);
    if (descriptor < 0) return refuse(EBADF);
    if (::fstat(descriptor, &target_) != 0 ||
        (S_ISREG(target_.st_mode) && input != nullptr && same_file(target_, *input))) {
      ::close(descriptor);
      return refuse("the output file is the input file");
    }
    // A descriptor opened only for reading, or only as a path, cannot take the output.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
      ::close(descriptor);
      return refuse(EBADF);
    }
    has_target_ = true;
    return attach(descriptor, Kind::in_place);
  }

  const int path = ::open(name.c_str(), O_PATH | O_CLOEXEC);
  if (path < 0) {
    if (errno != ENOENT) return refuse(errno);
    struct stat entry {};
    if (::fstatat(AT_FDCWD, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
      // A dangling link: the kernel follows it and creates its target.
      const SignalsHeld held;
      const int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
      if (descriptor < 0) return refuse(errno);
      const Closer created{descriptor};
      if (::fstat(created.descriptor, &target_) != 0) return refuse(errno);
      if (!pin_folder_of(created.descriptor, target_)) return false;
      has_target_ = true;
      hold_pending(base_, true);
      return attach(::fcntl(created.descriptor, F_DUPFD_CLOEXEC, 3), Kind::created_target);
    }
    if (name.back() == '/') return refuse(EISDIR);
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    base_ = slash == std::string::npos ? name : name.substr(slash + 1);
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0 || ::fstat(folder_, &folder_status_) != 0) return refuse(errno);
    return make_temporary();
  }

  const Closer pinned{path};
  if (::fstat(path, &target_) != 0) return refuse(errno);
  has_target_ = true;
  if (S_ISDIR(target_.st_mode)) return refuse(EISDIR);
  const std::string reopened = descriptor_path(path);
  if (!S_ISREG(target_.st_mode)) {
    // A device, a FIFO or a socket: the very object found, written in place.
    const int descriptor = ::open(reopened.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return refuse(errno);
    return attach(descriptor, Kind::in_place);
  }
  if (input != nullptr && same_file(target_, *input)) return refuse("the output file is the input file");
  if (::faccessat(AT_FDCWD, reopened.c_str(), W_OK, AT_EACCESS) != 0) return refuse(errno);
  if (!pin_folder_of(path, target_)) return false;
  const uid_t user = ::geteuid();
  const bool sticky_and_not_ours = (folder_status_.st_mode & S_ISVTX) != 0 && target_.st_uid != user &&
                                   folder_status_.st_uid != user && user != 0;
  if (::faccessat(folder_, ".", W_OK | X_OK, AT_EACCESS) != 0 || sticky_and_not_ours) {
    // Writable but not replaceable: written in place, as cp does.
    const int descriptor = ::open(reopened.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return refuse(errno);
    ::close(folder_);
    folder_ = -1;
    return attach(descriptor, Kind::in_place);
  }
  replaces_ = true;
  return make_temporary();
}

bool OutputFile::goes_to_standard_output() const {
  struct stat output {};
  struct stat standard_output {};
  return file_ != nullptr && ::fstat(::fileno(file_), &output) == 0 && ::fstat(1, &standard_output) == 0 &&
         same_file(output, standard_output);
}

bool OutputFile::is(const struct stat& other) const { return has_target_ && same_file(target_, other); }

bool OutputFile::renames_into(const struct stat& folder, const std::string& base) const {
  return kind_ == Kind::temporary && same_file(folder_status_, folder) && base_ == base;
}

bool OutputFile::replaced_entry(int& folder, std::string& entry) const {
  if (kind_ != Kind::temporary || !replaces_) return false;
  folder = folder_;
  entry = base_;
  return true;
}

bool OutputFile::commit() {
  if (file_ == nullptr) {
    errno = EBADF;
    return false;
  }
  bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  int error = errno;
  if (written && kind_ == Kind::temporary) {
    const int descriptor = ::fileno(file_);
    if (replaces_) {
      // The group first, then the owner, where the user may give them; the mode last, since a
      // change of owner clears the setuid and setgid bits.
      static_cast<void>(::fchown(descriptor, static_cast<uid_t>(-1), target_.st_gid));
      static_cast<void>(::fchown(descriptor, target_.st_uid, static_cast<gid_t>(-1)));
    }
    written = ::fchmod(descriptor, replaces_ ? target_.st_mode & 07777 : new_file_mode()) == 0;
    error = errno;
  }
  const bool closed = std::fclose(file_) == 0;
  if (written && !closed) error = errno;
  file_ = nullptr;
  const SignalsHeld held;
  if (written && closed && kind_ == Kind::temporary &&
      ::renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written || !closed) {
    discard();
    errno = error;
    return false;
  }
  release_pending();
  kind_ = Kind::none;
  discard();
  return true;
}

void OutputFile::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  {
    const SignalsHeld held;
    if (pending_slot_ >= 0) {
      remove_pending(pending[pending_slot_]);
    } else if (kind_ == Kind::temporary) {
      ::unlinkat(folder_, temporary_.c_str(), 0);
    }
    pending_slot_ = -1;
  }
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  kind_ = Kind::none;
  base_.clear();
  temporary_.clear();
  has_target_ = false;
  replaces_ = false;
}

void OutputFile::discard_all_pending() {
  for (PendingEntry& entry : pending) remove_pending(entry);
}
