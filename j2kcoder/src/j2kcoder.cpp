#include "j2kcoder.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// A temporary file beside the output that is removed unless it has been renamed into place.
class PendingFile {
 public:
  explicit PendingFile(const std::string& target) : path_(target + ".XXXXXX") {
    descriptor_ = ::mkstemp(path_.data());
    if (descriptor_ < 0) throw Error(system_error("cannot create", target));
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor_, 0666 & ~mask);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!committed_) ::unlink(path_.c_str());
  }

  void write_all(const std::vector<uint8_t>& bytes, const std::string& target) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(system_error("cannot write", target));
      done += static_cast<size_t>(n);
    }
  }

  void commit(const std::string& target) {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) throw Error(system_error("cannot write", target));
    if (::rename(path_.c_str(), target.c_str()) != 0) throw Error(system_error("cannot write", target));
    committed_ = true;
  }

 private:
  std::string path_;
  int descriptor_ = -1;
  bool committed_ = false;
};

// Writes the output whole or not at all: into a temporary file, renamed over the target.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  PendingFile pending(path);
  pending.write_all(bytes, path);
  pending.commit(path);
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
