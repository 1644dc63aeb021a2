// facetrix-convert: reads a mesh in a common format (PLY of any layout,
// OBJ, OFF, STL) and writes it in the PLY dialect that facetrix reads,
// keeping vertex and face order, so that facetrix's IDs name the file's own
// faces and vertices.
//
//   facetrix-convert INPUT OUTPUT.ply [--edges all|boundary]
//
// Prints one line with the counts written on standard error. Exit status:
// 0 when OUTPUT was written; 1 when INPUT cannot be read or OUTPUT cannot be
// written (one line "facetrix-convert failed!: INPUT: why"; an existing
// OUTPUT is then unchanged); 2 for a wrong command line.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Edges.h"
#include "Facetrix.h"
#include "Mesh.h"
#include "ReadMesh.h"
#include "Replace.h"

namespace {

const char* const kUsage = "usage: facetrix-convert INPUT OUTPUT.ply [--edges all|boundary]";

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage();
  const std::string input = argv[1], output = argv[2];
  bool edges = false, boundaryOnly = false;
  if (argc == 5) {
    if (std::strcmp(argv[3], "--edges") != 0) return usage();
    const std::string which = argv[4];
    if (which != "all" && which != "boundary") return usage();
    edges = true;
    boundaryOnly = which == "boundary";
  }

  CMesh mesh;
  std::string why;
  if (!readMesh(input, mesh, &why)) {
    reportFailure("facetrix-convert", why);
    return 1;
  }
  if (edges) mesh.edges = faceEdges(mesh, boundaryOnly);
  const bool written = replaceFile(
      output,
      [&mesh](const std::string& temp, std::string* error) {
        if (mesh.writePLY(temp.c_str(), error)) return true;
        // writePLY says "TEMP: cannot write: ..."; keep what follows the name.
        *error = temp + ": " + error->substr(error->find(": ") + 2);
        return false;
      },
      &why);
  if (!written) {
    reportFailure("facetrix-convert", input + ": " + why);
    return 1;
  }
  std::fprintf(stderr, "facetrix-convert: %s: %zu vertices, %zu faces, %zu edges\n", output.c_str(),
               mesh.vertices.size(), mesh.faces.size(), mesh.edges.size());
  return 0;
}
