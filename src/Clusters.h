// CClusters is a spatial index of a mesh's faces, built once per mesh and
// then only read, so that any number of renders of the mesh (in threads, or
// in worker processes that share it copy-on-write) can use it at once.
//
// The faces are cut into runs of kClusterFaces consecutive faces (the last
// run may be shorter); each run, a cluster, keeps the bounding box of the
// corners of its drawable faces (those with at least three corners, all
// below the vertex count). A render with skipping on leaves out, without
// reading its faces, every cluster whose whole box lies beyond one plane of
// the clip volume by the margins CVisibility uses for faces (see
// CVisibility::boxOutside): every corner of every drawable face of it then
// lies beyond that plane, so each such face is one that
// CVisibility::faceReaches would skip, and the ID map is unchanged.
//
// Each vertex also names one cluster whose box holds it (that of the first
// drawable face that uses it, in a boxed cluster), so that a render need not project a vertex
// of a cluster it leaves out: the vertex lies beyond the same plane.
//
// A cluster may also keep a cone of normals: every triangle of the fans the
// library makes of its drawable faces, (c0, ck, ck+1), has a normal within
// the cone, and the cluster keeps bounds on those triangles' sizes, so that
// a render can leave out a cluster that is safely back-facing as a whole
// (see CBackFacing in Visibility.h).
//
// And the index keeps the corners of every face that is a triangle in one
// flat array, three entries a face, so that the loops of a render over the
// faces read 12 bytes a triangle in order, in place of each face's record
// and the list it points to.
//
// Memory: 56 bytes a cluster (under half a byte a face), 4 bytes a vertex
// and 12 bytes a face.

#ifndef FACETRIX_CLUSTERS_H_
#define FACETRIX_CLUSTERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Mesh.h"

// One run of consecutive faces. `lo` and `hi` are the smallest and largest
// corner coordinates of its drawable faces; `boxed` is false when the box
// must not be used: a corner has a NaN coordinate, or no face of the run is
// drawable (then lo and hi are unset).
class CCluster {
 public:
  float lo[3];
  float hi[3];
  uint32_t boxed;

  // The cone, when `coned` (only in a boxed cluster): an axis (of length
  // near 1; its direction counts) and the sine of the half-angle (under
  // 0.995), rounded so that every fan triangle's unit normal n / |n|,
  // n = (ck - c0) x (ck+1 - c0), lies within the cone; `area` at most the smallest |n| of them, `perimeter`
  // at least the largest |ck - c0| + |ck+1 - c0|, `product` at least the
  // largest |ck - c0| |ck+1 - c0|. Not coned: a fan triangle is degenerate
  // or a sliver (|n| below 10^-6 of its product), or the normals spread
  // too wide.
  float axis[3];
  float sinAngle;
  float area;
  float perimeter;
  float product;
  uint32_t coned;
};

class CClusters {
 public:
  // Faces a cluster holds: enough that the test of its box costs little
  // beside the faces it saves, few enough that boxes stay tight.
  static constexpr size_t kClusterFaces = 128;
  static_assert(kClusterFaces % 64 == 0, "a cluster fills whole 64-bit words of a face bitmap");

  // Builds the index of `mesh` as it is now, replacing any earlier one, on
  // one thread per processor (all ended when it returns; the result does
  // not depend on their number). Returns false, leaving the index empty
  // (matching no mesh), when the records cannot be allocated. The mesh is
  // not changed or kept.
  bool build(const CMesh& mesh);

  // Whether the index was built from a mesh with these many faces and
  // vertices. A render uses the index only then; it must still have been
  // built from the mesh as it is now (its faces and vertices unchanged since
  // build), which the caller guarantees.
  bool matches(const CMesh& mesh) const {
    return built && faceCount == mesh.faces.size() && vertexCount == mesh.vertices.size();
  }

  // No cluster holds the vertex: no drawable face of a boxed cluster uses it.
  static constexpr uint32_t kNoCluster = 0xFFFFFFFFu;

  // In triangles[3 * i]: face i is not a triangle of three vertices.
  static constexpr uint32_t kNoTriangle = 0xFFFFFFFFu;

  // Cluster c holds faces c * kClusterFaces up to (not including)
  // min((c + 1) * kClusterFaces, faceCount). vertexCluster[k] is a boxed
  // cluster whose box holds vertex k, or kNoCluster (one entry a vertex).
  std::unique_ptr<CCluster[]> clusters;
  std::unique_ptr<uint32_t[]> vertexCluster;
  // triangles[3 * i .. 3 * i + 2] are the corners of face i when it has
  // exactly three, all below the vertex count; otherwise triangles[3 * i]
  // is kNoTriangle (and the other two are 0). Null when there was no
  // memory for it, when the mesh has kNoTriangle vertices or more, or when
  // fewer than half its faces are such triangles: a render then reads the
  // faces' own lists.
  std::unique_ptr<uint32_t[]> triangles;
  size_t clusterCount = 0;
  size_t faceCount = 0;
  size_t vertexCount = 0;
  // Vertices that no cluster holds (kNoCluster in vertexCluster).
  size_t unclusteredVertices = 0;
  bool built = false;
};

#endif  // FACETRIX_CLUSTERS_H_
