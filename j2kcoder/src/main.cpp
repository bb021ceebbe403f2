#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "j2kcoder.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported, and the temporary
  // output is removed, instead of the signal ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const int status = j2kcoder::Main(args, std::cerr);
  // Standard output is closed here, where a failure can still be told: what went through it
  // (an output to /dev/stdout) may only now turn out lost. Never opened counts as no failure.
  std::cout.flush();
  if (std::fflush(stdout) != 0 || (::close(STDOUT_FILENO) != 0 && errno != EBADF)) {
    std::cerr << "j2kcoder: cannot write standard output: " << std::strerror(errno) << '\n';
    return 1;
  }
  return status;
}
