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

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Edges.h"
#include "Facetrix.h"
#include "Import.h"
#include "Mesh.h"

namespace {

const char* const kUsage = "usage: facetrix-convert INPUT OUTPUT.ply [--edges all|boundary]";

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

// Writes `mesh` to a new file next to `output` and renames it over
// `output` once it is complete and closed; on failure removes it and leaves
// `output` as it was.
bool replaceFile(const CMesh& mesh, const std::string& output, std::string* error) {
  const size_t slash = output.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : output.substr(0, slash + 1);
  std::string pattern = dir + (slash == std::string::npos ? "/" : "") + ".facetrix-convert-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    *error = output + ": cannot create a file beside it: " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the mode a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  std::string why;
  if (!mesh.writePLY(pattern.c_str(), &why)) {
    ::unlink(pattern.c_str());
    *error = output + ": " + why.substr(why.find(": ") + 2);
    return false;
  }
  if (::rename(pattern.c_str(), output.c_str()) != 0) {
    *error = output + ": cannot replace: " + std::strerror(errno);
    ::unlink(pattern.c_str());
    return false;
  }
  return true;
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
  if (!importMesh(input.c_str(), mesh, &why)) {
    reportFailure("facetrix-convert", input + ": " + why);
    return 1;
  }
  if (edges) mesh.edges = faceEdges(mesh, boundaryOnly);
  if (!replaceFile(mesh, output, &why)) {
    reportFailure("facetrix-convert", input + ": " + why);
    return 1;
  }
  std::fprintf(stderr, "facetrix-convert: %s: %zu vertices, %zu faces, %zu edges\n", output.c_str(),
               mesh.vertices.size(), mesh.faces.size(), mesh.edges.size());
  return 0;
}
