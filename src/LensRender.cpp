#include "LensRender.h"

#include <algorithm>
#include <new>

bool renderLensMaps(const CGlRenderer& renderer, const CMesh& mesh, const CCamera& camera, int32_t level,
                    float zNear, float zFar, int32_t lineWidth, int32_t pointSize, bool withDepth, CRenderMaps* maps,
                    std::string* why, std::string* failure) {
  maps->ids.reset();
  maps->depth.reset();
  CLensView view;
  if (!view.build(mesh, camera, level, zNear, zFar, lineWidth, pointSize, why)) return false;
  return renderLensView(renderer, view, withDepth, maps, why, failure);
}

bool renderLensView(const CGlRenderer& renderer, CLensView& view, bool withDepth, CRenderMaps* maps,
                    std::string* why, std::string* failure) {
  maps->ids.reset();
  maps->depth.reset();
  uint32_t* ids = nullptr;
  float* unused = nullptr;
  const bool rendered = renderer.renderMaps(view.record, false, &ids, &unused, failure);
  view.restore();
  if (!rendered) return false;
  const size_t pixels = size_t(view.record.width) * size_t(view.record.height);
  // The module's map is released by the module; the caller gets its own.
  maps->ids.reset(new (std::nothrow) uint32_t[pixels]);
  if (maps->ids) std::copy(ids, ids + pixels, maps->ids.get());
  renderer.release(ids);
  if (withDepth && maps->ids) maps->depth.reset(new (std::nothrow) float[pixels]);
  if (!maps->ids || (withDepth && !maps->depth)) {
    maps->ids.reset();
    maps->depth.reset();
    *why = "cannot allocate its maps of " + std::to_string(view.record.width) + " x " +
           std::to_string(view.record.height) + " pixels";
    return false;
  }
  view.remap(maps->ids.get());
  if (withDepth) view.depth(maps->ids.get(), maps->depth.get());
  return true;
}
