// The contract every camera-model reader keeps on any input, checked by the
// model fuzzers: either images with sizes of at least 1, finite camera
// matrices and names whose stems hold no '/', or one line of error and no
// images. Any note is one line. Each image's P is the pinhole matrix of its
// camera and its size the camera's; what each CDistortion mode lets through
// is what it promises (kRefuse: pinholes only; kIgnore: no fisheye;
// kRender: every camera that is not a pinhole can be undone over its
// image), the views of a model agree with its images, and the modes agree
// with each other where their promises overlap.

#ifndef FACETRIX_FUZZ_MODELCHECKS_H_
#define FACETRIX_FUZZ_MODELCHECKS_H_

#include <cmath>
#include <cstring>
#include <set>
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

// Whether two cameras hold the same lens, size and pose, bit for bit.
inline bool sameCamera(const CCamera& a, const CCamera& b) {
  return a.model == b.model && a.width == b.width && a.height == b.height &&
         std::memcmp(a.params, b.params, sizeof a.params) == 0 && std::memcmp(a.R, b.R, sizeof a.R) == 0 &&
         std::memcmp(a.t, b.t, sizeof a.t) == 0;
}

// One read of a model in one mode, with its views.
struct CModelRead {
  CDistortion distortion;
  bool read;
  std::vector<CModelImage> images;
  std::string note, error;
};

// Checks a read in `r.distortion`'s mode beyond checkModelRead: each image
// against its camera and against what the mode lets through (each
// distinct camera checked for invertibility once); returns r.read.
inline bool checkModeRead(const CModelRead& r) {
  if (!checkModelRead(r.read, r.images, r.note, r.error)) return false;
  if (r.distortion != CDistortion::kIgnore) FUZZ_CHECK(r.note.empty());
  std::set<std::string> checked;
  for (const CModelImage& image : r.images) {
    const CCamera& camera = image.camera;
    FUZZ_CHECK(camera.width == image.width && camera.height == image.height);
    double P[3][4];
    FUZZ_CHECK(pinholeMatrix(camera, P));
    FUZZ_CHECK(std::memcmp(P, image.P, sizeof P) == 0);
    const bool fisheye = lensModelInfo(camera.model).fisheye;
    if (r.distortion == CDistortion::kRefuse) FUZZ_CHECK(isPinhole(camera));
    if (r.distortion == CDistortion::kIgnore) FUZZ_CHECK(!fisheye);
    if (r.distortion == CDistortion::kRender && !isPinhole(camera)) {
      std::string key(reinterpret_cast<const char*>(camera.params), sizeof camera.params);
      key += std::to_string(int(camera.model)) + " " + std::to_string(camera.width) + " " +
             std::to_string(camera.height);
      std::string why;
      if (checked.insert(key).second) FUZZ_CHECK(checkInvertible(camera, &why));
    }
  }
  return true;
}

// Checks the views expandCameras made of one model (`expanded`: whether it
// succeeded) against the model's read in the same mode: one view per
// image, in order, with its size, P and camera, distorted exactly for
// kRender and a camera that is not a pinhole.
inline void checkViews(const CModelRead& r, bool expanded, const std::vector<CView>& views,
                       const std::string& error) {
  if (!r.read) {
    FUZZ_CHECK(!expanded && error == r.error);
    return;
  }
  std::string why;
  FUZZ_CHECK(expanded == stemsUnique(r.images, &why));
  if (!expanded) {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    return;
  }
  FUZZ_CHECK(views.size() == r.images.size());
  for (size_t i = 0; i < views.size(); ++i) {
    const CView& view = views[i];
    const CModelImage& image = r.images[i];
    FUZZ_CHECK(view.fromModel && view.cameraFile.empty() && view.image == image.name);
    FUZZ_CHECK(view.stem == imageStem(image.name));
    FUZZ_CHECK(view.width == image.width && view.height == image.height);
    FUZZ_CHECK(std::memcmp(view.P, image.P, sizeof view.P) == 0);
    FUZZ_CHECK(sameCamera(view.camera, image.camera));
    FUZZ_CHECK(view.distorted == (r.distortion == CDistortion::kRender && !isPinhole(image.camera)));
  }
}

// Whether two reads gave the same images: names, P and cameras.
inline bool sameImages(const CModelRead& a, const CModelRead& b) {
  if (a.images.size() != b.images.size()) return false;
  for (size_t i = 0; i < a.images.size(); ++i) {
    const CModelImage& x = a.images[i];
    const CModelImage& y = b.images[i];
    if (x.name != y.name || std::memcmp(x.P, y.P, sizeof x.P) != 0 || !sameCamera(x.camera, y.camera)) return false;
  }
  return true;
}

// Checks the three modes' reads of one model against each other: what
// kRefuse reads (pinholes only) the others read the same, without a note;
// what kIgnore reads kRender reads the same or refuses (a lens that cannot
// be undone).
inline void checkModes(const CModelRead& refuse, const CModelRead& ignore, const CModelRead& render) {
  if (refuse.read) {
    FUZZ_CHECK(ignore.read && sameImages(refuse, ignore) && ignore.note.empty());
    FUZZ_CHECK(render.read && sameImages(refuse, render));
  }
  if (ignore.read && render.read) FUZZ_CHECK(sameImages(ignore, render));
}

// Reads the model at `path` in all three modes, expands it into views in
// each, and checks all of the above.
inline void checkModelInAllModes(const std::string& path) {
  CModelRead reads[3];
  const CDistortion modes[3] = {CDistortion::kRefuse, CDistortion::kIgnore, CDistortion::kRender};
  for (int m = 0; m < 3; ++m) {
    CModelRead& r = reads[m];
    r.distortion = modes[m];
    r.images.resize(1);  // the reader must replace what it is given
    r.read = readCameraModel(path, r.distortion, &r.images, &r.note, &r.error);
    checkModeRead(r);
    std::vector<CView> views(1);
    std::vector<std::string> notes;
    std::string error;
    const bool expanded = expandCameras({path}, r.distortion, &views, &notes, &error);
    checkViews(r, expanded, views, error);
    if (expanded) FUZZ_CHECK(notes.size() == (r.note.empty() ? 0u : 1u));
  }
  checkModes(reads[0], reads[1], reads[2]);
}

#endif  // FACETRIX_FUZZ_MODELCHECKS_H_
