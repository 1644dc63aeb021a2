// facetrix: renders the ID map of a PLY mesh seen by a pinhole camera and
// prints it as a MATLAB-language script.
//
//   facetrix plyFileName camFileName > idmap.m
//
// It draws through libfacetrix-gl.so, found beside the executable or in
// lib/facetrix/ of its install (see GlRenderer.h), so that another libGL
// loaded into the process changes nothing.
//
// Exit status: 0 after a complete run; 1 when a file cannot be read, the
// renderer module cannot be loaded, the image cannot be rendered or the
// output cannot be written (one line on standard error says why, and the
// script is not printed); 2 when fewer than two arguments are given.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Facetrix.h"
#include "GlRenderer.h"
#include "HeapSteps.h"
#include "Mesh.h"
#include "Visibility.h"

namespace {

// Render settings fixed for the command line.
constexpr float kZNear = 1.0f;
constexpr float kZFar = 100.0f;
constexpr int32_t kLevel = 0;
constexpr int32_t kLineWidth = 1;
constexpr int32_t kPointSize = 1;

// Primitives beyond this count share colours, so their IDs repeat.
constexpr unsigned long long kDistinctIDs = 16777215ull;

void reportOutputFailure() {
  reportFailure("write", std::string("standard output: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::fputs(kScriptBanner, stdout) < 0 || std::fflush(stdout) != 0) {
    reportOutputFailure();
    return 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: facetrix plyFileName camFileName\n");
    return 2;
  }
  const char* plyFileName = argv[1];
  const char* camFileName = argv[2];

  // Loaded before the mesh is read, so that a broken install fails at once.
  CGlRenderer renderer;
  std::string error;
  if (!renderer.loadForTool(&error)) {
    reportFailure("render", error);
    return 1;
  }
  // The library's settings of this process hold in the module too (the
  // benchmark's yardstick, facetrix_plain, turns skipping off before main).
  renderer.setPrimitiveSkipping(primitiveSkipping());

  CMesh mesh;
  growHeapsInLargeSteps();
  const bool read = mesh.readPLY(plyFileName, &error);
  growHeapsInSmallSteps();
  if (!read) {
    if (inOtherLayout(plyFileName)) {
      error += " (not the 13-line facetrix PLY header; convert the file with facetrix-convert)";
    }
    reportFailure("readPLY", error);
    return 1;
  }

  CFacetrix facetrix;
  facetrix.zNear = kZNear;
  facetrix.zFar = kZFar;
  facetrix.level = kLevel;
  facetrix.mesh = &mesh;
  facetrix.lineWidth = kLineWidth;
  facetrix.pointSize = kPointSize;
  if (!facetrix.readCamera(camFileName, &error)) {
    reportFailure("readCamera", error);
    return 1;
  }

  const unsigned long long primitives = static_cast<unsigned long long>(mesh.faces.size()) +
                                        mesh.edges.size() + mesh.vertices.size();
  if (primitives > kDistinctIDs) {
    std::fprintf(stderr,
                 "facetrix: warning: %llu primitives exceed the %llu distinct IDs; "
                 "IDs repeat modulo 2^24 (facetrix-render writes exact 32-bit IDs)\n",
                 primitives, kDistinctIDs);
  }

  uint32_t* idMap = renderer.render(facetrix, &error);
  if (idMap == nullptr) {
    // The module's message is the whole line ("render failed!: ...").
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const bool written = writeIDMapScript(stdout, idMap, facetrix.width, facetrix.height);
  renderer.release(idMap);
  if (!written) {
    reportOutputFailure();
    return 1;
  }
  // Done. Leave without destroying the mesh: freeing millions of index
  // lists one by one costs a noticeable part of a big run, and the system
  // reclaims the memory at once. exit() still flushes and closes stdio.
  std::exit(0);
}
