// The transforms.json reader on arbitrary bytes: never crashes, and either
// yields images with sizes of at least 1 and finite camera matrices or
// fails with one line and no images.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Cameras.h"
#include "FuzzInput.h"
#include "ModelChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile file(data, size);
  for (bool ignoreDistortion : {false, true}) {
    std::vector<CModelImage> images(1);
    std::string note, error;
    checkModelRead(readCameraModel(file.path, ignoreDistortion, &images, &note, &error), images, note, error);
  }
  return 0;
}
