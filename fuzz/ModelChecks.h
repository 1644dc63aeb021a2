// The contract every camera-model reader keeps on any input, checked by the
// model fuzzers: either images with sizes of at least 1, finite camera
// matrices and names whose stems hold no '/', or one line of error and no
// images. Any note is one line.

#ifndef FACETRIX_FUZZ_MODELCHECKS_H_
#define FACETRIX_FUZZ_MODELCHECKS_H_

#include <cmath>
#include <string>
#include <vector>

#include "Cameras.h"
#include "FuzzInput.h"

// Checks what readCameraModel returned (`read`) and handed back; returns
// `read`.
inline bool checkModelRead(bool read, const std::vector<CModelImage>& images, const std::string& note,
                           const std::string& error) {
  if (read) {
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
  return read;
}

#endif  // FACETRIX_FUZZ_MODELCHECKS_H_
