#include "CameraModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

bool isPinhole(const CCamera& camera) { return !lensModelInfo(camera.model).fisheye && !hasDistortion(camera); }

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

// ---- Projection through the distortion -----------------------------------

namespace {

const double kPi = 3.14159265358979323846;

// g and dg/ds at s = rho^2 for the polynomial (rational) radial form.
void radialFactor(const CProjection& m, double s, double* g, double* gs) {
  const double n = 1 + s * (m.k[0] + s * (m.k[1] + s * (m.k[2] + s * m.k[3])));
  const double ns = m.k[0] + s * (2 * m.k[1] + s * (3 * m.k[2] + s * 4 * m.k[3]));
  const double d = 1 + s * (m.kd[0] + s * (m.kd[1] + s * m.kd[2]));
  const double ds = m.kd[0] + s * (2 * m.kd[1] + s * 3 * m.kd[2]);
  *g = n / d;
  *gs = (ns * d - n * ds) / (d * d);
}

// g's denominator at s = rho^2; the form holds only while it is positive.
double denominator(const CProjection& m, double s) { return 1 + s * (m.kd[0] + s * (m.kd[1] + s * m.kd[2])); }

// The radial profile h(rho) = rho g and its derivative, for models without
// tangential terms.
void radialProfile(const CProjection& m, double rho, double* h, double* dh) {
  if (m.fov) {
    if (m.omega == 0) {
      *h = rho;
      *dh = 1;
      return;
    }
    const double t2 = 2 * std::tan(m.omega / 2);
    *h = std::atan(t2 * rho) / m.omega;
    *dh = t2 / (m.omega * (1 + t2 * t2 * rho * rho));
    return;
  }
  double g, gs;
  radialFactor(m, rho * rho, &g, &gs);
  *h = rho * g;
  *dh = g + 2 * rho * rho * gs;
}

// (a, b) -> (a', b') and, when `J` is not null, its Jacobian J[row][col].
void distort(const CProjection& m, double a, double b, double* ad, double* bd, double J[2][2]) {
  const double s = a * a + b * b;
  if (m.fov) {
    const double rho = std::sqrt(s);
    double factor = 1;
    if (m.omega != 0) factor = rho > 0 ? std::atan(2 * std::tan(m.omega / 2) * rho) / (m.omega * rho)
                                       : 2 * std::tan(m.omega / 2) / m.omega;
    *ad = a * factor;
    *bd = b * factor;
    if (J != nullptr) J[0][0] = J[1][1] = factor, J[0][1] = J[1][0] = 0;  // not used: FOV has no tangential terms
    return;
  }
  double g, gs;
  radialFactor(m, s, &g, &gs);
  *ad = a * g + 2 * m.p1 * a * b + m.p2 * (s + 2 * a * a) + m.sx1 * s;
  *bd = b * g + 2 * m.p2 * a * b + m.p1 * (s + 2 * b * b) + m.sy1 * s;
  if (J != nullptr) {
    J[0][0] = g + 2 * a * a * gs + 2 * m.p1 * b + 6 * m.p2 * a + 2 * m.sx1 * a;
    J[0][1] = 2 * a * b * gs + 2 * m.p1 * a + 2 * m.p2 * b + 2 * m.sx1 * b;
    J[1][0] = 2 * a * b * gs + 2 * m.p2 * b + 2 * m.p1 * a + 2 * m.sy1 * a;
    J[1][1] = g + 2 * b * b * gs + 2 * m.p2 * a + 6 * m.p1 * b + 2 * m.sy1 * b;
  }
}

// What must stay positive inside the fold at radius rho in direction
// (c, s): d(rho g)/d(rho) or, with tangential terms, the Jacobian
// determinant; and g's denominator.
double foldTest(const CProjection& m, double rho, double c, double s) {
  if (!m.fov && !(denominator(m, rho * rho) > 0)) return -1;
  if (!m.tangential) {
    double h, dh;
    radialProfile(m, rho, &h, &dh);
    return dh;
  }
  double ad, bd, J[2][2];
  distort(m, rho * c, rho * s, &ad, &bd, J);
  return J[0][0] * J[1][1] - J[0][1] * J[1][0];
}

double searchFold(const CProjection& m) {
  const bool none = m.k[0] == 0 && m.k[1] == 0 && m.k[2] == 0 && m.k[3] == 0 && m.kd[0] == 0 && m.kd[1] == 0 &&
                    m.kd[2] == 0 && !m.tangential && m.omega == 0;
  if (!m.known) return 0;
  if (none) return m.fisheye ? kPi / 2 : std::numeric_limits<double>::infinity();
  if (m.fov && !m.fisheye) return std::fabs(m.omega) < kPi ? std::numeric_limits<double>::infinity() : 0.0;
  const double top = m.fisheye ? kPi / 2 : 89.99 * kPi / 180;
  auto rhoAt = [&](double theta) { return m.fisheye ? theta : std::tan(theta); };
  const int steps = m.tangential ? 4000 : 20000;
  const int directions = m.tangential ? 180 : 1;
  double c[180], s[180];
  for (int j = 0; j < directions; ++j) {
    c[j] = std::cos(2 * kPi * j / directions);
    s[j] = std::sin(2 * kPi * j / directions);
    if (!(foldTest(m, 0, c[j], s[j]) > 0)) return 0;
  }
  // Outwards step by step in all directions at once; the first step at
  // which any direction fails holds the fold, bisected in each that does.
  double fold = std::numeric_limits<double>::infinity();
  for (int i = 1; i <= steps && !std::isfinite(fold); ++i) {
    const double theta = top * i / steps;
    const double rho = rhoAt(theta);
    for (int j = 0; j < directions; ++j) {
      if (foldTest(m, rho, c[j], s[j]) > 0) continue;
      double lo = top * (i - 1) / steps, hi = theta;
      for (int k = 0; k < 200; ++k) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) break;
        (foldTest(m, rhoAt(mid), c[j], s[j]) > 0 ? lo : hi) = mid;
      }
      fold = std::min(fold, rhoAt(lo));
    }
  }
  if (std::isfinite(fold)) return fold;
  if (m.fisheye) return kPi / 2;
  // Radial terms that are all non-negative, with no denominator, never fold.
  const bool monotonic = !m.tangential && m.k[0] >= 0 && m.k[1] >= 0 && m.k[2] >= 0 && m.k[3] >= 0 &&
                         m.kd[0] == 0 && m.kd[1] == 0 && m.kd[2] == 0;
  return monotonic ? std::numeric_limits<double>::infinity() : std::tan(top);
}

bool finite3(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The pixel of normalised undistorted coordinates (a, b).
void toPixel(const CProjection& m, double a, double b, double pixel[2]) {
  double ad, bd;
  distort(m, a, b, &ad, &bd, nullptr);
  pixel[0] = m.fx * ad + m.cx;
  pixel[1] = m.fy * bd + m.cy;
}

// Solves h(rho) = target on [0, fold) for purely radial models.
bool solveRadius(const CProjection& m, double target, double* rho) {
  double lo = 0, hi = m.fold, h, dh;
  if (std::isfinite(hi)) {
    radialProfile(m, hi, &h, &dh);
    if (!(target < h)) return false;
  } else {
    hi = std::max(target, 1.0);
    for (radialProfile(m, hi, &h, &dh); h < target; radialProfile(m, hi, &h, &dh)) {
      hi *= 2;
      if (!std::isfinite(hi)) return false;
    }
  }
  double r = target;  // h(rho) is close to rho near the axis
  if (!(r > lo && r < hi)) r = lo + (hi - lo) / 2;
  for (int i = 0; i < 100; ++i) {
    radialProfile(m, r, &h, &dh);
    const double f = h - target;
    if (f == 0) break;
    (f > 0 ? hi : lo) = r;
    double next = r - f / dh;
    if (!(next > lo && next < hi)) next = lo + (hi - lo) / 2;
    const bool done = std::fabs(next - r) <= 1e-15 * r;
    r = next;
    if (done) break;
  }
  *rho = r;
  return true;
}

}  // namespace

CProjection makeProjection(const CCamera& camera) {
  CProjection m{};
  cameraIntrinsics(camera, &m.fx, &m.fy, &m.cx, &m.cy);
  const double* p = camera.params;
  m.known = true;
  m.fisheye = lensModelInfo(camera.model).fisheye;
  switch (camera.model) {
    case CLensModel::kSimplePinhole:
    case CLensModel::kPinhole:
      break;
    case CLensModel::kSimpleRadial:
    case CLensModel::kSimpleRadialFisheye:
      m.k[0] = p[3];
      break;
    case CLensModel::kRadial:
    case CLensModel::kRadialFisheye:
      m.k[0] = p[3];
      m.k[1] = p[4];
      break;
    case CLensModel::kOpenCv:
      m.k[0] = p[4], m.k[1] = p[5], m.p1 = p[6], m.p2 = p[7];
      break;
    case CLensModel::kOpenCvFisheye:
      m.k[0] = p[4], m.k[1] = p[5], m.k[2] = p[6], m.k[3] = p[7];
      break;
    case CLensModel::kFullOpenCv:
      m.k[0] = p[4], m.k[1] = p[5], m.p1 = p[6], m.p2 = p[7], m.k[2] = p[8];
      m.kd[0] = p[9], m.kd[1] = p[10], m.kd[2] = p[11];
      break;
    case CLensModel::kFov:
      m.fov = true;
      m.omega = p[4];
      break;
    case CLensModel::kThinPrismFisheye:
      m.k[0] = p[4], m.k[1] = p[5], m.p1 = p[6], m.p2 = p[7], m.k[2] = p[8], m.k[3] = p[9];
      m.sx1 = p[10], m.sy1 = p[11];
      break;
    case CLensModel::kNerfOpenCv:
      m.k[0] = p[4], m.k[1] = p[5], m.k[2] = p[6], m.k[3] = p[7], m.p1 = p[8], m.p2 = p[9];
      break;
    default:
      m.known = false;
  }
  m.tangential = m.p1 != 0 || m.p2 != 0 || m.sx1 != 0 || m.sy1 != 0;
  m.fold = searchFold(m);
  return m;
}

double lensFold(const CCamera& camera) { return makeProjection(camera).fold; }

bool projectPoint(const CProjection& m, const double point[3], double pixel[2]) {
  if (!m.known || !finite3(point)) return false;
  const double x = point[0], y = point[1], z = point[2];
  double a, b, rho;
  if (m.fisheye) {
    const double r = std::sqrt(x * x + y * y);  // (hypot is slow, and overflow fails as it must)
    rho = std::atan2(r, z);
    if (!(rho < kPi / 2)) return false;
    a = r > 0 ? x * (rho / r) : 0;
    b = r > 0 ? y * (rho / r) : 0;
  } else {
    if (!(z > 0)) return false;
    a = x / z;
    b = y / z;
    rho = std::sqrt(a * a + b * b);
  }
  if (!(rho < m.fold) || !std::isfinite(rho)) return false;
  toPixel(m, a, b, pixel);
  return std::isfinite(pixel[0]) && std::isfinite(pixel[1]);
}

bool unprojectPixel(const CProjection& m, const double pixel[2], double ray[3]) {
  if (!m.known || !std::isfinite(pixel[0]) || !std::isfinite(pixel[1])) return false;
  const double ta = (pixel[0] - m.cx) / m.fx, tb = (pixel[1] - m.cy) / m.fy;
  if (!std::isfinite(ta) || !std::isfinite(tb)) return false;
  double a = ta, b = tb;
  if (!m.tangential) {
    const double target = std::hypot(ta, tb);
    double rho = 0;
    if (target > 0) {
      if (!solveRadius(m, target, &rho)) return false;
      a = ta * (rho / target);
      b = tb * (rho / target);
    }
  } else {
    for (int i = 0; i < 100; ++i) {
      double ad, bd, J[2][2];
      distort(m, a, b, &ad, &bd, J);
      const double det = J[0][0] * J[1][1] - J[0][1] * J[1][0];
      if (!(det > 0) || !std::isfinite(det)) return false;
      const double ea = ad - ta, eb = bd - tb;
      const double da = (J[1][1] * ea - J[0][1] * eb) / det, db = (J[0][0] * eb - J[1][0] * ea) / det;
      a -= da;
      b -= db;
      if (std::hypot(da, db) <= 1e-15 * std::hypot(a, b)) break;
    }
  }
  const double rho = std::hypot(a, b);
  if (!(rho < m.fold)) return false;
  double back[2];
  toPixel(m, a, b, back);
  if (!(std::fabs(back[0] - pixel[0]) <= 1e-9 && std::fabs(back[1] - pixel[1]) <= 1e-9)) return false;
  if (m.fisheye) {
    if (!(rho < kPi / 2)) return false;
    const double sinOverRho = rho > 0 ? std::sin(rho) / rho : 1;
    ray[0] = a * sinOverRho;
    ray[1] = b * sinOverRho;
    ray[2] = std::cos(rho);
  } else {
    const double n = std::sqrt(a * a + b * b + 1);
    ray[0] = a / n;
    ray[1] = b / n;
    ray[2] = 1 / n;
  }
  return true;
}

namespace {

std::string shortNumber(const char* format, double v) {
  char text[40];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

bool checkInvertible(const CCamera& camera, std::string* why) {
  CProjection unused;
  return checkInvertible(camera, why, &unused);
}

bool checkInvertible(const CCamera& camera, std::string* why, CProjection* projection) {
  const CLensModelInfo& info = lensModelInfo(camera.model);
  for (int i = 0; i < info.params; ++i) {
    if (!std::isfinite(camera.params[i])) {
      *why = std::string(info.paramNames[i]) + " = " + shortNumber("%g", camera.params[i]) +
             " is not a finite number";
      return false;
    }
  }
  for (int i = 0; i < (info.oneFocal ? 1 : 2); ++i) {
    if (camera.params[i] == 0) {
      *why = std::string(info.paramNames[i]) + " = 0 is no focal length";
      return false;
    }
  }
  const CProjection& m = *projection = makeProjection(camera);
  if (!m.known) {
    *why = std::string("the formula of model ") + info.name + " is not known here";
    return false;
  }
  // The pixel centres to try: the corners, or with tangential terms up to
  // 1024 along each side.
  const double w = camera.width, h = camera.height;
  const int along = m.tangential ? 1024 : 1;
  for (int side = 0; side < 4; ++side) {
    const int64_t count = side < 2 ? camera.width : camera.height;
    const int64_t n = std::min<int64_t>(count, along + 1);
    for (int64_t i = 0; i < n; ++i) {
      const double at = 0.5 + (n == 1 ? 0.0 : double((count - 1) * i / (n - 1)));
      double pixel[2];
      if (side < 2) {
        pixel[0] = at;
        pixel[1] = side == 0 ? 0.5 : h - 0.5;
      } else {
        pixel[0] = side == 2 ? 0.5 : w - 0.5;
        pixel[1] = at;
      }
      double ray[3];
      if (unprojectPixel(m, pixel, ray)) continue;
      const std::string where = "pixel (" + shortNumber("%g", pixel[0]) + ", " + shortNumber("%g", pixel[1]) + ")";
      if (m.fisheye && m.fold >= kPi / 2) {
        *why = where + " lies more than 90 degrees off the axis: the image covers more than 180 degrees, "
                       "beyond what " + info.name + " maps";
        return false;
      }
      if (!std::isfinite(m.fold)) {
        *why = "the distortion cannot be undone at " + where;
        return false;
      }
      std::string terms;
      int nonZero = 0;
      for (int k = info.oneFocal ? 3 : 4; k < info.params; ++k) {
        if (camera.params[k] == 0) continue;
        terms += (nonZero++ ? ", " : "") + std::string(info.paramNames[k]) + " = " +
                 shortNumber("%g", camera.params[k]);
      }
      *why = terms + (nonZero == 1 ? " folds at " : " fold at ") +
             (m.fisheye ? shortNumber("%.1f", m.fold * 180 / kPi) + " degrees off the axis"
                        : shortNumber("%.2g", m.fold) + " of the focal length") +
             " inside the image";
      return false;
    }
  }
  return true;
}
