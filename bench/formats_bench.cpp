// Reading the meshes other tools write, against facetrix's own layout, on
// the benchmark's 3.3-million-triangle torus: whole facetrix-render runs of
// one 1280 x 960 view from the own layout, binary PLY of either byte order
// with float normals and uchar colours, ASCII PLY of the same, OBJ, OFF and
// binary STL (wall time and peak PSS of the whole run, each run `runs`
// times: minimum, median, maximum; ratios of the medians against the own
// layout); facetrix-convert of the binary PLY; and readMesh of a
// 30-million-triangle binary PLY in a process of its own (time and peak
// memory).
//
//   formats_bench [runs]         (default 3)
//
// The files are generated on first use into FACETRIX_BENCH_DATA (default:
// the bench-data directory of the build tree), about 2.5 GB in all.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ForeignFormats.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "ProcessTree.h"
#include "ReadMesh.h"

namespace {

std::string dataDir() {
  const char* dir = std::getenv("FACETRIX_BENCH_DATA");
  return dir ? dir : FACETRIX_BENCH_DATA;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Writes `bytes` to `path` under another name first, so that a killed run
// leaves no cut file behind.
void writeFile(const std::string& path, const std::string& bytes) {
  const std::string part = path + ".part";
  std::ofstream out(part, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out || std::rename(part.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

struct Input {
  const char* name;  // file name in the data directory
  const char* what;
};

const Input kInputs[] = {
    {"torus-3.3M.own.ply", "facetrix's own layout (ASCII)"},
    {"torus-3.3M.little.ply", "binary little-endian PLY, normals, colours"},
    {"torus-3.3M.big.ply", "binary big-endian PLY, normals, colours"},
    {"torus-3.3M.ascii.ply", "ASCII PLY, normals, colours"},
    {"torus-3.3M.obj", "ASCII OBJ"},
    {"torus-3.3M.off", "OFF"},
    {"torus-3.3M.stl", "binary STL"},
};

void generate() {
  ::mkdir(dataDir().c_str(), 0755);
  bool all = true;
  for (const Input& in : kInputs) all = all && exists(dataDir() + "/" + in.name);
  if (!all) {
    std::fprintf(stderr, "generating the 3.3M-face files in %s\n", dataDir().c_str());
    CMesh mesh = makeTorus(1300, 1270, true, 0);
    std::string error;
    const std::string own = dataDir() + "/" + kInputs[0].name;
    if (!mesh.writePLY((own + ".part").c_str(), &error) || std::rename((own + ".part").c_str(), own.c_str()) != 0) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    // Every format from the coordinates the own layout holds, so that all
    // the files are the same mesh.
    mesh = CMesh();
    if (!mesh.readPLY(own.c_str(), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    writeFile(dataDir() + "/" + kInputs[1].name, plyWithExtras(mesh, PlyFlavour::kLittle));
    writeFile(dataDir() + "/" + kInputs[2].name, plyWithExtras(mesh, PlyFlavour::kBig));
    writeFile(dataDir() + "/" + kInputs[3].name, plyWithExtras(mesh, PlyFlavour::kAscii));
    writeFile(dataDir() + "/" + kInputs[4].name, objText(mesh, false));
    writeFile(dataDir() + "/" + kInputs[5].name, offText(mesh));
    writeFile(dataDir() + "/" + kInputs[6].name, stlBinary(mesh));
  }
  std::ofstream(dataDir() + "/camera-1280x960.txt") << torusCamera(1280, 960);
}

struct Figures {
  std::vector<double> seconds, pss;
  double median(std::vector<double> v) const {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  std::string text(const std::vector<double>& v, double scale, const char* unit) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.2f / %.2f / %.2f %s", s.front() * scale, median(s) * scale, s.back() * scale,
                  unit);
    return out;
  }
};

// Runs `words` `runs` times timed, and as many times more with the PSS of
// its process tree sampled.
Figures measure(const std::vector<std::string>& words, int runs) {
  Figures f;
  for (int r = 0; r < runs; ++r) {
    const TreeRun timed = runTrees({words}, false);
    const TreeRun sampled = runTrees({words}, true);
    if (!timed.ok || !sampled.ok) {
      std::fprintf(stderr, "failed: %s %s\n", words[0].c_str(), words.back().c_str());
      std::exit(1);
    }
    f.seconds.push_back(timed.seconds);
    f.pss.push_back(sampled.peakPss);
  }
  return f;
}

// readMesh of `path` in a child process: its seconds and peak resident
// memory (bytes).
void readInChild(const std::string& path, double& seconds, double& peak) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    CMesh mesh;
    std::string error;
    if (!readMesh(path, mesh, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      ::_exit(1);
    }
    ::_exit(0);  // without freeing the mesh, as the tools leave
  }
  int status = 0;
  struct rusage usage;
  ::wait4(pid, &status, 0, &usage);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peak = double(usage.ru_maxrss) * 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  generate();
  const std::string camera = dataDir() + "/camera-1280x960.txt";
  const std::string out = dataDir() + "/formats-out";
  ::mkdir(out.c_str(), 0755);

  std::printf("facetrix-render, one 1280 x 960 view of 3.3 million triangles (min / median / max of %d):\n", runs);
  double ownSeconds = 0, ownPss = 0;
  for (const Input& in : kInputs) {
    const Figures f = measure({FACETRIX_RENDER_EXE, "--quiet", "--format", "npy", "--out-dir", out,
                               dataDir() + "/" + in.name, camera},
                              runs);
    if (&in == &kInputs[0]) {
      ownSeconds = f.median(f.seconds);
      ownPss = f.median(f.pss);
    }
    std::printf("  %-44s %s, peak PSS %s  (%.2fx time, %.2fx memory)\n", in.what,
                f.text(f.seconds, 1, "s").c_str(), f.text(f.pss, 1.0 / 1048576, "MiB").c_str(),
                f.median(f.seconds) / ownSeconds, f.median(f.pss) / ownPss);
  }

  const Figures convert =
      measure({FACETRIX_CONVERT_EXE, dataDir() + "/" + kInputs[1].name, out + "/converted.ply"}, runs);
  std::printf("facetrix-convert of the binary little-endian PLY: %s, peak PSS %s\n",
              convert.text(convert.seconds, 1, "s").c_str(), convert.text(convert.pss, 1.0 / 1048576, "MiB").c_str());

  const std::string huge = dataDir() + "/torus-30M.little.ply";
  if (!exists(huge)) {
    std::fprintf(stderr, "generating the 30M-face binary PLY\n");
    writeFile(huge, plyWithExtras(makeTorus(5000, 3000, true, 0), PlyFlavour::kLittle));
  }
  std::vector<double> seconds, peaks;
  for (int r = 0; r < runs; ++r) {
    double s = 0, p = 0;
    readInChild(huge, s, p);
    seconds.push_back(s);
    peaks.push_back(p);
  }
  Figures f;
  std::printf("readMesh of a 30-million-triangle binary PLY (%.0f MB): %s, peak memory %s\n",
              double(std::ifstream(huge, std::ios::binary | std::ios::ate).tellg()) / 1e6,
              f.text(seconds, 1, "s").c_str(), f.text(peaks, 1.0 / 1048576, "MiB").c_str());
  return 0;
}
