#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include "fatal.h"

namespace {

// What a stop or a signal removes: an unfinished temporary, only while its name still leads to
// the file made. Filled before in_use is set, read by the handler. A file
// is made and its entry taken, and its entry given up and the file removed or renamed, with the
// stopping signals held, so that no signal comes between the two.
struct PendingEntry {
  int folder;
  char name[NAME_MAX + 1];
  dev_t device;
  ino_t inode;
  volatile sig_atomic_t in_use;
};

constexpr int pending_slots = 4;
PendingEntry pending[pending_slots];

void remove_pending(PendingEntry& entry) {
  if (entry.in_use == 0) return;
  struct stat now {};
  if (::fstatat(entry.folder, entry.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == entry.device &&
      now.st_ino == entry.inode) {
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

struct Closer {
  int descriptor;
  ~Closer() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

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

// What makes a file or folder keep its entries or its bytes, where the system tells.
struct Fixity {
  bool append_or_immutable = false;
  bool mount_root = false;
};

Fixity fixity_of(int descriptor) {
  struct statx status {};
  Fixity fixity;
  if (::statx(descriptor, "", AT_EMPTY_PATH, 0, &status) != 0) return fixity;
  const auto has = [&status](uint64_t attribute) {
    return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
  };
  fixity.append_or_immutable = has(STATX_ATTR_APPEND) || has(STATX_ATTR_IMMUTABLE);
  fixity.mount_root = has(STATX_ATTR_MOUNT_ROOT);
  return fixity;
}

// An attribute the user may not set, or the file system cannot hold, is left out; any other
// failure counts.
bool not_for_this_user(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EINVAL;
}

// Copies the extended attributes of `from` (any descriptor, one opened only as a path too) onto
// `to`, each where the user may read and set it; `acl_kept` tells whether an access ACL came
// along. False with errno on another failure.
bool copy_extended_attributes(int from, int to, bool& acl_kept) {
  acl_kept = true;
  const std::string from_path = descriptor_path(from);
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
      if (std::strcmp(name, "system.posix_acl_access") == 0) acl_kept = false;
    }
  }
  return true;
}

// The stream's writes: a file written in place is emptied when its first byte comes, so that a
// run refused before it writes leaves it as it was.
ssize_t write_to_sink(void* cookie, const char* data, size_t size) {
  auto* sink = static_cast<OutputFile::Sink*>(cookie);
  if (sink->truncate_first) {
    if (::ftruncate(sink->descriptor, 0) != 0) return -1;
    sink->truncate_first = false;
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

int close_sink(void* cookie) {
  auto* sink = static_cast<OutputFile::Sink*>(cookie);
  const int closed = ::close(sink->descriptor);
  sink->descriptor = -1;
  return closed;
}

}  // namespace

std::string path_of(int descriptor) {
  char path[PATH_MAX + 1];
  const ssize_t length = ::readlink(descriptor_path(descriptor).c_str(), path, PATH_MAX);
  if (length <= 0 || path[0] != '/') return {};
  return std::string(path, static_cast<size_t>(length));
}

bool is_append_only_or_immutable(int descriptor) { return fixity_of(descriptor).append_or_immutable; }

bool carry_attributes(int replaced, const struct stat& old, int made) {
  // The group first, then the owner, where the user may give them.
  static_cast<void>(::fchown(made, static_cast<uid_t>(-1), old.st_gid));
  static_cast<void>(::fchown(made, old.st_uid, static_cast<gid_t>(-1)));
  struct stat now {};
  if (::fstat(made, &now) != 0) return false;
  mode_t mode = old.st_mode & 07777;
  if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  const auto group_as_others = [&mode] { mode = (mode & ~static_cast<mode_t>(070)) | (mode & (mode << 3) & 070); };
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

bool carry_attributes_of_entry(int from_folder, const std::string& from_name, int to_folder,
                               const std::string& to_name) {
  const Closer earlier{::openat(from_folder, from_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (earlier.descriptor < 0) return errno == ENOENT;
  struct stat old {};
  if (::fstat(earlier.descriptor, &old) != 0) return false;
  if (!S_ISREG(old.st_mode)) return true;
  const Closer made{::openat(to_folder, to_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
  return made.descriptor >= 0 && carry_attributes(earlier.descriptor, old, made.descriptor);
}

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
  sink_.descriptor = descriptor;
  file_ = ::fopencookie(&sink_, "wb", cookie_io_functions_t{nullptr, write_to_sink, nullptr, close_sink});
  if (file_ == nullptr) {
    const int error = errno;
    ::close(descriptor);
    sink_.descriptor = -1;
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
    if (::fstat(descriptor, &made_) != 0) {
      const int error = errno;
      ::unlinkat(folder_, temporary_.c_str(), 0);
      ::close(descriptor);
      temporary_.clear();
      return refuse(error);
    }
    hold_pending(temporary_);
    return attach(descriptor, Kind::temporary);
  }
  return refuse(EEXIST);
}

void OutputFile::hold_pending(const std::string& entry) {
  for (int i = 0; i < pending_slots; ++i) {
    if (pending[i].in_use != 0) continue;
    PendingEntry& slot = pending[i];
    slot.folder = folder_;
    std::strncpy(slot.name, entry.c_str(), NAME_MAX);
    slot.name[NAME_MAX] = '\0';
    slot.device = made_.st_dev;
    slot.inode = made_.st_ino;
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
  if (number >= 0) return open_descriptor(number, input);

  if (name.back() == '/') {
    // Only a folder takes a trailing slash: the kernel says what is there.
    const Closer named{::open(name.c_str(), O_PATH | O_CLOEXEC)};
    return refuse(named.descriptor >= 0 ? EISDIR : errno);
  }
  // The name's own folder, resolved by the kernel and pinned; then its last component there.
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  Closer name_folder{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (name_folder.descriptor < 0) return refuse(errno);
  struct stat entry {};
  if (::fstatat(name_folder.descriptor, base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return refuse(errno);
    // A new file, made as a temporary there and put in place only under a name still free;
    // never in a folder whose entries cannot be removed again.
    if (fixity_of(name_folder.descriptor).append_or_immutable) return refuse(EPERM);
    folder_ = std::exchange(name_folder.descriptor, -1);
    base_ = base;
    if (::fstat(folder_, &folder_status_) != 0) return refuse(errno);
    return make_temporary();
  }
  if (S_ISLNK(entry.st_mode)) {
    struct stat folder_status {};
    if (::fstat(name_folder.descriptor, &folder_status) != 0) return refuse(errno);
    if (!may_follow(folder_status, entry)) return refuse(EACCES);
  }
  const int path = ::openat(name_folder.descriptor, base.c_str(), O_PATH | O_CLOEXEC);
  if (path < 0) {
    if (errno == ENOENT && S_ISLNK(entry.st_mode)) return refuse("the name is a dangling symbolic link");
    return refuse(errno);
  }
  const Closer pinned{path};
  // The entry followed is the one looked at: a link swapped meanwhile may lead anywhere.
  struct stat again {};
  if (::fstatat(name_folder.descriptor, base.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, entry)) {
    return refuse("the file was moved while it was opened");
  }
  if (::fstat(path, &target_) != 0) return refuse(errno);
  has_target_ = true;
  if (S_ISDIR(target_.st_mode)) return refuse(EISDIR);
  if (const int standard = standard_descriptor_holding(target_); standard >= 0) {
    return open_descriptor(standard, input);
  }
  const std::string reopened = descriptor_path(path);
  if (!S_ISREG(target_.st_mode)) {
    // A device or a FIFO: the very object found, written in place.
    const int descriptor = ::open(reopened.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return refuse(errno);
    return attach(descriptor, Kind::in_place);
  }
  if (input != nullptr && same_file(target_, *input)) return refuse("the output file is the input file");
  if (::faccessat(AT_FDCWD, reopened.c_str(), W_OK, AT_EACCESS) != 0) return refuse(errno);
  // An append-only or immutable file can be neither emptied nor replaced.
  const Fixity file_fixity = fixity_of(path);
  if (file_fixity.append_or_immutable) return refuse(EPERM);
  if (!pin_folder_of(path, target_)) return false;
  const uid_t user = ::geteuid();
  const bool sticky_and_not_ours = (folder_status_.st_mode & S_ISVTX) != 0 && target_.st_uid != user &&
                                   folder_status_.st_uid != user && user != 0;
  if (::faccessat(folder_, ".", W_OK | X_OK, AT_EACCESS) != 0 || sticky_and_not_ours || file_fixity.mount_root ||
      fixity_of(folder_).append_or_immutable) {
    // Writable but not replaceable (also a folder that keeps its entries, a file mounted over
    // the name): written in place, as cp does, emptied only when its first byte is written.
    const int descriptor = ::open(reopened.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return refuse(errno);
    ::close(folder_);
    folder_ = -1;
    sink_.truncate_first = true;
    return attach(descriptor, Kind::in_place);
  }
  replaced_ = ::fcntl(path, F_DUPFD_CLOEXEC, 3);
  if (replaced_ < 0) return refuse(errno);
  replaces_ = true;
  return make_temporary();
}

// A duplicate, never a new open: the shell's offset and append mode stay, nothing is truncated.
bool OutputFile::open_descriptor(int number, const struct stat* input) {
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

bool OutputFile::goes_to_standard_output() const {
  struct stat output {};
  struct stat standard_output {};
  return file_ != nullptr && ::fstat(sink_.descriptor, &output) == 0 && ::fstat(1, &standard_output) == 0 &&
         same_file(output, standard_output);
}

bool OutputFile::is(const struct stat& other) const { return has_target_ && same_file(target_, other); }

bool OutputFile::renames_into(const struct stat& folder, const std::string& base) const {
  return kind_ == Kind::temporary && same_file(folder_status_, folder) && base_ == base;
}

bool OutputFile::replaced_entry(int& folder, std::string& entry, struct stat& file) const {
  if (kind_ != Kind::temporary || !replaces_) return false;
  folder = folder_;
  entry = base_;
  file = target_;
  return true;
}

bool OutputFile::commit() {
  if (file_ == nullptr) {
    errno = EBADF;
    return false;
  }
  bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  int error = errno;
  // An output in place that took no byte is emptied all the same.
  if (written && sink_.truncate_first && ::ftruncate(sink_.descriptor, 0) != 0) {
    written = false;
    error = errno;
  }
  sink_.truncate_first = false;
  if (written && kind_ == Kind::temporary) {
    written = replaces_ ? carry_attributes(replaced_, target_, sink_.descriptor)
                        : ::fchmod(sink_.descriptor, new_file_mode()) == 0;
    error = errno;
  }
  const bool closed = std::fclose(file_) == 0;
  if (written && !closed) error = errno;
  file_ = nullptr;
  const SignalsHeld held;
  // A stopping signal that came while the output was finished (held back, as while the side
  // files are put in place) stops the run before the output replaces anything.
  if (written && closed && SignalsHeld::stopping_signal_pending()) {
    written = false;
    error = EINTR;
  }
  if (written && closed && kind_ == Kind::temporary && !rename_into_place()) {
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

// Puts the temporary under its name: over the file it replaces while the name still leads to
// that file, or under a name still free (always, once the caller has moved that file away).
bool OutputFile::rename_into_place() {
  if (replaces_ && !earlier_moved_away_) {
    struct stat named {};
    if (::fstatat(folder_, base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!same_file(named, target_)) {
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

void OutputFile::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  sink_ = Sink{};
  {
    const SignalsHeld held;
    if (pending_slot_ >= 0) {
      remove_pending(pending[pending_slot_]);
    } else if (kind_ == Kind::temporary && !temporary_.empty()) {
      struct stat now {};
      if (::fstatat(folder_, temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, made_)) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
      }
    }
    pending_slot_ = -1;
  }
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  if (replaced_ >= 0) ::close(replaced_);
  replaced_ = -1;
  kind_ = Kind::none;
  base_.clear();
  temporary_.clear();
  has_target_ = false;
  replaces_ = false;
  earlier_moved_away_ = false;
}

void OutputFile::discard_all_pending() {
  for (PendingEntry& entry : pending) remove_pending(entry);
}
