#include "Mesh.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "FileBytes.h"
#include "ParallelRead.h"
#include "Scan.h"

namespace {

// Reads a PLY body and header into `mesh`, appending. Returns false with
// `why` set ("line N: ..."); the caller rolls the mesh back.
class PlyParser {
 public:
  PlyParser(const char* begin, const char* end, CMesh& mesh, std::string& why)
      : in_(begin, end), mesh_(mesh), why_(why) {}

  // Reads the 13 header lines: the three counts, with the cursor left at
  // the start of the body.
  bool header(int32_t& V, int32_t& F, int32_t& E) {
    for (int i = 0; i < 3; ++i) in_.skipLine();
    if (!headerCount("the vertex count", V)) return false;
    for (int i = 0; i < 3; ++i) in_.skipLine();
    if (!headerCount("the face count", F)) return false;
    in_.skipLine();
    if (!headerCount("the edge count", E)) return false;
    for (int i = 0; i < 3; ++i) in_.skipLine();
    return true;
  }

  // Reads the body after header().
  bool body(int32_t V, int32_t F, int32_t E) { return vertexBlock(V) && faceBlock(F) && edgeBlock(E); }

  const char* pos() const { return in_.pos(); }

 private:
  // Header line "element <kind> <count>": two words, then the count; the
  // rest of the line is discarded.
  bool headerCount(const char* what, int32_t& count) {
    Read r = Read::kEnd;
    if (in_.skipWord() && in_.skipWord()) r = in_.countPrefix(count);
    if (r != Read::kOk) return fail(r, what);
    in_.skipLine();
    return true;
  }

  bool vertexBlock(int32_t V) {
    std::vector<CVertex>& vertices = mesh_.vertices;
    vertices.reserve(vertices.size() + fillable(V, 6));  // "0 0 0\n"
    for (int32_t i = 0; i < V; ++i) {
      CVertex v;
      Read r = in_.real(v.x);
      if (r == Read::kOk) r = in_.real(v.y);
      if (r == Read::kOk) r = in_.real(v.z);
      if (r != Read::kOk) return fail(r, "a vertex coordinate");
      vertices.push_back(v);
    }
    return true;
  }

  bool faceBlock(int32_t F) {
    std::vector<CFace>& faces = mesh_.faces;
    faces.reserve(faces.size() + fillable(F, 2));  // "0\n"
    const uint64_t vertexCount = mesh_.vertices.size();
    for (int32_t i = 0; i < F; ++i) {
      int64_t n = 0;
      const char* at = nextToken();
      Read r = Read::kOk;
      const Field f = cornerCount(in_, n, r);
      if (f == Field::kUnread) return fail(r, "a corner count");
      if (f == Field::kNegative) return failAt(at, "corner count " + std::to_string(n) + " is negative");
      CFace face;
      face.vertex_index.reserve(fillable(static_cast<int32_t>(n), 2));  // "0 "
      for (int64_t k = 0; k < n; ++k) {
        int64_t index = 0;
        if (!vertexIndex("a vertex index", vertexCount, index)) return false;
        face.vertex_index.push_back(static_cast<uint32_t>(index));
      }
      faces.push_back(std::move(face));
    }
    return true;
  }

  bool edgeBlock(int32_t E) {
    std::vector<CEdge>& edges = mesh_.edges;
    edges.reserve(edges.size() + fillable(E, 4));  // "0 0\n"
    const uint64_t vertexCount = mesh_.vertices.size();
    for (int32_t i = 0; i < E; ++i) {
      int64_t a = 0, b = 0;
      if (!vertexIndex("an edge end", vertexCount, a)) return false;
      if (!vertexIndex("an edge end", vertexCount, b)) return false;
      edges.push_back(CEdge{static_cast<int32_t>(a), static_cast<int32_t>(b)});
    }
    return true;
  }

  // Reads one position in `vertices` and checks it refers to a vertex.
  bool vertexIndex(const char* what, uint64_t vertexCount, int64_t& index) {
    const char* at = nextToken();
    Read r = Read::kOk;
    switch (::vertexIndex(in_, vertexCount, index, r)) {
      case Field::kOk:
        return true;
      case Field::kUnread:
        return fail(r, what);
      case Field::kNegative:
        return failAt(at, "vertex index " + std::to_string(index) + " is negative");
      case Field::kTooLarge:
        break;
    }
    return failAt(at, "vertex index " + std::to_string(index) + " is not below the vertex count " +
                          std::to_string(vertexCount));
  }

  // How many of `count` records the rest of the file could hold at
  // `minBytes` bytes each: the most worth reserving ahead of the data.
  size_t fillable(int32_t count, size_t minBytes) {
    if (count <= 0) return 0;
    const size_t left = in_.bytesLeft();
    if (static_cast<size_t>(count) * minBytes <= left) return static_cast<size_t>(count);
    return std::min(static_cast<size_t>(count), left / minBytes + 1);
  }

  const char* nextToken() {
    in_.skipSpace();
    return in_.pos();
  }

  bool fail(Read r, const char* what) {
    const char* at = nextToken();
    std::string text;
    if (r == Read::kEnd) {
      text = std::string("ends early: expected ") + what;
    } else if (r == Read::kRange) {
      text = std::string("expected ") + what + ", found a number out of range";
    } else {
      text = std::string("expected ") + what;
    }
    return failAt(at, text);
  }

  bool failAt(const char* at, const std::string& text) {
    why_ = "line " + std::to_string(in_.lineOf(at)) + ": " + text;
    return false;
  }

  Scanner in_;
  CMesh& mesh_;
  std::string& why_;
};

}  // namespace

bool CMesh::readPLY(const char* plyFileName, std::string* error) {
  const size_t oldVertices = vertices.size();
  const size_t oldEdges = edges.size();
  const size_t oldFaces = faces.size();

  std::string why;
  CFileBytes file;
  bool ok = file.read(plyFileName, why, parallelReadFrom());
  if (ok) {
    const char* end = file.data + file.size;
    PlyParser parser(file.data, end, *this, why);
    int32_t V = 0, F = 0, E = 0;
    ok = parser.header(V, F, E) &&
         (readBodyInParallel(file.data, parser.pos(), end, V, F, E, *this) || parser.body(V, F, E));
  }
  if (!ok) {
    vertices.resize(oldVertices);
    edges.resize(oldEdges);
    faces.resize(oldFaces);
    if (error) *error = std::string(plyFileName) + ": " + why;
  }
  return ok;
}

namespace {

// Six significant digits, as printf's "%g" and a default C++ stream write
// them; every NaN is spelled "nan", which readPLY reads back.
char* formatCoordinate(char* out, float value) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  return std::to_chars(out, out + 32, static_cast<double>(value), std::chars_format::general, 6).ptr;
}

// A FILE that writes whole lines through a buffer of its own (a write
// system call a MiB, not a line) and remembers the first failure.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* file) : file_(file), buffer_(size_t(1) << 20) {
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }

  void line(const char* text, size_t size) {
    if (ok_ && std::fwrite(text, 1, size, file_) != size) fail();
  }

  bool close() {
    if (std::fflush(file_) != 0 && ok_) fail();
    if (std::fclose(file_) != 0 && ok_) fail();
    return ok_;
  }

  const std::string& why() const { return why_; }

 private:
  void fail() {
    ok_ = false;
    why_ = std::string("cannot write: ") + std::strerror(errno);
  }

  std::FILE* file_;
  std::vector<char> buffer_;  // outlives every write: close() is called before it goes
  bool ok_ = true;
  std::string why_;
};

}  // namespace

namespace {

// The dialect's 13 header lines, with the three counts.
std::string dialectHeader(size_t V, size_t F, size_t E) {
  return "ply\n"
         "format ascii 1.0\n"
         "comment format for Facetrix\n"
         "element vertex " + std::to_string(V) + "\n"
         "property float x\n"
         "property float y\n"
         "property float z\n"
         "element face " + std::to_string(F) + "\n"
         "property list uchar int vertex_index\n"
         "element edge " + std::to_string(E) + "\n"
         "property int vertex1\n"
         "property int vertex2\n"
         "end_header\n";
}

}  // namespace

bool inOtherLayout(const char* plyFileName) {
  std::FILE* file = std::fopen(plyFileName, "rb");
  if (file == nullptr) return false;
  char start[2048];
  const size_t got = std::fread(start, 1, sizeof start, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;
  return startsInOtherLayout(start, got);
}

bool startsInOtherLayout(const char* start, size_t size) {
  const std::string text(start, std::min<size_t>(size, 2048)), header = dialectHeader(0, 0, 0);
  size_t at = 0;
  for (size_t from = 0, end; (end = header.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string want = header.substr(from, end - from);
    // A file that ends within the lines that match is cut short, not in
    // another layout.
    const size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string::npos) return text.compare(at, std::string::npos, want, 0, text.size() - at) != 0;
    std::string line = text.substr(at, lineEnd - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = lineEnd + 1;
    if (want.rfind("element ", 0) == 0) {
      // A count line: the same words, then any integer.
      const std::string words = want.substr(0, want.size() - 1);
      if (line.compare(0, words.size(), words) != 0) return true;
      const std::string count = line.substr(words.size());
      const size_t digits = count.find_first_not_of("0123456789", count[0] == '-' || count[0] == '+' ? 1 : 0);
      if (count.empty() || digits != std::string::npos) return true;
    } else if (want.rfind("comment ", 0) == 0) {
      if (line.rfind("comment", 0) != 0) return true;  // any comment will do
    } else if (line != want) {
      return true;
    }
  }
  return false;
}

bool CMesh::writePLY(const char* plyFileName, std::string* error) const {
  std::FILE* file = std::fopen(plyFileName, "w");
  if (file == nullptr) {
    if (error) *error = std::string(plyFileName) + ": cannot create: " + std::strerror(errno);
    return false;
  }
  LineWriter out(file);
  const std::string header = dialectHeader(vertices.size(), faces.size(), edges.size());
  for (size_t start = 0, end; (end = header.find('\n', start)) != std::string::npos; start = end + 1) {
    out.line(header.data() + start, end + 1 - start);
  }

  // A record is formatted into `line` and written at once: a vertex takes
  // at most 3 x 13 bytes, a face 11 bytes a corner after its count.
  std::vector<char> line(64);
  for (const CVertex& v : vertices) {
    char* end = formatCoordinate(line.data(), v.x);
    *end++ = ' ';
    end = formatCoordinate(end, v.y);
    *end++ = ' ';
    end = formatCoordinate(end, v.z);
    *end++ = '\n';
    out.line(line.data(), static_cast<size_t>(end - line.data()));
  }
  for (const CFace& face : faces) {
    const size_t corners = face.vertex_index.size();
    if (line.size() < 11 * corners + 32) line.resize(11 * corners + 32);
    char* end = std::to_chars(line.data(), line.data() + 20, corners).ptr;
    for (uint32_t index : face.vertex_index) {
      *end++ = ' ';
      end = std::to_chars(end, end + 10, index).ptr;
    }
    *end++ = '\n';
    out.line(line.data(), static_cast<size_t>(end - line.data()));
  }
  for (const CEdge& e : edges) {
    char* end = std::to_chars(line.data(), line.data() + 11, e.vertex1).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 11, e.vertex2).ptr;
    *end++ = '\n';
    out.line(line.data(), static_cast<size_t>(end - line.data()));
  }
  const bool ok = out.close();
  if (!ok && error) *error = std::string(plyFileName) + ": " + out.why();
  return ok;
}
