// Measures distorted views against the pinhole view of the same camera:
// the 3.3M-triangle torus at 1280 x 960 through a pinhole camera, through
// SIMPLE_RADIAL lenses (mild and wide-angle) and through an OPENCV_FISHEYE
// lens with the same focal length and principal point, each a whole view:
// the lens view warped in place, rendered, remapped and put back, or the
// pinhole record rendered. Counters: face pieces made, faces clipped.
//
// The figures that matter are the ratios of each lens to "pinhole" in one
// run (the brief's target: a distorted view at most 1.5 times the pinhole
// one). The whole-tool figure is facetrix-render on a one-image COLMAP
// model with and without distortion (docs/cameras.md has the commands).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "CameraModel.h"
#include "LensView.h"
#include "MeshGenerator.h"

namespace {

CMesh& torus() {
  static CMesh mesh = makeTorus(1300, 1270, true, 50);
  return mesh;
}

CCamera lens(CLensModel model, double distortion) {
  CCamera camera;
  std::memset(&camera, 0, sizeof camera);
  camera.model = model;
  camera.width = 1280;
  camera.height = 960;
  const double f = 0.9 * 1280;
  if (lensModelInfo(model).oneFocal) {
    camera.params[0] = f, camera.params[1] = 640, camera.params[2] = 480, camera.params[3] = distortion;
  } else {
    camera.params[0] = camera.params[1] = f, camera.params[2] = 640, camera.params[3] = 480;
    camera.params[4] = distortion;
  }
  for (int i = 0; i < 3; ++i) camera.R[i][i] = 1;
  return camera;
}

void BM_Pinhole(benchmark::State& state) {
  CFacetrix f;
  f.width = 1280, f.height = 960, f.zNear = 1, f.zFar = 100, f.level = 0, f.mesh = &torus();
  f.lineWidth = f.pointSize = 1;
  pinholeMatrix(lens(CLensModel::kPinhole, 0), f.P);
  for (auto _ : state) {
    CRenderMaps maps;
    if (!f.renderMaps(false, &maps)) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(maps.ids.get());
  }
}
BENCHMARK(BM_Pinhole)->Name("LensView/pinhole")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lens(benchmark::State& state, CLensModel model, double distortion) {
  const CCamera camera = lens(model, distortion);
  uint64_t pieces = 0, clipped = 0;
  for (auto _ : state) {
    CLensView view;
    std::string why;
    CRenderMaps maps;
    if (!view.warpInPlace(torus(), camera, 0, 1, 100, 1, 1, &why) || !view.record.renderMaps(false, &maps)) {
      state.SkipWithError(why.c_str());
      break;
    }
    view.restore();
    view.remap(maps.ids.get());
    pieces = view.facePieces, clipped = view.clippedFaces;
    benchmark::DoNotOptimize(maps.ids.get());
  }
  state.counters["pieces"] = double(pieces);
  state.counters["clipped"] = double(clipped);
}
BENCHMARK_CAPTURE(BM_Lens, simple-radial-mild, CLensModel::kSimpleRadial, -0.05)
    ->Name("LensView/simple-radial-mild")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Lens, simple-radial-wide, CLensModel::kSimpleRadial, -0.2)
    ->Name("LensView/simple-radial-wide")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Lens, opencv-fisheye, CLensModel::kOpenCvFisheye, 0.01)
    ->Name("LensView/opencv-fisheye")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
