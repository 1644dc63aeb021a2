/*
 * Makes the contents of a path available as one NUL-terminated block. read() tries map() first and
 * falls back to readAll() when the file cannot be mapped; whichever succeeds sets data and size.
 * mapped_ stays zero for heap contents, which tells the destructor how to release the block.
 */
#include "FileBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

CFileBytes::~CFileBytes() {
  if (mapped_) {
    ::munmap(const_cast<char*>(data), mapped_);
  } else {
    std::free(heap_);
  }
}

bool CFileBytes::read(const char* path, std::string& why, size_t populateBelow) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  if (statted && S_ISDIR(st.st_mode)) {
    ::close(fd);
    why = std::string("cannot read: ") + std::strerror(EISDIR);
    return false;
  }
  // A file may hold data yet report size 0, as many under /proc do, and mmap refuses a length of
  // 0, so such files go to readAll().
  const bool regular = statted && S_ISREG(st.st_mode) && st.st_size > 0;
  const bool ok = (regular && map(fd, static_cast<size_t>(st.st_size), populateBelow)) ||
                  readAll(fd, regular ? static_cast<size_t>(st.st_size) + 1 : 1 << 16, why);
  ::close(fd);
  return ok;
}

bool CFileBytes::map(int fd, size_t fileSize, size_t populateBelow) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a 5000-byte file leaves 3192 zero bytes after its end; an 8192-byte file
  // leaves none, and data[size] would lie outside the mapping.
  if (fileSize % page == 0) return false;
  const int populate = fileSize < populateBelow ? MAP_POPULATE : 0;
  void* p = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE | populate, fd, 0);
  if (p == MAP_FAILED) return false;
  data = static_cast<const char*>(p);
  size = fileSize;
  mapped_ = fileSize;
  return true;
}

// Reads until the end into a heap buffer that doubles as it fills (pipes
// and devices have no size to go by).
bool CFileBytes::readAll(int fd, size_t capacity, std::string& why) {
  heap_ = static_cast<char*>(std::malloc(capacity));
  if (heap_ == nullptr) {
    why = "cannot read: out of memory";
    return false;
  }
  for (;;) {
    // A read of 0 bytes would look like the end of the file, so the buffer grows before it is
    // full: 4096 bytes in a capacity of 4097 double it to 8194.
    if (size + 1 == capacity) {  // keep one byte for the NUL
      char* grown = capacity > std::numeric_limits<size_t>::max() / 2
                        ? nullptr
                        : static_cast<char*>(std::realloc(heap_, capacity * 2));
      // A failed realloc leaves the old block allocated; heap_ still points to it, so the
      // destructor frees it.
      if (grown == nullptr) {
        why = "cannot read: out of memory";
        return false;
      }
      heap_ = grown;
      capacity *= 2;
    }
    const ssize_t got = ::read(fd, heap_ + size, capacity - 1 - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    size += static_cast<size_t>(got);
  }
  heap_[size] = '\0';
  data = heap_;
  return true;
}
