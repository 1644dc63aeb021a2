// Exact 32-bit IDs: every value of every byte of an ID survives the frame
// buffer; meshes past 2^24 primitives (faces without corners ahead of a
// real mesh, more than 2^24 vertices drawn as points) get every ID exactly
// from renderMaps(), while render() keeps its 24-bit IDs. The big meshes
// take about 0.5 GB each.

#include <GL/osmesa.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"

namespace {

using Ids = std::vector<uint32_t>;

constexpr uint32_t k24 = 1u << 24;

Ids render24(const CFacetrix& f) {
  std::unique_ptr<uint32_t[]> ids(f.render());
  EXPECT_TRUE(ids);
  return ids ? Ids(ids.get(), ids.get() + size_t(f.width) * f.height) : Ids();
}

Ids renderExact(const CFacetrix& f) {
  CRenderMaps maps;
  EXPECT_TRUE(f.renderMaps(false, &maps));
  EXPECT_FALSE(maps.depth);
  return maps.ids ? Ids(maps.ids.get(), maps.ids.get() + size_t(f.width) * f.height) : Ids();
}

TEST(ExactIds, FourByteCodeRoundTrips) {
  for (uint32_t id : {0u, 1u, 0xFFFFFFu, k24, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
    unsigned char rgba[4];
    CFacetrix::uint2rgba(id, rgba);
    EXPECT_EQ(CFacetrix::rgba2uint(rgba), id);
    unsigned char rgb[3];
    CFacetrix::uint2uchar(id, rgb);
    EXPECT_EQ(rgba[0], rgb[0]);
    EXPECT_EQ(rgba[1], rgb[1]);
    EXPECT_EQ(rgba[2], rgb[2]);
    EXPECT_EQ(rgba[3], id >> 24);
  }
}

// In a context made as the renderer makes its own (RGBA, 8 bits a channel,
// a 32-bit depth buffer, depth test on, no blending), a point coloured the
// way the renderer colours a primitive (uint2rgba, then glColor4ubv) leaves
// exactly those four bytes: each of 4 x 256 pixels carries one value of one
// byte, with the other three bytes varied too.
TEST(ExactIds, EveryValueOfEveryByteSurvivesTheFrameBuffer) {
  const int W = 256, H = 4;
  OSMesaContext context = OSMesaCreateContextExt(GL_RGBA, 32, 0, 0, nullptr);
  ASSERT_NE(context, nullptr);
  std::vector<unsigned char> buffer(size_t(W) * H * 4);
  ASSERT_TRUE(OSMesaMakeCurrent(context, buffer.data(), GL_UNSIGNED_BYTE, W, H));
  OSMesaPixelStore(OSMESA_Y_UP, 0);
  glEnable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glViewport(0, 0, W, H);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, W, H, 0, -1, 1);  // pixel (c, r) centred at (c + 0.5, r + 0.5)
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  auto idAt = [](int c, int r) {
    const uint32_t value = uint32_t(c), other = uint32_t(255 - c) ^ uint32_t(0x5A * (r + 1));
    uint32_t id = 0;
    for (int b = 0; b < 4; ++b) id |= ((b == r ? value : (other + uint32_t(b) * 77u) & 0xFF) << (8 * b));
    return id;
  };
  glPointSize(1);
  glBegin(GL_POINTS);
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      unsigned char rgba[4];
      CFacetrix::uint2rgba(idAt(c, r), rgba);
      glColor4ubv(rgba);
      glVertex3f(float(c) + 0.5f, float(r) + 0.5f, 0.0f);
    }
  }
  glEnd();
  glFinish();
  size_t wrong = 0;
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const uint32_t got = CFacetrix::rgba2uint(&buffer[(size_t(r) * W + c) * 4]);
      if (got != idAt(c, r) && ++wrong <= 10) {
        ADD_FAILURE() << "byte " << r << " value " << c << ": wrote " << std::hex << idAt(c, r) << ", read " << got;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  OSMesaDestroyContext(context);
}

// The torus after `empty` faces without corners: every face, edge and
// vertex ID moves up by `empty`, which renderMaps() shows exactly and
// render() modulo 2^24.
void checkShiftedTorus(uint32_t empty) {
  const CMesh torus = makeTorus(40, 30, false, 5);
  const CFacetrix plain = torusRecord(torus, 96, 72);
  const Ids want = render24(plain);
  ASSERT_EQ(renderExact(plain), want);
  size_t shown = 0;
  for (uint32_t id : want) shown += id != 0;
  ASSERT_GT(shown, want.size() / 4);

  CMesh mesh;
  mesh.faces.resize(empty);
  mesh.faces.insert(mesh.faces.end(), torus.faces.begin(), torus.faces.end());
  mesh.edges = torus.edges;
  mesh.vertices = torus.vertices;
  CFacetrix f = plain;
  f.mesh = &mesh;
  const Ids exact = renderExact(f);
  const Ids low = render24(f);
  ASSERT_EQ(exact.size(), want.size());
  ASSERT_EQ(low.size(), want.size());
  size_t wrong = 0, above = 0;
  for (size_t p = 0; p < want.size(); ++p) {
    const uint32_t expected = want[p] == 0 ? 0 : want[p] + empty;
    above += expected >= k24;
    wrong += exact[p] != expected || low[p] != (expected & (k24 - 1));
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(above, 0u);
}

TEST(ExactIds, TwoToThe24FacesWithoutCornersAheadOfARealMesh) { checkShiftedTorus(k24); }

// The real mesh's IDs run across 2^24: its first faces keep IDs below it.
TEST(ExactIds, IdsAcrossTwoToThe24WithinOneMesh) { checkShiftedTorus(k24 - 600); }

// 2^24 + 2048 vertices, all drawn as points in a 64 x 64 map: the last 2048
// at depth 10, one on each pixel of the top half; the 2^24 before them at
// depth 50 on the bottom half, vertex k on pixel 2048 + k mod 2048, where
// the first one drawn keeps the pixel.
TEST(ExactIds, MoreThanTwoToThe24VerticesAsPoints) {
  const int W = 64, H = 64, half = W * H / 2;
  CMesh mesh;
  mesh.vertices.resize(size_t(k24) + half);
  auto place = [&](size_t k, int pixel, float d) {
    const int c = pixel % W, r = pixel / W;
    mesh.vertices[k] = CVertex{float(c) * d, float(r) * d, d};  // (0, 0) is the top-left pixel centre
  };
  for (size_t k = 0; k < k24; ++k) place(k, half + int(k % half), 50.0f);
  for (int p = 0; p < half; ++p) place(size_t(k24) + p, p, 10.0f);
  CFacetrix f = torusRecord(mesh, W, H);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) f.P[r][c] = r == c ? 1.0 : 0.0;  // (u*d, v*d, d) lands on (u, v)
  }
  const Ids exact = renderExact(f);
  const Ids low = render24(f);
  ASSERT_EQ(exact.size(), size_t(W) * H);
  size_t wrong = 0;
  for (int p = 0; p < W * H; ++p) {
    const uint32_t expected = p < half ? k24 + uint32_t(p) + 1 : uint32_t(p - half) + 1;
    if ((exact[p] != expected || low[p] != (expected & (k24 - 1))) && ++wrong <= 10) {
      ADD_FAILURE() << "pixel " << p << ": " << exact[p] << " / " << low[p] << ", expected " << expected;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
