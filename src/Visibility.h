// CVisibility decides, before anything is drawn, which faces, edges and
// vertices of a mesh provably leave no fragment in an ID map, so that the
// renderer hands the off-screen library only the others. Skipping such a
// primitive changes no pixel: the ID map is byte for byte the one that
// submitting everything gives. Anything uncertain counts as reaching a pixel.
//
// Every vertex is projected once, in double precision, by the matrix that
// the off-screen library holds (the renderer's clip matrix rounded to single
// precision) and compared with the clip volume using a relative margin that
// covers the library's single-precision arithmetic. A primitive is skipped
// when:
//   - a face, an edge or a vertex lies wholly beyond one plane of the clip
//     volume (for edges and vertices, the x and y planes are widened by
//     their line width or point size, and only points in front of the
//     camera count);
//   - or every corner of a face lies safely inside the clip volume, so that
//     the library clips nothing, and no pixel centre can be covered: none
//     lies in the face's screen bounding box, or each triangle of its fan
//     (c0, ck, ck+1) is either clockwise (the library fills a polygon as
//     that fan and culls back faces) or, when the box holds at most four
//     centres, has each of them outside one of its edges.
// Every such comparison allows for each safe corner's window position to
// differ from the library's by a margin (`margin`, 0.007 pixel at
// 1280 x 960) that bounds the library's rounding and sub-pixel snapping.
// A vertex with a non-finite or overflowing coordinate, or one whose window
// position the library could round by more than 1/512 pixel, is never
// "safe" and is beyond no plane, so every primitive using it is drawn.
//
// Points are also skipped when they lie safely behind the depth buffer the
// faces and edges left (see hidePoints()), in views with points enough to
// repay reading that buffer (see hidingPointsPays()).
//
// The record is built by one call to project() per render (and one to
// hidePoints()) and is then only read; each render has its own, so renders
// in several threads do not share it. Its loops may run on several threads
// (see `threads`). Memory: one 8-byte CScreenVertex per vertex.

#ifndef FACETRIX_VISIBILITY_H_
#define FACETRIX_VISIBILITY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "Facetrix.h"
#include "Mesh.h"

// A vertex after projection, in 8 bytes: a safe vertex (kSafe) has no
// other bits and keeps its window position in the library's convention (x
// to the right and y upward from the bottom-left corner of the viewport, in
// pixels); any other vertex needs no position and keeps its bits in place
// of it, x being NaN and y holding the bits. Built by safe() and unsafe()
// alone.
class CScreenVertex {
 public:
  float x;
  float y;

  // kSafe for a safe vertex, its bits for another.
  uint32_t flags() const {
    uint32_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    return x == x ? kSafe : bits;
  }

  // A safe vertex at the finite window position (x, y).
  static CScreenVertex safe(float x, float y) { return CScreenVertex{x, y}; }

  // A vertex that is not safe, with `bits` (kSafe not among them).
  static CScreenVertex unsafe(uint32_t bits) {
    CScreenVertex s;
    s.x = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(&s.y, &bits, sizeof bits);
    return s;
  }

  // Beyond one plane of the clip volume, for faces: -x, +x, -y, +y, near,
  // far (in clip coordinates: x < -w, x > w, ..., z > w).
  static constexpr uint32_t kFaceOutside = 0x3F;
  // Beyond the x or y planes widened for an edge of the line width, in
  // front of the camera; or beyond the near or far plane there. Set only
  // when the mesh has edges.
  static constexpr uint32_t kEdgeOutside = 0x3F << 6;
  // The same, widened for a vertex of the point size.
  static constexpr uint32_t kPointOutside = 0x3Fu << 12;
  // Inside the clip volume by the margin (and so beyond none of the planes
  // above), finite, and with a window position within 1/128 pixel of the
  // library's.
  static constexpr uint32_t kSafe = 1u << 18;
};

class CCluster;

// The clip matrix M (as given to project(), in OpenGL's column-major order)
// as the library holds it: each entry rounded to single precision, row r
// and column c at m[r][c]. Returns whether every entry is finite.
bool libraryMatrix(const double M[16], double m[4][4]);

// The eight corners of a box in clip coordinates, each row's value `c` and
// the sum of its terms' magnitudes `a` (widened by 2^-12 of itself), as the
// tests of whole boxes (CVisibility::boxFlags(), CBackFacing::holds()) take
// them. Corner k has x from hi when bit 0 of k is set (else lo), y by bit 1
// and z by bit 2.
class CBoxCorners {
 public:
  // Projects the box [lo, hi] by `m`, the clip matrix as the library holds
  // it (row r, column c). Returns false, leaving `finite` false, when a
  // term is not finite or too large for single precision: both tests then
  // take nothing from the box.
  bool project(const double m[4][4], const float lo[3], const float hi[3]);

  double c[8][4];
  double a[8][4];
  bool finite = false;
};

// Room for the records of points that CVisibility::hidePoints() leaves for
// CVisibility::settlePoints(): `room` words at `words` (not owned), of
// which the first 2 * `count` hold records.
class CPointRecords {
 public:
  uint32_t* words = nullptr;
  size_t room = 0;
  size_t count = 0;
};

class CVisibility {
 public:
  // Projects every vertex of `mesh` with `M`, the clip matrix in OpenGL's
  // column-major order as the renderer loads it, for a width x height
  // viewport and the given line width and point size in pixels. Returns
  // false when nothing may be skipped: M has an entry that is not finite in
  // single precision, or the per-vertex records cannot be allocated. The
  // mesh is not changed and must not change while the record is used.
  bool project(const CMesh& mesh, const double M[16], int32_t width, int32_t height, int32_t lineWidth,
               int32_t pointSize);

  // Whether the face with these corners may leave a fragment. Every corner
  // must be below the vertex count of the projected mesh.
  bool faceReaches(const uint32_t* corner, size_t corners) const;

  // Whether the edge between vertices a and b may leave a fragment; both
  // must be below the vertex count.
  bool edgeReaches(uint32_t a, uint32_t b) const {
    return (screen[a].flags() & screen[b].flags() & CScreenVertex::kEdgeOutside) == 0;
  }

  // After project(), sets bit k % 64 of drawn[k / 64] for each vertex k of
  // the projected mesh whose point may leave a fragment (vertexReaches())
  // and clears it for the others, and likewise in `candidate` the safe
  // vertices: the points that hidePoints() may hide. Each has room for
  // (vertices + 63) / 64 words. The records are not read afterwards by
  // anything that takes the bitmaps instead.
  void notePoints(uint64_t* drawn, uint64_t* candidate) const;

  // After notePoints(), clears in `drawn` the bit of every vertex of
  // `candidate` whose point would fail the depth test (GL_LESS) wherever it
  // could land, given `depth`: the viewport's depth buffer as the faces and
  // edges left it, width x height values with rows from the bottom up, each
  // a 24-bit depth in the low bits of its word (the upper 8 bits zero). The
  // depth buffer only falls while points are drawn after it, so a point
  // that fails against it fails when drawn too. `M` and `pointSize` are
  // those given to project(); the window positions are projected again as
  // project() projects them, so the records need not hold them any more
  // (`depth` may lie where they were). A point is taken to land on any
  // pixel centre within half its size (and half a pixel more for an even
  // size) and the margin of its window position, and its depth to be
  // uncertain by the library's rounding and two depth units more; a point
  // wider than 8 pixels is never hidden, and none is when `depth` is null or
  // a sample of its words has upper bits set. Returns how many it hid.
  //
  // With `records`, hidePoints() also leaves there, when it runs in one
  // part (see `threads`) and points have size 1, the records that
  // settlePoints() takes of the candidates it keeps, and sets their count
  // (0 otherwise, and when they do not fit).
  size_t hidePoints(const CMesh& mesh, const double M[16], const uint32_t* depth, int32_t pointSize,
                    const uint64_t* candidate, uint64_t* drawn, CPointRecords* records = nullptr) const;

  // After hidePoints(), with its mesh, matrix, point size and bitmaps:
  // settles the pixels where the point that shows can be told without
  // drawing, and clears in `drawn` every point that lands on one of them.
  // Only points of size 1, among the first `pointVertices` vertices (the
  // points), are settled. A drawn point that is not a candidate leaves
  // unsettled every pixel it may land on (within the bound project() puts
  // on a position's error), and every pixel when that cannot be bounded.
  //
  // A pixel is settled by the point of vertex k when that point lands on
  // it for certain and on no other pixel (its window position lies within
  // half a pixel less the margin of the pixel's centre), lies in front of
  // the depth buffer there for certain, and every other drawn candidate
  // that may land there (on that pixel alone or not, for certain or not)
  // lies behind it for certain: in whatever order they are drawn, the map
  // shows k's point there. Depths
  // are bounded as hidePoints() bounds them, and compared with two units
  // to spare.
  //
  // `owner` holds the depth buffer on entry, as hidePoints() takes it
  // (width x height words, rows from the bottom up), and on return the
  // vertex of the point that shows at each settled pixel, kUnsettled
  // elsewhere. `records` (not owned) holds the candidates' records that
  // hidePoints() left, or is filled here where they are not all there
  // (their count is not that of the drawn candidates); it needs two words
  // for each drawn candidate. Returns the pixels settled; when it returns
  // 0, `drawn` is unchanged and `owner` is not to be read.
  size_t settlePoints(const CMesh& mesh, size_t pointVertices, const double M[16], int32_t pointSize,
                      const uint64_t* candidate, uint64_t* drawn, uint32_t* owner, CPointRecords* records) const;
  static constexpr uint32_t kUnsettled = 0xFFFFFFFFu;

  // For hidePoints(): one byte a cluster of clusterBoxes, 1 for those whose
  // every point lies behind `depth` wherever it could land (see
  // clusterBoxes), with m the matrix as the library holds it and `reach`
  // hidePoints()' reach of a point. Null when memory is short.
  std::unique_ptr<unsigned char[]> hiddenClusters(const uint32_t* depth, const double m[4][4], double reach) const;

  // Whether every point of the axis-aligned box with corners lo and hi
  // (finite coordinates, lo <= hi in each axis) lies beyond one plane of
  // the clip volume of `M` (as given to project()) by the margin project()
  // gives faces, and more: the test is made at the box's eight corners,
  // with that margin widened by 2^-12 of itself, and beyond-ness by a
  // margin is a convex condition, so it holds at every point inside, with
  // room for the double-precision rounding of project(). Every vertex in
  // such a box then gets the same face-outside bit, so faceReaches() is
  // false for every face whose corners all lie in it. False when a corner's
  // terms are not finite or too large for single precision, or the entries
  // of M are not.
  static bool boxOutside(const double M[16], const float lo[3], const float hi[3]);

  // The outside bits (face, and when in front of the camera edge and point
  // bits; edge bits only when `edges`) that project() with these arguments
  // gives every vertex inside the box, by the same test as boxOutside() at
  // the box's corners; never kSafe. 0 under boxOutside()'s conditions for
  // false. Every vertex inside the box gets these bits and perhaps more,
  // and is not safe when they are not 0.
  static uint32_t boxFlags(const double M[16], const float lo[3], const float hi[3], int32_t width,
                           int32_t height, int32_t lineWidth, int32_t pointSize, bool edges);

  // The same, from the box's corners as CBoxCorners::project() found them
  // for the matrix M as the library holds it.
  static uint32_t boxFlags(const CBoxCorners& corners, int32_t width, int32_t height, int32_t lineWidth,
                           int32_t pointSize, bool edges);

  // For a render of the map's rows first .. end - 1 alone (see
  // setRenderRows), with the box's corners as CBoxCorners::project() found
  // them: the -y bit (2) of each group when every point of the box lies
  // below row end - 1 by a pixel and more (widened as boxFlags() widens the
  // y planes for edges and points), the +y bit (3) when it lies above row
  // first so; a limit at the image's own edge gives no bit. Face bits hold
  // wherever the box lies, edge and point bits only when it lies wholly in
  // front of the camera (as boxFlags() sets them). A face, edge or point
  // inside such a box leaves no fragment in those rows. Edge and point bits
  // are sound beside project()'s: where two vertices in front of the camera
  // share a bit, one from here and one from project(), the edge between
  // them lies beyond the band's limit too. Face bits are not (a vertex
  // behind the camera beyond the image's top need not be beyond the
  // band's): they stand for whole boxes only. 0 for corners not finite.
  static uint32_t bandFlags(const CBoxCorners& corners, int32_t height, int32_t first, int32_t end,
                            int32_t lineWidth, int32_t pointSize, bool edges);

  // Sets bit i % 64 of reaches[i / 64] for each face i of `mesh` that may
  // leave a fragment, and clears it for the others: a face is marked when it
  // has three corners or more, all below the vertex count, its cluster
  // (faces i / CClusters::kClusterFaces) is not marked in `outside` (null:
  // none is), and faceReaches() holds. `reaches` has room for
  // (faces + 63) / 64 words. The projected mesh is `mesh`. With
  // `triangles` set, the corners of the faces it holds are read there.
  void markFaces(const CMesh& mesh, const unsigned char* outside, uint64_t* reaches) const;

  // Whether vertex k may leave a fragment as a point.
  bool vertexReaches(size_t k) const { return (screen[k].flags() & CScreenVertex::kPointOutside) == 0; }

  // One record per vertex of the projected mesh, in vertex order; the
  // viewport size it was projected for; and the margin in pixels by which a
  // safe vertex's window position may differ from the library's. Set by
  // project().
  //
  // project() writes the records into `screen` when that has room for the
  // mesh's vertices (`screenCapacity` records), and otherwise into an array
  // of its own, `ownedScreen`, which it allocates then and points `screen`
  // at. Whoever gives the record an array sets both fields and keeps the
  // array alive, and unchanged, while the record is used.
  CScreenVertex* screen = nullptr;
  size_t screenCapacity = 0;
  std::unique_ptr<CScreenVertex[]> ownedScreen;
  int32_t width = 0;
  int32_t height = 0;
  double margin = 0;

  // How many vertices the projected mesh has. Set by project().
  size_t vertexCount = 0;

  // How many vertices project() found safe: the ones hidePoints() may
  // hide. Set by project().
  size_t pointCandidates = 0;

  // Threads (the caller's included) that project(), markFaces(),
  // hidePoints() and settlePoints() (where it makes the records) split
  // their loops over, for meshes large enough; set it before calling them.
  // Their results never depend on it.
  int threads = 1;

  // Optional, set before project() (not owned): vertexCluster as in
  // CClusters (one entry a vertex of the mesh) and, for each cluster,
  // clusterFlags[c], 0 or boxFlags() of its box for project()'s arguments.
  // project() then gives vertex k clusterFlags[vertexCluster[k]] when that
  // is not 0, without projecting it: bits that it would have (and perhaps
  // fewer), so every primitive it skips is one it would skip anyway.
  const uint32_t* vertexCluster = nullptr;
  const uint32_t* clusterFlags = nullptr;

  // Optional, set before markFaces() (not owned): CClusters::triangles of
  // the mesh.
  const uint32_t* triangles = nullptr;

  // Optional, set before markFaces() and faceReaches(), for a render of
  // some rows alone (see setRenderRows): only the pixel centres of window
  // rows rowLow .. rowEnd - 1 (from the bottom) count, as the library's
  // scissor box drops every fragment of the others, so a face that covers
  // none of theirs leaves no fragment. rowEnd 0: up to the top.
  int32_t rowLow = 0;
  int32_t rowEnd = 0;

  // Optional, set before hidePoints() (not owned), with vertexCluster: the
  // clusters of CClusters, `clusterCount` of them. hidePoints() then first
  // finds the clusters whose whole box lies behind the depth buffer wherever
  // a point of it could land: the lowest depth the library can give any
  // point inside the box (at most the lowest at the box's corners, as the
  // depth grows with the distance along the view and the rounding bounds
  // are largest at corners) is at least the largest depth value in 16 x 16
  // tiles that cover every pixel centre within reach of the box's window
  // image. Every candidate vertex of such a cluster is hidden without a
  // test of its own, as its own test would hide it. `clustersHidden` counts
  // them (set by hidePoints()).
  const CCluster* clusterBoxes = nullptr;
  size_t clusterCount = 0;
  mutable size_t clustersHidden = 0;
};

// For one view, whether a whole cluster of faces (see Clusters.h) is
// safely back-facing: every point of its box is safe in project()'s sense
// (tested at the box's corners, each condition being convex), the camera
// centre sees the whole box from behind the cluster's cone of normals by
// an angle delta > 0, and then every fan triangle's window cross product is
// below minus its winding margin in faceReaches(): its exact value is at
// most -K |n| with K = (w/2)(h/2) |det B| D sin(delta) / Wmax^3 (B the
// left 3 x 3 of the x, y and w rows of the clip matrix, D the distance from
// the camera centre to the box, Wmax the largest w over it), and the margin
// at most 3 m L (|e1| + |e2|) + 12 m^2 + 2 2^-18 L^2 |e1| |e2|, with L a
// bound on how far the window position moves per unit of distance in the
// box and m the position margin (the window positions as project() stores
// them differ from the exact ones by far less than m). So every drawable
// face of such a cluster is one faceReaches() finds culled.
class CBackFacing {
 public:
  // Sets the test up for the clip matrix M (as given to project()) and a
  // width x height viewport. Returns false, and holds() is then never
  // true, when M is not finite in single precision or B is singular.
  bool setUp(const double M[16], int32_t width, int32_t height);

  // Whether `cluster` is boxed, coned and safely back-facing as a whole.
  bool holds(const CCluster& cluster) const;

  // The same, with the corners of the cluster's box as
  // CBoxCorners::project() found them for `m`: a render projects them once
  // for this test and CVisibility::boxFlags().
  bool holds(const CCluster& cluster, const CBoxCorners& corners) const;

  double m[4][4] = {};     // M as the library holds it, row r column c
  double centre[3] = {};   // the camera centre: B centre + t = 0
  double detB = 0;
  double halfW = 0, halfH = 0;
  double margin = 0;       // as project() sets it
  double rowNorm = 0;      // (w/2)(|r_x| + |r_w|) + (h/2)(|r_y| + |r_w|)
  bool ready = false;
};

// The clip matrix that render() loads for the record's fields, in OpenGL's
// column-major order: P's pixel coordinates to clip space for the record's
// viewport, level and depth range.
void clipMatrix(const CFacetrix& f, double M[16]);

// For programs that share the rows of one view out among processes (the
// last views of facetrix-render): renders started afterwards, in every
// thread, draw the map's rows first .. first + count - 1 alone (rows from the
// top, as the map holds them; those outside the image are ignored), through
// the library's scissor box, and skip what provably leaves no fragment in
// them. Those rows are byte for byte the rows of a whole render, as the
// library decides each pixel's fragments alone whatever the box; every
// other row of the map is 0, and so is its depth map's NaN there. count 0,
// the default, draws every row.
void setRenderRows(int32_t first, int32_t count);

// The rows set by setRenderRows(): the first and the count (0: every row).
void renderRows(int32_t* first, int32_t* count);

// Test and benchmark hook, not a user setting: with `on` false, render()
// submits every face, edge and vertex in the plain loops (no projection, no
// skipping, no prefetching, one GL_POLYGON a face), as the reference that
// skipping and batching must equal.
// Takes effect for renders started afterwards, in every thread. Default on.
void setPrimitiveSkipping(bool on);
bool primitiveSkipping();

// Whether a render with skipping on reads the depth buffer back and calls
// hidePoints(), for `candidates` points (CVisibility::pointCandidates) in an
// image of `pixels` pixels: reading it costs the library time and memory
// for every pixel, so it is done only where there are candidate points
// enough to hide, at least one for every 4 pixels, or whenever
// setAlwaysHidePoints(true) is in force. Either way the ID map is the same:
// a point that hidePoints() hides fails the depth test when drawn.
bool hidingPointsPays(size_t candidates, size_t pixels);

// Test and benchmark hook, not a user setting: with `on`, render() (with
// skipping on) reads the depth buffer back and hides points whatever their
// count, so that hidePoints() is tested on views of few points too. Takes
// effect for renders started afterwards, in every thread. Default off.
void setAlwaysHidePoints(bool on);

// Test and benchmark hook, not a user setting: with `on` false, points are
// projected one by one even where the processor could project four at
// once (AVX2), with the same arithmetic either way, so that both ways can
// be compared. Takes effect for renders started afterwards, in every
// thread. Default on.
void setWideArithmetic(bool on);

// Test and benchmark hook, not a user setting. Where the off-screen
// library fills the colour buffer only when a render finishes (Mesa's
// llvmpipe and softpipe, which have fences), render() with skipping on
// keeps the projected vertices, and then the copy of the depth buffer, in
// the colour buffer until then, which saves a buffer of the image's size;
// the ID map it returns then has room for the larger of the image and two
// words a vertex, the pages past its IDs given back. With `on` false, both have buffers of their own, as with
// any other library. Either way the ID map is the same. Takes effect for
// renders started afterwards, in every thread. Default on.
void setColourBufferSharing(bool on);
bool colourBufferSharing();

// Test hook: how many pixels CVisibility::settlePoints() has settled in
// this process so far, over all renders. Where the colour buffer is shared
// and has room for two images (a mesh of more vertices than pixels),
// render() settles the pixels whose point can be told without drawing
// (see settlePoints); the ID map is the same either way.
size_t settledPixels();

// For programs that run many renders at once: with `faces` > 0, render()
// (with skipping on) flushes its batch of faces to the library after every
// `faces` faces it draws, and its batches of edges and of points after as
// many of them. The library keeps every primitive handed to it, sorted
// into its screen tiles, until it draws them, so this bounds that memory
// (a 3.3M-face mesh at 1280 x 960: the heap grows by about 50 MB a render
// without it, 10 MB with 4,096) and changes nothing drawn, as each tile still gets its
// primitives in order. The flush hands the batch over without waiting for
// it to be drawn; with the library drawing in the render's own thread,
// small batches also stay in the processor's caches, and 4,096 draws
// faster than no flushing. 0, the default, never flushes. Takes effect for
// renders started afterwards, in every thread.
void setFacesPerFlush(size_t faces);
size_t facesPerFlush();

// For programs that render view after view in one thread (a worker of
// facetrix-render): with `on`, a render keeps its off-screen context (and
// its array of projected vertices, where they do not live in the colour
// buffer: see setColourBufferSharing) when it ends, and the next render
// takes them instead of making its own, so that the library neither sets a
// context up again nor faults fresh pages in for every view (it keeps its
// depth buffer and state with the context). The colour buffer is not kept:
// it becomes the ID map that render() returns, whole (with the room it had
// for projected vertices), unless takeBackMap() gives it back. One set is
// kept for the process; a render that finds it taken by another thread
// makes its own. A kept context is released from its thread (no longer
// current) between renders, and every setting a render reads is set again,
// so what is drawn never depends on it. The memory stays held until the
// process ends, or until keeping is turned off and the next render ends.
// Default off. Takes effect for renders ending afterwards, in every thread.
void setKeepContext(bool on);
bool keepContext();

// While keeping is on: takes back `ids`, the ID map that the last render
// with the kept context returned, as the colour buffer of the next render
// (which then faults no fresh pages in when its image and projected
// vertices fit), and returns true: the array is no longer the caller's.
// Returns false, leaving the array to the caller to delete[], for any other
// array, when keeping is off, or when a render holds the kept context. What
// is drawn never depends on it.
bool takeBackMap(uint32_t* ids);

// How many threads a render with skipping on uses for its own work on the
// mesh (projecting the vertices, testing the faces, finding hidden points),
// for renders started afterwards in any thread: `threads` > 0 fixes the
// number (1: all in the rendering thread); 0, the default, takes the
// processors this process may run on, divided by the renders running in
// it when the render starts. Small meshes use fewer. What is drawn never
// depends on it. (The off-screen library draws with threads of its own,
// set by LP_NUM_THREADS.)
void setRenderThreads(int threads);

// Counts one render as running while it lives, and holds the threads that
// render may use by setRenderThreads()'s rule (at least 1).
class CRenderThreads {
 public:
  CRenderThreads();
  ~CRenderThreads();
  CRenderThreads(const CRenderThreads&) = delete;
  CRenderThreads& operator=(const CRenderThreads&) = delete;
  int threads = 1;
};

#endif  // FACETRIX_VISIBILITY_H_
