// One distorted view rendered through the isolated off-screen module: the
// steps of CLensView (build, render, remap, depth) for callers that draw
// through CGlRenderer (facetrix-render, the Python module).

#ifndef FACETRIX_LENSRENDER_H_
#define FACETRIX_LENSRENDER_H_

#include <cstdint>
#include <string>

#include "CameraModel.h"
#include "Facetrix.h"
#include "GlRenderer.h"
#include "LensView.h"
#include "Mesh.h"

// Renders the ID map of `camera`'s image of `mesh` (see LensView.h) at
// pyramid level `level` with the depth range [zNear, zFar] and the given
// line width and point size, and fills `maps` (replacing what it held)
// with the exact IDs and, when `withDepth`, the depth map; the maps are
// the caller's. Returns false, leaving `maps` empty, with one line in
// either `why` (CLensView::build()'s reason, or maps that cannot be
// allocated: what is wrong with the view) or `failure` (the module's whole
// message, "render failed!: ...", as the renderer would have printed it).
bool renderLensMaps(const CGlRenderer& renderer, const CMesh& mesh, const CCamera& camera, int32_t level,
                    float zNear, float zFar, int32_t lineWidth, int32_t pointSize, bool withDepth, CRenderMaps* maps,
                    std::string* why, std::string* failure);

// The same for a view the caller has built (CLensView::build() or
// warpInPlace()): renders view.record, restores a mesh warped in place
// (whatever the outcome), then remaps and fills the depth map. Returns
// false, leaving `maps` empty, with one line in `why` (maps that cannot be
// allocated) or `failure` (the module's message).
bool renderLensView(const CGlRenderer& renderer, CLensView& view, bool withDepth, CRenderMaps* maps,
                    std::string* why, std::string* failure);

#endif  // FACETRIX_LENSRENDER_H_
