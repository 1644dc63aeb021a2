// An ID-map oracle for cameras with lens distortion that uses no OpenGL:
// for every map pixel the ray through its camera pixel centre is found by
// unprojectPixel() (the distortion undone) and cast, in double precision,
// against every face in the camera frame. Edges and vertices are not drawn;
// the oracle says where each of them projects (projectPoint()) so that a
// test can check every edge or vertex ID a renderer shows against its
// primitive's footprint and depth.
//
// Conventions. Map pixel (c, r) at level L samples the camera pixel centre
// ((c + 0.5) 2^L, (r + 0.5) 2^L) in COLMAP's convention (the centre of the
// top-left camera pixel at (0.5, 0.5)); a camera pixel position (u, v) lies
// at map position (u, v) / 2^L, in map pixel (floor, floor). A face is a fan
// of triangles (c0, ck, ck+1); a triangle (a, b, c) in the camera frame
// (x right, y down, z forward) is seen from its front when det(a, b, c) < 0,
// i.e. when the camera lies on the side its normal (b - a) x (c - a) points
// to: for a pinhole camera, exactly when its corners run counter-clockwise
// on screen (see Reference.h). A ray d from the camera meets the triangle
// iff d lies in the cone spanned by a, b, c; the hit point is d det / (d.n)
// with n = (b - a) x (c - a), and it counts where its z lies in [zNear,
// zFar]. The first hit of a front-facing triangle along the ray is what the
// pixel shows.
//
// Decided pixels: a pixel is decided when the rays through its centre
// offset by +-kBand map pixels along x, y and both diagonals all show what
// the centre shows: farther than the renderer's sub-pixel snapping (1/256
// pixel) and the lens tolerance (1/1000 pixel) from every boundary.

#ifndef FACETRIX_TESTS_LENSREFERENCE_H_
#define FACETRIX_TESTS_LENSREFERENCE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "CameraModel.h"
#include "Mesh.h"

namespace lensref {

// The half width of the band around boundaries where pixels are not
// decided, in map pixels.
constexpr double kBand = 1.0 / 256 + 1.0 / 1000;

// Offsets of the rays of one pixel, in units of kBand: the centre first.
constexpr int kRays = 9;
constexpr double kOffsets[kRays][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

inline double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline void cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// The rays of every pixel of a map: kRays unit directions per pixel in the
// camera frame, and whether each could be unprojected.
class RaySet {
 public:
  RaySet(const CProjection& projection, int32_t width, int32_t height, int32_t level)
      : width(width), height(height), level(level) {
    const double scale = std::ldexp(1.0, level);
    dirs.assign(size_t(width) * height * kRays * 3, 0.0);
    ok.assign(size_t(width) * height * kRays, 0);
    for (int32_t r = 0; r < height; ++r) {
      for (int32_t c = 0; c < width; ++c) {
        const size_t p = size_t(r) * width + c;
        for (int k = 0; k < kRays; ++k) {
          const double pixel[2] = {(c + 0.5 + kOffsets[k][0] * kBand) * scale,
                                   (r + 0.5 + kOffsets[k][1] * kBand) * scale};
          ok[p * kRays + k] = unprojectPixel(projection, pixel, &dirs[(p * kRays + k) * 3]);
        }
      }
    }
  }
  const double* dir(size_t pixel, int k) const { return &dirs[(pixel * kRays + k) * 3]; }
  bool valid(size_t pixel, int k) const { return ok[pixel * kRays + k] != 0; }

  int32_t width, height, level;
  std::vector<double> dirs;
  std::vector<uint8_t> ok;
};

// One point of an edge's image: map position and camera-frame depth z.
struct EdgePoint {
  double x, y, z;
};

class LensOracle {
 public:
  // `mesh` must outlive the oracle.
  LensOracle(const CMesh& mesh, const CCamera& camera, const CProjection& projection, int32_t level, float zNear,
             float zFar)
      : mesh_(mesh), camera_(camera), projection_(projection), zNear_(zNear), zFar_(zFar) {
    scale_ = std::ldexp(1.0, level);
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
      const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
      bool valid = corner.size() >= 3;
      for (uint32_t k : corner) valid &= k < mesh.vertices.size();
      if (!valid) continue;
      double a[3];
      toCamera(mesh.vertices[corner[0]], a);
      for (size_t k = 1; k + 1 < corner.size(); ++k) {
        Tri t;
        std::copy(a, a + 3, t.a);
        toCamera(mesh.vertices[corner[k]], t.b);
        toCamera(mesh.vertices[corner[k + 1]], t.c);
        double bc[3], ca[3], ab[3];
        cross(t.b, t.c, bc);
        cross(t.c, t.a, ca);
        cross(t.a, t.b, ab);
        t.det = dot(t.a, bc);
        if (!(t.det < 0)) continue;  // seen from the back, or edge-on
        for (int j = 0; j < 3; ++j) {
          // Inward normals of the cone for det < 0: d.m >= 0 inside.
          t.m[0][j] = -bc[j], t.m[1][j] = -ca[j], t.m[2][j] = -ab[j];
          t.n[j] = bc[j] + ca[j] + ab[j];
        }
        for (int e = 0; e < 3; ++e) {
          const double len = std::sqrt(dot(t.m[e], t.m[e]));
          for (int j = 0; j < 3; ++j) t.unit[e][j] = len > 0 ? t.m[e][j] / len : 0;
        }
        const double zmin = std::min({t.a[2], t.b[2], t.c[2]}), zmax = std::max({t.a[2], t.b[2], t.c[2]});
        if (zmax < zNear_ || zmin > zFar_) continue;
        t.id = uint32_t(i + 1);
        tris_.push_back(t);
      }
    }
  }

  // The camera-frame position R X + t of a mesh vertex.
  void toCamera(const CVertex& v, double out[3]) const {
    const double X[3] = {v.x, v.y, v.z};
    for (int r = 0; r < 3; ++r) out[r] = dot(camera_.R[r], X) + camera_.t[r];
  }

  // The map position of a camera-frame point; false where projectPoint()
  // is undefined.
  bool toMap(const double point[3], double* x, double* y) const {
    double pixel[2];
    if (!projectPoint(projection_, point, pixel)) return false;
    *x = pixel[0] / scale_;
    *y = pixel[1] / scale_;
    return true;
  }

  // The first front-facing hit of the unit ray `d` among the triangles
  // `only` (all when null): its face ID (0 for none) and depth z.
  uint32_t cast(const double d[3], double* z, const std::vector<uint32_t>* only = nullptr) const {
    uint32_t best = 0;
    double bestZ = std::numeric_limits<double>::infinity();
    const size_t count = only ? only->size() : tris_.size();
    for (size_t q = 0; q < count; ++q) {
      const Tri& t = tris_[only ? (*only)[q] : q];
      if (dot(d, t.m[0]) < 0 || dot(d, t.m[1]) < 0 || dot(d, t.m[2]) < 0) continue;
      const double dn = dot(d, t.n);
      if (!(dn < 0)) continue;
      const double hit = d[2] * (t.det / dn);
      if (hit >= zNear_ && hit <= zFar_ && hit < bestZ) {
        bestZ = hit;
        best = t.id;
      }
    }
    *z = bestZ;
    return best;
  }

  // The face ID the unit ray through map position (x, y) shows and its
  // depth; 0 and infinity where it shows none or cannot be unprojected.
  uint32_t castAt(double x, double y, double* z) const {
    const double pixel[2] = {x * scale_, y * scale_};
    double d[3];
    if (!unprojectPixel(projection_, pixel, d)) {
      *z = std::numeric_limits<double>::infinity();
      return 0;
    }
    return cast(d, z);
  }

  // The largest depth of what the map pixel (c, r) shows at its centre and
  // its four corners: infinity when any of them shows nothing. Something
  // nearer than this (by a margin) is in front of everything in the pixel.
  double farthestInPixel(int32_t c, int32_t r) const {
    double far = 0;
    const double at[5][2] = {{0.5, 0.5}, {0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& o : at) {
      double z;
      if (castAt(c + o[0], r + o[1], &z) == 0) return std::numeric_limits<double>::infinity();
      far = std::max(far, z);
    }
    return far;
  }

  // The nearest depth of what the map pixel (c, r) shows at its centre and
  // its four corners (infinity when nothing).
  double nearestInPixel(int32_t c, int32_t r) const {
    double near = std::numeric_limits<double>::infinity();
    const double at[5][2] = {{0.5, 0.5}, {0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& o : at) {
      double z;
      castAt(c + o[0], r + o[1], &z);
      near = std::min(near, z);
    }
    return near;
  }

  // Per map pixel of `rays` (made for this oracle's camera and level): the
  // face ID its centre ray shows (0 for none), that hit's depth z
  // (infinity for none) and whether the pixel is decided.
  void faces(const RaySet& rays, std::vector<uint32_t>& id, std::vector<double>& depth,
             std::vector<uint8_t>& decided) const {
    const int32_t W = rays.width, H = rays.height;
    id.assign(size_t(W) * H, 0);
    depth.assign(size_t(W) * H, std::numeric_limits<double>::infinity());
    decided.assign(size_t(W) * H, 0);
    constexpr int32_t kTile = 8;
    std::vector<uint32_t> candidates;
    for (int32_t r0 = 0; r0 < H; r0 += kTile) {
      for (int32_t c0 = 0; c0 < W; c0 += kTile) {
        const int32_t r1 = std::min(H, r0 + kTile), c1 = std::min(W, c0 + kTile);
        // The cone around the tile's mean ray that holds all its rays.
        double w[3] = {0, 0, 0};
        for (int32_t r = r0; r < r1; ++r) {
          for (int32_t c = c0; c < c1; ++c) {
            const size_t p = size_t(r) * W + c;
            for (int k = 0; k < kRays; ++k) {
              if (!rays.valid(p, k)) continue;
              for (int j = 0; j < 3; ++j) w[j] += rays.dir(p, k)[j];
            }
          }
        }
        const double wl = std::sqrt(dot(w, w));
        candidates.clear();
        if (wl > 0) {
          for (double& v : w) v /= wl;
          double cosA = 1;
          for (int32_t r = r0; r < r1; ++r) {
            for (int32_t c = c0; c < c1; ++c) {
              const size_t p = size_t(r) * W + c;
              for (int k = 0; k < kRays; ++k) {
                if (rays.valid(p, k)) cosA = std::min(cosA, dot(w, rays.dir(p, k)));
              }
            }
          }
          // A little wider than the rays need, against rounding; a cone
          // past a right angle keeps every triangle.
          const double sinA = cosA > 0.01 ? std::sqrt(std::max(0.0, 1 - cosA * cosA)) + 1e-9 : 2.0;
          for (size_t q = 0; q < tris_.size(); ++q) {
            const Tri& t = tris_[q];
            if (dot(w, t.unit[0]) < -sinA || dot(w, t.unit[1]) < -sinA || dot(w, t.unit[2]) < -sinA) continue;
            candidates.push_back(uint32_t(q));
          }
        }
        for (int32_t r = r0; r < r1; ++r) {
          for (int32_t c = c0; c < c1; ++c) {
            const size_t p = size_t(r) * W + c;
            if (!rays.valid(p, 0)) continue;
            double z;
            const uint32_t centre = cast(rays.dir(p, 0), &z, &candidates);
            id[p] = centre;
            depth[p] = z;
            bool same = true;
            for (int k = 1; k < kRays && same; ++k) {
              double zk;
              same = rays.valid(p, k) && cast(rays.dir(p, k), &zk, &candidates) == centre;
            }
            decided[p] = same;
          }
        }
      }
    }
  }

  // The image of edge `e`: its part with zNear <= z <= zFar where
  // projectPoint() is defined, as runs of map points spaced at most 1/16
  // map pixel apart near a map of width x height pixels (farther out, up
  // to 64 pixels or half the distance to it) and finer where the domain
  // ends, from 256 equal steps along the segment refined where needed.
  // Empty when the edge refers to no vertex or nothing of it shows.
  std::vector<std::vector<EdgePoint>> edgeImage(const CEdge& e, int32_t width, int32_t height) const {
    std::vector<std::vector<EdgePoint>> runs;
    if (e.vertex1 < 0 || e.vertex2 < 0 || size_t(e.vertex1) >= mesh_.vertices.size() ||
        size_t(e.vertex2) >= mesh_.vertices.size()) {
      return runs;
    }
    double a[3], b[3];
    toCamera(mesh_.vertices[e.vertex1], a);
    toCamera(mesh_.vertices[e.vertex2], b);
    // Clip to the depth range.
    double t0 = 0, t1 = 1;
    const double dz = b[2] - a[2];
    for (const double plane : {double(zNear_), double(zFar_)}) {
      const bool nearPlane = plane == double(zNear_);
      if (dz == 0) {
        if (nearPlane ? a[2] < plane : a[2] > plane) return runs;
        continue;
      }
      const double t = (plane - a[2]) / dz;
      if ((dz > 0) == nearPlane) {
        t0 = std::max(t0, t);
      } else {
        t1 = std::min(t1, t);
      }
    }
    if (!(t0 <= t1)) return runs;
    auto at = [&](double t, EdgePoint* q) {
      const double X[3] = {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
      q->z = X[2];
      return X[2] >= zNear_ && X[2] <= zFar_ && toMap(X, &q->x, &q->y);
    };
    std::vector<EdgePoint> run;
    auto flush = [&]() {
      if (!run.empty()) runs.push_back(run);
      run.clear();
    };
    // Recursive refinement between two parameters whose points are known.
    struct Sample {
      double t;
      bool ok;
      EdgePoint q;
    };
    std::vector<Sample> stack;
    constexpr int kStart = 256;
    Sample prev{t0, false, {}};
    prev.ok = at(t0, &prev.q);
    if (prev.ok) run.push_back(prev.q);
    for (int s = 1; s <= kStart; ++s) {
      Sample next{t0 + (t1 - t0) * s / kStart, false, {}};
      next.ok = at(next.t, &next.q);
      // Depth-first refinement of [prev, next].
      stack.clear();
      stack.push_back(next);
      Sample left = prev;
      while (!stack.empty()) {
        const Sample right = stack.back();
        const double gap = right.t - left.t;
        bool split = false;
        if (gap > 1e-12 * (t1 - t0 + 1e-300)) {
          if (left.ok && right.ok) {
            const double span = std::hypot(right.q.x - left.q.x, right.q.y - left.q.y);
            // How far the chord's bounding box lies outside the map and a
            // margin of 8 pixels: far chords are kept up to half as long.
            const double gap = std::max({0.0, -8 - std::max(left.q.x, right.q.x),
                                         std::min(left.q.x, right.q.x) - (width + 8),
                                         -8 - std::max(left.q.y, right.q.y),
                                         std::min(left.q.y, right.q.y) - (height + 8)});
            split = span > (gap == 0 ? 1.0 / 16 : std::max(64.0, gap / 2));
          } else {
            split = left.ok != right.ok;  // find where the domain ends
          }
        }
        if (split) {
          Sample mid{left.t + gap / 2, false, {}};
          mid.ok = at(mid.t, &mid.q);
          stack.push_back(mid);
          continue;
        }
        stack.pop_back();
        if (right.ok) {
          run.push_back(right.q);
        } else {
          flush();
        }
        left = right;
      }
      prev = next;
    }
    flush();
    return runs;
  }

  // The distance in map pixels from (px, py) to an edge image, and the
  // smallest depth of its points within `reach` of (px, py) (infinity when
  // none is).
  static double distance(const std::vector<std::vector<EdgePoint>>& runs, double px, double py, double reach,
                         double* nearestZ) {
    double best = std::numeric_limits<double>::infinity();
    *nearestZ = std::numeric_limits<double>::infinity();
    for (const std::vector<EdgePoint>& run : runs) {
      for (size_t k = 0; k < run.size(); ++k) {
        const EdgePoint& p = run[k];
        const EdgePoint& q = run[k + 1 < run.size() ? k + 1 : k];
        const double dx = q.x - p.x, dy = q.y - p.y, len2 = dx * dx + dy * dy;
        const double s = len2 > 0 ? std::clamp(((px - p.x) * dx + (py - p.y) * dy) / len2, 0.0, 1.0) : 0.0;
        const double d = std::hypot(p.x + s * dx - px, p.y + s * dy - py);
        best = std::min(best, d);
        if (d <= reach) *nearestZ = std::min(*nearestZ, p.z + s * (q.z - p.z));
      }
    }
    return best;
  }

  // Where vertex k shows: its map position and depth; false when it lies
  // outside the depth range or projectPoint() is undefined there.
  bool vertexAt(uint32_t k, double* x, double* y, double* z) const {
    double X[3];
    toCamera(mesh_.vertices[k], X);
    *z = X[2];
    return X[2] >= zNear_ && X[2] <= zFar_ && toMap(X, x, y);
  }

  double scale() const { return scale_; }

 private:
  struct Tri {
    double a[3], b[3], c[3];
    double m[3][3];     // inward normals of the cone spanned by a, b, c
    double unit[3][3];  // the same, unit length
    double n[3];        // (b - a) x (c - a)
    double det;         // det(a, b, c) < 0
    uint32_t id;
  };

  const CMesh& mesh_;
  CCamera camera_;
  CProjection projection_;
  float zNear_, zFar_;
  double scale_;
  std::vector<Tri> tris_;
};

}  // namespace lensref

#endif  // FACETRIX_TESTS_LENSREFERENCE_H_
