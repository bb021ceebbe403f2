#include "filecopy.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace filecopy {
namespace {

constexpr std::size_t kCopyBlockSize = 1 << 20;

// Owns a POSIX file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports whether the close succeeded (a failed close may
  // mean data that never reached the disk).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

struct Options {
  std::string input_path;
  std::string output_path;
};

enum class ParseResult { kCopy, kHelp, kError };

ParseResult parse_options(const std::vector<std::string>& args, Options& options, std::ostream& err) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      ShowUsage(args[0], err);
      return ParseResult::kHelp;
    }
    const bool is_input = arg == "-i" || arg == "--input";
    const bool is_output = arg == "-o" || arg == "--output";
    if (!is_input && !is_output) continue;  // unknown arguments are ignored
    if (i + 1 >= args.size()) {
      err << (is_input ? "--input" : "--output") << " option requires one argument.\n";
      return ParseResult::kError;
    }
    (is_input ? options.input_path : options.output_path) = args[++i];
  }
  return ParseResult::kCopy;
}

void report(std::ostream& err, const char* what, const std::string& path, int error_number) {
  err << "filecopy: " << what << " '" << path << "': " << std::strerror(error_number) << '\n';
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The folder part of a path, with its trailing slash; empty for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The links of /proc/self/fd (behind /dev/stdout and /dev/fd/N) stand for
// descriptors the process holds, a pipe or a file the shell opened, not for
// names to replace.
bool is_descriptor_link(const std::string& link) {
  struct statfs system {};
  const std::string folder = folder_of(link);
  return ::statfs(folder.empty() ? "." : folder.c_str(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Follows symbolic links from `path` to the name they finally lead to, which
// need not exist yet: the copy goes to the file a link names, and the link
// stays a link. A chain that reaches a descriptor link stops there, and
// `descriptor` is set. Returns 0 or the system's error number.
int follow_links(std::string& path, bool& descriptor) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain of links
  descriptor = false;
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
    if (is_descriptor_link(path)) {
      descriptor = true;
      return 0;
    }
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0) + 256, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    target.resize(static_cast<std::size_t>(length));
    // A relative link is read from the folder that holds it.
    if (target.empty() || target[0] != '/') target = folder_of(path) + target;
    path = target;
  }
  return ELOOP;
}

// The output of a copy. A device, a FIFO or a descriptor the process holds
// (/dev/stdout) is written directly and stays what it is. A regular file, new
// or existing, is written as a temporary file in its folder that replaces it
// only once the whole copy is written and closed; on every other path the
// temporary is removed, so a failed copy leaves the output path as it was.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  // Returns 0 or the system's error number.
  int open() {
    if (!path_.empty() && path_.back() == '/') return EISDIR;
    bool descriptor = false;
    if (const int error_number = follow_links(path_, descriptor); error_number != 0) return error_number;
    struct stat status {};
    const bool exists = ::stat(path_.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists && S_ISDIR(status.st_mode)) return EISDIR;
    if (descriptor || (exists && !S_ISREG(status.st_mode))) {
      // As the copy always opened its output: truncated, which a device or pipe ignores.
      descriptor_.reset(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      return descriptor_.is_open() ? 0 : errno;
    }
    // A file the user may not write is refused, as opening it in place would be.
    if (exists && ::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) return errno;

    temporary_ = folder_of(path_) + ".filecopy-XXXXXX";
    descriptor_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));
    if (!descriptor_.is_open()) {
      const int error_number = errno;
      temporary_.clear();
      return error_number;
    }
    // mkostemp makes the file private: give it the owner and mode of the file
    // it replaces (the owner only where the user may), or those of a new file.
    if (exists) {
      if (::fchown(descriptor_.get(), status.st_uid, status.st_gid) != 0) {
        // Only root may give a file away: the copy then belongs to the user.
      }
      ::fchmod(descriptor_.get(), status.st_mode & 07777);
    } else {
      ::fchmod(descriptor_.get(), 0666 & ~current_umask());
    }
    return 0;
  }

  [[nodiscard]] int descriptor() const { return descriptor_.get(); }

  // Closes the output and puts a temporary in place. Returns 0 or the
  // system's error number.
  int commit() {
    if (!descriptor_.close()) return errno;
    if (temporary_.empty()) return 0;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return errno;
    temporary_.clear();
    return 0;
  }

 private:
  std::string path_;        // with symbolic links followed
  std::string temporary_;   // empty when writing directly or after the rename
  FileDescriptor descriptor_{-1};
};

int copy_file(const Options& options, std::ostream& err) {
  // The input is opened first, so that a missing input never leaves an
  // empty output file behind.
  FileDescriptor input(::open(options.input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.is_open()) {
    report(err, "cannot open input file", options.input_path, errno);
    return 1;
  }
  struct stat input_status {};
  if (::fstat(input.get(), &input_status) != 0) {
    report(err, "cannot read input file", options.input_path, errno);
    return 1;
  }
  if (S_ISDIR(input_status.st_mode)) {
    report(err, "cannot read input file", options.input_path, EISDIR);
    return 1;
  }
  // Truncating the output would destroy the input when both are one file,
  // whatever the two path texts look like.
  struct stat output_status {};
  if (::stat(options.output_path.c_str(), &output_status) == 0 &&
      output_status.st_dev == input_status.st_dev && output_status.st_ino == input_status.st_ino) {
    err << "filecopy: input and output are the same file '" << options.output_path << "'\n";
    return 1;
  }
  OutputFile output(options.output_path);
  if (const int error_number = output.open(); error_number != 0) {
    report(err, "cannot create output file", options.output_path, error_number);
    return 1;
  }

  std::vector<char> block(kCopyBlockSize);
  for (;;) {
    const ssize_t got = ::read(input.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      report(err, "cannot read input file", options.input_path, errno);
      return 1;
    }
    if (got == 0) break;
    if (!write_all(output.descriptor(), block.data(), static_cast<std::size_t>(got))) {
      report(err, "cannot write output file", options.output_path, errno);
      return 1;
    }
  }
  if (const int error_number = output.commit(); error_number != 0) {
    report(err, "cannot write output file", options.output_path, error_number);
    return 1;
  }
  input.close();
  return 0;
}

}  // namespace

void ShowUsage(const std::string& program_name, std::ostream& err) {
  err << "Usage: " << program_name << " <option(s)>\n"
      << "\tReads INPUT_FILE and writes to OUTPUT_FILE.\n"
      << "\t-i,--input INPUT_FILE\tSpecify the input file path\n"
      << "\t-o,--output OUTPUT_FILE\tSpecify the output file path" << '\n';
  err.flush();
}

int Main(const std::vector<std::string>& args, std::ostream& err) {
  const std::string program_name = args.empty() ? std::string("filecopy") : args[0];
  if (args.size() < 2) {
    ShowUsage(program_name, err);
    return 1;
  }
  Options options;
  switch (parse_options(args, options, err)) {
    case ParseResult::kHelp:
      return 0;
    case ParseResult::kError:
      return 1;
    case ParseResult::kCopy:
      break;
  }
  if (options.input_path.empty()) {
    err << "filecopy: no input file given (use -i or --input)\n";
    return 1;
  }
  if (options.output_path.empty()) {
    err << "filecopy: no output file given (use -o or --output)\n";
    return 1;
  }
  return copy_file(options, err);
}

}  // namespace filecopy
