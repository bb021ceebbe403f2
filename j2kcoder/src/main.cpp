#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "j2kcoder.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported, and the temporary
  // output is removed, instead of the signal ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return j2kcoder::Main(args, std::cerr);
}
