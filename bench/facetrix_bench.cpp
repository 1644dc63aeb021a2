// Measures, side by side: readPLY against an ifstream >> reader of the same
// dialect, the script output against the same rows written with std::cout
// << and std::endl, render() alone (repeated in this process, and the first
// one in a fresh process) with and without skipping the primitives that
// leave no fragment, views per second in one thread and in one thread per
// core, and whole facetrix runs with their peak memory against the same
// command line with skipping and prefetching off (facetrix_plain). Prints a
// summary of the ratios at the end. Also readPLY of 30 million faces, and
// readPLY alone in a fresh process with its peak memory, 64 views
// written as maps against their visibility table alone, and render() of
// big images (a cube at 4096 x 4096, the largest mesh at 6000 x 4000) with
// points hidden behind the depth buffer only where they repay reading it,
// against reading it for every view.
//
// Generated meshes are cached in FACETRIX_BENCH_DATA (default: the
// bench-data directory of the build tree).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "ProcessTree.h"
#include "Visibility.h"
#include "Yardsticks.h"

namespace {

struct Workload {
  const char* name;
  int rings, segments;
  bool triangles;
  int edgeStride;
};

// 400 faces, 1 million quads, 3.3 million triangles.
const Workload kWorkloads[] = {
    {"torus-400", 20, 20, false, 4},
    {"torus-1M", 1000, 1000, false, 50},
    {"torus-3.3M", 1300, 1270, true, 50},
};
const Workload& kMillion = kWorkloads[1];
const Workload& kLargest = kWorkloads[2];
// 30 million triangles (a 1.1 GB file), for reading only.
const Workload kHuge = {"torus-30M", 5000, 3000, true, 50};
constexpr int kViewWidth = 1280, kViewHeight = 960;
constexpr int kScriptSide = 4096;

std::string dataDir() {
  const char* dir = std::getenv("FACETRIX_BENCH_DATA");
  return dir ? dir : FACETRIX_BENCH_DATA;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The workload's PLY file, generated on first use. It is written under
// another name and then renamed, so that a run killed while writing leaves
// no cut file for the next run to read.
std::string plyFile(const Workload& w) {
  const std::string path = dataDir() + "/" + w.name + ".ply";
  if (fileSize(path) <= 0) {
    ::mkdir(dataDir().c_str(), 0755);
    const CMesh mesh = makeTorus(w.rings, w.segments, w.triangles, w.edgeStride);
    const std::string part = path + ".part";
    std::string error;
    if (!mesh.writePLY(part.c_str(), &error) || std::rename(part.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.empty() ? std::strerror(errno) : error.c_str());
      std::exit(1);
    }
  }
  return path;
}

std::string cameraFile(int width, int height) {
  const std::string path =
      dataDir() + "/camera-" + std::to_string(width) + "x" + std::to_string(height) + ".txt";
  ::mkdir(dataDir().c_str(), 0755);
  std::ofstream(path) << torusCamera(width, height);
  return path;
}

const CMesh& loadedMesh(const Workload& w) {
  static std::map<std::string, CMesh> cache;
  auto it = cache.find(w.name);
  if (it == cache.end()) {
    it = cache.emplace(w.name, CMesh()).first;
    const std::string path = plyFile(w);
    std::string error;
    if (!it->second.readPLY(path.c_str(), &error)) {
      std::fprintf(stderr, "%s (delete it to generate it again)\n", error.c_str());
      std::exit(1);
    }
  }
  return it->second;
}

// Seconds per iteration of each benchmark, for the summary.
std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

template <typename Body>
void timed(benchmark::State& state, const std::string& key, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  seconds()[key] = spent.count() / double(state.iterations());
}

void perFace(benchmark::State& state, size_t faces) {
  state.counters["per_face"] =
      benchmark::Counter(double(faces), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}

void BM_ReadPLY(benchmark::State& state, const Workload* w, bool fast) {
  const std::string path = plyFile(*w);
  size_t faces = 0;
  timed(state, std::string(fast ? "read/" : "read-ifstream/") + w->name, [&] {
    CMesh mesh;
    const bool ok = fast ? mesh.readPLY(path.c_str()) : readPLYWithStreams(path.c_str(), mesh);
    if (!ok) state.SkipWithError("read failed");
    faces = mesh.faces.size();
    benchmark::DoNotOptimize(mesh.vertices.data());
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
  perFace(state, faces);
}

// A real 4096 x 4096 ID map: the million-face torus, rendered once.
const std::vector<uint32_t>& scriptIDs() {
  static std::vector<uint32_t> ids;
  if (ids.empty()) {
    const CFacetrix f = torusRecord(loadedMesh(kMillion), kScriptSide, kScriptSide);
    std::unique_ptr<uint32_t[]> map(f.render());
    if (!map) std::exit(1);
    ids.assign(map.get(), map.get() + size_t(kScriptSide) * kScriptSide);
  }
  return ids;
}

// Both outputs go to the process's standard output, pointed at /dev/null
// while the loop runs: the yardstick through std::cout as it is set up by
// default (synchronised with stdio).
void BM_Script(benchmark::State& state, bool fast) {
  const std::vector<uint32_t>& ids = scriptIDs();
  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  timed(state, fast ? "script" : "script-cout", [&] {
    if (fast) {
      writeIDMapScript(stdout, ids.data(), kScriptSide, kScriptSide);
    } else {
      writeIDMapScriptWithStreams(std::cout, ids.data(), kScriptSide, kScriptSide);
    }
  });
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(devnull);
  state.counters["pixels"] = double(ids.size());
}

// Restores skipping when a benchmark ends.
class Skipping {
 public:
  explicit Skipping(bool on) { setPrimitiveSkipping(on); }
  ~Skipping() { setPrimitiveSkipping(true); }
};

std::string renderKey(const Workload& w, int width, int height, bool skip) {
  return std::string(skip ? "render/" : "render-plain/") + w.name + "/" + std::to_string(width) + "x" +
         std::to_string(height);
}

void BM_Render(benchmark::State& state, const Workload* w, int width, int height, bool skip) {
  const CMesh& mesh = loadedMesh(*w);
  const CFacetrix f = torusRecord(mesh, width, height);
  Skipping mode(skip);
  timed(state, renderKey(*w, width, height, skip), [&] {
    std::unique_ptr<uint32_t[]> ids(f.render());
    if (!ids) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(ids.get());
  });
  perFace(state, mesh.faces.size());
}

// A cube of 8 corners and 6 quads turned so that three faces show, filling
// the middle of the torus camera's view (as the example cube does its own).
CMesh turnedCube() {
  CMesh mesh;
  const double c = std::cos(0.6), s = std::sin(0.6);
  for (int k = 0; k < 8; ++k) {
    const double x = (k & 1) ? 1 : -1, y = (k & 2) ? 1 : -1, z = (k & 4) ? 1 : -1;
    const double x1 = c * x + s * z, z1 = -s * x + c * z;  // about y
    const double y2 = c * y - s * z1, z2 = s * y + c * z1;  // about x
    mesh.vertices.push_back(CVertex{float(0.5 * x1), float(0.5 * y2), float(4 + 0.5 * z2)});
  }
  const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) mesh.faces.push_back(CFace{{q[0], q[1], q[2], q[3]}});
  mesh.edges.push_back(CEdge{0, 7});
  return mesh;
}

// Big images: render() of a cube at 4096 x 4096 and of the largest mesh at
// 6000 x 4000 and 1280 x 960, with points hidden behind the depth buffer
// only where they repay reading it (the default) against reading it for
// every view. `w` null: the cube.
void BM_RenderHiding(benchmark::State& state, const Workload* w, int width, int height, bool always) {
  static const CMesh cube = turnedCube();
  const CMesh& mesh = w == nullptr ? cube : loadedMesh(*w);
  const CFacetrix f = torusRecord(mesh, width, height);
  setAlwaysHidePoints(always);
  const std::string key = std::string(always ? "hiding-always/" : "hiding/") + (w ? w->name : "cube") + "/" +
                          std::to_string(width) + "x" + std::to_string(height);
  timed(state, key, [&] {
    std::unique_ptr<uint32_t[]> ids(f.render());
    if (!ids) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(ids.get());
  });
  setAlwaysHidePoints(false);
}

// renderMaps(): exact 32-bit IDs, with or without the depth map, against
// render()'s 24-bit IDs.
void BM_RenderMaps(benchmark::State& state, const Workload* w, bool depth) {
  const CMesh& mesh = loadedMesh(*w);
  const CFacetrix f = torusRecord(mesh, kViewWidth, kViewHeight);
  timed(state, std::string(depth ? "render-maps-depth/" : "render-maps/") + w->name, [&] {
    CRenderMaps maps;
    if (!f.renderMaps(depth, &maps)) state.SkipWithError("renderMaps failed");
    benchmark::DoNotOptimize(maps.ids.get());
  });
  perFace(state, mesh.faces.size());
}

// Views of the largest mesh per second: `threads` threads, each with its
// own record over the one mesh, render `perThread` views each.
void BM_Views(benchmark::State& state, int threads, int perThread) {
  const CMesh& mesh = loadedMesh(kLargest);
  const std::string key = "views/" + std::to_string(threads);
  timed(state, key, [&] {
    std::vector<std::thread> pool;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        const CFacetrix f = torusRecord(mesh, kViewWidth, kViewHeight);
        for (int n = 0; n < perThread; ++n) {
          std::unique_ptr<uint32_t[]> ids(f.render());
          failed += !ids;
        }
      });
    }
    for (std::thread& t : pool) t.join();
    if (failed) state.SkipWithError("render failed");
  });
  const double views = double(threads) * perThread;
  seconds()[key] = views / seconds()[key];  // kept as views per second
  state.counters["views_per_s"] = seconds()[key];
}

// The first render in a fresh process, as a run of facetrix does it (the
// off-screen library starts up and compiles its shaders then): this
// program runs itself with --first-render, which loads the mesh untimed and
// prints the seconds its one render took.
double firstRenderSeconds(const std::string& ply) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "facetrix_bench", "--first-render", ply.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  char text[64] = {0};
  const ssize_t got = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? std::atof(text) : -1;
}

int firstRenderMain(const char* ply) {
  CMesh mesh;
  if (!mesh.readPLY(ply)) return 1;
  const CFacetrix f = torusRecord(mesh, kViewWidth, kViewHeight);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<uint32_t[]> ids(f.render());
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (!ids) return 1;
  std::printf("%.6f\n", spent.count());
  return 0;
}

void BM_FirstRender(benchmark::State& state, const Workload* w) {
  const std::string ply = plyFile(*w);
  double total = 0;
  for (auto _ : state) {
    const double seconds = firstRenderSeconds(ply);
    if (seconds < 0) state.SkipWithError("render failed");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  seconds()[std::string("first-render/") + w->name] = total / double(state.iterations());
  perFace(state, loadedMesh(*w).faces.size());
}

// Bytes the run may need: the mesh records (with one heap block a face),
// the colour buffer, the ID map and one copy of the file.
double memoryBound(const Workload& w, int width, int height) {
  const CMesh& mesh = loadedMesh(w);
  double records = double(mesh.vertices.size() * sizeof(CVertex) + mesh.edges.size() * sizeof(CEdge) +
                          mesh.faces.size() * sizeof(CFace));
  for (const CFace& face : mesh.faces) records += 16.0 + 4.0 * double(face.vertex_index.size());
  return records + 8.0 * width * height + double(fileSize(plyFile(w)));
}

// Whole runs are started by a small helper process forked before any mesh
// is loaded: a child's peak memory as the kernel reports it includes the
// pages of the process it was forked from, so forking facetrix from the
// benchmark itself would count the benchmark's meshes too.
class Spawner {
 public:
  void start() {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::exit(1);
    if (::fork() == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      serve(toChild[0], fromChild[1]);
      _exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    request_ = toChild[1];
    reply_ = fromChild[0];
  }

  // Runs `exe` (facetrix or facetrix_plain) with standard output to /dev/null; returns its peak
  // resident memory in bytes, or -1 when it failed.
  double run(const std::string& exe, const std::string& ply, const std::string& cam) {
    const std::string line = exe + "\n" + ply + "\n" + cam + "\n";
    double peak = -1;
    if (::write(request_, line.data(), line.size()) != ssize_t(line.size()) ||
        ::read(reply_, &peak, sizeof peak) != ssize_t(sizeof peak)) {
      return -1;
    }
    return peak;
  }

 private:
  static void serve(int in, int out) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      // Three lines: the executable, the mesh and the camera.
      std::string words[3];
      for (std::string& word : words) {
        size_t end;
        while ((end = buffer.find('\n')) == std::string::npos) {
          const ssize_t got = ::read(in, chunk, sizeof chunk);
          if (got <= 0) return;
          buffer.append(chunk, size_t(got));
        }
        word = buffer.substr(0, end);
        buffer.erase(0, end + 1);
      }
      const std::string &exe = words[0], &ply = words[1], &cam = words[2];
      double peak = -1;
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execl(exe.c_str(), exe.c_str(), ply.c_str(), cam.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      struct rusage usage;
      if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        peak = double(usage.ru_maxrss) * 1024.0;
      }
      if (::write(out, &peak, sizeof peak) != ssize_t(sizeof peak)) return;
    }
  }

  int request_ = -1, reply_ = -1;
};

Spawner spawner;

// readPLY alone in a fresh process (this program run with --read, started
// by the spawner so that none of this process's memory counts): its seconds,
// and the peak memory of that whole process in `peak` (bytes).
std::string readSecondsFile() { return dataDir() + "/read-seconds.txt"; }

double readInChild(const std::string& ply, double& peak) {
  std::remove(readSecondsFile().c_str());
  peak = spawner.run("/proc/self/exe", "--read", ply);
  double seconds = -1;
  std::ifstream(readSecondsFile()) >> seconds;
  return peak < 0 ? -1 : seconds;
}

int readMain(const char* ply) {
  CMesh mesh;
  const auto start = std::chrono::steady_clock::now();
  if (!mesh.readPLY(ply)) return 1;
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  std::ofstream(readSecondsFile()) << spent.count();
  return 0;
}

void BM_ReadFreshProcess(benchmark::State& state, const Workload* w) {
  const std::string ply = plyFile(*w);
  double total = 0, peak = 0;
  for (auto _ : state) {
    double used = 0;
    const double seconds = readInChild(ply, used);
    if (seconds < 0) state.SkipWithError("read failed");
    state.SetIterationTime(seconds);
    total += seconds;
    peak = std::max(peak, used);
  }
  state.counters["peak_MiB"] = peak / 1048576.0;
  seconds()[std::string("read-fresh/") + w->name] = total / double(state.iterations());
  seconds()[std::string("read-peak/") + w->name] = peak;
}

unsigned cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

double runFacetrix(const std::string& ply, const std::string& cam, const char* exe = FACETRIX_EXE) {
  return spawner.run(exe, ply, cam);
}

// What the off-screen library itself holds in a run at this image size:
// the peak of a run on an empty mesh, less its colour buffer and ID map.
double libraryBaseline(const std::string& cam) {
  const std::string empty = dataDir() + "/empty.ply";
  if (fileSize(empty) <= 0 && !CMesh().writePLY(empty.c_str())) return 0;
  double least = 1e300;
  for (int i = 0; i < 3; ++i) least = std::min(least, runFacetrix(empty, cam));
  return least - 8.0 * kViewWidth * kViewHeight;
}

void BM_WholeRun(benchmark::State& state, const Workload* w, bool plain) {
  const std::string ply = plyFile(*w);
  const std::string cam = cameraFile(kViewWidth, kViewHeight);
  double peak = 0;
  const std::string tag = plain ? "-plain/" : "/";
  timed(state, std::string("run") + tag + w->name, [&] {
    const double used = runFacetrix(ply, cam, plain ? FACETRIX_PLAIN_EXE : FACETRIX_EXE);
    if (used < 0) state.SkipWithError("facetrix failed");
    peak = std::max(peak, used);
  });
  state.counters["peak_MiB"] = peak / 1048576.0;
  seconds()[std::string("peak") + tag + w->name] = peak;
  if (plain) return;
  const double bound = memoryBound(*w, kViewWidth, kViewHeight);
  const double library = libraryBaseline(cam);
  state.counters["library_MiB"] = library / 1048576.0;
  state.counters["bound_MiB"] = bound / 1048576.0;
  seconds()[std::string("library/") + w->name] = library;
  seconds()[std::string("bound/") + w->name] = bound;
}

#ifdef FACETRIX_RENDER_EXE
// Runs a command with standard output and error to /dev/null; true when it
// exits 0.
bool runQuietly(const std::vector<std::string>& words) {
  const pid_t pid = startQuietly(words);
  if (pid < 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int kPipelineViews = 64;

// 64 views of the largest mesh: one facetrix-render run with one thread per
// core (then once more with its peak PSS summed over its processes),
// against 64 facetrix runs one after another.
void BM_ManyViews(benchmark::State& state, bool tool) {
  const std::string ply = plyFile(kLargest);
  const std::string dir = dataDir() + "/views";
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::string> cameras;
  for (int v = 0; v < kPipelineViews; ++v) {
    cameras.push_back(dir + "/cam" + std::to_string(v) + ".txt");
    std::ofstream(cameras.back()) << torusCamera(kViewWidth, kViewHeight);
  }
  const std::string key = tool ? "views-render" : "views-facetrix";
  timed(state, key, [&] {
    bool ok = true;
    if (tool) {
      std::vector<std::string> args = {FACETRIX_RENDER_EXE, "--quiet", "--format", "npy", "--out-dir", dir,
                                       "--threads", std::to_string(cores()), ply};
      args.insert(args.end(), cameras.begin(), cameras.end());
      ok = runQuietly(args);
    } else {
      for (const std::string& camera : cameras) ok = ok && runQuietly({FACETRIX_EXE, ply, camera});
    }
    if (!ok) state.SkipWithError("a run failed");
  });
  state.counters["views_per_s"] = kPipelineViews / seconds()[key];
  if (tool) {
    // Once more with the peak PSS summed over the tool and its workers.
    std::vector<std::string> args = {FACETRIX_RENDER_EXE, "--quiet", "--format", "npy", "--out-dir", dir,
                                     "--threads", std::to_string(cores()), ply};
    args.insert(args.end(), cameras.begin(), cameras.end());
    const TreeRun sampled = runTrees({args}, true);
    if (!sampled.ok) state.SkipWithError("a run failed");
    state.counters["peak_PSS_MiB"] = sampled.peakPss / 1048576.0;
  }
}

constexpr int kThirtyViews = 30;

// The cameras of the 30-view benchmarks.
std::vector<std::string> thirtyCameras() {
  const std::string dir = dataDir() + "/views30";
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::string> cameras;
  for (int v = 0; v < kThirtyViews; ++v) {
    cameras.push_back(dir + "/cam" + std::to_string(v) + ".txt");
    std::ofstream(cameras.back()) << torusCamera(kViewWidth, kViewHeight);
  }
  return cameras;
}

enum class ThirtyWay { kWorkers, kOne, kProcesses };

// 30 views of the largest mesh: facetrix-render with --threads at the core
// count, with --threads 1, and, as the yardstick, one facetrix-render
// --threads 1 per core at once, each reading the mesh itself and rendering
// its share of the views. Each run is timed, then run once more with the
// peak PSS summed over all its processes sampled.
void BM_ThirtyViews(benchmark::State& state, ThirtyWay way) {
  const std::string ply = plyFile(kLargest);
  const std::vector<std::string> cameras = thirtyCameras();
  const std::string dir = dataDir() + "/views30";
  const unsigned n = cores();
  std::vector<std::vector<std::string>> commands;
  auto command = [&](unsigned threads) {
    return std::vector<std::string>{FACETRIX_RENDER_EXE, "--quiet", "--format", "npy", "--out-dir", dir,
                                    "--threads", std::to_string(threads), ply};
  };
  if (way == ThirtyWay::kProcesses) {
    for (unsigned p = 0; p < n && p < cameras.size(); ++p) {
      commands.push_back(command(1));
      for (size_t v = p; v < cameras.size(); v += n) commands.back().push_back(cameras[v]);
    }
  } else {
    commands.push_back(command(way == ThirtyWay::kWorkers ? n : 1));
    commands.back().insert(commands.back().end(), cameras.begin(), cameras.end());
  }
  const std::string key = way == ThirtyWay::kWorkers ? "views30/workers"
                          : way == ThirtyWay::kOne   ? "views30/one"
                                                     : "views30/processes";
  timed(state, key, [&] {
    if (!runTrees(commands, false).ok) state.SkipWithError("a run failed");
  });
  const TreeRun sampled = runTrees(commands, true);
  if (!sampled.ok) state.SkipWithError("a run failed");
  seconds()[key + "/pss"] = sampled.peakPss;
  state.counters["peak_PSS_MiB"] = sampled.peakPss / 1048576.0;
  state.counters["s_per_view"] = seconds()[key] / kThirtyViews;
}

// The bytes of the files in `dir` whose names end in `suffix`.
double bytesIn(const std::string& dir, const std::string& suffix) {
  double sum = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      sum += double(entry.file_size());
    }
  }
  return sum;
}

// The 64 views of ManyViews written as .npy maps, against --format none
// with the visibility table of the same views (.npz), the two runs taking
// turns so that both meet the same load on a shared machine: the time of
// each (median and range of five turns), the peak PSS summed over all
// processes (one more run of each), and the bytes written.
void BM_VisibilityTable(benchmark::State& state) {
  const std::string ply = plyFile(kLargest);
  const std::string views = dataDir() + "/views";
  ::mkdir(views.c_str(), 0755);
  std::vector<std::string> cameras;
  for (int v = 0; v < kPipelineViews; ++v) {
    cameras.push_back(views + "/cam" + std::to_string(v) + ".txt");
    std::ofstream(cameras.back()) << torusCamera(kViewWidth, kViewHeight);
  }
  const std::string mapsDir = dataDir() + "/table-maps", tableDir = dataDir() + "/table-none";
  ::mkdir(mapsDir.c_str(), 0755);
  ::mkdir(tableDir.c_str(), 0755);
  const std::string tableFile = tableDir + "/t.npz";
  auto command = [&](bool table) {
    std::vector<std::string> words = {FACETRIX_RENDER_EXE, "--quiet", "--threads", std::to_string(cores())};
    if (table) {
      words.insert(words.end(), {"--format", "none", "--visibility", tableFile});
    } else {
      words.insert(words.end(), {"--format", "npy", "--out-dir", mapsDir});
    }
    words.push_back(ply);
    words.insert(words.end(), cameras.begin(), cameras.end());
    return std::vector<std::vector<std::string>>{words};
  };
  constexpr int kTurns = 5;
  std::vector<double> maps, table;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const TreeRun a = runTrees(command(false), false), b = runTrees(command(true), false);
      if (!a.ok || !b.ok) state.SkipWithError("a run failed");
      maps.push_back(a.seconds);
      table.push_back(b.seconds);
    }
  }
  const TreeRun mapsSampled = runTrees(command(false), true), tableSampled = runTrees(command(true), true);
  if (!mapsSampled.ok || !tableSampled.ok) state.SkipWithError("a run failed");
  std::sort(maps.begin(), maps.end());
  std::sort(table.begin(), table.end());
  auto& s = seconds();
  s["table/maps"] = maps[maps.size() / 2];
  s["table/npz"] = table[table.size() / 2];
  s["table/maps-low"] = maps.front();
  s["table/maps-high"] = maps.back();
  s["table/npz-low"] = table.front();
  s["table/npz-high"] = table.back();
  s["table/maps-pss"] = mapsSampled.peakPss;
  s["table/npz-pss"] = tableSampled.peakPss;
  s["table/maps-bytes"] = bytesIn(mapsDir, ".npy");
  s["table/npz-bytes"] = bytesIn(tableDir, ".npz");
  state.counters["maps_s"] = s["table/maps"];
  state.counters["table_s"] = s["table/npz"];
  state.counters["maps_PSS_MiB"] = mapsSampled.peakPss / 1048576.0;
  state.counters["table_PSS_MiB"] = tableSampled.peakPss / 1048576.0;
}

// A 24-megapixel ID map (6000 x 4000) of the largest mesh, loaded by GNU
// Octave from the MAT-file against evaluating facetrix's script (its matrix
// part; the display lines need a window), each timed by Octave's tic and
// toc.
void BM_Octave24MP(benchmark::State& state, bool mat) {
  if (std::system("command -v octave-cli > /dev/null 2>&1") != 0) {
    state.SkipWithError("octave-cli is not installed");
    for (auto _ : state) {
    }
    return;
  }
  const std::string dir = dataDir() + "/24mp";
  ::mkdir(dir.c_str(), 0755);
  const std::string camera = dir + "/photo.txt";
  std::ofstream(camera) << torusCamera(6000, 4000);
  const std::string file = dir + (mat ? "/photo.mat" : "/photo-matrix.m");
  if (fileSize(file) <= 0) {
    runQuietly({FACETRIX_RENDER_EXE, "--quiet", "--format", mat ? "mat" : "m", "--out-dir", dir, plyFile(kLargest), camera});
    if (!mat) {
      std::ifstream in(dir + "/photo.m");
      std::ofstream out(file);
      for (std::string line; std::getline(in, line) && line != "close all";) out << line << "\n";
    }
  }
  // Timed inside Octave, without its start-up.
  const std::string timeFile = dir + "/seconds.txt";
  const std::string code = std::string("tic; ") + (mat ? "load('" + file + "');" : "source('" + file + "');") +
                           " t = toc; f = fopen('" + timeFile + "', 'w'); fprintf(f, '%.6f', t); fclose(f);";
  double total = 0;
  for (auto _ : state) {
    if (!runQuietly({"octave-cli", "--no-gui", "--norc", "--eval", code})) state.SkipWithError("octave failed");
    std::ifstream in(timeFile);
    double t = 0;
    in >> t;
    state.SetIterationTime(t);
    total += t;
  }
  seconds()[mat ? "octave-mat" : "octave-script"] = total / double(state.iterations());
}
#endif

void summary() {
  auto& s = seconds();
  auto ratio = [&](const std::string& slow, const std::string& fast) {
    return s.count(slow) && s.count(fast) && s[fast] > 0 ? s[slow] / s[fast] : 0.0;
  };
  // A line is printed only when the benchmarks it compares ran.
  std::printf("\nSummary\n");
  for (const Workload* w : {&kMillion, &kLargest}) {
    if (const double r = ratio(std::string("read-ifstream/") + w->name, std::string("read/") + w->name); r > 0) {
      std::printf("  readPLY vs ifstream, %s: %.1f x faster\n", w->name, r);
    }
  }
  for (const Workload* w : {&kLargest, &kHuge}) {
    const std::string fresh = std::string("read-fresh/") + w->name;
    if (s.count(fresh)) {
      std::printf("  readPLY of %s in a fresh process: %.3f s, peak memory %.0f MiB\n", w->name, s[fresh],
                  s[std::string("read-peak/") + w->name] / 1048576.0);
    }
  }
  if (const double r = ratio("script-cout", "script"); r > 0) {
    std::printf("  script vs cout, %d x %d: %.1f x faster\n", kScriptSide, kScriptSide, r);
  }
  const std::string view = renderKey(kLargest, kViewWidth, kViewHeight, true);
  const std::string run = std::string("run/") + kLargest.name;
  if (const double r = ratio(run, view); r > 0) {
    std::printf("  whole run / render alone, %s at %d x %d: %.2f (against the first render in a process: %.2f)\n",
                kLargest.name, kViewWidth, kViewHeight, r, ratio(run, std::string("first-render/") + kLargest.name));
  }
  if (const double r = ratio(view, renderKey(kLargest, kViewWidth, kViewHeight, false)); r > 0) {
    std::printf("  render with skipping / without, %s at %d x %d: %.2f\n", kLargest.name, kViewWidth, kViewHeight, r);
  }
  for (const char* view : {"cube/4096x4096", "torus-3.3M/6000x4000", "torus-3.3M/1280x960"}) {
    if (const double r = ratio(std::string("hiding/") + view, std::string("hiding-always/") + view); r > 0) {
      std::printf("  render, points hidden where they repay the depth buffer / always, %s: %.2f\n", view, r);
    }
  }
  if (const double r = ratio(std::string("render-maps/") + kLargest.name, view); r > 0) {
    std::printf("  exact 32-bit IDs / 24-bit render, %s at %d x %d: %.3f; with the depth map / without: %.3f\n",
                kLargest.name, kViewWidth, kViewHeight, r,
                ratio(std::string("render-maps-depth/") + kLargest.name, std::string("render-maps/") + kLargest.name));
  }
  if (const double r = ratio(run, std::string("run-plain/") + kLargest.name); r > 0) {
    std::printf("  whole run with skipping and prefetching / without, %s: %.2f\n", kLargest.name, r);
  }
  if (const double r = ratio(renderKey(kMillion, kScriptSide, kScriptSide, true),
                             renderKey(kMillion, kScriptSide, kScriptSide, false));
      r > 0) {
    std::printf("  render with skipping / without, %s at %d x %d: %.2f\n", kMillion.name, kScriptSide, kScriptSide, r);
  }
  const std::string perCore = "views/" + std::to_string(cores());
  if (s.count("views/1") && s.count(perCore)) {
    std::printf("  views per second of %s at %d x %d: %.2f in 1 thread, %.2f in %u threads (%.1f x)\n",
                kLargest.name, kViewWidth, kViewHeight, s["views/1"], s[perCore], cores(),
                s[perCore] / s["views/1"]);
  }
  if (const double r = ratio("views-facetrix", "views-render"); r > 0) {
    std::printf("  64 views of %s: facetrix-render in %u threads %.1f views/s, 64 facetrix runs %.1f views/s (%.1f x)\n",
                kLargest.name, cores(), 64 / s["views-render"], 64 / s["views-facetrix"], r);
  }
  if (s.count("views30/workers") || s.count("views30/one") || s.count("views30/processes")) {
    std::printf("  30 views of %s at %d x %d (seconds, peak PSS summed over processes):\n", kLargest.name, kViewWidth,
                kViewHeight);
    for (const char* way : {"workers", "one", "processes"}) {
      const std::string key = std::string("views30/") + way;
      if (!s.count(key)) continue;
      const char* what = std::strcmp(way, "workers") == 0 ? "facetrix-render --threads N"
                         : std::strcmp(way, "one") == 0   ? "facetrix-render --threads 1"
                                                          : "N facetrix-render --threads 1 at once";
      std::printf("    %-40s %6.2f s  %6.3f s a view  %6.0f MiB\n", what, s[key], s[key] / kThirtyViews,
                  s[key + "/pss"] / 1048576.0);
    }
    if (const double r = ratio("views30/one", "views30/workers"); r > 0) {
      std::printf("    --threads %u against --threads 1: %.1f x; against the separate processes: %.2f x\n", cores(), r,
                  ratio("views30/processes", "views30/workers"));
    }
  }
  if (const double r = ratio("table/npz", "table/maps"); r > 0) {
    std::printf("  64 views of %s at %d x %d, --threads %u (medians of 5 turns, low-high; peak PSS; bytes written):\n"
                "    --format npy                          %6.2f s (%.2f-%.2f)  %6.0f MiB  maps %8.1f MB\n"
                "    --format none --visibility t.npz      %6.2f s (%.2f-%.2f)  %6.0f MiB  table %7.1f MB\n"
                "    table / maps: time %.3f x, peak memory %.3f x, bytes %.3f x\n",
                kLargest.name, kViewWidth, kViewHeight, cores(), s["table/maps"], s["table/maps-low"],
                s["table/maps-high"], s["table/maps-pss"] / 1048576.0, s["table/maps-bytes"] / 1e6, s["table/npz"],
                s["table/npz-low"], s["table/npz-high"], s["table/npz-pss"] / 1048576.0, s["table/npz-bytes"] / 1e6, r,
                s["table/npz-pss"] / s["table/maps-pss"], s["table/npz-bytes"] / s["table/maps-bytes"]);
  }
  if (const double r = ratio("octave-script", "octave-mat"); r > 0) {
    std::printf("  Octave, 6000 x 4000 map: load of the MAT-file %.2f s, the script %.1f s (%.0f x)\n", s["octave-mat"],
                s["octave-script"], r);
  }
  const std::string plainPeak = std::string("peak-plain/") + kLargest.name;
  if (s.count(plainPeak) && s.count(std::string("peak/") + kLargest.name)) {
    const double growth = s[std::string("peak/") + kLargest.name] - s[plainPeak];
    std::printf("  peak memory with skipping - without, %s: %.1f MiB, %.1f bytes a vertex\n", kLargest.name,
                growth / 1048576.0, growth / double(loadedMesh(kLargest).vertices.size()));
  }
  const std::string peak = std::string("peak/") + kLargest.name, bound = std::string("bound/") + kLargest.name;
  if (s.count(peak)) {
    const double library = s[std::string("library/") + kLargest.name];
    std::printf("  peak memory of a run, %s: %.0f MiB, of which the off-screen library's own %.0f MiB;\n"
                "    the rest, %.0f MiB, against records + colour buffer + ID map + file: %.0f MiB\n",
                kLargest.name, s[peak] / 1048576.0, library / 1048576.0, (s[peak] - library) / 1048576.0,
                s[bound] / 1048576.0);
  }
}

// Heavy cases run a fixed number of times, which keeps the whole benchmark
// within a few minutes; light ones run as often as Google Benchmark likes.
benchmark::internal::Benchmark* steady(benchmark::internal::Benchmark* b, const Workload& w, int heavy) {
  b->Unit(benchmark::kMillisecond);
  if (w.rings * w.segments >= 1000000) b->Iterations(heavy);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--first-render") == 0) return firstRenderMain(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return readMain(argv[2]);
  spawner.start();
  for (const Workload& w : kWorkloads) {
    steady(benchmark::RegisterBenchmark((std::string("ReadPLY/") + w.name).c_str(), BM_ReadPLY, &w, true), w, 8);
    steady(benchmark::RegisterBenchmark((std::string("ReadPLY_ifstream/") + w.name).c_str(), BM_ReadPLY, &w,
                                        false),
           w, 3);
  }
  benchmark::RegisterBenchmark((std::string("ReadPLY/") + kHuge.name).c_str(), BM_ReadPLY, &kHuge, true)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  for (const Workload* w : {&kLargest, &kHuge}) {
    benchmark::RegisterBenchmark((std::string("ReadPLY_fresh_process/") + w->name).c_str(), BM_ReadFreshProcess, w)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseManualTime();
  }
  benchmark::RegisterBenchmark("Script/4096x4096", BM_Script, true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Script_cout/4096x4096", BM_Script, false)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  for (const Workload& w : kWorkloads) {
    for (bool skip : {true, false}) {
      steady(benchmark::RegisterBenchmark((std::string(skip ? "Render/" : "Render_plain/") + w.name + "/1280x960").c_str(),
                                          BM_Render, &w, kViewWidth, kViewHeight, skip),
             w, 5);
    }
    for (bool depth : {false, true}) {
      steady(benchmark::RegisterBenchmark(
                 (std::string(depth ? "RenderMaps_depth/" : "RenderMaps/") + w.name + "/1280x960").c_str(),
                 BM_RenderMaps, &w, depth),
             w, 5);
    }
    steady(benchmark::RegisterBenchmark((std::string("FirstRender/") + w.name + "/1280x960").c_str(),
                                        BM_FirstRender, &w),
           w, 5)
        ->UseManualTime();
    for (bool plain : {false, true}) {
      steady(benchmark::RegisterBenchmark((std::string(plain ? "WholeRun_plain/" : "WholeRun/") + w.name + "/1280x960").c_str(),
                                          BM_WholeRun, &w, plain),
             w, 5)
          ->UseRealTime();
    }
  }
  for (bool skip : {true, false}) {
    steady(benchmark::RegisterBenchmark((std::string(skip ? "Render/" : "Render_plain/") + kMillion.name + "/4096x4096").c_str(),
                                        BM_Render, &kMillion, kScriptSide, kScriptSide, skip),
           kMillion, 5);
  }
  for (bool always : {false, true}) {
    const char* way = always ? "RenderHidingAlways/" : "RenderHiding/";
    benchmark::RegisterBenchmark((std::string(way) + "cube/4096x4096").c_str(), BM_RenderHiding, nullptr, 4096, 4096,
                                 always)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(9);
    for (const auto& [width, height] : {std::pair{6000, 4000}, std::pair{kViewWidth, kViewHeight}}) {
      benchmark::RegisterBenchmark(
          (std::string(way) + kLargest.name + "/" + std::to_string(width) + "x" + std::to_string(height)).c_str(),
          BM_RenderHiding, &kLargest, width, height, always)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  for (unsigned threads : {1u, cores()}) {
    benchmark::RegisterBenchmark(("Views/" + std::string(kLargest.name) + "/threads:" + std::to_string(threads)).c_str(),
                                 BM_Views, int(threads), threads == 1 ? 4 : 2)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
#ifdef FACETRIX_RENDER_EXE
  for (bool tool : {true, false}) {
    benchmark::RegisterBenchmark(tool ? "ManyViews/facetrix-render/64" : "ManyViews/facetrix-runs/64", BM_ManyViews, tool)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  for (ThirtyWay way : {ThirtyWay::kWorkers, ThirtyWay::kOne, ThirtyWay::kProcesses}) {
    const char* name = way == ThirtyWay::kWorkers ? "ThirtyViews/facetrix-render/threads:cores"
                       : way == ThirtyWay::kOne   ? "ThirtyViews/facetrix-render/threads:1"
                                                  : "ThirtyViews/separate-processes";
    benchmark::RegisterBenchmark(name, BM_ThirtyViews, way)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  }
  benchmark::RegisterBenchmark("VisibilityTable/64", BM_VisibilityTable)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  for (bool mat : {true, false}) {
    benchmark::RegisterBenchmark(mat ? "Octave24MP/load-mat" : "Octave24MP/script", BM_Octave24MP, mat)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(mat ? 5 : 1)
        ->UseManualTime();
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
