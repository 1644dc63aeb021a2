// Reading back the depth buffer of the current off-screen context, for
// skipping points that would fail the depth test (CVisibility::hidePoints).

#ifndef FACETRIX_DEPTHBUFFER_H_
#define FACETRIX_DEPTHBUFFER_H_

#include <cstdint>

// Finishes everything drawn so far in the current context and returns its
// depth buffer: width x height words, rows from the bottom up, each a
// 24-bit depth in its low bits. Null when no context is current or the
// library holds the buffer in another size or layout. The buffer belongs
// to the context and stays valid until the context is destroyed or drawn
// into again.
const uint32_t* finishedDepthBuffer(int32_t width, int32_t height);

#endif  // FACETRIX_DEPTHBUFFER_H_
