#include "Facetrix.h"

// glFenceSync and glDeleteSync are declared with the library's other
// entry points past OpenGL 1.3.
#define GL_GLEXT_PROTOTYPES
#include <GL/osmesa.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Clusters.h"
#include "Depth.h"
#include "DepthBuffer.h"
#include "HugePages.h"
#include "InParallel.h"
#include "Visibility.h"

void CFacetrix::uint2uchar(uint32_t id, unsigned char* out) {
  out[0] = static_cast<unsigned char>(id >> 16);
  out[1] = static_cast<unsigned char>(id >> 8);
  out[2] = static_cast<unsigned char>(id);
}

uint32_t CFacetrix::uchar2uint(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 16) + (static_cast<uint32_t>(in[1]) << 8) +
         static_cast<uint32_t>(in[2]);
}

void CFacetrix::uint2rgba(uint32_t id, unsigned char* out) {
  uint2uchar(id, out);
  out[3] = static_cast<unsigned char>(id >> 24);
}

uint32_t CFacetrix::rgba2uint(const unsigned char* in) {
  return uchar2uint(in) + (static_cast<uint32_t>(in[3]) << 24);
}

namespace {

std::string sizeText(int32_t width, int32_t height) {
  return std::to_string(width) + " " + std::to_string(height);
}

// What one render holds of the off-screen library: its context, the
// colour buffer bound to it and the library's largest viewport, asked
// once per context; and the array of projected vertices, where they do not
// live in the colour buffer. Released whole. The colour buffer becomes the
// render's ID map (decoded where it lies), so a kit kept for the next
// render holds none, unless takeBackMap() gave that map back to it.
class RenderKit {
 public:
  RenderKit() = default;
  RenderKit(const RenderKit&) = delete;
  RenderKit& operator=(const RenderKit&) = delete;
  ~RenderKit() {
    if (context) OSMesaDestroyContext(context);
    delete[] colour;
  }

  OSMesaContext context = nullptr;
  uint32_t* colour = nullptr;  // one RGBA pixel a word
  size_t colourWords = 0;      // what `colour` has room for
  GLint maxViewport[2] = {0, 0};
  // Whether `colour` is free for other data until a render finishes: the
  // library draws into an image of its own and copies all of it into
  // `colour` only when flushed or finished, as Mesa's gallium drivers
  // (llvmpipe, softpipe) do, and it has fences, so that batches are
  // flushed without that copy (see flushBatch). Asked once per context.
  bool colourIsFree = false;
  std::unique_ptr<CScreenVertex[]> screen;
  size_t screenCapacity = 0;
  // The ID map the last render with this kit handed out, and the words it
  // has room for: only compared with what takeBackMap() is given.
  const uint32_t* handedOut = nullptr;
  size_t handedOutWords = 0;
};

// The kit kept between renders when keepContext() is on (see
// setKeepContext): taken whole by one render at a time.
std::atomic<RenderKit*> gKeptKit{nullptr};

// Gives a render its kit, and on every path out of render() releases it,
// or puts it back for the next render when keepContext() is on. A kept
// context is released from this thread first:
// a context current in a thread must not be destroyed or made current by
// another meanwhile.
class RenderResources {
 public:
  RenderResources() {
    if (keepContext()) kit.reset(gKeptKit.exchange(nullptr));
    if (!kit) kit.reset(new (std::nothrow) RenderKit);
  }
  RenderResources(const RenderResources&) = delete;
  RenderResources& operator=(const RenderResources&) = delete;
  ~RenderResources() {
    if (!keepContext()) {
      delete gKeptKit.exchange(nullptr);  // a kit kept before keeping was turned off
    } else if (kit && kit->context != nullptr && kit->maxViewport[0] > 0) {  // a context that was set up
      if (OSMesaGetCurrentContext() == kit->context) OSMesaMakeCurrent(nullptr, nullptr, 0, 0, 0);
      delete gKeptKit.exchange(kit.release());
    }
  }

  std::unique_ptr<RenderKit> kit;
};

// Sets the current colour to the four bytes of `id`. Without blending the
// library writes all four, alpha included, as given.
inline void setIdColour(uint32_t id) {
  unsigned char rgba[4];
  CFacetrix::uint2rgba(id, rgba);
  glColor4ubv(rgba);
}

// The ID of one pixel's colour word (bytes 0..3 as the frame buffer holds
// them), as uchar2uint() reads bytes 0..2, with `alphaMask` 0xFF000000 as
// rgba2uint() reads all four.
inline uint32_t decodedWord(uint32_t w, uint32_t alphaMask) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    // Bytes 0, 1, 2, 3 are bits 0-7, 8-15, 16-23, 24-31 of the word.
    return ((w & 0xFFu) << 16) | (w & 0xFF00u) | ((w >> 16) & 0xFFu) | (w & alphaMask);
  } else {
    return ((w >> 24) << 16) | (((w >> 16) & 0xFFu) << 8) | ((w >> 8) & 0xFFu) | ((w << 24) & alphaMask);
  }
}

// Replaces each of the `pixels` RGBA pixels in `words` (bytes 0..3 of a
// word as the frame buffer holds them) by the ID of its colour bytes as
// uchar2uint() reads them, with `exact` the ID of all four as rgba2uint()
// reads them, so that the colour buffer becomes the ID map without a
// second buffer. One loop without branches over whole words, which the
// compiler turns into vector code: at 4096 x 4096 a call per pixel costs a
// tenth of a whole facetrix run. Stretches of the image go to up to
// `threads` threads.
void decodeIds(uint32_t* words, size_t pixels, bool exact, int threads) {
  const uint32_t alphaMask = exact ? 0xFF000000u : 0u;
  constexpr size_t kPart = size_t(1) << 18;  // pixels a thread decodes at a time
  inParallel(threads, (pixels + kPart - 1) / kPart, [&](size_t part) {
    const size_t end = std::min(pixels, (part + 1) * kPart);
    for (size_t p = part * kPart; p < end; ++p) words[p] = decodedWord(words[p], alphaMask);
  });
}

// Writes into the decoded map `ids` (rows from the top), in its rows first
// .. end - 1, the ID of the point of each vertex k that settles a pixel
// (`owner`, rows from the bottom up, as CVisibility::settlePoints leaves
// it), as decodeIds() would have decoded the pixel that the library draws
// in the colour of that ID (point IDs from `firstID` on, see setIdColour).
void writeSettled(const uint32_t* owner, int32_t width, int32_t height, int32_t first, int32_t end, uint32_t firstID,
                  bool exact, uint32_t* ids) {
  const uint32_t alphaMask = exact ? 0xFF000000u : 0u;
  for (int32_t r = height - end; r < height - first; ++r) {
    const uint32_t* from = owner + size_t(r) * size_t(width);
    uint32_t* to = ids + size_t(height - 1 - r) * size_t(width);
    for (int32_t c = 0; c < width; ++c) {
      if (from[c] == CVisibility::kUnsettled) continue;
      unsigned char rgba[4];
      CFacetrix::uint2rgba(firstID + from[c], rgba);
      uint32_t w;
      std::memcpy(&w, rgba, sizeof w);
      to[c] = decodedWord(w, alphaMask);
    }
  }
}

// Gives the whole memory pages inside [from, from + words) back to the
// system: they read as zeros if touched again. The range must be part of a
// live allocation of the caller's that it no longer reads; pages holding
// anything past it (the allocator's own records) are kept.
void releasePages(uint32_t* from, size_t words) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || words == 0) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(from);
  const uintptr_t end = begin + words * sizeof(uint32_t);
  const uintptr_t first = (begin + uintptr_t(page) - 1) / uintptr_t(page) * uintptr_t(page);
  const uintptr_t last = end / uintptr_t(page) * uintptr_t(page);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// How far ahead the loops that index vertices prefetch: far enough that a
// face's vertex records arrive while the library draws the faces between.
constexpr size_t kPrefetchAhead = 16;

// Hands what has been drawn so far to the library's rasteriser, so that
// the library frees the triangles it held sorted into its screen tiles,
// and returns at once. A fence is the flush that does only that: glFlush
// also copies the library's whole colour buffer into ours each time, which
// costs more than a flush saves. Where the library makes no fence (a null
// fence), glFlush does it, unless the colour buffer holds other data
// (`colourInUse`): the batch is then left to the library. Must be called
// outside glBegin/glEnd. Changes nothing drawn: every tile still gets its
// primitives in order.
void flushBatch(bool colourInUse) {
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (fence != nullptr) {
    glDeleteSync(fence);
  } else if (!colourInUse) {
    glFlush();
  }
}

// The plain way to hand primitives over, which the reference render takes:
// one call per colour and per vertex, between glBegin(mode) and glEnd.
class CImmediateBatch {
 public:
  explicit CImmediateBatch(GLenum mode) { glBegin(mode); }
  CImmediateBatch(const CImmediateBatch&) = delete;
  CImmediateBatch& operator=(const CImmediateBatch&) = delete;
  ~CImmediateBatch() { glEnd(); }

  // The colour of the vertices that follow.
  void colour(uint32_t id) { setIdColour(id); }
  void vertex(const CVertex& v) { glVertex3f(v.x, v.y, v.z); }
  // After each primitive.
  void drawn() {}
};

// The way a render with skipping hands primitives over: each vertex, with
// the colour given last, goes into an array, which is drawn with
// glDrawArrays in `mode` when it is full and at the end. The library gets
// the very vertices and colours that CImmediateBatch gives it, in the same
// order and with the same mode, and copies each array in one piece instead
// of taking a call per colour and per vertex: about 7% of what it spends
// on the faces of a large mesh. After every facesPerFlush() primitives
// (when that is set) the array is drawn and flushed (see flushBatch).
// Its arrays are the library's client state only while the batch lives.
class CArrayBatch {
 public:
  CArrayBatch(GLenum mode, bool colourInUse) : mode_(mode), every_(facesPerFlush()), colourInUse_(colourInUse) {
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, sizeof(Entry), &entries_[0].x);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Entry), entries_[0].rgba);
  }
  CArrayBatch(const CArrayBatch&) = delete;
  CArrayBatch& operator=(const CArrayBatch&) = delete;
  ~CArrayBatch() {
    draw();
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
  }

  void colour(uint32_t id) { CFacetrix::uint2rgba(id, rgba_); }
  // Whole primitives only: a primitive's vertices never straddle two
  // arrays (kEntries is a multiple of 2 and 3).
  void vertex(const CVertex& v) {
    if (count_ == kEntries) draw();
    Entry& e = entries_[count_++];
    e.x = v.x;
    e.y = v.y;
    e.z = v.z;
    std::memcpy(e.rgba, rgba_, sizeof rgba_);
  }
  // After each primitive.
  void drawn() {
    if (every_ != 0 && ++primitives_ == every_) {
      primitives_ = 0;
      draw();
      flushBatch(colourInUse_);
    }
  }

 private:
  struct Entry {
    float x, y, z;
    unsigned char rgba[4];
  };
  // The library takes every array through its whole draw path (state
  // checks, the upload of the arrays, its vertex pipeline), so each draw
  // costs it as much again as a few hundred triangles: arrays of 1,024
  // triangles took about 1.5% off a view of a 3.3M-face mesh against 256.
  // 48 KiB, on the stack of the rendering thread.
  static constexpr size_t kEntries = 3 * 1024;

  void draw() {
    if (count_ > 0) glDrawArrays(mode_, 0, GLsizei(count_));
    count_ = 0;
  }

  GLenum mode_;
  size_t every_;
  bool colourInUse_;
  size_t primitives_ = 0;
  size_t count_ = 0;
  unsigned char rgba_[4] = {0, 0, 0, 0};
  Entry entries_[kEntries];
};

// One face as the triangles (c[k-1], c[k], c[0]) for k = 2 .. corners - 1
// of a GL_TRIANGLES batch: the ones the library itself hands to its
// rasteriser for a GL_POLYGON, in the same order and with the same vertex
// order, so that every pixel and depth value is the polygon's. One
// primitive per polygon would make the library flush its vertex buffer
// every few dozen faces.
template <class Batch>
inline void drawFan(Batch& batch, const CVertex* vertices, const uint32_t* corner, size_t corners) {
  const CVertex& first = vertices[corner[0]];
  for (size_t k = 2; k < corners; ++k) {
    batch.vertex(vertices[corner[k - 1]]);
    batch.vertex(vertices[corner[k]]);
    batch.vertex(first);
  }
}

// Faces in ID colours, one polygon each. Skipped, keeping their IDs: a face
// with a corner outside `vertices`; a face with fewer than three corners,
// which draws nothing (and, handed over without vertices, would make the
// library drop the polygons that follow in its batch).
void drawFaces(const CMesh& mesh) {
  const CVertex* vertices = mesh.vertices.data();
  const size_t vertexCount = mesh.vertices.size();
  const CFace* faces = mesh.faces.data();
  const size_t faceCount = mesh.faces.size();
  uint32_t id = 1;
  for (size_t i = 0; i < faceCount; ++i, ++id) {
    const uint32_t* corner = faces[i].vertex_index.data();
    const size_t corners = faces[i].vertex_index.size();
    bool valid = true;
    for (size_t k = 0; k < corners; ++k) valid &= corner[k] < vertexCount;
    if (!valid || corners < 3) continue;
    setIdColour(id);
    glBegin(GL_POLYGON);
    for (size_t k = 0; k < corners; ++k) {
      const CVertex& v = vertices[corner[k]];
      glVertex3f(v.x, v.y, v.z);
    }
    glEnd();
  }
}

// Bitmaps are read a run of kRunWords words at a time: listRun() puts the
// numbers of the set bits of words w0 .. w0 + kRunWords - 1 of `bits`, in
// order, into `out` (room for 64 * kRunWords), leaving out bits at `count`
// and beyond, and returns how many it put there. With the run listed, each
// entry's data can be fetched a few entries ahead of its use.
constexpr size_t kRunWords = 16;
template <typename Index>
size_t listRun(const uint64_t* bits, size_t w0, size_t count, Index* out) {
  const size_t words = (count + 63) / 64;
  size_t n = 0;
  for (size_t w = w0; w < words && w < w0 + kRunWords; ++w) {
    uint64_t set = bits[w];
    if (count - w * 64 < 64) set &= (uint64_t(1) << (count - w * 64)) - 1;
    for (; set != 0; set &= set - 1) out[n++] = Index(w * 64 + size_t(__builtin_ctzll(set)));
  }
  return n;
}

// The faces marked in `reaches` (bit i % 64 of word i / 64 for face i, as
// CVisibility::markFaces leaves it; only faces drawFaces would draw are
// marked) in ID colours, as triangles (see drawFan) in a CArrayBatch.
// The marked faces are listed a run of words at a time, so that each
// face's record, its list of corners and its corners' vertices can be
// fetched ahead in stages, each from what the stage before fetched: a
// face's corners are only known once its list has arrived. With
// `triangles` (CClusters::triangles of the mesh, or null), a triangle's
// corners are read there, one stage nearer.
void drawMarkedFaces(const CMesh& mesh, const uint32_t* triangles, const uint64_t* reaches, bool colourInUse) {
  const CVertex* vertices = mesh.vertices.data();
  const CFace* faces = mesh.faces.data();
  const size_t faceCount = mesh.faces.size();
  constexpr size_t kRecordAhead = 24, kListAhead = 12, kVerticesAhead = 4;
  uint32_t marked[64 * kRunWords];
  CArrayBatch batch(GL_TRIANGLES, colourInUse);
  // The corners of marked face i: its triangle's entries, or its own list.
  auto cornersOf = [&](size_t i, size_t* corners) -> const uint32_t* {
    if (triangles != nullptr && triangles[3 * i] != CClusters::kNoTriangle) {
      *corners = 3;
      return triangles + 3 * i;
    }
    *corners = faces[i].vertex_index.size();
    return faces[i].vertex_index.data();
  };
  for (size_t w0 = 0; w0 * 64 < faceCount; w0 += kRunWords) {
    const size_t n = listRun(reaches, w0, faceCount, marked);
    for (size_t t = 0; t < n; ++t) {
      if (triangles == nullptr) {
        if (t + kRecordAhead < n) __builtin_prefetch(&faces[marked[t + kRecordAhead]]);
        if (t + kListAhead < n) __builtin_prefetch(faces[marked[t + kListAhead]].vertex_index.data());
      } else if (t + kListAhead < n) {
        __builtin_prefetch(triangles + 3 * size_t(marked[t + kListAhead]));
      }
      if (t + kVerticesAhead < n) {
        size_t corners = 0;
        const uint32_t* corner = cornersOf(marked[t + kVerticesAhead], &corners);
        for (size_t k = 0; k < corners; ++k) __builtin_prefetch(&vertices[corner[k]]);
      }
      const size_t i = marked[t];
      size_t corners = 0;
      const uint32_t* corner = cornersOf(i, &corners);
      batch.colour(uint32_t(i + 1));
      drawFan(batch, vertices, corner, corners);
      batch.drawn();
    }
  }
}

// All edges as GL_LINES; an edge with an end outside `vertices` is skipped
// but keeps its ID, and so, with `visibility`, is one that provably leaves
// no fragment. With `visibility` in a CArrayBatch, else a CImmediateBatch.
template <class Batch>
void drawEdgesIn(Batch& batch, const CMesh& mesh, uint32_t firstID, const CVisibility* visibility) {
  const CVertex* vertices = mesh.vertices.data();
  const uint64_t vertexCount = mesh.vertices.size();
  const CEdge* edges = mesh.edges.data();
  const size_t edgeCount = mesh.edges.size();
  auto valid = [vertexCount](const CEdge& edge) {
    return edge.vertex1 >= 0 && edge.vertex2 >= 0 && static_cast<uint64_t>(edge.vertex1) < vertexCount &&
           static_cast<uint64_t>(edge.vertex2) < vertexCount;
  };
  uint32_t id = firstID;
  for (size_t j = 0; j < edgeCount; ++j, ++id) {
    const CEdge& edge = edges[j];
    if (visibility != nullptr && j + kPrefetchAhead < edgeCount && valid(edges[j + kPrefetchAhead])) {
      const CEdge& ahead = edges[j + kPrefetchAhead];
      __builtin_prefetch(&visibility->screen[ahead.vertex1]);
      __builtin_prefetch(&visibility->screen[ahead.vertex2]);
      __builtin_prefetch(&vertices[ahead.vertex1]);
      __builtin_prefetch(&vertices[ahead.vertex2]);
    }
    if (!valid(edge) ||
        (visibility != nullptr && !visibility->edgeReaches(uint32_t(edge.vertex1), uint32_t(edge.vertex2)))) {
      continue;
    }
    batch.colour(id);
    batch.vertex(vertices[edge.vertex1]);
    batch.vertex(vertices[edge.vertex2]);
    batch.drawn();
  }
}

void drawEdges(const CMesh& mesh, uint32_t firstID, float lineWidth, const CVisibility* visibility,
               bool colourInUse) {
  glLineWidth(lineWidth);
  if (visibility != nullptr) {
    CArrayBatch batch(GL_LINES, colourInUse);
    drawEdgesIn(batch, mesh, firstID, visibility);
  } else {
    CImmediateBatch batch(GL_LINES);
    drawEdgesIn(batch, mesh, firstID, visibility);
  }
}

// All vertices as GL_POINTS; with `drawn` (bit k % 64 of drawn[k / 64] for
// vertex k, as CVisibility::notePoints and hidePoints leave it), only those
// whose bit is set, in a CArrayBatch, else all in a CImmediateBatch. Only
// the first `pointVertices` are points (see CFacetrix).
template <class Batch>
void drawVerticesIn(Batch& batch, const CMesh& mesh, size_t pointVertices, uint32_t firstID,
                    const uint64_t* drawn) {
  const CVertex* vertices = mesh.vertices.data();
  const size_t vertexCount = std::min(mesh.vertices.size(), pointVertices);
  if (drawn == nullptr) {
    uint32_t id = firstID;
    for (size_t k = 0; k < vertexCount; ++k, ++id) {
      batch.colour(id);
      batch.vertex(vertices[k]);
      batch.drawn();
    }
    return;
  }
  // The set bits only, in order: most points are settled or hidden. Each
  // point's vertex is fetched while the library takes the points before it.
  constexpr size_t kAhead = 8;
  size_t listed[64 * kRunWords];
  for (size_t w0 = 0; w0 * 64 < vertexCount; w0 += kRunWords) {
    const size_t n = listRun(drawn, w0, vertexCount, listed);
    for (size_t t = 0; t < n; ++t) {
      if (t + kAhead < n) __builtin_prefetch(&vertices[listed[t + kAhead]]);
      const size_t k = listed[t];
      batch.colour(firstID + uint32_t(k));
      batch.vertex(vertices[k]);
      batch.drawn();
    }
  }
}

void drawVertices(const CMesh& mesh, size_t pointVertices, uint32_t firstID, float pointSize,
                  const uint64_t* drawn) {
  glPointSize(pointSize);
  if (drawn != nullptr) {
    CArrayBatch batch(GL_POINTS, false);
    drawVerticesIn(batch, mesh, pointVertices, firstID, drawn);
  } else {
    CImmediateBatch batch(GL_POINTS);
    drawVerticesIn(batch, mesh, pointVertices, firstID, drawn);
  }
}

}  // namespace

// x and y land at the viewport's (u + 0.5) / 2^level and (v + 0.5) / 2^level
// counted from the top-left corner, so pixel centres of the ID map sample
// the camera's pixel centres (or block centres with level > 0); depth maps
// [zNear, zFar] to [-1, 1].
void clipMatrix(const CFacetrix& f, double M[16]) {
  const double s = static_cast<double>(1u << f.level);
  const double cx = 1.0 / (f.width * s);
  const double cy = 1.0 / (f.height * s);
  const double sx = 2.0 * cx, ax = cx - 1.0;
  const double sy = -2.0 * cy, ay = 1.0 - cy;
  // The sum, difference and product are formed in single precision.
  const float sum = f.zNear + f.zFar;
  const float diff = f.zFar - f.zNear;
  const float prod = 2.0f * f.zFar * f.zNear;
  const double A = static_cast<double>(sum) / static_cast<double>(diff);
  const double B = static_cast<double>(prod) / static_cast<double>(diff);
  for (int c = 0; c < 4; ++c) {
    M[4 * c + 0] = sx * f.P[0][c] + ax * f.P[2][c];
    M[4 * c + 1] = sy * f.P[1][c] + ay * f.P[2][c];
    M[4 * c + 2] = A * f.P[2][c] - (c == 3 ? B : 0.0);
    M[4 * c + 3] = f.P[2][c];
  }
}

uint32_t* CFacetrix::render() const { return renderIds(false); }

bool takeBackMap(uint32_t* ids) {
  if (ids == nullptr || !keepContext()) return false;
  RenderKit* kit = gKeptKit.exchange(nullptr);
  if (kit == nullptr) return false;  // none kept, or a render holds it
  const bool taken = kit->handedOut == ids && kit->colour == nullptr;
  if (taken) {
    kit->colour = ids;
    kit->colourWords = kit->handedOutWords;
    kit->handedOut = nullptr;
  }
  delete gKeptKit.exchange(kit);  // a kit another thread's render kept meanwhile
  return taken;
}

uint32_t* CFacetrix::renderIds(bool exact) const {
  if (width < 1 || height < 1) {
    reportFailure("render", "width and height must be at least 1: " + sizeText(width, height));
    return nullptr;
  }
  if (level < 0 || level > 30) {
    reportFailure("render", "level must be from 0 to 30: " + std::to_string(level));
    return nullptr;
  }
  if (mesh == nullptr) {
    reportFailure("render", "no mesh to draw");
    return nullptr;
  }

  // The context is RGBA with 4 bytes per pixel: Mesa's llvmpipe corrupts
  // 3-byte GL_RGB client buffers (bytes of neighbouring pixels shift and
  // alpha leaks into the colours). render() decodes bytes 0..2 of a pixel,
  // renderMaps() all four.
  RenderResources res;
  if (!res.kit) {
    reportFailure("render", "cannot allocate the buffers for " + sizeText(width, height));
    return nullptr;
  }
  RenderKit& kit = *res.kit;
  if (kit.context == nullptr) {
    kit.context = OSMesaCreateContextExt(GL_RGBA, 32, 0, 0, nullptr);
    // Mesa binds buffers wider than it can draw and silently clamps the
    // viewport, so ask the library for its limit first, through a 1 x 1 bind.
    unsigned char probe[4];
    if (!OSMesaMakeCurrent(kit.context, probe, GL_UNSIGNED_BYTE, 1, 1)) {
      reportFailure("OSMesaMakeCurrent", sizeText(width, height));
      return nullptr;
    }
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, kit.maxViewport);
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (fence != nullptr) glDeleteSync(fence);
    kit.colourIsFree = fence != nullptr && renderer != nullptr &&
                       (std::strncmp(renderer, "llvmpipe", 8) == 0 || std::strncmp(renderer, "softpipe", 8) == 0);
  }
  if (width > kit.maxViewport[0] || height > kit.maxViewport[1]) {
    reportFailure("render", "image larger than the library can draw: " + sizeText(width, height) +
                                " exceeds " + sizeText(kit.maxViewport[0], kit.maxViewport[1]));
    return nullptr;
  }

  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (pixels > std::numeric_limits<size_t>::max() / 4) {
    reportFailure("render", "image too large: " + sizeText(width, height));
    return nullptr;
  }
  // Where the colour buffer is free until the render finishes, it holds
  // the projected vertices (8 bytes each) while faces and edges are drawn,
  // then the copy of the depth buffer while points are decided, and only
  // then the colours: it needs room for the larger of image and vertices,
  // and no other buffer of either size is added. A kept colour buffer
  // serves any render it has room for.
  const bool colourIsFree = kit.colourIsFree && colourBufferSharing();
  const bool recordsInColour = colourIsFree && primitiveSkipping();
  const size_t vertexWords = 2 * mesh->vertices.size();
  const size_t words = recordsInColour && vertexWords > pixels ? vertexWords : pixels;
  if (kit.colourWords < words) {
    delete[] kit.colour;
    kit.colourWords = 0;
    kit.colour = new (std::nothrow) uint32_t[words];
    if (kit.colour != nullptr) {
      kit.colourWords = words;
      // Written whole by every render (13 MB at 1280 x 960 for a
      // 1.65-million-vertex mesh): a few page faults in place of thousands,
      // about 4% of a 64-view run.
      adviseHugePages(kit.colour, words * sizeof(uint32_t));
    }
  }
  if (kit.colour == nullptr) {
    reportFailure("render", "cannot allocate the buffers for " + sizeText(width, height));
    return nullptr;
  }

  if (!OSMesaMakeCurrent(kit.context, reinterpret_cast<unsigned char*>(kit.colour), GL_UNSIGNED_BYTE, width,
                         height)) {
    reportFailure("OSMesaMakeCurrent", sizeText(width, height));
    return nullptr;
  }
  OSMesaPixelStore(OSMESA_Y_UP, 0);  // buffer row 0 is the top row

  glEnable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glPolygonMode(GL_FRONT, GL_FILL);
  // Every vertex of a primitive has its ID's colour, so flat shading gives
  // each fragment that very colour, without the library working out the
  // colour's gradients for each triangle (about 3% of a large mesh's view).
  glShadeModel(GL_FLAT);
  // The whole image is cleared, so that the rows outside a band of rows
  // (see setRenderRows) are 0 and the depth buffer read back below holds
  // no value of an earlier render; then the band is the scissor box.
  glDisable(GL_SCISSOR_TEST);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glViewport(0, 0, width, height);
  int32_t bandFirst = 0, bandEnd = height;
  {
    int32_t first = 0, count = 0;
    renderRows(&first, &count);
    if (count > 0) {
      bandFirst = std::clamp(first, 0, height);
      bandEnd = int32_t(std::clamp(int64_t(first) + count, int64_t(bandFirst), int64_t(height)));
    }
  }
  const bool banded = bandFirst > 0 || bandEnd < height;
  if (banded) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, height - bandEnd, width, bandEnd - bandFirst);
  }

  double M[16];
  clipMatrix(*this, M);
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixd(M);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  // Without skipping (or when the vertices cannot be projected), every
  // primitive is submitted in the plain loops.
  CRenderThreads running;
  CVisibility visibility;
  visibility.threads = running.threads;
  if (recordsInColour) {
    kit.screen.reset();
    kit.screenCapacity = 0;
    visibility.screen = reinterpret_cast<CScreenVertex*>(kit.colour);
    visibility.screenCapacity = kit.colourWords / 2;
  } else {
    visibility.screen = kit.screen.get();
    visibility.screenCapacity = kit.screenCapacity;
  }
  const uint32_t F = static_cast<uint32_t>(mesh->faces.size());
  const uint32_t E = static_cast<uint32_t>(mesh->edges.size());
  // With the index: the clusters wholly beyond one clip plane, whose faces
  // are not read and whose vertices are not projected, and those that face
  // away.
  std::unique_ptr<unsigned char[]> outside;
  std::unique_ptr<uint32_t[]> clusterFlags;
  if (primitiveSkipping() && clusters != nullptr && clusters->matches(*mesh)) {
    const size_t count = clusters->clusterCount;
    outside.reset(new (std::nothrow) unsigned char[count + 1]);
    clusterFlags.reset(new (std::nothrow) uint32_t[count + 1]);
    if (!outside || !clusterFlags) {
      outside.reset();
      clusterFlags.reset();
    }
    // Clusters that face away as a whole are left out too; their vertices
    // are projected, as points of them may still show.
    // Both tests take each box's corners, projected once.
    CBackFacing backFacing;
    backFacing.setUp(M, width, height);
    double m[4][4];
    const bool finite = libraryMatrix(M, m);
    // Each cluster on its own, a run of them at a time on each thread.
    constexpr size_t kRun = 1024;
    inParallel(outside ? running.threads : 1, outside ? (count + kRun - 1) / kRun : 0, [&](size_t run) {
      const size_t end = std::min(count, (run + 1) * kRun);
      for (size_t c = run * kRun; c < end; ++c) {
        const CCluster& cluster = clusters->clusters[c];
        CBoxCorners corners;
        if (finite && cluster.boxed) corners.project(m, cluster.lo, cluster.hi);
        const uint32_t flags =
            cluster.boxed ? CVisibility::boxFlags(corners, width, height, lineWidth, pointSize, E > 0) : 0;
        const bool beyond = (flags & CScreenVertex::kFaceOutside) != 0;
        // Beyond a band's limits, its faces are left out as a whole, and
        // its vertices, when their points are beyond them too, take the
        // band's edge and point bits instead of being projected.
        uint32_t band = banded && cluster.boxed ? CVisibility::bandFlags(corners, height, bandFirst, bandEnd,
                                                                         lineWidth, pointSize, E > 0)
                                                : 0;
        const bool bandBeyond = (band & CScreenVertex::kFaceOutside) != 0;
        band = band & CScreenVertex::kPointOutside ? band & ~CScreenVertex::kFaceOutside : 0;
        outside[c] = beyond || bandBeyond || backFacing.holds(cluster, corners);
        clusterFlags[c] = (beyond ? flags : 0) | band;
      }
    });
    if (clusterFlags) {
      visibility.triangles = clusters->triangles.get();
      visibility.vertexCluster = clusters->vertexCluster.get();
      visibility.clusterFlags = clusterFlags.get();
      visibility.clusterBoxes = clusters->clusters.get();
      visibility.clusterCount = count;
    }
  }
  if (banded) {
    visibility.rowLow = height - bandEnd;
    visibility.rowEnd = height - bandFirst;
  }
  const CVisibility* skip = nullptr;
  if (primitiveSkipping() && visibility.project(*mesh, M, width, height, lineWidth, pointSize)) {
    skip = &visibility;
  } else {
    outside.reset();
  }

  // With skipping, the faces are tested first (on several threads for a
  // large mesh), then the marked ones drawn; without skipping, or without
  // memory for the marks, every face is drawn as a polygon.
  std::unique_ptr<uint64_t[]> reaches;
  if (skip != nullptr) reaches.reset(new (std::nothrow) uint64_t[(size_t(F) + 63) / 64 + 1]);
  // The colour buffer holds the projected vertices until the points are
  // noted below (when they live there, see recordsInColour).
  const bool colourInUse = recordsInColour && skip != nullptr;
  if (reaches) {
    visibility.markFaces(*mesh, outside.get(), reaches.get());
    drawMarkedFaces(*mesh, visibility.triangles, reaches.get(), colourInUse);
  } else {
    drawFaces(*mesh);
  }
  drawEdges(*mesh, F + 1, static_cast<float>(lineWidth), skip, colourInUse);
  // With skipping, the points that may leave a fragment (`drawn`) and those
  // that hidePoints() may hide (`candidate`), one bit a vertex: after this
  // the projected vertices are not read, and their memory is free. Without
  // memory for the bits, every point is drawn.
  const size_t vertexBitWords = (mesh->vertices.size() + 63) / 64 + 1;
  std::unique_ptr<uint64_t[]> pointBits;
  if (skip != nullptr) pointBits.reset(new (std::nothrow) uint64_t[2 * vertexBitWords]);
  uint64_t* drawn = pointBits.get();
  if (drawn != nullptr) visibility.notePoints(drawn, drawn + vertexBitWords);
  // Reading the depth buffer back costs the library work for every pixel,
  // which only a large share of points can repay (see hidingPointsPays).
  uint32_t* owner = nullptr;
  size_t settled = 0;
  const size_t bandPixels = size_t(bandEnd - bandFirst) * size_t(width);
  if (drawn != nullptr && hidingPointsPays(visibility.pointCandidates, bandPixels)) {
    // Where the colour buffer is free until the render finishes, it holds
    // the copy of the depth buffer until the points are decided; elsewhere
    // the copy has a buffer of its own. Where it has room for two images,
    // the copy lies past the first, which the library fills only when the
    // render finishes: the copy then becomes the pixels that points settle
    // (see settlePoints), and the first image, or what lies past the copy,
    // holds the records of the points meanwhile.
    std::unique_ptr<uint32_t[]> own;
    const bool settling = colourIsFree && kit.colourWords / 2 >= pixels;
    uint32_t* copy = settling ? kit.colour + pixels : kit.colour;
    if (!colourIsFree) {
      own.reset(new (std::nothrow) uint32_t[pixels]);
      copy = own.get();
    }
    const bool read = copy != nullptr && readDepthBuffer(width, height, copy);
    CPointRecords records;
    if (settling) {
      const size_t past = kit.colourWords - 2 * pixels;
      records.words = past > pixels ? kit.colour + 2 * pixels : kit.colour;
      records.room = past > pixels ? past : pixels;
    }
    visibility.hidePoints(*mesh, M, read ? copy : nullptr, pointSize, drawn + vertexBitWords, drawn,
                          settling ? &records : nullptr);
    if (read && settling) {
      settled = visibility.settlePoints(*mesh, pointVertices, M, pointSize, drawn + vertexBitWords, drawn, copy,
                                        &records);
      owner = copy;
    }
  }
  drawVertices(*mesh, pointVertices, F + E + 1, static_cast<float>(pointSize), drawn);
  glFinish();

  // The colour buffer, decoded, is handed to the caller: the next render
  // binds a buffer of its own, or this one again if takeBackMap() gets it.
  // Outside a band, the cleared rows are 0 already.
  decodeIds(kit.colour + size_t(bandFirst) * size_t(width), bandPixels, exact, running.threads);
  if (settled > 0) writeSettled(owner, width, height, bandFirst, bandEnd, F + E + 1, exact, kit.colour);
  // A colour buffer that held more than the image (the projected vertices
  // of a mesh of more vertices than half its pixels) gives the pages past
  // the ID map back, so that a map the caller keeps holds the memory of
  // its IDs alone; except when kept renders take their maps back, where
  // the next view would only fault the same pages in again.
  if (kit.colourWords > pixels && !keepContext()) releasePages(kit.colour + pixels, kit.colourWords - pixels);
  uint32_t* ids = kit.colour;
  kit.handedOut = ids;
  kit.handedOutWords = kit.colourWords;
  kit.colour = nullptr;
  kit.colourWords = 0;
  if (visibility.ownedScreen) {
    kit.screen = std::move(visibility.ownedScreen);
    kit.screenCapacity = visibility.screenCapacity;
  }
  return ids;
}

bool CFacetrix::renderMaps(bool withDepth, CRenderMaps* maps) const {
  maps->ids.reset();
  maps->depth.reset();
  if (mesh != nullptr) {
    const uint64_t primitives = uint64_t(mesh->faces.size()) + mesh->edges.size() + mesh->vertices.size();
    if (primitives > std::numeric_limits<uint32_t>::max()) {
      reportFailure("render", "more primitives than 32-bit IDs can number: " + std::to_string(primitives));
      return false;
    }
  }
  std::unique_ptr<uint32_t[]> ids(renderIds(true));
  if (!ids) return false;
  if (withDepth) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::unique_ptr<float[]> depth(new (std::nothrow) float[pixels]);
    if (!depth) {
      reportFailure("render", "cannot allocate the depth map for " + sizeText(width, height));
      return false;
    }
    depthFromIds(*this, ids.get(), depth.get());
    maps->depth = std::move(depth);
  }
  maps->ids = std::move(ids);
  return true;
}

namespace {

const char* const kCameraNumberNames[14] = {
    "the image width", "the image height", "P[0][0]", "P[0][1]", "P[0][2]",
    "P[0][3]",         "P[1][0]",          "P[1][1]", "P[1][2]", "P[1][3]",
    "P[2][0]",         "P[2][1]",          "P[2][2]", "P[2][3]"};

// Reads one number that must fill its whole whitespace-delimited token.
template <typename T>
bool readToken(std::istream& in, T& value) {
  if (!(in >> value)) return false;
  const int next = in.peek();
  return next == std::char_traits<char>::eof() || std::isspace(next);
}

}  // namespace

bool CFacetrix::readCamera(const char* camFileName, std::string* error) {
  const std::string name(camFileName);
  struct stat st;
  if (::stat(camFileName, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error) *error = name + ": cannot read: " + std::strerror(EISDIR);
    return false;
  }
  std::ifstream in(camFileName);
  if (!in.is_open()) {
    if (error) *error = name + ": cannot open: " + std::strerror(errno);
    return false;
  }
  int32_t size[2];
  double matrix[12];
  for (int n = 0; n < 14; ++n) {
    const bool ok = n < 2 ? readToken(in, size[n]) : readToken(in, matrix[n - 2]);
    if (!ok) {
      if (error) {
        const bool ended = in.eof() && in.fail();
        *error = name + ": " + (ended ? "ends early: " : "") + "expected " +
                 (n < 2 ? "an int for " : "a number for ") + kCameraNumberNames[n] +
                 " (number " + std::to_string(n + 1) + " of 14)";
      }
      return false;
    }
  }
  in.close();
  width = size[0];
  height = size[1];
  for (int n = 0; n < 12; ++n) P[n / 4][n % 4] = matrix[n];
  return true;
}

bool largestImageSize(int32_t* width, int32_t* height) {
  RenderKit kit;
  kit.context = OSMesaCreateContextExt(GL_RGBA, 32, 0, 0, nullptr);
  unsigned char probe[4];
  if (kit.context == nullptr || !OSMesaMakeCurrent(kit.context, probe, GL_UNSIGNED_BYTE, 1, 1)) return false;
  GLint dims[2] = {0, 0};
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
  *width = dims[0];
  *height = dims[1];
  return true;
}

const char kScriptBanner[] =
    "%% Facetrix: Give a mesh + a camera + a resolution, output a rendering of face ID map.\n"
    "%% input: plyFileName camFileName\n";

bool writeIDMapScript(std::FILE* out, const uint32_t* idMap, int32_t width, int32_t height) {
  auto line = [out](const char* text) {
    return std::fputs(text, out) >= 0 && std::fputc('\n', out) != EOF && std::fflush(out) == 0;
  };
  if (!line("result = [")) return false;
  // One row formatted into a buffer, written and flushed at once. An ID
  // takes at most 10 digits and its space. Neighbouring pixels mostly show
  // the same primitive, so the last ID's text is kept and copied when the
  // ID repeats; the buffer has room for a whole 16-byte copy.
  const size_t columns = width > 0 ? static_cast<size_t>(width) : 0;
  std::vector<char> row(columns * 11 + 16);
  for (int32_t r = 0; r < height; ++r) {
    char* end = row.data();
    const uint32_t* id = idMap + static_cast<size_t>(r) * columns;
    char last[16];
    size_t lastSize = 0;
    uint32_t lastID = 0;
    for (size_t c = 0; c < columns; ++c) {
      if (lastSize == 0 || id[c] != lastID) {
        lastID = id[c];
        char* digitsEnd = std::to_chars(last, last + 10, lastID).ptr;
        *digitsEnd++ = ' ';
        lastSize = static_cast<size_t>(digitsEnd - last);
      }
      std::memcpy(end, last, sizeof last);
      end += lastSize;
    }
    *end++ = '\n';
    const size_t bytes = static_cast<size_t>(end - row.data());
    if (std::fwrite(row.data(), 1, bytes, out) != bytes || std::fflush(out) != 0) return false;
  }
  for (const char* text :
       {"];", "close all", "imagesc(result)", "axis equal", "axis tight", "max(max(result))"}) {
    if (!line(text)) return false;
  }
  return true;
}
