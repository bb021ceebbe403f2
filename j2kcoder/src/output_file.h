// The output file of a run, written by one rule whatever its name reaches.
//
// The kernel resolves the name; the program never reads links itself. A descriptor name
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written through a duplicate of the
// descriptor the process holds, so the shell's offset and append mode are kept. A device, a FIFO
// or a socket is written in place. A regular file is replaced whole by a temporary
// (".j2kcoder-XXXXXX") in the folder of the file the name finally reaches, renamed over it on
// commit, with the replaced file's group, owner and mode; a new file gets 0666 & ~umask. A file
// that may be written but not replaced (a folder the user may not write, or a sticky folder and
// someone else's file) is written in place. A dangling link gets its target created, which is
// removed again on failure. Everything is decided in open(), before any coding.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace j2kcoder {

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

  // The descriptor to write to, once open() succeeded.
  [[nodiscard]] int descriptor() const { return descriptor_; }

  [[nodiscard]] int error_number() const { return error_number_; }
  // The error number's text, or what else refused the output.
  [[nodiscard]] std::string reason() const;
  // True when open() refused the output because it is the input file.
  [[nodiscard]] bool is_the_input() const { return is_the_input_; }

  // Closes the output and puts it in place. False with errno (and error_number()) set when any
  // step fails; a temporary or a created link target is then removed again, and a replaced file
  // stays as it was.
  bool commit();

  // Closes the output without putting it in place; a temporary or a created link target is removed.
  void discard();

 private:
  enum class Kind {
    none,            // nothing open
    in_place,        // written where it is: a descriptor, device, FIFO or a file not replaceable
    created_target,  // the target of a dangling link, created here
    temporary,       // a temporary that replaces base_ in folder_
  };

  bool refuse(int error_number, const char* reason = nullptr);
  bool open_descriptor(int number, const std::optional<FileIdentity>& input);
  bool open_missing(const std::string& name);
  bool open_existing(int path_descriptor, const std::optional<FileIdentity>& input);
  bool pin_folder_of(int descriptor, const FileIdentity& identity);
  bool open_temporary(bool replaces_existing);
  void close_folder();

  Kind kind_ = Kind::none;
  int descriptor_ = -1;
  int folder_ = -1;        // the folder of base_ (and of the temporary), pinned
  std::string base_;       // the output's name in folder_
  std::string temporary_;  // the temporary's name in folder_
  bool replaces_existing_ = false;
  uid_t owner_ = 0;  // of the replaced file
  gid_t group_ = 0;
  mode_t mode_ = 0;
  FileIdentity created_;  // of a created link target
  int slot_ = -1;         // where the signal handler finds what to remove
  int error_number_ = 0;
  const char* reason_ = nullptr;
  bool is_the_input_ = false;
};

}  // namespace j2kcoder
