// The private folder of one coding run. Every fixed-name file of a run (Y.pgm, U0.pgm, the code
// streams the coder writes, rec_Y.pgm, rec_U0.pgm) lies in it, never in the user's folder: it is
// made with mode 0700 inside the current directory, under a name ".vesk-XXXXXX", and is the current
// directory while the run codes, so the coder's command lines name the files as they always have.
//
// The user's folder is locked with flock on a descriptor of the folder itself: an encoding moves
// its side files into it under an exclusive lock, a decoding takes the side files under a shared
// one, so that no run sees half of one encoding's set and half of another's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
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
  // replaced by a rename: a directory, or another user's entry in a sticky folder.
  void check_replaceable(const std::vector<std::string>& names) const;

  // Under a shared lock, runs open_input (which opens the run's input), then opens the named
  // files of the user's folder (each must be a regular file), and copies them into the work
  // folder; returns what each was (st_dev, st_ino).
  std::vector<struct stat> take_files(const std::vector<std::string>& names, const std::function<void()>& open_input);

  // Under an exclusive lock, with the stopping signals held back, moves the named files of the
  // work folder into the user's folder, replacing the entries there, then runs finish (the
  // commit of the code file). When a move or finish fails, the earlier entries are put back and
  // false is returned with errno, naming in failed_name the file that failed. A stopping signal
  // while the lock is awaited acts at once; one that comes once it is held, before finish runs,
  // has the earlier entries put back too, and acts as the call returns.
  bool put_files_in_place(const std::vector<std::string>& names, const std::function<bool()>& finish,
                          std::string& failed_name);

  // The folder's name when put_files_in_place could not put an earlier file back: the folder
  // then stays, holding that file as "earlier-" and its name. Empty otherwise.
  std::string kept_name() const { return kept_ ? name_ : std::string(); }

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
  bool kept_ = false;
};
