/*
 * Turns a command line into one conversion between a PGM and a JPEG-2000 code stream, and its
 * outcome into an exit status. Main parses the arguments and hands them to run, which opens the
 * input, lets OutputFile settle the destination, and pulls bytes through the input's reader into
 * the coder or decoder. Failures travel up as exceptions, and Main turns Error and std::bad_alloc
 * into one line on err and status 1.
 */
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
#include "output_file.h"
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
    // The next argument is taken as the value whatever it looks like, and a repeated option keeps
    // its last value. With --input at i = 1, the value is args[2] and the loop goes on at 3.
    if (i + 1 >= args.size()) throw Error(args[i] + " needs a value (" + std::string(kUsage) + ")");
    *value = args[++i];
  }
  // An option given an empty value counts as missing too.
  if (options.input.empty() || options.output.empty() || options.format.empty()) {
    throw Error(std::string("missing argument (") + kUsage + ")");
  }
  if (options.format != "jpc" && options.format != "pnm") {
    throw Error("unknown output format \"" + options.format + "\" (" + kUsage + ")");
  }
  return options;
}

// Reads errno, so call it before anything else can change it.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}

// The input, opened before the output is decided and read only once it is.
class InputFile {
 public:
  explicit InputFile(const std::string& path) : path_(path) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) throw Error(system_error("cannot open", path));
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) throw Error(system_error("cannot read", path));
    if (S_ISDIR(status.st_mode)) {
      // fstat succeeded and left no error, so errno is set by hand for the message.
      errno = EISDIR;
      throw Error(system_error("cannot read", path));
    }
    // Taken from the open descriptor, so it describes the file that will be read even if the path
    // is renamed later.
    identity_ = {status.st_dev, status.st_ino};
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  [[nodiscard]] FileIdentity identity() const { return identity_; }

  [[nodiscard]] ReadFunction reader() const {
    // Captures this, so the function must not outlive the InputFile. It returns 0 at the end of
    // input, and all readers share one file offset.
    return [this](uint8_t* buffer, size_t count) -> size_t {
      for (;;) {
        const ssize_t got = ::read(descriptor_, buffer, count);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw Error(system_error("cannot read", path_));
      }
    };
  }

 private:
  std::string path_;
  int descriptor_ = -1;
  FileIdentity identity_;
};

void write_all(OutputFile& output, const std::vector<uint8_t>& bytes, const std::string& path) {
  if (!output.write(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    throw Error(system_error("cannot write", path));
  }
}

// Input first, then the output is decided (every refusal comes before any coding), then the
// coding; the output is put in place only once it is whole.
void run(const Options& options) {
  const InputFile input(options.input);
  OutputFile output;
  // The identity lets open refuse an output that is the input under another name, such as a hard
  // link.
  if (!output.open(options.output, input.identity())) {
    throw Error("cannot create \"" + options.output + "\": " + output.reason());
  }
  // The whole result is built in memory before the first write, so a coding failure leaves an
  // existing file that is written in place untouched.
  const std::vector<uint8_t> bytes =
      options.format == "jpc"
          ? encode_codestream(read_pgm16(input.reader(), options.input))
          : format_pgm16(decode_codestream(read_codestream(input.reader(), options.input), options.input));
  write_all(output, bytes, options.output);
  if (!output.commit()) throw Error(system_error("cannot write", options.output));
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
