#include "DepthBuffer.h"

#include <GL/osmesa.h>

#include <cstddef>

bool readDepthBuffer(int32_t width, int32_t height, uint32_t* into) {
  if (OSMesaGetCurrentContext() == nullptr || width < 1 || height < 1) return false;
  GLint bits = 0;
  glGetIntegerv(GL_DEPTH_BITS, &bits);
  if (bits != 24) return false;
  while (glGetError() != GL_NO_ERROR) {
  }
  // As 32-bit unsigned integers the library scales each 24-bit value d to
  // d * 2^8 plus less than 2^8 (its top bits repeated, or the exact
  // scaling by (2^32 - 1) / (2^24 - 1) rounded), so the top 24 bits are d.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
  glReadPixels(0, 0, width, height, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, into);
  if (glGetError() != GL_NO_ERROR) return false;
  const size_t words = size_t(width) * size_t(height);
  for (size_t p = 0; p < words; ++p) into[p] >>= 8;
  return true;
}
