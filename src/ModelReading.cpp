#include "ModelReading.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "InParallel.h"

bool readWholeFile(const std::string& path, std::string* bytes, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = path + ": cannot read: " + std::strerror(EISDIR);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // In one read when the size is known (a regular file), else in pieces.
  bytes->clear();
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes->resize(size_t(st.st_size));
    in.read(bytes->data(), std::streamsize(bytes->size()));
    bytes->resize(size_t(in.gcount()));
  }
  if (!in.bad() && !in.eof()) {
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes->append(chunk, size_t(in.gcount()));
  }
  if (in.bad()) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string exactNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

bool parseDouble(const std::string& word, double* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size() && std::isfinite(*value);
}

bool nameIsClean(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

const char* const kOverflow = "the camera matrix overflows (numbers too large)";

bool modelImage(const CCamera& camera, const std::string& name, CModelImage* image) {
  image->name = name;
  image->camera = camera;
  if (!pinholeMatrix(camera, image->P)) return false;
  image->width = camera.width;
  image->height = camera.height;
  return true;
}

std::string distortionRefused(const std::string& which) {
  return "non-zero distortion" + (which.empty() ? std::string() : " " + which) +
         ", which no camera file holds; facetrix-render and the Python module render distorted cameras, or pass "
         "--ignore-distortion";
}

std::string fisheyeRefused(CDistortion distortion) {
  return distortion == CDistortion::kIgnore
             ? "is a fisheye lens, which has no pinhole part to keep; facetrix-render and the Python module render "
               "fisheye cameras when distortion is not ignored"
             : "is a fisheye lens, which no camera file holds; facetrix-render and the Python module render fisheye "
               "cameras";
}

bool allRenderable(const std::vector<CModelImage>& images, const std::vector<size_t>& which, size_t* failed,
                   std::string* why) {
  std::vector<std::string> reasons(which.size());
  std::vector<char> ok(which.size(), 1);
  inParallel(coresAvailable(), which.size(), [&](size_t k) {
    const CCamera& camera = images[which[k]].camera;
    ok[k] = isPinhole(camera) || checkInvertible(camera, &reasons[k]);
  });
  for (size_t k = 0; k < which.size(); ++k) {
    if (ok[k]) continue;
    *failed = which[k];
    *why = reasons[k];
    return false;
  }
  return true;
}

void CDistortionNote::add(const std::string& what) {
  if (count_++ == 0) first_ = what;
}

std::string CDistortionNote::text(const std::string& path) const {
  if (count_ == 0) return std::string();
  return path + ": ignoring the lens distortion of " + std::to_string(count_) +
         (count_ == 1 ? " camera" : " cameras") + " (" + first_ + (count_ > 1 ? ", ..." : "") +
         "): their ID maps are those of the pinhole part";
}
