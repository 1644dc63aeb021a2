#include "Depth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// A point in the camera's homogeneous pixel space: (u*d, v*d, d). The
// camera centre is the origin, so a pixel's ray is the line through (u, v, 1).
struct Cam {
  double a, b, d;
};

double det(const Cam& p, const Cam& q, const Cam& r) {
  return p.a * (q.b * r.d - q.d * r.b) - p.b * (q.a * r.d - q.d * r.a) + p.d * (q.a * r.b - q.b * r.a);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class Projector {
 public:
  explicit Projector(const CFacetrix& f) : f_(f) {}

  Cam operator()(const CVertex& v) const {
    const double x = v.x, y = v.y, z = v.z;
    return {f_.P[0][0] * x + f_.P[0][1] * y + f_.P[0][2] * z + f_.P[0][3],
            f_.P[1][0] * x + f_.P[1][1] * y + f_.P[1][2] * z + f_.P[1][3],
            f_.P[2][0] * x + f_.P[2][1] * y + f_.P[2][2] * z + f_.P[2][3]};
  }

 private:
  const CFacetrix& f_;
};

// The depth where the ray w = (u, v, 1) meets the face with corners q[0..n),
// n >= 3. For the fan triangle (A, B, C), w = alpha A + beta B + gamma C with
// alpha : beta : gamma = det(w, B, C) : det(A, w, C) : det(A, B, w), all of
// one sign when the ray passes through the triangle; the point on it is
// w / (alpha + beta + gamma), whose depth is det(A, B, C) / sum of the three.
// The triangle whose smallest normalised coefficient is largest covers w
// (or, after rounding, lies nearest to covering it).
double faceDepth(const Cam* q, size_t n, double u, double v, double lo, double hi) {
  const Cam w{u, v, 1.0};
  double best = -std::numeric_limits<double>::infinity();
  double depth = std::numeric_limits<double>::quiet_NaN();
  if (n == 3) {  // one triangle: nothing to choose
    const double sum = det(w, q[1], q[2]) + det(q[0], w, q[2]) + det(q[0], q[1], w);
    if (sum != 0 && std::isfinite(sum)) depth = det(q[0], q[1], q[2]) / sum;
    n = 0;
  }
  for (size_t k = 1; k + 1 < n; ++k) {
    const Cam &A = q[0], &B = q[k], &C = q[k + 1];
    const double alpha = det(w, B, C), beta = det(A, w, C), gamma = det(A, B, w);
    const double sum = alpha + beta + gamma;
    if (!(sum != 0) || !std::isfinite(sum)) continue;  // the ray runs along the plane
    const double score = std::min(alpha / sum, std::min(beta / sum, gamma / sum));
    if (score > best) {
      best = score;
      depth = det(A, B, C) / sum;
    }
  }
  if (!(lo <= hi)) return depth;
  if (std::isnan(depth)) return 0.5 * (lo + hi);
  return std::min(std::max(depth, lo), hi);
}

// Keeps the part of segment ab with zNear <= d <= zFar; false when none.
bool clipSegment(Cam& a, Cam& b, double zNear, double zFar) {
  for (int plane = 0; plane < 2; ++plane) {
    auto dist = [&](const Cam& c) { return plane == 0 ? c.d - zNear : zFar - c.d; };
    const double da = dist(a), db = dist(b);
    if (!(da >= 0) && !(db >= 0)) return false;
    if (!(da >= 0) || !(db >= 0)) {
      const double t = da / (da - db);
      const Cam m{a.a + t * (b.a - a.a), a.b + t * (b.b - a.b), a.d + t * (b.d - a.d)};
      (da >= 0 ? b : a) = m;
    }
  }
  return true;
}

// The depth of the point of the clipped segment ab whose image is nearest
// to (u, v): at image parameter s from a to b, 1/d = (1 - s)/d_a + s/d_b.
double edgeDepth(const Cam& a, const Cam& b, double u, double v) {
  const double ax = a.a / a.d, ay = a.b / a.d, bx = b.a / b.d, by = b.b / b.d;
  const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
  double s = len2 > 0 ? ((u - ax) * dx + (v - ay) * dy) / len2 : 0.0;
  s = std::clamp(s, 0.0, 1.0);
  return 1.0 / ((1.0 - s) / a.d + s / b.d);
}

}  // namespace

namespace {

void depthAt(const CFacetrix& f, const uint32_t* ids, const double* positions, float* depth) {
  const CMesh& mesh = *f.mesh;
  const uint64_t F = mesh.faces.size(), E = mesh.edges.size(), V = mesh.vertices.size();
  const double zNear = f.zNear, zFar = f.zFar;
  const double s = std::ldexp(1.0, f.level);
  const Projector project(f);

  // Where neighbouring pixels show the same primitive, its projected corners
  // (and the limits of its depth) are kept from one pixel to the next.
  uint32_t cachedId = 0;
  std::vector<Cam> corners;
  bool valid = false;
  double lo = 0, hi = 0;

  // On a big mesh neighbouring pixels mostly show different faces, and each
  // face's record, corner list and corners lie anywhere in memory: they are
  // fetched ahead, a stage at a time, so that the loads overlap. Only a
  // face that starts a run of pixels is fetched, and only its first corners.
  const size_t width = size_t(f.width), height = size_t(f.height), pixels = width * height;
  const CFace* faces = mesh.faces.data();
  const CVertex* vertices = mesh.vertices.data();
  auto faceAt = [&](size_t p) -> const CFace* {
    const uint64_t n = p < pixels ? ids[p] : 0;
    return n >= 1 && n <= F && ids[p - 1] != n ? &faces[n - 1] : nullptr;
  };
  constexpr size_t kCornersFetched = 4;
  constexpr size_t kRecordAhead = 24, kCornersAhead = 12, kVerticesAhead = 6;
  for (size_t r = 0; r < height; ++r) {
    const double rowV = (double(r) + 0.5) * s - 0.5;
    const uint32_t* id = ids + r * width;
    float* out = depth + r * width;
    for (size_t c = 0; c < width; ++c) {
      const size_t p = r * width + c;
      if (const CFace* ahead = faceAt(p + kRecordAhead)) __builtin_prefetch(ahead);
      if (const CFace* ahead = faceAt(p + kCornersAhead)) __builtin_prefetch(ahead->vertex_index.data());
      if (const CFace* ahead = faceAt(p + kVerticesAhead)) {
        const std::vector<uint32_t>& list = ahead->vertex_index;
        for (size_t j = 0; j < list.size() && j < kCornersFetched; ++j) {
          if (list[j] < V) __builtin_prefetch(&vertices[list[j]]);
        }
      }
      const uint32_t n = id[c];
      if (n == 0 || n > F + E + V) {
        out[c] = kNaN;
        continue;
      }
      double u = (double(c) + 0.5) * s - 0.5, v = rowV;
      if (positions != nullptr) {
        u = positions[2 * p];
        v = positions[2 * p + 1];
        if (!std::isfinite(u) || !std::isfinite(v)) {
          out[c] = kNaN;
          continue;
        }
      }
      const uint64_t k = uint64_t(n) - 1;
      if (n != cachedId) {
        cachedId = n;
        corners.clear();
        valid = true;
        if (k < F) {
          for (uint32_t i : mesh.faces[k].vertex_index) {
            if (i >= V) break;
            corners.push_back(project(mesh.vertices[i]));
          }
          valid = corners.size() >= 3 && corners.size() == mesh.faces[k].vertex_index.size();
          lo = zFar, hi = zNear;
          for (const Cam& q : corners) lo = std::min(lo, q.d), hi = std::max(hi, q.d);
          lo = std::max(lo, zNear), hi = std::min(hi, zFar);
        } else if (k < F + E) {
          const CEdge& e = mesh.edges[k - F];
          valid = e.vertex1 >= 0 && e.vertex2 >= 0 && uint64_t(e.vertex1) < V && uint64_t(e.vertex2) < V;
          if (valid) {
            Cam a = project(mesh.vertices[e.vertex1]), b = project(mesh.vertices[e.vertex2]);
            valid = clipSegment(a, b, zNear, zFar);
            corners = {a, b};
          }
        } else {
          corners = {project(mesh.vertices[k - F - E])};
        }
      }
      double d = std::numeric_limits<double>::quiet_NaN();
      if (valid) {
        if (k < F) {
          d = faceDepth(corners.data(), corners.size(), u, v, lo, hi);
        } else if (k < F + E) {
          d = edgeDepth(corners[0], corners[1], u, v);
        } else {
          d = corners[0].d;
        }
      }
      // The visible point lies within the clip range; rounding at its ends
      // (and non-finite coordinates) must not carry the value beyond it.
      out[c] = std::isnan(d) ? kNaN : float(std::clamp(d, zNear, zFar));
    }
  }
}

}  // namespace

void depthFromIds(const CFacetrix& f, const uint32_t* ids, float* depth) { depthAt(f, ids, nullptr, depth); }

void depthFromIdsAt(const CFacetrix& f, const uint32_t* ids, const double* positions, float* depth) {
  depthAt(f, ids, positions, depth);
}
