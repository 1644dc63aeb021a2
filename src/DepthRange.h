// The per-view sizes facetrix-render (and the bindings) choose: the depth
// range of a view, chosen from the mesh for model cameras, with its text
// and warning, and the size of an ID map at a pyramid level.
//
// The default range for model cameras: far is 1% beyond the farthest
// vertex in front of the camera, near 1% before the nearest one, but at
// least far / 1000 so that depth precision holds (nearer geometry is then
// clipped and warned about). With no vertex in front, [1, 100]. Depth is
// d = P[2]·X, the camera-space distance along the optical axis.

#ifndef FACETRIX_DEPTHRANGE_H_
#define FACETRIX_DEPTHRANGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "Mesh.h"

class CClusters;

// A depth range [zNear, zFar], as the renderer holds it.
class CDepthRange {
 public:
  float zNear;
  float zFar;
};

// The range above for camera matrix `P` over the vertices of `mesh`
// (vertices with a non-finite coordinate are ignored).
CDepthRange meshDepthRange(const CMesh& mesh, const double P[3][4]);

// The number of vertices of `mesh` in front of the camera (d > 0) whose
// depth d lies outside [range.zNear, range.zFar]; they, and what they
// belong to, are clipped wholly or in part. With `clusters` built from the
// mesh as it is now, the vertices of clusters whose whole box lies inside
// the range are not looked at one by one; the count is the same.
size_t verticesOutsideRange(const CMesh& mesh, const double P[3][4], CDepthRange range,
                            const CClusters* clusters = nullptr);

// "[near, far]", each in "%g".
std::string depthRangeText(CDepthRange range);

// The warning for a view whose mesh lies partly outside `range` (see
// verticesOutsideRange, which takes `clusters`), naming --near/--far;
// empty when none does.
std::string depthWarning(const CMesh& mesh, const double P[3][4], CDepthRange range,
                         const CClusters* clusters = nullptr);

// The size of an ID map at pyramid level `level` (0..30) of an image
// `size` pixels wide or high: size / 2^level, rounded up.
int32_t levelSize(int32_t size, int32_t level);

#endif  // FACETRIX_DEPTHRANGE_H_
