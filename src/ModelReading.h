// What the camera-model readers (src/ColmapModel.cpp, src/NerfModel.cpp)
// and the rest of the cameras unit share: reading a whole file, numbers in
// and out of text, the test of an image name, the one note about ignored
// distortion, what the readers say when they refuse a camera for its lens,
// and turning a camera into a CModelImage. Internal to the cameras
// library; nothing here throws.

#ifndef FACETRIX_MODELREADING_H_
#define FACETRIX_MODELREADING_H_

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "CameraModel.h"
#include "Cameras.h"

// Reads the whole file at `path` into `bytes`. False with one line naming
// the file in `error` ("sparse/cameras.txt: cannot open: No such file or
// directory"; a folder fails as "cannot read: Is a directory").
bool readWholeFile(const std::string& path, std::string* bytes, std::string* error);

// Whether `path` names a regular file, or a folder (following links).
bool isFile(const std::string& path);
bool isFolder(const std::string& path);

// `v` in "%.17g", which reads back to the same double.
std::string exactNumber(double v);

// An integer of type T filling the whole word (decimal, no sign for
// unsigned types, no spaces); false for anything else or out of range.
template <typename T>
bool parseInteger(const std::string& word, T* value) {
  const char* end = word.data() + word.size();
  const auto r = std::from_chars(word.data(), end, *value);
  return r.ec == std::errc() && r.ptr == end;
}

// A finite double (strtod's syntax) filling the whole word.
bool parseDouble(const std::string& word, double* value);

// Whether an image name can name an output: not empty and without control
// characters.
bool nameIsClean(const std::string& name);

// The message of a camera matrix with an entry that is not finite.
extern const char* const kOverflow;

// Builds the CModelImage named `name` of `camera` (its pinhole matrix and
// size). False when the matrix overflows (see pinholeMatrix).
bool modelImage(const CCamera& camera, const std::string& name, CModelImage* image);

// What follows a camera's name when it is refused for non-zero distortion
// (CDistortion::kRefuse): "non-zero distortion, which no camera file holds;
// facetrix-render and the Python module render distorted cameras, or pass
// --ignore-distortion", with `which` (when not empty) after "distortion"
// ("non-zero distortion k1 = 0.5, which ...").
std::string distortionRefused(const std::string& which);

// What follows "model NAME " when a fisheye camera is refused with
// `distortion` (kRefuse or kIgnore, which has no pinhole part to keep):
// "is a fisheye lens, which no camera file holds; facetrix-render and the
// Python module render fisheye cameras", with kIgnore "is a fisheye lens,
// which has no pinhole part to keep; facetrix-render and the Python module
// render fisheye cameras when distortion is not ignored".
std::string fisheyeRefused(CDistortion distortion);

// Whether the cameras of images[i], for each i in `which`, can be rendered
// with CDistortion::kRender: a pinhole, or a camera whose distortion can be
// undone over its image (checkInvertible). The checks run on all the
// processors this process may use (one with tangential terms takes some
// 20 ms, and a model may have a camera per image). False when one cannot,
// with the first such i in the order of `which` in `failed` and
// checkInvertible's reason in `why`.
bool allRenderable(const std::vector<CModelImage>& images, const std::vector<size_t>& which, size_t* failed,
                   std::string* why);

// Collects which cameras had their distortion ignored, for the one note a
// model read gives.
class CDistortionNote {
 public:
  // Counts one camera, `what` naming it ("camera 3, OPENCV", "frame 2").
  void add(const std::string& what);
  // The note for the model at `path`; empty when no camera was added.
  std::string text(const std::string& path) const;

 private:
  size_t count_ = 0;
  std::string first_;
};

#endif  // FACETRIX_MODELREADING_H_
