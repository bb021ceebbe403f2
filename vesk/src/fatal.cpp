#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "output_file.h"
#include "work_folder.h"

namespace {

constexpr int stopping_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU, SIGPIPE};

sigset_t ignored_by_vesk = [] {
  sigset_t none;
  sigemptyset(&none);
  return none;
}();

void discard_unfinished_files() {
  OutputFile::discard_all_pending();
  WorkFolder::discard_all_pending();
}

// Installed with SA_RESETHAND, so the raise ends the process with the signal's default action
// once the handler returns.
void stop_on_signal(int signal_number) {
  discard_unfinished_files();
  ::raise(signal_number);
}

}  // namespace

void install_signal_handlers() {
  struct sigaction previous {};
  if (::sigaction(SIGXFSZ, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
    ::signal(SIGXFSZ, SIG_IGN);
    sigaddset(&ignored_by_vesk, SIGXFSZ);
  }
  for (int signal_number : stopping_signals) {
    if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

const sigset_t& signals_ignored_by_vesk() { return ignored_by_vesk; }

SignalsHeld::SignalsHeld() {
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int signal_number : stopping_signals) sigaddset(&stopping, signal_number);
  ::sigprocmask(SIG_BLOCK, &stopping, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool SignalsHeld::stopping_signal_pending() {
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) return false;
  for (int signal_number : stopping_signals) {
    if (sigismember(&waiting, signal_number) == 1) return true;
  }
  return false;
}

void fatal_exit(int status) {
  discard_unfinished_files();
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
