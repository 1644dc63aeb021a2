// CGlRenderer runs CFacetrix::render() and renderMaps() in a shared module of its own,
// libfacetrix-gl.so, loaded so that it draws through OSMesa even when the
// host process has already loaded another OpenGL library.
//
// Why: the off-screen library exports the same gl* entry points as the
// system's libGL.so.1. A host that has loaded libGL.so.1 into its global
// scope (GNU Octave at start; Python once PyOpenGL, Qt or a plotting backend
// is imported; anything under LD_PRELOAD=libGL.so.1) would otherwise have
// the renderer's gl* calls bound to libGL, where no context is current:
// every query returns 0 and every render fails. The module is opened with
// RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND: its own references (gl*, OSMesa*)
// resolve in the module and its dependencies first, so they reach the
// off-screen library whatever the host loaded, and nothing of the module
// enters the host's global scope. The Python module, the MEX function and
// the command-line tools facetrix and facetrix-render build meshes
// themselves and draw only through this module; the tools do not link the
// off-screen library at all.
//
// AddressSanitizer refuses RTLD_DEEPBIND (the module would bypass its
// allocator), so in builds with the sanitizer the module is opened without
// it: drawing then works only in hosts that have no other libGL loaded.
//
// The module is compiled from the same sources as the caller, so records
// (CFacetrix, CMesh) cross the boundary as they are; load() checks their
// sizes. ID maps are allocated and released inside the module. The module
// holds its own copy of the library's settings (setRenderThreads(),
// setFacesPerFlush(), setPrimitiveSkipping(), setKeepContext(),
// setRenderRows()): set them through the renderer.

#ifndef FACETRIX_GLRENDERER_H_
#define FACETRIX_GLRENDERER_H_

#include <cstdint>
#include <string>

#include "Facetrix.h"

// The module's file name, installed beside every binding that loads it.
extern const char kGlModuleName[];

// Where the command-line tools' module lies in an install, relative to the
// prefix (bin/facetrix, lib/facetrix/libfacetrix-gl.so).
extern const char kGlToolFolder[];

class CGlRenderer {
 public:
  // Opens the module at `path` (no search path is used: give it whole) and
  // resolves its entry points. Returns false, with one line in `error` when
  // it is not null ("libfacetrix-gl.so: cannot open shared object file: No
  // such file or directory"), when the module cannot be opened, lacks an
  // entry point, or was built with other record layouts. The module stays
  // loaded for the life of the process (closing it would unmap code that
  // OSMesa's threads may still run).
  bool load(const std::string& path, std::string* error);

  // For a command-line tool: load() on the module at toolModulePath()'s
  // place: libfacetrix-gl.so beside the running executable (the build
  // tree), else in kGlToolFolder under its folder's parent (an install).
  // Returns false with one line in `error` when it is not null: load()'s,
  // or, when neither file exists, "libfacetrix-gl.so is neither beside
  // /x/bin/facetrix nor in /x/lib/facetrix (reinstall facetrix)".
  bool loadForTool(std::string* error);

  // As CFacetrix::render() on `record`, in the module: returns the ID map,
  // to be released with release(), or null with render()'s one-line message
  // ("render failed!: ...") in `error` when it is not null. Safe to call
  // from many threads at once, each with a record of its own.
  uint32_t* render(const CFacetrix& record, std::string* error) const;

  // As CFacetrix::renderMaps(withDepth, ...) on `record`, in the module:
  // returns true with the exact ID map in *ids (release it with release())
  // and, when `withDepth`, the depth map in *depth (release it with
  // releaseDepth()), else null there. Returns false with both null and the
  // one-line message in `error` when it is not null. Threads as render().
  bool renderMaps(const CFacetrix& record, bool withDepth, uint32_t** ids, float** depth,
                  std::string* error) const;

  // Releases an ID map that render() or renderMaps() returned; null is
  // ignored. With keeping on (setKeepContext), the last map returned
  // becomes the next render's colour buffer (see takeBackMap).
  void release(uint32_t* ids) const;

  // Releases a depth map that renderMaps() returned; null is ignored.
  void releaseDepth(float* depth) const;

  // As largestImageSize(), in the module.
  bool largestImageSize(int32_t* width, int32_t* height) const;

  // As setRenderThreads(), setFacesPerFlush(), setPrimitiveSkipping(),
  // setKeepContext() and setRenderRows() (see Visibility.h), for the renders
  // in the module.
  void setRenderThreads(int threads) const;
  void setFacesPerFlush(size_t faces) const;
  void setPrimitiveSkipping(bool on) const;
  void setKeepContext(bool on) const;
  void setRenderRows(int32_t first, int32_t count) const;

  // Set by load(); null before.
  uint32_t* (*renderEntry)(const CFacetrix* record, char* error, size_t errorSize) = nullptr;
  void (*releaseEntry)(uint32_t* ids) = nullptr;
  int (*largestEntry)(int32_t* width, int32_t* height) = nullptr;
  int (*renderMapsEntry)(const CFacetrix* record, int withDepth, uint32_t** ids, float** depth, char* error,
                         size_t errorSize) = nullptr;
  void (*releaseDepthEntry)(float* depth) = nullptr;
  void (*setRenderThreadsEntry)(int threads) = nullptr;
  void (*setFacesPerFlushEntry)(size_t faces) = nullptr;
  void (*setPrimitiveSkippingEntry)(int on) = nullptr;
  void (*setKeepContextEntry)(int on) = nullptr;
  void (*setRenderRowsEntry)(int32_t first, int32_t count) = nullptr;
};

// Where a command-line tool's module `name` lies: in the folder of the
// running executable (as /proc/self/exe names it, with symbolic links
// resolved) when it is there (the build tree), else in kGlToolFolder under
// that folder's parent (an install). No search path or environment variable
// takes part. Returns false with one line in `error` when it is not null:
// "NAME is neither beside /x/bin/TOOL nor in /x/lib/facetrix (reinstall
// facetrix)", or that the executable's path cannot be told.
bool toolModulePath(const char* name, std::string* path, std::string* error);

// The absolute path of `name` in the folder of the shared object (or
// executable) that holds the code at `address`, as the dynamic loader
// reports it; the bare `name` when the loader cannot tell. Call it when that
// object has just been loaded (the loader may know it by a path relative to
// the working directory of that moment).
std::string pathBeside(const void* address, const char* name);

#endif  // FACETRIX_GLRENDERER_H_
