#include "NerfModel.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <nlohmann/json.hpp>

#include "ModelReading.h"

namespace {

using nlohmann::json;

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

// The intrinsics and distortion of a frame, as a camera without its pose.
bool nerfIntrinsics(const json& frame, const json& top, const std::string& where, CDistortion distortion,
                    CCamera* camera, std::string* error) {
  auto get = [&](const char* key, double* value, bool required) {
    const int found = nerfNumber(frame, top, key, value);
    if (found == 1 || (found == 0 && !required)) return found;
    *error = where + ": " + key + (found == 0 ? " is missing" : " is not a finite number");
    return -1;
  };
  double w = 0, h = 0;
  if (get("w", &w, true) < 0 || get("h", &h, true) < 0) return false;
  if (!(w >= 1 && h >= 1 && w <= 2147483647.0 && h <= 2147483647.0 && w == std::floor(w) && h == std::floor(h))) {
    *error = where + ": image size w " + exactNumber(w) + " h " + exactNumber(h) +
             " is not whole numbers from 1 to 2147483647";
    return false;
  }
  *camera = CCamera{};
  camera->width = int32_t(w);
  camera->height = int32_t(h);
  const json* modelName = member(frame, "camera_model");
  if (modelName == nullptr) modelName = member(top, "camera_model");
  bool openCv = false, fisheye = false;
  if (modelName != nullptr) {
    const std::string name = modelName->is_string() ? modelName->get<std::string>() : std::string();
    const std::string shown = modelName->is_string() ? name : modelName->dump();
    fisheye = name == "OPENCV_FISHEYE";
    if (fisheye && distortion != CDistortion::kRender) {
      *error = where + ": camera_model " + name + " " + fisheyeRefused(distortion);
      return false;
    }
    if (!fisheye && name != "OPENCV" && name != "PINHOLE" && name != "SIMPLE_PINHOLE") {
      *error = where + ": camera_model " + shown +
               (distortion == CDistortion::kRender
                    ? " is not one that is read here (OPENCV, OPENCV_FISHEYE, PINHOLE, SIMPLE_PINHOLE)"
                    : " is not a pinhole camera; undistort the images first");
      return false;
    }
    openCv = name == "OPENCV";
  }
  double fx = 0, fy = 0, angle = 0;
  int found = get("fl_x", &fx, false);
  if (found < 0) return false;
  if (found == 0) {
    const int a = get("camera_angle_x", &angle, false);
    if (a < 0) return false;
    if (a == 0) {
      *error = where + ": neither fl_x nor camera_angle_x is given";
      return false;
    }
    fx = 0.5 * w / std::tan(0.5 * angle);
  }
  found = get("fl_y", &fy, false);
  if (found < 0) return false;
  if (found == 0) {
    const int a = get("camera_angle_y", &angle, false);
    if (a < 0) return false;
    fy = a == 1 ? 0.5 * h / std::tan(0.5 * angle) : fx;
  }
  if (!std::isfinite(fx) || !std::isfinite(fy) || fx == 0 || fy == 0) {
    *error = where + ": the focal length is zero or not finite";
    return false;
  }
  double cx = w / 2, cy = h / 2;
  if (get("cx", &cx, false) < 0 || get("cy", &cy, false) < 0) return false;
  // k1 k2 k3 k4 p1 p2, in the order in which they are checked.
  const char* const keys[6] = {"k1", "k2", "k3", "k4", "p1", "p2"};
  double d[6] = {0, 0, 0, 0, 0, 0};
  bool distorted = false;
  for (int i = 0; i < 6; ++i) {
    if (get(keys[i], &d[i], false) < 0) return false;
    if (d[i] != 0 && distortion == CDistortion::kRefuse) {
      *error = where + ": " + distortionRefused(std::string(keys[i]) + " = " + exactNumber(d[i]));
      return false;
    }
    if (d[i] != 0 && fisheye && i >= 4) {
      *error = where + ": " + keys[i] + " = " + exactNumber(d[i]) +
               " has no place in camera_model OPENCV_FISHEYE, whose distortion is k1 k2 k3 k4";
      return false;
    }
    distorted |= d[i] != 0;
  }
  const double intrinsics[4] = {fx, fy, cx, cy};
  std::copy(intrinsics, intrinsics + 4, camera->params);
  if (fisheye) {
    camera->model = CLensModel::kOpenCvFisheye;  // fx fy cx cy k1 k2 k3 k4
    std::copy(d, d + 4, camera->params + 4);
  } else if (d[2] != 0 || d[3] != 0) {
    camera->model = CLensModel::kNerfOpenCv;  // fx fy cx cy k1 k2 k3 k4 p1 p2
    std::copy(d, d + 6, camera->params + 4);
  } else if (openCv || distorted) {
    camera->model = CLensModel::kOpenCv;  // fx fy cx cy k1 k2 p1 p2
    const double opencv[4] = {d[0], d[1], d[4], d[5]};
    std::copy(opencv, opencv + 4, camera->params + 4);
  } else {
    camera->model = CLensModel::kPinhole;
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

// The bytes of what a camera's distortion check depends on: model, size and
// parameters, not the pose.
std::string intrinsicsKey(const CCamera& camera) {
  std::string key(reinterpret_cast<const char*>(&camera.model), sizeof camera.model);
  key.append(reinterpret_cast<const char*>(&camera.width), sizeof camera.width);
  key.append(reinterpret_cast<const char*>(&camera.height), sizeof camera.height);
  key.append(reinterpret_cast<const char*>(camera.params), sizeof camera.params);
  return key;
}

}  // namespace

bool readNerf(const std::string& path, CDistortion distortion, std::vector<CModelImage>* out, std::string* note,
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
  CDistortionNote ignored;
  std::set<std::string> checked;  // the intrinsics of the cameras to be checked for rendering
  std::vector<size_t> check;      // the first frame of each
  out->reserve(frames->size());
  for (size_t i = 0; i < frames->size(); ++i) {
    const json& frame = (*frames)[i];
    const std::string where = path + ": frame " + std::to_string(i + 1);
    const json* file = member(frame, "file_path");
    if (file == nullptr || !file->is_string() || !nameIsClean(file->get<std::string>())) {
      *error = where + ": file_path is missing, empty, not a string or holds a control character";
      return false;
    }
    CCamera camera;
    if (!nerfIntrinsics(frame, top, where, distortion, &camera, error) ||
        !nerfPose(frame, where, camera.R, camera.t, error)) {
      return false;
    }
    if (distortion == CDistortion::kRender) {
      // Checked after the loop, once for each different lens.
      if (!isPinhole(camera) && checked.insert(intrinsicsKey(camera)).second) check.push_back(out->size());
    } else if (hasDistortion(camera)) {
      ignored.add("frame " + std::to_string(i + 1));
    }
    CModelImage built;
    if (!modelImage(camera, file->get<std::string>(), &built)) {
      *error = where + ": " + kOverflow;
      return false;
    }
    out->push_back(std::move(built));
  }
  size_t failed = 0;
  std::string why;
  if (!allRenderable(*out, check, &failed, &why)) {
    *error = path + ": frame " + std::to_string(failed + 1) + " (" + lensModelInfo((*out)[failed].camera.model).name +
             "): " + why;
    return false;
  }
  *note = ignored.text(path);
  return true;
}
