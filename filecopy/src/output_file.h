// The output of a copy, written by one rule whatever its name reaches.
//
// The kernel resolves the name; the program never reads links itself. A name of a descriptor
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N), and any name that leads to the file
// open as standard output or standard error, is written through a duplicate of that
// descriptor, so the shell's offset and append mode are kept. A device or a FIFO is written in
// place. A regular file is replaced whole by a temporary (".filecopy-XXXXXX") in the folder of
// the file the name finally reaches, renamed over it on commit, carrying the replaced file's
// group, owner, mode and extended attributes (its ACL among them); a new file gets
// 0666 & ~umask and is put in place only under a name still free. A file that may be written
// but not replaced (a folder the user may not write or that keeps its entries, someone else's
// file in a sticky folder, a file mounted over the name) is written in place, emptied only when
// the first byte is written. Refused: a dangling link, a link in a shared sticky folder that is
// neither the user's nor the folder owner's, an append-only or immutable file, a new name in a
// folder that keeps its entries. Everything is decided in open(), before any byte is copied.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <optional>
#include <string>

namespace filecopy {

// The device and inode of an open file: the file itself, whatever path led to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Decides where the output named `name` goes and opens it for writing. `input` is the
  // identity of the opened input, which is never written over. False when refused, with
  // error_number() and reason() telling why; nothing is then left behind.
  bool open(const std::string& name, const std::optional<FileIdentity>& input);

  // Writes all of `data` to the output; an output written in place is emptied first. False
  // with errno on a failed write.
  bool write(const char* data, std::size_t size);

  [[nodiscard]] int error_number() const { return error_number_; }
  // The error number's text, or what else refused the output.
  [[nodiscard]] std::string reason() const;
  // True when open() refused the output because it is the input file.
  [[nodiscard]] bool is_the_input() const { return is_the_input_; }

  // Closes the output and puts it in place. False with errno (and error_number()) set when any
  // step fails; a temporary is then removed again, and a replaced file stays as it was.
  bool commit();

  // Closes the output without putting it in place; a temporary is removed.
  void discard();

 private:
  enum class Kind {
    kNone,           // nothing open
    kInPlace,        // written where it is: a descriptor, device, FIFO or a file not replaceable
    kTemporary,      // a temporary that replaces base_ in folder_
  };

  bool refuse(int error_number, const char* reason = nullptr);
  bool open_descriptor(int number, const std::optional<FileIdentity>& input);
  bool open_existing(int path_descriptor, const std::optional<FileIdentity>& input);
  bool pin_folder_of(int descriptor, const FileIdentity& identity);
  bool open_temporary(const struct stat* replaced);
  bool rename_into_place();
  void close_folder();

  Kind kind_ = Kind::kNone;
  int descriptor_ = -1;
  int folder_ = -1;        // the folder of base_ (and of the temporary), pinned
  std::string base_;       // the output's name in folder_
  std::string temporary_;  // the temporary's name in folder_
  bool replaces_existing_ = false;
  int replaced_ = -1;  // the replaced file, opened as a path
  struct stat replaced_status_ {};
  struct stat made_ {};  // the temporary
  bool truncate_first_ = false;  // a file in place, emptied when the first byte comes
  int slot_ = -1;         // where the signal handler finds what to remove
  int error_number_ = 0;
  const char* reason_ = nullptr;
  bool is_the_input_ = false;
};

}  // namespace filecopy
