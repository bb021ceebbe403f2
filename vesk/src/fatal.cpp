#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "output_file.h"
#include "work_folder.h"

namespace {

// Every signal whose default action ends the process, but the faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), which report a bug, and SIGXFSZ, ignored so that a write
// past the file size limit fails and is reported.
sigset_t stopping_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
                            SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
  return set;
}

sigset_t ignored_by_vesk = [] {
  sigset_t none;
  sigemptyset(&none);
  return none;
}();

void discard_unfinished_files() {
  OutputFile::discard_all_pending();
  WorkFolder::discard_all_pending();
}

// Runs with every signal held, so that a second one waits until the files are gone; then the
// default action again, and the signal raised once more ends the process as the handler returns.
void stop_on_signal(int signal_number) {
  discard_unfinished_files();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

}  // namespace

void install_signal_handlers() {
  struct sigaction previous {};
  if (::sigaction(SIGXFSZ, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
    ::signal(SIGXFSZ, SIG_IGN);
    sigaddset(&ignored_by_vesk, SIGXFSZ);
  }
  const sigset_t stopping = stopping_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&stopping, signal_number) != 1 || ::sigaction(signal_number, nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigfillset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

const sigset_t& signals_ignored_by_vesk() { return ignored_by_vesk; }

SignalsHeld::SignalsHeld() {
  const sigset_t stopping = stopping_signals();
  ::sigprocmask(SIG_BLOCK, &stopping, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool SignalsHeld::stopping_signal_pending() {
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) return false;
  const sigset_t stopping = stopping_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&stopping, signal_number) == 1 && sigismember(&waiting, signal_number) == 1) return true;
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
