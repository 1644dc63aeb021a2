#include "HugeHeaps.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace {

constexpr char kTunable[] = "glibc.malloc.hugetlb";

#if defined(__GLIBC__)
// Whether the malloc this program calls is glibc's own, which alone reads
// the tunable.
bool glibcMalloc() {
  void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
  if (libc == nullptr) return false;
  void* own = ::dlsym(libc, "malloc");
  ::dlclose(libc);
  return own != nullptr && own == reinterpret_cast<void*>(&::malloc);
}

#endif

}  // namespace

bool hugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(in, modes) &&
         (modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos);
}

std::string hugeHeapTunables(const char* current) {
  const std::string now = current != nullptr ? current : "";
  // Tunables are name=value pairs separated by colons.
  for (size_t at = 0; at <= now.size();) {
    const size_t end = std::min(now.find(':', at), now.size());
    const std::string pair = now.substr(at, end - at);
    if (pair.compare(0, sizeof kTunable - 1, kTunable) == 0 &&
        (pair.size() == sizeof kTunable - 1 || pair[sizeof kTunable - 1] == '=')) {
      return std::string();
    }
    at = end + 1;
  }
  const std::string ask = std::string(kTunable) + "=1";
  return now.empty() ? ask : now + ":" + ask;
}

void relaunchWithHugeHeaps(char** argv) {
#if defined(__GLIBC__)
  // Set for the second start alone, so that no start is ever made a third
  // time, even where something took GLIBC_TUNABLES out of the environment.
  constexpr char kStarted[] = "FACETRIX_STARTED_AGAIN";
  if (std::getenv(kStarted) != nullptr) {
    ::unsetenv(kStarted);
    return;
  }
  if (argv == nullptr || argv[0] == nullptr || ::getauxval(AT_SECURE) != 0) return;
  if (!glibcMalloc() || !hugePagesOffered()) return;
  const char* before = std::getenv("GLIBC_TUNABLES");
  const std::string old = before != nullptr ? before : "";
  const std::string tunables = hugeHeapTunables(before);
  if (tunables.empty()) return;
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  if (::setenv(kStarted, "1", 1) == 0) ::execv("/proc/self/exe", argv);
  // Not started again: the environment as it was.
  ::unsetenv(kStarted);
  if (before != nullptr) {
    ::setenv("GLIBC_TUNABLES", old.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
#else
  (void)argv;
#endif
}
