#include "fatal.h"

#include <cstdio>
#include <cstdlib>

void fatal_exit(int status) {
  std::fflush(stdout);
#ifdef VESK_FUZZ_BUILD
  throw FatalStop{status};
#else
  std::exit(status);
#endif
}

void fatal_error(const std::string& message) {
  std::fprintf(stderr, "vesk: %s\n", message.c_str());
  fatal_exit(1);
}

void check_failed(const char* condition_text, const char* file, int line) {
  std::fprintf(stderr, "vesk: %s:%d: Assertion `%s' failed.\n", file, line, condition_text);
  fatal_exit(1);
}
