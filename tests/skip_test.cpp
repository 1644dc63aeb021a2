// Skipping primitives that leave no fragment must change no pixel: hundreds
// of random views of generated meshes and the example, each rendered with
// skipping on and off, must give byte-identical ID maps. (Skipping also
// batches faces into triangles and leaves out points behind the depth
// buffer; both are part of what is compared.) The scenes hold
// what the skipping rules have to get right: cameras outside, inside and
// grazing, near and far planes cutting the mesh, a negated camera matrix,
// levels 0 to 3, line widths and point sizes 1 to 4, triangles, quads,
// non-convex and non-planar polygons, degenerate and repeated corners,
// sub-pixel faces, huge, tiny, NaN and infinite coordinates.

#include <GL/osmesa.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Clusters.h"
#include "DepthBuffer.h"
#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "Visibility.h"

namespace {

using IdMap = std::unique_ptr<uint32_t[]>;

// Restores skipping when a test ends, however it ends.
class SkippingOff {
 public:
  SkippingOff() { setPrimitiveSkipping(false); }
  ~SkippingOff() { setPrimitiveSkipping(true); }
};

IdMap renderPlain(const CFacetrix& f) {
  SkippingOff off;
  return IdMap(f.render());
}

// Renders with the depth buffer read back to hide points whatever their
// count, so that views of few points test hidePoints() too.
IdMap renderHidingPoints(const CFacetrix& f) {
  setAlwaysHidePoints(true);
  IdMap ids(f.render());
  setAlwaysHidePoints(false);
  return ids;
}

struct Vec {
  double x, y, z;
};
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec unit(Vec a) { return (1.0 / std::sqrt(dot(a, a))) * a; }

// Polygons of every kind around the origin, within about [-1, 1]^3, with
// some edges; a few vertices are NaN, infinite, huge or tiny.
CMesh polygonSoup(std::mt19937& rng, int count) {
  std::uniform_real_distribution<double> unitRange(-1, 1), zeroOne(0, 1);
  CMesh mesh;
  auto add = [&](Vec p) {
    mesh.vertices.push_back(CVertex{float(p.x), float(p.y), float(p.z)});
    return uint32_t(mesh.vertices.size() - 1);
  };
  for (int i = 0; i < count; ++i) {
    const Vec centre{unitRange(rng), unitRange(rng), unitRange(rng)};
    const double size = std::pow(10.0, -4.0 + 4.3 * zeroOne(rng));  // 1e-4 .. 2
    const Vec n = unit({unitRange(rng), unitRange(rng), unitRange(rng)});
    const Vec t = unit(cross(n, {0.3, 0.5, 0.7}));
    const Vec b = cross(n, t);
    const int kind = int(rng() % 6);
    const int corners = 3 + int(rng() % 6);
    CFace face;
    for (int k = 0; k < corners; ++k) {
      const double angle = 2 * M_PI * k / corners;
      double r = size;
      if (kind == 1 && k % 2) r *= 0.3;  // a star: not convex
      Vec p = centre + (r * std::cos(angle)) * t + (r * std::sin(angle)) * b;
      if (kind == 2) p = p + (size * unitRange(rng)) * n;                  // not planar
      if (kind == 3) p = centre + (size * (k - 1.5)) * t;                  // collinear
      if (kind == 4 && k == 2) p = mesh.vertices.empty() ? p : Vec{1, 1, 1};
      face.vertex_index.push_back(add(p));
      if (kind == 4 && k == 1) face.vertex_index.push_back(face.vertex_index.back());  // repeated
    }
    if (kind == 5) face.vertex_index.resize(rng() % 3);  // fewer than three corners
    mesh.faces.push_back(face);
    if (rng() % 4 == 0) {
      mesh.edges.push_back(CEdge{int32_t(face.vertex_index.empty() ? 0 : face.vertex_index[0]),
                                 int32_t(mesh.vertices.size() - 1)});
    }
  }
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const CVertex odd[] = {{nan, 0, 0}, {0, inf, 0}, {-inf, 0.5f, 0.5f}, {1e38f, 1e38f, 1e38f},
                         {3e20f, -2e20f, 1}, {1e-30f, -1e-30f, 1e-38f}, {0.5f, 0.5f, nan}, {0, 0, -inf}};
  const uint32_t first = uint32_t(mesh.vertices.size());
  for (const CVertex& v : odd) mesh.vertices.push_back(v);
  // Faces and edges that use them, next to ordinary corners.
  for (uint32_t k = 0; k < std::size(odd); ++k) {
    mesh.faces.push_back(CFace{{first + k, k % first, (k * 7 + 3) % first}});
    mesh.faces.push_back(CFace{{(k * 5 + 1) % first, first + k, first + (k + 1) % uint32_t(std::size(odd))}});
    mesh.edges.push_back(CEdge{int32_t(first + k), int32_t((k * 11) % first)});
  }
  return mesh;
}

// A closed sphere of small triangles, most of which cover no pixel centre
// from afar.
CMesh sphere(int rings, int segments) {
  CMesh mesh;
  for (int i = 0; i <= rings; ++i) {
    const double a = M_PI * i / rings;
    for (int j = 0; j < segments; ++j) {
      const double b = 2 * M_PI * j / segments;
      mesh.vertices.push_back(CVertex{float(std::sin(a) * std::cos(b)), float(std::sin(a) * std::sin(b)),
                                      float(std::cos(a))});
    }
  }
  auto at = [&](int i, int j) { return uint32_t(i * segments + (j % segments)); };
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      mesh.faces.push_back(CFace{{at(i, j), at(i + 1, j), at(i + 1, j + 1)}});
      mesh.faces.push_back(CFace{{at(i, j), at(i + 1, j + 1), at(i, j + 1)}});
    }
  }
  for (int j = 0; j < segments; ++j) mesh.edges.push_back(CEdge{int32_t(at(rings / 2, j)), int32_t(at(rings / 2, j + 1))});
  return mesh;
}

// A random camera looking at (or past) the mesh in the ball of `radius`
// around `centre`: from outside, from inside, or grazing past it; with a
// depth range that may cut the mesh, a level, line width and point size,
// and sometimes a scaled or negated matrix.
CFacetrix randomView(const CMesh& mesh, Vec centre, double radius, std::mt19937& rng) {
  std::uniform_real_distribution<double> unitRange(-1, 1), zeroOne(0, 1);
  CFacetrix f;
  f.mesh = &mesh;
  f.level = int32_t(rng() % 4);
  f.width = 1 + int32_t(rng() % 96);
  f.height = 1 + int32_t(rng() % 72);
  f.lineWidth = 1 + int32_t(rng() % 4);
  f.pointSize = 1 + int32_t(rng() % 4);
  const Vec direction = unit({unitRange(rng), unitRange(rng), unitRange(rng)});
  Vec eye, target = centre;
  switch (rng() % 3) {
    case 0:  // outside, looking at the mesh
      eye = centre + (radius * (1.5 + 4 * zeroOne(rng))) * direction;
      break;
    case 1:  // inside
      eye = centre + (radius * 0.5 * zeroOne(rng)) * direction;
      target = eye + Vec{unitRange(rng), unitRange(rng), unitRange(rng)};
      break;
    default:  // grazing past the mesh's edge
      eye = centre + (radius * 3) * direction;
      target = centre + radius * unit(cross(direction, {0.1, 0.9, 0.2}));
      break;
  }
  const Vec forward = unit(target - eye);
  const Vec right = unit(cross(forward, {0.01, 1, 0.02}));
  const Vec down = cross(forward, right);
  const double distance = std::sqrt(dot(centre - eye, centre - eye));
  // Depth range: the command line's, or planes that cut through the mesh.
  if (rng() % 3 == 0) {
    f.zNear = 1.0f;
    f.zFar = 100.0f;
  } else {
    f.zNear = float(std::max(1e-3, distance - radius * zeroOne(rng)));
    f.zFar = float(f.zNear + radius * (0.2 + 2 * zeroOne(rng)));
  }
  const double camW = double(f.width) * (1 << f.level), camH = double(f.height) * (1 << f.level);
  const double focal = camW * (0.3 + 2 * zeroOne(rng));
  const double cx = (camW - 1) / 2 + camW * 0.2 * unitRange(rng), cy = (camH - 1) / 2 + camH * 0.2 * unitRange(rng);
  const Vec rows[3] = {right, down, forward};
  double P[3][4];
  for (int r = 0; r < 3; ++r) {
    P[r][0] = rows[r].x;
    P[r][1] = rows[r].y;
    P[r][2] = rows[r].z;
    P[r][3] = -dot(rows[r], eye);
  }
  for (int c = 0; c < 4; ++c) {
    const double r0 = P[0][c], r1 = P[1][c], r2 = P[2][c];
    f.P[0][c] = focal * r0 + cx * r2;
    f.P[1][c] = focal * r1 + cy * r2;
    f.P[2][c] = r2;
  }
  // P is used unnormalised: a scale leaves the picture alone, a negative one
  // puts everything behind the camera.
  const unsigned scaling = rng() % 8;
  const double scale = scaling == 0 ? -1.0 : scaling == 1 ? 1e3 : 1.0;
  for (auto& row : f.P) {
    for (double& e : row) e *= scale;
  }
  return f;
}

// A width x height view from `eye` at `target` with this focal length in
// pixels, the depth range around the target.
CFacetrix lookAt(const CMesh& mesh, Vec eye, Vec target, int32_t width, int32_t height, double focal) {
  CFacetrix f;
  f.mesh = &mesh;
  f.level = 0;
  f.width = width;
  f.height = height;
  f.lineWidth = 1;
  f.pointSize = 1;
  const Vec forward = unit(target - eye);
  const Vec right = unit(cross(forward, {0.01, 1, 0.02}));
  const Vec down = cross(forward, right);
  const double distance = std::sqrt(dot(target - eye, target - eye));
  f.zNear = float(distance / 10);
  f.zFar = float(distance * 10);
  const Vec rows[3] = {right, down, forward};
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  for (int c = 0; c < 4; ++c) {
    const double r[3] = {c == 3 ? -dot(rows[0], eye) : (c == 0 ? rows[0].x : c == 1 ? rows[0].y : rows[0].z),
                         c == 3 ? -dot(rows[1], eye) : (c == 0 ? rows[1].x : c == 1 ? rows[1].y : rows[1].z),
                         c == 3 ? -dot(rows[2], eye) : (c == 0 ? rows[2].x : c == 1 ? rows[2].y : rows[2].z)};
    f.P[0][c] = focal * r[0] + cx * r[2];
    f.P[1][c] = focal * r[1] + cy * r[2];
    f.P[2][c] = r[2];
  }
  return f;
}

// How many faces skipping leaves out in this view.
size_t skippedFaces(const CFacetrix& f) {
  double M[16];
  clipMatrix(f, M);
  CVisibility v;
  if (!v.project(*f.mesh, M, f.width, f.height, f.lineWidth, f.pointSize)) return 0;
  size_t skipped = 0;
  const size_t V = f.mesh->vertices.size();
  for (const CFace& face : f.mesh->faces) {
    bool valid = true;
    for (uint32_t k : face.vertex_index) valid &= k < V;
    skipped += valid && !v.faceReaches(face.vertex_index.data(), face.vertex_index.size());
  }
  return skipped;
}

// How many clusters of `index` render() leaves out whole in this view.
size_t outsideClusters(const CFacetrix& f, const CClusters& index) {
  double M[16];
  clipMatrix(f, M);
  size_t outside = 0;
  for (size_t c = 0; c < index.clusterCount; ++c) {
    const CCluster& cluster = index.clusters[c];
    outside += cluster.boxed && CVisibility::boxOutside(M, cluster.lo, cluster.hi);
  }
  return outside;
}

// How many clusters of `index` the back-facing test leaves out in this
// view; every drawable face of each must be one faceReaches() finds
// culled, and `wrong` counts those that are not.
size_t backFacingClusters(const CFacetrix& f, const CClusters& index, size_t* wrong) {
  double M[16];
  clipMatrix(f, M);
  CBackFacing test;
  CVisibility v;
  *wrong = 0;
  if (!test.setUp(M, f.width, f.height) || !v.project(*f.mesh, M, f.width, f.height, f.lineWidth, f.pointSize)) {
    return 0;
  }
  const size_t V = f.mesh->vertices.size();
  size_t held = 0;
  for (size_t c = 0; c < index.clusterCount; ++c) {
    if (!test.holds(index.clusters[c])) continue;
    ++held;
    const size_t end = std::min(f.mesh->faces.size(), (c + 1) * CClusters::kClusterFaces);
    for (size_t i = c * CClusters::kClusterFaces; i < end; ++i) {
      const std::vector<uint32_t>& corner = f.mesh->faces[i].vertex_index;
      bool valid = corner.size() >= 3;
      for (uint32_t k : corner) valid &= k < V;
      *wrong += valid && v.faceReaches(corner.data(), corner.size());
    }
  }
  return held;
}

// Renders `views` random views both ways, and with the cluster index (also
// hiding points whatever their count, so that whole clusters behind the
// depth buffer are hidden too), and compares; prints the share of faces
// skipped and of clusters left out whole. Returns how many clusters were
// left out.
size_t compareViews(const char* scene, const CMesh& mesh, Vec centre, double radius, int views, unsigned seed) {
  std::mt19937 rng(seed);
  CClusters index;
  EXPECT_TRUE(index.build(mesh));
  size_t skipped = 0, total = 0, differing = 0, outside = 0;
  for (int n = 0; n < views; ++n) {
    CFacetrix f = randomView(mesh, centre, radius, rng);
    IdMap fast(f.render());
    IdMap plain = renderPlain(f);
    IdMap hiding = renderHidingPoints(f);
    f.clusters = &index;
    IdMap clustered(f.render());
    IdMap clusteredHiding = renderHidingPoints(f);
    outside += outsideClusters(f, index);
    size_t wrong = 0;
    backFacingClusters(f, index, &wrong);
    EXPECT_EQ(wrong, 0u) << scene << " view " << n << ": faces of back-facing clusters that may reach a pixel";
    f.clusters = nullptr;
    EXPECT_TRUE(fast && plain && hiding && clustered && clusteredHiding);
    if (!(fast && plain && hiding && clustered && clusteredHiding)) return outside;
    const size_t pixels = size_t(f.width) * f.height;
    size_t diff = 0;
    for (size_t p = 0; p < pixels; ++p) {
      diff += (fast[p] != plain[p]) + (hiding[p] != plain[p]) + (clustered[p] != plain[p]) +
              (clusteredHiding[p] != plain[p]);
    }
    if (diff != 0 && ++differing <= 5) {
      ADD_FAILURE() << scene << " view " << n << ": " << diff << " of " << pixels << " pixels differ ("
                    << f.width << " x " << f.height << ", level " << f.level << ", depth " << f.zNear << ".."
                    << f.zFar << ")";
    }
    skipped += skippedFaces(f);
    total += mesh.faces.size();
  }
  EXPECT_EQ(differing, 0u);
  std::printf("[ skipped  ] %s: %.1f%% of faces over %d views, %.1f%% of clusters whole\n", scene,
              100.0 * double(skipped) / double(total), views,
              100.0 * double(outside) / double(index.clusterCount == 0 ? 1 : index.clusterCount * views));
  return outside;
}

// The faces of `mesh` in a random order, so that clusters of consecutive
// faces are loose and straddle the clip planes.
CMesh shuffledFaces(CMesh mesh, unsigned seed) {
  std::mt19937 rng(seed);
  std::shuffle(mesh.faces.begin(), mesh.faces.end(), rng);
  return mesh;
}

TEST(Skipping, PolygonSoupIsUnchanged) {
  std::mt19937 rng(7);
  const CMesh mesh = polygonSoup(rng, 400);
  compareViews("polygon soup", mesh, {0, 0, 0}, 1.7, 150, 11);
}

// Large polygons of 3 to 9 corners (convex, star-shaped, non-planar)
// overlapping in a few shared planes, each face in both windings: wherever
// two faces cover a pixel at equal depth, the one that wins depends on
// their depth values to the last bit, so the triangles each face is drawn
// as must be exactly the ones the library makes of the polygon.
TEST(Skipping, CoplanarPolygonsAreUnchanged) {
  std::mt19937 rng(18);
  std::uniform_real_distribution<double> unitRange(-1, 1), zeroOne(0, 1);
  CMesh mesh;
  const Vec planes[3][3] = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                            {{0, 0, 0.3}, {0.8, 0.6, 0}, {0, 0.6, 0.8}},
                            {{0.2, -0.1, 0}, {0, 0, 1}, {0.6, 0.8, 0}}};
  for (int i = 0; i < 300; ++i) {
    const Vec* plane = planes[rng() % 3];
    const Vec centre = plane[0] + (0.6 * unitRange(rng)) * plane[1] + (0.6 * unitRange(rng)) * plane[2];
    const double size = 0.2 + 0.6 * zeroOne(rng);
    const int corners = 3 + int(rng() % 7);
    const int kind = int(rng() % 3);
    CFace face;
    for (int k = 0; k < corners; ++k) {
      const double angle = 2 * M_PI * k / corners + 0.3 * i;
      const double r = kind == 1 && k % 2 ? 0.4 * size : size;
      Vec p = centre + (r * std::cos(angle)) * plane[1] + (r * std::sin(angle)) * plane[2];
      if (kind == 2) p = p + (0.05 * unitRange(rng)) * cross(plane[1], plane[2]);
      mesh.vertices.push_back(CVertex{float(p.x), float(p.y), float(p.z)});
      face.vertex_index.push_back(uint32_t(mesh.vertices.size() - 1));
    }
    mesh.faces.push_back(face);
    std::reverse(face.vertex_index.begin(), face.vertex_index.end());
    mesh.faces.push_back(face);
  }
  compareViews("coplanar polygons", mesh, {0, 0, 0}, 1.2, 120, 19);
}

// Points just in front of and just behind faces, by relative depths from
// 1e-9 to 1e-2, and on them: skipping the points that lie behind what the
// faces left in the depth buffer must leave the ones that show.
TEST(Skipping, PointsNearFacesAreUnchanged) {
  std::mt19937 rng(20);
  std::uniform_real_distribution<double> unitRange(-1, 1), zeroOne(0, 1);
  CMesh mesh;
  // A few large faces crossing each other, and points around them.
  const Vec corners[4][3] = {{{-1, -1, 0}, {1, -1, 0}, {0, 1, 0.2}},
                             {{-1, 1, 0.1}, {-1, -1, -0.1}, {1, 0, 0}},
                             {{-1, -0.5, -0.5}, {1, -0.5, 0.5}, {0, 1, 0}},
                             {{0.8, 0.8, -0.3}, {-0.8, 0.6, 0.3}, {0, -1, 0.1}}};
  for (const auto& face : corners) {
    CFace f;
    for (const Vec& c : face) {
      mesh.vertices.push_back(CVertex{float(c.x), float(c.y), float(c.z)});
      f.vertex_index.push_back(uint32_t(mesh.vertices.size() - 1));
    }
    mesh.faces.push_back(f);
    std::swap(f.vertex_index[1], f.vertex_index[2]);  // both windings
    mesh.faces.push_back(f);
  }
  for (int i = 0; i < 3000; ++i) {
    const auto& face = corners[rng() % 4];
    double u = zeroOne(rng), v = zeroOne(rng);
    if (u + v > 1) u = 1 - u, v = 1 - v;
    const Vec on = face[0] + u * (face[1] - face[0]) + v * (face[2] - face[0]);
    const Vec normal = unit(cross(face[1] - face[0], face[2] - face[0]));
    const double offset = i % 5 == 0 ? 0.0 : unitRange(rng) * std::pow(10.0, -9.0 + 7.0 * zeroOne(rng));
    const Vec p = on + offset * normal;
    mesh.vertices.push_back(CVertex{float(p.x), float(p.y), float(p.z)});
  }
  compareViews("points near faces", mesh, {0, 0, 0}, 1.5, 150, 21);
}

// A camera at the origin looking along +z at width x height pixels with
// focal length `focal` and the principal point at the image's centre, and
// in its frame the plane z = 3 / (1 - 0.8 (u - cx) / focal - 0.3 (v - cy) /
// focal) over pixel (u, v), which slants steeply in depth, as two quads of
// both windings reaching two pixels past the view's borders. add() puts a
// vertex at pixel (u, v) and depth z.
class CSlantedPlane {
 public:
  CSlantedPlane(int32_t w, int32_t h, double f) : width(w), height(h), focal(f), cx((w - 1) / 2.0), cy((h - 1) / 2.0) {
    const uint32_t q[4] = {add(-2, -2, depthOn(-2, -2)), add(width + 1, -2, depthOn(width + 1, -2)),
                           add(width + 1, height + 1, depthOn(width + 1, height + 1)),
                           add(-2, height + 1, depthOn(-2, height + 1))};
    mesh.faces.push_back(CFace{{q[0], q[1], q[2], q[3]}});
    mesh.faces.push_back(CFace{{q[3], q[2], q[1], q[0]}});
  }

  double depthOn(double u, double v) const { return 3.0 / (1.0 - 0.8 * (u - cx) / focal - 0.3 * (v - cy) / focal); }

  uint32_t add(double u, double v, double z) {
    mesh.vertices.push_back(CVertex{float((u - cx) * z / focal), float((v - cy) * z / focal), float(z)});
    return uint32_t(mesh.vertices.size() - 1);
  }

  // The view of the mesh, depth range 1 to 10, at level 0.
  CFacetrix view() const {
    CFacetrix f;
    f.mesh = &mesh;
    f.width = width;
    f.height = height;
    f.zNear = 1;
    f.zFar = 10;
    const double P[3][4] = {{focal, 0, cx, 0}, {0, focal, cy, 0}, {0, 0, 1, 0}};
    std::memcpy(f.P, P, sizeof P);
    return f;
  }

  int32_t width, height;
  double focal, cx, cy;
  CMesh mesh;
};

// Points near a plane that slants steeply in depth, at window positions on
// and around the borders between pixels (and half a point size away from
// them), on the plane or off it by up to a few pixels' rise: the plane is
// nearer than a point at the pixel centres on one side of it and farther
// on the other, so which centres a point may cover decides whether it
// hides, and must decide it as the library draws it, for each point size
// and level.
TEST(Skipping, PointsAtPixelBordersAreUnchanged) {
  constexpr int32_t kWidth = 48, kHeight = 36;
  CSlantedPlane plane(kWidth, kHeight, 40);
  // Offsets from a pixel centre, in pixels: on the borders at +-1/2 and
  // +-1 (half of a point of size 2, 3 or 4 away), and just inside and
  // outside them by less and more than the snapping to 1/256 pixel.
  std::vector<double> offsets = {0.0};
  for (double border : {0.5, 1.0, 1.5, 2.0}) {
    for (double by : {0.0, 1.0 / 1024, 1.0 / 512, 1.0 / 256, 1.0 / 128, 0.01, 0.05}) {
      for (double sign : {-1.0, 1.0}) {
        offsets.push_back(sign * (border - by));
        offsets.push_back(sign * (border + by));
      }
    }
  }
  std::mt19937 rng(31);
  for (int32_t v = 2; v < kHeight - 2; ++v) {
    for (int32_t u = 2; u < kWidth - 2; ++u) {
      const double du = offsets[rng() % offsets.size()], dv = offsets[rng() % offsets.size()];
      // On the plane, or off it by up to 2.5 times its rise from one pixel
      // to the next in u: then the plane hides the point at some of the
      // centres it may cover and not at others.
      const double z = plane.depthOn(u + du, v + dv), rise = plane.depthOn(u + du + 1, v + dv) - z;
      const double k = rng() % 4 == 0 ? 0.0 : 5.0 * double(rng() % 1000) / 1000 - 2.5;
      plane.add(u + du, v + dv, z + k * rise);
    }
  }
  CFacetrix f = plane.view();
  for (int32_t level : {0, 1}) {
    for (int32_t size : {1, 2, 3, 4, 5}) {
      f.level = level;
      f.width = kWidth >> level;
      f.height = kHeight >> level;
      f.lineWidth = 1;
      f.pointSize = size;
      const IdMap plain = renderPlain(f), hiding = renderHidingPoints(f);
      ASSERT_TRUE(plain && hiding);
      size_t shown = 0, differ = 0;
      for (size_t p = 0; p < size_t(f.width) * f.height; ++p) {
        shown += plain[p] > 2;
        differ += plain[p] != hiding[p];
      }
      EXPECT_EQ(differ, 0u) << "point size " << size << ", level " << level;
      EXPECT_GT(shown, size_t(f.width) * f.height / 20) << "too few points show to test hiding them";
    }
  }
}

// Projecting and hiding take vertices four at a time where the processor
// can: each vertex's record, and each point's window position and depth
// range (so what is hidden and the records left for settling), must be
// those of projecting it alone. Points on and near pixel borders, at
// random depths against a random depth buffer, among vertices near and
// beyond the clip planes and some not finite, over a count that leaves a
// short last batch.
TEST(Skipping, PointsProjectedFourAtOnceAreProjectedAsOneByOne) {
  constexpr int32_t kWidth = 32, kHeight = 24;
  CSlantedPlane plane(kWidth, kHeight, 28);
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> zeroToOne(0, 1);
  const double borders[] = {0.5, 0.5 - 1.0 / 256, 0.5 + 1.0 / 256, 0.5 - 0.007, 0.5 + 0.007, 0.25, 0.0};
  for (int n = 0; n < 20003; ++n) {
    const double u = double(rng() % kWidth) + (rng() % 2 ? 1 : -1) * borders[rng() % 7];
    const double v = double(rng() % kHeight) + (rng() % 2 ? 1 : -1) * borders[rng() % 7];
    plane.add(u, v, 1.5 + 7 * zeroToOne(rng));
    if (n % 50 == 0) {
      // Near and beyond the near and far planes (depth 1 and 10), the
      // sides, behind the camera, and not finite.
      const double depths[] = {1.0, 1.0 + 1e-7, 1.0 - 1e-7, 10.0, 10.0 - 1e-6, 0.5, -2.0, 12.0};
      plane.add(u, v, depths[rng() % 8]);
      plane.add(rng() % 2 ? -0.5 - 1e-4 : kWidth - 0.5 + 1e-4, v, 3.0);
      const float odd[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-30f};
      plane.mesh.vertices.push_back(CVertex{odd[rng() % 6], 0.1f, 2.0f});
      plane.mesh.vertices.push_back(CVertex{0.1f, 0.2f, odd[rng() % 6]});
    }
  }
  CFacetrix f = plane.view();
  f.level = 0;
  double M[16];
  clipMatrix(f, M);
  const size_t V = plane.mesh.vertices.size(), bitWords = (V + 63) / 64 + 1, pixels = size_t(kWidth) * kHeight;
  std::vector<uint32_t> depth(pixels);
  for (uint32_t& d : depth) d = uint32_t(rng() % (1u << 24));
  std::vector<uint64_t> drawn[2];
  std::vector<uint32_t> records[2];
  std::vector<CScreenVertex> screen[2];
  size_t hidden[2], kept[2];
  for (int wide : {0, 1}) {
    setWideArithmetic(wide == 1);
    CVisibility visibility;
    ASSERT_TRUE(visibility.project(plane.mesh, M, kWidth, kHeight, 1, 1));
    screen[wide].assign(visibility.screen, visibility.screen + V);
    std::vector<uint64_t> candidate(bitWords);
    drawn[wide].assign(bitWords, 0);
    visibility.notePoints(drawn[wide].data(), candidate.data());
    records[wide].assign(2 * V, 0);
    CPointRecords room;
    room.words = records[wide].data();
    room.room = records[wide].size();
    hidden[wide] = visibility.hidePoints(plane.mesh, M, depth.data(), 1, candidate.data(), drawn[wide].data(), &room);
    kept[wide] = room.count;
  }
  // The same vertices in viewports up to the largest, where the window
  // positions of more of them are too imprecise to be safe.
  for (int32_t scale : {16, 128, 512}) {
    CFacetrix large = f;
    large.width = kWidth * scale;
    large.height = kHeight * scale;
    for (int c = 0; c < 4; ++c) {
      large.P[0][c] *= scale;
      large.P[1][c] *= scale;
    }
    double L[16];
    clipMatrix(large, L);
    std::vector<CScreenVertex> projected[2];
    for (int wide : {0, 1}) {
      setWideArithmetic(wide == 1);
      CVisibility visibility;
      ASSERT_TRUE(visibility.project(plane.mesh, L, large.width, large.height, 1, 1));
      projected[wide].assign(visibility.screen, visibility.screen + V);
    }
    EXPECT_EQ(std::memcmp(projected[0].data(), projected[1].data(), V * sizeof(CScreenVertex)), 0)
        << "projected vertices differ at " << large.width << " x " << large.height;
  }
  setWideArithmetic(true);
  EXPECT_GT(hidden[1], V / 10);
  EXPECT_GT(kept[1], V / 10);
  EXPECT_EQ(hidden[0], hidden[1]);
  EXPECT_EQ(kept[0], kept[1]);
  EXPECT_EQ(std::memcmp(screen[0].data(), screen[1].data(), V * sizeof(CScreenVertex)), 0)
      << "projected vertices differ";
  EXPECT_TRUE(drawn[0] == drawn[1]) << "points hidden differ";
  EXPECT_TRUE(records[0] == records[1]) << "records for settling differ";
}

// Triangles too thin for their winding to be told from the projected
// positions (twice their area below what moving the corners by the margin
// could change), across pixel centres and just off them, in both windings
// and at several depths: the library draws a centre inside one it finds
// counter-clockwise and culls the others, so a sliver may be skipped only
// where no centre lies inside it, whatever its winding. Only the faces are
// drawn (no vertex is a point).
// 3,000 such slivers in a 24 x 18 view, and no other face.
CSlantedPlane sliversAcrossCentres() {
  constexpr int32_t kWidth = 24, kHeight = 18;
  CSlantedPlane plane(kWidth, kHeight, 30);
  CMesh& mesh = plane.mesh;
  mesh.faces.clear();
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> zeroToOne(0, 1);
  // Apex heights and offsets of the base from the centre, in pixels.
  const double heights[] = {0.0, 0.0005, 0.002, 0.005, 0.01, 0.015};
  const double offsets[] = {0.0, 0.001, -0.001, 0.004, -0.004, 0.01, -0.01, 0.03};
  for (int n = 0; n < 3000; ++n) {
    const double cu = 2 + double(rng() % (kWidth - 4)), cv = 2 + double(rng() % (kHeight - 4));
    const double angle = 6.283185307179586 * zeroToOne(rng), length = 1 + 3 * zeroToOne(rng);
    const double tu = std::cos(angle), tv = std::sin(angle), nu = -tv, nv = tu;
    const double d = offsets[rng() % 8], h = heights[rng() % 6], s = length * (zeroToOne(rng) - 0.5);
    const double z = 2 + 6 * zeroToOne(rng);
    const uint32_t a = plane.add(cu + d * nu - 0.5 * length * tu, cv + d * nv - 0.5 * length * tv, z);
    const uint32_t b = plane.add(cu + d * nu + 0.5 * length * tu, cv + d * nv + 0.5 * length * tv, z);
    const uint32_t c = plane.add(cu + (d + h) * nu + s * tu, cv + (d + h) * nv + s * tv, z);
    mesh.faces.push_back(rng() % 2 ? CFace{{a, b, c}} : CFace{{a, c, b}});
  }
  return plane;
}

TEST(Skipping, SliversOfUncertainWindingAreUnchanged) {
  const CSlantedPlane plane = sliversAcrossCentres();
  const CMesh& mesh = plane.mesh;
  const int32_t kWidth = plane.width, kHeight = plane.height;
  CFacetrix f = plane.view();
  f.level = 0;
  f.pointVertices = 0;
  f.lineWidth = 1;
  f.pointSize = 1;
  const IdMap plain = renderPlain(f), fast(f.render());
  ASSERT_TRUE(plain && fast);
  size_t shown = 0, differ = 0;
  for (size_t p = 0; p < size_t(kWidth) * kHeight; ++p) {
    shown += plain[p] != 0;
    differ += plain[p] != fast[p];
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(shown, size_t(kWidth) * kHeight / 10) << "too few slivers show to test skipping them";
  EXPECT_GT(skippedFaces(f), mesh.faces.size() / 10) << "too few slivers are skipped to test skipping them";
}

// Where the processor can, triangles whose corners are all safe are
// decided four at a time: every face must be marked as deciding it alone
// marks it. Random views of a torus (faces in order and shuffled), a
// sphere, a polygon soup (whose polygons are decided alone, between the
// triangles) and the slivers across pixel centres.
TEST(Skipping, FacesDecidedFourAtOnceAreDecidedAsOneByOne) {
  const CMesh torus = makeTorus(120, 90, true, 5), shuffled = shuffledFaces(torus, 3), ball = sphere(40, 60);
  std::mt19937 rng(21);
  const CMesh soup = polygonSoup(rng, 400);
  const CSlantedPlane slivers = sliversAcrossCentres();
  std::vector<CFacetrix> views;
  for (int n = 0; n < 30; ++n) {
    views.push_back(randomView(torus, {0, 0, 4}, 1.4, rng));
    views.push_back(randomView(shuffled, {0, 0, 4}, 1.4, rng));
    views.push_back(randomView(ball, {0, 0, 0}, 1.0, rng));
    views.push_back(randomView(soup, {0, 0, 0}, 1.7, rng));
  }
  views.push_back(slivers.view());
  views.back().level = 0;
  size_t marked = 0, faces = 0;
  for (const CFacetrix& f : views) {
    double M[16];
    clipMatrix(f, M);
    const size_t words = (f.mesh->faces.size() + 63) / 64 + 1;
    std::vector<uint64_t> reaches[2];
    for (int wide : {0, 1}) {
      setWideArithmetic(wide == 1);
      CVisibility visibility;
      ASSERT_TRUE(visibility.project(*f.mesh, M, f.width, f.height, f.lineWidth, f.pointSize));
      reaches[wide].assign(words, 0);
      visibility.markFaces(*f.mesh, nullptr, reaches[wide].data());
    }
    setWideArithmetic(true);
    size_t differ = 0;
    for (size_t w = 0; w + 1 < words; ++w) {
      differ += size_t(__builtin_popcountll(reaches[0][w] ^ reaches[1][w]));
      marked += size_t(__builtin_popcountll(reaches[1][w]));
    }
    faces += f.mesh->faces.size();
    EXPECT_EQ(differ, 0u) << f.width << " x " << f.height << " view of " << f.mesh->faces.size() << " faces";
  }
  // Enough of both outcomes for the comparison to mean something.
  EXPECT_GT(marked, faces / 100);
  EXPECT_LT(marked, faces - faces / 100);
}

// Pixels that points settle without drawing them show what drawing them
// shows. Over a plane that slants steeply in depth, each pixel gets points
// on and around the borders between pixels, on the plane or off it by up
// to a few pixels' rise; exact twins of some (the first drawn wins the tie);
// twins a rounding apart in depth; points at pixel centres on the plane;
// points far behind it; and a few that are not safe: a millionth in front
// of the near plane, or behind the camera. The mesh has
// more vertices than pixels, so that the colour buffer has room to settle
// them. Rendered as IDs and as exact maps, at levels 0 and 1, against the
// plain render; and some pixels must have been settled.
TEST(Skipping, PointsThatSettlePixelsAreUnchanged) {
  constexpr int32_t kWidth = 40, kHeight = 30;
  CSlantedPlane plane(kWidth, kHeight, 34);
  CMesh& mesh = plane.mesh;
  std::vector<double> offsets = {0.0};
  for (double border : {0.5, 1.0}) {
    for (double by : {0.0, 1.0 / 1024, 1.0 / 256, 1.0 / 128, 0.01, 0.05, 0.2}) {
      for (double sign : {-1.0, 1.0}) offsets.push_back(sign * (border - by));
    }
  }
  std::mt19937 rng(47);
  std::uniform_real_distribution<double> zeroToOne(0, 1);
  // Points far behind the plane, enough that the points below straddle the
  // border between the first two parts that the work on the points is split
  // into on several threads (parts of at least 2^15 vertices).
  while (mesh.vertices.size() < 32000) plane.add(zeroToOne(rng) * kWidth, zeroToOne(rng) * kHeight, 9.0);
  for (int32_t v = 0; v < kHeight; ++v) {
    for (int32_t u = 0; u < kWidth; ++u) {
      for (int n = 0; n < 2; ++n) {
        const double du = offsets[rng() % offsets.size()], dv = offsets[rng() % offsets.size()];
        const double z = plane.depthOn(u + du, v + dv), rise = plane.depthOn(u + du + 1, v + dv) - z;
        const double k = rng() % 4 == 0 ? 0.0 : 5.0 * double(rng() % 1000) / 1000 - 2.5;
        plane.add(u + du, v + dv, z + k * rise);
        if (rng() % 3 == 0) mesh.vertices.push_back(mesh.vertices.back());
        if (rng() % 3 == 0) {
          CVertex twin = mesh.vertices.back();
          twin.z = std::nextafter(twin.z, rng() % 2 ? 0.0f : 10.0f);
          mesh.vertices.push_back(twin);
        }
      }
      // At the pixel centre, on the plane or a rounding or so off it: the
      // plane there is as near as the point, within the library's rounding.
      if (rng() % 2 == 0) {
        const double off[5] = {0.0, 1e-7, -1e-7, 1e-6, -1e-6};
        plane.add(u, v, plane.depthOn(u, v) * (1 + off[rng() % 5]));
      }
      for (int n = 0; n < 4; ++n) {
        plane.add(u + zeroToOne(rng) - 0.5, v + zeroToOne(rng) - 0.5, plane.depthOn(u, v) + 0.5);
      }
      // A point near the centre in front of the plane, and one that may land
      // on this pixel or the next (closer to the border than the margin,
      // farther than the snapping), at a depth a rounding or so from the
      // first's or clearly behind it.
      if (rng() % 2 == 0) {
        const double z = plane.depthOn(u, v) - 0.3, off[5] = {1e-7, -1e-7, 1e-6, -1e-6, 0.05};
        plane.add(u + 0.1 * (zeroToOne(rng) - 0.5), v + 0.1 * (zeroToOne(rng) - 0.5), z);
        const double edge = (rng() % 2 ? 1 : -1) * (0.5 - 0.005);
        if (rng() % 2) {
          plane.add(u + edge, v, z * (1 + off[rng() % 5]));
        } else {
          plane.add(u, v + edge, z * (1 + off[rng() % 5]));
        }
      }
    }
  }
  // Points a millionth in front of the near plane: not safe, yet drawn, and
  // nearer than a safe point in front of the plane at the same pixel centre
  // (drawn before or after it).
  for (int32_t n = 0; n < kHeight; ++n) {
    const double u = (n * 7) % kWidth, v = n, nearest = 1 + 1e-6;
    if (n % 2) plane.add(u, v, plane.depthOn(u, v) - 0.2);
    plane.add(u, v, nearest);
    if (n % 2 == 0) plane.add(u, v, plane.depthOn(u, v) - 0.2);
  }
  // And points behind the camera, which show nowhere; and more far behind
  // the plane, enough for the work on the points to be split over threads.
  for (int n = 0; n < 10; ++n) mesh.vertices.push_back(CVertex{float(n - 5), 0.5f, -1.0f - n});
  while (mesh.vertices.size() < 70000) plane.add(zeroToOne(rng) * kWidth, zeroToOne(rng) * kHeight, 9.0);
  ASSERT_GT(mesh.vertices.size(), size_t(kWidth) * kHeight);
  CFacetrix f = plane.view();
  f.lineWidth = 1;
  f.pointSize = 1;
  const size_t before = settledPixels();
  // In one thread the points' records come from hidePoints(); in several,
  // settlePoints() makes them.
  for (int threads : {1, 4}) {
  for (int32_t level : {0, 1}) {
    setRenderThreads(threads);
    f.level = level;
    f.width = kWidth >> level;
    f.height = kHeight >> level;
    const size_t pixels = size_t(f.width) * f.height;
    const IdMap plain = renderPlain(f), hiding = renderHidingPoints(f);
    ASSERT_TRUE(plain && hiding);
    size_t shown = 0, differ = 0;
    for (size_t p = 0; p < pixels; ++p) {
      shown += plain[p] > 2;
      differ += plain[p] != hiding[p];
    }
    EXPECT_EQ(differ, 0u) << "level " << level << ", " << threads << " threads";
    EXPECT_GT(shown, pixels / 4) << "too few points show to test settling them";
    CRenderMaps exact, exactPlain;
    setAlwaysHidePoints(true);
    ASSERT_TRUE(f.renderMaps(false, &exact));
    setAlwaysHidePoints(false);
    {
      SkippingOff off;
      ASSERT_TRUE(f.renderMaps(false, &exactPlain));
    }
    EXPECT_TRUE(std::equal(exact.ids.get(), exact.ids.get() + pixels, exactPlain.ids.get())) << "level " << level;
    setRenderThreads(0);
  }
  }
  EXPECT_GT(settledPixels() - before, size_t(kWidth) * kHeight / 10) << "too few pixels settled";
}

// Whole clusters hidden behind the depth buffer hide exactly the points
// that each vertex's own test hides: views of a torus and of its faces
// shuffled (loose clusters), at point sizes 1 to 4, against depth buffers
// of one value, of noise around it, of a ramp and of the vertices' own
// depths, each hiding some clusters and not others.
TEST(Skipping, ClustersBehindTheDepthBufferHideWhatTheirVerticesWould) {
  std::mt19937 rng(61);
  const CMesh torus = makeTorus(120, 90, true, 5);
  const CMesh loose = shuffledFaces(torus, 62);
  size_t clustersHidden = 0, pointsHidden = 0, views = 0;
  for (const CMesh* mesh : {&torus, &loose}) {
    CClusters index;
    ASSERT_TRUE(index.build(*mesh));
    std::vector<uint32_t> noFlags(index.clusterCount + 1, 0);
    for (int n = 0; n < 24; ++n, ++views) {
      CFacetrix f = randomView(*mesh, {0, 0, 4}, 1.4, rng);
      f.pointSize = 1 + n % 4;
      double M[16];
      clipMatrix(f, M);
      CVisibility v;
      v.vertexCluster = index.vertexCluster.get();
      v.clusterFlags = noFlags.data();
      if (!v.project(*mesh, M, f.width, f.height, 1, f.pointSize)) continue;
      // The median window depth of the vertices, in depth units.
      std::vector<double> depths;
      for (const CVertex& p : mesh->vertices) {
        const double z = M[2] * p.x + M[6] * p.y + M[10] * p.z + M[14];
        const double w = M[3] * p.x + M[7] * p.y + M[11] * p.z + M[15];
        if (w > 0 && std::fabs(z) < w) depths.push_back((0.5 * z / w + 0.5) * double((1u << 24) - 1));
      }
      if (depths.empty()) continue;
      std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
      const double median = depths[depths.size() / 2];
      std::vector<uint32_t> depth(size_t(f.width) * f.height);
      std::uniform_real_distribution<double> noise(-0.02, 0.02);
      for (int32_t r = 0; r < f.height; ++r) {
        for (int32_t c = 0; c < f.width; ++c) {
          double d = median;
          if (n % 4 == 1) d *= 1 + noise(rng);
          if (n % 4 == 2) d *= 0.97 + 0.06 * c / f.width;
          if (n % 4 == 3) d = 0;
          depth[size_t(r) * f.width + c] = uint32_t(std::min(std::max(d, 0.0), double((1u << 24) - 1)));
        }
      }
      // Or the depths of the vertices themselves, a few dozen units off,
      // at the pixels they land on: many points then lie within a hair of
      // the buffer, and clusters just behind it.
      if (n % 4 == 3) {
        std::uniform_int_distribution<int> off(-40, 40);
        for (const CVertex& p : mesh->vertices) {
          const double x = M[0] * p.x + M[4] * p.y + M[8] * p.z + M[12];
          const double y = M[1] * p.x + M[5] * p.y + M[9] * p.z + M[13];
          const double z = M[2] * p.x + M[6] * p.y + M[10] * p.z + M[14];
          const double w = M[3] * p.x + M[7] * p.y + M[11] * p.z + M[15];
          if (!(w > 0 && std::fabs(x) < w && std::fabs(y) < w && std::fabs(z) < w)) continue;
          const int32_t c = std::min(f.width - 1, int32_t((x / w + 1) * 0.5 * f.width));
          const int32_t r = std::min(f.height - 1, int32_t((y / w + 1) * 0.5 * f.height));
          const double d = (0.5 * z / w + 0.5) * double((1u << 24) - 1) + off(rng);
          uint32_t& at = depth[size_t(r) * f.width + c];
          at = std::max(at, uint32_t(std::min(std::max(d, 0.0), double((1u << 24) - 1))));
        }
      }
      const size_t words = (mesh->vertices.size() + 63) / 64 + 1;
      std::vector<uint64_t> alone(2 * words), whole(2 * words);
      v.notePoints(alone.data(), alone.data() + words);
      v.notePoints(whole.data(), whole.data() + words);
      const size_t byVertex = v.hidePoints(*mesh, M, depth.data(), f.pointSize, alone.data() + words, alone.data());
      v.clusterBoxes = index.clusters.get();
      v.clusterCount = index.clusterCount;
      const size_t byCluster = v.hidePoints(*mesh, M, depth.data(), f.pointSize, whole.data() + words, whole.data());
      EXPECT_EQ(byCluster, byVertex) << "view " << n;
      EXPECT_TRUE(alone == whole) << "view " << n << ": the points drawn differ";
      clustersHidden += v.clustersHidden;
      pointsHidden += byVertex;
    }
  }
  std::printf("[ hidden   ] %zu clusters whole and %zu points over %zu views\n", clustersHidden, pointsHidden, views);
  EXPECT_GT(clustersHidden, 0u);
}

// The depth buffer is read as hidePoints() takes it: for viewports of odd
// sizes, points of known depths at known pixels read back at those pixels,
// rows from the bottom up, 24 bits in the low bits, within a unit of
// depth * (2^24 - 1).
TEST(Skipping, DepthBufferReadsBackInTheLayoutHidePointsTakes) {
  uint32_t none[16];
  EXPECT_FALSE(readDepthBuffer(4, 4, none));  // no context
  for (const auto& [W, H] : {std::pair{1, 1}, {37, 5}, {5, 77}, {1281, 3}}) {
    OSMesaContext context = OSMesaCreateContextExt(GL_RGBA, 32, 0, 0, nullptr);
    ASSERT_NE(context, nullptr);
    std::vector<unsigned char> colour(size_t(W) * H * 4);
    ASSERT_TRUE(OSMesaMakeCurrent(context, colour.data(), GL_UNSIGNED_BYTE, W, H));
    OSMesaPixelStore(OSMESA_Y_UP, 0);
    glEnable(GL_DEPTH_TEST);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glViewport(0, 0, W, H);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, W, 0, H, -1, 1);  // window z = (1 - z) / 2
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    auto depthAt = [](int x, int y) { return double((x * 7 + y * 13) % 97) / 97.0; };
    glBegin(GL_POINTS);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) glVertex3f(x + 0.5f, y + 0.5f, float(1 - 2 * depthAt(x, y)));
    }
    glEnd();
    std::vector<uint32_t> depth(size_t(W) * H, 0xFFFFFFFFu);
    ASSERT_TRUE(readDepthBuffer(W, H, depth.data())) << W << " x " << H;
    size_t wrong = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        wrong += std::fabs(double(depth[size_t(y) * W + x]) - depthAt(x, y) * double((1u << 24) - 1)) > 1.0;
      }
    }
    EXPECT_EQ(wrong, 0u) << W << " x " << H;
    OSMesaDestroyContext(context);
  }
}

// The depth buffer is read back to hide points only where there is a
// candidate point for every 4 pixels or fewer; with it read, not read, or
// read whatever the count, the map is the plain one. The table holds big
// images of few points (where the reading is left out), small images of
// many, an empty mesh, points without faces, and the outcome of each case.
TEST(Skipping, PointsHiddenOnlyWhereTheyRepayTheDepthBufferChangeNoPixel) {
  CMesh cube;
  ASSERT_TRUE(cube.readPLY(FACETRIX_EXAMPLES "/cube.ply"));
  const CMesh empty;
  const CMesh torus = makeTorus(330, 250, true, 9);  // 82,500 vertices
  CMesh cloud;  // points alone, in front of the torus camera
  for (int i = 0; i < 5000; ++i) {
    cloud.vertices.push_back(CVertex{float((i % 71) / 71.0 - 0.5), float((i / 71) / 71.0 - 0.5), 4.0f});
  }
  // The example's camera scaled to `side` x `side` pixels.
  auto cubeView = [&](int32_t side) {
    CFacetrix f = torusRecord(cube, side, side);
    const double scale = side / 40.0;
    const double P[3][4] = {{50 * scale, 0, (side - 1) / 2.0, 0}, {0, 50 * scale, (side - 1) / 2.0, 0}, {0, 0, 1, 0}};
    std::memcpy(f.P, P, sizeof P);
    return f;
  };
  struct Case {
    const char* name;
    CFacetrix view;
    bool reads;  // whether render() reads the depth buffer back
  };
  const Case cases[] = {
      {"cube at 4096 x 4096", cubeView(4096), false},
      {"cube at 40 x 40", cubeView(40), false},
      {"cube at 3 x 3", cubeView(3), true},
      {"empty mesh at 4096 x 4096", torusRecord(empty, 4096, 4096), false},
      {"empty mesh at 1 x 1", torusRecord(empty, 1, 1), false},
      {"torus at 320 x 240", torusRecord(torus, 320, 240), true},
      {"torus at 2048 x 1536", torusRecord(torus, 2048, 1536), false},
      {"points alone at 100 x 100", torusRecord(cloud, 100, 100), true},
      {"points alone at 1000 x 1000", torusRecord(cloud, 1000, 1000), false},
  };
  for (const Case& c : cases) {
    const CFacetrix& f = c.view;
    const size_t pixels = size_t(f.width) * size_t(f.height);
    double M[16];
    clipMatrix(f, M);
    CVisibility v;
    ASSERT_TRUE(v.project(*f.mesh, M, f.width, f.height, f.lineWidth, f.pointSize)) << c.name;
    EXPECT_EQ(hidingPointsPays(v.pointCandidates, pixels), c.reads)
        << c.name << ": " << v.pointCandidates << " candidate points";
    IdMap fast(f.render());
    IdMap plain = renderPlain(f);
    IdMap hiding = renderHidingPoints(f);
    ASSERT_TRUE(fast && plain && hiding) << c.name;
    const size_t bytes = pixels * sizeof(uint32_t);
    EXPECT_EQ(std::memcmp(fast.get(), plain.get(), bytes), 0) << c.name;
    EXPECT_EQ(std::memcmp(hiding.get(), plain.get(), bytes), 0) << c.name << ", points always hidden";
  }
  // The counts the rule was measured on: the 3.3-million-face torus's 1.65
  // million candidates repay the reading at 1280 x 960 but not at 6000 x
  // 4000; forced, it is read for no point at all.
  EXPECT_TRUE(hidingPointsPays(1651000, 1280 * 960));
  EXPECT_FALSE(hidingPointsPays(1651000, 6000 * 4000));
  EXPECT_FALSE(hidingPointsPays(0, 1));
  setAlwaysHidePoints(true);
  EXPECT_TRUE(hidingPointsPays(0, 4096 * 4096));
  setAlwaysHidePoints(false);
}

// A wavy sheet of 240,000 small triangles seen head-on, each covering a
// pixel centre or two, in front of a second sheet: flushing the batch of
// faces every 65,536 faces or every 1,000 changes no pixel.
TEST(Skipping, FacesOverManyFlushesAreUnchanged) {
  const int columns = 400, rows = 300;
  CMesh mesh;
  for (int layer = 0; layer < 2; ++layer) {
    const uint32_t base = uint32_t(mesh.vertices.size());
    for (int r = 0; r <= rows; ++r) {
      for (int c = 0; c <= columns; ++c) {
        const double x = (c - columns / 2.0) / 100.0, y = (r - rows / 2.0) / 100.0;
        const double z = 5 + layer * 0.02 + 0.03 * std::sin(7 * x + layer) * std::cos(5 * y);
        mesh.vertices.push_back(CVertex{float(x * z / 5), float(y * z / 5), float(z)});
      }
    }
    auto at = [&](int r, int c) { return base + uint32_t(r * (columns + 1) + c); };
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        mesh.faces.push_back(CFace{{at(r, c), at(r + 1, c + 1), at(r + 1, c)}});
        mesh.faces.push_back(CFace{{at(r, c), at(r, c + 1), at(r + 1, c + 1)}});
      }
    }
  }
  CFacetrix f;
  f.mesh = &mesh;
  f.width = 2 * columns;
  f.height = 2 * rows;
  f.zNear = 1;
  f.zFar = 100;
  f.level = 0;
  f.lineWidth = 1;
  f.pointSize = 1;
  // 1 unit at depth 5 is 200 pixels: each cell is 2 x 2 pixels.
  const double P[3][4] = {{1000, 0, columns - 0.5, 0}, {0, -1000, rows - 0.5, 0}, {0, 0, 1, 0}};
  std::memcpy(f.P, P, sizeof P);
  EXPECT_GT(mesh.faces.size() - skippedFaces(f), size_t(4) << 16);
  IdMap plain = renderPlain(f);
  ASSERT_TRUE(plain);
  for (size_t every : {size_t(0), size_t(1) << 16, size_t(1000)}) {
    setFacesPerFlush(every);
    IdMap fast(f.render());
    setFacesPerFlush(0);
    ASSERT_TRUE(fast);
    EXPECT_EQ(std::memcmp(fast.get(), plain.get(), size_t(f.width) * f.height * sizeof(uint32_t)), 0) << every;
  }
  // The same on several threads: the second sheet's points are hidden in
  // every part of the vertices.
  for (int threads : {2, 7}) {
    setRenderThreads(threads);
    IdMap split(f.render());
    setRenderThreads(0);
    ASSERT_TRUE(split);
    EXPECT_EQ(std::memcmp(split.get(), plain.get(), size_t(f.width) * f.height * sizeof(uint32_t)), 0) << threads;
  }
}

// A projected vertex holds either a safe window position or the bits of a
// vertex that is not safe, in 8 bytes, and gives back exactly what it was
// made from: positions at the viewport's borders and beyond (a safe vertex
// may lie up to the margin outside), and every bit pattern a vertex can
// have, none included.
TEST(Skipping, ProjectedVertexKeepsItsPositionOrItsBits) {
  static_assert(sizeof(CScreenVertex) == 8);
  const float positions[][2] = {{0, 0}, {-0.007f, 960.007f}, {1279.5f, 0.5f}, {-0.0f, 1e-30f}, {65535.99f, 3.25f}};
  for (const auto& p : positions) {
    const CScreenVertex s = CScreenVertex::safe(p[0], p[1]);
    EXPECT_EQ(s.flags(), CScreenVertex::kSafe) << p[0] << " " << p[1];
    EXPECT_TRUE(std::memcmp(&s.x, &p[0], 4) == 0 && std::memcmp(&s.y, &p[1], 4) == 0) << p[0] << " " << p[1];
  }
  const uint32_t patterns[] = {0,
                               CScreenVertex::kFaceOutside,
                               CScreenVertex::kEdgeOutside,
                               CScreenVertex::kPointOutside,
                               1u << 5 | 1u << 11 | 1u << 17,
                               CScreenVertex::kFaceOutside | CScreenVertex::kEdgeOutside | CScreenVertex::kPointOutside};
  for (uint32_t bits : patterns) {
    const CScreenVertex s = CScreenVertex::unsafe(bits);
    EXPECT_EQ(s.flags(), bits) << bits;
    EXPECT_EQ(s.flags() & CScreenVertex::kSafe, 0u) << bits;
  }
}

// Edges and points are flushed in batches as faces are: views of a polygon
// soup (flushed after every primitive, and every 3) and of a torus with
// edges (every 7, every 1,000), with the depth buffer read back for the
// points and not, each equal to the plain map. The torus views are large
// enough for thousands of edges and points to reach pixels.
TEST(Skipping, EdgesAndPointsOverManyFlushesAreUnchanged) {
  std::mt19937 rng(53);
  const CMesh soup = polygonSoup(rng, 400);
  const CMesh torus = makeTorus(120, 90, true, 1);
  struct Case {
    const CMesh* mesh;
    Vec centre;
    double radius;
    std::vector<size_t> every;
  };
  const Case cases[] = {{&soup, {0, 0, 0}, 1.2, {1, 3}}, {&torus, {0, 0, 4}, 1.4, {7, 1000}}};
  for (const Case& c : cases) {
    for (int n = 0; n < 12; ++n) {
      CFacetrix f = randomView(*c.mesh, c.centre, c.radius, rng);
      if (c.mesh == &torus) {
        f.level = 0;
        f.width = 160 + 40 * (n % 3);
        f.height = 120 + 30 * (n % 3);
      }
      IdMap plain = renderPlain(f);
      ASSERT_TRUE(plain);
      const size_t bytes = size_t(f.width) * size_t(f.height) * sizeof(uint32_t);
      for (size_t every : c.every) {
        setFacesPerFlush(every);
        IdMap fast(f.render());
        IdMap hiding = renderHidingPoints(f);
        setFacesPerFlush(0);
        ASSERT_TRUE(fast && hiding);
        EXPECT_EQ(std::memcmp(fast.get(), plain.get(), bytes), 0) << "view " << n << ", every " << every;
        EXPECT_EQ(std::memcmp(hiding.get(), plain.get(), bytes), 0)
            << "view " << n << ", every " << every << ", points always hidden";
      }
    }
  }
}

// The work on the mesh split over threads (parts of uneven size, clusters
// left out on either side of a seam between parts) draws the plain map.
// How many clusters of `index` a render of rows first .. end - 1 alone
// leaves out as beyond those rows, and not beyond the clip volume.
size_t bandClusters(const CFacetrix& f, const CClusters& index, int32_t first, int32_t end) {
  double M[16], m[4][4];
  clipMatrix(f, M);
  if (!libraryMatrix(M, m)) return 0;
  size_t beyond = 0;
  for (size_t c = 0; c < index.clusterCount; ++c) {
    const CCluster& cluster = index.clusters[c];
    if (!cluster.boxed || CVisibility::boxOutside(M, cluster.lo, cluster.hi)) continue;
    CBoxCorners corners;
    corners.project(m, cluster.lo, cluster.hi);
    const uint32_t bits = CVisibility::bandFlags(corners, f.height, first, end, f.lineWidth, f.pointSize, true);
    beyond += (bits & CScreenVertex::kFaceOutside) != 0;
  }
  return beyond;
}

// A map drawn in bands of rows, each band by a render of its rows alone (as
// facetrix-render shares out its last views), is the whole map: each band's
// rows are those of the plain render, byte for byte, and its other rows 0.
// Random views of a polygon soup and of tori with tight and loose clusters,
// cut at random rows into one to five bands (bands of one row among them),
// with the context kept or not, points hidden whatever their count or not,
// and exact IDs with the depth map, whose other rows are NaN. Bands that
// leave clusters out as beyond their rows must occur.
TEST(Skipping, RowBandsAreTheRowsOfTheWholeMap) {
  std::mt19937 rng(51);
  const CMesh soup = polygonSoup(rng, 300);
  const CMesh torus = makeTorus(120, 90, true, 5);
  const CMesh loose = shuffledFaces(makeTorus(60, 50, false, 4), 52);
  const CMesh dense = makeTorus(300, 200, true, 5);  // small clusters, near a band's limits
  CClusters torusIndex, looseIndex, denseIndex;
  ASSERT_TRUE(torusIndex.build(torus));
  ASSERT_TRUE(looseIndex.build(loose));
  ASSERT_TRUE(denseIndex.build(dense));
  struct Scene {
    const char* name;
    const CMesh* mesh;
    const CClusters* index;
    Vec centre;
    double radius;
  };
  const Scene scenes[] = {{"polygon soup", &soup, nullptr, {0, 0, 0}, 1.2},
                          {"torus", &torus, &torusIndex, {0, 0, 4}, 1.4},
                          {"torus, faces shuffled", &loose, &looseIndex, {0, 0, 4}, 1.4},
                          {"dense torus", &dense, &denseIndex, {0, 0, 4}, 1.4}};
  size_t leftOut = 0, bands = 0;
  for (const Scene& scene : scenes) {
    for (int n = 0; n < 40; ++n) {
      CFacetrix f = randomView(*scene.mesh, scene.centre, scene.radius, rng);
      if (n % 4 == 3) {
        // Larger, with wide edges and points, whose reach beyond a band
        // its limits must allow for.
        f.level = 0;
        f.width = 320;
        f.height = 240;
        f.lineWidth = 5 + int32_t(rng() % 5);
        f.pointSize = 5 + int32_t(rng() % 5);
      }
      f.clusters = scene.index;
      const bool exact = n % 5 == 0, keep = n % 2 == 1, hiding = n % 3 == 0;
      const size_t pixels = size_t(f.width) * size_t(f.height);
      CRenderMaps whole;
      IdMap plain;
      if (exact) {
        SkippingOff off;
        ASSERT_TRUE(f.renderMaps(true, &whole));
      } else {
        plain = renderPlain(f);
        ASSERT_TRUE(plain);
      }
      const uint32_t* expected = exact ? whole.ids.get() : plain.get();
      std::vector<int32_t> cuts = {0, f.height};
      for (int k = int(rng() % 5); k > 0; --k) cuts.push_back(int32_t(rng() % uint32_t(f.height + 1)));
      if (n % 7 == 0 && f.height > 2) cuts.push_back(cuts.back() + 1);  // a band of one row
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      setKeepContext(keep);
      setAlwaysHidePoints(hiding);
      for (size_t b = 0; b + 1 < cuts.size(); ++b) {
        const int32_t first = cuts[b], end = cuts[b + 1];
        if (scene.index != nullptr) leftOut += bandClusters(f, *scene.index, first, end);
        ++bands;
        setRenderRows(first, end - first);
        CRenderMaps maps;
        IdMap ids;
        if (exact) {
          ASSERT_TRUE(f.renderMaps(true, &maps));
        } else {
          ids.reset(f.render());
          ASSERT_TRUE(ids);
        }
        setRenderRows(0, 0);
        const uint32_t* got = exact ? maps.ids.get() : ids.get();
        size_t wrong = 0, wrongDepth = 0;
        for (size_t p = 0; p < pixels; ++p) {
          const int32_t row = int32_t(p / size_t(f.width));
          const bool inside = row >= first && row < end;
          wrong += got[p] != (inside ? expected[p] : 0u);
          if (exact) {
            const float d = maps.depth[p], e = whole.depth[p];
            wrongDepth += inside ? std::memcmp(&d, &e, sizeof d) != 0 : !std::isnan(d);
          }
        }
        EXPECT_EQ(wrong, 0u) << scene.name << " view " << n << ", rows " << first << " to " << end - 1 << " of "
                             << f.width << " x " << f.height;
        EXPECT_EQ(wrongDepth, 0u) << scene.name << " view " << n << ", rows " << first << " to " << end - 1;
      }
      setAlwaysHidePoints(false);
      setKeepContext(false);
    }
  }
  std::printf("[ bands    ] %zu bands, %zu clusters left out as beyond their rows\n", bands, leftOut);
  EXPECT_GT(leftOut, 0u);
  // Rows beyond the image are ignored: none left draws nothing.
  CFacetrix f = randomView(torus, {0, 0, 4}, 1.4, rng);
  setRenderRows(-5, 3);
  IdMap none(f.render());
  setRenderRows(f.height - 1, 1000);
  IdMap last(f.render());
  setRenderRows(0, 0);
  IdMap plain = renderPlain(f);
  ASSERT_TRUE(none && last && plain);
  const size_t pixels = size_t(f.width) * size_t(f.height), lastRow = pixels - size_t(f.width);
  for (size_t p = 0; p < pixels; ++p) {
    ASSERT_EQ(none[p], 0u) << p;
    ASSERT_EQ(last[p], p >= lastRow ? plain[p] : 0u) << p;
  }
}

TEST(Skipping, WorkOverThreadsIsUnchanged) {
  const CMesh torus = makeTorus(330, 250, true, 9);  // 165,000 triangles: five parts of faces
  CClusters index;
  ASSERT_TRUE(index.build(torus));
  std::mt19937 rng(31);
  size_t outside = 0;
  for (int n = 0; n < 16; ++n) {
    CFacetrix f = randomView(torus, {0, 0, 4}, 1.4, rng);
    IdMap plain = renderPlain(f);
    ASSERT_TRUE(plain);
    outside += outsideClusters(f, index);
    const CClusters* const indexes[] = {nullptr, &index};
    for (const CClusters* clusters : indexes) {
      f.clusters = clusters;
      for (int threads : {1, 3, 7}) {
        setRenderThreads(threads);
        IdMap split(f.render());
        setRenderThreads(0);
        ASSERT_TRUE(split);
        EXPECT_EQ(std::memcmp(split.get(), plain.get(), size_t(f.width) * f.height * sizeof(uint32_t)), 0)
            << "view " << n << ", " << threads << " threads" << (clusters ? ", clusters" : "");
      }
    }
  }
  EXPECT_GT(outside, 0u);
}

// A context, colour buffer and projected vertices kept from one render to
// the next (as facetrix-render's workers keep them) draw every map as a
// fresh context does: a run of renders that grow and shrink the image and
// the mesh, switch skipping, hiding points, exact IDs and the depth map,
// fail on an image too large in between, and move to another thread and
// back, each compared with the same render made alone; and the same run
// with the projected vertices and the depth buffer's copy kept out of the
// colour buffer, as for a library that draws into it directly.
TEST(Skipping, KeptContextIsUnchanged) {
  std::mt19937 rng(41);
  const CMesh soup = polygonSoup(rng, 300);
  const CMesh torus = makeTorus(120, 90, true, 5);
  CClusters index;
  ASSERT_TRUE(index.build(torus));
  enum Mode { kPlain, kSkipping, kHidingPoints, kExactWithDepth, kTooLarge, kOtherThread };
  struct Case {
    CFacetrix f;
    Mode mode;
  };
  std::vector<Case> cases;
  for (int n = 0; n < 24; ++n) {
    const bool onTorus = n % 3 != 0;
    CFacetrix f = onTorus ? randomView(torus, {0, 0, 4}, 1.4, rng) : randomView(soup, {0, 0, 0}, 1.2, rng);
    if (onTorus && n % 2 == 0) f.clusters = &index;
    if (n % 5 == 4) {
      f.level = 0;
      f.width = 640;
      f.height = 480;
    }
    cases.push_back({f, Mode(n % 6)});
  }
  // Views of one size in a row that read the depth buffer back, the first
  // after views of other sizes that read it too.
  for (int n = 0; n < 4; ++n) {
    CFacetrix f = randomView(torus, {0, 0, 4}, 1.4, rng);
    f.level = 0;
    f.width = 320;
    f.height = 240;
    cases.push_back({f, n == 3 ? kExactWithDepth : kHidingPoints});
  }
  // Views of fewer pixels than two words a vertex: the colour buffer that
  // holds the projected vertices is larger than the image.
  for (int n = 0; n < 3; ++n) {
    CFacetrix f = randomView(torus, {0, 0, 4}, 1.4, rng);
    f.level = 0;
    f.width = 64;
    f.height = 48;
    cases.push_back({f, n == 2 ? kExactWithDepth : n == 1 ? kSkipping : kHidingPoints});
  }
  // Renders one case: the ID map, and for kExactWithDepth the depth map's
  // bytes after it; empty for a render that fails. With `giveBack`, each ID
  // map is then given back to the kept context as its next colour buffer,
  // as facetrix-render's workers give theirs.
  bool giveBack = false;
  auto render = [&giveBack](const Case& c) {
    std::vector<unsigned char> bytes;
    CFacetrix f = c.f;
    if (c.mode == kTooLarge) {
      f.width = 1 << 20;
      f.height = 2;
    }
    const size_t pixels = size_t(f.width) * size_t(f.height);
    auto take = [&bytes](const void* data, size_t size) {
      const unsigned char* from = static_cast<const unsigned char*>(data);
      bytes.insert(bytes.end(), from, from + size);
    };
    if (c.mode == kExactWithDepth) {
      CRenderMaps maps;
      if (f.renderMaps(true, &maps)) {
        take(maps.ids.get(), pixels * sizeof(uint32_t));
        take(maps.depth.get(), pixels * sizeof(float));
        if (giveBack && takeBackMap(maps.ids.get())) static_cast<void>(maps.ids.release());
      }
      return bytes;
    }
    IdMap ids;
    if (c.mode == kPlain) {
      ids = renderPlain(f);
    } else if (c.mode == kHidingPoints) {
      ids = renderHidingPoints(f);
    } else if (c.mode == kOtherThread) {
      std::thread elsewhere([&ids, &f] { ids.reset(f.render()); });
      elsewhere.join();
    } else {
      ids.reset(f.render());
    }
    if (ids) take(ids.get(), pixels * sizeof(uint32_t));
    if (ids && giveBack && takeBackMap(ids.get())) static_cast<void>(ids.release());
    return bytes;
  };
  std::vector<std::vector<unsigned char>> alone;
  for (const Case& c : cases) alone.push_back(render(c));
  // Nothing is taken back while keeping is off.
  {
    IdMap ids(cases[1].f.render());
    ASSERT_TRUE(ids);
    EXPECT_FALSE(takeBackMap(ids.get()));
  }
  setKeepContext(true);
  // Forwards, then backwards: each size follows a larger one and a smaller;
  // then again with every map given back, so that a render draws into the
  // last map's array, of the same size, larger or smaller.
  for (int pass = 0; pass < 4; ++pass) {
    giveBack = pass >= 2;
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t n = pass % 2 == 0 ? k : cases.size() - 1 - k;
      const std::vector<unsigned char> kept = render(cases[n]);
      EXPECT_EQ(kept.empty(), cases[n].mode == kTooLarge) << "case " << n;
      EXPECT_TRUE(kept == alone[n]) << "case " << n << " (mode " << cases[n].mode << ", " << cases[n].f.width
                                    << " x " << cases[n].f.height << ") differs with the kept context, pass "
                                    << pass;
    }
  }
  giveBack = false;
  // Only the last map returned is taken back.
  {
    IdMap first(cases[1].f.render()), second(cases[2].f.render());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(takeBackMap(first.get()));
    EXPECT_TRUE(takeBackMap(second.get()));
    static_cast<void>(second.release());
    EXPECT_FALSE(takeBackMap(nullptr));
  }
  setKeepContext(false);
  // The next render ends by releasing the kept set, and draws as before.
  EXPECT_TRUE(render(cases[1]) == alone[1]);
  // With the projected vertices and the depth buffer's copy in buffers of
  // their own, alone and kept, every map is the same again.
  setColourBufferSharing(false);
  for (bool keep : {false, true}) {
    setKeepContext(keep);
    for (size_t n = 0; n < cases.size(); ++n) {
      EXPECT_TRUE(render(cases[n]) == alone[n]) << "case " << n << " differs without the colour buffer shared"
                                                << (keep ? ", kept context" : "");
    }
  }
  setKeepContext(false);
  setColourBufferSharing(true);
}

// The resident memory of a process, in bytes (Linux).
size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return read == 2 ? size_t(resident) * size_t(::sysconf(_SC_PAGESIZE)) : 0;
}

// A small map of a mesh of many vertices, whose colour buffer held the
// projected vertices while it was drawn, keeps no more memory than its IDs:
// 40 maps of 32 x 24 of an 82,500-vertex torus (660 KB of vertex records
// each) kept at once grow the process by far less than their records.
TEST(Skipping, SmallMapsOfLargeMeshesKeepOnlyTheirIds) {
#ifdef FACETRIX_SANITIZED
  GTEST_SKIP() << "the sanitizers keep freed memory resident, which would dwarf the bound";
#endif
  const CMesh torus = makeTorus(330, 250, true, 9);
  CFacetrix f = torusRecord(torus, 32, 24);
  IdMap first(f.render());  // the context and the library's state
  ASSERT_TRUE(first);
  const size_t before = residentBytes();
  std::vector<IdMap> kept;
  for (int n = 0; n < 40; ++n) {
    kept.emplace_back(f.render());
    ASSERT_TRUE(kept.back());
    EXPECT_EQ(std::memcmp(kept.back().get(), first.get(), 32 * 24 * sizeof(uint32_t)), 0);
  }
  const size_t after = residentBytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after - std::min(after, before), size_t(8) << 20)
      << "40 maps keep " << (after - before) / 1024 << " KiB; their vertex records would be 26,400 KiB";
}

TEST(Skipping, TorusIsUnchanged) {
  const CMesh triangles = makeTorus(60, 50, true, 5);
  compareViews("torus of triangles", triangles, {0, 0, 4}, 1.4, 80, 12);
  const CMesh quads = makeTorus(40, 30, false, 4);
  compareViews("torus of quads", quads, {0, 0, 4}, 1.4, 60, 13);
  // Mostly triangles, which the index keeps the corners of, among quads,
  // faces of two corners, and faces with a corner beyond the vertices,
  // which renders read from the faces' own lists.
  CMesh mixed;
  mixed.vertices = quads.vertices;
  mixed.edges = quads.edges;
  const uint32_t beyond = uint32_t(quads.vertices.size());
  for (size_t q = 0; q < quads.faces.size(); ++q) {
    const std::vector<uint32_t>& c = quads.faces[q].vertex_index;
    if (q % 5 == 0) {
      mixed.faces.push_back(quads.faces[q]);
    } else {
      mixed.faces.push_back(CFace{{c[0], c[1], c[2]}});
      mixed.faces.push_back(CFace{{c[0], c[2], c[3]}});
    }
    if (q % 11 == 0) mixed.faces.push_back(CFace{{c[0], c[1]}});
    if (q % 13 == 0) mixed.faces.push_back(CFace{{c[0], c[1], beyond + uint32_t(q)}});
    if (q % 17 == 0) mixed.faces.push_back(CFace{{c[1], beyond, c[2], c[3]}});
  }
  CClusters index;
  ASSERT_TRUE(index.build(mixed));
  ASSERT_NE(index.triangles, nullptr);
  compareViews("torus of triangles among other faces", mixed, {0, 0, 4}, 1.4, 60, 14);
}

// Clusters wholly outside, straddling a plane and inside, tight (faces in
// mesh order) and loose (faces shuffled): the index must leave some out
// and change no pixel.
TEST(Skipping, ClustersAreUnchanged) {
  const CMesh torus = makeTorus(120, 90, true, 5);
  EXPECT_GT(compareViews("torus, clusters in order", torus, {0, 0, 4}, 1.4, 60, 21), 0u);
  const CMesh loose = shuffledFaces(makeTorus(60, 50, false, 4), 22);
  compareViews("torus, faces shuffled", loose, {0, 0, 4}, 1.4, 60, 23);
  // Half the faces shuffled: some clusters tight, some loose.
  CMesh mixed = makeTorus(80, 60, true, 3);
  std::mt19937 rng(24);
  std::shuffle(mixed.faces.begin() + ptrdiff_t(mixed.faces.size() / 2), mixed.faces.end(), rng);
  EXPECT_GT(compareViews("torus, half shuffled", mixed, {0, 0, 4}, 1.4, 60, 25), 0u);
}

// A view that sees none of the mesh (turned away: all of it behind the
// camera), one that sees the whole torus, and one of a grid whose every
// face is back-facing: the index leaves out every cluster of the first and
// none of the others, and the maps are the plain ones.
TEST(Skipping, ClustersAllOutsideAllInsideAndAllBackFacing) {
  const CMesh torus = makeTorus(100, 80, true, 7);
  CMesh grid;
  const int n = 120;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) grid.vertices.push_back(CVertex{float(-2 + 4.0 * i / n), float(-2 + 4.0 * j / n), 4});
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
      // Counter-clockwise seen from below (-z), so clockwise from the camera.
      grid.faces.push_back(CFace{{a, c, b}});
      grid.faces.push_back(CFace{{b, c, d}});
    }
  }
  for (int way = 0; way < 3; ++way) {
    const CMesh& mesh = way == 2 ? grid : torus;
    CClusters index;
    ASSERT_TRUE(index.build(mesh));
    CFacetrix f;
    f.mesh = &mesh;
    f.level = 0;
    f.width = 64;
    f.height = 48;
    f.lineWidth = 1;
    f.pointSize = 1;
    f.zNear = 0.1f;
    f.zFar = 100.0f;
    // Looking down -z from z = 20 at (0, 0, 4), or (negated) away from it.
    const double s = way == 0 ? -1.0 : 1.0;
    const double P[3][4] = {{10, 0, -31.5 * s, 31.5 * 20 * s}, {0, -10, -23.5 * s, 23.5 * 20 * s},
                            {0, 0, -s, 20 * s}};
    std::memcpy(f.P, P, sizeof P);
    EXPECT_EQ(outsideClusters(f, index), way == 0 ? index.clusterCount : 0u) << way;
    if (way == 2) {
      // Back-facing, though a few sub-pixel ones are too thin to prove it.
      EXPECT_GT(skippedFaces(f), mesh.faces.size() * 99 / 100);
    }
    IdMap plain = renderPlain(f);
    f.clusters = &index;
    IdMap clustered(f.render());
    ASSERT_TRUE(plain && clustered);
    EXPECT_EQ(std::memcmp(plain.get(), clustered.get(), size_t(f.width) * f.height * sizeof(uint32_t)), 0) << way;
    size_t drawn = 0;
    for (size_t p = 0; p < size_t(f.width) * f.height; ++p) drawn += plain[p] != 0;
    EXPECT_EQ(drawn != 0, way != 0) << way;
  }
  // An index of other counts does not match, so render() leaves it unused.
  CClusters index;
  ASSERT_TRUE(index.build(torus));
  CMesh grown = torus;
  grown.faces.push_back(grown.faces[0]);
  EXPECT_TRUE(index.matches(torus));
  EXPECT_FALSE(index.matches(grown));
}

// boxOutside() directly: whenever it holds for a box, project() gives every
// point sampled in the box (corners, faces, inside, and float neighbours of
// the corners inward) a shared face-outside bit.
// Clusters that face away: a torus and a sphere seen from outside at
// 800 x 600 from many directions and distances, and the back-facing grid
// close up. Every face of a cluster the test leaves out is culled by
// faceReaches(), the test leaves out a good share of them, and the maps
// are the plain ones.
TEST(Skipping, BackFacingClustersAreCulledFaces) {
  // Clusters run along the tube or a line of latitude: many segments keep
  // their normals within a narrow cone.
  const CMesh torus = makeTorus(100, 1000, true, 0);
  const CMesh quads = makeTorus(60, 1500, false, 0);
  const CMesh ball = sphere(80, 1200);
  std::mt19937 rng(28);
  std::uniform_real_distribution<double> unitRange(-1, 1), zeroOne(0, 1);
  const CMesh* meshes[] = {&torus, &quads, &ball};
  const Vec centres[] = {{0, 0, 4}, {0, 0, 4}, {0, 0, 0}};
  for (int which = 0; which < 3; ++which) {
    const CMesh& mesh = *meshes[which];
    CClusters index;
    ASSERT_TRUE(index.build(mesh));
    size_t held = 0, total = 0;
    for (int n = 0; n < 12; ++n) {
      const Vec direction = unit({unitRange(rng), unitRange(rng), unitRange(rng)});
      const Vec eye = centres[which] + (2.5 + 6 * zeroOne(rng)) * direction;
      CFacetrix f = lookAt(mesh, eye, centres[which], 800, 600, 700 * (0.5 + zeroOne(rng)));
      size_t wrong = 0;
      held += backFacingClusters(f, index, &wrong);
      total += index.clusterCount;
      EXPECT_EQ(wrong, 0u) << which << " view " << n;
      IdMap plain = renderPlain(f);
      f.clusters = &index;
      IdMap clustered(f.render());
      ASSERT_TRUE(plain && clustered);
      EXPECT_EQ(std::memcmp(plain.get(), clustered.get(), size_t(f.width) * f.height * sizeof(uint32_t)), 0)
          << which << " view " << n;
    }
    std::printf("[ skipped  ] mesh %d: %.1f%% of clusters back-facing over 12 views\n", which,
                100.0 * double(held) / double(total));
    EXPECT_GT(held, total / 40) << which;
  }
}

TEST(Skipping, BoxOutsideHoldsForEveryPointInside) {
  std::mt19937 rng(26);
  std::uniform_real_distribution<double> unitRange(-1, 1);
  size_t held = 0, wideHeld = 0;
  for (int n = 0; n < 3000; ++n) {
    const CMesh none;
    CFacetrix f = randomView(none, {0, 0, 0}, 1.0, rng);
    double M[16];
    clipMatrix(f, M);
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      const double centre = 3 * unitRange(rng), half = std::pow(10.0, -3 + 3.5 * (unitRange(rng) + 1) / 2);
      lo[a] = float(centre - half);
      hi[a] = float(centre + half);
    }
    const uint32_t flags = CVisibility::boxFlags(M, lo, hi, f.width, f.height, f.lineWidth, f.pointSize, true);
    EXPECT_EQ(CVisibility::boxOutside(M, lo, hi), (flags & CScreenVertex::kFaceOutside) != 0) << n;
    if (flags == 0) continue;
    held += (flags & CScreenVertex::kFaceOutside) != 0;
    wideHeld += (flags & CScreenVertex::kEdgeOutside) != 0 && (flags & CScreenVertex::kPointOutside) != 0;
    CMesh points;
    for (int k = 0; k < 64; ++k) {
      CVertex v;
      float* p[3] = {&v.x, &v.y, &v.z};
      for (int a = 0; a < 3; ++a) {
        const int pick = k < 8 ? ((k >> a) & 1) * 2 : int(rng() % 4);
        const float t = float((unitRange(rng) + 1) / 2);
        *p[a] = pick == 0 ? lo[a] : pick == 2 ? hi[a] : pick == 1 ? lo[a] + t * (hi[a] - lo[a]) : 
                std::nextafter(lo[a], hi[a]);
        if (*p[a] > hi[a]) *p[a] = hi[a];
      }
      points.vertices.push_back(v);
    }
    points.edges.push_back(CEdge{0, 1});  // so that project() sets edge bits
    CVisibility v;
    ASSERT_TRUE(v.project(points, M, f.width, f.height, f.lineWidth, f.pointSize));
    // Every vertex inside has every bit of the box, and is not safe.
    for (size_t k = 0; k < points.vertices.size(); ++k) {
      EXPECT_EQ(v.screen[k].flags() & flags, flags) << n << " vertex " << k;
      EXPECT_EQ(v.screen[k].flags() & CScreenVertex::kSafe, 0u) << n << " vertex " << k;
    }
  }
  EXPECT_GT(held, 100u);
  EXPECT_GT(wideHeld, 100u);
}

// Each vertex names the cluster of the first drawable face that uses it,
// though the index is built on several threads; and the boxes hold the
// corners of their drawable faces.
TEST(Skipping, ClusterIndexIsThatOfOneThread) {
  const CMesh mesh = shuffledFaces(makeTorus(300, 250, true, 0), 29);  // vertices shared across clusters
  CClusters index;
  ASSERT_TRUE(index.build(mesh));
  std::vector<uint32_t> first(mesh.vertices.size(), CClusters::kNoCluster);
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    const uint32_t c = uint32_t(i / CClusters::kClusterFaces);
    ASSERT_TRUE(index.clusters[c].boxed);
    for (uint32_t k : mesh.faces[i].vertex_index) {
      if (first[k] == CClusters::kNoCluster) first[k] = c;
      const CVertex& v = mesh.vertices[k];
      const float p[3] = {v.x, v.y, v.z};
      for (int a = 0; a < 3; ++a) {
        ASSERT_TRUE(index.clusters[c].lo[a] <= p[a] && p[a] <= index.clusters[c].hi[a]) << i;
      }
    }
  }
  EXPECT_TRUE(std::equal(first.begin(), first.end(), index.vertexCluster.get()));
}

// A render with the index does not project the vertices of the clusters it
// leaves out: their records hold bits they would get projected (perhaps
// fewer), never kSafe; every other record is the projected one.
TEST(Skipping, VerticesOfClustersLeftOutAreNotProjected) {
  const CMesh torus = makeTorus(120, 90, true, 5);
  CClusters index;
  ASSERT_TRUE(index.build(torus));
  std::mt19937 rng(27);
  size_t shortcut = 0, total = 0;
  for (int n = 0; n < 60; ++n) {
    CFacetrix f = randomView(torus, {0, 0, 4}, 1.4, rng);
    double M[16];
    clipMatrix(f, M);
    std::vector<uint32_t> flags(index.clusterCount);
    for (size_t c = 0; c < index.clusterCount; ++c) {
      const CCluster& cluster = index.clusters[c];
      const uint32_t box = cluster.boxed ? CVisibility::boxFlags(M, cluster.lo, cluster.hi, f.width, f.height,
                                                                 f.lineWidth, f.pointSize, true)
                                         : 0;
      flags[c] = (box & CScreenVertex::kFaceOutside) != 0 ? box : 0;
    }
    CVisibility plain, fast;
    fast.vertexCluster = index.vertexCluster.get();
    fast.clusterFlags = flags.data();
    ASSERT_TRUE(plain.project(torus, M, f.width, f.height, f.lineWidth, f.pointSize));
    ASSERT_TRUE(fast.project(torus, M, f.width, f.height, f.lineWidth, f.pointSize));
    for (size_t k = 0; k < torus.vertices.size(); ++k) {
      const CScreenVertex& a = plain.screen[k];
      const CScreenVertex& b = fast.screen[k];
      const uint32_t c = index.vertexCluster[k];
      if (c != CClusters::kNoCluster && flags[c] != 0) {
        ++shortcut;
        EXPECT_EQ(b.flags(), flags[c]);
        EXPECT_EQ(a.flags() & b.flags(), b.flags()) << "view " << n << " vertex " << k;
        EXPECT_EQ(a.flags() & CScreenVertex::kSafe, 0u) << "view " << n << " vertex " << k;
      } else {
        EXPECT_TRUE(a.flags() == b.flags() && (a.flags() != CScreenVertex::kSafe || (a.x == b.x && a.y == b.y)))
            << "view " << n << " vertex " << k;
      }
    }
    total += torus.vertices.size();
  }
  EXPECT_GT(shortcut, total / 10);
  std::printf("[ skipped  ] %.1f%% of vertices not projected over 60 views\n", 100.0 * double(shortcut) / double(total));
}

TEST(Skipping, SubPixelSphereIsUnchanged) {
  const CMesh mesh = sphere(120, 160);
  compareViews("sphere of 38400 triangles", mesh, {0, 0, 0}, 1.0, 80, 14);
}

TEST(Skipping, ExampleIsUnchanged) {
  CMesh mesh;
  ASSERT_TRUE(mesh.readPLY(FACETRIX_EXAMPLES "/cube.ply"));
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (const CVertex& v : mesh.vertices) {
    const double p[3] = {v.x, v.y, v.z};
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  }
  const Vec centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  const Vec half{(hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2, (hi[2] - lo[2]) / 2};
  compareViews("cube example", mesh, centre, std::sqrt(dot(half, half)), 80, 15);
}

// The largest viewport and corners on the viewport's border and just
// outside, where window positions are largest and rounding matters most.
TEST(Skipping, LargeViewportBordersAreUnchanged) {
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> jitter(-1.5, 1.5);
  CMesh mesh;
  const double W = 16384, H = 16;
  // Small triangles of both windings straddling the left and right borders
  // and the rows in between, in pixel coordinates at depth 5.
  for (int i = 0; i < 2000; ++i) {
    const double u = (i % 2 ? W - 0.5 : -0.5) + jitter(rng), v = H * (i % 97) / 97.0 + jitter(rng);
    const double du = 0.3 + std::fabs(jitter(rng)), dv = 0.3 + std::fabs(jitter(rng));
    const double d = 5;
    const uint32_t k = uint32_t(mesh.vertices.size());
    mesh.vertices.push_back(CVertex{float(u * d), float(v * d), float(d)});
    mesh.vertices.push_back(CVertex{float(u * d), float((v + dv) * d), float(d)});
    mesh.vertices.push_back(CVertex{float((u + du) * d), float(v * d), float(d)});
    mesh.faces.push_back(i % 3 ? CFace{{k, k + 1, k + 2}} : CFace{{k, k + 2, k + 1}});
  }
  CFacetrix f;
  f.mesh = &mesh;
  f.width = int32_t(W);
  f.height = int32_t(H);
  f.zNear = 1;
  f.zFar = 100;
  f.level = 0;
  f.lineWidth = 1;
  f.pointSize = 1;
  const double P[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  std::memcpy(f.P, P, sizeof P);
  IdMap fast(f.render());
  IdMap plain = renderPlain(f);
  ASSERT_TRUE(fast && plain);
  EXPECT_EQ(std::memcmp(fast.get(), plain.get(), size_t(W * H) * sizeof(uint32_t)), 0);
}

// Wide edges and points whose centre lines or centres lie just outside the
// viewport, by up to six pixels, on every side: what part of them shows
// must not change.
TEST(Skipping, WideEdgesAndPointsOutsideTheBorderAreUnchanged) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> outside(0, 6), along(-4, 44);
  const int W = 40, H = 30;
  CMesh mesh;
  auto at = [&](double u, double v) {
    const double d = 5;
    mesh.vertices.push_back(CVertex{float(u * d), float(v * d), float(d)});
    return int32_t(mesh.vertices.size() - 1);
  };
  for (int i = 0; i < 400; ++i) {
    const double o = outside(rng), t = along(rng), t2 = along(rng);
    double u0, v0, u1, v1;
    switch (i % 4) {
      case 0: u0 = -0.5 - o, u1 = -0.5 - outside(rng), v0 = t, v1 = t2; break;
      case 1: u0 = W - 0.5 + o, u1 = W - 0.5 + outside(rng), v0 = t, v1 = t2; break;
      case 2: v0 = -0.5 - o, v1 = -0.5 - outside(rng), u0 = t, u1 = t2; break;
      default: v0 = H - 0.5 + o, v1 = H - 0.5 + outside(rng), u0 = t, u1 = t2; break;
    }
    const int32_t a = at(u0, v0), b = at(u1, v1);
    if (i % 2) mesh.edges.push_back(CEdge{a, b});
  }
  for (int32_t size = 1; size <= 4; ++size) {
    CFacetrix f;
    f.mesh = &mesh;
    f.width = W;
    f.height = H;
    f.zNear = 1;
    f.zFar = 100;
    f.level = 0;
    f.lineWidth = size;
    f.pointSize = size;
    const double P[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::memcpy(f.P, P, sizeof P);
    IdMap fast(f.render());
    IdMap plain = renderPlain(f);
    ASSERT_TRUE(fast && plain);
    size_t shown = 0;
    for (int p = 0; p < W * H; ++p) shown += plain[p] != 0;
    EXPECT_EQ(std::memcmp(fast.get(), plain.get(), size_t(W * H) * sizeof(uint32_t)), 0) << "size " << size;
    std::printf("[ border   ] size %d: %zu pixels show a primitive from outside\n", size, shown);
  }
}

}  // namespace
