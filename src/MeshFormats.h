// The readers of the mesh files users bring from other tools: PLY of any
// layout (ASCII and binary of either byte order), Wavefront OBJ, OFF and
// STL (ASCII and binary). Each parses a whole file held in memory and fills
// a CMesh with the same records for every spelling of the same mesh:
//
//   - Vertex k of the file is vertices[k], face i is faces[i], with its
//     corners in file order; nothing is reordered, merged or dropped,
//     except that STL, which stores every triangle's corners on their own,
//     gets one vertex for each distinct position, numbered in the order of
//     first appearance.
//   - Coordinates are read as double (text: correctly rounded) and stored
//     as the nearest float; a coordinate that is not finite, or that is
//     finite but beyond the range of a float, is an error.
//   - Every corner must name a vertex of the file; an index outside
//     [0, vertex count) is an error.
//   - Edges come only from a PLY file's `edge` element (`vertex1`,
//     `vertex2`); the other formats give none.
//
// Every reader has the same contract:
//
//   bool parseXXX(const char* begin, const char* end, CMesh& mesh,
//                 std::string& why);
//
// [begin, end) is the whole file and *end == '\0' (CFileBytes gives that
// form). `mesh` must be empty. Returns true when the whole file was read.
// On failure returns false with one line in `why`, without the file name,
// saying where and what, for example "line 12: expected a vertex index",
// "line 7: face corner 9 names no vertex (the file has 4 vertices so far)",
// "face 3: corner count 200 is beyond the end of the file", "vertex 2: z is
// not finite"; `mesh` is then unspecified (the caller discards it).
//
// Bad input never reads outside [begin, end], and memory stays bounded by
// the file's size: a count from a header is only trusted (reserved) as far
// as the bytes left could hold that many records, so a small file claiming
// 2^40 vertices fails at once. No reader prints, throws or aborts.
//
// Large files are parsed on readThreads() threads (ParallelRead.h) in
// shares of readChunkBytes() bytes; the records, and for a bad file the
// message, are exactly those of the same reader on one thread.
//
// Several threads may run readers at once, on different meshes.

#ifndef FACETRIX_MESHFORMATS_H_
#define FACETRIX_MESHFORMATS_H_

#include <cstddef>
#include <string>

#include "Mesh.h"

// PLY 1.0 of any layout: `ascii`, `binary_little_endian` or
// `binary_big_endian`; elements in any order, unknown elements skipped;
// vertex properties `x` `y` `z` of any scalar type among others in any
// position; faces (element `face`) as the list `vertex_indices` or
// `vertex_index` of any integer count and index types, other face
// properties before or after it; an optional `edge` element with
// `vertex1` and `vertex2`; `comment` and `obj_info` lines.
bool parsePLY(const char* begin, const char* end, CMesh& mesh, std::string& why);

// Wavefront OBJ: `v x y z` (whatever follows z on the line, w or colours,
// ignored); `f` with corners in the forms `v`, `v/vt`, `v//vn` and
// `v/vt/vn`, 1-based or negative (relative to the vertices read so far),
// any number of corners (none included), positive ones checked against the
// final vertex count so that they may name later vertices; a `#` word ends
// a face's corners. Ignored: comments, blank lines, `vt`, `vn`, `vp`, `l`,
// `p`, `o`, `g`, `s`, `mtllib`, `usemtl` and the other statements of the
// format that draw nothing here (curves, surfaces, display attributes);
// any other statement is an error. A backslash as the last non-space
// character of a line joins it with the next; words may be separated by
// any blanks; a UTF-8 byte order mark is skipped.
bool parseOBJ(const char* begin, const char* end, CMesh& mesh, std::string& why);

// OFF: `#` comment lines, then the keyword, made of the optional prefixes
// ST, C, N, 4 and n in that order and OFF (OFF, COFF, NOFF, CNOFF, STOFF,
// 4OFF, nOFF of dimension 3) or SKEL, then the counts. Every record (a
// vertex, a face) is one line: a vertex's x y z (w for 4OFF, which divides
// them), whatever follows them ignored (normals, colours, texture
// coordinates); a face's corner count and indices, colours after them
// ignored; a `#` ends a record. Binary OFF is refused.
bool parseOFF(const char* begin, const char* end, CMesh& mesh, std::string& why);

// STL, ASCII (`solid` ... `endsolid`) or binary (80-byte header, a 32-bit
// triangle count, 50 bytes a triangle: the count must account for the
// whole file). One vertex per distinct position (see above).
bool parseSTL(const char* begin, const char* end, CMesh& mesh, std::string& why);

// Test hook: how many files the readers above have parsed to the end on
// several threads in this process, so that tests can tell the parallel
// parse ran; each reader's parallel path calls countParallelRead() once it
// has read a whole file.
size_t parallelReads();
void countParallelRead();

#endif  // FACETRIX_MESHFORMATS_H_
