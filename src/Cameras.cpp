#include "Cameras.h"

#include <cstring>
#include <map>

#include "ColmapModel.h"
#include "ModelReading.h"
#include "NerfModel.h"

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string fileStem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last extension goes: a/b.c.png gives b.c. A leading dot does not start an extension,
  // so .hidden stays whole.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

bool isCameraModel(const std::string& path) { return isFolder(path) || endsWith(path, ".json"); }

bool readCameraModel(const std::string& path, CDistortion distortion, std::vector<CModelImage>* images,
                     std::string* note, std::string* error) {
  images->clear();
  std::string ignored, why;
  const bool ok = isFolder(path) ? readColmap(path, distortion, images, &ignored, &why)
                                 : readNerf(path, distortion, images, &ignored, &why);
  if (note) *note = ok ? ignored : std::string();
  if (!ok) {
    images->clear();
    if (error) *error = why;
  }
  return ok;
}

std::string imageStem(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // Folders become part of the name, so images of the same name in different folders stay apart:
    // ./cam0/img.1.png becomes cam0_img.1. Empty parts and single dots are dropped, and only the
    // last part loses its extension.
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::string();
  parts.back() = fileStem(parts.back());
  std::string stem = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) stem += "_" + parts[i];
  return stem;
}

bool stemsUnique(const std::vector<CModelImage>& images, std::string* error) {
  std::map<std::string, const std::string*> taken;
  for (const CModelImage& image : images) {
    const std::string stem = imageStem(image.name);
    // On a clash emplace returns the entry already there, whose value is the name of the earlier
    // image for the message. Different names can clash: a/b.png and a_b.png both become a_b, and
    // x.png and x.jpg both x. The map keeps pointers into images, which must not change meanwhile.
    const auto found = taken.emplace(stem, &image.name);
    if (stem.empty() || !found.second) {
      if (error) {
        *error = stem.empty() ? "image " + image.name + " has no name to write to"
                              : "images " + *found.first->second + " and " + image.name + " would both be named " +
                                    stem;
      }
      return false;
    }
  }
  return true;
}

bool expandCameras(const std::vector<std::string>& arguments, CDistortion distortion, std::vector<CView>* views,
                   std::vector<std::string>* notes, std::string* error) {
  views->clear();
  for (const std::string& argument : arguments) {
    if (!isCameraModel(argument)) {
      CView view;
      view.label = argument;
      view.stem = fileStem(argument);
      view.cameraFile = argument;
      view.fromModel = false;
      view.distorted = false;
      view.width = view.height = 0;
      views->push_back(view);
      continue;
    }
    std::vector<CModelImage> images;
    std::string note, why;
    if (!readCameraModel(argument, distortion, &images, &note, error)) return false;
    if (!stemsUnique(images, &why)) {
      *error = argument + ": " + why;
      return false;
    }
    if (!note.empty() && notes) notes->push_back(note);
    for (const CModelImage& image : images) {
      CView view;
      view.label = argument + ": " + image.name;
      view.stem = imageStem(image.name);
      view.image = image.name;
      view.fromModel = true;
      view.width = image.width;
      view.height = image.height;
      std::memcpy(view.P, image.P, sizeof view.P);
      view.distorted = distortion == CDistortion::kRender && !isPinhole(image.camera);
      view.camera = image.camera;
      views->push_back(std::move(view));
    }
  }
  return true;
}

bool parseShard(const std::string& text, uint32_t* k, uint32_t* n) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint32_t a = 0, b = 0;
  // k counts from 0, so n = 4 allows 0/4 to 3/4, while 4/4 and 1/0 fail. A second slash stays in
  // the second half and fails as a number. The outputs are written only on success.
  if (!parseInteger(text.substr(0, slash), &a) || !parseInteger(text.substr(slash + 1), &b) || b == 0 || a >= b) {
    return false;
  }
  *k = a;
  *n = b;
  return true;
}
