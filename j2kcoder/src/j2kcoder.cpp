#include "j2kcoder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "codestream.h"
#include "pgm.h"

namespace j2kcoder {

namespace {

constexpr const char* kUsage = "usage: j2kcoder --input FILE --output FILE --output-format jpc|pnm";

struct Options {
  std::string input;
  std::string output;
  std::string format;
};

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string* value = nullptr;
    if (args[i] == "--input") {
      value = &options.input;
    } else if (args[i] == "--output") {
      value = &options.output;
    } else if (args[i] == "--output-format") {
      value = &options.format;
    } else {
      throw Error("unknown argument \"" + args[i] + "\" (" + kUsage + ")");
    }
    if (i + 1 >= args.size()) throw Error(args[i] + " needs a value (" + std::string(kUsage) + ")");
    *value = args[++i];
  }
  if (options.input.empty() || options.output.empty() || options.format.empty()) {
    throw Error(std::string("missing argument (") + kUsage + ")");
  }
  if (options.format != "jpc" && options.format != "pnm") {
    throw Error("unknown output format \"" + options.format + "\" (" + kUsage + ")");
  }
  return options;
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Error(system_error("cannot open", path));
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) throw Error(system_error("cannot read", path));
  return bytes;
}

// The folder part of a path, with its trailing slash; empty for a bare name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The links of /proc/self/fd (behind /dev/stdout and /dev/fd/N) stand for descriptors the
// process holds, a pipe or a file the shell opened, not for names to replace.
bool is_descriptor_link(const std::string& link) {
  struct statfs system {};
  const std::string folder = folder_of(link);
  return ::statfs(folder.empty() ? "." : folder.c_str(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Follows symbolic links from path to the name they finally lead to, which need not exist
// yet: the output goes to the file a link names, and the link stays a link. A chain that
// reaches a descriptor link stops there, and `descriptor` is set.
std::string follow_links(const std::string& path, bool& descriptor) {
  constexpr int max_links = 40;  // the kernel's own limit on a chain of links
  std::string current = path;
  descriptor = false;
  for (int links = 0; links < max_links; ++links) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    if (is_descriptor_link(current)) {
      descriptor = true;
      return current;
    }
    std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 0) + 256, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) throw Error(system_error("cannot create", path));
    target.resize(static_cast<size_t>(length));
    // A relative link is read from the folder that holds it.
    if (target.empty() || target[0] != '/') target = folder_of(current) + target;
    current = target;
  }
  errno = ELOOP;
  throw Error(system_error("cannot create", path));
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The output file. A device, a FIFO or a descriptor the process holds (/dev/stdout) is written
// directly and stays what it is. A regular file, new or existing, is written as a temporary
// file in its folder that replaces it only once it is whole and closed; on every other path
// the temporary is removed, so a failure leaves the output path as it was.
class OutputFile {
 public:
  explicit OutputFile(const std::string& target) : target_(target) {
    bool descriptor = false;
    path_ = follow_links(target, descriptor);
    struct stat status {};
    const bool exists = ::stat(path_.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) throw Error(system_error("cannot create", target_));
    if (exists && S_ISDIR(status.st_mode)) {
      errno = EISDIR;
      throw Error(system_error("cannot create", target_));
    }
    if (descriptor || (exists && !S_ISREG(status.st_mode))) {
      // Truncated, as a file opened for writing is; a device or pipe ignores it.
      descriptor_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (descriptor_ < 0) throw Error(system_error("cannot create", target_));
      return;
    }
    // A file the user may not write is refused, as opening it in place would be.
    if (exists && ::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) {
      throw Error(system_error("cannot create", target_));
    }
    std::string temporary = folder_of(path_) + ".j2kcoder-XXXXXX";
    descriptor_ = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor_ < 0) throw Error(system_error("cannot create", target_));
    temporary_ = temporary;
    // mkostemp makes the file private: give it the owner and mode of the file it replaces
    // (the owner only where the user may), or those of a new file.
    if (exists) {
      if (::fchown(descriptor_, status.st_uid, status.st_gid) != 0) {
        // Only root may give a file away: the output then belongs to the user.
      }
      ::fchmod(descriptor_, status.st_mode & 07777);
    } else {
      ::fchmod(descriptor_, 0666 & ~current_umask());
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  void write_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(system_error("cannot write", target_));
      done += static_cast<size_t>(n);
    }
  }

  void commit() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) throw Error(system_error("cannot write", target_));
    if (temporary_.empty()) return;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw Error(system_error("cannot write", target_));
    temporary_.clear();
  }

 private:
  std::string target_;     // as given, for messages
  std::string path_;       // with symbolic links followed
  std::string temporary_;  // empty when writing directly or after the rename
  int descriptor_ = -1;
};

// Writes the output whole or not at all.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  OutputFile output(path);
  output.write_all(bytes);
  output.commit();
}

void run(const Options& options) {
  const std::vector<uint8_t> input = read_file(options.input);
  if (options.format == "jpc") {
    write_file(options.output, encode_codestream(parse_pgm16(input, options.input)));
  } else {
    write_file(options.output, format_pgm16(decode_codestream(input)));
  }
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& err) {
  try {
    run(parse_options(args));
    return 0;
  } catch (const Error& error) {
    err << "j2kcoder: " << error.what() << "\n";
  } catch (const std::bad_alloc&) {
    err << "j2kcoder: out of memory\n";
  }
  return 1;
}

}  // namespace j2kcoder
