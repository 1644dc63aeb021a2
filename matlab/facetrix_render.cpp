// facetrix_render: the ID map of a mesh, in GNU Octave and MATLAB.
//
//   ids = facetrix_render(V, F, P, [width height], name, value, ...)
//   [ids, depth] = facetrix_render(...)
//
// V     vertices, V x 3, double or single (one point a row)
// F     faces, F x k, 1-based vertex rows (any real numeric class), one
//       k-gon a row; or a cell array of index vectors for mixed polygons
// P     the 3 x 4 camera matrix in pixels, double or single, finite
// [width height]  the camera's image size
// Options (names in any case): 'Level' (0..30), 'Near', 'Far' (clipping
// depths, 0 < near < far), 'LineWidth', 'PointSize' (pixels, 1..2^20),
// 'Edges' (E x 2, 1-based vertex rows).
//
// ids is uint32, height x width (at 'Level' L, ceil(height / 2^L) x
// ceil(width / 2^L), each entry a 2^L x 2^L block of the image), with the
// IDs of facetrix's script `result`, every one exact as facetrix-render
// writes them: 0 background, i for face F(i, :), F + j for edge j,
// F + E + k for vertex V(k, :) (so 1-based IDs name rows directly, offset
// by what comes before). depth, computed only when asked for, is single of
// the same size: the depth d = P(3, :) * [x; y; z; 1] of what each entry
// shows, NaN where the ID is 0, as facetrix-render --depth writes it.
// Errors raise error() with one line "facetrix_render failed!: why".
//
// Built with `mkoctfile --mex` for Octave or MATLAB's `mex`, from this file,
// src/GlRenderer.cpp and src/DepthRange.cpp; the renderer,
// libfacetrix-gl.so, must lie beside the compiled MEX file (see
// src/GlRenderer.h for why it is a module).

#include <mex.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DepthRange.h"
#include "Facetrix.h"
#include "FailureText.h"
#include "GlRenderer.h"
#include "Mesh.h"

namespace {

const char kCall[] = "facetrix_render";

CGlRenderer gRenderer;
bool gLoaded = false;
int32_t gLargestWidth = 0, gLargestHeight = 0;

bool run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], std::string* error);

// Found as this file is loaded, while its path is still the one it was
// opened by.
const std::string gModulePath = pathBeside(reinterpret_cast<const void*>(&run), kGlModuleName);

bool isRealNumeric(const mxArray* a) { return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a); }

// Entry i of a real numeric array as a double (exact for every integer class
// up to 2^53, which is beyond any index a mesh can hold).
template <typename T>
double entryOf(const void* data, size_t i) {
  return static_cast<double>(static_cast<const T*>(data)[i]);
}

using EntryReader = double (*)(const void*, size_t);

EntryReader readerFor(const mxArray* a) {
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return &entryOf<double>;
    case mxSINGLE_CLASS: return &entryOf<float>;
    case mxINT8_CLASS: return &entryOf<int8_t>;
    case mxUINT8_CLASS: return &entryOf<uint8_t>;
    case mxINT16_CLASS: return &entryOf<int16_t>;
    case mxUINT16_CLASS: return &entryOf<uint16_t>;
    case mxINT32_CLASS: return &entryOf<int32_t>;
    case mxUINT32_CLASS: return &entryOf<uint32_t>;
    case mxINT64_CLASS: return &entryOf<int64_t>;
    case mxUINT64_CLASS: return &entryOf<uint64_t>;
    default: return nullptr;
  }
}

// A 1-based index as a 0-based vertex position below `count`.
bool vertexIndex(double value, size_t count, uint32_t* out) {
  if (!(value >= 1 && value <= double(count) && value == std::floor(value))) return false;
  *out = static_cast<uint32_t>(value - 1);
  return true;
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

bool readVertices(const mxArray* a, CMesh& mesh, std::string* error) {
  if (!isRealNumeric(a) || !(mxIsDouble(a) || mxIsSingle(a)) || mxGetNumberOfDimensions(a) != 2 ||
      mxGetN(a) != 3) {
    *error = "V must be a real V x 3 double or single matrix";
    return false;
  }
  const size_t n = mxGetM(a);
  if (n > size_t(INT32_MAX)) {
    *error = "V has more than 2^31 - 1 rows";
    return false;
  }
  const EntryReader entry = readerFor(a);
  const void* data = mxGetData(a);
  mesh.vertices.resize(n);
  for (size_t i = 0; i < n; ++i) {
    mesh.vertices[i] = CVertex{float(entry(data, i)), float(entry(data, i + n)), float(entry(data, i + 2 * n))};
  }
  return true;
}

// Row r of an m x k index matrix into `corners`.
bool readIndexRows(const mxArray* a, const char* name, size_t vertexCount, std::vector<uint32_t>* rows,
                   size_t* m, size_t* k, std::string* error) {
  const EntryReader entry = isRealNumeric(a) ? readerFor(a) : nullptr;
  if (entry == nullptr || mxGetNumberOfDimensions(a) != 2) {
    *error = std::string(name) + " must be a real numeric matrix";
    return false;
  }
  *m = mxGetM(a);
  *k = mxGetN(a);
  const void* data = mxGetData(a);
  rows->resize(*m * *k);
  for (size_t r = 0; r < *m; ++r) {
    for (size_t c = 0; c < *k; ++c) {
      const double value = entry(data, r + c * *m);
      if (!vertexIndex(value, vertexCount, &(*rows)[r * *k + c])) {
        *error = std::string(name) + "(" + std::to_string(r + 1) + ", " + std::to_string(c + 1) + ") is " +
                 number(value) + ", not a vertex row from 1 to " + std::to_string(vertexCount);
        return false;
      }
    }
  }
  return true;
}

bool readFaces(const mxArray* a, CMesh& mesh, std::string* error) {
  const size_t count = mesh.vertices.size();
  if (mxIsCell(a)) {
    const size_t n = mxGetNumberOfElements(a);
    mesh.faces.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const mxArray* cell = mxGetCell(a, i);
      const EntryReader entry = cell != nullptr && isRealNumeric(cell) ? readerFor(cell) : nullptr;
      if (cell != nullptr && mxIsEmpty(cell)) continue;  // a face without corners keeps its ID
      if (entry == nullptr || mxGetNumberOfDimensions(cell) != 2 || (mxGetM(cell) != 1 && mxGetN(cell) != 1)) {
        *error = "F{" + std::to_string(i + 1) + "} must be a real numeric vector of vertex rows";
        return false;
      }
      const size_t corners = mxGetNumberOfElements(cell);
      const void* data = mxGetData(cell);
      mesh.faces[i].vertex_index.resize(corners);
      for (size_t c = 0; c < corners; ++c) {
        const double value = entry(data, c);
        if (!vertexIndex(value, count, &mesh.faces[i].vertex_index[c])) {
          *error = "F{" + std::to_string(i + 1) + "}(" + std::to_string(c + 1) + ") is " + number(value) +
                   ", not a vertex row from 1 to " + std::to_string(count);
          return false;
        }
      }
    }
    return true;
  }
  std::vector<uint32_t> rows;
  size_t m = 0, k = 0;
  if (!readIndexRows(a, "F", count, &rows, &m, &k, error)) {
    if (!isRealNumeric(a)) *error = "F must be a real numeric F x k matrix or a cell array of index vectors";
    return false;
  }
  mesh.faces.resize(m);
  for (size_t r = 0; r < m; ++r) mesh.faces[r].vertex_index.assign(rows.begin() + r * k, rows.begin() + (r + 1) * k);
  return true;
}

bool readEdges(const mxArray* a, CMesh& mesh, std::string* error) {
  std::vector<uint32_t> rows;
  size_t m = 0, k = 0;
  if (!readIndexRows(a, "Edges", mesh.vertices.size(), &rows, &m, &k, error)) return false;
  if (m > 0 && k != 2) {
    *error = "Edges must be an E x 2 matrix of vertex rows";
    return false;
  }
  mesh.edges.resize(m);
  for (size_t r = 0; r < m; ++r) mesh.edges[r] = CEdge{int32_t(rows[2 * r]), int32_t(rows[2 * r + 1])};
  return true;
}

// A real numeric scalar.
bool scalarOf(const mxArray* a, double* value) {
  const EntryReader entry = isRealNumeric(a) ? readerFor(a) : nullptr;
  if (entry == nullptr || mxGetNumberOfElements(a) != 1) return false;
  *value = entry(mxGetData(a), 0);
  return true;
}

bool integerIn(double value, double low, double high) {
  return value >= low && value <= high && value == std::floor(value);
}

std::string lowerName(const mxArray* a) {
  char* text = mxArrayToString(a);
  std::string name = text != nullptr ? text : "";
  mxFree(text);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return name;
}

// A new height x width matrix of class `type` holding the row-major map
// `from`, transposed in tiles so that both sides stay in cache.
template <typename T>
mxArray* columnMajor(const T* from, size_t H, size_t W, mxClassID type) {
  mxArray* out = mxCreateNumericMatrix(H, W, type, mxREAL);
  T* to = static_cast<T*>(mxGetData(out));
  const size_t kTile = 64;
  for (size_t r0 = 0; r0 < H; r0 += kTile) {
    for (size_t c0 = 0; c0 < W; c0 += kTile) {
      const size_t r1 = std::min(H, r0 + kTile), c1 = std::min(W, c0 + kTile);
      for (size_t c = c0; c < c1; ++c) {
        for (size_t r = r0; r < r1; ++r) to[c * H + r] = from[r * W + c];
      }
    }
  }
  return out;
}

bool run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], std::string* error) {
  if (nrhs < 4 || nrhs % 2 != 0 || nlhs > 2) {
    *error = "usage: [ids, depth] = facetrix_render(V, F, P, [width height], name, value, ...)";
    return false;
  }
  if (!gLoaded) {
    std::string why;
    if (!gRenderer.load(gModulePath, &why)) {
      *error = why;
      return false;
    }
    if (!gRenderer.largestImageSize(&gLargestWidth, &gLargestHeight)) {
      *error = "the off-screen library cannot make a context";
      return false;
    }
    gLoaded = true;
  }

  CMesh mesh;
  if (!readVertices(prhs[0], mesh, error) || !readFaces(prhs[1], mesh, error)) return false;

  CFacetrix f;
  const mxArray* P = prhs[2];
  if (!isRealNumeric(P) || !(mxIsDouble(P) || mxIsSingle(P)) || mxGetM(P) != 3 || mxGetN(P) != 4 ||
      mxGetNumberOfDimensions(P) != 2) {
    *error = "P must be a real 3 x 4 double or single matrix";
    return false;
  }
  const EntryReader entry = readerFor(P);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      f.P[r][c] = entry(mxGetData(P), size_t(r + 3 * c));
      if (!std::isfinite(f.P[r][c])) {
        *error = "P(" + std::to_string(r + 1) + ", " + std::to_string(c + 1) + ") is not finite";
        return false;
      }
    }
  }
  const mxArray* size = prhs[3];
  const EntryReader sizeEntry = isRealNumeric(size) ? readerFor(size) : nullptr;
  double width = 0, height = 0;
  if (sizeEntry != nullptr && mxGetNumberOfElements(size) == 2) {
    width = sizeEntry(mxGetData(size), 0);
    height = sizeEntry(mxGetData(size), 1);
  }
  if (sizeEntry == nullptr || mxGetNumberOfElements(size) != 2 || !integerIn(width, 1, INT32_MAX) ||
      !integerIn(height, 1, INT32_MAX)) {
    *error = "[width height] must be two positive integers";
    return false;
  }
  f.level = 0;
  f.zNear = 1.0f;
  f.zFar = 100.0f;
  f.lineWidth = 1;
  f.pointSize = 1;

  for (int i = 4; i < nrhs; i += 2) {
    const std::string name = mxIsChar(prhs[i]) ? lowerName(prhs[i]) : std::string();
    const mxArray* value = prhs[i + 1];
    double v = 0;
    if (name == "edges") {
      if (!readEdges(value, mesh, error)) return false;
      continue;
    }
    const bool scalar = scalarOf(value, &v);
    if (name == "level") {
      if (!scalar || !integerIn(v, 0, 30)) {
        *error = "'Level' must be an integer from 0 to 30";
        return false;
      }
      f.level = int32_t(v);
    } else if (name == "near" || name == "far") {
      if (!scalar || !std::isfinite(float(v))) {
        *error = "'" + std::string(name == "near" ? "Near" : "Far") + "' must be a finite real scalar";
        return false;
      }
      (name == "near" ? f.zNear : f.zFar) = float(v);
    } else if (name == "linewidth" || name == "pointsize") {
      if (!scalar || !integerIn(v, 1, 1 << 20)) {
        *error = "'" + std::string(name == "linewidth" ? "LineWidth" : "PointSize") +
                 "' must be an integer from 1 to 1048576";
        return false;
      }
      (name == "linewidth" ? f.lineWidth : f.pointSize) = int32_t(v);
    } else {
      *error = "option " + std::to_string(i + 1) +
               " is not one of 'Level', 'Near', 'Far', 'LineWidth', 'PointSize', 'Edges'";
      return false;
    }
  }
  if (!(f.zNear > 0 && f.zNear < f.zFar)) {
    *error = "'Near' and 'Far' must have 0 < near < far: " + number(f.zNear) + " " + number(f.zFar);
    return false;
  }
  // The map covers the camera's image in blocks of 2^level x 2^level
  // pixels, as facetrix-render's --level.
  f.width = levelSize(int32_t(width), f.level);
  f.height = levelSize(int32_t(height), f.level);
  if (f.width > gLargestWidth || f.height > gLargestHeight) {
    *error = "[width height] " + std::to_string(int32_t(width)) + " " + std::to_string(int32_t(height)) +
             (f.level > 0 ? " at 'Level' " + std::to_string(f.level) + " (a map of " + std::to_string(f.width) +
                                " " + std::to_string(f.height) + ")"
                          : std::string()) +
             " is larger than " + std::to_string(gLargestWidth) + " " + std::to_string(gLargestHeight);
    return false;
  }

  f.mesh = &mesh;
  const bool withDepth = nlhs > 1;
  uint32_t* ids = nullptr;
  float* depth = nullptr;
  if (!gRenderer.renderMaps(f, withDepth, &ids, &depth, error)) return false;
  const size_t H = size_t(f.height), W = size_t(f.width);
  plhs[0] = columnMajor(ids, H, W, mxUINT32_CLASS);
  gRenderer.release(ids);
  if (withDepth) {
    plhs[1] = columnMajor(depth, H, W, mxSINGLE_CLASS);
    gRenderer.releaseDepth(depth);
  }
  return true;
}

// error() does not return (it unwinds or jumps past this frame), so the
// message is kept here, outside every object with a destructor.
char gMessage[1024];

}  // namespace

// The one symbol the file exports (it is built with hidden visibility, so
// that nothing else of it can clash with what other MEX files export).
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  bool ok;
  {
    std::string error;
    ok = run(nlhs, plhs, nrhs, prhs, &error);
    if (!ok) {
      if (error.compare(0, 7, "render ") != 0) error = failureText(kCall, error);
      std::snprintf(gMessage, sizeof gMessage, "%s", error.c_str());
    }
  }
  if (!ok) {
    // error(ID, '%s', message) raised as if by the caller: Octave's
    // mexErrMsgIdAndTxt would put the function's name before our message.
    mxArray* args[3] = {mxCreateString("facetrix:render"), mxCreateString("%s"), mxCreateString(gMessage)};
    mexCallMATLAB(0, nullptr, 3, args, "error");
    mexErrMsgIdAndTxt("facetrix:render", "%s", gMessage);  // not reached
  }
}
