// The COLMAP model readers on arbitrary bytes: never crash or read past the
// end, and either yield images with sizes of at least 1 and finite camera
// matrices or fail with one line and no images; in each way of handling
// distortion, with the views made of the model and across the ways, as
// fuzz/ModelChecks.h says.
//
// Input: byte 0 picks the form (even: text, odd: binary), bytes 1 and 2 are
// the length of the cameras file (little-endian, cut to what is there), the
// images file is the rest. Both go into a folder of this process's own.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Cameras.h"
#include "ModelChecks.h"

namespace {

std::string& folderPath() {
  static std::string path;
  return path;
}

void removeFolder() {
  const std::string& dir = folderPath();
  for (const char* name : {"/cameras.txt", "/images.txt", "/cameras.bin", "/images.bin"}) {
    ::unlink((dir + name).c_str());
  }
  ::rmdir(dir.c_str());
}

std::string folder() {
  std::string& path = folderPath();
  if (path.empty()) {
    char pattern[] = "/tmp/facetrix-fuzz-colmap-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
    std::atexit(removeFolder);
  }
  return path;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool binary = data[0] & 1;
  size_t camerasSize = size_t(data[1]) | size_t(data[2]) << 8;
  if (camerasSize > size - 3) camerasSize = size - 3;
  const std::string dir = folder();
  const char* other[2] = {"/cameras.bin", "/images.bin"};
  const char* mine[2] = {"/cameras.txt", "/images.txt"};
  if (binary) std::swap(other, mine);
  for (const char* name : other) ::unlink((dir + name).c_str());
  put(dir + mine[0], data + 3, camerasSize);
  put(dir + mine[1], data + 3 + camerasSize, size - 3 - camerasSize);

  checkModelInAllModes(dir);
  return 0;
}
