// CFacetrix renders the ID map of a mesh: the number of the face, edge or
// vertex visible at every pixel of a pinhole camera's image.
//
// Primitive IDs, with F, E and V the sizes of faces, edges and vertices:
//   0                 background
//   1 ... F           face i has ID i + 1
//   F + 1 ... F + E   edge j has ID F + j + 1
//   F + E + 1 ...     vertex k has ID F + E + k + 1
// formed in unsigned 32-bit arithmetic. An ID travels through the frame
// buffer as the four bytes of a colour (red bits 16-23, green 8-15, blue
// 0-7, alpha 24-31). render() decodes only the three colour bytes, so with
// more than 16,777,215 primitives its IDs repeat modulo 2^24; renderMaps()
// decodes all four and gives every ID exactly.
//
// Camera convention: P maps a world point X = (x, y, z, 1) to (u*d, v*d, d),
// where d = P[2]·X is the depth and (u, v) are pixel coordinates with u to
// the right, v downward and (0, 0) the centre of the top-left pixel. P is
// used unchanged; geometry with d outside [zNear, zFar] is clipped away, and
// a face is drawn only when its corners run counter-clockwise on screen.
//
// The record has public fields and no constructor: set every field before
// calling render(). Nothing survives between calls, so one record may render
// many times with changed fields.

#ifndef FACETRIX_FACETRIX_H_
#define FACETRIX_FACETRIX_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Mesh.h"

class CClusters;

// What CFacetrix::renderMaps() gives: maps of width x height values,
// row-major with the top row first, owned by the record.
class CRenderMaps {
 public:
  // The ID at every pixel, all 32 bits exact.
  std::unique_ptr<uint32_t[]> ids;

  // With depth asked for, the depth d (P's third row applied to the visible
  // point; the units of the camera) of what `ids` shows at every pixel, NaN
  // where the ID is 0; null otherwise. It is computed from the ID in double
  // precision and rounded once to float, for the ray through the camera
  // pixel that the map pixel (c, r) samples, u = (c + 0.5) * 2^level - 0.5,
  // v = (r + 0.5) * 2^level - 0.5 (a block centre with level > 0):
  //   face    where the ray meets the plane of the fan triangle (c0, ck,
  //           ck+1) that covers (u, v), kept within the face's corner
  //           depths and [zNear, zFar];
  //   edge    the depth of the point of the edge (clipped to [zNear, zFar])
  //           whose image lies nearest to (u, v);
  //   vertex  the vertex's own d.
  std::unique_ptr<float[]> depth;
};

class CFacetrix {
 public:
  int32_t width;         // columns of the ID map, in pixels
  int32_t height;        // rows of the ID map
  float zNear;           // near clipping depth, in the units of d
  float zFar;            // far clipping depth
  int32_t level;         // 0..30: P describes an image 2^level times larger
  const CMesh* mesh;     // the geometry to draw; not owned, must outlive render()
  double P[3][4];        // camera matrix, P[row][column]
  int32_t lineWidth;     // width of edges, in pixels
  int32_t pointSize;     // size of vertices, in pixels
  // Optional index of `mesh` (see Clusters.h), built from it as it is now;
  // not owned, must outlive render(). With it, render() leaves out whole
  // runs of faces outside the view without reading them or projecting their
  // vertices; the ID map is the same. Null, the default, or an index that does not match the mesh's
  // counts, leaves every face to the per-face tests.
  const CClusters* clusters = nullptr;
  // How many of the mesh's vertices, from the first, are drawn as points;
  // the others are corners of faces and edges only: never drawn, so no
  // pixel shows their IDs (which stay reserved). The default draws all.
  size_t pointVertices = SIZE_MAX;

  // Writes the colour bytes of `id` to out[0] (bits 16-23), out[1] (bits
  // 8-15) and out[2] (bits 0-7). Bits 24-31 are dropped.
  static void uint2uchar(uint32_t id, unsigned char* out);

  // The ID whose colour bytes are in[0], in[1], in[2].
  static uint32_t uchar2uint(const unsigned char* in);

  // The four bytes of `id` as the frame buffer holds them: out[0..2] as
  // uint2uchar writes them and out[3] (alpha) bits 24-31.
  static void uint2rgba(uint32_t id, unsigned char* out);

  // The ID whose four bytes are in[0..3], as uint2rgba writes them.
  static uint32_t rgba2uint(const unsigned char* in);

  // Draws the mesh off-screen and returns a new ID map of width x height
  // IDs, row-major with the top row first; the caller owns it and releases
  // it with delete[]. Changes neither the record nor the mesh.
  //
  // Returns null after writing one line to standard error when width or
  // height is below 1 or larger than the off-screen library can draw, level
  // is outside 0..30, mesh is null, a buffer cannot be allocated, or the
  // off-screen context cannot be bound ("OSMesaMakeCurrent failed!: W H").
  // A face or edge that refers to no vertex is skipped whole; its ID stays
  // reserved, so all other IDs keep their values. So is a face with fewer
  // than three corners, which covers nothing. Faces, edges and vertices
  // that provably leave no fragment are not handed to the library at all;
  // the ID map is the same as if they were.
  //
  // Threads: render may run in several threads at once, each thread with a
  // record of its own; records may share meshes as long as no thread
  // changes a mesh while another renders it. For a large mesh, render
  // itself starts threads for its work on the vertices and faces, which end
  // before it returns (see setRenderThreads in Visibility.h).
  uint32_t* render() const;

  // Draws the mesh off-screen once, as render() does, and fills `maps`
  // (replacing what it held) with the ID map, every ID exact up to
  // 2^32 - 1, and, when `withDepth`, the depth map of the same pixels.
  // Changes neither the record nor the mesh; threads as for render().
  //
  // Returns false, leaving `maps` empty, after writing one line to standard
  // error for the failures of render() and when the mesh has more than
  // 2^32 - 1 faces, edges and vertices together (IDs would wrap).
  bool renderMaps(bool withDepth, CRenderMaps* maps) const;

  // Reads a camera file: whitespace-separated numbers, the first 14 of
  // which are width and height (ints) and the 12 entries of P row by row
  // (doubles); anything after them is ignored. Sets width, height and P and
  // returns true; on failure changes no field, returns false and, when
  // `error` is not null, stores there one line of the form
  // "cam.txt: expected a number for P[1][2] (number 9 of 14)".
  bool readCamera(const char* camFileName, std::string* error = nullptr);

 private:
  // The ID map of render() (`exact` false: 24-bit IDs) or of renderMaps()
  // (`exact`: 32-bit IDs); null after one line on standard error.
  uint32_t* renderIds(bool exact) const;
};

// The largest width and height that render() can draw, as the off-screen
// library reports them (its viewport limit). Returns false, changing
// neither, when no off-screen context can be made.
bool largestImageSize(int32_t* width, int32_t* height);

// The banner that facetrix prints before the script: two comment lines of
// it, each ending in a line feed.
extern const char kScriptBanner[];

// Writes the ID map as a MATLAB-language script that defines it as
// `result`, a height x width matrix, shows it as an image and prints its
// largest ID: "result = [", one line per row with every ID followed by one
// space, "];" and the display lines. Flushes at every line end. Returns
// false when a write fails.
bool writeIDMapScript(std::FILE* out, const uint32_t* idMap, int32_t width, int32_t height);

// Writes the one failure message form to standard error and flushes it:
// "<call> failed!: <values>".
void reportFailure(const char* call, const std::string& values);

#endif  // FACETRIX_FACETRIX_H_
