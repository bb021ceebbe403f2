// The program's fatal stops. Every way out of vesk after an error goes through fatal_exit.
#pragma once

#include <string>

// Deletes the files named to delete_at_stop, then ends the process with the given status (the
// single exit point for errors).
[[noreturn]] void fatal_exit(int status);

#ifdef VESK_FUZZ_BUILD
// In the fuzz build only, fatal_exit throws this instead of ending the process, so that a fuzz
// target can go on with its next input.
struct FatalStop {
  int status;
};
#endif

// Files that a fatal stop deletes before the process ends: the temporaries and the unfinished
// output of the run, none of which may outlive a failed run. A stop ends the process without
// unwinding, so no destructor could delete them.
void delete_at_stop(const std::string& name);
// The file is gone or complete in its place: a stop leaves it alone.
void keep_at_stop(const std::string& name);

// Writes "vesk: <message>" and a line feed on standard error and ends with status 1.
[[noreturn]] void fatal_error(const std::string& message);

// Assertion-style stop: names the tested condition, the source file and the line.
[[noreturn]] void check_failed(const char* condition_text, const char* file, int line);

// Stops with condition_text when ok is false. condition_text is the condition as the
// format describes it, which need not be the C++ expression that tests it.
#define VESK_CHECK(ok, condition_text)                   \
  do {                                                   \
    if (!(ok)) check_failed(condition_text, __FILE__, __LINE__); \
  } while (0)
