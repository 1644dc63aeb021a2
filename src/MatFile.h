// facetrix-render's MAT-files, written by a shared module of its own,
// libfacetrix-mat.so (src/MatModule.cpp), which alone links matio: matio
// loads about 35 libraries more (HDF5, curl, GnuTLS, Kerberos, LDAP among
// them), whose loading and start took about 5 ms of every start of the
// tool, and of both starts where it starts again (see HugeHeaps.h). Runs
// that write no MAT-file no longer load them.
//
// The module is found as the off-screen module is (toolModulePath() in
// GlRenderer.h): beside the executable in a build tree, in lib/facetrix of
// an install. It is loaded once per process and stays loaded.

#ifndef FACETRIX_MATFILE_H_
#define FACETRIX_MATFILE_H_

#include <cstdint>
#include <string>

// The module's file name.
extern const char kMatModuleName[];

// Loads the module, unless this process has already. Returns false, with
// one line in `error` when it is not null, when it cannot be found or
// opened or lacks its entry point. A tool that forks workers calls it
// before, so that they share it; writeMatFile() loads it itself otherwise.
bool loadMatWriter(std::string* error);

// Writes `ids` (width x height IDs, row-major, top row first) as the
// MAT-file `path` (level 5): variable `result`, uint32, height x width, and
// with `depth` (null: none; the same layout) variable `depth`, single;
// `compress` compresses both. Returns false with one line in `error`
// ("out/cam.mat: cannot create: No such file or directory", "out/cam.mat:
// cannot write the MAT-file", or why the module cannot be loaded). A file
// that fails may be left half written: the caller writes beside the final
// name (see Replace.h).
bool writeMatFile(const std::string& path, const uint32_t* ids, const float* depth, int32_t width, int32_t height,
                  bool compress, std::string* error);

#endif  // FACETRIX_MATFILE_H_
