#include "LensView.h"

bool CLensView::build(const CMesh&, const CCamera&, int32_t, float, float, int32_t, int32_t, std::string* why) {
  *why = "not built yet";
  return false;
}

void CLensView::remap(uint32_t*) const {}

void CLensView::depth(const uint32_t*, float*) const {}
