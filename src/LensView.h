// CLensView renders the ID map of a camera with lens distortion (the
// models of CameraModel.h, fisheye lenses included) through the pinhole
// renderer: the map of the original, distorted image, pixel for pixel.
//
// How. Every vertex is taken to the camera frame and projected through the
// distortion on the CPU, in double precision, to its pixel position (u, v)
// (facetrix's convention: (0, 0) is the centre of the top-left pixel), and
// handed to the renderer as the point ((u - ox) z, (v - oy) z, z) of a
// warped mesh, with z the depth along the optical axis and (ox, oy) the
// image centre; the record's camera matrix takes that point back to (u, v)
// at depth z. The renderer draws a straight piece of an edge as its chord
// and puts each of its points, with that point's own depth z, where the
// perspective interpolation of its ends falls; the lens puts it elsewhere.
// Every edge of a face (and every edge of the mesh) on which a point lies
// farther than `kLensTolerance` pixels from where the renderer puts it is
// split at its midpoint in 3D, and so on until each piece is within it (at
// most 2^16 pieces an edge): provably, where a bound on how the lens bends
// lines near the piece (measured once per view) says so, else as measured
// at the piece's midpoint and quarter points (each within half the
// tolerance). Whether an edge is split depends only on its two ends, so the
// faces on both sides of it split it alike and no crack opens between them.
// Faces are split into triangles only where one of their edges is; the
// sides of pieces inside a face, which carry only its depth, are held to
// 8 times the tolerance. A piece whose curved image provably lies beyond
// the image (by more than its lines and points reach) is not split.
//
// Only what lies inside the lens's domain can be projected: in front of
// the camera, inside the fold (see lensFold) and, for fisheye lenses, less
// than 90 degrees off the axis. A face or edge that leaves the cone around
// the axis that holds every pixel's ray (with a margin of some pixels
// beyond the image's border, and a polygonal cone that stays inside the
// fold) or reaches nearer than zNear is clipped to it, in 3D and in double
// precision, before it is projected: geometry beyond the fold, which the
// lens's formula would fold back into the image, never shows.
//
// Meaning, then: pixel (c, r) of the map shows the first front-facing face
// along the ray through its camera pixel's centre (a block centre at
// level > 0) once the distortion is undone, within [zNear, zFar]; edges
// are lines of the line width along their curved images, and a vertex is a
// point of the point size at its distorted projection, drawn where it is
// nearer than what lies there. The bound: every point of a face's
// boundary, of an edge and every vertex is drawn within kLensTolerance
// camera pixels (at every level) of its exact image, and every point inside
// a face within 8 times that, each with its own exact depth; besides, the
// renderer snaps positions to 1/256 of a map pixel, which decides pinhole
// views the same way. So a pixel centre farther than both from every
// boundary shows what the exact ray cast shows, and one where faces cut
// through each other does where the cut moves by less than its distance.
//
// IDs are those of the original mesh (see Facetrix.h): the warped mesh's
// faces, edge pieces and vertices are numbered anew, and remap() turns a
// map of it into a map of the original. Depth maps hold the depth along
// the optical axis, as for pinhole cameras, along each pixel's undistorted
// ray.
//
// Use: build() (or warpInPlace()) once per view, render `record` with
// renderMaps() (exact IDs), then remap() and, for a depth map, depth(). A
// CLensView is neither copied nor moved (record.mesh may point into it).

#ifndef FACETRIX_LENSVIEW_H_
#define FACETRIX_LENSVIEW_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CameraModel.h"
#include "Facetrix.h"
#include "Mesh.h"

// How far, in pixels of the camera's image, a drawn point of the mesh may
// lie from its exact image.
constexpr double kLensTolerance = 1.0 / 1000;

class CLensView {
 public:
  CLensView() = default;
  ~CLensView();
  CLensView(const CLensView&) = delete;
  CLensView& operator=(const CLensView&) = delete;

  // Builds the warped mesh of `mesh` for `camera` (its image size, lens and
  // pose), for an ID map at pyramid level `level` (0..30: of
  // levelSize(width, level) x levelSize(height, level) pixels), the depth
  // range [zNear, zFar] (0 < zNear < zFar) and the given line width and
  // point size, and sets `record` to render it. The view makes the warped
  // mesh from a copy of `mesh` of its own (`own`); `mesh` is not changed
  // and must outlive the view's use. Replaces what the view held.
  //
  // Returns false with one line in `why` when the camera cannot be undone
  // over its image (checkInvertible()'s reasons), the arguments are out of
  // range, or the warped mesh would have 2^32 - 1 IDs or more or cannot be
  // allocated.
  bool build(const CMesh& mesh, const CCamera& camera, int32_t level, float zNear, float zFar, int32_t lineWidth,
             int32_t pointSize, std::string* why);

  // As build(), but turns `mesh` itself into the warped mesh, without a
  // copy, until restore() (or the view's end, or its next build) puts back
  // every record as it was: for a caller that owns the mesh and renders
  // one view at a time (a worker of facetrix-render, whose mesh is its own
  // copy-on-write copy). Only the vertices and the faces and edges that
  // change are written. While warped, nothing else may use the mesh. On
  // failure the mesh is unchanged.
  bool warpInPlace(CMesh& mesh, const CCamera& camera, int32_t level, float zNear, float zFar, int32_t lineWidth,
                   int32_t pointSize, std::string* why);

  // Puts back the mesh warpInPlace() changed (build()'s own copy too);
  // does nothing when none is warped.
  void restore();

  // Replaces every ID of `ids`, an exact ID map of `record` (width x height
  // of it), with the original mesh's ID of the same primitive: a face piece
  // by its face's, an edge piece by its edge's, a vertex by its own. 0
  // stays 0.
  void remap(uint32_t* ids) const;

  // Fills depth[0 .. width * height) of `record`'s map from `ids`, a map
  // that remap() has turned into the original mesh's IDs: the depth along
  // the optical axis (the camera frame's z) of the point each pixel shows,
  // on its undistorted ray, by the rules of depthFromIds() (see Depth.h)
  // for the pinhole camera that shares the ray; NaN where the ID is 0.
  // Reads the original mesh: after warpInPlace(), call it after restore().
  void depth(const uint32_t* ids, float* depth) const;

  // What to render: width, height, level, depth range, line width and
  // point size as asked for, the warped mesh, and its camera matrix.
  // `record.pointVertices` keeps the warped mesh's added vertices (clip
  // and split points) from being drawn as points.
  CFacetrix record;

  // The warped mesh's layout: the original's vertices first, in order,
  // warped (those that cannot be projected placed behind the camera),
  // then the added ones; the original's faces and edges in order, where
  // one changes its first piece (or, when none of it shows, nothing) in
  // its place, and then the other pieces.
  //
  // originalId[n] is the original mesh's ID of the warped mesh's ID n
  // (originalId[0] = 0).
  std::vector<uint32_t> originalId;

  // The original mesh (build()'s argument, or warpInPlace()'s) and the
  // camera, as given.
  const CMesh* original = nullptr;
  CCamera camera;
  CProjection projection;

  // How many face and edge pieces took or joined the original's places,
  // and how many faces were clipped, by the last build (for benchmarks
  // and tests).
  uint64_t facePieces = 0;
  uint64_t edgePieces = 0;
  uint64_t clippedFaces = 0;

  // build()'s copy of the mesh.
  CMesh own;

 private:
  CMesh* target = nullptr;  // the mesh that is warped now
  size_t counts[3] = {0, 0, 0};  // its original faces, edges, vertices
  std::vector<CVertex> savedVertices;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> savedFaces;
  std::vector<std::pair<uint32_t, CEdge>> savedEdges;
};

// Test hook, not a user setting: with `on` false, views built afterwards
// (in any thread) skip neither the sides of faces that the lens bound
// clears at once nor the pieces that lie off the image: every side is
// tested and split on its own, as the reference that the shortcuts must
// equal pixel for pixel. Default on.
void setLensShortcuts(bool on);

#endif  // FACETRIX_LENSVIEW_H_
