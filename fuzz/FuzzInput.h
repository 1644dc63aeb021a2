// Hands fuzz input to the readers, which take file paths: the bytes go into
// an anonymous in-memory file, opened again through /proc/self/fd.

#ifndef FACETRIX_FUZZ_FUZZINPUT_H_
#define FACETRIX_FUZZ_FUZZINPUT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

class FuzzFile {
 public:
  FuzzFile(const uint8_t* data, size_t size) {
    fd_ = memfd_create("facetrix-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += size_t(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~FuzzFile() { ::close(fd_); }
  FuzzFile(const FuzzFile&) = delete;
  FuzzFile& operator=(const FuzzFile&) = delete;

  std::string path;

 private:
  int fd_ = -1;
};

// Stops the run when a contract of the code under test does not hold.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) __builtin_trap(); \
  } while (0)

#endif  // FACETRIX_FUZZ_FUZZINPUT_H_
