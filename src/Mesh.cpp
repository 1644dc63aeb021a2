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

namespace {

// The bytes of a whole file followed by a NUL, either mapped from the file
// or read into the heap; released with this object.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() {
    if (mapped_) {
      ::munmap(data, mapped_);
    } else {
      std::free(data);
    }
  }

  // Reads the file at `path`. On failure returns false and stores the
  // reason ("cannot open: ...", "cannot read: ...") in `why`.
  bool read(const char* path, std::string& why) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      why = std::string("cannot open: ") + std::strerror(errno);
      return false;
    }
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    const bool ok = (regular && map(fd, static_cast<size_t>(st.st_size))) ||
                    readAll(fd, regular ? static_cast<size_t>(st.st_size) + 1 : 1 << 16, why);
    ::close(fd);
    return ok;
  }

  char* data = nullptr;
  size_t size = 0;

 private:
  // Maps a regular file whose last page has room for the NUL: the kernel
  // fills the rest of that page with zeros. Saves copying the file.
  bool map(int fd, size_t fileSize) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (fileSize % page == 0) return false;
    void* p = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<char*>(p);
    size = fileSize;
    mapped_ = fileSize;
    return true;
  }

  // Reads until the end into a heap buffer that doubles as it fills (pipes
  // and devices have no size to go by).
  bool readAll(int fd, size_t capacity, std::string& why) {
    data = static_cast<char*>(std::malloc(capacity));
    if (data == nullptr) {
      why = "cannot read: out of memory";
      return false;
    }
    for (;;) {
      if (size + 1 == capacity) {  // keep one byte for the NUL
        char* grown = capacity > std::numeric_limits<size_t>::max() / 2
                          ? nullptr
                          : static_cast<char*>(std::realloc(data, capacity * 2));
        if (grown == nullptr) {
          why = "cannot read: out of memory";
          return false;
        }
        data = grown;
        capacity *= 2;
      }
      const ssize_t got = ::read(fd, data + size, capacity - 1 - size);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        why = std::string("cannot read: ") + std::strerror(errno);
        return false;
      }
      size += static_cast<size_t>(got);
    }
    data[size] = '\0';
    return true;
  }

  size_t mapped_ = 0;
};

// Whitespace as C++ streams see it in the "C" locale.
inline bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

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

  // The buffer ends in a NUL, which is neither space nor digit, so the
  // loops over spaces and digits stop at the end without a bounds test.
  void skipSpace() {
    while (isSpace(*pos_)) ++pos_;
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
    int64_t value = 0;
    const char* next = nullptr;
    const Read r = leadingInteger(value, next);
    if (r != Read::kOk) return r;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      return Read::kRange;
    }
    out = static_cast<int32_t>(value);
    pos_ = next;
    return Read::kOk;
  }

  // Reads a token of 1 to 18 plain digits at pos_; returns false, reading
  // nothing, for anything else.
  bool plainDigits(int64_t& out) {
    const char* s = pos_;
    uint64_t value = 0;
    int digits = 0;
    digitRun(s, value, digits);
    if (digits == 0 || digits > 18 || !tokenEndsAt(s)) return false;
    out = static_cast<int64_t>(value);
    pos_ = s;
    return true;
  }

  // Reads an integer; the common case of plain digits takes a short path.
  Read integer(int64_t& out) {
    skipSpace();
    if (plainDigits(out)) return Read::kOk;
    if (pos_ == end_) return Read::kEnd;
    const char* next = nullptr;
    const Read r = leadingInteger(out, next);
    if (r == Read::kOk && !tokenEndsAt(next)) return Read::kMalformed;
    if (r == Read::kOk) pos_ = next;
    return r;
  }

  // Also reads exactly "inf", "-inf" and "nan", the spellings writePLY uses
  // for coordinates that are not finite; no other non-decimal form.
  Read real(float& out) {
    skipSpace();
    if (pos_ == end_) return Read::kEnd;
    const char* p = signedStart();
    const bool negative = *p == '-';
    const char* first = negative ? p + 1 : p;
    if (first == end_ || !(isDigit(*first) || *first == '.')) {
      // from_chars would also take "infinity", "nan(...)" and "+inf".
      if (nonFinite("inf", std::numeric_limits<float>::infinity(), out) ||
          nonFinite("-inf", -std::numeric_limits<float>::infinity(), out) ||
          nonFinite("nan", std::numeric_limits<float>::quiet_NaN(), out)) {
        return Read::kOk;
      }
      return Read::kMalformed;
    }
    if (shortDecimal(first, negative, out)) return Read::kOk;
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

  // Moves `s` past the run of digits there, appending them to `value`
  // (value * 10^n + run) and adding their number n to `count`; more than 19
  // digits wrap, so callers check `count`. Eight digits at a time while
  // eight bytes remain: a byte is a digit when adding 0x46 leaves its top
  // bit clear and subtracting 0x30 does too; the lowest byte that fails is
  // found exactly, as carries only run upwards from it.
  void digitRun(const char*& s, uint64_t& value, int& count) const {
    static const uint64_t kPowers[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    while (end_ - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      const uint64_t nonDigit =
          ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
      const int n = nonDigit ? __builtin_ctzll(nonDigit) >> 3 : 8;
      if (n == 0) return;
      // Keep the n digits and pad them in front with '0' bytes.
      if (n < 8) w = (w << (64 - 8 * n)) | (0x3030303030303030ull >> (8 * n));
      value = value * kPowers[n] + eightDigits(w);
      count += n;
      s += n;
      if (n < 8) return;
    }
    for (; isDigit(*s); ++s, ++count) value = value * 10 + static_cast<unsigned>(*s - '0');
  }

  // The value of eight ASCII digits loaded little-endian (first digit in the
  // lowest byte).
  static uint32_t eightDigits(uint64_t w) {
    w -= 0x3030303030303030ull;
    w = (w * 10) + (w >> 8);  // pairs of digits
    w = (((w & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((w >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >> 32;
    return static_cast<uint32_t>(w);
  }

  // Reads an optionally signed run of decimal digits at pos_, setting
  // `next` past it; out of range beyond 64-bit signed.
  Read leadingInteger(int64_t& out, const char*& next) const {
    const char* p = signedStart();
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* s = p;
    while (*s == '0') ++s;  // leading zeros do not count
    const char* significant = s;
    uint64_t value = 0;
    for (; isDigit(*s); ++s) value = value * 10 + static_cast<unsigned>(*s - '0');
    if (s == p) return Read::kMalformed;
    // 19 digits cannot overflow 64 bits; more are out of range anyway.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (s - significant > 19 || value > limit) return Read::kRange;
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    next = s;
    return Read::kOk;
  }

  // The common case of a coordinate, done exactly without from_chars: at
  // most 18 digits forming an integer m <= 2^24, with a decimal exponent k
  // of at most 10 either way. m and 10^|k| are then exact floats, and one
  // IEEE multiplication or division rounds m * 10^k correctly, as
  // from_chars would. Returns false, reading nothing, for anything else.
  bool shortDecimal(const char* s, bool negative, float& out) {
    static const float kPowers[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    uint64_t m = 0;
    int digits = 0, exponent = 0;
    digitRun(s, m, digits);
    if (*s == '.') {
      const int whole = digits;
      digitRun(++s, m, digits);
      exponent = whole - digits;
    }
    if (digits == 0 || digits > 18 || m > (1u << 24)) return false;
    if (*s == 'e' || *s == 'E') {
      ++s;
      const bool down = *s == '-';
      if (*s == '-' || *s == '+') ++s;
      int e = 0, eDigits = 0;
      for (; isDigit(*s) && eDigits < 4; ++s, ++eDigits) e = e * 10 + (*s - '0');
      if (eDigits == 0 || eDigits == 4) return false;
      exponent += down ? -e : e;
    }
    if (!tokenEndsAt(s) || exponent < -10 || exponent > 10) return false;
    const float v = exponent < 0 ? static_cast<float>(m) / kPowers[-exponent]
                                 : static_cast<float>(m) * kPowers[exponent];
    out = negative ? -v : v;
    pos_ = s;
    return true;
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
    if (!in_.plainDigits(index)) {
      const Read r = in_.integer(index);
      if (r != Read::kOk) return fail(r, what);
      if (index < 0) return failAt(at, "vertex index " + std::to_string(index) + " is negative");
    }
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
  FileBytes file;
  bool ok = file.read(plyFileName, why);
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
  const std::string text(start, got), header = dialectHeader(0, 0, 0);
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
