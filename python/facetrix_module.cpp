// facetrix._facetrix: the Python binding (pybind11). Meshes are built in
// this module from NumPy arrays or files; drawing happens in
// libfacetrix-gl.so beside it, loaded in isolation (see GlRenderer.h). The
// package's __init__.py re-exports everything and documents the IDs.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Cameras.h"
#include "Facetrix.h"
#include "FailureText.h"
#include "GlRenderer.h"
#include "InParallel.h"
#include "LensRender.h"
#include "Mesh.h"
#include "ParallelRead.h"
#include "ReadMesh.h"

namespace py = pybind11;

namespace {

// The vertices and edges getters hand NumPy the address of the first member and a row stride of
// columns * sizeof(T). Padding or an added member would put later rows at the wrong address, so a
// changed layout stops the build instead.
static_assert(sizeof(CVertex) == 3 * sizeof(float), "vertices are viewed as (V, 3) float32");
static_assert(sizeof(CEdge) == 2 * sizeof(int32_t), "edges are viewed as (E, 2) int32");

// One renderer serves the whole module: it is loaded at import, draws for render() and takes its
// buffers back when the arrays that own them die. The two sizes below are written once, during
// import, and read afterwards as upper limits for a map.
CGlRenderer gRenderer;
int32_t gLargestWidth = 0, gLargestHeight = 0;

[[noreturn]] void fail(const char* call, const std::string& why) {
  throw py::value_error(failureText(call, why));
}

std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) text += (d ? ", " : "") + std::to_string(a.shape(d));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtypeText(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// `object` as a C-contiguous NumPy array of `ndim` dimensions (with
// `columns` columns when ndim is 2 and columns > 0); anything else fails.
py::array expectArray(const char* call, const char* name, const py::object& object, int ndim, py::ssize_t columns) {
  if (!py::isinstance<py::array>(object)) {
    fail(call, std::string(name) + " must be a NumPy array, not " + py::str(py::type::of(object)).cast<std::string>());
  }
  py::array a = py::reinterpret_borrow<py::array>(object);
  if (a.ndim() != ndim || (ndim == 2 && columns > 0 && a.shape(1) != columns)) {
    std::string want = ndim == 1 ? "(N,)" : columns > 0 ? "(N, " + std::to_string(columns) + ")" : "(N, k)";
    fail(call, std::string(name) + " must have shape " + want + ", not " + shapeText(a));
  }
  // Callers walk the raw data pointer as one run of rows. A transposed array or a slice with a
  // step has the right shape but another order in memory, and would be read as the wrong numbers.
  if (!(a.flags() & py::array::c_style)) {
    fail(call, std::string(name) + " must be C-contiguous (numpy.ascontiguousarray makes it so)");
  }
  return a;
}

// Calls body(data) with the integer array's data typed as it is stored:
// int32, int64, uint32 or uint64; any other dtype fails.
template <typename Body>
void withIndices(const char* call, const char* name, const py::array& a, Body body) {
  // Kind and item size decide, not NumPy's type number, because two C integer types can have the
  // same width (long and long long, for example). The body is a generic lambda, so it is compiled
  // once for each of the four pointer types.
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.itemsize();
  const void* p = a.data();
  if (kind == 'i' && size == 4) return body(static_cast<const int32_t*>(p));
  if (kind == 'i' && size == 8) return body(static_cast<const int64_t*>(p));
  if (kind == 'u' && size == 4) return body(static_cast<const uint32_t*>(p));
  if (kind == 'u' && size == 8) return body(static_cast<const uint64_t*>(p));
  fail(call, std::string(name) + " must be int32, int64, uint32 or uint64, not " + dtypeText(a));
}

// Fails unless every one of the n entries is in 0..limit - 1 (the limit
// named by `limitName` in the message, "the vertex count " or ""): one plain
// pass over all, then, only when something is out of range, a search for
// the first offender for the message.
template <typename T>
void checkRange(const char* call, const char* name, const T* data, size_t n, uint64_t limit,
                const char* limitName = "the vertex count ") {
  auto outside = [limit](T value) {
    // The comparison is made in 64 bits on the value as stored. An int64 entry of 4294967297 is
    // thus refused, where narrowing it to 32 bits first would have turned it into a valid-looking
    // 1. With a limit of 0 any entry is outside, so a mesh without vertices accepts no indices.
    return (std::is_signed<T>::value && value < 0) || static_cast<uint64_t>(value) >= limit;
  };
  bool bad = false;
  for (size_t i = 0; i < n; ++i) bad |= outside(data[i]);
  if (!bad) return;
  for (size_t i = 0; i < n; ++i) {
    if (outside(data[i])) {
      const bool negative = std::is_signed<T>::value && data[i] < 0;
      fail(call, std::string(name) + " entry " + std::to_string(i) + " is " + std::to_string(data[i]) +
                     (negative ? ", below 0" : ", not below " + std::string(limitName) + std::to_string(limit)));
    }
  }
}

// Faces are filled in runs of this many, on several threads for large
// meshes: most of the time goes to allocating one index vector per face,
// which glibc's per-thread arenas let threads do side by side.
constexpr size_t kFaceRun = size_t(1) << 16;

// Calls fill(begin, end) for consecutive runs of kFaceRun faces covering
// 0..F - 1, on as many threads as readPLY parses with (FACETRIX_READ_THREADS,
// setReadThreads; one per core by default), this one included; in this
// thread alone when there are fewer than two runs. Runs never overlap, so
// the mesh is the same whatever the number of threads. An allocation that
// fails in a helper thread is raised here as std::bad_alloc (MemoryError)
// once all threads are done.
template <typename Fill>
void forFaceRuns(size_t F, const Fill& fill) {
  // Rounds up, so a last partial run counts too: 150000 faces make (150000 + 65535) / 65536 = 3
  // runs, the last from 131072 to 149999. More threads than runs would have nothing to do.
  const size_t runs = (F + kFaceRun - 1) / kFaceRun;
  const size_t threads = std::min(runs, size_t(std::max(1, readThreads())));
  // Here fill gets the whole range in one call, so it must cope with more than kFaceRun faces. In
  // both paths begin is a multiple of kFaceRun, which the caller with face_sizes relies on to look
  // up its starting position.
  if (threads < 2) return fill(0, F);
  std::atomic<bool> failed{false};
  inParallel(int(threads), runs, [&](size_t run) {
    // After one failure the runs not yet started return at once. That leaves faces unfilled, which
    // no one sees because the exception thrown below makes the caller drop the whole mesh.
    if (failed) return;
    try {
      fill(run * kFaceRun, std::min(F, (run + 1) * kFaceRun));
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
}

// Builds the mesh in a local object and returns it only when the arrays have passed their checks,
// so a ValueError leaves no half-made Mesh in Python. Vertices come first because their number V
// is the limit for the indices of faces and edges. The GIL stays held; the threads of forFaceRuns
// touch plain pointers and the mesh's own vectors, no Python objects.
std::shared_ptr<CMesh> meshFromArrays(const py::object& verticesObject, const py::object& facesObject,
                                      const py::object& edgesObject, const py::object& sizesObject) {
  const char* call = "facetrix.Mesh";
  auto mesh = std::make_shared<CMesh>();
  py::array vertices = expectArray(call, "vertices", verticesObject, 2, 3);
  // Identity with NumPy's own native float32 descriptor: float64 is refused, and so is float32 in
  // the other byte order, since the bytes are copied as they are.
  if (!vertices.dtype().is(py::dtype::of<float>())) {
    fail(call, "vertices must be float32, not " + dtypeText(vertices) + " (vertices.astype(numpy.float32))");
  }
  const uint64_t V = uint64_t(vertices.shape(0));
  // Edges hold signed 32-bit positions and IDs are 32-bit.
  if (V > uint64_t(std::numeric_limits<int32_t>::max())) fail(call, "more than 2^31 - 1 vertices");
  const CVertex* from = static_cast<const CVertex*>(vertices.data());
  mesh->vertices.assign(from, from + V);

  if (!facesObject.is_none()) {
    if (sizesObject.is_none()) {
      py::array faces = expectArray(call, "faces", facesObject, 2, 0);
      const size_t F = size_t(faces.shape(0)), k = size_t(faces.shape(1));
      withIndices(call, "faces", faces, [&](auto* data) {
        // The check comes before anything is stored. V is at most 2^31 - 1, so an entry that
        // passes fits in 32 bits, signed or not, whatever type the array had.
        checkRange(call, "faces", data, F * k, V);
        // Sized before the threads start: each run then writes to its own elements, and the vector
        // does not move under another thread.
        mesh->faces.resize(F);
        forFaceRuns(F, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) mesh->faces[i].vertex_index.assign(data + i * k, data + (i + 1) * k);
        });
      });
    } else {
      py::array indices = expectArray(call, "faces", facesObject, 1, 0);
      py::array sizes = expectArray(call, "face_sizes", sizesObject, 1, 0);
      const size_t F = size_t(sizes.shape(0)), N = size_t(indices.shape(0));
      std::vector<uint32_t> count(F);
      withIndices(call, "face_sizes", sizes, [&](auto* data) {
        checkRange(call, "face_sizes", data, F, uint64_t(1) << 32, "");
        std::copy(data, data + F, count.begin());
      });
      // Summed in 64 bits, as the total of 32-bit counts can pass 2^32. The match with N is what
      // keeps the walks below inside faces: sizes 3, 4, 3 need exactly 10 entries.
      uint64_t total = 0;
      for (uint32_t n : count) total += n;
      if (total != N) {
        fail(call, "face_sizes add up to " + std::to_string(total) + ", but faces has " + std::to_string(N) +
                       " entries");
      }
      withIndices(call, "faces", indices, [&](auto* data) {
        checkRange(call, "faces", data, N, V);
        // Where every run of kFaceRun faces starts in `faces`.
        std::vector<size_t> runStart((F + kFaceRun - 1) / kFaceRun);
        size_t at = 0;
        // at is the first corner of face i: the loop step adds count[i] before i moves on, and
        // swapping the two would add the next face's size. With triangles only, runStart[1]
        // becomes 65536 * 3 = 196608. Threads need these starts because a face's position depends
        // on the sizes of those before it.
        for (size_t i = 0; i < F; at += count[i], ++i) {
          if (i % kFaceRun == 0) runStart[i / kFaceRun] = at;
        }
        mesh->faces.resize(F);
        forFaceRuns(F, [&](size_t begin, size_t end) {
          const auto* from = data + runStart[begin / kFaceRun];
          for (size_t i = begin; i < end; from += count[i], ++i) mesh->faces[i].vertex_index.assign(from, from + count[i]);
        });
      });
    }
  } else if (!sizesObject.is_none()) {
    fail(call, "face_sizes needs faces");
  }

  if (!edgesObject.is_none()) {
    py::array edges = expectArray(call, "edges", edgesObject, 2, 2);
    const size_t E = size_t(edges.shape(0));
    withIndices(call, "edges", edges, [&](auto* data) {
      checkRange(call, "edges", data, 2 * E, V);
      mesh->edges.resize(E);
      // Both casts keep the value, since the entries were checked to be below V and V fits an
      // int32.
      for (size_t j = 0; j < E; ++j) mesh->edges[j] = CEdge{int32_t(data[2 * j]), int32_t(data[2 * j + 1])};
    });
  }
  return mesh;
}

// A read-only (rows, columns) view of `data`, keeping `owner` alive.
template <typename T>
py::array view(const T* data, size_t rows, size_t columns, const py::object& owner) {
  // An empty vector may give a null pointer, and NumPy allocates memory of its own when handed
  // null. The static element gives a view of zero rows an address instead; nothing is read from
  // it.
  static const T kNone[1] = {};
  // Strides are in bytes: 12 and 4 for the vertices, 8 and 4 for the edges. Passing owner as the
  // base makes the array refer to this memory; without a base pybind11 would copy the data.
  py::array_t<T> a({rows, columns}, {columns * sizeof(T), sizeof(T)}, rows ? data : kNone, owner);
  // pybind11 marks such an array writeable. The flag has to go because render() and depth_range()
  // read the mesh with the GIL released, where a write from Python would race with them and could
  // bring in indices that were never checked.
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return std::move(a);
}

py::array faceSizes(const CMesh& mesh) {
  py::array_t<uint32_t> sizes{py::ssize_t(mesh.faces.size())};
  uint32_t* out = sizes.mutable_data();
  for (size_t i = 0; i < mesh.faces.size(); ++i) out[i] = uint32_t(mesh.faces[i].vertex_index.size());
  return std::move(sizes);
}

py::array faceIndices(const CMesh& mesh) {
  // Two passes, since the array must have its final length before it is filled. The corners come
  // in the face order faceSizes uses, so the two results passed back to Mesh describe the same
  // faces.
  size_t total = 0;
  for (const CFace& face : mesh.faces) total += face.vertex_index.size();
  py::array_t<uint32_t> indices{py::ssize_t(total)};
  uint32_t* out = indices.mutable_data();
  for (const CFace& face : mesh.faces) {
    std::copy(face.vertex_index.begin(), face.vertex_index.end(), out);
    out += face.vertex_index.size();
  }
  return std::move(indices);
}

std::shared_ptr<CMesh> readMeshFile(const std::string& path) {
  auto mesh = std::make_shared<CMesh>();
  std::string error;
  if (!readMesh(path, *mesh, &error)) throw std::runtime_error(failureText("facetrix.read_mesh", error));
  return mesh;
}

py::tuple readCameraFile(const std::string& path) {
  CFacetrix f;
  std::string error;
  if (!f.readCamera(path.c_str(), &error)) throw std::runtime_error(failureText("facetrix.read_camera", error));
  py::array_t<double> P({3, 4});
  std::memcpy(P.mutable_data(), f.P, sizeof f.P);
  return py::make_tuple(P, f.width, f.height);
}

// P as a camera matrix: a (3, 4) array of real numbers, all finite.
void cameraMatrix(const char* call, const py::object& P, double out[3][4]) {
  // ensure turns lists and other array-likes into an array, and gives an empty handle with the
  // Python error cleared when it cannot. That is why matrix itself is tested first, and why the
  // message names a shape only if there is one.
  py::array matrix = py::array::ensure(P);
  if (!matrix || matrix.ndim() != 2 || matrix.shape(0) != 3 || matrix.shape(1) != 4) {
    fail(call, "P must be a (3, 4) array" + (matrix ? ", not " + shapeText(matrix) : std::string()));
  }
  // Looked at before the conversion to double, because forcecast would let a complex matrix
  // through without its imaginary parts. Booleans, strings and objects are refused here too.
  const char kind = matrix.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') fail(call, "P must hold real numbers, not " + dtypeText(matrix));
  // c_style makes data() run row by row whatever the memory order of the input, so a transposed
  // view is read in the right order; n = 7 is row 1, column 3.
  py::array_t<double, py::array::c_style | py::array::forcecast> p(matrix);
  for (int n = 0; n < 12; ++n) {
    out[n / 4][n % 4] = p.data()[n];
    if (!std::isfinite(out[n / 4][n % 4])) {
      fail(call, "P[" + std::to_string(n / 4) + "][" + std::to_string(n % 4) + "] is not finite");
    }
  }
}

// What render() checks of its arguments and gives the renderer: the map's
// size at `level` of an image width x height, the depth range as floats.
class CMapArguments {
 public:
  int32_t mapWidth;
  int32_t mapHeight;
  float zNear;
  float zFar;
};

// Fails unless depth maps are asked for with exact IDs.
void checkDepthWithExactIds(bool withDepth, bool exactIds) {
  if (withDepth && !exactIds) fail("facetrix.render", "depth=True comes with exact IDs only; leave exact_ids=True");
}

// Checks the arguments every render shares but the camera; fails with
// render's one-line ValueError.
CMapArguments mapArguments(int64_t width, int64_t height, int64_t level, double zNear, double zFar, int64_t lineWidth,
                           int64_t pointSize) {
  const char* call = "facetrix.render";
  if (level < 0 || level > 30) fail(call, "level must be from 0 to 30: " + std::to_string(level));
  CMapArguments a;
  // width and height are the camera's image; the map at `level` covers it
  // in blocks of 2^level x 2^level pixels, as facetrix-render's --level.
  a.mapWidth = width >= 1 && width <= INT32_MAX ? levelSize(int32_t(width), int32_t(level)) : 0;
  a.mapHeight = height >= 1 && height <= INT32_MAX ? levelSize(int32_t(height), int32_t(level)) : 0;
  if (a.mapWidth < 1 || a.mapHeight < 1 || a.mapWidth > gLargestWidth || a.mapHeight > gLargestHeight) {
    fail(call, "image size " + std::to_string(width) + " " + std::to_string(height) +
                   (level > 0 ? " at level " + std::to_string(level) + " (a map of " + std::to_string(a.mapWidth) +
                                    " " + std::to_string(a.mapHeight) + ")"
                              : std::string()) +
                   " is not from 1 1 to " + std::to_string(gLargestWidth) + " " + std::to_string(gLargestHeight));
  }
  a.zNear = float(zNear);
  a.zFar = float(zFar);
  if (!(std::isfinite(a.zNear) && std::isfinite(a.zFar) && a.zNear > 0 && a.zNear < a.zFar)) {
    fail(call, "near and far must be finite with 0 < near < far: " + std::to_string(zNear) + " " +
                   std::to_string(zFar));
  }
  for (int64_t size : {lineWidth, pointSize}) {
    if (size < 1 || size > (1 << 20)) {
      fail(call, "line_width and point_size must be from 1 to 1048576: " + std::to_string(lineWidth) + " " +
                     std::to_string(pointSize));
    }
  }
  return a;
}

// The ID map (and the depth map) of height x width as NumPy arrays that
// own `ids` and `depth`, each released by `release`/`releaseDepth`.
template <typename ReleaseIds, typename ReleaseDepth>
py::object mapArrays(uint32_t* ids, float* depth, int32_t width, int32_t height, ReleaseIds releaseIds,
                     ReleaseDepth releaseDepth) {
  py::capsule idsOwner(ids, releaseIds);
  py::array_t<uint32_t> idMap({size_t(height), size_t(width)}, ids, idsOwner);
  if (depth == nullptr) return std::move(idMap);
  py::capsule depthOwner(depth, releaseDepth);
  py::array_t<float> depthMap({size_t(height), size_t(width)}, depth, depthOwner);
  return py::make_tuple(idMap, depthMap);
}

py::object render(const std::shared_ptr<CMesh>& mesh, const py::object& P, int64_t width, int64_t height,
                  int64_t level, double zNear, double zFar, int64_t lineWidth, int64_t pointSize, bool withDepth,
                  bool exactIds) {
  checkDepthWithExactIds(withDepth, exactIds);
  CFacetrix f;
  cameraMatrix("facetrix.render", P, f.P);
  const CMapArguments a = mapArguments(width, height, level, zNear, zFar, lineWidth, pointSize);
  f.width = a.mapWidth;
  f.height = a.mapHeight;
  f.level = int32_t(level);
  f.zNear = a.zNear;
  f.zFar = a.zFar;
  f.lineWidth = int32_t(lineWidth);
  f.pointSize = int32_t(pointSize);
  f.mesh = mesh.get();  // `mesh` holds it for the call; Python cannot change it (its views are read-only)
  std::string error;
  uint32_t* ids = nullptr;
  float* depth = nullptr;
  bool drawn;
  {
    py::gil_scoped_release released;
    if (exactIds) {
      drawn = gRenderer.renderMaps(f, withDepth, &ids, &depth, &error);
    } else {
      ids = gRenderer.render(f, &error);
      drawn = ids != nullptr;
    }
  }
  if (!drawn) throw std::runtime_error(error);
  // Each array owns the renderer's buffer (no copy).
  return mapArrays(
      ids, depth, a.mapWidth, a.mapHeight, [](void* p) { gRenderer.release(static_cast<uint32_t*>(p)); },
      [](void* p) { gRenderer.releaseDepth(static_cast<float*>(p)); });
}

// `object`, a sequence or array of the given shape, as finite real numbers
// in `out`, row-major; `name` names it in the message.
void realNumbers(const char* call, const char* name, const py::object& object, std::initializer_list<py::ssize_t> shape,
                 double* out) {
  py::array a = py::array::ensure(object);
  bool fits = a && a.ndim() == py::ssize_t(shape.size());
  for (size_t d = 0; fits && d < shape.size(); ++d) fits = a.shape(d) == shape.begin()[d];
  if (!fits) {
    std::string want = "(";
    for (size_t d = 0; d < shape.size(); ++d) want += (d ? ", " : "") + std::to_string(shape.begin()[d]);
    want += shape.size() == 1 ? ",)" : ")";
    fail(call, std::string(name) + " must have shape " + want + (a ? ", not " + shapeText(a) : std::string()));
  }
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    fail(call, std::string(name) + " must hold real numbers, not " + dtypeText(a));
  }
  py::array_t<double, py::array::c_style | py::array::forcecast> values(a);
  for (py::ssize_t n = 0; n < values.size(); ++n) {
    out[n] = values.data()[n];
    if (!std::isfinite(out[n])) fail(call, std::string(name) + " entry " + std::to_string(n) + " is not finite");
  }
}

// The lens model named `name` (COLMAP's names; "OPENCV" with ten
// parameters is nerfstudio's, with k3 and k4 as the r^6 and r^8 terms).
const CLensModelInfo& lensModelNamed(const char* call, const std::string& name, size_t params) {
  if (name == "OPENCV" && params == 10) return lensModelInfo(CLensModel::kNerfOpenCv);
  const CLensModelInfo* info = colmapModelByName(name);
  if (info == nullptr) fail(call, "model must be one of COLMAP's camera models, not \"" + name + "\"");
  return *info;
}

// A camera from its parts as Camera holds them: the lens model's name, the
// image size, the model's parameters in its order, and the pose R, t.
CCamera cameraFromParts(const char* call, const std::string& model, int64_t width, int64_t height,
                        const py::object& params, const py::object& R, const py::object& t) {
  CCamera camera;
  py::array values = py::array::ensure(params);
  if (!values || values.ndim() != 1) {
    fail(call, "params must be a sequence of numbers" + (values ? ", not of shape " + shapeText(values) : std::string()));
  }
  const CLensModelInfo& info = lensModelNamed(call, model, size_t(values.shape(0)));
  if (values.shape(0) != info.params) {
    std::string names;
    for (int32_t i = 0; i < info.params; ++i) names += (i ? " " : "") + std::string(info.paramNames[i]);
    fail(call, model + " takes " + std::to_string(info.params) + " params (" + names + "), not " +
                   std::to_string(values.shape(0)));
  }
  camera.model = info.model;
  std::fill(camera.params, camera.params + 16, 0.0);
  realNumbers(call, "params", params, {info.params}, camera.params);
  if (width < 1 || width > INT32_MAX || height < 1 || height > INT32_MAX) {
    fail(call, "image size " + std::to_string(width) + " " + std::to_string(height) + " is not from 1 1 to " +
                   std::to_string(INT32_MAX) + " " + std::to_string(INT32_MAX));
  }
  camera.width = int32_t(width);
  camera.height = int32_t(height);
  realNumbers(call, "R", R, {3, 3}, &camera.R[0][0]);
  realNumbers(call, "t", t, {3}, camera.t);
  return camera;
}

// A read-only float64 copy of n values in the given shape.
py::array readOnlyCopy(const double* values, std::vector<py::ssize_t> shape) {
  py::array_t<double> a(shape);
  std::memcpy(a.mutable_data(), values, size_t(a.size()) * sizeof(double));
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return std::move(a);
}

// What a Camera holds, in its order: (name, stem, P, width, height, model,
// params, R, t, distorted). `distorted`: render() draws the lens, not P.
py::tuple cameraRecord(const std::string& name, const CCamera& camera, const double P[3][4], bool distorted) {
  const CLensModelInfo& info = lensModelInfo(camera.model);
  py::tuple params(info.params);
  for (int32_t i = 0; i < info.params; ++i) params[i] = camera.params[i];
  return py::make_tuple(name, imageStem(name), readOnlyCopy(&P[0][0], {3, 4}), camera.width, camera.height,
                        std::string(info.name), params, readOnlyCopy(&camera.R[0][0], {3, 3}),
                        readOnlyCopy(camera.t, {3}), distorted);
}

// Camera(...)'s record of the parts given.
py::tuple makeCamera(const std::string& model, int64_t width, int64_t height, const py::object& params,
                     const py::object& R, const py::object& t, const std::string& name) {
  const char* call = "facetrix.Camera";
  const CCamera camera = cameraFromParts(call, model, width, height, params, R, t);
  double P[3][4];
  if (!pinholeMatrix(camera, P)) fail(call, "its camera matrix P overflows (an entry is not finite)");
  return cameraRecord(name, camera, P, !isPinhole(camera));
}

// render(mesh, camera, ...) with the Camera's fields: a camera without
// distortion to draw renders by its P, one with through the lens renderer.
// near and far, when not given, are the range meshDepthRange gives for P,
// as facetrix-render chooses for a model's camera; the rest as render().
py::object renderCamera(const std::shared_ptr<CMesh>& mesh, const py::object& P, int64_t width, int64_t height,
                        bool distorted, const std::string& model, const py::object& params, const py::object& R,
                        const py::object& t, int64_t level, std::optional<double> nearGiven,
                        std::optional<double> farGiven, int64_t lineWidth, int64_t pointSize, bool withDepth,
                        bool exactIds) {
  const char* call = "facetrix.render";
  checkDepthWithExactIds(withDepth, exactIds);
  double matrix[3][4];
  cameraMatrix(call, P, matrix);
  double zNear = 0, zFar = 0;
  if (!nearGiven || !farGiven) {
    CDepthRange range;
    {
      py::gil_scoped_release released;
      range = meshDepthRange(*mesh, matrix);
    }
    zNear = range.zNear;
    zFar = range.zFar;
  }
  zNear = nearGiven.value_or(zNear);
  zFar = farGiven.value_or(zFar);
  if (!distorted) return render(mesh, P, width, height, level, zNear, zFar, lineWidth, pointSize, withDepth, exactIds);
  const CCamera camera = cameraFromParts(call, model, width, height, params, R, t);
  const CMapArguments a = mapArguments(width, height, level, zNear, zFar, lineWidth, pointSize);
  CRenderMaps maps;
  std::string why, failure;
  bool drawn;
  {
    py::gil_scoped_release released;
    drawn = renderLensMaps(gRenderer, *mesh, camera, int32_t(level), a.zNear, a.zFar, int32_t(lineWidth),
                           int32_t(pointSize), withDepth, &maps, &why, &failure);
    if (drawn && !exactIds) {
      // The 24 bits render(..., exact_ids=False) gives for a camera matrix.
      uint32_t* ids = maps.ids.get();
      const size_t n = size_t(a.mapWidth) * size_t(a.mapHeight);
      for (size_t i = 0; i < n; ++i) ids[i] &= 0xFFFFFFu;
    }
  }
  // What is wrong with the camera (a lens that cannot be undone over its
  // image) is this call's failure; a failed draw is the module's own line.
  if (!drawn) throw std::runtime_error(failure.empty() ? failureText(call, why) : failure);
  return mapArrays(
      maps.ids.release(), maps.depth.release(), a.mapWidth, a.mapHeight,
      [](void* p) { delete[] static_cast<uint32_t*>(p); }, [](void* p) { delete[] static_cast<float*>(p); });
}

// The images of a camera model as Camera records (see cameraRecord):
// distorted cameras with their lens to draw, or, with `ignoreDistortion`,
// by their pinhole part alone; and the note on ignored distortion ("" when
// there is none).
py::tuple readCameraModelFile(const std::string& path, bool ignoreDistortion) {
  std::vector<CModelImage> images;
  std::string note, error;
  struct stat file;
  if (!isCameraModel(path) && ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
    throw std::runtime_error(failureText("facetrix.read_cameras", path + ": neither a COLMAP model folder nor a .json file "
                                                                        "(read camera files with read_camera)"));
  }
  bool read;
  {
    py::gil_scoped_release released;  // a large model takes a while
    read = readCameraModel(path, ignoreDistortion ? CDistortion::kIgnore : CDistortion::kRender, &images, &note, &error) && stemsUnique(images, &error);
  }
  if (!read) throw std::runtime_error(failureText("facetrix.read_cameras", error));
  py::list cameras;
  for (const CModelImage& image : images) {
    cameras.append(cameraRecord(image.name, image.camera, image.P, !ignoreDistortion && !isPinhole(image.camera)));
  }
  return py::make_tuple(cameras, note);
}

py::tuple depthRange(const std::shared_ptr<CMesh>& mesh, const py::object& P) {
  double matrix[3][4];
  cameraMatrix("facetrix.depth_range", P, matrix);
  CDepthRange range;
  {
    py::gil_scoped_release released;
    range = meshDepthRange(*mesh, matrix);
  }
  // A float widens to double without change, so these values passed to render() as near and far
  // narrow to the same floats again.
  return py::make_tuple(double(range.zNear), double(range.zFar));
}

}  // namespace

PYBIND11_MODULE(_facetrix, m) {
  std::string error;
  // Loading has to come first, since the size query below needs the loaded library, and both run
  // before any function is defined. Either failure surfaces as an ImportError, so no module is
  // left whose size limits are still 0.
  if (!gRenderer.load(pathBeside(reinterpret_cast<const void*>(&readMeshFile), kGlModuleName), &error)) {
    throw py::import_error(failureText("import facetrix", error));
  }
  if (!gRenderer.largestImageSize(&gLargestWidth, &gLargestHeight)) {
    throw py::import_error(failureText("import facetrix", "the off-screen library cannot make a context"));
  }

  py::class_<CMesh, std::shared_ptr<CMesh>>(m, "Mesh", R"doc(
A polygon mesh: vertices, faces and edges, numbered by their position.

Mesh(vertices, faces=None, edges=None, face_sizes=None)

vertices    (V, 3) float32, one point a row.
faces       (F, k) integer array, one k-gon a row (0-based vertex rows), or,
            with face_sizes, a flat (N,) integer array of all faces' corners
            one face after the other.
face_sizes  (F,) integer array: the number of corners of each face, summing
            to N; faces of fewer than three corners draw nothing but keep
            their IDs.
edges       (E, 2) integer array of vertex rows.

Corners running counter-clockwise on screen make a face's front side. Every
array must be a C-contiguous NumPy array; integer arrays may be int32,
int64, uint32 or uint64, and every index must name a vertex. The records
are copied into the mesh once; the mesh does not change afterwards.
Raises ValueError with a one-line message on any other input.
)doc")
      .def(py::init(&meshFromArrays), py::arg("vertices"), py::arg("faces") = py::none(),
           py::arg("edges") = py::none(), py::arg("face_sizes") = py::none())
      .def_property_readonly(
          "vertices",
          [](py::object self) {
            // The getter takes the Python object instead of a CMesh& because view() needs it as
            // the owner: the array from m.vertices stays valid after m itself is deleted.
            const CMesh& mesh = self.cast<const CMesh&>();
            return view(&mesh.vertices.data()->x, mesh.vertices.size(), 3, self);
          },
          "(V, 3) float32, a read-only view of the mesh's vertices (no copy).")
      .def_property_readonly(
          "edges",
          [](py::object self) {
            const CMesh& mesh = self.cast<const CMesh&>();
            return view(&mesh.edges.data()->vertex1, mesh.edges.size(), 2, self);
          },
          "(E, 2) int32, a read-only view of the mesh's edges (no copy).")
      .def_property_readonly("face_sizes", &faceSizes, "(F,) uint32: the number of corners of each face (a copy).")
      .def_property_readonly("face_indices", &faceIndices,
                             "(N,) uint32: all faces' corners, one face after the other (a copy).")
      .def("__repr__", [](const CMesh& mesh) {
        return "<facetrix.Mesh: " + std::to_string(mesh.vertices.size()) + " vertices, " +
               std::to_string(mesh.faces.size()) + " faces, " + std::to_string(mesh.edges.size()) + " edges>";
      });

  m.def("read_mesh", &readMeshFile, py::arg("path"), R"doc(
read_mesh(path) -> Mesh

Reads a mesh file: facetrix's PLY dialect (known by its header, whatever the
file's name), or, by the name's extension, any PLY, OBJ, OFF or STL that
facetrix-convert reads, to the same mesh. Large files are parsed on every
core.
Raises RuntimeError with a one-line message when the file cannot be read.
)doc");
  m.def("read_camera", &readCameraFile, py::arg("path"), R"doc(
read_camera(path) -> (P, width, height)

Reads a camera file as facetrix does: width and height, then the 3x4
matrix P row by row. P comes back as a (3, 4) float64 array. Raises
RuntimeError with a one-line message when the file cannot be read.
)doc");
  m.def("_render", &render, py::arg("mesh").none(false), py::arg("P"), py::arg("width"), py::arg("height"),
        py::kw_only(), py::arg("level") = 0, py::arg("near") = 1.0, py::arg("far") = 100.0, py::arg("line_width") = 1,
        py::arg("point_size") = 1, py::arg("depth") = false, py::arg("exact_ids") = true,
        "_render(mesh, P, width, height, ...) -> as render with a camera matrix; see render.");
  m.def("_read_cameras", &readCameraModelFile, py::arg("path"), py::arg("ignore_distortion") = false,
        "_read_cameras(path, ignore_distortion=False) -> ([Camera fields, ...], note); see read_cameras.");
  m.def("_camera", &makeCamera, py::arg("model"), py::arg("width"), py::arg("height"), py::arg("params"),
        py::arg("R"), py::arg("t"), py::arg("name"), "_camera(...) -> the fields of a Camera; see Camera.");
  m.def("_render_camera", &renderCamera, py::arg("mesh").none(false), py::arg("P"), py::arg("width"),
        py::arg("height"), py::arg("distorted"), py::arg("model"), py::arg("params"), py::arg("R"), py::arg("t"),
        py::arg("level"), py::arg("near").none(true), py::arg("far").none(true), py::arg("line_width"),
        py::arg("point_size"), py::arg("depth"), py::arg("exact_ids"),
        "_render_camera(mesh, camera fields, ...) -> as render; see render.");
  m.def("depth_range", &depthRange, py::arg("mesh").none(false), py::arg("P"), R"doc(
depth_range(mesh, P) -> (near, far)

The depth range facetrix-render chooses for a model's camera P over the
vertices of `mesh`: far 1% beyond the farthest vertex in front of the camera,
near 1% before the nearest one but at least far / 1000; (1, 100) when no
vertex is in front. Both are float32 values as a float. Raises ValueError
for a bad P.
)doc");
  m.def(
      "largest_image_size",
      [] { return py::make_tuple(gLargestWidth, gLargestHeight); },
      "largest_image_size() -> (width, height): the largest image render() draws.");
}
