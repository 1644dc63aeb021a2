// Depth maps from renderMaps(), against the double-precision oracle that
// uses no OpenGL (tests/Reference.h computes a face's depth on screen, where
// 1/d is affine over a triangle; the renderer intersects the pixel's ray
// with the triangle's plane in camera space): the benchmark's tori as quads
// and as triangles, at levels 0 and 2, with a far/near ratio of 10^8, and
// real meshes of assimp's test models through facetrix-convert. The
// measured errors are printed and recorded as test properties.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "Reference.h"
#include "TestFiles.h"
#ifdef FACETRIX_CONVERT_EXE
#include "RunTool.h"
#endif

namespace {

// The largest relative errors of a depth map, by what the pixel shows.
struct Errors {
  size_t faces = 0, uncovered = 0, edges = 0, vertices = 0;
  double face = 0, uncoveredFace = 0, edge = 0, vertex = 0;
};

double relative(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// Renders `f` with its depth map and checks every pixel: NaN exactly where
// the ID is 0; else a depth within the depth range, and within 1e-6
// relative of the oracle's (10 times float rounding; 1e-5 is the promise):
// for a face, the depth of its fan triangle that covers the pixel centre
// (where none covers it on screen, as at a silhouette that the library
// rounds the other way, within 1e-4); for an edge, that of its point whose
// image is nearest the centre; for a vertex, its own.
Errors checkDepth(const CFacetrix& f) {
  Errors e;
  CRenderMaps maps;
  EXPECT_TRUE(f.renderMaps(true, &maps));
  if (!maps.ids || !maps.depth) {
    ADD_FAILURE() << "no maps";
    return e;
  }
  const CMesh& mesh = *f.mesh;
  const reference::Oracle oracle(f);
  const uint64_t F = mesh.faces.size(), E = mesh.edges.size();
  size_t bad = 0;
  auto fail = [&](size_t p, const std::string& what) {
    if (++bad <= 10) {
      ADD_FAILURE() << what << " at row " << p / f.width << " column " << p % f.width << ": ID " << maps.ids[p]
                    << ", depth " << maps.depth[p];
    }
  };
  for (size_t p = 0; p < size_t(f.width) * f.height; ++p) {
    const uint32_t id = maps.ids[p];
    const double got = maps.depth[p];
    if (id == 0) {
      if (!std::isnan(got)) fail(p, "background with a depth");
      continue;
    }
    if (!(got >= f.zNear && got <= f.zFar)) {
      fail(p, "depth outside the depth range");
      continue;
    }
    const double px = double(p % f.width) + 0.5, py = double(p / f.width) + 0.5;
    if (id <= F) {
      double want;
      const bool covered = oracle.fanDepth(id - 1, px, py, want);
      const double err = relative(got, want);
      if (covered) {
        ++e.faces;
        e.face = std::max(e.face, err);
        if (!(err <= 1e-6)) fail(p, "face depth off by " + std::to_string(err));
      } else {
        ++e.uncovered;
        e.uncoveredFace = std::max(e.uncoveredFace, err);
        if (!(err <= 1e-4)) fail(p, "uncovered face depth off by " + std::to_string(err));
      }
    } else if (id <= F + E) {
      reference::Screen a, b;
      double z = 0;
      if (!oracle.edgeOnScreen(mesh.edges[id - F - 1], a, b)) {
        fail(p, "edge outside the depth range");
        continue;
      }
      reference::Oracle::segmentDistance(a, b, px, py, z);
      const double err = relative(got, oracle.depthOfNdc(z));
      ++e.edges;
      e.edge = std::max(e.edge, err);
      if (!(err <= 1e-6)) fail(p, "edge depth off by " + std::to_string(err));
    } else {
      const double err = relative(got, oracle.toCam(mesh.vertices[id - F - E - 1]).d);
      ++e.vertices;
      e.vertex = std::max(e.vertex, err);
      if (!(err <= 1e-7)) fail(p, "vertex depth off by " + std::to_string(err));
    }
  }
  EXPECT_EQ(bad, 0u);
  return e;
}

void report(const std::string& scene, const Errors& e) {
  std::printf("%-40s faces %8zu px max %.2e | uncovered %5zu px max %.2e | edges %6zu px max %.2e | "
              "vertices %5zu px max %.2e\n",
              scene.c_str(), e.faces, e.face, e.uncovered, e.uncoveredFace, e.edges, e.edge, e.vertices, e.vertex);
  ::testing::Test::RecordProperty(scene + " face max relative error", std::to_string(e.face));
  ::testing::Test::RecordProperty(scene + " edge max relative error", std::to_string(e.edge));
}

TEST(Depth, TheBenchmarksToriAgreeWithTheOracle) {
  for (bool triangles : {false, true}) {
    const CMesh mesh = makeTorus(160, 100, triangles, 3);
    for (int level : {0, 2}) {
      CFacetrix f = torusRecord(mesh, 640 << level, 480 << level);
      f.width = 640;
      f.height = 480;
      f.level = level;
      const std::string scene =
          std::string(triangles ? "torus triangles" : "torus quads") + " level " + std::to_string(level);
      SCOPED_TRACE(scene);
      const Errors e = checkDepth(f);
      EXPECT_GT(e.faces, 640u * 480u / 8);
      EXPECT_GT(e.edges, 1000u);
      EXPECT_GT(e.vertices, 1000u);
      report(scene, e);
    }
  }
}

// The depth comes from the mesh, not from the depth buffer, so a far/near
// ratio that leaves the buffer a few bits over the torus changes nothing.
TEST(Depth, ExactForAnyFarOverNearRatio) {
  const CMesh mesh = makeTorus(120, 80, true, 5);
  CFacetrix f = torusRecord(mesh, 320, 240);
  f.zNear = 1e-3f;
  f.zFar = 1e5f;
  const Errors e = checkDepth(f);
  EXPECT_GT(e.faces, 320u * 240u / 4);
  report("torus, near 1e-3, far 1e5", e);
}

// Polygons: a planar octagon tilted in depth, and a hexagon whose corners
// alternate between two depths, so that each fan triangle has a plane of
// its own and a pixel's depth depends on which one covers its centre.
TEST(Depth, PolygonsTakeTheFanTriangleThatCoversThePixel) {
  CMesh mesh;
  auto polygon = [&](double cx, double cy, double r, int n, auto depthOf) {
    CFace face;
    for (int k = 0; k < n; ++k) {
      const double t = -2 * M_PI * k / n + 0.1;  // counter-clockwise on screen
      const double x = cx + r * std::cos(t), y = cy + r * std::sin(t), d = depthOf(k, x, y);
      face.vertex_index.push_back(uint32_t(mesh.vertices.size()));
      mesh.vertices.push_back(CVertex{float(x * d), float(y * d), float(d)});
    }
    mesh.faces.push_back(face);
  };
  // Corners given by their pixel (x, y) and depth d, for P = [I | 0].
  polygon(50, 60, 40, 8, [](int, double x, double y) { return 10.0 / (1 + 0.004 * x + 0.002 * y); });
  polygon(150, 60, 45, 6, [](int k, double, double) { return k % 2 ? 7.0 : 5.0; });
  CFacetrix f = torusRecord(mesh, 200, 120);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) f.P[r][c] = r == c ? 1.0 : 0.0;
  }
  const Errors e = checkDepth(f);
  EXPECT_GT(e.faces, 8000u);
  report("octagon and non-planar hexagon", e);
  // The hexagon's fan triangles really differ: depths along its middle row
  // change slope where the covering triangle changes.
  CRenderMaps maps;
  ASSERT_TRUE(f.renderMaps(true, &maps));
  std::vector<double> row;
  for (int c = 110; c < 190; ++c) {
    if (maps.ids[60 * 200 + c] == 2) row.push_back(maps.depth[60 * 200 + c]);
  }
  ASSERT_GT(row.size(), 60u);
  double bend = 0;
  for (size_t k = 2; k < row.size(); ++k) bend = std::max(bend, std::fabs(row[k] - 2 * row[k - 1] + row[k - 2]));
  EXPECT_GT(bend, 1e-3);
}

TEST(Depth, BackgroundAndClippedPartsHaveNoDepth) {
  const CMesh mesh = makeTorus(40, 30, false, 5);
  CFacetrix f = torusRecord(mesh, 80, 60);
  f.zFar = 2.0f;  // the torus lies at depths 2.6 to 5.4
  CRenderMaps maps;
  ASSERT_TRUE(f.renderMaps(true, &maps));
  for (size_t p = 0; p < 80 * 60; ++p) {
    EXPECT_EQ(maps.ids[p], 0u);
    EXPECT_TRUE(std::isnan(maps.depth[p]));
  }
  // Clipped at the near plane: the faces cut there keep their plane.
  f.zNear = 4.0f;
  f.zFar = 100.0f;
  const Errors e = checkDepth(f);
  EXPECT_GT(e.faces + e.uncovered, 100u);
  // Without depth asked for, none is made; a failed render leaves no maps.
  ASSERT_TRUE(f.renderMaps(false, &maps));
  EXPECT_TRUE(maps.ids);
  EXPECT_FALSE(maps.depth);
  f.width = 0;
  EXPECT_FALSE(f.renderMaps(true, &maps));
  EXPECT_FALSE(maps.ids);
  EXPECT_FALSE(maps.depth);
}

// The IDs of renderMaps() are those of render() for a mesh of fewer than
// 2^24 primitives, depth or not.
TEST(Depth, IdsAreThoseOfRender) {
  const CMesh mesh = makeTorus(60, 40, true, 3);
  const CFacetrix f = torusRecord(mesh, 200, 150);
  std::unique_ptr<uint32_t[]> ids(f.render());
  for (bool depth : {false, true}) {
    CRenderMaps maps;
    ASSERT_TRUE(f.renderMaps(depth, &maps));
    EXPECT_TRUE(std::equal(ids.get(), ids.get() + 200 * 150, maps.ids.get()));
  }
}

#ifdef FACETRIX_CONVERT_EXE
// A camera K [R | -R c] looking at the mesh's bounding box from in front
// (R = I) or from behind (R turns half a turn about y), 3 radii away.
CFacetrix framing(const CMesh& mesh, int width, int height, bool behind) {
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (const CVertex& v : mesh.vertices) {
    const double x[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], x[k]), hi[k] = std::max(hi[k], x[k]);
  }
  double centre[3], radius = 0;
  for (int k = 0; k < 3; ++k) {
    centre[k] = (lo[k] + hi[k]) / 2;
    radius += (hi[k] - lo[k]) * (hi[k] - lo[k]) / 4;
  }
  radius = std::sqrt(radius);
  const double R[3][3] = {{behind ? -1.0 : 1.0, 0, 0}, {0, 1, 0}, {0, 0, behind ? -1.0 : 1.0}};
  const double eye[3] = {centre[0], centre[1], centre[2] + (behind ? 3 : -3) * radius};
  const double K[3][3] = {{1.5 * width, 0, (width - 1) / 2.0}, {0, 1.5 * width, (height - 1) / 2.0}, {0, 0, 1}};
  CFacetrix f = torusRecord(mesh, width, height);
  f.zNear = float(radius);
  f.zFar = float(5 * radius);
  for (int r = 0; r < 3; ++r) {
    double t = 0;
    for (int c = 0; c < 3; ++c) {
      double kr = 0;
      for (int j = 0; j < 3; ++j) kr += K[r][j] * R[j][c];
      f.P[r][c] = kr;
      t -= kr * eye[c];
    }
    f.P[r][3] = t;
  }
  return f;
}

TEST(Depth, RealMeshesAgreeWithTheOracle) {
  const std::string models = "/usr/share/assimp/models";
  if (!std::filesystem::is_directory(models)) GTEST_SKIP() << "assimp-testmodels is not installed";
  TempDir dir;
  size_t scenes = 0;
  for (const char* file : {"PLY/Wuson.ply", "OBJ/WusonOBJ.obj", "OBJ/spider.obj", "OFF/Wuson.off", "OBJ/box.obj"}) {
    const std::string in = models + "/" + file;
    if (!std::filesystem::exists(in)) continue;
    const std::string out = dir.file("mesh.ply");
    const Outcome r = runProgram(FACETRIX_CONVERT_EXE, dir, {in, out, "--edges", "all"});
    ASSERT_EQ(r.status, 0) << file << ": " << r.err;
    CMesh mesh;
    ASSERT_TRUE(mesh.readPLY(out.c_str()));
    for (bool behind : {false, true}) {
      const CFacetrix f = framing(mesh, 400, 300, behind);
      const std::string scene = std::string(file) + (behind ? " behind" : " front");
      SCOPED_TRACE(scene);
      const Errors e = checkDepth(f);
      report(scene, e);
      scenes += e.faces > 1000;
    }
  }
  EXPECT_GE(scenes, 4u);
}
#endif

}  // namespace
