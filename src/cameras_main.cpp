// facetrix-cameras: reads a COLMAP sparse model folder or a NeRF
// transforms.json and writes one facetrix camera file per image,
// OUT-DIR/NAME.txt, NAME the image's name without its extension and with
// its folders joined by '_'.
//
//   facetrix-cameras [--ignore-distortion] MODEL OUT-DIR
//
// The option may come anywhere on the line (see --help, parsed by CLI11).
// Prints one line with the count written on standard error. Exit status:
// 0 when every file was written, or after --help or --version; 1 when
// MODEL cannot be read or a file cannot be written (one line
// "facetrix-cameras failed!: why"; on bad input nothing is written); 2 for
// a wrong command line (one line, see Usage.h).

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "Cameras.h"
#include "Facetrix.h"
#include "Usage.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes one camera file of facetrix(1) per image of MODEL, OUT-DIR/NAME.txt, NAME the image's name "
               "without its extension and with its folders joined by '_'; prints the count written on standard "
               "error.",
               "facetrix-cameras"};
  std::string model, outDir;
  bool ignoreDistortion = false;
  app.add_option("MODEL", model, "a COLMAP sparse model folder (cameras.bin and images.bin, or cameras.txt and "
                                 "images.txt) or a NeRF transforms.json")
      ->required();
  app.add_option("OUT-DIR", outDir, "the folder to write into (it must exist)")->required();
  app.add_flag("--ignore-distortion", ignoreDistortion, "use the pinhole part of distorted cameras, which are "
                                                        "refused without it (fisheye ones always are)");
  int status = 0;
  if (!parseCommandLine(app, argc, argv, &status)) return status;

  std::vector<CModelImage> images;
  std::string note, why;
  // A camera file holds one P: distorted cameras are refused, or kept by
  // their pinhole part.
  if (!readCameraModel(model, ignoreDistortion ? CDistortion::kIgnore : CDistortion::kRefuse, &images, &note,
                       &why)) {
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
