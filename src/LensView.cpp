#include "LensView.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "Depth.h"
#include "DepthRange.h"
#include "InParallel.h"
#include "Visibility.h"

namespace {

const double kPi = 3.14159265358979323846;

// A point in the camera frame.
struct Vec {
  double x, y, z;
};

Vec lerp(const Vec& a, const Vec& b, double t) {
  return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

double dot(const double n[3], const Vec& p) { return n[0] * p.x + n[1] * p.y + n[2] * p.z; }

// Lexicographic order of points, so that what is computed from the two
// ends of a segment does not depend on which end comes first.
bool before(const Vec& a, const Vec& b) {
  if (a.x != b.x) return a.x < b.x;
  if (a.y != b.y) return a.y < b.y;
  return a.z < b.z;
}

// A point of the warped mesh in the making: where it lies in the camera
// frame, its pixel position (facetrix's convention) and, once it is one,
// its index in the warped mesh.
struct Corner {
  Vec p;
  double u, v;
  uint32_t index;
  uint32_t band;  // of the angle off the axis, for the curvature bound
};

constexpr uint32_t kNoIndex = UINT32_MAX;

// The deepest an edge is halved: 2^16 pieces at most. A triangle stops
// being split after kDeepestPiece splits of any of its sides, which only
// a lens bound that does not hold could reach (each split halves a side,
// and a side short enough is provably within the tolerance).
constexpr int kDeepest = 16;
constexpr int kDeepestPiece = 8 * kDeepest;

// How much farther than the tolerance an edge inside a face may leave its
// curve: there it only shifts the depth a little, never the IDs.
constexpr double kInnerSlack = 8;

std::atomic<bool> gShortcuts{true};  // see setLensShortcuts

}  // namespace

// The warped faces made from a run of the original faces, and the
// vertices they added.
// A face or edge of the mesh and what takes its place.
struct Slot {
  uint32_t face;
  CFace piece;
};
struct EdgeSlot {
  uint32_t edge;
  CEdge piece;
};

// What the faces (or edges) of a run of the mesh become where they change:
// the first piece of each takes its place (a face or edge of which nothing
// shows becomes one that draws nothing), the others follow the mesh's own.
struct Pieces {
  std::vector<Slot> slots;
  std::vector<CFace> faces;      // the other pieces
  std::vector<uint32_t> faceOf;  // the original face of each
  std::vector<EdgeSlot> edgeSlots;
  std::vector<CEdge> edges;
  std::vector<uint32_t> edgeOf;
  std::vector<CVertex> extra;    // the vertices they add
  uint64_t clipped = 0;
};

// Everything build() works with for one view.
class CLensBuilder {
 public:
  const CMesh& mesh;
  CProjection m;
  double R[3][3], t[3];
  double ox = 0, oy = 0;     // the image centre, facetrix's convention
  // The image widened by what a line or point reaches, as pixel positions.
  double viewLo[2] = {0, 0}, viewHi[2] = {0, 0};
  double tol = 0;            // in camera pixels
  bool shortcuts = true;     // see setLensShortcuts
  double zNear = 0;
  double tanCone2 = 0;       // tan^2 of the cone's half angle
  int planes = 0;            // the polygonal cone around it: n . X >= 0
  std::vector<double> normals;  // 3 a plane
  // curvature bound per band of the angle off the axis (prefix maxima):
  // the image of a straight segment whose points lie at most band b's
  // upper angle off the axis curves by at most bend[b] (1 / pixel).
  std::vector<double> bend;
  double bandsOverAngle = 0; // bands per unit of 1 - cos(angle off the axis)

  std::vector<Vec> cam;      // the original vertices in the camera frame
  std::vector<double> pix;   // their pixel positions (u, v)
  std::vector<uint8_t> state;  // where each lies (see the vertex loop)
  std::vector<uint32_t> bands;  // their bands of the angle off the axis

  explicit CLensBuilder(const CMesh& mesh) : mesh(mesh) {}

  Vec toCamera(const CVertex& q) const {
    const double x = q.x, y = q.y, z = q.z;
    return {R[0][0] * x + R[0][1] * y + R[0][2] * z + t[0], R[1][0] * x + R[1][1] * y + R[1][2] * z + t[1],
            R[2][0] * x + R[2][1] * y + R[2][2] * z + t[2]};
  }

  bool insideCone(const Vec& p) const { return p.z > 0 && p.x * p.x + p.y * p.y <= tanCone2 * p.z * p.z; }

  bool project(const Vec& p, double* u, double* v) const {
    const double point[3] = {p.x, p.y, p.z};
    double pixel[2];
    if (!projectPoint(m, point, pixel)) return false;
    *u = pixel[0] - 0.5;
    *v = pixel[1] - 0.5;
    return true;
  }

  // The band of p (inside the cone): bands divide 1 - cos(angle off the
  // axis) evenly up to the cone's corners, which needs no arc tangent.
  size_t bandOf(const Vec& p) const {
    const double q = 1 - p.z / std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const size_t b = size_t(std::max(q, 0.0) * bandsOverAngle);
    return std::min(b, bend.size() - 1);
  }

  // Whether the image of segment ab (both inside the cone and projected)
  // leaves its chord by more than the tolerance.
  bool bends(const Corner& first, const Corner& second, double tol) const {
    const bool swap = before(second.p, first.p);
    const Corner& a = swap ? second : first;
    const Corner& b = swap ? first : second;
    const double du = b.u - a.u, dv = b.v - a.v;
    const double length2 = du * du + dv * dv;
    const double curve = bend[std::max(a.band, b.band)];
    if (!(curve * length2 / 8 > tol)) return false;  // provably within
    for (double s : {0.5, 0.25, 0.75}) {
      double u, v;
      if (!project(lerp(a.p, b.p, s), &u, &v)) return true;
      // Where the renderer puts that point: on the chord, at the
      // perspective interpolation of the ends (their z are positive).
      const double t = s * b.p.z / ((1 - s) * a.p.z + s * b.p.z);
      const double off = std::hypot(u - (a.u + t * du), v - (a.v + t * dv));
      if (off > tol / 2) return true;
    }
    return false;
  }

  Corner corner(const Vec& p) const {
    Corner c{p, 0, 0, kNoIndex, uint32_t(bandOf(p))};
    project(p, &c.u, &c.v);
    return c;
  }

  Corner midpoint(const Corner& a, const Corner& b) const {
    const bool swap = before(b.p, a.p);
    const Vec& p = swap ? b.p : a.p;
    const Vec& q = swap ? a.p : b.p;
    return corner({p.x + (q.x - p.x) / 2, p.y + (q.y - p.y) / 2, p.z + (q.z - p.z) / 2});
  }

  // Whether the curved image of the piece with these corners lies wholly
  // beyond one side of the image and its margin: its chords do, by more
  // than the bound on how far the curve leaves them.
  bool offImage(std::initializer_list<const Corner*> corners) const {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY}, longest2 = 0;
    uint32_t band = 0;
    const Corner* previous = *(corners.end() - 1);
    for (const Corner* c : corners) {
      lo[0] = std::min(lo[0], c->u), hi[0] = std::max(hi[0], c->u);
      lo[1] = std::min(lo[1], c->v), hi[1] = std::max(hi[1], c->v);
      const double du = c->u - previous->u, dv = c->v - previous->v;
      longest2 = std::max(longest2, du * du + dv * dv);
      band = std::max(band, c->band);
      previous = c;
    }
    const double reach = bend[band] * longest2 / 8;
    return hi[0] + reach < viewLo[0] || lo[0] - reach > viewHi[0] || hi[1] + reach < viewLo[1] ||
           lo[1] - reach > viewHi[1];
  }

  // The warped mesh's point for camera-frame p with pixel position (u, v).
  CVertex warp(const Vec& p, double u, double v) const {
    return {float((u - ox) * p.z), float((v - oy) * p.z), float(p.z)};
  }

  // The index of c in the warped mesh, adding it to `out` when it has
  // none yet: an added vertex is numbered V + its place in out.extra, and
  // moved to its place among all added ones when the pieces are joined.
  uint32_t indexOf(Corner& c, Pieces& out) const {
    if (c.index == kNoIndex) {
      c.index = uint32_t(mesh.vertices.size() + out.extra.size());
      out.extra.push_back(warp(c.p, c.u, c.v));
    }
    return c.index;
  }

  // Emits triangle abc (counter-clockwise as given), split where its edges
  // bend; `face` is the original face's number. Bits 0, 1 and 2 of `outer`
  // say that ab, bc and ca lie on the face's boundary, where the ID map
  // changes and the tolerance holds; edges inside the face only carry the
  // depth, and are held to kInnerSlack times it.
  // The corners are shared with the caller's other pieces, so that a
  // corner gets one vertex in the warped mesh however many pieces use it.
  void triangle(Corner& a, Corner& b, Corner& c, unsigned outer, uint32_t face, int depth, Pieces& out) const {
    auto limit = [&](unsigned bit) { return outer & bit ? tol : kInnerSlack * tol; };
    // A piece whose curved image lies beyond the image by more than any
    // line or point reaches is drawn as it is: nothing of it shows.
    const bool away = depth >= kDeepestPiece || (shortcuts && offImage({&a, &b, &c}));
    const bool ab = !away && bends(a, b, limit(1));
    const bool bc = !away && bends(b, c, limit(2));
    const bool ca = !away && bends(c, a, limit(4));
    const int split = int(ab) + int(bc) + int(ca);
    // The same triangle turned one corner on: b, c, a.
    const unsigned turned = ((outer >> 1) | (outer << 2)) & 7;
    if (split == 0) {
      CFace piece;
      piece.vertex_index = {indexOf(a, out), indexOf(b, out), indexOf(c, out)};
      out.faces.push_back(std::move(piece));
      out.faceOf.push_back(face);
      return;
    }
    // Turn the triangle so that the split edges come first: ab, then bc.
    const unsigned fAB = outer & 1, fBC = (outer >> 1) & 1, fCA = (outer >> 2) & 1;
    auto bits = [](unsigned first, unsigned second, unsigned third) { return first | second << 1 | third << 2; };
    if (split == 1) {
      if (bc) return triangle(b, c, a, turned, face, depth, out);
      if (ca) return triangle(c, a, b, ((turned >> 1) | (turned << 2)) & 7, face, depth, out);
      Corner mab = midpoint(a, b);
      triangle(a, mab, c, bits(fAB, 0, fCA), face, depth + 1, out);
      triangle(mab, b, c, bits(fAB, fBC, 0), face, depth + 1, out);
      return;
    }
    if (split == 2) {
      if (!ab) return triangle(b, c, a, turned, face, depth, out);
      if (!bc) return triangle(c, a, b, ((turned >> 1) | (turned << 2)) & 7, face, depth, out);
      Corner mab = midpoint(a, b), mbc = midpoint(b, c);
      triangle(mab, b, mbc, bits(fAB, fBC, 0), face, depth + 1, out);
      triangle(a, mab, mbc, bits(fAB, 0, 0), face, depth + 1, out);
      triangle(a, mbc, c, bits(0, fBC, fCA), face, depth + 1, out);
      return;
    }
    Corner mab = midpoint(a, b), mbc = midpoint(b, c), mca = midpoint(c, a);
    triangle(a, mab, mca, bits(fAB, 0, fCA), face, depth + 1, out);
    triangle(mab, b, mbc, bits(fAB, fBC, 0), face, depth + 1, out);
    triangle(mca, mbc, c, bits(0, fBC, fCA), face, depth + 1, out);
    triangle(mab, mbc, mca, 0, face, depth + 1, out);
  }

  // Appends to `chain` the ends after a of the pieces of segment ab
  // along its curve.
  void segment(const Corner& a, const Corner& b, int depth, std::vector<Corner>* chain) const {
    if (depth < kDeepest && !(shortcuts && offImage({&a, &b})) && bends(a, b, tol)) {
      const Corner mid = midpoint(a, b);
      segment(a, mid, depth + 1, chain);
      segment(mid, b, depth + 1, chain);
      return;
    }
    chain->push_back(b);
  }

  // Clips segment pq (camera frame) to z >= zNear and the cone; false
  // when nothing is left.
  bool clipSegment(Vec& p, Vec& q) const {
    auto cut = [&](double dp, double dq) {
      if (dp < 0 && dq < 0) return false;
      if (dp >= 0 && dq >= 0) return true;
      // From the first end in point order, as for faces.
      const bool swap = before(q, p);
      const Vec& s = swap ? q : p;
      const Vec& e = swap ? p : q;
      const double ds = swap ? dq : dp, de = swap ? dp : dq;
      (dp < 0 ? p : q) = lerp(s, e, ds / (ds - de));
      return true;
    };
    if (!cut(p.z - zNear, q.z - zNear)) return false;
    for (int k = 0; k < planes; ++k) {
      const double* n = &normals[3 * k];
      if (!cut(dot(n, p), dot(n, q))) return false;
    }
    return true;
  }

  // Clips polygon `poly` (camera frame) to z >= zNear and to every plane
  // of the cone that one of its points lies beyond.
  void clip(std::vector<Vec>& poly, std::vector<Vec>& scratch) const {
    auto byPlane = [&](auto distance) {
      scratch.clear();
      const size_t n = poly.size();
      for (size_t i = 0; i < n && n >= 2; ++i) {
        const Vec& p = poly[i];
        const Vec& q = poly[(i + 1) % n];
        const double dp = distance(p), dq = distance(q);
        if (dp >= 0) scratch.push_back(p);
        if ((dp >= 0) != (dq >= 0)) {
          // The crossing, computed from the segment's first end in point
          // order so that both faces of an edge find the same point.
          const bool swap = before(q, p);
          const Vec& s = swap ? q : p;
          const Vec& e = swap ? p : q;
          const double ds = swap ? dq : dp, de = swap ? dp : dq;
          scratch.push_back(lerp(s, e, ds / (ds - de)));
        }
      }
      poly.swap(scratch);
    };
    byPlane([&](const Vec& p) { return p.z - zNear; });
    for (int k = 0; k < planes && poly.size() >= 3; ++k) {
      const double* n = &normals[3 * k];
      bool beyond = false;
      for (const Vec& p : poly) beyond |= dot(n, p) < 0;
      if (beyond) byPlane([&](const Vec& p) { return dot(n, p); });
    }
  }


  // The pieces of faces [first, last) into `out`.
  void faces(size_t first, size_t last, Pieces& out) const {
    const size_t V = mesh.vertices.size();
    std::vector<Vec> poly, scratch;
    std::vector<Corner> corners;
    for (size_t i = first; i < last; ++i) {
      const std::vector<uint32_t>& list = mesh.faces[i].vertex_index;
      bool drawable = list.size() >= 3;
      bool clean = true;
      for (uint32_t k : list) {
        if (k >= V) {
          drawable = false;
          break;
        }
        clean &= state[k] == 0;
      }
      if (!drawable) continue;  // draws nothing; its ID stays reserved
      if (clean && shortcuts) {
        // bends()'s first test for every side at once, with the longest
        // side and the farthest band: where it holds for the face, it holds
        // for each side, and the face is drawn as it is.
        double longest2 = 0;
        uint32_t band = 0;
        uint32_t previous = list.back();
        for (uint32_t k : list) {
          const double du = pix[2 * k] - pix[2 * previous], dv = pix[2 * k + 1] - pix[2 * previous + 1];
          longest2 = std::max(longest2, du * du + dv * dv);
          band = std::max(band, bands[k]);
          previous = k;
        }
        if (!(bend[band] * longest2 / 8 > tol)) continue;
      }
      corners.clear();
      if (clean) {
        for (uint32_t k : list) corners.push_back({cam[k], pix[2 * k], pix[2 * k + 1], k, bands[k]});
      } else {
        // All nearer than the near plane (where the renderer clips all of
        // it, as every corner is placed there), or all beyond one plane of
        // the cone (the one facing the first corner): gone.
        bool near = true;
        for (uint32_t k : list) near &= cam[k].z < zNear;
        if (near) continue;
        const Vec& at = cam[list[0]];
        const long sector = std::lround(std::atan2(at.y, at.x) / (2 * kPi) * planes) % planes;
        const double* n = &normals[3 * size_t((sector + planes) % planes)];
        bool beyond = true, hidden = true;
        for (uint32_t k : list) beyond &= dot(n, cam[k]) < 0, hidden &= state[k] == 3;
        if (beyond) {
          // Corners placed behind the camera draw nothing; others lie at
          // their images, outside the image, and the face between them
          // must not be drawn straight across it.
          if (!hidden) out.slots.push_back({uint32_t(i), CFace()});
          continue;
        }
        poly.clear();
        for (uint32_t k : list) poly.push_back(cam[k]);
        clip(poly, scratch);
        if (poly.size() < 3) {
          out.slots.push_back({uint32_t(i), CFace()});  // nothing of it shows
          continue;
        }
        ++out.clipped;
        for (const Vec& p : poly) corners.push_back(corner(p));
      }
      bool bent = !clean;
      for (size_t j = 0; j < corners.size() && !bent; ++j) {
        bent = bends(corners[j], corners[(j + 1) % corners.size()], tol);
      }
      if (!bent) continue;  // drawn as it is
      // The fan (c0, cj, cj+1): its first and last triangles hold the
      // face's edges c0 c1 and cn-1 c0, every one the edge cj cj+1.
      const size_t n = corners.size(), before = out.faces.size();
      for (size_t j = 1; j + 1 < n; ++j) {
        const unsigned outer = 2u | (j == 1 ? 1u : 0u) | (j + 2 == n ? 4u : 0u);
        triangle(corners[0], corners[j], corners[j + 1], outer, uint32_t(i), 0, out);
      }
      // The first piece takes the face's place, the last one its own. The
      // pieces of a face tile it, so their order does not matter.
      out.slots.push_back({uint32_t(i), CFace()});
      if (out.faces.size() > before) {
        out.slots.back().piece = std::move(out.faces[before]);
        out.faces[before] = std::move(out.faces.back());
        out.faceOf[before] = out.faceOf.back();
        out.faces.pop_back();
        out.faceOf.pop_back();
      }
    }
  }
};

namespace {

// The largest angle off the axis of the rays through the border of the
// image widened by `margin` pixels; negative when one does not unproject.
double borderAngle(const CProjection& m, int32_t width, int32_t height, double margin) {
  double most = 0;
  const int kAlong = 256;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i <= kAlong; ++i) {
      const double s = double(i) / kAlong;
      double pixel[2];
      const double x0 = -margin, x1 = width + margin, y0 = -margin, y1 = height + margin;
      if (side == 0) pixel[0] = x0 + s * (x1 - x0), pixel[1] = y0;
      if (side == 1) pixel[0] = x0 + s * (x1 - x0), pixel[1] = y1;
      if (side == 2) pixel[0] = x0, pixel[1] = y0 + s * (y1 - y0);
      if (side == 3) pixel[0] = x1, pixel[1] = y0 + s * (y1 - y0);
      double ray[3];
      if (!unprojectPixel(m, pixel, ray)) return -1;
      most = std::max(most, std::atan2(std::hypot(ray[0], ray[1]), ray[2]));
    }
  }
  return most;
}

// How far the lens bends lines near camera-frame point p (in front of the
// camera) in direction psi of the pinhole image plane z = 1: |c''| / |c'|^2
// for c(s) the pixel of the point (q + s e, 1), q = p / p.z, e = (cos psi,
// sin psi), in 1 / pixel. The renderer draws a piece of a line (whose
// pinhole image is straight) as its chord, and places the point of it at
// pinhole parameter s where the chord's perspective interpolation does;
// the point lies at c(s) instead, at most this times L^2 / 8 pixels away
// for a piece whose image is L pixels long. 0 where it cannot be measured.
double bendAt(const CProjection& m, const Vec& p, double psi) {
  const double qx = p.x / p.z, qy = p.y / p.z;
  const double ex = std::cos(psi), ey = std::sin(psi);
  const double h = 1e-4 * std::max(1.0, std::sqrt(qx * qx + qy * qy));
  double c[3][2];
  for (int i = 0; i < 3; ++i) {
    const double s = (i - 1) * h;
    const double point[3] = {qx + s * ex, qy + s * ey, 1};
    if (!projectPoint(m, point, c[i])) return 0;
  }
  const double d1x = (c[2][0] - c[0][0]) / (2 * h), d1y = (c[2][1] - c[0][1]) / (2 * h);
  const double d2x = (c[2][0] - 2 * c[1][0] + c[0][0]) / (h * h), d2y = (c[2][1] - 2 * c[1][1] + c[0][1]) / (h * h);
  const double speed2 = d1x * d1x + d1y * d1y;
  if (!(speed2 > 0)) return 0;
  return std::sqrt(d2x * d2x + d2y * d2y) / speed2;
}

}  // namespace

bool CLensView::build(const CMesh& source, const CCamera& cameraIn, int32_t level, float zNearIn, float zFarIn,
                      int32_t lineWidth, int32_t pointSize, std::string* why) {
  restore();
  try {
    own = source;
  } catch (const std::bad_alloc&) {
    own = CMesh();
    *why = "cannot allocate the warped mesh";
    return false;
  }
  if (!warpInPlace(own, cameraIn, level, zNearIn, zFarIn, lineWidth, pointSize, why)) return false;
  original = &source;
  return true;
}

bool CLensView::warpInPlace(CMesh& source, const CCamera& cameraIn, int32_t level, float zNearIn, float zFarIn,
                            int32_t lineWidth, int32_t pointSize, std::string* why) {
  restore();
  originalId.clear();
  facePieces = edgePieces = clippedFaces = 0;
  original = &source;
  camera = cameraIn;
  if (level < 0 || level > 30 || !(zNearIn > 0 && zNearIn < zFarIn) || !std::isfinite(zFarIn) || lineWidth < 1 ||
      pointSize < 1 || camera.width < 1 || camera.height < 1) {
    *why = "the level, depth range, line width, point size or image size is out of range";
    return false;
  }
  if (!checkInvertible(camera, why, &projection)) return false;

  CLensBuilder b(source);
  b.m = projection;
  std::copy(&camera.R[0][0], &camera.R[0][0] + 9, &b.R[0][0]);
  std::copy(camera.t, camera.t + 3, b.t);
  b.ox = camera.width / 2.0 - 0.5;
  b.oy = camera.height / 2.0 - 0.5;
  b.tol = kLensTolerance;
  b.shortcuts = gShortcuts.load(std::memory_order_relaxed);
  b.zNear = zNearIn;

  // The cone: every pixel's ray, and what lies within a few pixels of the
  // border (points and lines reach that far), inside the fold.
  // (Line widths and point sizes are in map pixels, 2^level camera pixels
  // each; the map's blocks may reach past the image by less than one.)
  const double margin = (lineWidth / 2.0 + pointSize / 2.0 + 2.0) * std::ldexp(1.0, level);
  b.viewLo[0] = b.viewLo[1] = -0.5 - margin;
  b.viewHi[0] = std::ldexp(double(levelSize(camera.width, level)), level) - 0.5 + margin;
  b.viewHi[1] = std::ldexp(double(levelSize(camera.height, level)), level) - 0.5 + margin;
  double image = -1;
  for (double m = margin; image < 0 && m >= 1.0 / 64; m /= 2) image = borderAngle(projection, camera.width, camera.height, m);
  if (image < 0) image = borderAngle(projection, camera.width, camera.height, 0);
  const double fold = projection.fisheye ? std::min(projection.fold, kPi / 2) : std::atan(projection.fold);
  if (!(image >= 0) || !(image < fold)) {
    *why = "its image reaches the fold of its distortion";
    return false;
  }
  // Widen the cone a little past the image where the fold allows, so that
  // rounding at its edge takes nothing visible away.
  const double cone = std::min(image + 1e-6, image + (fold - image) / 4);
  for (b.planes = 64; b.planes <= (1 << 14); b.planes *= 2) {
    const double corner = std::atan(std::tan(cone) / std::cos(kPi / b.planes));
    if (corner < fold && corner < kPi / 2) break;
  }
  if (b.planes > (1 << 14)) {
    *why = "its image reaches the fold of its distortion";
    return false;
  }
  b.tanCone2 = std::tan(cone) * std::tan(cone);
  b.normals.resize(3 * size_t(b.planes));
  for (int k = 0; k < b.planes; ++k) {
    const double phi = 2 * kPi * k / b.planes;
    b.normals[3 * k] = -std::cos(cone) * std::cos(phi);
    b.normals[3 * k + 1] = -std::cos(cone) * std::sin(phi);
    b.normals[3 * k + 2] = std::sin(cone);
  }
  // The bound on how far the lens bends lines (bendAt) by bands of the
  // angle off the axis, up to the cone's corners: measured in 12
  // directions at points in 8 directions around the axis (36 with
  // tangential terms, which break the symmetry) at both ends and the
  // middle of each band, doubled for what the samples miss, and made to
  // grow with the angle.
  const double top = std::atan(std::tan(cone) / std::cos(kPi / b.planes));
  const int kBands = 128;
  const int around = projection.tangential ? 36 : 8;
  b.bend.assign(kBands, 0.0);
  b.bandsOverAngle = kBands / (1 - std::cos(top));
  const double qTop = 1 - std::cos(top);
  for (int band = 0; band < kBands; ++band) {
    double most = 0;
    for (double f : {0.0, 0.5, 1.0}) {
      const double theta = std::min(std::acos(1 - qTop * (band + f) / kBands), top * (1 - 1e-9));
      for (int j = 0; j < around; ++j) {
        const double phi = 2 * kPi * j / around;
        const Vec p{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
        for (int k = 0; k < 12; ++k) most = std::max(most, bendAt(projection, p, kPi * k / 12));
      }
    }
    b.bend[band] = 2 * most;
  }
  for (int band = 1; band < kBands; ++band) b.bend[band] = std::max(b.bend[band], b.bend[band - 1]);

  // The original vertices, projected.
  const size_t V = source.vertices.size(), F = source.faces.size(), E = source.edges.size();
  constexpr size_t kFaceRun = 1 << 14;
  std::vector<Pieces> runs;
  Pieces edgeRun;
  try {
    b.cam.resize(V);
    b.pix.resize(2 * V);
    b.state.resize(V);
    b.bands.resize(V);
    CRenderThreads threads;
    constexpr size_t kVertexRun = 1 << 15;
    inParallel(threads.threads, (V + kVertexRun - 1) / kVertexRun, [&](size_t run) {
      for (size_t k = run * kVertexRun; k < std::min(V, (run + 1) * kVertexRun); ++k) {
        const Vec p = b.toCamera(source.vertices[k]);
        b.cam[k] = p;
        double u = 0, v = 0;
        const bool projected = b.project(p, &u, &v);
        const bool inside = projected && b.insideCone(p);
        b.pix[2 * k] = u;
        b.pix[2 * k + 1] = v;
        // 0: inside the cone and the depth range's near side; 1: inside
        // the cone but nearer; 2: outside it, projected (its image lies
        // outside the image and its margin) or not; 3: not projected.
        b.state[k] = inside ? (p.z < zNearIn ? 1 : 0) : projected ? 2 : 3;
        b.bands[k] = inside ? uint32_t(b.bandOf(p)) : 0;
      }
    });

    // Faces, in runs on all threads; each run's pieces in order.
    runs.resize((F + kFaceRun - 1) / kFaceRun);
    std::atomic<bool> outOfMemory{false};
    inParallel(threads.threads, runs.size(), [&](size_t run) {
      try {
        b.faces(run * kFaceRun, std::min(F, (run + 1) * kFaceRun), runs[run]);
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    });
    if (outOfMemory) throw std::bad_alloc();

    // Edges: each segment clipped and split along its curve.
    std::vector<Corner> chain;
    for (size_t j = 0; j < E; ++j) {
      const CEdge& e = source.edges[j];
      if (e.vertex1 < 0 || e.vertex2 < 0 || size_t(e.vertex1) >= V || size_t(e.vertex2) >= V) continue;
      const uint32_t k1 = uint32_t(e.vertex1), k2 = uint32_t(e.vertex2);
      Corner a, c;
      const bool clean = b.state[k1] == 0 && b.state[k2] == 0;
      if (clean) {
        a = {b.cam[k1], b.pix[2 * k1], b.pix[2 * k1 + 1], k1, b.bands[k1]};
        c = {b.cam[k2], b.pix[2 * k2], b.pix[2 * k2 + 1], k2, b.bands[k2]};
      } else {
        Vec p = b.cam[k1], q = b.cam[k2];
        if (!b.clipSegment(p, q)) {
          edgeRun.edgeSlots.push_back({uint32_t(j), {-1, -1}});  // nothing of it shows
          continue;
        }
        a = b.corner(p);
        c = b.corner(q);
      }
      chain.assign(1, a);
      b.segment(a, c, 0, &chain);
      if (clean && chain.size() == 2) continue;  // drawn as it is
      for (size_t at = 0; at + 1 < chain.size(); ++at) {
        const CEdge piece{int32_t(b.indexOf(chain[at], edgeRun)), int32_t(b.indexOf(chain[at + 1], edgeRun))};
        if (at == 0) {
          edgeRun.edgeSlots.push_back({uint32_t(j), piece});
        } else {
          edgeRun.edges.push_back(piece);
          edgeRun.edgeOf.push_back(uint32_t(j));
        }
      }
    }

    // Count, then change the mesh: nothing fails after this point.
    uint64_t pieces = 0, added = edgeRun.extra.size(), slots = 0;
    for (const Pieces& r : runs) pieces += r.faces.size(), added += r.extra.size(), slots += r.slots.size();
    const uint64_t Fw = F + pieces, Ew = E + edgeRun.edges.size(), Vw = V + added;
    if (Fw + Ew + Vw >= UINT32_MAX || Vw > uint64_t(INT32_MAX)) {
      *why = "the warped mesh would have too many primitives to number";
      return false;
    }
    originalId.resize(Fw + Ew + Vw + 1);
    savedVertices.assign(source.vertices.begin(), source.vertices.end());
    savedFaces.reserve(slots);
    savedEdges.reserve(edgeRun.edgeSlots.size());
    source.faces.reserve(Fw);
    source.edges.reserve(Ew);
    source.vertices.reserve(Vw);

    // The ID table: slots keep their IDs, pieces get their originals'.
    originalId[0] = 0;
    for (uint64_t n = 0; n < F; ++n) originalId[1 + n] = uint32_t(n + 1);
    uint64_t at = F;
    for (const Pieces& r : runs) {
      for (uint32_t f : r.faceOf) originalId[1 + at++] = f + 1;
    }
    for (uint64_t j = 0; j < Ew; ++j) originalId[1 + Fw + j] = uint32_t(F + (j < E ? j : edgeRun.edgeOf[j - E]) + 1);
    for (uint64_t k = 0; k < Vw; ++k) originalId[1 + Fw + Ew + k] = k < V ? uint32_t(F + E + k + 1) : 0;
  } catch (const std::bad_alloc&) {
    originalId.clear();
    savedVertices.clear();
    *why = "cannot allocate the warped mesh";
    return false;
  }

  // The vertices: warped in place (one that cannot be projected lies
  // behind the camera, where the near plane clips its point away), then
  // the added ones of every run, each run's shifted to its place.
  for (size_t k = 0; k < V; ++k) {
    source.vertices[k] = b.state[k] != 3 ? b.warp(b.cam[k], b.pix[2 * k], b.pix[2 * k + 1]) : CVertex{0, 0, -1};
  }
  auto shifted = [V](uint32_t k, uint32_t shift) { return k >= V ? k + shift : k; };
  for (Pieces& r : runs) {
    const uint32_t shift = uint32_t(source.vertices.size() - V);
    for (Slot& slot : r.slots) {
      for (uint32_t& k : slot.piece.vertex_index) k = shifted(k, shift);
      savedFaces.push_back({slot.face, std::move(source.faces[slot.face].vertex_index)});
      source.faces[slot.face].vertex_index = std::move(slot.piece.vertex_index);
    }
    for (CFace& piece : r.faces) {
      for (uint32_t& k : piece.vertex_index) k = shifted(k, shift);
      source.faces.push_back(std::move(piece));
    }
    source.vertices.insert(source.vertices.end(), r.extra.begin(), r.extra.end());
    clippedFaces += r.clipped;
    facePieces += r.slots.size() + r.faces.size();
    r = Pieces();
  }
  const uint32_t shift = uint32_t(source.vertices.size() - V);
  auto shiftedEdge = [&](CEdge e) {
    if (e.vertex1 >= 0) e.vertex1 = int32_t(shifted(uint32_t(e.vertex1), shift));
    if (e.vertex2 >= 0) e.vertex2 = int32_t(shifted(uint32_t(e.vertex2), shift));
    return e;
  };
  for (const EdgeSlot& slot : edgeRun.edgeSlots) {
    savedEdges.push_back({slot.edge, source.edges[slot.edge]});
    source.edges[slot.edge] = shiftedEdge(slot.piece);
  }
  for (const CEdge& piece : edgeRun.edges) source.edges.push_back(shiftedEdge(piece));
  source.vertices.insert(source.vertices.end(), edgeRun.extra.begin(), edgeRun.extra.end());
  edgePieces = edgeRun.edgeSlots.size() + edgeRun.edges.size();
  target = &source;
  counts[0] = F, counts[1] = E, counts[2] = V;

  record.width = levelSize(camera.width, level);
  record.height = levelSize(camera.height, level);
  record.zNear = zNearIn;
  record.zFar = zFarIn;
  record.level = level;
  record.mesh = &source;
  const double P[3][4] = {{1, 0, b.ox, 0}, {0, 1, b.oy, 0}, {0, 0, 1, 0}};
  std::copy(&P[0][0], &P[0][0] + 12, &record.P[0][0]);
  record.lineWidth = lineWidth;
  record.pointSize = pointSize;
  record.clusters = nullptr;
  record.pointVertices = V;
  return true;
}

void CLensView::restore() {
  if (target == nullptr) return;
  CMesh& m = *target;
  for (auto& saved : savedFaces) m.faces[saved.first].vertex_index = std::move(saved.second);
  for (const auto& saved : savedEdges) m.edges[saved.first] = saved.second;
  m.faces.resize(counts[0]);
  m.edges.resize(counts[1]);
  m.vertices.assign(savedVertices.begin(), savedVertices.end());
  savedFaces.clear();
  savedEdges.clear();
  savedVertices = std::vector<CVertex>();
  target = nullptr;
}

CLensView::~CLensView() { restore(); }

void CLensView::remap(uint32_t* ids) const {
  const size_t pixels = size_t(record.width) * size_t(record.height);
  const size_t count = originalId.size();
  for (size_t p = 0; p < pixels; ++p) ids[p] = ids[p] < count ? originalId[ids[p]] : 0;
}

void CLensView::depth(const uint32_t* ids, float* out) const {
  CFacetrix pinhole = record;
  pinhole.mesh = original;
  pinholeMatrix(camera, pinhole.P);
  double fx, fy, cx, cy;
  cameraIntrinsics(camera, &fx, &fy, &cx, &cy);
  const size_t width = size_t(record.width), pixels = width * size_t(record.height);
  const double s = std::ldexp(1.0, record.level);
  std::vector<double> at(2 * pixels, std::numeric_limits<double>::quiet_NaN());
  for (size_t p = 0; p < pixels; ++p) {
    if (ids[p] == 0) continue;
    const double pixel[2] = {(double(p % width) + 0.5) * s, (double(p / width) + 0.5) * s};
    double ray[3];
    if (!unprojectPixel(projection, pixel, ray) || !(ray[2] > 0)) continue;
    // Where the pinhole camera with this camera's focal lengths and
    // principal point sees the same ray.
    at[2 * p] = fx * ray[0] / ray[2] + cx - 0.5;
    at[2 * p + 1] = fy * ray[1] / ray[2] + cy - 0.5;
  }
  depthFromIdsAt(pinhole, ids, at.data(), out);
}

void setLensShortcuts(bool on) { gShortcuts.store(on, std::memory_order_relaxed); }
