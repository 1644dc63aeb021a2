// CFileBytes holds the bytes of a whole file followed by a NUL, the form in
// which every mesh reader parses: the NUL lets scanning loops stop at the
// end without a bounds test. A regular file is mapped where its last page
// has room for the NUL (the kernel fills the rest of that page with zeros);
// anything else (pipes, devices, files of whole pages) is read into the
// heap. The bytes are released with the object; it cannot be copied.

#ifndef FACETRIX_FILEBYTES_H_
#define FACETRIX_FILEBYTES_H_

#include <cstddef>
#include <string>

class CFileBytes {
 public:
  CFileBytes() = default;
  CFileBytes(const CFileBytes&) = delete;
  CFileBytes& operator=(const CFileBytes&) = delete;
  ~CFileBytes();

  // Reads the file at `path`, once per object. On failure returns false and
  // stores the reason, without the path ("cannot open: No such file or
  // directory", "cannot read: Is a directory", "cannot read: out of
  // memory"), in `why`. A mapped file smaller than `populateBelow` bytes is
  // read ahead at once; a larger one is left for the threads that parse it
  // to fault in side by side.
  bool read(const char* path, std::string& why, size_t populateBelow);

  // The file's bytes, data[size] == '\0'; null and 0 before a read.
  const char* data = nullptr;
  size_t size = 0;

 private:
  bool map(int fd, size_t fileSize, size_t populateBelow);
  bool readAll(int fd, size_t capacity, std::string& why);

  char* heap_ = nullptr;
  size_t mapped_ = 0;
};

#endif  // FACETRIX_FILEBYTES_H_
