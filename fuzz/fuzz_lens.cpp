// Lens views: the input's first 32 bytes choose a camera (its lens model,
// image size of at most 32 x 32 pixels, level, focal length, principal
// point, distortion and a rotation), the rest is a PLY file. Whenever the
// view can be built, the ID map must name only primitives of the original
// mesh, be the same whether the view copies the mesh or warps it in place,
// and warping in place must leave the mesh as it was, byte for byte.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CameraModel.h"
#include "FuzzInput.h"
#include "LensView.h"
#include "Mesh.h"

namespace {

const CLensModel kModels[] = {CLensModel::kSimpleRadial, CLensModel::kRadial,        CLensModel::kOpenCv,
                              CLensModel::kOpenCvFisheye, CLensModel::kFullOpenCv,   CLensModel::kFov,
                              CLensModel::kSimpleRadialFisheye, CLensModel::kRadialFisheye,
                              CLensModel::kThinPrismFisheye, CLensModel::kNerfOpenCv};

bool sameMesh(const CMesh& a, const CMesh& b) {
  if (a.vertices.size() != b.vertices.size() || a.faces.size() != b.faces.size() || a.edges.size() != b.edges.size()) {
    return false;
  }
  if (!a.vertices.empty() && std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(CVertex))) {
    return false;
  }
  if (!a.edges.empty() && std::memcmp(a.edges.data(), b.edges.data(), a.edges.size() * sizeof(CEdge))) return false;
  for (size_t i = 0; i < a.faces.size(); ++i) {
    if (a.faces[i].vertex_index != b.faces[i].vertex_index) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 32;
  if (size < kHeader) return 0;
  CCamera camera;
  std::memset(&camera, 0, sizeof camera);
  camera.model = kModels[data[0] % (sizeof kModels / sizeof kModels[0])];
  camera.width = 1 + data[1] % 32;
  camera.height = 1 + data[2] % 32;
  const int32_t level = data[3] % 3;
  const CLensModelInfo& info = lensModelInfo(camera.model);
  // Parameters from signed bytes: focal lengths 4..68 pixels, the
  // principal point within the image, distortion terms within +-1.
  const int first = info.oneFocal ? 3 : 4;
  for (int i = 0; i < info.params; ++i) {
    const double s = int8_t(data[4 + i]) / 128.0;
    if (i < first - 2) {
      camera.params[i] = 36 + 32 * s;
    } else if (i < first) {
      camera.params[i] = (i == first - 2 ? camera.width : camera.height) * (0.5 + s / 2);
    } else {
      camera.params[i] = s * s * s;
    }
  }
  // A rotation about the y axis, and a step along the axis.
  const double angle = int8_t(data[20]) / 128.0 * 3.14159265358979;
  camera.R[0][0] = std::cos(angle), camera.R[0][2] = std::sin(angle);
  camera.R[1][1] = 1;
  camera.R[2][0] = -std::sin(angle), camera.R[2][2] = std::cos(angle);
  camera.t[2] = int8_t(data[21]) / 32.0;

  FuzzFile ply(data + kHeader, size - kHeader);
  CMesh mesh;
  if (!mesh.readPLY(ply.path.c_str()) || mesh.vertices.size() > 4096) return 0;
  const float zNear = 0.05f, zFar = 100.0f;
  const int32_t lineWidth = 1 + (data[22] & 1), pointSize = 1 + ((data[22] >> 1) & 1);

  CLensView copied;
  std::string why;
  if (!copied.build(mesh, camera, level, zNear, zFar, lineWidth, pointSize, &why)) {
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
    return 0;
  }
  // Small inputs only: a face that bends across a whole fisheye view may
  // split into very many pieces.
  if (copied.facePieces + copied.edgePieces > 200000) return 0;
  CRenderMaps a;
  if (!copied.record.renderMaps(false, &a)) return 0;
  copied.remap(a.ids.get());

  const CMesh before = mesh;
  CLensView inPlace;
  FUZZ_CHECK(inPlace.warpInPlace(mesh, camera, level, zNear, zFar, lineWidth, pointSize, &why));
  CRenderMaps b;
  const bool rendered = inPlace.record.renderMaps(false, &b);
  inPlace.restore();
  FUZZ_CHECK(sameMesh(mesh, before));
  if (!rendered) return 0;
  inPlace.remap(b.ids.get());

  const size_t pixels = size_t(copied.record.width) * size_t(copied.record.height);
  const uint64_t ids = uint64_t(mesh.faces.size()) + mesh.edges.size() + mesh.vertices.size();
  for (size_t p = 0; p < pixels; ++p) {
    FUZZ_CHECK(a.ids[p] <= ids);
    FUZZ_CHECK(a.ids[p] == b.ids[p]);
  }
  return 0;
}
