// Preloaded into a run of vesk by the tests: a rename that vesk makes with renameat or renameat2,
// whose old name (its last component) matches one of the space-separated patterns in
// $VESK_TEST_FAIL_RENAMES, fails with EIO and moves nothing, as if the disk had failed at that
// moment. A pattern matches the names that begin with it, "?" standing for any one character; one
// that ends in "$" matches only a whole name.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool matches(const char* name, const char* pattern, size_t length) {
  const bool whole = length > 0 && pattern[length - 1] == '$';
  if (whole) --length;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || (pattern[i] != '?' && pattern[i] != name[i])) return false;
  }
  return !whole || name[length] == '\0';
}

bool fails(const char* old_name) {
  const char* patterns = std::getenv("VESK_TEST_FAIL_RENAMES");
  if (patterns == nullptr) return false;
  const char* slash = std::strrchr(old_name, '/');
  const char* base = slash == nullptr ? old_name : slash + 1;
  for (const char* at = patterns; *at != '\0';) {
    const size_t length = std::strcspn(at, " ");
    if (length > 0 && matches(base, at, length)) return true;
    at += length;
    if (*at == ' ') ++at;
  }
  return false;
}

}  // namespace

extern "C" int renameat(int old_folder, const char* old_name, int new_folder, const char* new_name) {
  if (fails(old_name)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, old_folder, old_name, new_folder, new_name, 0));
}

extern "C" int renameat2(int old_folder, const char* old_name, int new_folder, const char* new_name,
                         unsigned int flags) {
  if (fails(old_name)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, old_folder, old_name, new_folder, new_name, flags));
}
