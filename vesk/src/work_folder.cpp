#include "work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

constexpr char earlier_prefix[] = "earlier-";

// Removes what a folder holds (the coder may leave files and folders of its own there), with
// fixed buffers and async-signal-safe calls only, since the signal handler runs it. A subfolder
// is opened without following a link, so that only what lies inside the folder goes. What a
// commit moved into the folder ("earlier-" names) was checked to be a regular file and is only
// ever unlinked, never entered. Entries removed while the listing is read can hide others from
// it, so it is read again until nothing is left.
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
        if (depth == 0 && std::strncmp(name, earlier_prefix, sizeof earlier_prefix - 1) == 0) continue;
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

// flock of the user's folder. Anyone who can open the folder can hold its lock, so a wait of more
// than a second is reported once; the wait goes on after that. Where the file system has no such
// locks, the run goes on without one.
class FolderLock {
 public:
  FolderLock(int folder, int operation) : folder_(folder) {
    if (try_for_a_second(operation)) return;
    if (folder_ < 0) return;
    std::fputs("vesk: waiting for another vesk run in this folder\n", stderr);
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
  // True once the lock is held; false when a second has passed, or (folder_ then -1) when the
  // file system has no locks.
  bool try_for_a_second(int operation) {
    constexpr long poll_nanoseconds = 10000000;
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (::flock(folder_, operation | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        folder_ = -1;
        return false;
      }
      timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 1 || (now.tv_sec - start.tv_sec == 1 && now.tv_nsec >= start.tv_nsec)) {
        return false;
      }
      const timespec pause{0, poll_nanoseconds};
      ::nanosleep(&pause, nullptr);
    }
  }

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
  // In a folder that keeps its entries, the work folder could be made but never removed again.
  if (is_append_only_or_immutable(user_folder_)) {
    fatal_error(std::string("cannot create a work folder in the current directory: ") + std::strerror(EPERM));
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
    if (!S_ISREG(entry.st_mode)) fatal_error("cannot replace " + quoted(name) + ": it is not a regular file");
    // An append-only or immutable side file cannot be moved aside at the commit; seen here, it
    // costs no coding.
    const Descriptor path(::openat(user_folder_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (path.number >= 0 && is_append_only_or_immutable(path.number)) {
      fatal_error("cannot replace " + quoted(name) + ": " + std::strerror(EPERM));
    }
    if ((user_folder_status_.st_mode & S_ISVTX) != 0 && entry.st_uid != user && user_folder_status_.st_uid != user &&
        user != 0) {
      fatal_error("cannot replace " + quoted(name) + ": it belongs to another user in a sticky folder");
    }
  }
}

std::vector<struct stat> WorkFolder::take_files(const std::vector<std::string>& names,
                                                const std::function<void()>& open_input,
                                                const std::function<void(const std::vector<int>&)>& check_opened) {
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
  // What the files declare is checked before anything is copied, so a copy costs only the
  // bytes of a file that passed.
  std::vector<int> descriptors;
  for (const Descriptor& file : opened) descriptors.push_back(file.number);
  check_opened(descriptors);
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

namespace {

// Renames an entry. With keep_existing it never replaces an entry that is there (EEXIST then),
// except on a file system that cannot rename so, where it is a plain rename.
[[nodiscard]] bool move_entry(int from_folder, const std::string& from, int to_folder, const std::string& to,
                              bool keep_existing) {
  if (keep_existing) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
  }
  return ::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), 0) == 0;
}

// One rename of a commit, kept so that it can be undone: the entry went from (from_folder, from)
// to (to_folder, to) and was the file `moved`. `earlier` names an earlier file of the user's by
// the name it had; it is empty for the run's own new files.
struct Move {
  int from_folder;
  std::string from;
  int to_folder;
  std::string to;
  struct stat moved;
  std::string earlier;
};

enum class MoveOutcome { moved, absent, refused, failed };

}  // namespace

bool WorkFolder::put_files_in_place(const std::vector<std::string>& names, const ReplacedFile* code,
                                    const std::function<bool()>& finish, CommitFailure& failure) {
  // The lock is waited for with the signals free, so that a stop meanwhile ends the run with the
  // earlier set untouched. Once the lock is held, a stop waits until the moves are undone: one
  // that came is found before the first move and before the code file goes in place.
  const FolderLock exclusive(user_folder_, LOCK_EX);
  const SignalsHeld held;
  // The code file's folder outlives its commit, which closes the output's own descriptor.
  const Descriptor code_folder(code != nullptr ? ::fcntl(code->folder, F_DUPFD_CLOEXEC, 3) : -1);
  std::vector<Move> moves;
  // An entry that cannot be put back has its only name where it lies now. In the work folder, the
  // folder then stays, no longer removed by a stop or by the cleanup; beside the code file, the
  // work folder holds nothing of the user's and goes as usual.
  const auto keep = [&](int folder, const std::string& entry, const std::string& earlier_name) {
    if (folder == folder_ && pending.in_use != 0 && pending.folder == folder_) pending.in_use = 0;
    // Beside the code file means in the folder the kernel found it in, which a link in its name
    // may put far from the name's own folder.
    const std::string code_folder_path = path_of(code_folder.number);
    const std::string beside_code = code_folder_path.empty() ? entry : code_folder_path + "/" + entry;
    kept_.emplace_back(folder == folder_ ? name_ + "/" + entry : beside_code, earlier_name);
  };
  // Moves an entry and checks, on what the rename moved, that it is a regular file (an earlier
  // side file) or the very file expected (the earlier code file, or one of the run's own); one
  // that is not goes back at once.
  const auto move = [&](Move& step, const struct stat* own) {
    if (!move_entry(step.from_folder, step.from, step.to_folder, step.to, step.to_folder != folder_)) {
      return errno == ENOENT ? MoveOutcome::absent : MoveOutcome::failed;
    }
    const bool found = ::fstatat(step.to_folder, step.to.c_str(), &step.moved, AT_SYMLINK_NOFOLLOW) == 0;
    const bool accepted = found && (own == nullptr ? S_ISREG(step.moved.st_mode)
                                                   : step.moved.st_dev == own->st_dev && step.moved.st_ino == own->st_ino);
    if (accepted) return MoveOutcome::moved;
    if (!move_entry(step.to_folder, step.to, step.from_folder, step.from, step.from_folder != folder_)) {
      keep(step.to_folder, step.to, step.earlier.empty() ? step.from : step.earlier);
    }
    return MoveOutcome::refused;
  };
  const auto fail = [&](const std::string& name, const std::string& reason) {
    for (auto step = moves.rbegin(); step != moves.rend(); ++step) {
      Move back{step->to_folder, step->to, step->from_folder, step->from, {}, {}};
      if (move(back, &step->moved) != MoveOutcome::moved && !step->earlier.empty()) {
        keep(step->to_folder, step->to, step->earlier);
      }
    }
    moves.clear();
    failure = {name, reason};
    return false;
  };
  // A step of the commit: the move is kept for undoing, or its failure told as a reason. An entry
  // that is not there is no failure when an earlier one is moved aside.
  const auto reason_of = [&](Move& step, MoveOutcome outcome, bool must_exist) -> std::string {
    switch (outcome) {
      case MoveOutcome::moved:
        moves.push_back(std::move(step));
        return {};
      case MoveOutcome::absent:
        return must_exist ? std::strerror(ENOENT) : std::string();
      case MoveOutcome::refused:
        // A regular file other than the one expected took the code file's name meanwhile.
        return S_ISREG(step.moved.st_mode) ? std::strerror(EEXIST) : "it is not a regular file";
      case MoveOutcome::failed:
        break;
    }
    return std::strerror(errno);
  };
  if (SignalsHeld::stopping_signal_pending()) return fail({}, std::strerror(EINTR));

  // Every earlier entry goes aside first, so that from the first move to the last the set lacks
  // a side file or the code file.
  for (const std::string& name : names) {
    Move aside{user_folder_, name, folder_, earlier_prefix + name, {}, name};
    const std::string reason = reason_of(aside, move(aside, nullptr), false);
    if (!reason.empty()) return fail(name, reason);
  }
  if (code != nullptr) {
    Move aside{code_folder.number, code->entry, folder_, "earlier-code-file", {}, code->name};
    MoveOutcome outcome = move(aside, &code->file);
    if (outcome == MoveOutcome::failed && errno == EXDEV) {
      aside.to_folder = code_folder.number;
      aside.to = name_ + "-earlier-code-file";
      outcome = move(aside, &code->file);
    }
    const std::string reason = reason_of(aside, outcome, false);
    if (!reason.empty()) return fail(code->name, reason);
  }
  for (const std::string& name : names) {
    // The new side file carries what the earlier one, now in the work folder, carried.
    if (!carry_attributes_of_entry(folder_, earlier_prefix + name, folder_, name)) {
      return fail(name, std::strerror(errno));
    }
    struct stat own {};
    if (::fstatat(folder_, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return fail(name, std::strerror(errno));
    Move in_place{folder_, name, user_folder_, name, {}, {}};
    const std::string reason = reason_of(in_place, move(in_place, &own), true);
    if (!reason.empty()) return fail(name, reason);
  }
  if (SignalsHeld::stopping_signal_pending()) return fail({}, std::strerror(EINTR));
  if (!finish()) return fail({}, std::strerror(errno));
  // The earlier files in the work folder go with it; one set aside beside the code file goes now.
  for (const Move& step : moves) {
    if (!step.earlier.empty() && step.to_folder != folder_) ::unlinkat(step.to_folder, step.to.c_str(), 0);
  }
  return true;
}

void WorkFolder::coder_started(pid_t pid) { running_coder = pid; }

void WorkFolder::discard_all_pending() { remove_pending_folder(); }
