#include "ColmapModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>

#include "ModelReading.h"

namespace {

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

using CameraMap = std::map<uint32_t, CCamera>;

// Checks one camera as either cameras file gives it and adds it to
// `cameras` under `id`; `where` names it in messages, `whereId` with its id.
// Fisheye models are refused here unless `distortion` renders them;
// distortion is looked at only for the cameras that images use.
bool addCamera(const CLensModelInfo& model, uint32_t id, uint64_t width, uint64_t height, const double* p,
               CDistortion distortion, const std::string& where, const std::string& whereId, CameraMap* cameras,
               std::string* error) {
  const uint64_t largest = uint64_t(std::numeric_limits<int32_t>::max());
  if (width < 1 || height < 1 || width > largest || height > largest) {
    *error = whereId + ": image size " + std::to_string(width) + " " + std::to_string(height) +
             " is not from 1 to 2147483647";
    return false;
  }
  for (int i = 0; i < model.params; ++i) {
    if (!std::isfinite(p[i])) {
      *error = whereId + ": parameter " + exactNumber(p[i]) + " is not a finite number";
      return false;
    }
  }
  if (model.fisheye && distortion != CDistortion::kRender) {
    *error = whereId + ": model " + model.name + " " + fisheyeRefused(distortion);
    return false;
  }
  CCamera camera{};
  camera.model = model.model;
  camera.width = int32_t(width);
  camera.height = int32_t(height);
  std::copy(p, p + model.params, camera.params);
  if (!cameras->emplace(id, camera).second) {
    *error = where + ": a second camera with id " + std::to_string(id);
    return false;
  }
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

// The record count that opens a binary file; `what` names the records.
bool readCount(ByteReader& in, const std::string& path, const char* what, uint64_t* count, std::string* error) {
  if (in.read(count)) return true;
  *error = path + ": truncated: no " + what + " count";
  return false;
}

// Whether the file ends after its `count` records (named `what`, plural).
bool nothingAfter(const ByteReader& in, const std::string& path, uint64_t count, const char* what,
                  std::string* error) {
  if (in.left() == 0) return true;
  *error = path + ": " + std::to_string(in.left()) + " bytes after the last of " + std::to_string(count) + " " +
           what;
  return false;
}

struct ColmapImage {
  uint32_t id;
  uint32_t cameraId;
  double q[4], t[3];
  std::string name;
};

bool readColmapBinaryCameras(const std::string& path, CDistortion distortion, CameraMap* cameras,
                             std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  ByteReader in(bytes);
  uint64_t count = 0;
  if (!readCount(in, path, "camera", &count, error)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = path + ": camera " + std::to_string(i + 1) + " of " + std::to_string(count);
    uint32_t id = 0;
    int32_t modelId = 0;
    uint64_t width = 0, height = 0;
    if (!in.read(&id) || !in.read(&modelId) || !in.read(&width) || !in.read(&height)) {
      *error = where + ": truncated";
      return false;
    }
    const CLensModelInfo* model = colmapModelById(modelId);
    if (model == nullptr) {
      *error = where + " (id " + std::to_string(id) + "): unknown camera model id " + std::to_string(modelId);
      return false;
    }
    double p[16];
    for (int k = 0; k < model->params; ++k) {
      if (!in.read(&p[k])) {
        *error = where + ": truncated";
        return false;
      }
    }
    if (!addCamera(*model, id, width, height, p, distortion, where, where + " (id " + std::to_string(id) + ")",
                   cameras, error)) {
      return false;
    }
  }
  return nothingAfter(in, path, count, "cameras", error);
}

bool readColmapBinaryImages(const std::string& path, std::vector<ColmapImage>* images, std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  ByteReader in(bytes);
  uint64_t count = 0;
  if (!readCount(in, path, "image", &count, error)) return false;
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
  return nothingAfter(in, path, count, "images", error);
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

// The lines of the text file at `path`, comments and blank lines included
// (line n + 1 of the file is out[n]).
bool readLines(const std::string& path, std::vector<std::string>* lines, std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text, error)) return false;
  std::vector<std::string>& out = *lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool readColmapTextCameras(const std::string& path, CDistortion distortion, CameraMap* cameras, std::string* error) {
  std::vector<std::string> lines;
  if (!readLines(path, &lines, error)) return false;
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
    const CLensModelInfo* model = colmapModelByName(w[1]);
    if (model == nullptr) {
      *error = where + ": unknown camera model " + w[1];
      return false;
    }
    if (w.size() != 4 + size_t(model->params)) {
      *error = where + ": model " + model->name + " takes " + std::to_string(model->params) + " parameters, not " +
               std::to_string(w.size() - 4);
      return false;
    }
    double p[16];
    for (int i = 0; i < model->params; ++i) {
      if (!parseDouble(w[4 + i], &p[i])) {
        *error = where + ": parameter " + std::to_string(i + 1) + " is not a finite number: " + w[4 + i];
        return false;
      }
    }
    if (!addCamera(*model, id, width, height, p, distortion, where, where + " (camera " + std::to_string(id) + ")",
                   cameras, error)) {
      return false;
    }
  }
  return true;
}

bool readColmapTextImages(const std::string& path, std::vector<ColmapImage>* images, std::string* error) {
  std::vector<std::string> lines;
  if (!readLines(path, &lines, error)) return false;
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

}  // namespace

bool readColmap(const std::string& folder, CDistortion distortion, std::vector<CModelImage>* out, std::string* note,
                std::string* error) {
  CameraMap cameras;
  std::vector<ColmapImage> images;
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string camerasFile;
  if (isFile(base + "cameras.bin") && isFile(base + "images.bin")) {
    camerasFile = base + "cameras.bin";
    if (!readColmapBinaryCameras(camerasFile, distortion, &cameras, error) ||
        !readColmapBinaryImages(base + "images.bin", &images, error)) {
      return false;
    }
  } else if (isFile(base + "cameras.txt") && isFile(base + "images.txt")) {
    camerasFile = base + "cameras.txt";
    if (!readColmapTextCameras(camerasFile, distortion, &cameras, error) ||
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
  CDistortionNote ignored;
  std::map<uint32_t, bool> noted;  // cameras counted in the note, or to be checked for rendering
  std::vector<size_t> check;       // the first image of each camera to be checked
  std::vector<uint32_t> checkIds;  // and its camera's id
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
    const auto found = cameras.find(image.cameraId);
    if (found == cameras.end()) {
      *error = where + " (" + image.name + "): no camera has id " + std::to_string(image.cameraId);
      return false;
    }
    CCamera camera = found->second;
    bool finite = true;
    for (double v : image.q) finite &= std::isfinite(v);
    for (double v : image.t) finite &= std::isfinite(v);
    if (!finite) {
      *error = where + " (" + image.name + "): the pose holds a NaN or infinite number";
      return false;
    }
    if (!quaternionRotation(image.q, camera.R)) {
      *error = where + " (" + image.name + "): the quaternion has zero length, so it is no rotation";
      return false;
    }
    std::copy(image.t, image.t + 3, camera.t);
    const char* model = lensModelInfo(camera.model).name;
    auto cameraName = [&] { return camerasFile + ": camera " + std::to_string(image.cameraId) + " (" + model + "): "; };
    if (distortion == CDistortion::kRender) {
      // The check does not depend on the pose: once per camera, after the
      // loop.
      if (!isPinhole(camera) && noted.emplace(image.cameraId, true).second) {
        check.push_back(out->size());
        checkIds.push_back(image.cameraId);
      }
    } else if (hasDistortion(camera)) {
      if (distortion == CDistortion::kRefuse) {
        *error = cameraName() + distortionRefused("");
        return false;
      }
      if (noted.emplace(image.cameraId, true).second) ignored.add("camera " + std::to_string(image.cameraId) + ", " + model);
    }
    CModelImage built;
    if (!modelImage(camera, image.name, &built)) {
      *error = where + " (" + image.name + "): " + kOverflow;
      return false;
    }
    out->push_back(std::move(built));
  }
  size_t failed = 0;
  std::string why;
  if (!allRenderable(*out, check, &failed, &why)) {
    const size_t k = size_t(std::find(check.begin(), check.end(), failed) - check.begin());
    *error = camerasFile + ": camera " + std::to_string(checkIds[k]) + " (" +
             lensModelInfo((*out)[failed].camera.model).name + "): " + why;
    return false;
  }
  *note = ignored.text(camerasFile);
  return true;
}
