// Preloaded into a run of vesk by the tests: right after vesk creates a file whose name (its
// last component, as vesk gives it) begins with $VESK_TEST_RAISE_AFTER, the signal numbered
// $VESK_TEST_RAISE_SIGNAL is raised, as if it had arrived at that moment. Only the calls vesk
// makes itself come here; the C library's own opens do not.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void raise_if_named(int descriptor, const char* path, int flags) {
  const char* prefix = std::getenv("VESK_TEST_RAISE_AFTER");
  const char* signal_number = std::getenv("VESK_TEST_RAISE_SIGNAL");
  if (descriptor < 0 || (flags & O_CREAT) == 0 || prefix == nullptr || signal_number == nullptr) return;
  const char* slash = std::strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  if (std::strncmp(base, prefix, std::strlen(prefix)) == 0) std::raise(std::atoi(signal_number));
}

// The mode argument, which comes only with O_CREAT or O_TMPFILE.
mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

int open_and_raise(int folder, const char* path, int flags, mode_t mode) {
  const int descriptor = static_cast<int>(::syscall(SYS_openat, folder, path, flags, mode));
  raise_if_named(descriptor, path, flags);
  return descriptor;
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_and_raise(folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_and_raise(folder, path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_and_raise(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_and_raise(AT_FDCWD, path, flags, mode);
}
