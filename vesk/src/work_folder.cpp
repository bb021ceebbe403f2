#include "work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "output_file.h"

namespace {

// The work folder a stop or a signal removes; filled before in_use is set.
struct PendingFolder {
  int parent;
  int folder;
  char name[NAME_MAX + 1];
  volatile sig_atomic_t in_use;
};

PendingFolder pending{-1, -1, {}, 0};
volatile sig_atomic_t running_coder = 0;

// Folders the coder made inside the work folder are emptied to this depth.
constexpr int max_folder_depth = 8;

// Removes what a folder holds (the coder may leave files and folders of its own there), with
// fixed buffers and async-signal-safe calls only, since the signal handler runs it. A subfolder
// is opened without following a link, so that only what lies inside the folder goes. Entries
// removed while the listing is read can hide others from it, so it is read again until nothing
// is left.
void empty_folder(int folder, int depth = 0) {
  alignas(8) char listing[2048];
  for (int pass = 0; pass < 16; ++pass) {
    bool removed = false;
    if (::lseek(folder, 0, SEEK_SET) != 0) return;
    for (;;) {
      const ssize_t length = ::getdents64(folder, listing, sizeof listing);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(folder, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (depth < max_folder_depth) {
          const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (inner >= 0) {
            empty_folder(inner, depth + 1);
            ::close(inner);
          }
        }
        if (::unlinkat(folder, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

void remove_pending_folder() {
  if (pending.in_use == 0) return;
  const pid_t coder = running_coder;
  if (coder > 0) {
    // The coder must not write into the folder while it goes.
    ::kill(coder, SIGKILL);
    while (::waitpid(coder, nullptr, 0) < 0 && errno == EINTR) {
    }
    running_coder = 0;
  }
  // A removal that failed once is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    empty_folder(pending.folder);
    if (::unlinkat(pending.parent, pending.name, AT_REMOVEDIR) == 0 || errno == ENOENT) break;
  }
  pending.in_use = 0;
}

// flock of the user's folder. Where the file system has no such locks, the run goes on
// without one.
class FolderLock {
 public:
  FolderLock(int folder, int operation) : folder_(folder) {
    while (::flock(folder_, operation) != 0) {
      if (errno != EINTR) {
        folder_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (folder_ >= 0) ::flock(folder_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int folder_;
};

struct Descriptor {
  int number = -1;
  explicit Descriptor(int n) : number(n) {}
  ~Descriptor() {
    if (number >= 0) ::close(number);
  }
  Descriptor(Descriptor&& other) noexcept : number(other.number) { other.number = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
};

// Copies all of `from` into `to`; false with errno on a failed read or write.
[[nodiscard]] bool copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

}  // namespace

WorkFolder::WorkFolder() {
  user_folder_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (user_folder_ < 0 || ::fstat(user_folder_, &user_folder_status_) != 0) {
    fatal_error(std::string("cannot open the current directory: ") + std::strerror(errno));
  }
  const SignalsHeld held;
  std::string name = ".vesk-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    const int error = errno;
    ::close(user_folder_);
    user_folder_ = -1;
    fatal_error(std::string("cannot create a work folder in the current directory: ") + std::strerror(error));
  }
  name_ = name;
  // The folder is opened without following a link, and must be the one just made, so that no
  // file of the run can be sent elsewhere.
  folder_ = ::openat(user_folder_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat made {};
  if (folder_ < 0 || ::fstat(folder_, &made) != 0 || made.st_uid != ::geteuid() || (made.st_mode & 077) != 0) {
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
    ::unlinkat(user_folder_, name_.c_str(), AT_REMOVEDIR);
    fatal_error("cannot create a work folder in the current directory: the folder changed while it was made");
  }
  pending.parent = user_folder_;
  pending.folder = folder_;
  std::strncpy(pending.name, name_.c_str(), NAME_MAX);
  pending.name[NAME_MAX] = '\0';
  pending.in_use = 1;
}

WorkFolder::~WorkFolder() {
  if (inside_) static_cast<void>(::fchdir(user_folder_));
  {
    const SignalsHeld held;
    if (pending.in_use != 0 && pending.folder == folder_) remove_pending_folder();
  }
  if (folder_ >= 0) ::close(folder_);
  if (user_folder_ >= 0) ::close(user_folder_);
}

void WorkFolder::enter() {
  if (::fchdir(folder_) != 0) fatal_error(std::string("cannot enter the work folder: ") + std::strerror(errno));
  inside_ = true;
}

void WorkFolder::leave() {
  if (!inside_) return;
  if (::fchdir(user_folder_) != 0) {
    fatal_error(std::string("cannot return to the current directory: ") + std::strerror(errno));
  }
  inside_ = false;
}

void WorkFolder::check_replaceable(const std::vector<std::string>& names) const {
  const uid_t user = ::geteuid();
  for (const std::string& name : names) {
    struct stat entry {};
    if (::fstatat(user_folder_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry.st_mode)) fatal_error("cannot replace " + quoted(name) + ": " + std::strerror(EISDIR));
    if ((user_folder_status_.st_mode & S_ISVTX) != 0 && entry.st_uid != user && user_folder_status_.st_uid != user &&
        user != 0) {
      fatal_error("cannot replace " + quoted(name) + ": it belongs to another user in a sticky folder");
    }
  }
}

std::vector<struct stat> WorkFolder::take_files(const std::vector<std::string>& names,
                                                const std::function<void()>& open_input) {
  std::vector<Descriptor> opened;
  std::vector<struct stat> identities(names.size());
  {
    const FolderLock shared(user_folder_, LOCK_SH);
    open_input();
    for (size_t i = 0; i < names.size(); ++i) {
      opened.emplace_back(::openat(user_folder_, names[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (opened.back().number < 0) fatal_error("cannot open " + quoted(names[i]) + ": " + std::strerror(errno));
      if (::fstat(opened.back().number, &identities[i]) != 0) {
        fatal_error("cannot open " + quoted(names[i]) + ": " + std::strerror(errno));
      }
      if (!S_ISREG(identities[i].st_mode)) fatal_error(quoted(names[i]) + " is not a regular file");
    }
  }
  // The files opened under the lock are one encoding's set, with its code file when the input
  // is one; a later encoding renames new files into their places, and these stay as they were.
  for (size_t i = 0; i < names.size(); ++i) {
    const Descriptor copy(
        ::openat(folder_, names[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600));
    if (copy.number < 0 || !copy_bytes(opened[i].number, copy.number)) {
      fatal_error("cannot copy " + quoted(names[i]) + " into the work folder: " + std::strerror(errno));
    }
  }
  return identities;
}

bool WorkFolder::put_files_in_place(const std::vector<std::string>& names, const std::function<bool()>& finish,
                                    std::string& failed_name) {
  // The lock is waited for with the signals free, so that a stop meanwhile ends the run with the
  // earlier set untouched. Once the lock is held, a stop waits until the set is whole again:
  // one that came is found before the first move and before the code file goes in place, and
  // then the earlier entries are put back and the signal acts when it is released.
  const FolderLock exclusive(user_folder_, LOCK_EX);
  const SignalsHeld held;
  // Each earlier entry is moved into the work folder first, so that it can be put back.
  struct Moved {
    std::string name;
    bool had_earlier;
  };
  std::vector<Moved> moved;
  const auto earlier_name = [](const std::string& name) { return "earlier-" + name; };
  // An earlier file that cannot be put back has its only copy in the work folder, which then
  // stays, no longer removed by a stop or by the cleanup.
  const auto put_back_earlier = [&](const std::string& name) {
    if (::renameat(folder_, earlier_name(name).c_str(), user_folder_, name.c_str()) == 0) return;
    if (pending.in_use != 0 && pending.folder == folder_) pending.in_use = 0;
    kept_ = true;
  };
  const auto put_back = [&](const Moved& entry) {
    if (entry.had_earlier) {
      put_back_earlier(entry.name);
    } else {
      ::unlinkat(user_folder_, entry.name.c_str(), 0);
    }
  };
  const auto fail = [&](const std::string& name) {
    const int error = errno;
    for (auto entry = moved.rbegin(); entry != moved.rend(); ++entry) put_back(*entry);
    failed_name = name;
    errno = error;
    return false;
  };
  if (SignalsHeld::stopping_signal_pending()) {
    errno = EINTR;
    return fail({});
  }
  for (const std::string& name : names) {
    const std::string earlier = earlier_name(name);
    if (!carry_attributes_of_entry(user_folder_, name, folder_, name)) return fail(name);
    const bool had_earlier = ::renameat(user_folder_, name.c_str(), folder_, earlier.c_str()) == 0;
    if (!had_earlier && errno != ENOENT) return fail(name);
    if (::renameat(folder_, name.c_str(), user_folder_, name.c_str()) != 0) {
      const int error = errno;
      if (had_earlier) put_back_earlier(name);
      errno = error;
      return fail(name);
    }
    moved.push_back({name, had_earlier});
  }
  if (SignalsHeld::stopping_signal_pending()) {
    errno = EINTR;
    return fail({});
  }
  if (!finish()) return fail({});
  return true;
}

void WorkFolder::coder_started(pid_t pid) { running_coder = pid; }

void WorkFolder::discard_all_pending() { remove_pending_folder(); }
