/*
 * Exposes the library's own depth memory without copying it, once its size and layout match what
 * the caller will index.
 */
#include "DepthBuffer.h"

#include <GL/osmesa.h>

const uint32_t* finishedDepthBuffer(int32_t width, int32_t height) {
  const OSMesaContext context = OSMesaGetCurrentContext();
  if (context == nullptr) return nullptr;
  GLint bits = 0;
  glGetIntegerv(GL_DEPTH_BITS, &bits);
  // Draws still queued would otherwise be missing from the buffer.
  glFinish();
  GLint w = 0, h = 0, bytes = 0;
  void* buffer = nullptr;
  if (!OSMesaGetDepthBuffer(context, &w, &h, &bytes, &buffer) || buffer == nullptr) return nullptr;
  if (w != width || h != height || bytes != 4 || bits != 24) return nullptr;
  return static_cast<const uint32_t*>(buffer);
}
