// facetrix-render: reads a mesh once, renders the ID map of every camera
// given, in parallel in worker processes, and writes one file per camera
// (MAT-file, PNG, NumPy or facetrix's script). With --visibility it also
// writes one table of how many pixels of each view show each primitive,
// counted in the workers (see VisibilityTable.h); with --preview, a picture
// of each map for a person to look at, over the view's photo with --over
// (see Preview.h). See --help, and docs/pipelines.md.
//
// CAMERA may be a COLMAP model folder or a NeRF transforms.json, standing for
// all its images (see Cameras.h); --shard K/N renders every N-th view.
//
// It draws through libfacetrix-gl.so, found beside the executable or in
// lib/facetrix/ of its install (see GlRenderer.h), so that another libGL
// loaded into the process changes nothing; the module is loaded once, before
// the workers are forked.
//
// Exit status: 0 when every view was written; 1 when the mesh or a model
// cannot be read, the renderer module cannot be loaded, the table cannot be
// written, or any view failed (one line "facetrix-render failed!: CAMERA:
// why" each; the other views are still written); 2 for a wrong command
// line.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cameras.h"
#include "Clusters.h"
#include "Facetrix.h"
#include "GlRenderer.h"
#include "HeapSteps.h"
#include "HugeHeaps.h"
#include "IdMapFile.h"
#include "InParallel.h"
#include "LensRender.h"
#include "MatFile.h"
#include "Mesh.h"
#include "ModelReading.h"
#include "PixelCounts.h"
#include "Preview.h"
#include "ReadMesh.h"
#include "Replace.h"
#include "RowBands.h"
#include "Usage.h"
#include "ViewParts.h"
#include "VisibilityTable.h"
#include "Workers.h"

namespace {

// Standard error: failures, the workers' lines and the progress line.
class Console {
 public:
  explicit Console(bool progress) : progress_(progress) {}

  void failure(const std::string& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\033[K", stderr);
    reportFailure("facetrix-render", values);
  }

  // In a worker, whose standard error the parent reads line by line: no
  // progress line, and so no clearing of it.
  void inWorker() { progress_ = false; }

  void warning(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "facetrix-render: warning: %s\n", text.c_str());
    std::fflush(stderr);
  }

  // A line a worker wrote to standard error.
  void text(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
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
  bool progress_;
};

// Run once in each worker before its first view. The off-screen library
// draws each view with threads of its own, one per core by default; with
// `workers` views at once, each worker gets its share of the cores
// instead, unless LP_NUM_THREADS is set already. And the heap keeps what
// it grew to: the library allocates and frees many blocks for every view,
// and giving them back to the kernel each time costs a page fault per page
// when they are used again (30 views in 15 workers: 2.2 million page faults
// with it, 0.6 million without).
// Blocks of a megabyte or more (a view's buffers) are mapped on their own,
// so that the heap holds no holes as large. And when the library draws in
// the worker's own thread, faces, edges and points are flushed to it every
// 4,096. The cores are those the process may run on (taskset, a batch
// system's CPU set), not all the machine has.
void setUpWorker(const CGlRenderer& renderer, unsigned workers) {
  const unsigned cores = unsigned(coresAvailable());
  const unsigned share = cores / std::max(1u, workers);
  if (std::getenv("LP_NUM_THREADS") == nullptr) {
    ::setenv("LP_NUM_THREADS", std::to_string(share > 1 ? share : 0).c_str(), 1);
  }
  // The worker's own work on the mesh takes its threads view by view (see
  // viewThreads).
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // With one view a core, the library's memory for a view's primitives is
  // what grows with the views at once (a 3.3M-face mesh at 1280 x 960: the
  // heap grows by about 50 MB a worker unflushed, 10 MB flushed), and small
  // batches draw faster too; with threads of its own, the library gets
  // whole batches, as flushing there has not been shown to pay.
  const char* libraryThreads = std::getenv("LP_NUM_THREADS");
  if (libraryThreads != nullptr && std::strcmp(libraryThreads, "0") == 0) renderer.setFacesPerFlush(4096);
  // A worker renders view after view in one thread: it keeps its context
  // from one view to the next instead of making it again.
  renderer.setKeepContext(true);
}

// The threads of the worker's own work on view `job` of `total` in
// `workers` workers. The views of the last round start while every other
// worker is busy, but the others fall idle one by one as they finish theirs
// and no view is left to hand them: each of the last views takes the share
// of the cores it has once the views before it are done, the view rendered
// last all of them. Before the last round, this is setUpWorker's share.
int viewThreads(size_t job, size_t total, unsigned workers) {
  const size_t sharing = std::max<size_t>(1, std::min<size_t>(std::max(1u, workers), total - job));
  return int(std::max<size_t>(1, size_t(coresAvailable()) / sharing));
}

int usageError(const std::string& what) { return reportUsageError("facetrix-render", what); }

// Where --preview writes the picture of a view: OUT-DIR/NAME.preview.png.
std::string previewPath(const std::string& outDir, const std::string& stem) {
  return outDir + "/" + stem + ".preview.png";
}

// The photo of `view` in the --over folder `dir`: DIR/IMAGE-NAME for a
// model's image; for a camera file, or an image name without an extension
// (NeRF's file_path may lack one), the first of DIR/NAME.jpg, .jpeg, .png
// (or the same in capitals) that is a file. A model's image name is the
// model's, not the user's: one that is absolute or climbs out with ".."
// is refused, so that a model cannot make a view read a file outside DIR.
// Returns false with one line in `why` when there is no such file.
bool photoPath(const std::string& dir, const CView& view, std::string* path, std::string* why) {
  std::string name = view.fromModel ? view.image : view.stem;
  if (view.fromModel) {
    bool climbs = name.empty() || name[0] == '/';
    for (size_t at = 0; !climbs && at <= name.size();) {
      const size_t slash = std::min(name.find('/', at), name.size());
      climbs = name.compare(at, slash - at, "..") == 0 && slash - at == 2;
      at = slash + 1;
    }
    if (climbs) {
      *why = "the image name " + name + " leads out of the --over folder " + dir;
      return false;
    }
    if (isFile(dir + "/" + name)) {
      *path = dir + "/" + name;
      return true;
    }
  }
  const size_t slash = name.rfind('/'), dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!view.fromModel || !hasExtension) {
    for (const char* extension : {".jpg", ".jpeg", ".png", ".JPG", ".JPEG", ".PNG"}) {
      if (isFile(dir + "/" + name + extension)) {
        *path = dir + "/" + name + extension;
        return true;
      }
    }
  }
  *why = view.fromModel && hasExtension ? "no photo " + dir + "/" + name
                                        : "no photo " + dir + "/" + name + ".jpg, .jpeg or .png";
  return false;
}

// Draws the preview of the map `ids` (over `photo` when not null) into
// `picture` and writes it to `path` whole (see Replace.h). On failure,
// `why` names the file.
void writePreview(const std::string& path, const uint32_t* ids, int32_t width, int32_t height, int32_t level,
                  const CRgbImage* photo, CRgbImage* picture, std::string* why) {
  if (!drawPreview(ids, width, height, level, photo, picture, why)) {
    *why = path + ": " + *why;
    return;
  }
  replaceFile(
      path, [picture](const std::string& temp, std::string* error) { return writePreviewPng(temp, *picture, false, error); },
      why);
}


}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Renders the ID map of every CAMERA of one MESH and writes one file per camera: "
               "OUT-DIR/NAME.EXT for CAMERA .../NAME.txt. IDs and camera files are those of facetrix(1).",
               "facetrix-render"};
  std::string meshFile, formatName = "mat", outDir = ".", shard, tablePath, overDir;
  std::vector<std::string> cameras;
  bool compress = false, quiet = false, depth = false, ignoreDistortion = false, preview = false;
  int32_t level = 0, lineWidth = 1, pointSize = 1;
  float zNear = 1.0f, zFar = 100.0f;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("MESH", meshFile, "the mesh: facetrix's PLY, or any PLY, OBJ, OFF or STL facetrix-convert reads")
      ->required();
  app.add_option("CAMERA", cameras, "camera files, as facetrix reads them, COLMAP model folders or NeRF "
                                    "transforms.json files, each standing for all its images")
      ->required();
  app.add_option("--format", formatName, "what to write: mat (MAT-file, variable result), png (8-bit RGB, "
                                         "ID = R*65536 + G*256 + B; RGBA with A*2^24 added "
                                         "for meshes of more than 16777215 primitives), npy (NumPy, <u4), m (facetrix's script) "
                                         "or none (no maps; needs --visibility or --preview)")
      ->check(CLI::IsMember({"mat", "png", "npy", "m", "none"}))
      ->capture_default_str();
  app.add_option("--visibility", tablePath,
                 "also write FILE.npz (scipy.sparse.load_npz) or FILE.mat (variable visibility): row i is ID i + 1, "
                 "column j the j-th view rendered, each value its pixels showing that ID; plus views, their names; "
                 "written only when every view rendered");
  app.add_option("--out-dir", outDir, "folder to write into")->check(CLI::ExistingDirectory)->capture_default_str();
  app.add_flag("--compress", compress, "compress the MAT-file's variables");
  app.add_flag("--depth", depth, "also write the depth map (float32, NaN where the ID is 0): MAT variable depth, "
                                 "or OUT-DIR/NAME.depth.npy");
  app.add_option("--level", level, "pyramid level: the map covers the camera's image in blocks of 2^level x "
                                   "2^level pixels")
      ->check(CLI::Range(0, 30))
      ->capture_default_str();
  CLI::Option* nearOption = app.add_option("--near", zNear, "near clipping depth (models: from the mesh)")
                                ->capture_default_str();
  CLI::Option* farOption =
      app.add_option("--far", zFar, "far clipping depth (models: from the mesh)")->capture_default_str();
  app.add_option("--shard", shard, "K/N: render only the views whose position in the list of all views is K "
                                   "modulo N");
  app.add_flag("--ignore-distortion", ignoreDistortion, "render distorted model cameras by their pinhole part");
  app.add_option("--line-width", lineWidth, "width of edges, in pixels")->check(CLI::Range(1, 1 << 20))->capture_default_str();
  app.add_option("--point-size", pointSize, "size of vertices, in pixels")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--threads", threads, "views rendered at once (at most one per view)")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  CLI::Option* previewOption =
      app.add_flag("--preview", preview, "also write OUT-DIR/NAME.preview.png, a picture of the map: each ID in a "
                                         "colour of its own, the borders between IDs dark, the background black");
  app.add_option("--over", overDir, "with --preview, draw the borders over each view's photo: DIR/IMAGE-NAME for "
                                    "a model's image, DIR/NAME.jpg, .jpeg or .png for a camera file; JPEG or PNG "
                                    "of the camera's size")
      ->check(CLI::ExistingDirectory)
      ->needs(previewOption);
  app.add_flag("--quiet", quiet, "no progress line on a terminal");
  int status = 0;
  if (!parseCommandLine(app, argc, argv, &status)) return status;
  // With a model, an option given alone meets a depth chosen per view, which
  // the view checks.
  const bool alone = (nearOption->count() > 0) != (farOption->count() > 0);
  const bool anyModel = std::any_of(cameras.begin(), cameras.end(), isCameraModel);
  if (!(std::isfinite(zNear) && std::isfinite(zFar) && zNear > 0 && zFar > 0 &&
        (zNear < zFar || (alone && anyModel)))) {
    return usageError("--near and --far must be finite with 0 < near < far: " + std::to_string(zNear) + " " +
                      std::to_string(zFar));
  }
  const bool writeMaps = formatName != "none";
  CIdMapFormat format = CIdMapFormat::kMat;
  if (writeMaps) idMapFormatNamed(formatName, &format);
  const bool table = !tablePath.empty();
  if (!writeMaps && !table && !preview) {
    return usageError("--format none writes nothing without --visibility FILE or --preview");
  }
  CTableFormat tableFormat = CTableFormat::kNpz;
  if (table && !tableFormatOf(tablePath, &tableFormat)) {
    return usageError("--visibility FILE must end in .npz or .mat: " + tablePath);
  }
  if (compress && (!writeMaps || format != CIdMapFormat::kMat)) return usageError("--compress applies to --format mat only");
  if (depth && (!writeMaps || !idMapFormatHoldsDepth(format))) return usageError("--depth applies to --format mat and npy only");

  uint32_t shardK = 0, shardN = 1;
  if (!shard.empty() && !parseShard(shard, &shardK, &shardN)) {
    return usageError("--shard must be K/N with 0 <= K < N: " + shard);
  }

  // Models expand to their images; one output per view, decided before
  // anything renders.
  std::vector<CView> views;
  std::vector<std::string> notes;
  std::string error;
  if (!expandCameras(cameras, ignoreDistortion ? CDistortion::kIgnore : CDistortion::kRender, &views, &notes, &error)) {
    reportFailure("facetrix-render", error);
    return 1;
  }
  // This task's share of the views.
  std::vector<size_t> mine;
  for (size_t v = shardK; v < views.size(); v += shardN) mine.push_back(v);
  // When every view of this task gets a worker of its own, each worker's
  // one view is its first, in which the off-screen library and the
  // worker's threads touch tens of megabytes of fresh memory: there, heaps
  // on huge pages (see HugeHeaps.h) took a fifth to a quarter off a run of
  // one view, and the program is started again for them before it prints
  // or opens anything. With more views than workers, a worker's later
  // views reuse its memory, and the rounding of heaps to huge pages would
  // cost more memory, summed over the workers (64 views of a
  // 3.3-million-face mesh on 15 workers: 5% more), than the 2% of time it
  // saves.
  if (!mine.empty() && mine.size() <= threads) relaunchWithHugeHeaps(argv);
  for (const std::string& note : notes) std::fprintf(stderr, "facetrix-render: %s\n", note.c_str());
  std::vector<std::string> outputs;
  std::map<std::string, std::string> taken, named;
  if (table) taken.emplace(tablePath, "--visibility");
  for (const CView& view : views) {
    const std::string out = outDir + "/" + view.stem + "." + (writeMaps ? idMapExtension(format) : "");
    outputs.push_back(out);
    if (preview) {
      const std::string pictureOut = previewPath(outDir, view.stem);
      const auto found = taken.emplace(pictureOut, view.label);
      if (!found.second) {
        return usageError(found.first->second + " and " + view.label + " would both write " + pictureOut);
      }
    }
    if (!writeMaps) {
      // The names of the table's columns must tell the views apart.
      const auto found = named.emplace(view.stem, view.label);
      if (!found.second) {
        return usageError(found.first->second + " and " + view.label + " would both be named " + view.stem +
                          " in the table");
      }
      continue;
    }
    const auto found = taken.emplace(out, view.label);
    if (!found.second) return usageError(found.first->second + " and " + view.label + " would both write " + out);
    const std::string depthOut = depthMapPath(out, format);
    if (depth && depthOut != out) {
      const auto alsoFound = taken.emplace(depthOut, view.label);
      if (!alsoFound.second) {
        return usageError(alsoFound.first->second + " and " + view.label + " would both write " + depthOut);
      }
    }
  }

  // Loaded once here, before the mesh is read (a broken install fails at
  // once) and before the workers are forked, which share it; so is the
  // MAT-file writer, for MAT-files alone.
  CGlRenderer renderer;
  if (!renderer.loadForTool(&error) || (writeMaps && format == CIdMapFormat::kMat && !loadMatWriter(&error))) {
    reportFailure("facetrix-render", error);
    return 1;
  }

  // The library's limit, asked for in a child while the mesh is read: the
  // workers are forked from this process, which must never hold an
  // off-screen context itself.
  CChild probe;
  probe.start([&renderer] {
    int32_t size[2] = {0, 0};
    return renderer.largestImageSize(&size[0], &size[1]) ? std::string(reinterpret_cast<char*>(size), sizeof size)
                                                         : std::string();
  });

  // The mesh lives until the process exits and is never freed: freeing a
  // large mesh face by face after the last view (3.3 million blocks: a
  // tenth of a second) would only delay the exit, which gives back the
  // whole address space at once.
  static CMesh* const kept = new CMesh;
  CMesh& mesh = *kept;
  growHeapsInLargeSteps();
  if (!readMesh(meshFile, mesh, &error)) {
    reportFailure("facetrix-render", error);
    return 1;
  }
  // The index of its faces, built once here and shared by every worker.
  // Without it (no memory) the views are only slower.
  CClusters clusters;
  clusters.build(mesh);
  growHeapsInSmallSteps();
  int32_t largestW = 0, largestH = 0;
  std::string limit;
  if (!probe.finish(&limit) || limit.size() != 2 * sizeof(int32_t)) {
    reportFailure("facetrix-render", "the off-screen library cannot make a context");
    return 1;
  }
  std::memcpy(&largestW, limit.data(), sizeof largestW);
  std::memcpy(&largestH, limit.data() + sizeof largestW, sizeof largestH);

  // IDs are exact; a PNG needs its alpha byte for IDs past 24 bits, and
  // then every view of the mesh gets it.
  CMapFileOptions fileOptions;
  fileOptions.compress = compress;
  fileOptions.pngAlpha = uint64_t(mesh.faces.size()) + mesh.edges.size() + mesh.vertices.size() > 0xFFFFFFu;

  // The table: one column per view of this task, in order, streamed to
  // its file as the workers hand back their counts.
  CVisibilityTable visibility;
  bool tableOk = table;
  const uint64_t rows = uint64_t(mesh.faces.size()) + mesh.edges.size() + mesh.vertices.size();
  if (table) {
    std::vector<std::string> names;
    for (size_t v : mine) names.push_back(views[v].stem);
    if (!visibility.begin(tablePath, rows, names, &error)) {
      reportFailure("facetrix-render", error);
      return 1;
    }
  }

  Console console(!quiet && ::isatty(2));
  const size_t total = mine.size();
  size_t done = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Each worker's photo and preview picture, their buffers reused view
  // after view.
  CRgbImage photo, picture;
  const unsigned count = unsigned(std::min<size_t>(threads, total));
  // The jobs: each view whole, except the last few of a run of more views
  // than workers, which are each cut into bands of rows (see RowBands.h),
  // one job a band. Views take about as long each, but their times spread,
  // and the workers that finish first would wait idle for the last whole
  // views: bands of those share them out, at the cost of the work each part
  // repeats (a third of a 3.3-million-face view at 1280 x 960 costs about a
  // ninth of the view beyond its share; 64 such views on 15 workers took
  // 0.955 to 0.966 times as long with their last 5 in bands). The parts of a
  // view gather its maps in shared memory (see ViewParts.h), and the one
  // that ends last writes its files, as a worker writes a whole view's.
  // Distorted cameras are drawn whole.
  struct Job {
    size_t view;  // index into mine
    int part;
    int parts;
  };
  constexpr int kBands = 3;
  std::vector<Job> jobList;
  std::vector<std::unique_ptr<CViewParts>> inParts(total);
  std::vector<int> partsLeft(total, 1);
  std::vector<bool> viewFailed(total, false);
  const size_t banded =
      count >= 2 && total > count ? std::min<size_t>((count + kBands - 1) / kBands, total - count) : 0;
  for (size_t i = 0; i < total; ++i) {
    if (i >= total - banded && !views[mine[i]].distorted) {
      // Without shared memory, the view is drawn whole.
      auto shared = std::make_unique<CViewParts>();
      std::string unshared;
      if (shared->create(kBands, &unshared)) {
        inParts[i] = std::move(shared);
        partsLeft[i] = kBands;
        for (int p = 0; p < kBands; ++p) jobList.push_back(Job{i, p, kBands});
        continue;
      }
    }
    jobList.push_back(Job{i, 0, 1});
  }
  // Job j: set up its view's camera, render the view or its band, write the
  // view's files (for a band, when it is the view's last part to end), hand
  // back its counts. Returns why it failed, or nothing.
  auto renderView = [&](size_t j) -> std::string {
    const Job job = jobList[j];
    const size_t i = job.view;
    renderer.setRenderThreads(viewThreads(j, jobList.size(), count));
    // A part says that it is done however it ends, failed unless it says so
    // itself.
    struct PartDone {
      CViewParts* shared;
      bool said = false;
      ~PartDone() {
        bool anyFailed = false;
        if (shared != nullptr && !said) shared->done(true, &anyFailed);
      }
    } partDone{inParts[i].get()};
    // For a part: hands its band over and says it is done; whether it is the
    // view's last, with no part failed, and so writes the view.
    auto lastOfParts = [&](const uint32_t* partIds, const float* partDepth, int32_t width, int32_t height,
                           int32_t first, int32_t rows, std::string* why) {
      partDone.said = true;
      return partDone.shared->addPart(partIds, partDepth, depth, width, height, first, rows, why);
    };
    CFacetrix f;  // this view's own record over the shared mesh
    f.level = level;
    f.mesh = &mesh;
    f.clusters = &clusters;
    f.lineWidth = lineWidth;
    f.pointSize = pointSize;
    const size_t v = mine[i];
    const CView& view = views[v];
    std::string why;
    if (view.fromModel) {
      f.width = view.width;
      f.height = view.height;
      std::memcpy(f.P, view.P, sizeof f.P);
    } else if (!f.readCamera(view.cameraFile.c_str(), &why)) {
      why = why.substr(view.cameraFile.size() + 2);  // readCamera names the file itself
    }
    // The camera describes the whole image, and so does the photo under a
    // preview.
    const int32_t imageWidth = f.width, imageHeight = f.height;
    if (why.empty()) {
      // The map at --level covers the image in blocks of 2^level x 2^level
      // pixels.
      f.width = levelSize(f.width, level);
      f.height = levelSize(f.height, level);
      // Model cameras get their depth range from the mesh unless given.
      const CDepthRange fromMesh = view.fromModel ? meshDepthRange(mesh, f.P) : CDepthRange{zNear, zFar};
      f.zNear = nearOption->count() > 0 ? zNear : fromMesh.zNear;
      f.zFar = farOption->count() > 0 ? zFar : fromMesh.zFar;
    }
    if (!why.empty()) {
      // from readCamera
    } else if (!(f.zNear < f.zFar)) {
      why = "the depth range " + depthRangeText(CDepthRange{f.zNear, f.zFar}) + " is empty; set --near and --far";
    } else if (f.width < 1 || f.height < 1 || f.width > largestW || f.height > largestH) {
      why = "image size " + std::to_string(f.width) + " " + std::to_string(f.height) + " is not from 1 1 to " +
            std::to_string(largestW) + " " + std::to_string(largestH) +
            (level > 0 ? " (the map's size at --level " + std::to_string(level) + ")" : "");
    } else if (std::string photoFile;
               !overDir.empty() && !(photoPath(overDir, view, &photoFile, &why) &&
                                     readPhoto(photoFile, imageWidth, imageHeight, &photo, &why))) {
      // The photo is read before anything renders or is written: a view
      // whose photo is wrong writes nothing.
    } else {
      // Said once for a view in parts, by its first.
      const std::string clipped =
          job.part == 0 ? depthWarning(mesh, f.P, CDepthRange{f.zNear, f.zFar}, &clusters) : std::string();
      if (!clipped.empty()) console.warning(view.label + ": " + clipped);
      uint32_t* ids = nullptr;
      float* depthMap = nullptr;
      std::string failure;
      // A pinhole camera's maps are the module's, released by it; a
      // distorted camera's are rendered through its lens view and are ours.
      CRenderMaps lensMaps;
      bool rendered = false;
      int32_t bandFirst = 0, bandRows = 0;
      if (view.distorted) {
        // The worker's mesh is its own copy: warped in place for the view,
        // and put back before the next.
        CLensView lens;
        rendered = lens.warpInPlace(mesh, view.camera, level, f.zNear, f.zFar, lineWidth, pointSize, &why) &&
                   renderLensView(renderer, lens, depth, &lensMaps, &why, &failure);
        ids = lensMaps.ids.get();
        depthMap = lensMaps.depth.get();
      } else if (job.parts > 1) {
        const std::vector<int32_t> cut = rowBands(f, job.parts);
        bandFirst = cut[size_t(job.part)];
        bandRows = cut[size_t(job.part) + 1] - bandFirst;
        rendered = true;
        if (bandRows > 0) {
          renderer.setRenderRows(bandFirst, bandRows);
          rendered = renderer.renderMaps(f, depth, &ids, &depthMap, &failure);
          renderer.setRenderRows(0, 0);
        }
      } else {
        rendered = renderer.renderMaps(f, depth, &ids, &depthMap, &failure);
      }
      const auto releaseIds = [&renderer, &view](uint32_t* p) {
        if (!view.distorted) renderer.release(p);
      };
      const auto releaseDepth = [&renderer, &view](float* p) {
        if (!view.distorted) renderer.releaseDepth(p);
      };
      const std::unique_ptr<uint32_t[], decltype(releaseIds)> heldIds(ids, releaseIds);
      const std::unique_ptr<float[], decltype(releaseDepth)> heldDepth(depthMap, releaseDepth);
      if (!rendered && !why.empty()) {
        // The view itself cannot be rendered (why says so).
      } else if (!rendered) {
        // The module's message is a whole line ("render failed!: ..."),
        // printed where the library would have printed it.
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        why = "cannot render (see the line above)";
      } else if (partDone.shared != nullptr &&
                 !lastOfParts(ids, depthMap, f.width, f.height, bandFirst, bandRows, &why)) {
        // Not the view's last part, or the view failed: its last part (or
        // the failed one) speaks for the view.
      } else {
        if (partDone.shared != nullptr) {
          ids = partDone.shared->ids;
          depthMap = partDone.shared->depth;
        }
        CMapFileOptions options = fileOptions;
        options.depth = depthMap;
        // On failure, why names the output.
        if (writeMaps) writeMapFiles(outputs[v], format, ids, f.width, f.height, options, &why);
        if (why.empty() && preview) {
          writePreview(previewPath(outDir, view.stem), ids, f.width, f.height, level,
                       overDir.empty() ? nullptr : &photo, &picture, &why);
        }
        if (why.empty() && table) {
          // The map is written, so it may be reordered while counted; the
          // counts go to the parent as they come, already in the table's
          // bytes (one block a message), so that the parent only places them.
          std::string blocks;
          bool packed = true;
          auto take = [&](const CIdCount* records, size_t size) {
            for (size_t at = 0; at < size; at += kPackedRecords) {
              blocks.clear();
              uint64_t badRow = 0;
              packed = packCounts(tableFormat, rows, records + at, std::min(kPackedRecords, size - at), &blocks, &badRow);
              if (!packed || !handBack(blocks.data(), blocks.size())) return false;
            }
            return true;
          };
          if (!countIds(ids, size_t(f.width) * size_t(f.height), take)) {
            why = packed ? "cannot hand back its counts" : "its counts are out of order or range";
          }
        }
        if (partDone.shared != nullptr) partDone.shared->release();
      }
    }
    return why;
  };
  // Views run in worker processes forked now, sharing the mesh: threads of
  // one process would serialise on its address-space lock.
  CWorkerJobs jobs;
  jobs.run = renderView;
  // A failed view means no table; a table that cannot be written is one
  // failure line, and the views go on.
  auto tableFailed = [&](const std::string& why) {
    tableOk = false;
    visibility.abandon();
    console.failure(why);
  };
  // A view is done when its last job is; it failed when any of its jobs
  // did, said once (its parts mostly fail alike).
  jobs.finished = [&](size_t j, const std::string& why) {
    const size_t i = jobList[j].view;
    if (!why.empty() && !viewFailed[i]) {
      viewFailed[i] = true;
      ++failed;
      console.failure(views[mine[i]].label + ": " + why);
      if (tableOk) {
        tableOk = false;
        visibility.abandon();
      }
    }
    if (--partsLeft[i] > 0) return;
    if (!viewFailed[i] && tableOk) {
      std::string tableWhy;
      if (!visibility.endColumn(i, &tableWhy)) tableFailed(tableWhy);
    }
    console.progress(++done, total, elapsed());
  };
  jobs.received = [&](size_t j, const char* data, size_t size) {
    std::string tableWhy;
    if (tableOk && !visibility.addPacked(jobList[j].view, data, size, &tableWhy)) tableFailed(tableWhy);
  };
  jobs.text = [&](const std::string& line) { console.text(line); };
  // A worker killed while writing leaves its new files beside the view's
  // outputs (the ID map's and the depth map's share one folder).
  jobs.lost = [&](size_t j, pid_t worker) {
    const std::string& path = outputs[mine[jobList[j].view]];
    const size_t slash = path.rfind('/');
    removeTempFilesOf(slash == std::string::npos ? "." : path.substr(0, slash + 1), worker);
  };
  runInWorkers(jobList.size(), count, jobs, [&console, &renderer, count] {
    console.inWorker();
    setUpWorker(renderer, count);
  });
  if (table && failed > 0) {
    console.failure(tablePath + ": not written, as " + std::to_string(failed) + " of " + std::to_string(total) +
                    " views failed");
    return 1;
  }
  if (tableOk && !visibility.finish(&error)) {
    console.failure(error);
    return 1;
  }
  return failed || (table && !tableOk) ? 1 : 0;
}
