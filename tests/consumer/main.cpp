// Builds a mesh in code, renders it twice with one record, saves it and
// reads it back. Prints "consumer ok" and exits 0 when all went right.

#include <facetrix/Facetrix.h>
#include <facetrix/Mesh.h>

#include <cstdio>
#include <memory>

static int failed(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return failed("usage: consumer file.ply");

  // A triangle at depth 5 for the camera P = [I | 0], corners (u*d, v*d, d)
  // outside the image, counter-clockwise on screen: it covers the pixel
  // centres with u + v < 2.6.
  CMesh mesh;
  const float d = 5;
  const float corners[3][2] = {{-10, -10}, {-10, 12.6f}, {12.6f, -10}};
  CFace triangle;
  for (const auto& uv : corners) {
    triangle.vertex_index.push_back(uint32_t(mesh.vertices.size()));
    mesh.vertices.push_back(CVertex{uv[0] * d, uv[1] * d, d});
  }
  mesh.faces.push_back(triangle);

  CFacetrix f;
  f.width = 4;
  f.height = 4;
  f.zNear = 1;
  f.zFar = 100;
  f.level = 0;
  f.mesh = &mesh;
  const double P[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) f.P[r][c] = P[r][c];
  f.lineWidth = 1;
  f.pointSize = 1;

  std::unique_ptr<uint32_t[]> ids(f.render());
  if (!ids) return failed("first render failed");
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (ids[r * 4 + c] != (r + c <= 2 ? 1u : 0u)) return failed("first ID map");

  // The same record at level 1: 2 x 2 pixels sampling the camera at
  // u, v = 0.5 and 2.5.
  f.width = 2;
  f.height = 2;
  f.level = 1;
  ids.reset(f.render());
  if (!ids) return failed("second render failed");
  if (ids[0] != 1 || ids[1] != 0 || ids[2] != 0 || ids[3] != 0) return failed("second ID map");

  if (!mesh.writePLY(argv[1])) return failed("writePLY failed");
  CMesh back;
  if (!back.readPLY(argv[1])) return failed("readPLY failed");
  if (back.vertices.size() != 3 || back.faces.size() != 1 || back.faces[0].vertex_index != triangle.vertex_index)
    return failed("the mesh read back differs");
  std::printf("consumer ok\n");
  return 0;
}
