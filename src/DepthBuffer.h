// Reading back the depth buffer of the current off-screen context, for
// skipping points that would fail the depth test (CVisibility::hidePoints).

#ifndef FACETRIX_DEPTHBUFFER_H_
#define FACETRIX_DEPTHBUFFER_H_

#include <cstdint>

// Finishes everything drawn so far in the current context and copies the
// width x height depth values of its viewport into `into` (room for
// width * height words, owned by the caller): rows from the bottom up,
// each a 24-bit depth in the low bits of its word, the upper 8 bits zero.
// Returns false, leaving `into` unspecified, when no context is current,
// its depth buffer is not of 24 bits, or the library refuses the read. The
// library keeps no copy of its own: the caller's buffer is the only one.
bool readDepthBuffer(int32_t width, int32_t height, uint32_t* into);

#endif  // FACETRIX_DEPTHBUFFER_H_
