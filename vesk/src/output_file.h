// An output file of a run (the code file of "-e", the image of "-d"), decided and opened before
// any coding and put in place only when complete.
//
// The kernel resolves the name; vesk never follows its links itself. What the name reaches:
// - a regular file, directly or through links: replaced whole by a temporary ".vesk-XXXXXX"
//   made beside it (mode 0600) and renamed over it on commit; it keeps its group, owner and
//   mode as far as the user may give them. When the user may write the file but not replace
//   it (its folder is not writable, or sticky and neither the file nor the folder is theirs),
//   it is written in place, truncated when opened.
// - nothing: a new file, made the same way, with the mode 0666 less the umask.
// - a dangling symbolic link: the kernel creates its target, removed again on failure.
// - a device, a FIFO or a socket: written in place.
// - /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N: written through a duplicate of the
//   descriptor the process holds, at its offset and in its mode (">>" appends).
// A directory, the input file itself and a name the user may not write are refused.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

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
  // descriptor open until the commit or the discard) under `entry`.
  bool replaced_entry(int& folder, std::string& entry) const;
  // Writes out what is buffered and puts the output in place. False with errno on any failure,
  // and then nothing of the output is left: an earlier file of that name is as it was.
  bool commit();
  // Removes what open made (the temporary, or a created link target); a file written in place
  // keeps what was written.
  void discard();
  // discard for every open output, for a stop that ends the process without unwinding and for
  // the signal handler: only async-signal-safe calls.
  static void discard_all_pending();

  // Why open refused: the errno text, or what else decided it.
  const std::string& reason() const { return reason_; }

 private:
  enum class Kind { none, in_place, created_target, temporary };

  bool refuse(int error);
  bool refuse(const char* why);
  bool attach(int descriptor, Kind kind);
  bool pin_folder_of(int descriptor, const struct stat& file);
  bool make_temporary();
  void hold_pending(const std::string& entry, bool check_identity);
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
  int pending_slot_ = -1;
  std::string reason_;
};
