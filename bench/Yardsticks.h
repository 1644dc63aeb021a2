// The plain iostream versions of the PLY reader and the script output, kept
// as yardsticks: the benchmark measures the tool against them, and a test
// requires both to give identical records and bytes.

#ifndef FACETRIX_BENCH_YARDSTICKS_H_
#define FACETRIX_BENCH_YARDSTICKS_H_

#include <cstdint>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>

#include "Mesh.h"

// Reads the PLY dialect with `std::ifstream >>`, appending to `mesh`.
// Returns false when a read fails; then the mesh may hold part of the file.
inline bool readPLYWithStreams(const char* path, CMesh& mesh) {
  std::ifstream in(path);
  if (!in) return false;
  std::string word;
  auto skipLines = [&](int n) {
    for (int i = 0; i < n; ++i) in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  };
  int V = 0, F = 0, E = 0;
  skipLines(3);
  in >> word >> word >> V;
  skipLines(4);
  in >> word >> word >> F;
  skipLines(2);
  in >> word >> word >> E;
  skipLines(4);
  for (int i = 0; i < V && in; ++i) {
    CVertex v;
    if (in >> v.x >> v.y >> v.z) mesh.vertices.push_back(v);
  }
  for (int i = 0; i < F && in; ++i) {
    int n = 0;
    if (!(in >> n) || n < 0) return false;
    CFace face;
    face.vertex_index.resize(size_t(n));
    for (int k = 0; k < n; ++k) in >> face.vertex_index[size_t(k)];
    if (in) mesh.faces.push_back(face);
  }
  for (int i = 0; i < E && in; ++i) {
    CEdge e;
    if (in >> e.vertex1 >> e.vertex2) mesh.edges.push_back(e);
  }
  return !in.fail();
}

// Writes the script's matrix part with `<<` and `std::endl`.
inline void writeIDMapScriptWithStreams(std::ostream& out, const uint32_t* idMap, int32_t width,
                                        int32_t height) {
  out << "result = [" << std::endl;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) out << idMap[size_t(r) * size_t(width) + size_t(c)] << ' ';
    out << std::endl;
  }
  out << "];" << std::endl
      << "close all" << std::endl
      << "imagesc(result)" << std::endl
      << "axis equal" << std::endl
      << "axis tight" << std::endl
      << "max(max(result))" << std::endl;
}

#endif  // FACETRIX_BENCH_YARDSTICKS_H_
