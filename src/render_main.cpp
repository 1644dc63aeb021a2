// facetrix-render: reads a mesh once, renders the ID map of every camera
// given, in parallel, and writes one file per camera (MAT-file, PNG, NumPy
// or facetrix's script). See --help, and the README's "Pipelines".
//
// Exit status: 0 when every view was written; 1 when the mesh cannot be read
// or any view failed (one line "facetrix-render failed!: CAMERA: why" each;
// the other views are still written); 2 for a wrong command line.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Facetrix.h"
#include "IdMapFile.h"
#include "Mesh.h"
#ifdef FACETRIX_WITH_IMPORT
#include "Import.h"
#endif

namespace {

// Standard error, shared by the workers and the progress line.
class Console {
 public:
  explicit Console(bool progress) : progress_(progress) {}

  void failure(const std::string& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\033[K", stderr);
    reportFailure("facetrix-render", values);
  }

  void progress(size_t done, size_t total, double seconds) {
    if (!progress_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    const double left = rate > 0 ? double(total - done) / rate : 0;
    std::fprintf(stderr, "\r\033[K%zu of %zu views, %.1f views/s, %.0f s left", done, total, rate, left);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
  const bool progress_;
};

std::string stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

int usageError(const std::string& what) {
  std::fprintf(stderr, "facetrix-render: %s (see facetrix-render --help)\n", what.c_str());
  return 2;
}

// Reads the mesh: the facetrix dialect directly; other layouts and formats
// through the sandboxed import, where it is built.
bool readMesh(const std::string& path, CMesh& mesh, std::string* error) {
  if (mesh.readPLY(path.c_str(), error)) return true;
#ifdef FACETRIX_WITH_IMPORT
  const size_t dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
  if (inOtherLayout(path.c_str()) || (extension != ".ply" && extension != ".PLY")) {
    mesh = CMesh();
    std::string why;
    if (importMesh(path.c_str(), mesh, &why)) return true;
    *error = path + ": " + why;
  }
#endif
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Renders the ID map of every CAMERA of one MESH and writes one file per camera: "
               "OUT-DIR/NAME.EXT for CAMERA .../NAME.txt. IDs and camera files are those of facetrix(1).",
               "facetrix-render"};
  std::string meshFile, formatName = "mat", outDir = ".";
  std::vector<std::string> cameras;
  bool compress = false, quiet = false, depth = false;
  int32_t level = 0, lineWidth = 1, pointSize = 1;
  float zNear = 1.0f, zFar = 100.0f;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("MESH", meshFile, "the mesh: facetrix's PLY, or any PLY, OBJ, OFF or STL facetrix-convert reads")
      ->required();
  app.add_option("CAMERA", cameras, "camera files, as facetrix reads them")->required();
  app.add_option("--format", formatName, "what to write: mat (MAT-file, variable result), png (8-bit RGB, "
                                         "ID = R*65536 + G*256 + B; RGBA with A*2^24 added "
                                         "for meshes of more than 16777215 primitives), npy (NumPy, <u4) or m (facetrix's script)")
      ->check(CLI::IsMember({"mat", "png", "npy", "m"}))
      ->capture_default_str();
  app.add_option("--out-dir", outDir, "folder to write into")->check(CLI::ExistingDirectory)->capture_default_str();
  app.add_flag("--compress", compress, "compress the MAT-file's variables");
  app.add_flag("--depth", depth, "also write the depth map (float32, NaN where the ID is 0): MAT variable depth, "
                                 "or OUT-DIR/NAME.depth.npy");
  app.add_option("--level", level, "pyramid level: the camera describes an image 2^level times larger")
      ->check(CLI::Range(0, 30))
      ->capture_default_str();
  app.add_option("--near", zNear, "near clipping depth")->capture_default_str();
  app.add_option("--far", zFar, "far clipping depth")->capture_default_str();
  app.add_option("--line-width", lineWidth, "width of edges, in pixels")->check(CLI::Range(1, 1 << 20))->capture_default_str();
  app.add_option("--point-size", pointSize, "size of vertices, in pixels")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--threads", threads, "views rendered at once (at most one per view)")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  app.add_flag("--quiet", quiet, "no progress line on a terminal");
  app.set_version_flag("--version", std::string("facetrix-render ") + FACETRIX_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(e.what());
  }
  if (!(std::isfinite(zNear) && std::isfinite(zFar) && zNear > 0 && zNear < zFar)) {
    return usageError("--near and --far must be finite with 0 < near < far: " + std::to_string(zNear) + " " +
                      std::to_string(zFar));
  }
  CIdMapFormat format;
  idMapFormatNamed(formatName, &format);
  if (compress && format != CIdMapFormat::kMat) return usageError("--compress applies to --format mat only");
  if (depth && !idMapFormatHoldsDepth(format)) return usageError("--depth applies to --format mat and npy only");

  // One output per camera, decided before anything renders.
  std::vector<std::string> outputs;
  std::map<std::string, std::string> taken;
  for (const std::string& camera : cameras) {
    const std::string out = outDir + "/" + stem(camera) + "." + idMapExtension(format);
    const auto found = taken.emplace(out, camera);
    if (!found.second) return usageError(found.first->second + " and " + camera + " would both write " + out);
    const std::string depthOut = depthMapPath(out, format);
    if (depth && depthOut != out) {
      const auto alsoFound = taken.emplace(depthOut, camera);
      if (!alsoFound.second) {
        return usageError(alsoFound.first->second + " and " + camera + " would both write " + depthOut);
      }
    }
    outputs.push_back(out);
  }

  CMesh mesh;
  std::string error;
  if (!readMesh(meshFile, mesh, &error)) {
    reportFailure("facetrix-render", error);
    return 1;
  }
  int32_t largestW = 0, largestH = 0;
  if (!largestImageSize(&largestW, &largestH)) {
    reportFailure("facetrix-render", "the off-screen library cannot make a context");
    return 1;
  }

  // IDs are exact; a PNG needs its alpha byte for IDs past 24 bits, and
  // then every view of the mesh gets it.
  CMapFileOptions fileOptions;
  fileOptions.compress = compress;
  fileOptions.pngAlpha = uint64_t(mesh.faces.size()) + mesh.edges.size() + mesh.vertices.size() > 0xFFFFFFu;

  Console console(!quiet && ::isatty(2));
  const size_t total = cameras.size();
  std::atomic<size_t> next{0}, done{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto work = [&] {
    CFacetrix f;  // this thread's own record over the shared mesh
    f.zNear = zNear;
    f.zFar = zFar;
    f.level = level;
    f.mesh = &mesh;
    f.lineWidth = lineWidth;
    f.pointSize = pointSize;
    for (size_t v; (v = next++) < total;) {
      std::string why;
      if (!f.readCamera(cameras[v].c_str(), &why)) {
        why = why.substr(cameras[v].size() + 2);  // readCamera names the file itself
      } else if (f.width < 1 || f.height < 1 || f.width > largestW || f.height > largestH) {
        why = "image size " + std::to_string(f.width) + " " + std::to_string(f.height) + " is not from 1 1 to " +
              std::to_string(largestW) + " " + std::to_string(largestH);
      } else {
        CRenderMaps maps;
        if (!f.renderMaps(depth, &maps)) {
          why = "cannot render (see the line above)";
        } else {
          CMapFileOptions options = fileOptions;
          options.depth = maps.depth.get();
          // On failure, why names the output.
          writeMapFiles(outputs[v], format, maps.ids.get(), f.width, f.height, options, &why);
        }
      }
      if (!why.empty()) {
        ++failed;
        console.failure(cameras[v] + ": " + why);
      }
      console.progress(++done, total, elapsed());
    }
  };
  const unsigned count = unsigned(std::min<size_t>(threads, total));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < count; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return failed ? 1 : 0;
}
