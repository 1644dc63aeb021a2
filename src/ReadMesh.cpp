#include "ReadMesh.h"

#ifdef FACETRIX_WITH_IMPORT
#include "Import.h"
#endif

bool readMesh(const std::string& path, CMesh& mesh, std::string* error) {
  mesh = CMesh();
  if (mesh.readPLY(path.c_str(), error)) return true;
#ifdef FACETRIX_WITH_IMPORT
  const size_t dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
  if (inOtherLayout(path.c_str()) || (extension != ".ply" && extension != ".PLY")) {
    mesh = CMesh();
    std::string why;
    if (importMesh(path.c_str(), mesh, &why)) return true;
    if (error) *error = path + ": " + why;
  }
#endif
  return false;
}
