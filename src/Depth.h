// The depth map that goes with an ID map: at every pixel the depth d (P's
// third row applied to the visible point) of the primitive whose ID the
// pixel shows, computed from the ID and the mesh in double precision, so
// that it does not depend on the depth buffer's precision.
//
// The pixel's ray is the one through the camera pixel its centre samples,
// (u, v) = ((c + 0.5) * 2^level - 0.5, (r + 0.5) * 2^level - 0.5) for map
// pixel (c, r) (a block centre with level > 0). Then d is:
//   - face: where the ray meets the plane of the fan triangle
//     (c0, ck, ck+1) that covers (u, v); when rounding leaves no fan
//     triangle covering it, the one it lies nearest to inside. The value
//     is kept within the face's corner depths and [zNear, zFar] (a centre
//     just beyond a silhouette would otherwise extrapolate the plane).
//   - edge: the depth of the point of the edge, clipped to [zNear, zFar],
//     whose image lies nearest to (u, v) (depth along the image of a
//     segment follows 1/d linearly).
//   - vertex: the vertex's own d.
//   - ID 0, or an ID that names no primitive of the mesh: NaN.
// Every other value lies in [zNear, zFar]; it is NaN only where the
// primitive's coordinates allow no depth at all (non-finite ones).

#ifndef FACETRIX_DEPTH_H_
#define FACETRIX_DEPTH_H_

#include <cstdint>

#include "Facetrix.h"

// Fills depth[0 .. width * height) from `ids`, an exact ID map of `f`
// (row-major, top row first) as renderMaps() makes it, for f's camera,
// level, depth range and mesh (which must not be null). Neither is changed.
void depthFromIds(const CFacetrix& f, const uint32_t* ids, float* depth);

// As depthFromIds, with the ray of map pixel p given instead as the one
// through P's pixel position (positions[2 p], positions[2 p + 1]) (u to
// the right, v downward, (0, 0) the centre of the top-left pixel): for
// cameras whose pixels do not sample P's image on a grid (lens
// distortion). A pixel whose position is not finite gets NaN.
void depthFromIdsAt(const CFacetrix& f, const uint32_t* ids, const double* positions, float* depth);

#endif  // FACETRIX_DEPTH_H_
