// The transforms.json reader on arbitrary bytes: never crashes, and either
// yields images with sizes of at least 1 and finite camera matrices or
// fails with one line and no images.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Cameras.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile file(data, size);
  for (bool ignoreDistortion : {false, true}) {
    std::vector<CModelImage> images(1);
    std::string note, error;
    if (readCameraModel(file.path, ignoreDistortion, &images, &note, &error)) {
      FUZZ_CHECK(!images.empty() && error.empty());
      FUZZ_CHECK(note.find('\n') == std::string::npos);
      for (const CModelImage& image : images) {
        FUZZ_CHECK(image.width >= 1 && image.height >= 1);
        for (const auto& row : image.P) {
          for (double e : row) FUZZ_CHECK(std::isfinite(e));
        }
        FUZZ_CHECK(imageStem(image.name).find('/') == std::string::npos);
      }
    } else {
      FUZZ_CHECK(images.empty());
      FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    }
  }
  return 0;
}
