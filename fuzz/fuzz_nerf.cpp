// The transforms.json reader on arbitrary bytes: never crashes, and either
// yields images with sizes of at least 1 and finite camera matrices or
// fails with one line and no images; in each way of handling distortion,
// with the views made of the file and across the ways, as
// fuzz/ModelChecks.h says. The bytes go into a file named transforms.json
// in a folder of this process's own, since only a name ending in ".json"
// makes a camera argument a model.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "Cameras.h"
#include "ModelChecks.h"

namespace {

std::string& filePath() {
  static std::string path;
  return path;
}

void removeFile() {
  const std::string& path = filePath();
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

std::string file() {
  std::string& path = filePath();
  if (path.empty()) {
    char pattern[] = "/tmp/facetrix-fuzz-nerf-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path = std::string(pattern) + "/transforms.json";
    std::atexit(removeFile);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!out) std::abort();
  }
  checkModelInAllModes(path);
  return 0;
}
