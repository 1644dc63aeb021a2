// Cameras with lens distortion rendered through CLensView, compared with a
// ray cast that uses no OpenGL (LensReference.h): face pixels away from
// every boundary, vertices clearly in front, and every edge or vertex ID
// within its primitive's footprint; the ray cast itself first proven
// against the pinhole renderer. Also the depth map, the error bound of the
// pieces, and the cameras that cannot be undone over their image.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CameraModel.h"
#include "DepthRange.h"
#include "Facetrix.h"
#include "LensReference.h"
#include "LensView.h"
#include "Mesh.h"

namespace {

const double kPi = 3.14159265358979323846;
constexpr float kNear = 0.5f, kFar = 100.0f;
constexpr int32_t kWidth = 320, kHeight = 240;

struct P3 {
  double x, y, z;
};

// A world pose for every camera below, so that R and t take part: the
// scenes are made in camera coordinates and placed in the world by the
// inverse of this pose.
struct Pose {
  double R[3][3], t[3];
};

Pose testPose() {
  // Rotations about y by 20 degrees and about x by -10 degrees.
  const double a = 20 * kPi / 180, b = -10 * kPi / 180;
  const double Ry[3][3] = {{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}};
  const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
  Pose p{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) p.R[r][c] += Rx[r][k] * Ry[k][c];
    }
  }
  p.t[0] = 0.75, p.t[1] = -0.5, p.t[2] = 1.25;
  return p;
}

// Builds meshes in camera coordinates (x right, y down, z forward) and
// stores them in world coordinates. Every polygon and edge gets vertices of
// its own.
class Builder {
 public:
  Builder() : pose_(testPose()) {}

  uint32_t vertex(const P3& p) {
    // X = R^T (X_camera - t)
    const double d[3] = {p.x - pose_.t[0], p.y - pose_.t[1], p.z - pose_.t[2]};
    double X[3];
    for (int c = 0; c < 3; ++c) X[c] = pose_.R[0][c] * d[0] + pose_.R[1][c] * d[1] + pose_.R[2][c] * d[2];
    mesh.vertices.push_back(CVertex{float(X[0]), float(X[1]), float(X[2])});
    return uint32_t(mesh.vertices.size() - 1);
  }

  // A planar polygon, its corners in boundary order, turned so that the
  // camera sees its front (`front`) or its back.
  void polygon(std::vector<P3> c, bool front = true) {
    // Newell's normal against the direction to the camera.
    double n[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
    for (size_t k = 0; k < c.size(); ++k) {
      const P3 &p = c[k], &q = c[(k + 1) % c.size()];
      n[0] += (p.y - q.y) * (p.z + q.z);
      n[1] += (p.z - q.z) * (p.x + q.x);
      n[2] += (p.x - q.x) * (p.y + q.y);
      centre[0] += p.x / c.size(), centre[1] += p.y / c.size(), centre[2] += p.z / c.size();
    }
    const bool facesCamera = n[0] * centre[0] + n[1] * centre[1] + n[2] * centre[2] < 0;
    if (facesCamera != front) std::reverse(c.begin() + 1, c.end());
    CFace face;
    for (const P3& p : c) face.vertex_index.push_back(vertex(p));
    mesh.faces.push_back(face);
  }
  // Rectangle at depth z.
  void rect(double x0, double y0, double x1, double y1, double z, bool front = true) {
    polygon({{x0, y0, z}, {x0, y1, z}, {x1, y1, z}, {x1, y0, z}}, front);
  }
  // Regular n-gon of radius r around (cx, cy) at depth z.
  void ngon(double cx, double cy, double r, int n, double z, bool front = true) {
    std::vector<P3> c;
    for (int k = 0; k < n; ++k) {
      const double t = 2 * kPi * k / n + 0.1;
      c.push_back({cx + r * std::cos(t), cy + r * std::sin(t), z});
    }
    polygon(c, front);
  }
  void edge(const P3& a, const P3& b) { mesh.edges.push_back(CEdge{int32_t(vertex(a)), int32_t(vertex(b))}); }

  CMesh mesh;

 private:
  Pose pose_;
};

// ---- Scenes ---------------------------------------------------------------

// Overlapping and interpenetrating faces, a culled face in front, polygons
// of 3 to 7 corners, two concave ones (their fans from the first corner
// cover them), a large face whose edges curve across the image, edges in
// front, behind and crossing in depth, and free vertices in front of and
// behind the faces.
CMesh overlapScene() {
  Builder b;
  b.rect(-60, -60, 60, 60, 30);                 // background
  b.ngon(-2, 0, 3, 3, 10);                      // triangle
  b.ngon(3, -1, 2.5, 6, 8);                     // hexagon
  b.ngon(2, 2, 2, 4, 6, false);                 // seen from the back: culled
  b.ngon(-4, -3, 1.5, 7, 9.5);                  // heptagon
  b.ngon(1.5, 3, 1.5, 5, 7);                    // pentagon
  b.polygon({{-5, 4, 12}, {-8, 7, 12}, {-5, 1, 12}, {-2, 7, 12}});  // dart, from its reflex corner
  {
    // L shape from its inner corner.
    const double s = 1.2, ox = 4, oy = 3, z = 11;
    std::vector<P3> L;
    for (const auto& q : std::vector<P3>{{1, 1, 0}, {1, 2, 0}, {0, 2, 0}, {0, 0, 0}, {2, 0, 0}, {2, 1, 0}}) {
      L.push_back({ox + s * q.x, oy + s * q.y, z});
    }
    b.polygon(L);
  }
  // Two faces cutting through each other.
  b.polygon({{-7, -5, 12}, {-7, -1, 12}, {-1, -1, 16.8}, {-1, -5, 16.8}});
  b.rect(-7, -4, -1, -2, 14.5);
  // A large face spanning the image.
  b.polygon({{-30, -8, 20}, {30, -6, 22}, {0, 30, 20}});
  b.edge({-7, -5, 3}, {7, 5, 3});      // in front of everything
  b.edge({-16, 9, 20}, {16, -9, 20});  // partly behind faces
  b.edge({-5, 3.3, 6}, {5, 3.6, 12});  // crossing faces in depth
  b.edge({-12, 1, 4}, {12, 1.5, 4});   // long: curved across the image
  b.vertex({0.013, 0.027, 2});         // in front
  b.vertex({1.013, 1.027, 31});        // hidden behind the background
  b.vertex({4.4, -1.3, 7.9});          // just in front of the hexagon
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) b.vertex({-2.5 + 1.01 * i, -2.2 + 0.93 * j, 5 + 0.1 * i});
  }
  return b.mesh;
}

// Faces crossing the near and far planes, faces behind the camera that a
// pinhole formula would turn into the image, faces, an edge and a vertex
// beyond the fold of strong lenses (50 to 75 degrees off the axis), which
// their formula maps back inside the image, a face and an edge reaching
// from the centre across the fold, and a wall beside the camera reaching
// behind it.
CMesh clipScene() {
  Builder b;
  b.rect(-200, -200, 200, 200, 90);  // background
  b.polygon({{-0.2, 0.1, 0.3}, {-1, 0.9, 4}, {1, 0.9, 4}, {0.2, 0.1, 0.3}});      // crosses the near plane
  b.polygon({{-60, -60, 50}, {-60, -10, 150}, {60, -10, 150}, {60, -60, 50}});  // crosses the far plane
  b.rect(-3, -3, 3, 3, -5);                                              // behind the camera, facing it
  b.rect(-8, -8, 8, 8, -2, false);                                       // behind, seen from the back
  b.rect(6, -1.5, 10.5, 1.5, 3);                                         // 63 to 74 degrees right
  b.rect(-9, -4, -4, -2, 3.5);                                           // 50 to 70 degrees up left
  b.rect(0.5, 1, 6, 2, 2);                                               // from 14 degrees across the fold
  b.polygon({{-5, 5, 0.25}, {-5, 5, 9}, {-5, -5, 9}, {-5, -5, 0.25}});   // wall on the left
  b.polygon({{7, 4, -3}, {7, 4, 6}, {7, -4, 6}, {7, -4, -3}});           // wall on the right, reaching behind
  b.edge({0, -1, 2}, {8, -1.5, 2});                                      // across the fold
  b.edge({-2, -0.05, 0.2}, {2, 0.45, 5});                                // crosses the near plane
  b.edge({-300, 40, 150}, {300, 40, 50});                                // crosses the far plane
  b.edge({-1, 2, -3}, {1, -2, -3});                                      // behind the camera
  b.vertex({6, 0.3, 2});                                                 // 71 degrees off the axis
  b.vertex({0.2, 0.1, -3});                                              // behind the camera
  b.vertex({0.003, -0.002, 0.3});                                        // before the near plane
  b.vertex({20.013, 20.021, 100.5});                                     // beyond the far plane
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) b.vertex({-1.9 + 0.97 * i, -1.43 + 0.41 * j, 3 + 0.05 * j});
  }
  return b.mesh;
}

// A box around the camera, its walls grids of quads facing inwards with
// edges along the grid lines, a small box inside, and free vertices in
// every direction: what a fisheye lens sees all around.
CMesh boxScene() {
  Builder b;
  const int n = 4;
  const double s = 4;
  // Each wall: a point on it and two directions spanning it.
  struct Wall {
    P3 o, u, v;
  };
  const Wall walls[] = {
      {{-s, -s, s}, {1, 0, 0}, {0, 1, 0}},   {{-s, -s, -s}, {1, 0, 0}, {0, 1, 0}},
      {{s, -s, -s}, {0, 0, 1}, {0, 1, 0}},   {{-s, -s, -s}, {0, 0, 1}, {0, 1, 0}},
      {{-s, s, -s}, {1, 0, 0}, {0, 0, 1}},   {{-s, -s, -s}, {1, 0, 0}, {0, 0, 1}},
  };
  const double step = 2 * s / n;
  auto at = [&](const Wall& w, double i, double j) {
    return P3{w.o.x + step * (i * w.u.x + j * w.v.x), w.o.y + step * (i * w.u.y + j * w.v.y),
              w.o.z + step * (i * w.u.z + j * w.v.z)};
  };
  for (const Wall& w : walls) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) b.polygon({at(w, i, j), at(w, i + 1, j), at(w, i + 1, j + 1), at(w, i, j + 1)});
    }
    for (int i = 0; i <= n; ++i) {
      b.edge(at(w, i, 0), at(w, i, n));
      b.edge(at(w, 0, i), at(w, n, i));
    }
  }
  // A small box in front, right and below: only its outside shows.
  const double x0 = 0.5, x1 = 1.5, y0 = 0.2, y1 = 1.0, z0 = 2.0, z1 = 3.0;
  const P3 c[8] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                   {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
  const int sides[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 2, 6, 5}};
  for (const auto& q : sides) {
    // Each side turned to face away from the small box's centre.
    std::vector<P3> corners = {c[q[0]], c[q[1]], c[q[2]], c[q[3]]};
    double n3[3] = {0, 0, 0}, mid[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      const P3 &p = corners[k], &r = corners[(k + 1) % 4];
      n3[0] += (p.y - r.y) * (p.z + r.z);
      n3[1] += (p.z - r.z) * (p.x + r.x);
      n3[2] += (p.x - r.x) * (p.y + r.y);
      mid[0] += p.x / 4 - (x0 + x1) / 8, mid[1] += p.y / 4 - (y0 + y1) / 8, mid[2] += p.z / 4 - (z0 + z1) / 8;
    }
    if (n3[0] * mid[0] + n3[1] * mid[1] + n3[2] * mid[2] < 0) std::reverse(corners.begin() + 1, corners.end());
    CFace face;
    for (const P3& p : corners) face.vertex_index.push_back(b.vertex(p));
    b.mesh.faces.push_back(face);
  }
  for (int i = 0; i < 120; ++i) {
    // Directions over the sphere, 2.5 from the camera.
    const double zc = 1 - 2 * (i + 0.5) / 120, rc = std::sqrt(1 - zc * zc), phi = i * 2.39996;
    b.vertex({2.5 * rc * std::cos(phi), 2.5 * rc * std::sin(phi), 2.5 * zc});
  }
  return b.mesh;
}

// Large tilted faces cutting through each other and a floor that reaches
// from before the near plane to far off, across the fold: their lines of
// intersection curve through the image.
CMesh crossingScene() {
  Builder b;
  b.rect(-200, -200, 200, 200, 95);                                          // background
  b.polygon({{-40, 2, 0.2}, {40, 2, 0.2}, {40, 2, 60}, {-40, 2, 60}});      // floor
  b.polygon({{-14, -8, 1}, {14, -8, 15}, {14, 6, 15}, {-14, 6, 1}});        // wall, z = 8 + x / 2
  b.polygon({{-14, -7, 14.2}, {14, -7, 5.8}, {14, 7, 5.8}, {-14, 7, 14.2}});  // wall, z = 10 - 0.3 x
  b.polygon({{-10, -9, 6}, {10, -9, 6}, {10, 5, 11}, {-10, 5, 11}});        // leaning through both
  b.edge({-14, 1.95, 0.95}, {14, 1.95, 14.95});                              // before the first wall's foot
  for (int i = 0; i < 5; ++i) b.vertex({-3.013 + 1.4037 * i, -0.7071 + 0.3013 * i, 3.5});
  return b.mesh;
}

struct Scene {
  const char* name;
  CMesh (*make)();
};

const Scene kScenes[] = {
    {"overlap", overlapScene}, {"clip", clipScene}, {"box", boxScene}, {"crossing", crossingScene}};

// ---- Cameras --------------------------------------------------------------

CCamera makeCamera(CLensModel model, const std::vector<double>& params, int32_t width = kWidth,
                   int32_t height = kHeight) {
  CCamera c{};
  c.model = model;
  c.width = width;
  c.height = height;
  for (size_t i = 0; i < params.size(); ++i) c.params[i] = params[i];
  const Pose p = testPose();
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) c.R[r][k] = p.R[r][k];
    c.t[r] = p.t[r];
  }
  return c;
}

struct LensCase {
  const char* name;
  CCamera camera;
  double cornerDegrees;  // how far off the axis the image must reach at least
};

void PrintTo(const LensCase& c, std::ostream* out) { *out << c.name; }

// The angle off the axis of the ray through pixel position (x, y).
double degreesOffAxis(const CCamera& camera, double x, double y) {
  const CProjection p = makeProjection(camera);
  const double pixel[2] = {x, y};
  double ray[3];
  if (!unprojectPixel(p, pixel, ray)) return std::numeric_limits<double>::quiet_NaN();
  return std::acos(std::clamp(ray[2], -1.0, 1.0)) * 180 / kPi;
}

std::vector<LensCase> lensCases() {
  using M = CLensModel;
  return {
      {"SIMPLE_RADIAL_mild", makeCamera(M::kSimpleRadial, {300, 160, 120, -0.05}), 30},
      {"SIMPLE_RADIAL_strong", makeCamera(M::kSimpleRadial, {302, 160, 120, -0.3}), 39},
      {"RADIAL", makeCamera(M::kRadial, {250, 161, 119, -0.1, 0.01}), 35},
      {"OPENCV", makeCamera(M::kOpenCv, {280, 285, 162, 118, -0.15, 0.03, 0.002, -0.003}), 33},
      {"FULL_OPENCV",
       makeCamera(M::kFullOpenCv, {260, 262, 158, 121, -0.2, 0.05, 0.002, -0.003, 0.01, 0.05, 0.01, 0.002}), 33},
      {"FOV", makeCamera(M::kFov, {200, 203, 160, 120, 0.9}), 40},
      {"SIMPLE_RADIAL_FISHEYE", makeCamera(M::kSimpleRadialFisheye, {141, 160, 120, -0.02}), 80},
      {"RADIAL_FISHEYE", makeCamera(M::kRadialFisheye, {138, 160, 120, -0.02, 0.002}), 80},
      {"OPENCV_FISHEYE", makeCamera(M::kOpenCvFisheye, {128, 129, 160, 120, 0.02, -0.005, 0.001, -0.0002}), 85},
      {"THIN_PRISM_FISHEYE", makeCamera(M::kThinPrismFisheye, {135, 136, 159, 121, 0.02, -0.005, 0.001, -0.002,
                                                               0.001, -0.0002, 0.002, -0.001}),
       80},
      {"NERF_OPENCV_k3_k4",
       makeCamera(M::kNerfOpenCv, {270, 272, 161, 119, -0.12, 0.02, -0.003, 0.0004, 0.001, -0.001}), 33},
  };
}

// ---- Comparison -----------------------------------------------------------

// How far past half the line width (and half the point size) the renderer
// may draw an edge (a vertex), in map pixels: the sub-pixel snapping, the
// lens tolerance and float rounding of the pieces.
constexpr double kLineSlack = 0.02;
constexpr double kPointSlack = 0.01;
// Relative depth margins for "in front" and "not hidden".
constexpr double kDepthMargin = 1e-3;

struct Figures {
  size_t decided = 0, agree = 0;  // decided face pixels, and those that agree
  size_t vertices = 0, shown = 0;  // vertices clearly in front, and those shown
  size_t edgePixels = 0, badEdges = 0, vertexPixels = 0, badVertices = 0;
  double farthestEdge = 0;  // of edge pixels from their edge's image
  std::string hidden;       // the first vertices that should show and do not
  double faces() const { return decided ? double(agree) / double(decided) : 1.0; }
  double vertexShare() const { return vertices ? double(shown) / double(vertices) : 1.0; }
};

// Compares `ids`, a map of the original mesh's IDs rendered for `camera` at
// `level`, with the ray cast. Adds a failure for every edge or vertex ID
// outside its footprint or hidden (the first ten).
Figures compare(const CMesh& mesh, const CCamera& camera, const CProjection& projection, int32_t level,
                const lensref::RaySet& rays, const uint32_t* ids, int32_t lineWidth, int32_t pointSize) {
  const lensref::LensOracle oracle(mesh, camera, projection, level, kNear, kFar);
  std::vector<uint32_t> refId;
  std::vector<double> refZ;
  std::vector<uint8_t> decided;
  oracle.faces(rays, refId, refZ, decided);
  const int32_t W = rays.width, H = rays.height;
  const uint32_t F = uint32_t(mesh.faces.size()), E = uint32_t(mesh.edges.size());
  const uint32_t V = uint32_t(mesh.vertices.size());
  std::vector<std::vector<std::vector<lensref::EdgePoint>>> images(E);
  for (uint32_t j = 0; j < E; ++j) images[j] = oracle.edgeImage(mesh.edges[j], W, H);
  const double lineReach = lineWidth / 2.0 + kLineSlack, pointReach = pointSize / 2.0 + kPointSlack;

  Figures fig;
  size_t reported = 0;
  auto misplaced = [&](int32_t c, int32_t r, const std::string& what) {
    if (++reported <= 10) {
      ADD_FAILURE() << what << " at row " << r << " column " << c << " (ray cast: face ID " << refId[size_t(r) * W + c]
                    << ")";
    }
  };
  for (int32_t r = 0; r < H; ++r) {
    for (int32_t c = 0; c < W; ++c) {
      const size_t p = size_t(r) * W + c;
      const uint32_t id = ids[p];
      const double px = c + 0.5, py = r + 0.5;
      if (id <= F) {
        if (decided[p]) {
          ++fig.decided;
          fig.agree += id == refId[p];
        }
      } else if (id <= F + E) {
        ++fig.edgePixels;
        double z;
        const double d = lensref::LensOracle::distance(images[id - F - 1], px, py, lineReach, &z);
        const double behind = oracle.farthestInPixel(c, r);
        fig.farthestEdge = std::max(fig.farthestEdge, d);
        if (!(d <= lineReach)) {
          ++fig.badEdges;
          misplaced(c, r, "edge " + std::to_string(id - F - 1) + " " + std::to_string(d) + " pixels off its image");
        } else if (!(z <= behind * (1 + kDepthMargin))) {
          ++fig.badEdges;
          misplaced(c, r, "edge " + std::to_string(id - F - 1) + " at depth " + std::to_string(z) +
                              " shows through a face at " + std::to_string(behind));
        }
      } else if (id <= F + E + V) {
        ++fig.vertexPixels;
        const uint32_t k = id - F - E - 1;
        double x, y, z;
        if (!oracle.vertexAt(k, &x, &y, &z)) {
          ++fig.badVertices;
          misplaced(c, r, "vertex " + std::to_string(k) + " outside the lens's domain or the depth range");
        } else if (!(std::fabs(x - px) <= pointReach && std::fabs(y - py) <= pointReach)) {
          ++fig.badVertices;
          misplaced(c, r, "vertex " + std::to_string(k) + " projecting to (" + std::to_string(x) + ", " +
                              std::to_string(y) + ")");
        } else if (!(z <= oracle.farthestInPixel(c, r) * (1 + kDepthMargin))) {
          ++fig.badVertices;
          misplaced(c, r, "vertex " + std::to_string(k) + " shows through a face");
        }
      } else {
        ++fig.badVertices;
        misplaced(c, r, "ID " + std::to_string(id) + " of nothing");
      }
    }
  }
  // Vertices well inside a pixel, nearer than every face in it and every
  // edge and other vertex near it, must show.
  for (uint32_t k = 0; k < V; ++k) {
    double x, y, z;
    if (!oracle.vertexAt(k, &x, &y, &z) || x < 0 || y < 0 || x >= W || y >= H) continue;
    const double fx = x - std::floor(x), fy = y - std::floor(y);
    if (fx < 0.1 || fx > 0.9 || fy < 0.1 || fy > 0.9) continue;
    const int32_t c = int32_t(x), r = int32_t(y);
    if (!decided[size_t(r) * W + c] || !(z < oracle.nearestInPixel(c, r) * (1 - kDepthMargin))) continue;
    bool covered = false;
    for (uint32_t j = 0; j < E && !covered; ++j) {
      double ez;
      lensref::LensOracle::distance(images[j], c + 0.5, r + 0.5, lineReach + 0.75, &ez);
      covered = ez < z * (1 + kDepthMargin);
    }
    for (uint32_t other = 0; other < V && !covered; ++other) {
      double ox, oy, oz;
      covered = other != k && oracle.vertexAt(other, &ox, &oy, &oz) && std::fabs(ox - x) < 2 &&
                std::fabs(oy - y) < 2 && oz < z * (1 + kDepthMargin);
    }
    if (covered) continue;
    ++fig.vertices;
    if (ids[size_t(r) * W + c] == F + E + k + 1) {
      ++fig.shown;
    } else if (fig.vertices - fig.shown <= 5) {
      fig.hidden += " vertex " + std::to_string(k) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
                    "), depth " + std::to_string(z) + " does not show: ID " + std::to_string(ids[size_t(r) * W + c]) +
                    " (ray cast: face ID " + std::to_string(refId[size_t(r) * W + c]) + " at depth " +
                    std::to_string(refZ[size_t(r) * W + c]) + ");";
    }
  }
  // Every edge with a long, clearly visible stretch shows somewhere.
  std::vector<size_t> shownIds(size_t(F) + E + 1, 0);
  for (size_t p = 0; p < size_t(W) * H; ++p) {
    if (ids[p] < shownIds.size()) ++shownIds[ids[p]];
  }
  for (uint32_t j = 0; j < E; ++j) {
    int visible = 0;
    for (const auto& run : images[j]) {
      for (size_t s = 0; s < run.size(); s += 16) {
        const lensref::EdgePoint& q = run[s];
        if (q.x < 1 || q.y < 1 || q.x >= W - 1 || q.y >= H - 1) continue;
        visible += q.z < oracle.nearestInPixel(int32_t(q.x), int32_t(q.y)) * (1 - kDepthMargin);
      }
    }
    if (visible >= 10) {
      EXPECT_GT(shownIds[F + j + 1], 0u) << "edge " << j << " does not show";
    }
  }
  return fig;
}

void printFigures(const std::string& what, const Figures& f) {
  std::printf("[lens] %s: faces %.6f (%zu of %zu decided), vertices %.4f (%zu of %zu), edge pixels %zu "
              "(at most %.3f from the curve)\n",
              what.c_str(), f.faces(), f.agree, f.decided, f.vertexShare(), f.shown, f.vertices, f.edgePixels,
              f.farthestEdge);
  std::fflush(stdout);
}

// The agreement bounds: empty when they hold, else what fails.
std::string agreementFault(const Figures& f) {
  std::string fault;
  if (!(f.faces() >= 0.9995)) {
    fault += "faces agree on " + std::to_string(f.faces()) + " (" + std::to_string(f.decided - f.agree) +
             " decided pixels disagree) ";
  }
  if (!(f.vertexShare() >= 0.999)) fault += "vertices show on " + std::to_string(f.vertexShare()) + ":" + f.hidden;
  return fault;
}

// Every bound: the agreement and every edge and vertex ID in place.
void expectBounds(const Figures& f) {
  EXPECT_EQ(agreementFault(f), "");
  EXPECT_EQ(f.badEdges, 0u);
  EXPECT_EQ(f.badVertices, 0u);
}

// ---- The ray cast against the pinhole renderer ---------------------------

// Pinhole cameras rendered by CFacetrix with their pinhole matrix meet the
// same bounds against the ray cast: this proves the ray cast (pixel
// centres, levels, winding, clipping, depth order, footprints).
TEST(LensReference, AgreesWithThePinholeRenderer) {
  const CCamera cameras[] = {makeCamera(CLensModel::kPinhole, {210, 215, 161.5, 118.25}),
                             makeCamera(CLensModel::kSimplePinhole, {140, 160, 120})};
  size_t vertices = 0, edgePixels = 0;
  for (const CCamera& camera : cameras) {
    const CProjection projection = makeProjection(camera);
    for (int32_t level : {0, 2}) {
      const lensref::RaySet rays(projection, levelSize(camera.width, level), levelSize(camera.height, level), level);
      for (const Scene& scene : kScenes) {
        const std::string what = std::string(lensModelInfo(camera.model).name) + " level " + std::to_string(level) +
                                 " " + scene.name;
        SCOPED_TRACE(what);
        const CMesh mesh = scene.make();
        CFacetrix f;
        f.width = rays.width;
        f.height = rays.height;
        f.zNear = kNear;
        f.zFar = kFar;
        f.level = level;
        f.mesh = &mesh;
        f.lineWidth = 1;
        f.pointSize = 1;
        ASSERT_TRUE(pinholeMatrix(camera, f.P));
        CRenderMaps maps;
        ASSERT_TRUE(f.renderMaps(false, &maps));
        const Figures fig = compare(mesh, camera, projection, level, rays, maps.ids.get(), 1, 1);
        printFigures("pinhole " + what, fig);
        expectBounds(fig);
        vertices += fig.vertices;
        edgePixels += fig.edgePixels;
      }
    }
  }
  // The scenes really hold vertices in front and edges.
  EXPECT_GT(vertices, 100u);
  EXPECT_GT(edgePixels, 2000u);
}

// ---- Distorted cameras ---------------------------------------------------

class LensCaseTest : public ::testing::TestWithParam<LensCase> {};

// Renders `mesh` through a CLensView; the map holds the original's IDs.
bool renderLens(CLensView& view, const CMesh& mesh, const CCamera& camera, int32_t level, CRenderMaps* maps,
                std::string* why) {
  if (!view.build(mesh, camera, level, kNear, kFar, 1, 1, why)) return false;
  if (!view.record.renderMaps(false, maps)) {
    *why = "renderMaps failed";
    return false;
  }
  view.remap(maps->ids.get());
  return true;
}

TEST_P(LensCaseTest, MatchesTheRayCast) {
  const LensCase& lens = GetParam();
  const CCamera& camera = lens.camera;
  const CProjection projection = makeProjection(camera);
  if (!projection.known) GTEST_SKIP() << "the formula of " << lens.name << " is not known to makeProjection";
  std::string why;
  ASSERT_TRUE(checkInvertible(camera, &why)) << why;
  // The image reaches as far off the axis as the case is meant to.
  const double corner = degreesOffAxis(camera, 0.5, 0.5);
  EXPECT_GE(corner, lens.cornerDegrees);
  std::string agreement;  // the views past the agreement bounds
  for (int32_t level : {0, 2}) {
    const lensref::RaySet rays(projection, levelSize(camera.width, level), levelSize(camera.height, level), level);
    for (const Scene& scene : kScenes) {
      const std::string what = std::string(lens.name) + " level " + std::to_string(level) + " " + scene.name;
      SCOPED_TRACE(what);
      const CMesh mesh = scene.make();
      CLensView view;
      CRenderMaps maps;
      ASSERT_TRUE(renderLens(view, mesh, camera, level, &maps, &why)) << why;
      ASSERT_EQ(view.record.width, rays.width);
      ASSERT_EQ(view.record.height, rays.height);
      const Figures fig = compare(mesh, camera, projection, level, rays, maps.ids.get(), 1, 1);
      printFigures(what, fig);
      EXPECT_EQ(fig.badEdges, 0u);
      EXPECT_EQ(fig.badVertices, 0u);
      const std::string fault = agreementFault(fig);
      if (!fault.empty()) agreement += "\n  " + what + ": " + fault;
    }
  }
  if (!agreement.empty()) {
    ADD_FAILURE() << "views past the agreement bounds:" << agreement;
  }
}

INSTANTIATE_TEST_SUITE_P(Lenses, LensCaseTest, ::testing::ValuesIn(lensCases()),
                         [](const ::testing::TestParamInfo<LensCase>& info) { return std::string(info.param.name); });

// The depth map of a distorted view: at decided face pixels the depth of
// the ray cast's hit, along the optical axis, within 1e-5 relative; NaN on
// the background.
TEST(LensView, DepthIsThatOfTheRayCast) {
  const std::vector<LensCase> all = lensCases();
  // Strong radial, tangential, fisheye near 180 degrees, and r^6 r^8 terms.
  for (const LensCase& lens : {all[1], all[3], all[8], all[10]}) {
    const CCamera& camera = lens.camera;
    const CProjection projection = makeProjection(camera);
    for (int32_t level : {0, 2}) {
      const lensref::RaySet rays(projection, levelSize(camera.width, level), levelSize(camera.height, level), level);
      for (const Scene& scene : {kScenes[0]}) {
        SCOPED_TRACE(std::string(lens.name) + " level " + std::to_string(level) + " " + scene.name);
        const CMesh mesh = scene.make();
        CLensView view;
        CRenderMaps maps;
        std::string why;
        ASSERT_TRUE(renderLens(view, mesh, camera, level, &maps, &why)) << why;
        std::vector<float> depth(size_t(rays.width) * rays.height);
        view.depth(maps.ids.get(), depth.data());
        const lensref::LensOracle oracle(mesh, camera, projection, level, kNear, kFar);
        std::vector<uint32_t> refId;
        std::vector<double> refZ;
        std::vector<uint8_t> decided;
        oracle.faces(rays, refId, refZ, decided);
        size_t checked = 0, bad = 0;
        double worst = 0;
        for (size_t p = 0; p < depth.size(); ++p) {
          if (maps.ids[p] == 0) {
            if (!std::isnan(depth[p]) && ++bad <= 5) ADD_FAILURE() << "background pixel " << p << " has a depth";
            continue;
          }
          if (!decided[p] || refId[p] == 0 || maps.ids[p] != refId[p]) continue;
          ++checked;
          const double err = std::fabs(depth[p] - refZ[p]) / refZ[p];
          worst = std::max(worst, err);
          if (!(err <= 1e-5) && ++bad <= 5) {
            ADD_FAILURE() << "pixel " << p << ": depth " << depth[p] << ", ray cast " << refZ[p];
          }
        }
        EXPECT_EQ(bad, 0u) << "worst relative error " << worst;
        EXPECT_GT(checked, size_t(rays.width) * rays.height / 4);
      }
    }
  }
}

// Distance from point q to segment ab in the plane.
double segmentDistance(const double a[2], const double b[2], const double q[2]) {
  const double dx = b[0] - a[0], dy = b[1] - a[1], len2 = dx * dx + dy * dy;
  const double s = len2 > 0 ? std::clamp(((q[0] - a[0]) * dx + (q[1] - a[1]) * dy) / len2, 0.0, 1.0) : 0.0;
  return std::hypot(a[0] + s * dx - q[0], a[1] + s * dy - q[1]);
}

// The error bound of the pieces: for a strongly distorted view (a fisheye
// lens near 180 degrees, geometry all around), the exact image of the 3D
// segment between the ends of every piece side in the image (the
// sides of face pieces on their face's boundary, and edge pieces of the
// warped mesh) stays within the stated
// tolerance of the straight chord the renderer draws; and the original
// vertices in the image sit at their exact projections.
TEST(LensView, PiecesStayWithinTheTolerance) {
  const LensCase lens = lensCases()[8];
  ASSERT_STREQ(lens.name, "OPENCV_FISHEYE");
  const CCamera& camera = lens.camera;
  const CProjection projection = makeProjection(camera);
  const Scene& scene = kScenes[2];
  SCOPED_TRACE(std::string(lens.name) + " " + scene.name);
  const CMesh mesh = scene.make();
  CLensView view;
  std::string why;
  ASSERT_TRUE(view.build(mesh, camera, 0, kNear, kFar, 1, 1, &why)) << why;
  ASSERT_NE(view.record.mesh, nullptr);
  const CMesh& warped = *view.record.mesh;
  const double(*P)[4] = view.record.P;
  // Each warped vertex: its camera pixel (COLMAP's convention) as the
  // renderer places it, and its camera-frame point on the ray there.
  const size_t N = warped.vertices.size();
  std::vector<double> pixel(2 * N), point(3 * N);
  std::vector<uint8_t> ok(N, 0);
  for (size_t k = 0; k < N; ++k) {
    const CVertex& v = warped.vertices[k];
    double h[3];
    for (int r = 0; r < 3; ++r) h[r] = P[r][0] * v.x + P[r][1] * v.y + P[r][2] * v.z + P[r][3];
    if (!(h[2] > 0)) continue;
    pixel[2 * k] = h[0] / h[2] + 0.5;
    pixel[2 * k + 1] = h[1] / h[2] + 0.5;
    double ray[3];
    if (!unprojectPixel(projection, &pixel[2 * k], ray)) continue;
    for (int j = 0; j < 3; ++j) point[3 * k + j] = ray[j] * (h[2] / ray[2]);
    ok[k] = 1;
  }
  // The original vertices come first; those in the image keep their
  // projections.
  ASSERT_GE(N, mesh.vertices.size());
  const Pose pose = testPose();
  size_t placed = 0;
  for (size_t k = 0; k < mesh.vertices.size(); ++k) {
    const CVertex& v = mesh.vertices[k];
    double X[3], want[2];
    for (int r = 0; r < 3; ++r) X[r] = pose.R[r][0] * v.x + pose.R[r][1] * v.y + pose.R[r][2] * v.z + pose.t[r];
    if (!(X[2] >= kNear && X[2] <= kFar) || !projectPoint(projection, X, want)) continue;
    if (want[0] < 0 || want[1] < 0 || want[0] > camera.width || want[1] > camera.height) continue;
    ++placed;
    ASSERT_TRUE(ok[k]) << "vertex " << k;
    EXPECT_NEAR(pixel[2 * k], want[0], 1e-4) << "vertex " << k;
    EXPECT_NEAR(pixel[2 * k + 1], want[1], 1e-4) << "vertex " << k;
  }
  EXPECT_GT(placed, 0u);
  // Every boundary side of a face piece and every edge piece that reaches
  // into the image (outside it, no pixel centre can tell).
  double worst = 0;
  size_t sides = 0, outside = 0, bad = 0;
  const double W = camera.width, H = camera.height;
  auto check = [&](uint32_t a, uint32_t b) {
    if (a >= N || b >= N || !ok[a] || !ok[b]) return;
    const double *pa = &pixel[2 * a], *pb = &pixel[2 * b];
    if (std::max(pa[0], pb[0]) < 0 || std::min(pa[0], pb[0]) > W || std::max(pa[1], pb[1]) < 0 ||
        std::min(pa[1], pb[1]) > H) {
      ++outside;
      return;
    }
    ++sides;
    double far = 0;
    for (int s = 1; s <= 16; ++s) {
      const double t = s / 17.0;
      double X[3], q[2];
      for (int j = 0; j < 3; ++j) X[j] = point[3 * a + j] + t * (point[3 * b + j] - point[3 * a + j]);
      if (!projectPoint(projection, X, q)) {
        far = std::numeric_limits<double>::infinity();
        break;
      }
      far = std::max(far, segmentDistance(pa, pb, q));
    }
    worst = std::max(worst, far);
    if (!(far <= kLensTolerance * 1.01) && ++bad <= 5) {
      ADD_FAILURE() << "piece side " << a << "-" << b << " from (" << pa[0] << ", " << pa[1] << ") to (" << pb[0]
                    << ", " << pb[1] << ") leaves its curve by " << far;
    }
  };
  // A side on a face's boundary belongs to one piece of that face; a side
  // inside it, which carries only the depth, to two (by the positions of
  // its ends: pieces may hold a point as two vertices).
  struct Side {
    uint32_t face;
    std::array<float, 6> ends;
    uint32_t a, b;
    bool operator<(const Side& o) const { return face != o.face ? face < o.face : ends < o.ends; }
    bool same(const Side& o) const { return face == o.face && ends == o.ends; }
  };
  ASSERT_GT(view.originalId.size(), warped.faces.size());
  std::vector<Side> all;
  for (size_t i = 0; i < warped.faces.size(); ++i) {
    const std::vector<uint32_t>& c = warped.faces[i].vertex_index;
    for (size_t k = 0; c.size() >= 3 && k < c.size(); ++k) {
      const uint32_t a = c[k], b = c[(k + 1) % c.size()];
      if (a >= N || b >= N) continue;
      const CVertex &va = warped.vertices[a], &vb = warped.vertices[b];
      std::array<float, 3> pa = {va.x, va.y, va.z}, pb = {vb.x, vb.y, vb.z};
      if (pb < pa) std::swap(pa, pb);
      all.push_back({view.originalId[i + 1], {pa[0], pa[1], pa[2], pb[0], pb[1], pb[2]}, a, b});
    }
  }
  std::sort(all.begin(), all.end());
  size_t inner = 0;
  for (size_t k = 0; k < all.size();) {
    size_t next = k + 1;
    while (next < all.size() && all[next].same(all[k])) ++next;
    if (next - k == 1) {
      check(all[k].a, all[k].b);
    } else {
      ++inner;
    }
    k = next;
  }
  for (const CEdge& e : warped.edges) {
    if (e.vertex1 >= 0 && e.vertex2 >= 0) check(uint32_t(e.vertex1), uint32_t(e.vertex2));
  }
  std::printf("[lens] %s %s: %zu boundary and edge piece sides in the image (%zu outside), farthest %.3g "
              "pixels from the curve; %zu sides inside faces; %llu face pieces, %llu edge pieces\n",
              lens.name, scene.name, sides, outside, worst, inner, (unsigned long long)view.facePieces,
              (unsigned long long)view.edgePieces);
  EXPECT_EQ(bad, 0u) << "farthest " << worst;
  EXPECT_GT(sides, 0u);
}

// The shortcuts of building a view (faces whose sides the lens bound
// clears at once, pieces that lie off the image) change no pixel: a strong
// radial lens, tangential terms and a fisheye (at one level), every scene,
// against the view built with every side tested and split on its own (off
// the image a fisheye's plain view has pieces by the million); and so do
// warping in place and restoring.
TEST(LensView, ShortcutsChangeNoPixel) {
  size_t views = 0;
  for (const LensCase& lens : lensCases()) {
    const std::string name = lens.name;
    if (name != "SIMPLE_RADIAL_strong" && name != "OPENCV" && name != "OPENCV_FISHEYE") continue;
    const std::vector<int32_t> levels = name == "OPENCV_FISHEYE" ? std::vector<int32_t>{2} : std::vector<int32_t>{0, 2};
    for (int32_t level : levels) {
      for (const Scene& scene : kScenes) {
        SCOPED_TRACE(std::string(lens.name) + " level " + std::to_string(level) + " " + scene.name);
        CMesh mesh = scene.make();
        CLensView fast, plain;
        CRenderMaps a, b, c;
        std::string why;
        ASSERT_TRUE(renderLens(fast, mesh, lens.camera, level, &a, &why)) << why;
        setLensShortcuts(false);
        const bool built = renderLens(plain, mesh, lens.camera, level, &b, &why);
        setLensShortcuts(true);
        ASSERT_TRUE(built) << why;
        EXPECT_LE(fast.facePieces, plain.facePieces);
        const size_t pixels = size_t(fast.record.width) * fast.record.height;
        ASSERT_EQ(std::vector<uint32_t>(a.ids.get(), a.ids.get() + pixels),
                  std::vector<uint32_t>(b.ids.get(), b.ids.get() + pixels));
        CLensView inPlace;
        ASSERT_TRUE(inPlace.warpInPlace(mesh, lens.camera, level, kNear, kFar, 1, 1, &why)) << why;
        ASSERT_TRUE(inPlace.record.renderMaps(false, &c));
        inPlace.restore();
        inPlace.remap(c.ids.get());
        EXPECT_EQ(std::vector<uint32_t>(a.ids.get(), a.ids.get() + pixels),
                  std::vector<uint32_t>(c.ids.get(), c.ids.get() + pixels));
        ++views;
      }
    }
  }
  EXPECT_GT(views, 0u);
}

// Cameras that cannot be undone over their image: build() refuses them
// with one line and leaves nothing to render.
TEST(LensView, RefusesCamerasThatCannotBeUndone) {
  using M = CLensModel;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    CCamera camera;
  } cases[] = {
      {"k1 = -2 on a wide image", makeCamera(M::kSimpleRadial, {200, 160, 120, -2})},
      {"NaN k1", makeCamera(M::kRadial, {250, 160, 120, nan, 0.01})},
      {"NaN focal length", makeCamera(M::kOpenCv, {nan, 280, 160, 120, -0.1, 0.01, 0, 0})},
      {"infinite p1", makeCamera(M::kOpenCv, {280, 280, 160, 120, -0.1, 0.01, inf, 0})},
      {"fisheye past 180 degrees", makeCamera(M::kOpenCvFisheye, {80, 80, 160, 120, 0, 0, 0, 0})},
      {"fisheye past 180 degrees, one focal", makeCamera(M::kSimpleRadialFisheye, {90, 160, 120, 0.01})},
  };
  const CMesh mesh = overlapScene();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CLensView view;
    std::string why;
    EXPECT_FALSE(view.build(mesh, c.camera, 0, kNear, kFar, 1, 1, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
  // The same view with a camera that can be undone builds.
  CLensView view;
  std::string why;
  EXPECT_TRUE(view.build(mesh, lensCases()[0].camera, 0, kNear, kFar, 1, 1, &why)) << why;
}

}  // namespace
