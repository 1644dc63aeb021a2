// The entry points of libfacetrix-gl.so (see GlRenderer.h), exported with C
// linkage under these names:
//
//   size_t facetrix_gl_layout(int which)
//     sizeof(CFacetrix) for 0, sizeof(CMesh) for 1, as the module was built.
//   uint32_t* facetrix_gl_render(const CFacetrix* record, char* error, size_t errorSize)
//     record->render(); on failure null, with render()'s one-line message
//     written to error (cut to errorSize - 1 bytes, always terminated).
//   void facetrix_gl_release(uint32_t* ids)
//     releases what facetrix_gl_render returned.
//   int facetrix_gl_largest(int32_t* width, int32_t* height)
//     largestImageSize(): 1 when known, 0 when no context can be made.

#ifndef FACETRIX_GLMODULEENTRIES_H_
#define FACETRIX_GLMODULEENTRIES_H_

constexpr char kGlEntryLayout[] = "facetrix_gl_layout";
constexpr char kGlEntryRender[] = "facetrix_gl_render";
constexpr char kGlEntryRelease[] = "facetrix_gl_release";
constexpr char kGlEntryLargest[] = "facetrix_gl_largest";

#endif  // FACETRIX_GLMODULEENTRIES_H_
