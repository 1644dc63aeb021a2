#include "Cameras.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "Replace.h"

namespace {

using nlohmann::json;

// The camera models COLMAP knows, by their id. Models with one focal length
// hold f, cx, cy first; the others fx, fy, cx, cy. The remaining parameters
// are distortion.
struct ColmapModel {
  int id;
  const char* name;
  int params;
  bool oneFocal;
  bool perspective;  // false for the fisheye models
};

const ColmapModel kColmapModels[] = {
    {0, "SIMPLE_PINHOLE", 3, true, true},
    {1, "PINHOLE", 4, false, true},
    {2, "SIMPLE_RADIAL", 4, true, true},
    {3, "RADIAL", 5, true, true},
    {4, "OPENCV", 8, false, true},
    {5, "OPENCV_FISHEYE", 8, false, false},
    {6, "FULL_OPENCV", 12, false, true},
    {7, "FOV", 5, false, true},
    {8, "SIMPLE_RADIAL_FISHEYE", 4, true, false},
    {9, "RADIAL_FISHEYE", 5, true, false},
    {10, "THIN_PRISM_FISHEYE", 12, false, false},
    {11, "RAD_TAN_THIN_PRISM_FISHEYE", 16, false, false},
};

const ColmapModel* modelById(int64_t id) {
  for (const ColmapModel& m : kColmapModels) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const ColmapModel* modelByName(const std::string& name) {
  for (const ColmapModel& m : kColmapModels) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Pinhole intrinsics in the model's own pixel convention (centre of the
// top-left pixel at (0.5, 0.5)).
struct Intrinsics {
  int32_t width = 0, height = 0;
  double fx = 0, fy = 0, cx = 0, cy = 0;
  bool distorted = false;  // non-zero distortion, kept only when ignoring it
  const char* model = "";  // the model's name, for messages
};

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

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

// Rotation of a quaternion (w, x, y, z), normalised first; false for a zero
// or non-finite length.
bool quaternionRotation(const double q[4], double R[3][3]) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n > 0) || !std::isfinite(n)) return false;
  const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  R[0][0] = 1 - 2 * (y * y + z * z);
  R[0][1] = 2 * (x * y - w * z);
  R[0][2] = 2 * (x * z + w * y);
  R[1][0] = 2 * (x * y + w * z);
  R[1][1] = 1 - 2 * (x * x + z * z);
  R[1][2] = 2 * (y * z - w * x);
  R[2][0] = 2 * (x * z - w * y);
  R[2][1] = 2 * (y * z + w * x);
  R[2][2] = 1 - 2 * (x * x + y * y);
  return true;
}

// P = K [R | t] with the principal point moved by half a pixel. False when
// an entry overflows.
bool buildCamera(const Intrinsics& k, const double R[3][3], const double t[3], CModelImage* image) {
  const double K[3][3] = {{k.fx, 0, k.cx - 0.5}, {0, k.fy, k.cy - 0.5}, {0, 0, 1}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      double s = 0;
      for (int i = 0; i < 3; ++i) s += K[r][i] * (c < 3 ? R[i][c] : t[i]);
      image->P[r][c] = s;
      if (!std::isfinite(s)) return false;
    }
  }
  image->width = k.width;
  image->height = k.height;
  return true;
}

const char* const kOverflow = "the camera matrix overflows (numbers too large)";

bool nameIsClean(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Collects which cameras had their distortion ignored, for the one note.
class DistortionNote {
 public:
  void add(const std::string& what) {
    if (count_++ == 0) first_ = what;
  }
  std::string text(const std::string& path) const {
    if (count_ == 0) return std::string();
    return path + ": ignoring the lens distortion of " + std::to_string(count_) +
           (count_ == 1 ? " camera" : " cameras") + " (" + first_ + (count_ > 1 ? ", ..." : "") +
           "): their ID maps are those of the pinhole part";
  }

 private:
  size_t count_ = 0;
  std::string first_;
};

// Turns a COLMAP camera into intrinsics, refusing non-perspective models.
bool colmapIntrinsics(const ColmapModel& model, uint64_t width, uint64_t height, const std::vector<double>& p,
                      const std::string& where, Intrinsics* k, std::string* error) {
  const uint64_t largest = uint64_t(std::numeric_limits<int32_t>::max());
  if (width < 1 || height < 1 || width > largest || height > largest) {
    *error = where + ": image size " + std::to_string(width) + " " + std::to_string(height) +
             " is not from 1 to 2147483647";
    return false;
  }
  for (double v : p) {
    if (!std::isfinite(v)) {
      *error = where + ": parameter " + number(v) + " is not a finite number";
      return false;
    }
  }
  if (!model.perspective) {
    *error = where + ": model " + model.name +
             " is not a pinhole camera; undistort the images first (colmap image_undistorter writes a PINHOLE model)";
    return false;
  }
  k->width = int32_t(width);
  k->height = int32_t(height);
  k->model = model.name;
  const size_t first = model.oneFocal ? 3 : 4;
  k->fx = p[0];
  k->fy = model.oneFocal ? p[0] : p[1];
  k->cx = p[first - 2];
  k->cy = p[first - 1];
  // Whether that matters is decided for the cameras that images use.
  for (size_t i = first; i < p.size(); ++i) k->distorted |= p[i] != 0;
  return true;
}

// ---- COLMAP binary -----------------------------------------------------

// Little-endian reads of a byte buffer that never pass its end.
class ByteReader {
 public:
  explicit ByteReader(const std::string& bytes) : data_(bytes.data()), size_(bytes.size()) {}

  template <typename T>
  bool read(T* value) {
    if (size_ - pos_ < sizeof(T)) return false;
    std::memcpy(value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool readString(std::string* s) {
    const void* end = std::memchr(data_ + pos_, '\0', size_ - pos_);
    if (end == nullptr) return false;
    const size_t n = size_t(static_cast<const char*>(end) - (data_ + pos_));
    s->assign(data_ + pos_, n);
    pos_ += n + 1;
    return true;
  }
  bool skip(uint64_t count, uint64_t each) {
    if (each != 0 && count > (size_ - pos_) / each) return false;
    pos_ += size_t(count * each);
    return true;
  }
  size_t left() const { return size_ - pos_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

static_assert(std::numeric_limits<double>::is_iec559, "COLMAP's binary files hold IEEE doubles");

struct ColmapImage {
  uint32_t id;
  uint32_t cameraId;
  double q[4], t[3];
  std::string name;
};

bool readColmapBinaryCameras(const std::string& path, std::map<uint32_t, Intrinsics>* cameras,
                             std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  ByteReader in(bytes);
  uint64_t count = 0;
  if (!in.read(&count)) {
    *error = path + ": truncated: no camera count";
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = path + ": camera " + std::to_string(i + 1) + " of " + std::to_string(count);
    uint32_t id = 0;
    int32_t modelId = 0;
    uint64_t width = 0, height = 0;
    if (!in.read(&id) || !in.read(&modelId) || !in.read(&width) || !in.read(&height)) {
      *error = where + ": truncated";
      return false;
    }
    const ColmapModel* model = modelById(modelId);
    if (model == nullptr) {
      *error = where + " (id " + std::to_string(id) + "): unknown camera model id " + std::to_string(modelId);
      return false;
    }
    std::vector<double> p(size_t(model->params));
    for (double& v : p) {
      if (!in.read(&v)) {
        *error = where + ": truncated";
        return false;
      }
    }
    Intrinsics k;
    if (!colmapIntrinsics(*model, width, height, p, where + " (id " + std::to_string(id) + ")", &k, error)) {
      return false;
    }
    if (!cameras->emplace(id, k).second) {
      *error = where + ": a second camera with id " + std::to_string(id);
      return false;
    }
  }
  if (in.left() != 0) {
    *error = path + ": " + std::to_string(in.left()) + " bytes after the last of " + std::to_string(count) +
             " cameras";
    return false;
  }
  return true;
}

bool readColmapBinaryImages(const std::string& path, std::vector<ColmapImage>* images, std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  ByteReader in(bytes);
  uint64_t count = 0;
  if (!in.read(&count)) {
    *error = path + ": truncated: no image count";
    return false;
  }
  // An image takes at least 4 + 56 + 4 + 1 + 8 bytes.
  images->reserve(size_t(std::min<uint64_t>(count, in.left() / 73)));
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = path + ": image " + std::to_string(i + 1) + " of " + std::to_string(count);
    ColmapImage image;
    bool ok = in.read(&image.id);
    for (double& v : image.q) ok = ok && in.read(&v);
    for (double& v : image.t) ok = ok && in.read(&v);
    ok = ok && in.read(&image.cameraId) && in.readString(&image.name);
    uint64_t points = 0;
    ok = ok && in.read(&points) && in.skip(points, 24);  // x, y, point3D_id
    if (!ok) {
      *error = where + ": truncated";
      return false;
    }
    images->push_back(std::move(image));
  }
  if (in.left() != 0) {
    *error = path + ": " + std::to_string(in.left()) + " bytes after the last of " + std::to_string(count) +
             " images";
    return false;
  }
  return true;
}

// ---- COLMAP text -------------------------------------------------------

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string trim(const std::string& s) {
  const char* space = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(space);
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

template <typename T>
bool parseInteger(const std::string& word, T* value) {
  const char* end = word.data() + word.size();
  const auto r = std::from_chars(word.data(), end, *value);
  return r.ec == std::errc() && r.ptr == end;
}

// A finite double filling the whole word.
bool parseDouble(const std::string& word, double* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size() && std::isfinite(*value);
}

// The lines of a text file with their 1-based numbers, comments and blank
// lines included.
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool readColmapTextCameras(const std::string& path, std::map<uint32_t, Intrinsics>* cameras, std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text, error)) return false;
  const std::vector<std::string> lines = textLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string line = trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ": line " + std::to_string(n + 1);
    const std::vector<std::string> w = words(line);
    uint32_t id = 0;
    uint64_t width = 0, height = 0;
    if (w.size() < 4 || !parseInteger(w[0], &id) || !parseInteger(w[2], &width) || !parseInteger(w[3], &height)) {
      *error = where + ": expected CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]";
      return false;
    }
    const ColmapModel* model = modelByName(w[1]);
    if (model == nullptr) {
      *error = where + ": unknown camera model " + w[1];
      return false;
    }
    if (w.size() != 4 + size_t(model->params)) {
      *error = where + ": model " + model->name + " takes " + std::to_string(model->params) + " parameters, not " +
               std::to_string(w.size() - 4);
      return false;
    }
    std::vector<double> p(size_t(model->params));
    for (size_t i = 0; i < p.size(); ++i) {
      if (!parseDouble(w[4 + i], &p[i])) {
        *error = where + ": parameter " + std::to_string(i + 1) + " is not a finite number: " + w[4 + i];
        return false;
      }
    }
    Intrinsics k;
    if (!colmapIntrinsics(*model, width, height, p, where + " (camera " + std::to_string(id) + ")", &k, error)) {
      return false;
    }
    if (!cameras->emplace(id, k).second) {
      *error = where + ": a second camera with id " + std::to_string(id);
      return false;
    }
  }
  return true;
}

bool readColmapTextImages(const std::string& path, std::vector<ColmapImage>* images, std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text, error)) return false;
  const std::vector<std::string> lines = textLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string line = trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ": line " + std::to_string(n + 1);
    // IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME; the name is the rest of
    // the line.
    std::vector<std::string> w = words(line);
    ColmapImage image;
    bool ok = w.size() >= 10 && parseInteger(w[0], &image.id) && parseInteger(w[8], &image.cameraId);
    for (int i = 0; ok && i < 4; ++i) ok = parseDouble(w[1 + i], &image.q[i]);
    for (int i = 0; ok && i < 3; ++i) ok = parseDouble(w[5 + i], &image.t[i]);
    if (!ok) {
      *error = where + ": expected IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, with finite numbers";
      return false;
    }
    size_t at = 0;
    for (int i = 0; i < 9; ++i) at = line.find(w[i], at) + w[i].size();
    image.name = trim(line.substr(at));
    images->push_back(std::move(image));
    ++n;  // the line of 2D points that follows belongs to this image (it may be empty)
  }
  return true;
}

bool readColmap(const std::string& folder, bool ignoreDistortion, std::vector<CModelImage>* out, std::string* note,
                std::string* error) {
  std::map<uint32_t, Intrinsics> cameras;
  std::vector<ColmapImage> images;
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string camerasFile;
  if (isFile(base + "cameras.bin") && isFile(base + "images.bin")) {
    camerasFile = base + "cameras.bin";
    if (!readColmapBinaryCameras(camerasFile, &cameras, error) ||
        !readColmapBinaryImages(base + "images.bin", &images, error)) {
      return false;
    }
  } else if (isFile(base + "cameras.txt") && isFile(base + "images.txt")) {
    camerasFile = base + "cameras.txt";
    if (!readColmapTextCameras(camerasFile, &cameras, error) ||
        !readColmapTextImages(base + "images.txt", &images, error)) {
      return false;
    }
  } else {
    *error = folder + ": no COLMAP model here (cameras.bin and images.bin, or cameras.txt and images.txt)";
    // COLMAP's mapper writes its models into numbered folders below.
    if (isFile(base + "0/cameras.bin") || isFile(base + "0/cameras.txt")) *error += "; the first model is in " + base + "0";
    return false;
  }
  const std::string imagesFile = camerasFile.substr(0, camerasFile.size() - 11) + "images" +
                                 camerasFile.substr(camerasFile.size() - 4);
  if (images.empty()) {
    *error = imagesFile + ": no images";
    return false;
  }
  std::sort(images.begin(), images.end(),
            [](const ColmapImage& a, const ColmapImage& b) { return a.id < b.id; });
  DistortionNote ignored;
  std::map<uint32_t, bool> noted;
  out->reserve(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const ColmapImage& image = images[i];
    const std::string where = imagesFile + ": image " + std::to_string(image.id);
    if (i > 0 && images[i - 1].id == image.id) {
      *error = where + ": a second image with this id";
      return false;
    }
    if (!nameIsClean(image.name)) {
      *error = where + ": the name is empty or holds a control character";
      return false;
    }
    const auto camera = cameras.find(image.cameraId);
    if (camera == cameras.end()) {
      *error = where + " (" + image.name + "): no camera has id " + std::to_string(image.cameraId);
      return false;
    }
    double R[3][3];
    bool finite = true;
    for (double v : image.q) finite &= std::isfinite(v);
    for (double v : image.t) finite &= std::isfinite(v);
    if (!finite) {
      *error = where + " (" + image.name + "): the pose holds a NaN or infinite number";
      return false;
    }
    if (!quaternionRotation(image.q, R)) {
      *error = where + " (" + image.name + "): the quaternion has zero length, so it is no rotation";
      return false;
    }
    const Intrinsics& k = camera->second;
    if (k.distorted) {
      if (!ignoreDistortion) {
        *error = camerasFile + ": camera " + std::to_string(image.cameraId) + " (" + k.model +
                 "): non-zero distortion, which no pinhole camera matrix holds; undistort the images first "
                 "(colmap image_undistorter writes a PINHOLE model), or pass --ignore-distortion";
        return false;
      }
      if (noted.emplace(image.cameraId, true).second) ignored.add("camera " + std::to_string(image.cameraId) + ", " + k.model);
    }
    CModelImage built;
    built.name = image.name;
    if (!buildCamera(k, R, image.t, &built)) {
      *error = where + " (" + image.name + "): " + kOverflow;
      return false;
    }
    out->push_back(std::move(built));
  }
  *note = ignored.text(camerasFile);
  return true;
}

// ---- NeRF transforms.json ---------------------------------------------

// The member `key` of `object`, or null when absent or `object` is not an
// object.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number from the frame, else from the file's top level. 0: absent;
// 1: found; -1: present but not a finite number.
int nerfNumber(const json& frame, const json& top, const char* key, double* value) {
  const json* j = member(frame, key);
  if (j == nullptr) j = member(top, key);
  if (j == nullptr) return 0;
  if (!j->is_number()) return -1;
  *value = j->get<double>();
  return std::isfinite(*value) ? 1 : -1;
}

bool nerfIntrinsics(const json& frame, const json& top, const std::string& where, bool ignoreDistortion,
                    Intrinsics* k, std::string* error) {
  auto get = [&](const char* key, double* value, bool required) {
    const int found = nerfNumber(frame, top, key, value);
    if (found == 1 || (found == 0 && !required)) return found;
    *error = where + ": " + key + (found == 0 ? " is missing" : " is not a finite number");
    return -1;
  };
  double w = 0, h = 0;
  if (get("w", &w, true) < 0 || get("h", &h, true) < 0) return false;
  if (!(w >= 1 && h >= 1 && w <= 2147483647.0 && h <= 2147483647.0 && w == std::floor(w) && h == std::floor(h))) {
    *error = where + ": image size w " + number(w) + " h " + number(h) + " is not whole numbers from 1 to 2147483647";
    return false;
  }
  k->width = int32_t(w);
  k->height = int32_t(h);
  const json* modelName = member(frame, "camera_model");
  if (modelName == nullptr) modelName = member(top, "camera_model");
  if (modelName != nullptr) {
    const std::string name = modelName->is_string() ? modelName->get<std::string>() : std::string();
    if (name != "OPENCV" && name != "PINHOLE" && name != "SIMPLE_PINHOLE") {
      *error = where + ": camera_model " + (modelName->is_string() ? name : modelName->dump()) +
               " is not a pinhole camera; undistort the images first";
      return false;
    }
  }
  double angle = 0;
  int fx = get("fl_x", &k->fx, false);
  if (fx < 0) return false;
  if (fx == 0) {
    const int a = get("camera_angle_x", &angle, false);
    if (a < 0) return false;
    if (a == 0) {
      *error = where + ": neither fl_x nor camera_angle_x is given";
      return false;
    }
    k->fx = 0.5 * w / std::tan(0.5 * angle);
  }
  int fy = get("fl_y", &k->fy, false);
  if (fy < 0) return false;
  if (fy == 0) {
    const int a = get("camera_angle_y", &angle, false);
    if (a < 0) return false;
    k->fy = a == 1 ? 0.5 * h / std::tan(0.5 * angle) : k->fx;
  }
  if (!std::isfinite(k->fx) || !std::isfinite(k->fy) || k->fx == 0 || k->fy == 0) {
    *error = where + ": the focal length is zero or not finite";
    return false;
  }
  k->cx = w / 2;
  k->cy = h / 2;
  if (get("cx", &k->cx, false) < 0 || get("cy", &k->cy, false) < 0) return false;
  for (const char* key : {"k1", "k2", "k3", "k4", "p1", "p2"}) {
    double v = 0;
    if (get(key, &v, false) < 0) return false;
    if (v != 0 && !ignoreDistortion) {
      *error = where + ": non-zero distortion " + key + " = " + number(v) +
               ", which no pinhole camera matrix holds; undistort the images first, or pass --ignore-distortion";
      return false;
    }
    k->distorted |= v != 0;
  }
  return true;
}

// camera-to-world (OpenGL axes) to facetrix's world-to-camera R, t.
bool nerfPose(const json& frame, const std::string& where, double R[3][3], double t[3], std::string* error) {
  const json* m = member(frame, "transform_matrix");
  double C[4][4];
  bool ok = m != nullptr && m->is_array() && (m->size() == 4 || m->size() == 3);
  for (size_t r = 0; ok && r < m->size(); ++r) {
    const json& row = (*m)[r];
    ok = row.is_array() && row.size() == 4;
    for (size_t c = 0; ok && c < 4; ++c) {
      ok = row[c].is_number();
      if (ok) C[r][c] = row[c].get<double>();
      ok = ok && std::isfinite(C[r][c]);
    }
  }
  if (!ok) {
    *error = where + ": transform_matrix is not 4 rows of 4 finite numbers";
    return false;
  }
  // The rotation part must be one (a scale or a mirror would change the
  // picture in ways no camera matrix of this form describes), and a fourth
  // row must be 0 0 0 1.
  double worst = 0;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      double dot = 0;
      for (int i = 0; i < 3; ++i) dot += C[i][a] * C[i][b];
      worst = std::max(worst, std::fabs(dot - (a == b ? 1.0 : 0.0)));
    }
  }
  const double det = C[0][0] * (C[1][1] * C[2][2] - C[1][2] * C[2][1]) -
                     C[0][1] * (C[1][0] * C[2][2] - C[1][2] * C[2][0]) +
                     C[0][2] * (C[1][0] * C[2][1] - C[1][1] * C[2][0]);
  if (m->size() == 4) {
    for (int c = 0; c < 4; ++c) worst = std::max(worst, std::fabs(C[3][c] - (c == 3 ? 1.0 : 0.0)));
  }
  if (!(worst <= 1e-4) || !(det > 0)) {
    *error = where + ": transform_matrix is not a rotation and a translation";
    return false;
  }
  // Camera axes in the world: x, -y, -z of the OpenGL camera; R is their
  // transpose and t = -R c.
  for (int r = 0; r < 3; ++r) {
    const double sign = r == 0 ? 1.0 : -1.0;
    for (int c = 0; c < 3; ++c) R[r][c] = sign * C[c][r];
  }
  for (int r = 0; r < 3; ++r) t[r] = -(R[r][0] * C[0][3] + R[r][1] * C[1][3] + R[r][2] * C[2][3]);
  return true;
}

bool readNerf(const std::string& path, bool ignoreDistortion, std::vector<CModelImage>* out, std::string* note,
              std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text, error)) return false;
  json top;
  try {
    top = json::parse(text);
  } catch (const json::exception& e) {
    std::string why = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    const size_t bracket = why.find("] ");
    if (bracket != std::string::npos) why = why.substr(bracket + 2);
    *error = path + ": not JSON: " + why;
    return false;
  }
  const json* frames = member(top, "frames");
  if (frames == nullptr || !frames->is_array()) {
    *error = path + ": no \"frames\" array";
    return false;
  }
  if (frames->empty()) {
    *error = path + ": no frames";
    return false;
  }
  DistortionNote ignored;
  out->reserve(frames->size());
  for (size_t i = 0; i < frames->size(); ++i) {
    const json& frame = (*frames)[i];
    const std::string where = path + ": frame " + std::to_string(i + 1);
    const json* file = member(frame, "file_path");
    if (file == nullptr || !file->is_string() || !nameIsClean(file->get<std::string>())) {
      *error = where + ": file_path is missing, empty, not a string or holds a control character";
      return false;
    }
    Intrinsics k;
    double R[3][3], t[3];
    if (!nerfIntrinsics(frame, top, where, ignoreDistortion, &k, error) || !nerfPose(frame, where, R, t, error)) {
      return false;
    }
    if (k.distorted) ignored.add("frame " + std::to_string(i + 1));
    CModelImage built;
    built.name = file->get<std::string>();
    if (!buildCamera(k, R, t, &built)) {
      *error = where + ": " + kOverflow;
      return false;
    }
    out->push_back(std::move(built));
  }
  *note = ignored.text(path);
  return true;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string fileStem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

bool isCameraModel(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return endsWith(path, ".json");
}

bool readCameraModel(const std::string& path, bool ignoreDistortion, std::vector<CModelImage>* images,
                     std::string* note, std::string* error) {
  images->clear();
  std::string ignored, why;
  struct stat st;
  const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const bool ok = folder ? readColmap(path, ignoreDistortion, images, &ignored, &why)
                         : readNerf(path, ignoreDistortion, images, &ignored, &why);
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

bool expandCameras(const std::vector<std::string>& arguments, bool ignoreDistortion, std::vector<CView>* views,
                   std::vector<std::string>* notes, std::string* error) {
  views->clear();
  for (const std::string& argument : arguments) {
    if (!isCameraModel(argument)) {
      CView view;
      view.label = argument;
      view.stem = fileStem(argument);
      view.cameraFile = argument;
      view.fromModel = false;
      view.width = view.height = 0;
      views->push_back(view);
      continue;
    }
    std::vector<CModelImage> images;
    std::string note, why;
    if (!readCameraModel(argument, ignoreDistortion, &images, &note, error)) return false;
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
      views->push_back(std::move(view));
    }
  }
  return true;
}

bool parseShard(const std::string& text, uint32_t* k, uint32_t* n) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint32_t a = 0, b = 0;
  if (!parseInteger(text.substr(0, slash), &a) || !parseInteger(text.substr(slash + 1), &b) || b == 0 || a >= b) {
    return false;
  }
  *k = a;
  *n = b;
  return true;
}

namespace {

double depthOf(const double P[3][4], const CVertex& v) {
  return P[2][0] * double(v.x) + P[2][1] * double(v.y) + P[2][2] * double(v.z) + P[2][3];
}

}  // namespace

CDepthRange meshDepthRange(const CMesh& mesh, const double P[3][4]) {
  double nearest = std::numeric_limits<double>::infinity(), farthest = 0;
  for (const CVertex& v : mesh.vertices) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) continue;
    const double d = depthOf(P, v);
    if (!(d > 0)) continue;
    nearest = std::min(nearest, d);
    farthest = std::max(farthest, d);
  }
  if (!(farthest > 0) || !std::isfinite(farthest)) return CDepthRange{1.0f, 100.0f};
  // In single precision, as the renderer holds them; a float far that
  // overflows is capped.
  const double far = std::min(farthest * 1.01, double(std::numeric_limits<float>::max()));
  const double near = std::max(nearest * 0.99, far / 1000);
  CDepthRange range{float(near), float(far)};
  if (!(range.zNear > 0)) range.zNear = std::numeric_limits<float>::min();
  if (!(range.zNear < range.zFar)) range.zFar = std::nextafter(range.zNear, std::numeric_limits<float>::max());
  return range;
}

size_t verticesOutsideRange(const CMesh& mesh, const double P[3][4], CDepthRange range) {
  size_t outside = 0;
  for (const CVertex& v : mesh.vertices) {
    const double d = depthOf(P, v);
    outside += d > 0 && (d < double(range.zNear) || d > double(range.zFar));
  }
  return outside;
}

std::string depthRangeText(CDepthRange range) {
  char text[64];
  std::snprintf(text, sizeof text, "[%g, %g]", double(range.zNear), double(range.zFar));
  return text;
}

std::string depthWarning(const CMesh& mesh, const double P[3][4], CDepthRange range) {
  const size_t outside = verticesOutsideRange(mesh, P, range);
  if (outside == 0) return std::string();
  return std::to_string(outside) + (outside == 1 ? " vertex" : " vertices") +
         " in front of the camera lie outside the depth range " + depthRangeText(range) +
         " and are clipped with what they belong to; set --near/--far";
}

int32_t levelSize(int32_t size, int32_t level) {
  return int32_t((int64_t(size) + (int64_t(1) << level) - 1) >> level);
}

bool writeCameraFile(const std::string& path, const CModelImage& image, std::string* error) {
  std::string text = std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  for (const auto& row : image.P) {
    for (int c = 0; c < 4; ++c) text += number(row[c]) + (c < 3 ? " " : "\n");
  }
  return replaceFile(
      path,
      [&text](const std::string& temp, std::string* why) {
        std::FILE* out = std::fopen(temp.c_str(), "wb");
        if (out == nullptr) {
          *why = temp + ": cannot create: " + std::strerror(errno);
          return false;
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        const int err = errno;
        if (std::fclose(out) != 0 || !written) {
          *why = temp + ": cannot write: " + std::strerror(written ? errno : err);
          return false;
        }
        return true;
      },
      error);
}
