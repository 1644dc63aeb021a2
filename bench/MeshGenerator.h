// Deterministic meshes and cameras for the benchmark and the tests: a torus
// tilted towards a camera, as a grid of quads or triangles, with some of the
// grid lines as edges. Its outer faces wind counter-clockwise seen from
// outside, so those facing the camera are drawn and the rest are culled.

#ifndef FACETRIX_BENCH_MESHGENERATOR_H_
#define FACETRIX_BENCH_MESHGENERATOR_H_

#include <cmath>
#include <cstdint>
#include <string>

#include "Facetrix.h"
#include "Mesh.h"

// A torus of rings x segments grid cells around (0, 0, 4): each cell one
// quad, or two triangles when `triangles`; every `edgeStride`-th ring line
// becomes edges (0 for none). Faces: rings * segments, twice that with
// triangles.
inline CMesh makeTorus(int rings, int segments, bool triangles, int edgeStride) {
  CMesh mesh;
  const double R = 1.0, r = 0.4, tilt = 0.5;
  const double pi = 3.14159265358979323846;
  mesh.vertices.reserve(size_t(rings) * segments);
  for (int i = 0; i < rings; ++i) {
    const double a = 2 * pi * i / rings;
    for (int j = 0; j < segments; ++j) {
      const double b = 2 * pi * j / segments;
      const double x = (R + r * std::cos(b)) * std::cos(a);
      const double y = (R + r * std::cos(b)) * std::sin(a);
      const double z = r * std::sin(b);
      // Tilt about the x axis so that the hole shows, then move away.
      const double yt = y * std::cos(tilt) - z * std::sin(tilt);
      const double zt = y * std::sin(tilt) + z * std::cos(tilt);
      mesh.vertices.push_back(CVertex{float(x), float(yt), float(zt + 4.0)});
    }
  }
  auto at = [&](int i, int j) { return uint32_t((i % rings) * segments + (j % segments)); };
  mesh.faces.reserve(size_t(rings) * segments * (triangles ? 2 : 1));
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      const uint32_t q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      if (triangles) {
        mesh.faces.push_back(CFace{{q[0], q[1], q[2]}});
        mesh.faces.push_back(CFace{{q[0], q[2], q[3]}});
      } else {
        mesh.faces.push_back(CFace{{q[0], q[1], q[2], q[3]}});
      }
    }
  }
  for (int i = 0; edgeStride > 0 && i < rings; i += edgeStride) {
    for (int j = 0; j < segments; ++j) {
      mesh.edges.push_back(CEdge{int32_t(at(i, j)), int32_t(at(i, j + 1))});
    }
  }
  return mesh;
}

// The camera file text for a width x height view of the torus.
inline std::string torusCamera(int width, int height) {
  const double f = 0.9 * width;
  return std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(f) + " 0 " +
         std::to_string((width - 1) / 2.0) + " 0\n0 " + std::to_string(f) + " " +
         std::to_string((height - 1) / 2.0) + " 0\n0 0 1 0\n";
}

// A record with the command line's settings for that camera.
inline CFacetrix torusRecord(const CMesh& mesh, int width, int height) {
  CFacetrix f;
  f.width = width;
  f.height = height;
  f.zNear = 1.0f;
  f.zFar = 100.0f;
  f.level = 0;
  f.mesh = &mesh;
  f.lineWidth = 1;
  f.pointSize = 1;
  const double fl = 0.9 * width;
  const double P[3][4] = {{fl, 0, (width - 1) / 2.0, 0}, {0, fl, (height - 1) / 2.0, 0}, {0, 0, 1, 0}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) f.P[r][c] = P[r][c];
  }
  return f;
}

#endif  // FACETRIX_BENCH_MESHGENERATOR_H_
