// The cost of a preview picture for one 1280 x 960 view, against the cost
// of rendering the view: drawing the picture from the ID map of a torus of
// 5,000 faces (and its edges), writing it as PNG, reading the view's photo
// (a JPEG and a PNG made here), and all of it together, at level 0 and at
// level 1. Render/View is the yardstick: a view's preview should cost at
// most a tenth of it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "MeshGenerator.h"
#include "Preview.h"
#include "Replace.h"

namespace {

constexpr int32_t kWidth = 1280, kHeight = 960;

const CMesh& torus() {
  static const CMesh mesh = makeTorus(100, 50, false, 4);
  return mesh;
}

// The view's ID map at `level` (the camera's image is always 1280 x 960).
const std::vector<uint32_t>& idMap(int32_t level) {
  static std::vector<uint32_t> maps[2];
  std::vector<uint32_t>& map = maps[level];
  if (map.empty()) {
    CFacetrix f = torusRecord(torus(), kWidth, kHeight);
    f.level = level;
    f.width = (kWidth + (1 << level) - 1) >> level;
    f.height = (kHeight + (1 << level) - 1) >> level;
    std::unique_ptr<uint32_t[]> ids(f.render());
    if (ids) map.assign(ids.get(), ids.get() + size_t(f.width) * size_t(f.height));
  }
  return map;
}

// A photo-like picture: smooth shading, a texture of waves and noise, as
// JPEG leaves a photo (quality 90, chroma halved), so that it compresses
// as photos do.
class CPhotoFiles {
 public:
  CPhotoFiles() {
    dir = (std::filesystem::temp_directory_path() / ("facetrix-preview-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> rgb(3 * size_t(kWidth) * kHeight);
    uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int k = 0; k < 3; ++k) {
          noise = noise * 1664525u + 1013904223u;
          const double v = 60 + 90.0 * x / kWidth + 50.0 * y / kHeight + 25 * std::sin(x * 0.05 + k) * std::cos(y * 0.03) +
                           int(noise >> 28) - 8;
          rgb[3 * (size_t(y) * kWidth + x) + k] = uint8_t(std::max(0.0, std::min(255.0, v)));
        }
      }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    jpeg = dir + "/photo.jpg";
    if (std::FILE* file = std::fopen(jpeg.c_str(), "wb")) {
      std::fwrite(out, 1, size, file);
      std::fclose(file);
    }
    tjFree(out);
    tjDestroy(tj);
    std::string error;
    readPhoto(jpeg, kWidth, kHeight, &photo, &error);
    png = dir + "/photo.png";
    writePreviewPng(png, photo, true, &error);
  }
  ~CPhotoFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir, jpeg, png;
  CRgbImage photo;  // as decoded from the JPEG
};

CPhotoFiles& photoFiles() {
  static CPhotoFiles files;
  return files;
}

void BM_RenderView(benchmark::State& state) {
  const CFacetrix f = torusRecord(torus(), kWidth, kHeight);
  for (auto _ : state) {
    std::unique_ptr<uint32_t[]> ids(f.render());
    benchmark::DoNotOptimize(ids.get());
  }
}
BENCHMARK(BM_RenderView)->Name("Render/View")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Draw(benchmark::State& state) {
  const std::vector<uint32_t>& ids = idMap(0);
  const bool over = state.range(0) != 0;
  const CRgbImage* photo = over ? &photoFiles().photo : nullptr;
  CRgbImage picture;
  for (auto _ : state) {
    drawPreview(ids.data(), kWidth, kHeight, 0, photo, &picture, nullptr);
    benchmark::DoNotOptimize(picture.rgb.data());
  }
}
BENCHMARK(BM_Draw)->Name("Preview/Draw")->ArgName("photo")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePng(benchmark::State& state) {
  const bool over = state.range(0) != 0, compress = state.range(1) != 0;
  CRgbImage picture;
  drawPreview(idMap(0).data(), kWidth, kHeight, 0, over ? &photoFiles().photo : nullptr, &picture, nullptr);
  const std::string path = photoFiles().dir + "/out.preview.png";
  for (auto _ : state) {
    if (!writePreviewPng(path, picture, compress, nullptr)) state.SkipWithError("cannot write");
  }
  state.counters["bytes"] = double(std::filesystem::file_size(path));
}
BENCHMARK(BM_WritePng)
    ->Name("Preview/WritePng")
    ->ArgNames({"photo", "compress"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReadPhoto(benchmark::State& state) {
  const std::string& path = state.range(0) == 0 ? photoFiles().jpeg : photoFiles().png;
  CRgbImage photo;
  for (auto _ : state) {
    if (!readPhoto(path, kWidth, kHeight, &photo, nullptr)) state.SkipWithError("cannot read");
  }
  state.counters["bytes"] = double(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadPhoto)->Name("Preview/ReadPhoto")->ArgName("png")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a view costs on top of its render: reading its photo (a JPEG), when
// there is one, drawing the picture and writing it uncompressed beside its
// name and renaming it over the last one, as the tool does, at level 0
// or 1.
void BM_WholePreview(benchmark::State& state) {
  const bool over = state.range(0) != 0;
  const int32_t level = int32_t(state.range(1));
  const std::vector<uint32_t>& ids = idMap(level);
  const int32_t width = (kWidth + (1 << level) - 1) >> level, height = (kHeight + (1 << level) - 1) >> level;
  const std::string path = photoFiles().dir + "/view.preview.png";
  CRgbImage photo, picture;
  for (auto _ : state) {
    if (over && !readPhoto(photoFiles().jpeg, kWidth, kHeight, &photo, nullptr)) state.SkipWithError("cannot read");
    drawPreview(ids.data(), width, height, level, over ? &photo : nullptr, &picture, nullptr);
    const bool written = replaceFile(
        path, [&](const std::string& temp, std::string* why) { return writePreviewPng(temp, picture, false, why); },
        nullptr);
    if (!written) state.SkipWithError("cannot write");
  }
}
BENCHMARK(BM_WholePreview)
    ->Name("Preview/View")
    ->ArgNames({"photo", "level"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RenderLevel1(benchmark::State& state) {
  CFacetrix f = torusRecord(torus(), kWidth, kHeight);
  f.level = 1;
  f.width = kWidth / 2;
  f.height = kHeight / 2;
  for (auto _ : state) {
    std::unique_ptr<uint32_t[]> ids(f.render());
    benchmark::DoNotOptimize(ids.get());
  }
}
BENCHMARK(BM_RenderLevel1)->Name("Render/ViewAtLevel1")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
