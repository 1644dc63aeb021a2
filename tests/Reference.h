// An ID-map oracle that uses no OpenGL: every face is clipped to the depth
// range in double precision, projected, culled by its on-screen winding and
// sampled exactly at pixel centres with a strict depth test. Edges and
// vertices are not drawn here; instead the oracle tells where each of them
// projects, so that a test can check every edge or vertex ID the renderer
// shows against its primitive's footprint and depth.

#ifndef FACETRIX_TESTS_REFERENCE_H_
#define FACETRIX_TESTS_REFERENCE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Facetrix.h"

namespace reference {

// A point after projection: window x to the right and y downward, in ID-map
// pixels (pixel (c, r) spans [c, c+1) x [r, r+1)), and OpenGL's NDC depth.
struct Screen {
  double x, y, z;
};

// A point in the camera's homogeneous pixel space: (u*d, v*d, d).
struct Cam {
  double a, b, d;
};

class Oracle {
 public:
  explicit Oracle(const CFacetrix& f) : f_(f) {
    s_ = std::ldexp(1.0, f.level);
    const float sum = f.zNear + f.zFar, diff = f.zFar - f.zNear, prod = 2.0f * f.zFar * f.zNear;
    A_ = double(sum) / double(diff);
    B_ = double(prod) / double(diff);
  }

  Cam toCam(const CVertex& v) const {
    const double X[4] = {v.x, v.y, v.z, 1.0};
    Cam c{0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      c.a += f_.P[0][k] * X[k];
      c.b += f_.P[1][k] * X[k];
      c.d += f_.P[2][k] * X[k];
    }
    return c;
  }

  Screen toScreen(const Cam& c) const {
    return {(c.a / c.d + 0.5) / s_, (c.b / c.d + 0.5) / s_, A_ - B_ / c.d};
  }

  bool inDepthRange(const Cam& c) const { return c.d >= f_.zNear && c.d <= f_.zFar; }

  // Keeps the part of a polygon with zNear <= d <= zFar.
  std::vector<Cam> clip(std::vector<Cam> poly) const {
    poly = clipPlane(poly, [&](const Cam& c) { return c.d - f_.zNear; });
    return clipPlane(poly, [&](const Cam& c) { return f_.zFar - c.d; });
  }

  // Per pixel: the ID of the nearest front face (0 for none) and its depth.
  void faces(std::vector<uint32_t>& id, std::vector<double>& depth) const {
    const int W = f_.width, H = f_.height;
    id.assign(size_t(W) * H, 0);
    depth.assign(size_t(W) * H, std::numeric_limits<double>::infinity());
    const CMesh& mesh = *f_.mesh;
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
      std::vector<Cam> poly;
      for (uint32_t k : mesh.faces[i].vertex_index) poly.push_back(toCam(mesh.vertices[k]));
      poly = clip(poly);
      if (poly.size() < 3) continue;
      std::vector<Screen> p;
      for (const Cam& c : poly) p.push_back(toScreen(c));
      // Twice the signed area with y downward: negative means the corners
      // run counter-clockwise as seen on screen, which is the front.
      double area = 0;
      for (size_t k = 0; k < p.size(); ++k) {
        const Screen &q = p[k], &r = p[(k + 1) % p.size()];
        area += q.x * r.y - r.x * q.y;
      }
      if (!(area < 0)) continue;
      // Depth is affine on screen over a planar face: fit it on the corner
      // triple spanning the largest triangle.
      double best = 0, gx = 0, gy = 0, g0 = 0;
      for (size_t k = 1; k + 1 < p.size(); ++k) {
        const Screen &a = p[0], &b = p[k], &c = p[k + 1];
        const double det = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
        if (std::fabs(det) <= best) continue;
        best = std::fabs(det);
        gx = ((b.z - a.z) * (c.y - a.y) - (c.z - a.z) * (b.y - a.y)) / det;
        gy = ((c.z - a.z) * (b.x - a.x) - (b.z - a.z) * (c.x - a.x)) / det;
        g0 = a.z - gx * a.x - gy * a.y;
      }
      double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
      for (const Screen& q : p) {
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
      }
      const int c0 = std::max(0, int(std::floor(x0))), c1 = std::min(W - 1, int(std::ceil(x1)));
      const int r0 = std::max(0, int(std::floor(y0))), r1 = std::min(H - 1, int(std::ceil(y1)));
      for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
          const double px = c + 0.5, py = r + 0.5;
          bool inside = true;
          for (size_t k = 0; k < p.size() && inside; ++k) {
            const Screen &q = p[k], &n = p[(k + 1) % p.size()];
            inside = (n.x - q.x) * (py - q.y) - (n.y - q.y) * (px - q.x) < 0;
          }
          const double z = gx * px + gy * py + g0;
          const size_t at = size_t(r) * W + c;
          if (inside && z >= -1 && z <= 1 && z < depth[at]) {
            depth[at] = z;
            id[at] = uint32_t(i + 1);
          }
        }
      }
    }
  }

  // The depth d where the ray through window point (px, py) meets face i,
  // computed on screen: over a planar triangle 1/d is affine in window
  // coordinates, so it is interpolated from the corners with the point's
  // barycentric coordinates in the fan triangle (c0, ck, ck+1) that covers
  // it. True when one covers it and every corner lies in the depth range
  // (no clipping); otherwise d comes from the fan triangle the point lies
  // nearest to (the largest smallest coordinate), or is NaN.
  bool fanDepth(size_t i, double px, double py, double& d) const {
    const CMesh& mesh = *f_.mesh;
    std::vector<Cam> cam;
    bool inRange = true;
    for (uint32_t k : mesh.faces[i].vertex_index) {
      cam.push_back(toCam(mesh.vertices[k]));
      inRange &= inDepthRange(cam.back());
    }
    d = std::numeric_limits<double>::quiet_NaN();
    double best = -std::numeric_limits<double>::infinity();
    for (size_t k = 1; k + 1 < cam.size(); ++k) {
      const Cam* t[3] = {&cam[0], &cam[k], &cam[k + 1]};
      double x[3], y[3];
      for (int j = 0; j < 3; ++j) x[j] = t[j]->a / t[j]->d, y[j] = t[j]->b / t[j]->d;
      const double u = (px * s_) - 0.5, v = (py * s_) - 0.5;  // camera pixel coordinates
      const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
      if (area == 0) continue;
      const double l1 = ((u - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (v - y[0])) / area;
      const double l2 = ((x[1] - x[0]) * (v - y[0]) - (u - x[0]) * (y[1] - y[0])) / area;
      const double l0 = 1 - l1 - l2;
      const double smallest = std::min(l0, std::min(l1, l2));
      if (smallest > best) {
        best = smallest;
        d = 1.0 / (l0 / t[0]->d + l1 / t[1]->d + l2 / t[2]->d);
      }
    }
    return inRange && best >= 0;
  }

  // The depth d of a point whose NDC depth is z.
  double depthOfNdc(double z) const { return B_ / (A_ - z); }

  // Where an edge projects: its clipped segment on screen, or false when
  // nothing of it lies in the depth range.
  bool edgeOnScreen(const CEdge& e, Screen& p, Screen& q) const {
    const CMesh& mesh = *f_.mesh;
    Cam a = toCam(mesh.vertices[e.vertex1]), b = toCam(mesh.vertices[e.vertex2]);
    if (!clipSegment(a, b)) return false;
    p = toScreen(a);
    q = toScreen(b);
    return true;
  }

  // Distance from (px, py) to segment pq on screen and the NDC depth of the
  // segment's closest point (depth is affine along the projected segment).
  static double segmentDistance(const Screen& p, const Screen& q, double px, double py, double& z) {
    const double dx = q.x - p.x, dy = q.y - p.y, len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - p.x) * dx + (py - p.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    z = p.z + t * (q.z - p.z);
    return std::hypot(p.x + t * dx - px, p.y + t * dy - py);
  }

 private:
  template <typename Dist>
  static std::vector<Cam> clipPlane(const std::vector<Cam>& in, Dist dist) {
    std::vector<Cam> out;
    for (size_t k = 0; k < in.size(); ++k) {
      const Cam &p = in[k], &q = in[(k + 1) % in.size()];
      const double dp = dist(p), dq = dist(q);
      if (dp >= 0) out.push_back(p);
      if ((dp >= 0) != (dq >= 0)) {
        const double t = dp / (dp - dq);
        out.push_back({p.a + t * (q.a - p.a), p.b + t * (q.b - p.b), p.d + t * (q.d - p.d)});
      }
    }
    return out;
  }

  bool clipSegment(Cam& a, Cam& b) const {
    for (int plane = 0; plane < 2; ++plane) {
      auto dist = [&](const Cam& c) { return plane == 0 ? c.d - f_.zNear : f_.zFar - c.d; };
      const double da = dist(a), db = dist(b);
      if (da < 0 && db < 0) return false;
      if (da < 0 || db < 0) {
        const double t = da / (da - db);
        const Cam m{a.a + t * (b.a - a.a), a.b + t * (b.b - a.b), a.d + t * (b.d - a.d)};
        (da < 0 ? a : b) = m;
      }
    }
    return true;
  }

  const CFacetrix& f_;
  double s_, A_, B_;
};

}  // namespace reference

#endif  // FACETRIX_TESTS_REFERENCE_H_
