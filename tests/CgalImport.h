// The reference the native mesh readers are tested against: importMesh
// reads PLY of any layout, OBJ, OFF and STL through CGAL's polygon-soup
// reader, as the tools did before they read these formats themselves,
// chosen by the file name's extension in any case. Vertex k and face i of
// the file are vertex k and face i of the mesh, and polygons stay whole.
// STL stores every triangle's corners on their own; the reader merges equal
// positions into one vertex.
//
// The file is parsed by CGAL's polygon-soup reader, which is not safe on
// untrusted input (it can crash, read out of bounds, run forever or exhaust
// memory on a malformed file). So the parsing happens in a child process:
// importMesh forks, the child parses under limits on its address space
// (left off in builds with AddressSanitizer, whose shadow memory does not
// fit under one), CPU time and output size, while the parent kills it when
// its resident memory passes the same bound or it outlives a wall-clock
// allowance. The child writes the mesh in the facetrix PLY dialect to an
// anonymous in-memory file and exits; the parent reads that file back with
// CMesh::readPLY, which checks every count and index. Whatever the reader
// prints goes nowhere; its exceptions end in the child.
//
// Because it forks, call importMesh from a single-threaded program (or
// before starting threads). No tool links it.

#ifndef FACETRIX_TESTS_CGALIMPORT_H_
#define FACETRIX_TESTS_CGALIMPORT_H_

#include <cstdint>
#include <string>

#include "Mesh.h"

// Limits for the child that parses a file of `size` bytes: address space
// and resident memory `memoryFloor + memoryPerByte * size` bytes, CPU time `cpuFloor +
// cpuPerMiB * size / 2^20` seconds (and three times that plus 5 s of wall
// clock), output `outputFloor + outputPerByte * size` bytes.
class CImportLimits {
 public:
  uint64_t memoryFloor = 512ull << 20;
  uint64_t memoryPerByte = 48;
  double cpuFloor = 10;
  double cpuPerMiB = 1;
  uint64_t outputFloor = 64ull << 20;
  uint64_t outputPerByte = 32;
};

// Reads `fileName` into `mesh` (which is cleared first). Returns true on
// success: at least one vertex was read, every face index names a vertex,
// and the counts fit the mesh model. On failure returns false, leaves `mesh`
// empty and, when `error` is not null, stores one line saying why, without
// the file name, for example "cannot open: No such file or directory",
// "unknown extension \".xyz\" (expected .ply, .obj, .off or .stl)", "the OFF
// reader failed (the file is malformed or truncated)", "face 0 names vertex
// 99, but the file has 3 vertices", "the reader ran out of memory (limit
// 512 MiB)", "the reader used up its 11 s of CPU time", "the reader crashed
// (Segmentation fault)".
bool importMesh(const char* fileName, CMesh& mesh, std::string* error = nullptr,
                const CImportLimits& limits = CImportLimits());

#endif  // FACETRIX_TESTS_CGALIMPORT_H_
