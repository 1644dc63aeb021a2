// Reader plus render: the input is a camera file, a line "---" and a PLY
// file (without the line, a fixed camera looks at the whole input as PLY).
// The image is cut down to at most 32 x 32 pixels so that one input stays
// cheap. render must return a map whose every ID names a primitive, and
// the same map with skipping of primitives that leave no fragment turned
// off, and the same map with the mesh's cluster index, and the same map
// twice with the context kept between renders (the second taking the
// first's context, buffers and depth buffer) and the batches of faces,
// edges and points flushed every 1 to 4 primitives (the last byte's bits
// 5-6). When the input's
// last byte is odd, a face and an edge that refer to no vertex are added, as a mesh built in code may have them; its bits 1-2
// and 3-4 choose the line width and point size (1 to 4), and with a camera,
// the width's bits 5-6 the level (0 to 3). The same view at a few pixels
// (where meshes of more vertices than pixels have their points settled),
// hiding points whatever their count, must give the plain map there.
// The same view in bands of rows, each drawn alone, must give the plain
// map's rows in each band and 0 elsewhere. renderMaps must give the same
// IDs and a depth map that is NaN on the background and within the depth
// range wherever it is not NaN.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Clusters.h"
#include "Facetrix.h"
#include "FuzzInput.h"
#include "Mesh.h"
#include "Visibility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kSeparator[] = "\n---\n";
  const uint8_t* split = size >= 5 ? static_cast<const uint8_t*>(memmem(data, size, kSeparator, 5)) : nullptr;
  CFacetrix f;
  f.zNear = 1.0f;
  f.zFar = 100.0f;
  f.level = 0;
  f.lineWidth = 1;
  f.pointSize = 1;
  f.width = 16;
  f.height = 12;
  const double P[3][4] = {{10, 0, 7.5, 0}, {0, 10, 5.5, 0}, {0, 0, 1, 0}};
  std::memcpy(f.P, P, sizeof P);
  const uint8_t* ply = data;
  size_t plySize = size;
  if (split) {
    FuzzFile camera(data, size_t(split - data));
    if (!f.readCamera(camera.path.c_str())) return 0;
    f.level = int32_t((uint32_t(f.width) >> 5) % 4);
    f.width = 1 + int32_t(uint32_t(f.width) % 32);
    f.height = 1 + int32_t(uint32_t(f.height) % 32);
    ply = split + 5;
    plySize = size - size_t(ply - data);
  }
  FuzzFile plyFile(ply, plySize);
  CMesh mesh;
  if (!mesh.readPLY(plyFile.path.c_str())) return 0;
  if (size > 0 && (data[size - 1] & 1)) {
    CFace stray;
    stray.vertex_index = {0, uint32_t(mesh.vertices.size()), 1};
    mesh.faces.push_back(stray);
    mesh.edges.push_back(CEdge{-1, int32_t(mesh.vertices.size())});
  }
  if (size > 0) {
    f.lineWidth = 1 + (data[size - 1] >> 1) % 4;
    f.pointSize = 1 + (data[size - 1] >> 3) % 4;
  }
  f.mesh = &mesh;
  std::unique_ptr<uint32_t[]> ids(f.render());
  FUZZ_CHECK(ids != nullptr);
  setPrimitiveSkipping(false);
  std::unique_ptr<uint32_t[]> plain(f.render());
  setPrimitiveSkipping(true);
  FUZZ_CHECK(plain != nullptr);
  FUZZ_CHECK(std::memcmp(ids.get(), plain.get(), size_t(f.width) * size_t(f.height) * sizeof(uint32_t)) == 0);
  // The same with the cluster index of the mesh.
  CClusters clusters;
  FUZZ_CHECK(clusters.build(mesh));
  f.clusters = &clusters;
  std::unique_ptr<uint32_t[]> clustered(f.render());
  // And hiding points whatever their count, whole clusters among them.
  setAlwaysHidePoints(true);
  std::unique_ptr<uint32_t[]> clusteredHiding(f.render());
  setAlwaysHidePoints(false);
  // And in bands of rows, each drawn alone (cut at a row the input's first
  // byte chooses), hiding points whatever their count: each band's rows are
  // the plain map's, the others 0.
  {
    const int32_t cut = size > 0 ? int32_t(data[0] % uint32_t(f.height + 1)) : f.height / 2;
    const int32_t bands[3][2] = {{0, cut}, {cut, f.height - cut}, {cut / 2, (f.height - cut) / 2 + 1}};
    setAlwaysHidePoints(true);
    for (const auto& band : bands) {
      if (band[1] <= 0) continue;
      setRenderRows(band[0], band[1]);
      std::unique_ptr<uint32_t[]> rows(f.render());
      setRenderRows(0, 0);
      FUZZ_CHECK(rows != nullptr);
      for (int64_t p = 0; p < int64_t(f.width) * f.height; ++p) {
        const int64_t row = p / f.width;
        const bool inside = row >= band[0] && row < int64_t(band[0]) + band[1];
        FUZZ_CHECK(rows[p] == (inside ? plain[p] : 0u));
      }
    }
    setAlwaysHidePoints(false);
  }
  f.clusters = nullptr;
  FUZZ_CHECK(clustered != nullptr && clusteredHiding != nullptr);
  FUZZ_CHECK(std::memcmp(clustered.get(), plain.get(), size_t(f.width) * size_t(f.height) * sizeof(uint32_t)) == 0);
  FUZZ_CHECK(std::memcmp(clusteredHiding.get(), plain.get(), size_t(f.width) * size_t(f.height) * sizeof(uint32_t)) ==
             0);
  // The same view at a few pixels, where the points of a mesh of more
  // vertices than pixels are settled, rather than drawn, wherever that can
  // be told: hiding and settling them whatever their count gives the plain
  // map.
  {
    CFacetrix small = f;
    const int32_t factor = std::max(1, std::max(f.width, f.height) / 3);
    small.width = std::max(1, f.width / factor);
    small.height = std::max(1, f.height / factor);
    for (int c = 0; c < 4; ++c) {
      small.P[0][c] /= factor;
      small.P[1][c] /= factor;
    }
    setPrimitiveSkipping(false);
    std::unique_ptr<uint32_t[]> smallPlain(small.render());
    setPrimitiveSkipping(true);
    setAlwaysHidePoints(true);
    std::unique_ptr<uint32_t[]> smallSettled(small.render());
    setAlwaysHidePoints(false);
    FUZZ_CHECK(smallPlain != nullptr && smallSettled != nullptr);
    FUZZ_CHECK(std::memcmp(smallPlain.get(), smallSettled.get(),
                           size_t(small.width) * size_t(small.height) * sizeof(uint32_t)) == 0);
  }
  // Kept between renders and flushed in batches as facetrix-render's
  // workers do: the first render makes the context, the second, hiding
  // points whatever their count, takes it with its depth buffer, the third
  // does so with the projected vertices and the depth buffer's copy out of
  // the colour buffer; the next render without keeping releases it.
  setKeepContext(true);
  setFacesPerFlush(size > 0 ? 1 + (data[size - 1] >> 5) % 4 : 1);
  for (int n = 0; n < 3; ++n) {
    setAlwaysHidePoints(n >= 1);
    setColourBufferSharing(n != 2);
    std::unique_ptr<uint32_t[]> kept(f.render());
    setAlwaysHidePoints(false);
    setColourBufferSharing(true);
    FUZZ_CHECK(kept != nullptr);
    FUZZ_CHECK(std::memcmp(kept.get(), plain.get(), size_t(f.width) * size_t(f.height) * sizeof(uint32_t)) == 0);
  }
  setKeepContext(false);
  setFacesPerFlush(0);
  const uint64_t primitives = uint64_t(mesh.faces.size()) + mesh.edges.size() + mesh.vertices.size();
  for (int64_t p = 0; p < int64_t(f.width) * f.height; ++p) {
    FUZZ_CHECK(primitives >= (1u << 24) || ids[p] <= primitives);
  }
  // One render gives the same IDs, exact, and a depth map that is NaN on
  // the background and within the depth range elsewhere.
  CRenderMaps maps;
  FUZZ_CHECK(f.renderMaps(true, &maps) && maps.ids && maps.depth);
  for (int64_t p = 0; p < int64_t(f.width) * f.height; ++p) {
    FUZZ_CHECK(primitives >= (1u << 24) || maps.ids[p] == ids[p]);
    const float d = maps.depth[p];
    FUZZ_CHECK(maps.ids[p] != 0 || d != d);
    FUZZ_CHECK(d != d || (d >= f.zNear && d <= f.zFar));
  }
  return 0;
}
