// readMesh reads a mesh file the way every facetrix tool and binding does,
// by one rule:
//
//   1. A file whose first 13 lines are facetrix's own PLY header (Mesh.h;
//      any counts, any comment on line 3), or that ends within lines that
//      match it, is read by CMesh::readPLY, whatever its name.
//   2. Any other file is read by the reader for the format its name's
//      extension gives, in any case: .ply, .obj, .off or .stl
//      (MeshFormats.h).
//   3. Anything else is a failure.
//
// So a file is never read by a reader that merely happens to accept some of
// its lines: an OFF or OBJ file is never taken for the own layout.

#ifndef FACETRIX_READMESH_H_
#define FACETRIX_READMESH_H_

#include <string>

#include "Mesh.h"

// Replaces `mesh` with the mesh in `path`. Returns true when the whole file
// was read. On failure returns false, leaves `mesh` empty and, when `error`
// is not null, stores one line there that starts with the path, for example
// "mesh.obj: line 7: expected a vertex index", "mesh.off: the file holds no
// vertices", "mesh.xyz: unknown extension \".xyz\" (expected .ply, .obj,
// .off or .stl)". A file in another format must hold at least one vertex.
// Large files are parsed on several threads (see setReadThreads in
// Mesh.h), all of which have ended when readMesh returns.
bool readMesh(const std::string& path, CMesh& mesh, std::string* error);

#endif  // FACETRIX_READMESH_H_
