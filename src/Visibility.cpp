#include "Visibility.h"

#include <atomic>
#include <cmath>
#include <new>

namespace {

std::atomic<bool> gSkipping{true};

// The library transforms a vertex by its single-precision matrix in single
// precision: each clip coordinate is off by a few units in the last place
// of the sum of its terms' magnitudes. 2^-18 is 64 such units.
constexpr double kRelative = 1.0 / (1 << 18);

// Largest error allowed in a safe vertex's window position: the library's
// arithmetic (above), at most 1/128 pixel.
constexpr double kSafeError = 1.0 / 128;

// The margin, in pixels, by which a safe corner's window position is taken
// to be uncertain. It covers kSafeError, the library's viewport transform in
// single precision (below 2^-22 * 16384 = 1/256 pixel for the largest
// viewport), storing the position as a float (below 1/2048 pixel) and the
// rasteriser's snapping to a sub-pixel grid (at most 1/512 pixel): 0.0143
// in all.
constexpr double kMargin = 1.0 / 32;

// Terms beyond this would overflow or lose all precision in single precision.
constexpr double kHuge = 1e30;

// Outside bits for the six planes, lowest first: -x, +x, -y, +y, near, far.
// `kx` and `ky` widen the x and y planes (0 for faces).
uint32_t outside(const double c[4], const double a[4], double kx, double ky) {
  const double X = c[0], Y = c[1], Z = c[2], W = c[3];
  const double ex = kRelative * (a[0] + (1 + kx) * a[3]);
  const double ey = kRelative * (a[1] + (1 + ky) * a[3]);
  const double ez = kRelative * (a[2] + a[3]);
  uint32_t bits = 0;
  bits |= uint32_t(X < -(1 + kx) * W - ex) << 0;
  bits |= uint32_t(X > (1 + kx) * W + ex) << 1;
  bits |= uint32_t(Y < -(1 + ky) * W - ey) << 2;
  bits |= uint32_t(Y > (1 + ky) * W + ey) << 3;
  bits |= uint32_t(Z < -W - ez) << 4;
  bits |= uint32_t(Z > W + ez) << 5;
  return bits;
}

// Whether some pixel centre i + 0.5, 0 <= i < extent, lies in [lo, hi].
bool holdsPixelCentre(double lo, double hi, int32_t extent) {
  double first = std::ceil(lo - 0.5), last = std::floor(hi - 0.5);
  if (first < 0) first = 0;
  if (last > extent - 1) last = extent - 1;
  return first <= last;
}

}  // namespace

void setPrimitiveSkipping(bool on) { gSkipping.store(on, std::memory_order_relaxed); }

bool primitiveSkipping() { return gSkipping.load(std::memory_order_relaxed); }

bool CVisibility::project(const CMesh& mesh, const double M[16], int32_t width, int32_t height,
                          int32_t lineWidth, int32_t pointSize) {
  // The matrix as the library holds it, row r and column c at m[r][c].
  double m[4][4];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const float entry = static_cast<float>(M[4 * c + r]);
      if (!std::isfinite(entry)) return false;
      m[r][c] = entry;
    }
  }
  const size_t count = mesh.vertices.size();
  screen.reset(new (std::nothrow) CScreenVertex[count == 0 ? 1 : count]);
  if (!screen) return false;

  // Widening of the x and y planes, in normalised device units, by the
  // line width or point size (at least 1, the library's default for a
  // value it refuses) and two pixels more: no part of a wide line or point
  // reaches further from its centre line or centre.
  auto widen = [](int32_t size, int32_t extent) {
    const double pixels = (size > 1 ? double(size) : 1.0) + 2.0;
    return 2.0 * pixels / extent;
  };
  const double lx = widen(lineWidth, width), ly = widen(lineWidth, height);
  const double px = widen(pointSize, width), py = widen(pointSize, height);
  const double halfW = 0.5 * width, halfH = 0.5 * height;

  const CVertex* vertices = mesh.vertices.data();
  for (size_t k = 0; k < count; ++k) {
    const double v[4] = {vertices[k].x, vertices[k].y, vertices[k].z, 1.0};
    double c[4], a[4];
    bool finite = true;
    for (int r = 0; r < 4; ++r) {
      const double t0 = m[r][0] * v[0], t1 = m[r][1] * v[1], t2 = m[r][2] * v[2], t3 = m[r][3];
      c[r] = (t0 + t1) + (t2 + t3);
      a[r] = (std::fabs(t0) + std::fabs(t1)) + (std::fabs(t2) + std::fabs(t3));
      finite &= a[r] < kHuge;  // false for NaN and infinities too
    }
    CScreenVertex& s = screen[k];
    s.x = 0;
    s.y = 0;
    s.flags = 0;
    if (!finite) continue;
    s.flags = outside(c, a, 0, 0);
    const double W = c[3], eW = kRelative * a[3];
    if (W > eW) {  // in front of the camera: a wide line or point lies near its projection
      s.flags |= outside(c, a, lx, ly) << 6;
      s.flags |= outside(c, a, px, py) << 12;
    }
    bool inside = W > eW;
    for (int r = 0; r < 3 && inside; ++r) {
      const double e = kRelative * (a[r] + a[3]);
      inside = c[r] + W > e && W - c[r] > e;
    }
    if (!inside) continue;
    const double ndcX = c[0] / W, ndcY = c[1] / W;
    const double errX = (kRelative * a[0] + std::fabs(ndcX) * eW) / (W - eW) * halfW;
    const double errY = (kRelative * a[1] + std::fabs(ndcY) * eW) / (W - eW) * halfH;
    if (!(errX <= kSafeError && errY <= kSafeError)) continue;
    s.x = static_cast<float>((ndcX + 1.0) * halfW);
    s.y = static_cast<float>((ndcY + 1.0) * halfH);
    s.flags |= CScreenVertex::kSafe;
  }
  this->width = width;
  this->height = height;
  return true;
}

bool CVisibility::faceReaches(const uint32_t* corner, size_t corners) const {
  uint32_t all = ~0u;
  for (size_t k = 0; k < corners; ++k) all &= screen[corner[k]].flags;
  if (all & CScreenVertex::kFaceOutside) return false;
  if (!(all & CScreenVertex::kSafe)) return true;

  // No corner is clipped, so every fragment lies in the corners' bounding
  // box and the library culls each fan triangle by its own winding.
  double x0 = screen[corner[0]].x, x1 = x0, y0 = screen[corner[0]].y, y1 = y0;
  for (size_t k = 1; k < corners; ++k) {
    const CScreenVertex& s = screen[corner[k]];
    x0 = std::fmin(x0, s.x), x1 = std::fmax(x1, s.x);
    y0 = std::fmin(y0, s.y), y1 = std::fmax(y1, s.y);
  }
  if (!holdsPixelCentre(x0 - kMargin, x1 + kMargin, width) ||
      !holdsPixelCentre(y0 - kMargin, y1 + kMargin, height)) {
    return false;
  }

  // Window y runs upward, so a counter-clockwise (front) triangle has a
  // positive cross product. Moving each corner by up to kMargin in x and y
  // changes the cross product of d1 = b - a and d2 = c - a by at most
  // 2m(|d1|_1 + |d2|_1) + 8m^2; the last term allows for the library's own
  // single-precision cross product.
  const double ax = screen[corner[0]].x, ay = screen[corner[0]].y;
  for (size_t k = 1; k + 1 < corners; ++k) {
    const CScreenVertex& b = screen[corner[k]];
    const CScreenVertex& c = screen[corner[k + 1]];
    const double d1x = b.x - ax, d1y = b.y - ay, d2x = c.x - ax, d2y = c.y - ay;
    const double p = d1x * d2y, q = d1y * d2x;
    const double slack = 2 * kMargin * (std::fabs(d1x) + std::fabs(d1y) + std::fabs(d2x) + std::fabs(d2y)) +
                         8 * kMargin * kMargin + kRelative * (std::fabs(p) + std::fabs(q));
    if (!(p - q < -slack)) return true;
  }
  return false;
}
