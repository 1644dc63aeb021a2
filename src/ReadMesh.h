// readMesh reads a mesh file as the tools do: the facetrix PLY dialect
// directly, and, where the import unit is built (FACETRIX_WITH_IMPORT),
// PLY of other layouts, OBJ, OFF and STL through its sandboxed reader.

#ifndef FACETRIX_READMESH_H_
#define FACETRIX_READMESH_H_

#include <string>

#include "Mesh.h"

// Replaces `mesh` with the mesh in `path`. Returns false with one line in
// `error` (when not null) naming the file, and `mesh` empty, on failure.
// Reading another format forks (see Import.h): call it before starting
// threads that hold locks the child would need.
bool readMesh(const std::string& path, CMesh& mesh, std::string* error);

#endif  // FACETRIX_READMESH_H_
