// Preloaded into a program by huge_heaps_test: each time the program starts
// (each exec), appends one line to the file named by FACETRIX_EXEC_LOG:
// the value of GLIBC_TUNABLES as that start sees it, or "-" when it is not
// set. It changes nothing else.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

__attribute__((constructor)) static void noteStart() {
  const char* log = std::getenv("FACETRIX_EXEC_LOG");
  if (log == nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string line = std::string(tunables != nullptr ? tunables : "-") + "\n";
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}
