// The entry points of libfacetrix-gl.so (see GlRenderer.h), exported with C
// linkage under these names:
//
//   size_t facetrix_gl_layout(int which)
//     sizeof(CFacetrix) for 0, sizeof(CMesh) for 1, sizeof(CClusters) for 2,
//     as the module was built; 0 for any other.
//   uint32_t* facetrix_gl_render(const CFacetrix* record, char* error, size_t errorSize)
//     record->render(); on failure null, with render()'s one-line message
//     written to error (cut to errorSize - 1 bytes, always terminated).
//   void facetrix_gl_release(uint32_t* ids)
//     releases what facetrix_gl_render or facetrix_gl_render_maps returned
//     as IDs (takeBackMap(ids), else delete[]).
//   int facetrix_gl_render_maps(const CFacetrix* record, int withDepth, uint32_t** ids, float** depth,
//                               char* error, size_t errorSize)
//     record->renderMaps(withDepth != 0, ...): 1 with the exact ID map in
//     *ids and, with depth, the depth map in *depth (else null there); on
//     failure 0, both null, with the one-line message in error as above.
//   void facetrix_gl_release_depth(float* depth)
//     releases a depth map of facetrix_gl_render_maps.
//   int facetrix_gl_largest(int32_t* width, int32_t* height)
//     largestImageSize(): 1 when known, 0 when no context can be made.
//   void facetrix_gl_set_render_threads(int threads)
//     setRenderThreads(threads) for the module's renders.
//   void facetrix_gl_set_faces_per_flush(size_t faces)
//     setFacesPerFlush(faces) for the module's renders.
//   void facetrix_gl_set_primitive_skipping(int on)
//     setPrimitiveSkipping(on != 0) for the module's renders.
//   void facetrix_gl_set_keep_context(int on)
//     setKeepContext(on != 0) for the module's renders.
//   void facetrix_gl_set_render_rows(int32_t first, int32_t count)
//     setRenderRows(first, count) for the module's renders.

#ifndef FACETRIX_GLMODULEENTRIES_H_
#define FACETRIX_GLMODULEENTRIES_H_

constexpr char kGlEntryLayout[] = "facetrix_gl_layout";
constexpr char kGlEntryRender[] = "facetrix_gl_render";
constexpr char kGlEntryRelease[] = "facetrix_gl_release";
constexpr char kGlEntryLargest[] = "facetrix_gl_largest";
constexpr char kGlEntryRenderMaps[] = "facetrix_gl_render_maps";
constexpr char kGlEntryReleaseDepth[] = "facetrix_gl_release_depth";
constexpr char kGlEntrySetRenderThreads[] = "facetrix_gl_set_render_threads";
constexpr char kGlEntrySetFacesPerFlush[] = "facetrix_gl_set_faces_per_flush";
constexpr char kGlEntrySetPrimitiveSkipping[] = "facetrix_gl_set_primitive_skipping";
constexpr char kGlEntrySetKeepContext[] = "facetrix_gl_set_keep_context";
constexpr char kGlEntrySetRenderRows[] = "facetrix_gl_set_render_rows";

#endif  // FACETRIX_GLMODULEENTRIES_H_
