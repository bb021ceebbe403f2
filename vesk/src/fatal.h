// The program's stops. Every way out of vesk after an error goes through fatal_exit; a signal
// that ends a run cleans up the same way.
#pragma once

#include <signal.h>

#include <string>

// Removes the run's unfinished files (the temporary of its output and its work folder), then
// ends the process with the given status (the single exit point for errors).
[[noreturn]] void fatal_exit(int status);

#ifdef VESK_FUZZ_BUILD
// In the fuzz build only, fatal_exit throws this instead of ending the process, so that a fuzz
// target can go on with its next input.
struct FatalStop {
  int status;
};
#endif

// Writes "vesk: <message>" and a line feed on standard error and ends with status 1.
[[noreturn]] void fatal_error(const std::string& message);
// A file's name as messages give it, in double quotes.
inline std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Assertion-style stop: names the tested condition, the source file and the line.
[[noreturn]] void check_failed(const char* condition_text, const char* file, int line);

// Stops with condition_text when ok is false. condition_text is the condition as the
// format describes it, which need not be the C++ expression that tests it.
#define VESK_CHECK(ok, condition_text)                   \
  do {                                                   \
    if (!(ok)) check_failed(condition_text, __FILE__, __LINE__); \
  } while (0)

// At start-up: SIGXFSZ is ignored, so that a write past the file size limit fails with EFBIG
// and is reported; every other signal whose default action ends the process (but the faults),
// where it still has that action, removes the run's unfinished files and then ends the process
// as it would have.
void install_signal_handlers();
// The signals that vesk ignores but the user had not: a program it starts gets their default
// action back.
const sigset_t& signals_ignored_by_vesk();

// Holds back the signals that stop a run (those above but SIGXFSZ) while a file is made or
// removed together with the record that the handler removes it by, so that a stop never comes
// between the two; a signal that comes meanwhile acts once the object goes.
class SignalsHeld {
 public:
  // True when one of the signals held back has come and waits to act.
  static bool stopping_signal_pending();

  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};
