// facetrix-cameras: reads a COLMAP sparse model folder or a NeRF
// transforms.json and writes one facetrix camera file per image,
// OUT-DIR/NAME.txt, NAME the image's name without its extension and with
// its folders joined by '_'.
//
//   facetrix-cameras MODEL OUT-DIR [--ignore-distortion]
//
// Prints one line with the count written on standard error. Exit status:
// 0 when every file was written; 1 when MODEL cannot be read or a file
// cannot be written (one line "facetrix-cameras failed!: why"; on bad input
// nothing is written); 2 for a wrong command line.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Cameras.h"
#include "Facetrix.h"

namespace {

const char* const kUsage = "usage: facetrix-cameras MODEL OUT-DIR [--ignore-distortion]";

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return usage();
  if (argc == 4 && std::strcmp(argv[3], "--ignore-distortion") != 0) return usage();
  const std::string model = argv[1], outDir = argv[2];
  const bool ignoreDistortion = argc == 4;

  std::vector<CModelImage> images;
  std::string note, why;
  if (!readCameraModel(model, ignoreDistortion, &images, &note, &why)) {
    reportFailure("facetrix-cameras", why);
    return 1;
  }
  if (!stemsUnique(images, &why)) {
    reportFailure("facetrix-cameras", model + ": " + why);
    return 1;
  }
  if (!note.empty()) std::fprintf(stderr, "facetrix-cameras: %s\n", note.c_str());
  const std::string base = outDir.empty() || outDir.back() == '/' ? outDir : outDir + "/";
  for (const CModelImage& image : images) {
    if (!writeCameraFile(base + imageStem(image.name) + ".txt", image, &why)) {
      reportFailure("facetrix-cameras", why);
      return 1;
    }
  }
  std::fprintf(stderr, "facetrix-cameras: %s: %zu camera files\n", outDir.c_str(), images.size());
  return 0;
}
