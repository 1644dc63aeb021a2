// The renderer: the colour code, small pictures whose every pixel is known,
// scenes compared with an oracle that uses no OpenGL, and the failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "Reference.h"
#include "Visibility.h"

namespace {

using IdMap = std::unique_ptr<uint32_t[]>;

struct P3 {
  double x, y, z;
};

// Builds meshes in code. Every polygon gets vertices of its own.
class Builder {
 public:
  uint32_t vertex(double x, double y, double z) {
    mesh.vertices.push_back(CVertex{float(x), float(y), float(z)});
    return uint32_t(mesh.vertices.size() - 1);
  }
  void polygon(const std::vector<P3>& corners) {
    CFace face;
    for (const P3& p : corners) face.vertex_index.push_back(vertex(p.x, p.y, p.z));
    mesh.faces.push_back(face);
  }
  // Axis-aligned rectangle at depth z; `front` winds it counter-clockwise on
  // screen for a camera looking down +z with y downward.
  void rect(double x0, double y0, double x1, double y1, double z, bool front = true) {
    std::vector<P3> c = {{x0, y0, z}, {x0, y1, z}, {x1, y1, z}, {x1, y0, z}};
    if (!front) c = {c[3], c[2], c[1], c[0]};
    polygon(c);
  }
  // Regular n-gon of radius r around (cx, cy) at depth z.
  void ngon(double cx, double cy, double r, int n, double z, bool front = true) {
    std::vector<P3> c;
    for (int k = 0; k < n; ++k) {
      const double t = (front ? -1 : 1) * 2 * M_PI * k / n + 0.1;
      c.push_back({cx + r * std::cos(t), cy + r * std::sin(t), z});
    }
    polygon(c);
  }
  void edge(const P3& a, const P3& b) {
    mesh.edges.push_back(CEdge{int32_t(vertex(a.x, a.y, a.z)), int32_t(vertex(b.x, b.y, b.z))});
  }
  CMesh mesh;
};

// A record with the command line's settings and P = K [I | 0]: focal length
// `focal`, principal point at the centre of a camera image of
// (width << level) x (height << level) pixels, depth d = z.
CFacetrix camera(const CMesh& mesh, int width, int height, double focal, int level = 0) {
  CFacetrix f;
  f.width = width;
  f.height = height;
  f.zNear = 1.0f;
  f.zFar = 100.0f;
  f.level = level;
  f.mesh = &mesh;
  f.lineWidth = 1;
  f.pointSize = 1;
  const double cx = ((width << level) - 1) / 2.0, cy = ((height << level) - 1) / 2.0;
  const double P[3][4] = {{focal, 0, cx, 0}, {0, focal, cy, 0}, {0, 0, 1, 0}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) f.P[r][c] = P[r][c];
  }
  return f;
}

// P = identity on the first three columns: a world point (u*d, v*d, d) lands
// at pixel (u, v) with depth d.
CFacetrix pixelCamera(const CMesh& mesh, int width, int height) {
  CFacetrix f = camera(mesh, width, height, 1.0);
  f.P[0][2] = 0;
  f.P[1][2] = 0;
  return f;
}

IdMap render(const CFacetrix& f) { return IdMap(f.render()); }

TEST(ColourCode, BytesAndRoundTrip) {
  unsigned char rgb[3];
  CFacetrix::uint2uchar(66051, rgb);
  EXPECT_EQ(rgb[0], 1);
  EXPECT_EQ(rgb[1], 2);
  EXPECT_EQ(rgb[2], 3);
  CFacetrix::uint2uchar(16909060, rgb);  // 0x01020304: the top byte is dropped
  EXPECT_EQ(rgb[0], 2);
  EXPECT_EQ(rgb[1], 3);
  EXPECT_EQ(rgb[2], 4);
  uint32_t mismatches = 0;
  for (uint32_t id = 0; id < (1u << 24); ++id) {
    CFacetrix::uint2uchar(id, rgb);
    mismatches += CFacetrix::uchar2uint(rgb) != id;
  }
  EXPECT_EQ(mismatches, 0u);
  CFacetrix::uint2uchar(0xFFFFFFFFu, rgb);
  EXPECT_EQ(CFacetrix::uchar2uint(rgb), 0xFFFFFFu);
}

// A 7 x 5 picture whose every pixel is known, with IDs whose three colour
// bytes all differ from zero and an odd width: a renderer whose colour
// buffer layout is off (shifted bytes, alpha mixed into colours) fails it.
TEST(Render, ExactSmallPicture) {
  Builder b;
  b.mesh.faces.resize(66050);  // faces without corners only reserve IDs
  // Face 66050, ID 0x010203: far, covering the whole image.
  b.polygon({{-100 * 50, -100 * 50, 50}, {-100 * 50, 400 * 50, 50}, {400 * 50, -100 * 50, 50}});
  // Face 66051, ID 0x010204: nearer, covering columns 0..2 (u < 2.5).
  b.rect(-100 * 20, -100 * 20, 2.5 * 20, 100 * 20, 20);
  // Edge 0, ID 0x010205: along row 4, nearer than both faces.
  b.edge({-100 * 10, 4 * 10, 10}, {100 * 10, 4 * 10, 10});
  const uint32_t F = 66052, E = 1;
  struct Dot {
    int u, v;
  } dots[] = {{5, 1}, {1, 3}, {6, 0}, {0, 4}, {3, 2}};
  for (const Dot& d : dots) b.vertex(d.u * 5.0, d.v * 5.0, 5.0);

  const CFacetrix f = pixelCamera(b.mesh, 7, 5);
  IdMap ids = render(f);
  ASSERT_TRUE(ids);
  std::vector<uint32_t> expected(7 * 5);
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 7; ++c) expected[r * 7 + c] = r == 4 ? 0x010205 : c <= 2 ? 0x010204 : 0x010203;
  }
  const uint32_t firstDot = F + E + uint32_t(b.mesh.vertices.size() - std::size(dots)) + 1;
  for (size_t k = 0; k < std::size(dots); ++k) expected[dots[k].v * 7 + dots[k].u] = firstDot + uint32_t(k);
  EXPECT_EQ(std::vector<uint32_t>(ids.get(), ids.get() + 35), expected);
}

TEST(Render, EmptyMeshGivesZeros) {
  CMesh mesh;
  IdMap ids = render(camera(mesh, 13, 9, 10.0));
  ASSERT_TRUE(ids);
  for (int p = 0; p < 13 * 9; ++p) ASSERT_EQ(ids[p], 0u) << p;
}

// One triangle around the image centre, corners outside the image: drawn
// when counter-clockwise on screen, culled when reversed.
TEST(Render, TriangleFillsOrIsCulled) {
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "front" : "back");
    Builder b;
    b.ngon(0, 0, 50, 3, 10, front);
    IdMap ids = render(camera(b.mesh, 16, 12, 10.0));
    ASSERT_TRUE(ids);
    for (int p = 0; p < 16 * 12; ++p) ASSERT_EQ(ids[p], front ? 1u : 0u) << p;
  }
}

// References to missing vertices, from a mesh built in code: the face and
// the edge are skipped but keep their IDs.
TEST(Render, SkipsPrimitivesThatReferToNoVertex) {
  Builder b;
  b.polygon({{-1000, -1000, 10}, {-1000, 1000, 10}, {1000, 1000, 10}});  // ID 1, in front
  b.mesh.faces[0].vertex_index.push_back(999);                           // now refers to no vertex
  b.rect(-1000, -1000, 1000, 1000, 20);                                  // ID 2
  b.mesh.edges.push_back(CEdge{-1, 0});                                  // ID 3
  b.mesh.edges.push_back(CEdge{0, 1 << 30});                             // ID 4
  b.edge({-1000, 10, 5}, {1000, 10, 5});                                 // ID 5, row 2
  const uint32_t lone = b.vertex(3 * 5, 1 * 5, 5);                       // ID 5 + lone + 1
  IdMap ids = render(pixelCamera(b.mesh, 6, 4));
  ASSERT_TRUE(ids);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) {
      const uint32_t want = (r == 1 && c == 3) ? 5 + lone + 1 : r == 2 ? 5 : 2;
      EXPECT_EQ(ids[r * 6 + c], want) << "row " << r << " column " << c;
    }
  }
}

// Checks a rendered ID map against the oracle: face and background pixels
// must agree on at least `minAgreement` of the image (rasterisation rules
// differ only on borders), every edge or vertex ID shown must lie where its
// primitive projects and not behind a face, and every clearly visible
// vertex must show. Returns the set of face IDs the oracle sees.
std::vector<bool> checkAgainstOracle(const CFacetrix& f, const uint32_t* ids,
                                     double minAgreement = 0.995) {
  const CMesh& mesh = *f.mesh;
  const reference::Oracle oracle(f);
  std::vector<uint32_t> refId;
  std::vector<double> refDepth;
  oracle.faces(refId, refDepth);
  const uint32_t F = uint32_t(mesh.faces.size()), E = uint32_t(mesh.edges.size());
  const uint32_t V = uint32_t(mesh.vertices.size());
  const double depthSlack = 1e-4;
  size_t agree = 0, misplaced = 0;
  std::vector<size_t> shown(F + E + V + 1, 0);
  for (int r = 0; r < f.height; ++r) {
    for (int c = 0; c < f.width; ++c) {
      const size_t p = size_t(r) * f.width + c;
      const uint32_t id = ids[p];
      const double px = c + 0.5, py = r + 0.5;
      bool ok = false;
      if (id <= F) {
        agree += id == refId[p];
        continue;
      } else if (id <= F + E) {
        reference::Screen a, b;
        double z = 0;
        ok = oracle.edgeOnScreen(mesh.edges[id - F - 1], a, b) &&
             reference::Oracle::segmentDistance(a, b, px, py, z) <= 1.0 &&
             z <= refDepth[p] + depthSlack;
      } else if (id <= F + E + V) {
        const reference::Cam cam = oracle.toCam(mesh.vertices[id - F - E - 1]);
        const reference::Screen s = oracle.toScreen(cam);
        ok = oracle.inDepthRange(cam) && std::fabs(s.x - px) <= 1.0 && std::fabs(s.y - py) <= 1.0 &&
             s.z <= refDepth[p] + depthSlack;
      }
      if (id < shown.size()) ++shown[id];
      if (ok) {
        ++agree;
      } else if (++misplaced <= 10) {
        ADD_FAILURE() << "ID " << id << " at row " << r << " column " << c
                      << " does not belong there (oracle face " << refId[p] << ")";
      }
    }
  }
  EXPECT_EQ(misplaced, 0u);
  const double agreement = double(agree) / (double(f.width) * f.height);
  EXPECT_GE(agreement, minAgreement);

  // Vertices well inside a pixel and clearly nearer than any face show as a
  // vertex or an edge (an edge ending there may keep the pixel on a tie).
  for (uint32_t k = 0; k < V; ++k) {
    const reference::Cam cam = oracle.toCam(mesh.vertices[k]);
    const reference::Screen s = oracle.toScreen(cam);
    if (!oracle.inDepthRange(cam) || s.x < 0 || s.y < 0 || s.x >= f.width || s.y >= f.height) continue;
    const double fx = s.x - std::floor(s.x), fy = s.y - std::floor(s.y);
    const size_t p = size_t(s.y) * f.width + size_t(s.x);
    if (fx < 0.1 || fx > 0.9 || fy < 0.1 || fy > 0.9 || !(s.z < refDepth[p] - 1e-3)) continue;
    EXPECT_GT(ids[p], F) << "vertex " << k << " does not show";
  }
  // Every edge with a long, clearly visible stretch shows somewhere.
  for (uint32_t j = 0; j < E; ++j) {
    reference::Screen a, b;
    if (!oracle.edgeOnScreen(mesh.edges[j], a, b)) continue;
    int visible = 0;
    for (int t = 0; t <= 100; ++t) {
      const double x = a.x + (b.x - a.x) * t / 100, y = a.y + (b.y - a.y) * t / 100;
      const double z = a.z + (b.z - a.z) * t / 100;
      if (x < 1 || y < 1 || x >= f.width - 1 || y >= f.height - 1) continue;
      visible += z < refDepth[size_t(y) * f.width + size_t(x)] - 1e-3;
    }
    if (visible >= 10) {
      EXPECT_GT(shown[F + j + 1], 0u) << "edge " << j << " does not show";
    }
  }
  std::vector<bool> seen(F + 1, false);
  for (uint32_t id : refId) seen[id] = true;
  return seen;
}

// Occlusion in both drawing orders, a culled face in front, an n-gon, a face
// cutting through another, degenerate faces, edges in front of and behind
// the faces, and vertices in front of and behind a face.
Builder occlusionScene() {
  Builder b;
  b.ngon(-2, 0, 3, 3, 5);                    // face 0, nearest, drawn first
  b.rect(-6, -4, 6, 4, 10);                  // face 1, behind most
  b.ngon(3, -1, 2.5, 6, 8);                  // face 2, hexagon
  b.ngon(2, 2, 2, 4, 4, false);              // face 3, reversed: culled
  b.polygon({{-7, 1, 7}, {-7, 5, 7}, {-1, 5, 13}, {-1, 1, 13}});  // face 4, cuts through face 1
  b.polygon({{0, 0, 5}, {1, 1, 5}});         // face 5, two corners
  b.mesh.faces.push_back(CFace());           // face 6, none
  b.ngon(-4, -3, 1.5, 7, 9.5);               // face 7, heptagon just in front of face 1
  b.edge({-7, -5, 3}, {7, 5, 3});            // in front of everything
  b.edge({-16, 9, 20}, {16, -9, 20});        // behind face 1, visible beside it
  b.edge({-5, 3.3, 6}, {5, 3.6, 12});        // crossing faces in depth
  b.vertex(0.013, 0.027, 2);                 // in front of face 1
  b.vertex(1.013, 1.027, 30);                // hidden behind face 1
  b.vertex(4.4, -1.3, 7.9);                  // just in front of the hexagon
  return b;
}

TEST(RenderOracle, OcclusionCullingAndPolygons) {
  const Builder b = occlusionScene();
  const CFacetrix f = camera(b.mesh, 160, 120, 100.0);
  IdMap ids = render(f);
  ASSERT_TRUE(ids);
  const std::vector<bool> seen = checkAgainstOracle(f, ids.get());
  for (uint32_t face : {1, 2, 3, 5, 8}) EXPECT_TRUE(seen[face]) << "scene lost face " << face - 1;
  for (uint32_t face : {4, 6, 7}) EXPECT_FALSE(seen[face]) << "face " << face - 1 << " should not show";
}

// The same scene with a camera twice as large at level 1: every ID-map
// pixel samples the centre of a 2 x 2 block of camera pixels. The record is
// reused with changed fields.
TEST(RenderOracle, LevelOneSamplesBlockCentres) {
  const Builder b = occlusionScene();
  CFacetrix f = camera(b.mesh, 160, 120, 200.0, 1);
  IdMap ids = render(f);
  ASSERT_TRUE(ids);
  checkAgainstOracle(f, ids.get());
  f = camera(b.mesh, 80, 60, 100.0, 1);
  ids = render(f);
  ASSERT_TRUE(ids);
  checkAgainstOracle(f, ids.get());
}

// Faces and edges crossing the near and far planes are cut there; faces
// and vertices wholly outside [zNear, zFar] vanish.
TEST(RenderOracle, ClipsAtBothDepthPlanes) {
  Builder b;
  b.polygon({{-3, -0.5, 0.5}, {-3, 1.53, 4}, {3, 1.53, 4}, {3, -0.5, 0.5}});  // crosses the near plane
  b.polygon({{-60, -60, 50}, {-60, -10, 150}, {60, -10, 150}, {60, -60, 50}});  // crosses the far plane
  b.rect(-500, -500, 500, 500, 150);                                          // beyond the far plane
  b.rect(-5, -5, 5, 5, 0.9);                                                  // before the near plane
  b.rect(-100, -100, 100, 100, 90);                                           // background
  b.edge({-2, -0.5, 0.5}, {2, 0.5, 5});                                       // crosses the near plane
  b.edge({-300, 40, 150}, {300, 40, 50});                                     // crosses the far plane
  b.vertex(0.003, -0.002, 0.5);                                               // before the near plane
  b.vertex(20.013, 20.021, 100.5);                                            // beyond the far plane
  const CFacetrix f = camera(b.mesh, 160, 120, 100.0);
  IdMap ids = render(f);
  ASSERT_TRUE(ids);
  const std::vector<bool> seen = checkAgainstOracle(f, ids.get());
  for (uint32_t face : {1, 2, 5}) EXPECT_TRUE(seen[face]) << "scene lost face " << face - 1;
  for (uint32_t face : {3, 4}) EXPECT_FALSE(seen[face]) << "face " << face - 1 << " should be clipped";
  const uint32_t firstVertex = 5 + 2 + 1;
  const uint32_t V = uint32_t(b.mesh.vertices.size());
  for (int p = 0; p < 160 * 120; ++p) {
    ASSERT_NE(ids[p], firstVertex + V - 2) << "vertex before the near plane drawn";
    ASSERT_NE(ids[p], firstVertex + V - 1) << "vertex beyond the far plane drawn";
  }
}

// Faces with fewer than three corners draw nothing and must not disturb
// the faces after them (the off-screen library drops every later polygon
// of its batch when a polygon without vertices follows a drawn one).
TEST(RenderOracle, FacesWithoutCornersHideNothing) {
  Builder b;
  b.ngon(-3, -2, 1.5, 3, 5);                 // face 0, drawn
  b.mesh.faces.push_back(CFace());           // face 1, no corners
  b.polygon({{0, 0, 5}});                    // face 2, one corner
  b.polygon({{0, 0, 5}, {1, 1, 5}});         // face 3, two corners
  b.mesh.faces.push_back(CFace());           // face 4, no corners
  b.rect(-6, -4, 6, 4, 10);                  // face 5, behind face 0
  b.ngon(3, 1, 2, 5, 8);                     // face 6, in front of face 5
  const CFacetrix f = camera(b.mesh, 120, 90, 80.0);
  for (bool skipping : {true, false}) {
    SCOPED_TRACE(skipping ? "skipping" : "every primitive submitted");
    setPrimitiveSkipping(skipping);
    IdMap ids = render(f);
    setPrimitiveSkipping(true);
    ASSERT_TRUE(ids);
    const std::vector<bool> seen = checkAgainstOracle(f, ids.get());
    for (uint32_t face : {1, 6, 7}) EXPECT_TRUE(seen[face]) << "scene lost face " << face - 1;
  }
}

TEST(Render, RefusesWhatItCannotDraw) {
  CMesh mesh;
  const struct {
    const char* name;
    void (*change)(CFacetrix&);
    const char* message;
  } cases[] = {
      {"zero width", [](CFacetrix& f) { f.width = 0; },
       "render failed!: width and height must be at least 1: 0 3\n"},
      {"negative height", [](CFacetrix& f) { f.height = -2; },
       "render failed!: width and height must be at least 1: 4 -2\n"},
      {"level below 0", [](CFacetrix& f) { f.level = -1; }, "render failed!: level must be from 0 to 30: -1\n"},
      {"level above 30", [](CFacetrix& f) { f.level = 31; }, "render failed!: level must be from 0 to 30: 31\n"},
      {"no mesh", [](CFacetrix& f) { f.mesh = nullptr; }, "render failed!: no mesh to draw\n"},
      {"wider than the library draws", [](CFacetrix& f) { f.width = 20000; },
       "render failed!: image larger than the library can draw: 20000 3 exceeds "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFacetrix f = pixelCamera(mesh, 4, 3);
    c.change(f);
    testing::internal::CaptureStderr();
    IdMap ids = render(f);
    // A message ending in a line feed is the whole output; the library's
    // limit in the last one is the platform's, so only its start is fixed.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.substr(0, std::strlen(c.message)), c.message);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(ids);
  }
}

}  // namespace
