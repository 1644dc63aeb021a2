// facetrix-convert: reads a mesh in a common format (PLY of any layout,
// OBJ, OFF, STL) and writes it in the PLY dialect that facetrix reads,
// keeping vertex and face order, so that facetrix's IDs name the file's own
// faces and vertices.
//
//   facetrix-convert [--edges all|boundary] INPUT OUTPUT.ply
//
// The option may come anywhere on the line (see --help, parsed by CLI11).
// Prints one line with the counts written on standard error. Exit status:
// 0 when OUTPUT was written, or after --help or --version; 1 when INPUT
// cannot be read or OUTPUT cannot be written (one line "facetrix-convert
// failed!: INPUT: why"; an existing OUTPUT is then unchanged); 2 for a
// wrong command line (one line, see Usage.h).

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "Edges.h"
#include "Facetrix.h"
#include "HeapSteps.h"
#include "Mesh.h"
#include "ReadMesh.h"
#include "Replace.h"
#include "Usage.h"

int main(int argc, char** argv) {
  CLI::App app{"Converts the mesh in INPUT (PLY of any layout, OBJ, OFF or STL) into OUTPUT.ply in the PLY "
               "layout facetrix(1) reads, keeping the order of vertices and faces, so that facetrix's IDs name "
               "INPUT's own faces and vertices; prints the counts written on standard error.",
               "facetrix-convert"};
  std::string input, output, which;
  app.add_option("INPUT", input, "the mesh to read: .ply (ASCII or binary, any layout), .obj, .off or .stl")
      ->required();
  app.add_option("OUTPUT.ply", output, "the PLY file to write, replaced only once complete")->required();
  app.add_option("--edges", which, "replace the file's edges with every edge of the faces (all) or with those "
                                   "that exactly one face has (boundary); without it, the file's own edges (PLY) "
                                   "or none")
      ->check(CLI::IsMember({"all", "boundary"}));
  int status = 0;
  if (!parseCommandLine(app, argc, argv, &status)) return status;
  const bool edges = !which.empty(), boundaryOnly = which == "boundary";

  CMesh mesh;
  std::string why;
  growHeapsInLargeSteps();
  const bool read = readMesh(input, mesh, &why);
  growHeapsInSmallSteps();
  if (!read) {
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
