// The private folder of one coding run. Every fixed-name file of a run (Y.pgm, U0.pgm, the code
// streams the coder writes, rec_Y.pgm, rec_U0.pgm) lies in it, never in the user's folder: it is
// made with mode 0700 inside the current directory, under a name ".vesk-XXXXXX", and is the current
// directory while the run codes, so the coder's command lines name the files as they always have.
//
// The user's folder is locked with flock on a descriptor of the folder itself: an encoding moves
// its side files into it under an exclusive lock, a decoding takes the side files under a shared
// one, so that no run sees half of one encoding's set and half of another's. Anyone who can open
// the folder can hold that lock, so a run that waits for it more than a second says so, once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class WorkFolder {
 public:
  // Makes the folder; a folder that cannot be made ends the run with a message.
  WorkFolder();
  // Leaves the folder and removes it with all it holds.
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  // Makes the work folder the current directory, and the user's folder again.
  void enter();
  void leave();

  // The user's folder (the current directory when the run began).
  const struct stat& user_folder() const { return user_folder_status_; }

  // Ends the run with a message when one of the named entries of the user's folder could not be
  // replaced by a rename: anything but a regular file, or another user's entry in a sticky folder.
  void check_replaceable(const std::vector<std::string>& names) const;

  // Under a shared lock, runs open_input (which opens the run's input), then opens the named
  // files of the user's folder (each must be a regular file); check_opened then reads what it
  // needs of them through their descriptors (in the order of names), before any is copied into
  // the work folder. Returns what each was (st_dev, st_ino).
  std::vector<struct stat> take_files(const std::vector<std::string>& names, const std::function<void()>& open_input,
                                      const std::function<void(const std::vector<int>&)>& check_opened);

  // The earlier file that the code file's commit replaces: the folder that holds it (a
  // descriptor that stays open until the commit), its entry there, the name the user gave, and
  // the file itself (st_dev, st_ino), the only one moved aside under that entry.
  struct ReplacedFile {
    int folder = -1;
    std::string entry;
    std::string name;
    struct stat file {};
  };
  // Why put_files_in_place failed: the file (a side file, or the code file's name) and the reason.
  struct CommitFailure {
    std::string name;
    std::string reason;
  };

  // Under an exclusive lock, with the stopping signals held back, puts the named files of the
  // work folder in place in the user's folder and then runs finish (the commit of the code
  // file). First every earlier entry under those names, then the earlier code file when one is
  // replaced, is moved aside into the work folder (as "earlier-" and its name, and as
  // "earlier-code-file"; a code file on another file system goes beside itself, under the work
  // folder's name and "-earlier-code-file"); each must be a regular file, the code file the very
  // file `code` names ("File exists" for another). Each new side file gets what its earlier one
  // carried (owner, group, extended attributes, mode) and goes in, and the code file last. Until it is in place a side file or the code file is
  // missing, so a kill at any point leaves the earlier set, the new set, or a set that a
  // decoding refuses for what is missing. When a move or finish fails, or an entry moved aside is no regular file, every
  // move is undone and false is returned with the failure. A stopping signal while the lock is
  // awaited acts at once; one that comes once it is held, before finish runs, has the moves
  // undone too, and acts as the call returns.
  bool put_files_in_place(const std::vector<std::string>& names, const ReplacedFile* code,
                          const std::function<bool()>& finish, CommitFailure& failure);

  // When put_files_in_place could not undo a move: for each entry it could not put back, where it
  // lies now and the name it had; the work folder stays when one of them lies in it. Empty when
  // nothing was kept.
  const std::vector<std::pair<std::string, std::string>>& kept_entries() const { return kept_; }

  // The coder process that runs in the folder (0: none); a signal kills it before the folder goes.
  static void coder_started(pid_t pid);
  // Removes every work folder that has not been removed yet, for a stop that ends the process
  // without unwinding and for the signal handler: only async-signal-safe calls.
  static void discard_all_pending();

 private:
  int user_folder_ = -1;
  int folder_ = -1;
  std::string name_;
  struct stat user_folder_status_ {};
  bool inside_ = false;
  std::vector<std::pair<std::string, std::string>> kept_;
};
