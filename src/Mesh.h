// Mesh records and the one PLY dialect in which facetrix stores meshes.
//
// A CMesh is three growable sequences of plain value records: vertices,
// edges and polygonal faces. Edges and faces refer to vertices by their
// 0-based position in `vertices`, and the renderer numbers every record by
// its position in its own sequence, so the order of the sequences is part of
// the data. Users read and write the fields directly.
//
// The file dialect is ASCII PLY with a fixed 13-line header:
//
//   ply
//   format ascii 1.0
//   comment format for Facetrix
//   element vertex V
//   property float x
//   property float y
//   property float z
//   element face F
//   property list uchar int vertex_index
//   element edge E
//   property int vertex1
//   property int vertex2
//   end_header
//
// followed by V vertex records "x y z", F face records "n i1 ... in" and E
// edge records "vertex1 vertex2". The reader works by position, not by
// keyword: it never compares the header words, so a PLY file with any other
// layout (extra properties, other element order, binary) is misread or
// rejected. In the body, line breaks carry no meaning.

#ifndef FACETRIX_MESH_H_
#define FACETRIX_MESH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One point in world coordinates. Default construction leaves the fields
// unset.
class CVertex {
 public:
  float x;
  float y;
  float z;
};

// One line segment between two vertices, given by their positions in
// CMesh::vertices. Default construction leaves the fields unset.
class CEdge {
 public:
  int32_t vertex1;
  int32_t vertex2;
};

// One polygon: the positions of its corners in CMesh::vertices, in boundary
// order. Corners running counter-clockwise on screen make the front side.
// Any number of corners is allowed; fewer than three draws nothing.
class CFace {
 public:
  std::vector<uint32_t> vertex_index;
};

class CMesh {
 public:
  std::vector<CVertex> vertices;
  std::vector<CEdge> edges;
  std::vector<CFace> faces;

  // Reads the PLY file at `plyFileName` and appends its vertices, faces and
  // edges, in file order, to the three sequences (which are not cleared
  // first, so two reads give the records of both files; indices of the
  // second file are not shifted).
  //
  // Returns true when the whole file was read. On failure returns false,
  // leaves the mesh exactly as it was before the call, and, when `error` is
  // not null, stores there one line saying what went wrong, of the form
  // "mesh.ply: line 17: expected a vertex index". Failures: the file cannot
  // be opened or read; a count or number is missing, malformed or out of
  // range; the file ends early; a corner count is negative; an index is
  // below 0 or not less than the number of vertices the mesh holds after the
  // read. A negative V, F or E reads no records of that kind.
  //
  // The whole file is read into memory once; sequences are reserved only as
  // far as the bytes of the file could fill them, so a header that claims
  // more records than the body holds fails fast without large allocations.
  //
  // The body of a large file (2 MiB and more) is parsed on several threads,
  // one per core this process may run on (see setReadThreads below); the
  // records, and for a bad file the message, are exactly those of reading
  // it in one thread. Several threads may call readPLY at once, on
  // different meshes.
  bool readPLY(const char* plyFileName, std::string* error = nullptr);

  // Writes the whole mesh to `plyFileName` in the dialect above, creating
  // the file or replacing (truncating) an existing one; the mesh is not
  // changed. One record a line; coordinates with six significant digits as
  // printf's "%g" writes them (so they lose what lies beyond), infinities as
  // "inf" and "-inf", every NaN as "nan", all of which readPLY reads back.
  // The lines go out through a buffer of 1 MiB, a write a MiB.
  //
  // Returns true when the whole file was written and closed. Returns false
  // when the file cannot be created or a write or the close fails (a full
  // disk, a missing directory, a directory as the path), storing one line
  // of the form "mesh.ply: cannot create: No such file or directory" in
  // `error` when it is not null. What was written before a failure stays.
  bool writePLY(const char* plyFileName, std::string* error = nullptr) const;
};

// How many threads readPLY parses a large file's body with, for reads
// started afterwards in any thread: `threads` > 0 fixes the number (1 reads
// every file in the calling thread alone); 0, the default, leaves it to the
// environment variable FACETRIX_READ_THREADS when that holds a positive
// decimal number, and otherwise to one thread per core this process may run
// on (as taskset or a cpuset allow). At most 256 either way, and never more
// than one thread a MiB of body. The result does not depend on the number.
void setReadThreads(int threads);

// Whether the file at `plyFileName` can be read and one of its first 13
// lines differs from the dialect's header (with any counts and any comment
// on line 3): a file in
// another PLY layout or another format, which readPLY refuses or misreads.
// False when the file cannot be opened or read, and for a file that ends
// (or is empty) before a line differs: that one is cut short.
bool inOtherLayout(const char* plyFileName);

// The same decision on the first `size` bytes of a file held in memory (at
// least its first 13 lines, or 2 KiB, for the answer to be the file's).
bool startsInOtherLayout(const char* start, size_t size);

#endif  // FACETRIX_MESH_H_
