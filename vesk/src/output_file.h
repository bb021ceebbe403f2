// An output file of a run (the code file of "-e", the image of "-d"), decided and opened before
// any coding and put in place only when complete.
//
// The kernel resolves the name; vesk never follows its links itself. What the name reaches:
// - a regular file, directly or through links: replaced whole by a temporary ".vesk-XXXXXX"
//   made beside it (mode 0600) and renamed over it on commit; the new file carries its group,
//   owner, extended attributes (its ACL) and mode as far as the user may give them, never with
//   wider rights. When the user may write the file but not replace it (its folder is not
//   writable or keeps its entries, or is sticky and neither the file nor the folder is theirs,
//   or the file is mounted over the name), it is written in place, emptied only when its first
//   byte is written.
// - nothing: a new file, made the same way, with the mode 0666 less the umask, put in place
//   only under a name still free.
// - a device or a FIFO: written in place.
// - /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, and any name that leads to the file
//   open as standard output or standard error: written through a duplicate of that descriptor,
//   at its offset and in its mode (">>" appends).
// Refused: a directory, the input file itself, a name the user may not write, a dangling link, a
// link in a shared sticky folder that is neither the user's nor the folder owner's, an
// append-only or immutable file, a new name in a folder that keeps its entries.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

// Gives the new file `made` what the replaced file carried (`replaced`, a descriptor of it, and
// `old`, its status): group and owner where the user may give them, extended attributes (the
// ACL among them) where the user may set them, then the mode. setuid is dropped when the owner
// could not be kept, setgid when the group could not, and the group's rights are then no more
// than everyone's; rights never widen. False with errno when a step fails for another reason
// than the user's rights.
bool carry_attributes(int replaced, const struct stat& old, int made);
// The same from the regular file `from_name` of `from_folder`, when there is one, onto the file
// `to_name` of `to_folder`; true when there is none.
bool carry_attributes_of_entry(int from_folder, const std::string& from_name, int to_folder,
                               const std::string& to_name);
// The absolute path of the file or folder an open descriptor reaches, as the kernel resolved it;
// empty when it cannot be read.
std::string path_of(int descriptor);
// True when the file or folder open as `descriptor` is append-only or immutable, where the
// system tells: its bytes or entries then stay whatever the run does.
bool is_append_only_or_immutable(int descriptor);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Decides where the output goes and opens it; input is the opened input file (its st_dev and
  // st_ino count), or null. False with reason() when the output is refused.
  bool open(const std::string& name, const struct stat* input);
  std::FILE* file() const { return file_; }
  // True when the output is the file that standard output also writes to.
  bool goes_to_standard_output() const;
  // True when the output is the file `other` (st_dev, st_ino).
  bool is(const struct stat& other) const;
  // True when commit renames the output into that folder (st_dev, st_ino) under that name.
  bool renames_into(const struct stat& folder, const std::string& base) const;
  // True when commit renames the output over an earlier file, which lies in `folder` (a
  // descriptor open until the commit or the discard) under `entry` and is `file`.
  bool replaced_entry(int& folder, std::string& entry, struct stat& file) const;
  // For a caller that moves the earlier file away itself before the commit: the output then goes
  // in place only under a name still free, and still carries what the earlier file carried.
  void expect_earlier_moved_away() { earlier_moved_away_ = true; }
  // Writes out what is buffered and puts the output in place. False with errno on any failure,
  // and then nothing of the output is left: an earlier file of that name is as it was.
  bool commit();
  // Removes what open made (the temporary); a file written in place keeps what was written.
  void discard();
  // discard for every open output, for a stop that ends the process without unwinding and for
  // the signal handler: only async-signal-safe calls.
  static void discard_all_pending();

  // Why open refused: the errno text, or what else decided it.
  const std::string& reason() const { return reason_; }

  // Where the stream's bytes go: the descriptor, and whether it is emptied before the first.
  struct Sink {
    int descriptor = -1;
    bool truncate_first = false;
  };

 private:
  enum class Kind { none, in_place, temporary };

  bool refuse(int error);
  bool refuse(const char* why);
  bool attach(int descriptor, Kind kind);
  bool pin_folder_of(int descriptor, const struct stat& file);
  bool open_descriptor(int number, const struct stat* input);
  bool make_temporary();
  bool rename_into_place();
  void hold_pending(const std::string& entry);
  void release_pending();

  Kind kind_ = Kind::none;
  std::FILE* file_ = nullptr;
  int folder_ = -1;             // where the temporary or the created target lies
  std::string base_;            // the name it is renamed to, or the created target's name
  std::string temporary_;
  struct stat folder_status_ {};
  struct stat target_ {};       // the file the output writes or replaces
  bool has_target_ = false;
  bool replaces_ = false;       // target_ is an earlier file that commit replaces
  int replaced_ = -1;           // that file, opened as a path
  bool earlier_moved_away_ = false;  // the caller moves target_ away before the commit
  struct stat made_ {};         // the temporary
  Sink sink_;
  int pending_slot_ = -1;
  std::string reason_;
};
