// A control for preload_test: linked with the off-screen library the plain
// way (as facetrix and facetrix-render once were), it prints the largest
// image size the library reports ("W H"), or "none" when no context can be
// made. With the system's libGL.so.1 preloaded its gl* calls bind to libGL,
// where no context is current, and it prints "0 0": the trap the tools
// avoid is live.

#include <cstdio>

#include "Facetrix.h"

int main() {
  int32_t width = 0, height = 0;
  if (!largestImageSize(&width, &height)) {
    std::puts("none");
    return 1;
  }
  std::printf("%d %d\n", int(width), int(height));
  return 0;
}
