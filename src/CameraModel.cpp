#include "CameraModel.h"

#include <cmath>

namespace {

const CLensModelInfo kLensModels[] = {
    {CLensModel::kSimplePinhole, "SIMPLE_PINHOLE", 3, true, false, true, {"f", "cx", "cy"}},
    {CLensModel::kPinhole, "PINHOLE", 4, false, false, true, {"fx", "fy", "cx", "cy"}},
    {CLensModel::kSimpleRadial, "SIMPLE_RADIAL", 4, true, false, true, {"f", "cx", "cy", "k"}},
    {CLensModel::kRadial, "RADIAL", 5, true, false, true, {"f", "cx", "cy", "k1", "k2"}},
    {CLensModel::kOpenCv, "OPENCV", 8, false, false, true, {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2"}},
    {CLensModel::kOpenCvFisheye, "OPENCV_FISHEYE", 8, false, true, true,
     {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"}},
    {CLensModel::kFullOpenCv, "FULL_OPENCV", 12, false, false, true,
     {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"}},
    {CLensModel::kFov, "FOV", 5, false, false, true, {"fx", "fy", "cx", "cy", "omega"}},
    {CLensModel::kSimpleRadialFisheye, "SIMPLE_RADIAL_FISHEYE", 4, true, true, true, {"f", "cx", "cy", "k"}},
    {CLensModel::kRadialFisheye, "RADIAL_FISHEYE", 5, true, true, true, {"f", "cx", "cy", "k1", "k2"}},
    {CLensModel::kThinPrismFisheye, "THIN_PRISM_FISHEYE", 12, false, true, true,
     {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "k4", "sx1", "sy1"}},
    {CLensModel::kRadTanThinPrismFisheye, "RAD_TAN_THIN_PRISM_FISHEYE", 16, false, true, true,
     {"fx", "fy", "cx", "cy", "k0", "k1", "k2", "k3", "k4", "k5", "p0", "p1", "s0", "s1", "s2", "s3"}},
    {CLensModel::kNerfOpenCv, "OPENCV", 10, false, false, false,
     {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4", "p1", "p2"}},
};

}  // namespace

const CLensModelInfo& lensModelInfo(CLensModel model) {
  for (const CLensModelInfo& m : kLensModels) {
    if (m.model == model) return m;
  }
  return kLensModels[0];  // not reached for an enumerator
}

const CLensModelInfo* colmapModelById(int64_t id) {
  for (const CLensModelInfo& m : kLensModels) {
    if (m.colmap && int64_t(m.model) == id) return &m;
  }
  return nullptr;
}

const CLensModelInfo* colmapModelByName(const std::string& name) {
  for (const CLensModelInfo& m : kLensModels) {
    if (m.colmap && name == m.name) return &m;
  }
  return nullptr;
}

void cameraIntrinsics(const CCamera& camera, double* fx, double* fy, double* cx, double* cy) {
  const bool one = lensModelInfo(camera.model).oneFocal;
  const int first = one ? 3 : 4;
  *fx = camera.params[0];
  *fy = one ? camera.params[0] : camera.params[1];
  *cx = camera.params[first - 2];
  *cy = camera.params[first - 1];
}

bool hasDistortion(const CCamera& camera) {
  const CLensModelInfo& info = lensModelInfo(camera.model);
  for (int i = info.oneFocal ? 3 : 4; i < info.params; ++i) {
    if (camera.params[i] != 0) return true;
  }
  return false;
}

bool pinholeMatrix(const CCamera& camera, double P[3][4]) {
  double fx, fy, cx, cy;
  cameraIntrinsics(camera, &fx, &fy, &cx, &cy);
  const double K[3][3] = {{fx, 0, cx - 0.5}, {0, fy, cy - 0.5}, {0, 0, 1}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      double s = 0;
      for (int i = 0; i < 3; ++i) s += K[r][i] * (c < 3 ? camera.R[i][c] : camera.t[i]);
      P[r][c] = s;
      if (!std::isfinite(s)) return false;
    }
  }
  return true;
}
