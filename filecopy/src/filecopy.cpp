#include "filecopy.h"

#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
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

// The partial output goes before the report: writing the report may end the process (SIGPIPE
// on a standard error nobody reads any more), and what errno said is kept across the removal.
void discard_and_report(OutputFile& output, std::ostream& err, const char* what, const std::string& path) {
  const int error_number = errno;
  output.discard();
  report(err, what, path, error_number);
}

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
  // The copy buffer comes before the output, so that a run without memory for it leaves nothing.
  std::vector<char> block(kCopyBlockSize);
  // The output is decided before anything is copied; it is never the input file, whatever the
  // two names look like.
  OutputFile output;
  if (!output.open(options.output_path, FileIdentity{input_status.st_dev, input_status.st_ino})) {
    if (output.is_the_input()) {
      err << "filecopy: input and output are the same file '" << options.output_path << "'\n";
    } else {
      err << "filecopy: cannot create output file '" << options.output_path << "': " << output.reason() << '\n';
    }
    return 1;
  }

  for (;;) {
    const ssize_t got = ::read(input.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      discard_and_report(output, err, "cannot read input file", options.input_path);
      return 1;
    }
    if (got == 0) break;
    if (!output.write(block.data(), static_cast<std::size_t>(got))) {
      discard_and_report(output, err, "cannot write output file", options.output_path);
      return 1;
    }
  }
  if (!output.commit()) {
    report(err, "cannot write output file", options.output_path, errno);
    return 1;
  }
  input.close();
  return 0;
}

int run(const std::vector<std::string>& args, std::ostream& err) {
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

}  // namespace

void ShowUsage(const std::string& program_name, std::ostream& err) {
  err << "Usage: " << program_name << " <option(s)>\n"
      << "\tReads INPUT_FILE and writes to OUTPUT_FILE.\n"
      << "\t-i,--input INPUT_FILE\tSpecify the input file path\n"
      << "\t-o,--output OUTPUT_FILE\tSpecify the output file path" << '\n';
  err.flush();
}

int Main(const std::vector<std::string>& args, std::ostream& err) {
  try {
    return run(args, err);
  } catch (const std::bad_alloc&) {
    // Unwinding has closed the files and removed a partial output.
    err << "filecopy: out of memory\n";
    return 1;
  }
}

}  // namespace filecopy
