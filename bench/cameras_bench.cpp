// Measures facetrix-cameras' work on a model of the size a large
// reconstruction has: a COLMAP binary model of 5,000 images (two cameras,
// 1,000 observations per image, 120 MB of images.bin) read, and read and
// written as 5,000 camera files, as facetrix-cameras does.
//
// The model is generated once into FACETRIX_BENCH_DATA (default: the
// bench-data directory of the build tree).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Cameras.h"

namespace {

// Both benchmarks call model() before their timing loop, so building the files is never measured,
// and then pass the returned directory to readCameraModel. The second also checks the stems and
// writes one text file per image into a scratch directory, which it empties before each pass and
// removes at the end.
constexpr int kImages = 5000;
// Each observation takes 24 bytes (two doubles and an int64_t), so an image carries 24,000 bytes
// of them and 5,000 images 120 MB.
constexpr int kPoints = 1000;

// The template argument sets the field's width in the file: put<uint64_t>(out, 2) writes eight
// bytes, where a bare 2 would write four.
template <typename T>
void put(std::ofstream& out, T v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// cameras.bin and images.bin in COLMAP's binary layout.
std::string model() {
  const std::string dir = std::string(FACETRIX_BENCH_DATA) + "/colmap-5000";
  // images.bin gets its name last, so its presence stands for the whole model. Changing the
  // constants or the layout does not regenerate an existing one; delete the directory first.
  if (std::filesystem::exists(dir + "/images.bin")) return dir;
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/cameras.bin", std::ios::binary);
    put<uint64_t>(out, 2);
    for (uint32_t id = 1; id <= 2; ++id) {
      put<uint32_t>(out, id);
      put<int32_t>(out, 1);  // PINHOLE
      put<uint64_t>(out, 1920);
      put<uint64_t>(out, 1080);
      for (double p : {1500.0 + id, 1501.0, 960.0, 540.0}) put(out, p);
    }
  }
  const std::string temp = dir + "/images.bin.part";
  {
    std::ofstream out(temp, std::ios::binary);
    put<uint64_t>(out, kImages);
    for (int i = 0; i < kImages; ++i) {
      const double a = 0.001 * i;
      put<uint32_t>(out, uint32_t(i + 1));
      // A unit quaternion, w first (cos² + sin² = 1), then the translation.
      for (double q : {std::cos(a), 0.0, std::sin(a), 0.0, 0.1 * i, 0.0, 5.0}) put(out, q);
      // Alternates between camera IDs 1 and 2, the two written to cameras.bin.
      put<uint32_t>(out, uint32_t(1 + i % 2));
      const std::string name = "seq" + std::to_string(i / 1000) + "/frame" + std::to_string(i) + ".jpg";
      // The extra byte is the terminating NUL that ends the name in this layout.
      out.write(name.c_str(), std::streamsize(name.size() + 1));
      put<uint64_t>(out, kPoints);
      for (int p = 0; p < kPoints; ++p) {
        put(out, double(p % 1920) + 0.25);
        put(out, double(p / 1920) + 0.75);
        // -1 marks an observation without a 3D point: 334 of the 1,000.
        put<int64_t>(out, p % 3 == 0 ? -1 : p);
      }
    }
  }
  std::filesystem::rename(temp, dir + "/images.bin");
  return dir;
}

void BM_ReadModel(benchmark::State& state) {
  const std::string dir = model();
  for (auto _ : state) {
    std::vector<CModelImage> images;
    std::string note, error;
    if (!readCameraModel(dir, CDistortion::kRefuse, &images, &note, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(images.data());
  }
  state.counters["images"] = kImages;
}

void BM_ReadAndWriteCameraFiles(benchmark::State& state) {
  const std::string dir = model();
  const std::string out = std::string(FACETRIX_BENCH_DATA) + "/colmap-5000-cameras";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    state.ResumeTiming();
    std::vector<CModelImage> images;
    std::string note, error;
    if (!readCameraModel(dir, CDistortion::kRefuse, &images, &note, &error) || !stemsUnique(images, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (const CModelImage& image : images) {
      if (!writeCameraFile(out + "/" + imageStem(image.name) + ".txt", image, &error)) {
        state.SkipWithError(error.c_str());
        break;
      }
    }
  }
  std::filesystem::remove_all(out);
  state.counters["images"] = kImages;
}

}  // namespace

BENCHMARK(BM_ReadModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadAndWriteCameraFiles)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
