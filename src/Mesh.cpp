#include "Mesh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The bytes of a whole file, NUL-terminated, owned by this object.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { std::free(data); }

  char* data = nullptr;
  size_t size = 0;
};

// Reads the file at `path` into `out`. On failure returns false and stores
// the reason ("cannot open: ...", "cannot read: ...") in `why`. Works for
// regular files (one allocation of the right size) and for pipes and
// devices (a buffer that doubles as it fills).
bool readWholeFile(const char* path, FileBytes& out, std::string& why) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  size_t capacity = 1 << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  out.data = static_cast<char*>(std::malloc(capacity));
  bool ok = out.data != nullptr;
  if (!ok) why = "cannot read: out of memory";
  while (ok) {
    if (out.size + 1 == capacity) {  // keep one byte for the NUL
      char* grown = capacity > std::numeric_limits<size_t>::max() / 2
                        ? nullptr
                        : static_cast<char*>(std::realloc(out.data, capacity * 2));
      if (grown == nullptr) {
        why = "cannot read: out of memory";
        ok = false;
        break;
      }
      out.data = grown;
      capacity *= 2;
    }
    const ssize_t got = ::read(fd, out.data + out.size, capacity - 1 - out.size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::string("cannot read: ") + std::strerror(errno);
      ok = false;
      break;
    }
    out.size += static_cast<size_t>(got);
  }
  ::close(fd);
  if (ok) out.data[out.size] = '\0';
  return ok;
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Outcome of reading one number.
enum class Read { kOk, kEnd, kMalformed, kRange };

// A cursor over the file's bytes that reads whitespace-separated numbers.
// A number must fill its whole token: "1.5x" or "3.0" read as an int is
// malformed. Accepted forms are the decimal ones that C++ streams accept: an
// optional sign ('+' included), digits with an optional point and exponent.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : begin_(begin), pos_(begin), end_(end) {}

  const char* pos() const { return pos_; }
  size_t bytesLeft() const { return static_cast<size_t>(end_ - pos_); }

  void skipSpace() {
    while (pos_ != end_ && isSpace(*pos_)) ++pos_;
  }

  // Moves past the next line feed, or to the end of the file.
  void skipLine() {
    const void* nl = std::memchr(pos_, '\n', static_cast<size_t>(end_ - pos_));
    pos_ = nl ? static_cast<const char*>(nl) + 1 : end_;
  }

  // Skips whitespace, then one word. Returns false when the file ends first.
  bool skipWord() {
    skipSpace();
    if (pos_ == end_) return false;
    while (pos_ != end_ && !isSpace(*pos_)) ++pos_;
    return true;
  }

  // Reads a header count: the leading int of the next word; whatever follows
  // it on the line is left for the caller to discard.
  Read countPrefix(int32_t& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    const char* p = signedStart();
    const auto [next, ec] = std::from_chars(p, end_, out);
    if (ec == std::errc::result_out_of_range) return Read::kRange;
    if (ec != std::errc()) return Read::kMalformed;
    pos_ = next;
    return Read::kOk;
  }

  Read integer(int64_t& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    const char* p = signedStart();
    const auto [next, ec] = std::from_chars(p, end_, out);
    if (ec == std::errc::result_out_of_range) return Read::kRange;
    if (ec != std::errc() || !tokenEndsAt(next)) return Read::kMalformed;
    pos_ = next;
    return Read::kOk;
  }

  // Also reads exactly "inf", "-inf" and "nan", the spellings writePLY uses
  // for coordinates that are not finite; no other non-decimal form.
  Read real(float& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    if (nonFinite("inf", std::numeric_limits<float>::infinity(), out) ||
        nonFinite("-inf", -std::numeric_limits<float>::infinity(), out) ||
        nonFinite("nan", std::numeric_limits<float>::quiet_NaN(), out)) {
      return Read::kOk;
    }
    const char* p = signedStart();
    const char* first = (*p == '-') ? p + 1 : p;
    // from_chars would also take "infinity", "nan(...)" and "+inf".
    if (first == end_ || !(isDigit(*first) || *first == '.')) return Read::kMalformed;
    const auto [next, ec] = std::from_chars(p, end_, out);
    if (ec == std::errc::result_out_of_range) {
      // Too small for a float rounds to zero, as a stream reads it; too
      // large is an error. strtod stops at the whitespace after the token
      // and the buffer is NUL-terminated, so it cannot run past the end.
      const double wide = std::strtod(p, nullptr);
      if (!(std::fabs(wide) < 1.0)) return Read::kRange;
      out = static_cast<float>(wide);
    } else if (ec != std::errc()) {
      return Read::kMalformed;
    }
    if (!tokenEndsAt(next)) return Read::kMalformed;
    pos_ = next;
    return Read::kOk;
  }

  // 1-based line number of `p`; the end of a file whose last line is
  // complete counts as that last line.
  long lineOf(const char* p) const {
    if (p == end_ && p != begin_ && p[-1] == '\n') --p;
    return 1 + static_cast<long>(std::count(begin_, p, '\n'));
  }

 private:
  // from_chars rejects a leading '+', which streams accept; skip it unless a
  // second sign follows.
  const char* signedStart() const {
    if (*pos_ == '+' && pos_ + 1 != end_ && pos_[1] != '-' && pos_[1] != '+') return pos_ + 1;
    return pos_;
  }

  bool tokenEndsAt(const char* p) const { return p == end_ || isSpace(*p); }

  // Reads `word` as `value` when the next token is exactly that word.
  bool nonFinite(const char* word, float value, float& out) {
    const size_t n = std::strlen(word);
    if (bytesLeft() < n || std::memcmp(pos_, word, n) != 0 || !tokenEndsAt(pos_ + n)) return false;
    out = value;
    pos_ += n;
    return true;
  }

  const char* begin_;
  const char* pos_;
  const char* end_;
};

// Reads a PLY body and header into `mesh`, appending. Returns false with
// `why` set ("line N: ..."); the caller rolls the mesh back.
class PlyParser {
 public:
  PlyParser(const char* begin, const char* end, CMesh& mesh, std::string& why)
      : in_(begin, end), mesh_(mesh), why_(why) {}

  bool parse() {
    for (int i = 0; i < 3; ++i) in_.skipLine();
    int32_t V = 0, F = 0, E = 0;
    if (!headerCount("the vertex count", V)) return false;
    for (int i = 0; i < 3; ++i) in_.skipLine();
    if (!headerCount("the face count", F)) return false;
    in_.skipLine();
    if (!headerCount("the edge count", E)) return false;
    for (int i = 0; i < 3; ++i) in_.skipLine();
    return vertexBlock(V) && faceBlock(F) && edgeBlock(E);
  }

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
      Read r = in_.integer(n);
      if (r == Read::kOk && (n < std::numeric_limits<int32_t>::min() ||
                             n > std::numeric_limits<int32_t>::max())) {
        r = Read::kRange;
      }
      if (r != Read::kOk) return fail(r, "a corner count");
      if (n < 0) return failAt(at, "corner count " + std::to_string(n) + " is negative");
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
    const Read r = in_.integer(index);
    if (r != Read::kOk) return fail(r, what);
    if (index < 0) return failAt(at, "vertex index " + std::to_string(index) + " is negative");
    if (static_cast<uint64_t>(index) >= vertexCount) {
      return failAt(at, "vertex index " + std::to_string(index) +
                            " is not below the vertex count " + std::to_string(vertexCount));
    }
    return true;
  }

  // How many of `count` records the rest of the file could hold at
  // `minBytes` bytes each: the most worth reserving ahead of the data.
  size_t fillable(int32_t count, size_t minBytes) {
    if (count <= 0) return 0;
    return std::min(static_cast<size_t>(count), in_.bytesLeft() / minBytes + 1);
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
  FileBytes file;
  bool ok = readWholeFile(plyFileName, file, why);
  if (ok) {
    PlyParser parser(file.data, file.data + file.size, *this, why);
    ok = parser.parse();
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

// A FILE that writes whole lines, flushed one by one, and remembers the
// first failure.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* file) : file_(file) {}

  void line(const char* text, size_t size) {
    if (ok_ && (std::fwrite(text, 1, size, file_) != size || std::fflush(file_) != 0)) fail();
  }

  bool close() {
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
  bool ok_ = true;
  std::string why_;
};

}  // namespace

bool CMesh::writePLY(const char* plyFileName, std::string* error) const {
  std::FILE* file = std::fopen(plyFileName, "w");
  if (file == nullptr) {
    if (error) *error = std::string(plyFileName) + ": cannot create: " + std::strerror(errno);
    return false;
  }
  LineWriter out(file);
  const std::string header =
      "ply\n"
      "format ascii 1.0\n"
      "comment format for Facetrix\n"
      "element vertex " + std::to_string(vertices.size()) + "\n"
      "property float x\n"
      "property float y\n"
      "property float z\n"
      "element face " + std::to_string(faces.size()) + "\n"
      "property list uchar int vertex_index\n"
      "element edge " + std::to_string(edges.size()) + "\n"
      "property int vertex1\n"
      "property int vertex2\n"
      "end_header\n";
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
