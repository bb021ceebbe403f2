/*
 * Ends a run on an error: fatal_error and check_failed print their message and hand over to
 * fatal_exit, which deletes the registered files first. A stop between delete_at_stop and
 * keep_at_stop for a name removes that file.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

std::set<std::string>& files_to_delete_at_stop() {
  static std::set<std::string> files;
  return files;
}

void delete_unfinished_files() {
  for (const std::string& name : files_to_delete_at_stop()) std::remove(name.c_str());
  // Where fatal_exit throws, the process goes on, and a later stop must not delete the names of an
  // earlier run.
  files_to_delete_at_stop().clear();
}

}  // namespace

void delete_at_stop(const std::string& name) { files_to_delete_at_stop().insert(name); }

void keep_at_stop(const std::string& name) { files_to_delete_at_stop().erase(name); }

void fatal_exit(int status) {
  delete_unfinished_files();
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
