// The OFF reader (MeshFormats.h). It reads every file CGAL 5.5's OFF reader
// reads to the same records, so it follows that reader's rules, which are
// looser than the format's description in places:
//
//   - The header: `#` comment lines, then a keyword made of the optional
//     prefixes ST, C, N, 4 and n in that order followed by OFF or SKEL
//     (COFF, NOFF, CNOFF, STOFF, 4OFF, SKEL, ...). The one byte after the
//     keyword is taken with it, whatever it is; then come comment lines,
//     and the counts V F and, for OFF, the edge count (whose value is
//     unused), separated by whitespace only. The keyword BINARY after the
//     first keyword marks binary OFF, which is refused.
//   - A record (vertex or face) starts at the first byte after the previous
//     one that is neither whitespace nor within a comment line, and runs to
//     the end of its line; a `#` anywhere ends it. The first vertex may so
//     start on the header's last line, after the counts.
//   - A record's values are the numbers at its start, read one after the
//     other as a C++ stream reads doubles, up to the first that does not
//     read; the rest of the line is ignored.
//   - A vertex needs x y z (and w for 4OFF, which divides them; and three
//     normal values after them for NOFF); colours and texture coordinates
//     after them are ignored.
//   - A face is its corner count and that many vertex indices, on its line;
//     counts and indices are truncated towards zero, as CGAL converts them.
//     Colours after the indices are ignored.
//   - What follows the last face is ignored.
//
// Where CGAL would store a value that is not a finite float, and where it
// reads nOFF of another dimension than 3 as if it were 3, this reader fails.

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FormatChecks.h"
#include "InParallel.h"
#include "MeshFormats.h"
#include "ParallelRead.h"
#include "Scan.h"

// The outcome of streamNumber.
enum class StreamRead { kOk, kNone, kRange };

StreamRead streamNumber(const char*& p, const char* end, double& out);

namespace {

// The "C" locale, for strtod_l: a C++ stream reads numbers in it whatever
// the process's locale is. Null when it cannot be made.
locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

bool isAlnum(char c) {
  return isDigit(c) || (static_cast<unsigned char>((c | 0x20) - 'a') < 26);
}

}  // namespace

// Reads one number at `p` (before `end`) the way libstdc++'s
// `stream >> double` does, and moves `p` past it. After whitespace it takes
// the longest run of the form [+-] digits [. digits] [(e|E) [+-] digits],
// where an exponent starts only after a digit, so that "1.5.5" is 1.5 with
// ".5" left for the next number and "3abc" is 3 with "abc" left. kNone when
// the run holds no digit, or an exponent mark but no exponent digit: the
// stream fails there. kRange for a value beyond the range of a double (the
// stream fails too); one too small for it rounds to zero or a subnormal.
// Otherwise kOk with the value correctly rounded, as the stream's strtod
// gives it. Also used by the STL reader, whose vertex coordinates CGAL reads
// the same way.
StreamRead streamNumber(const char*& p, const char* end, double& out) {
  while (p != end && isSpace(*p)) ++p;
  const char* const start = p;
  const char* q = p;
  bool negative = false;
  if (q != end && (*q == '+' || *q == '-')) {
    negative = *q == '-';
    ++q;
  }
  // The significant digits as an integer while it is exact (19 digits fit
  // 64 bits), and the power of ten that scales it.
  uint64_t m = 0;
  int digits = 0;
  bool tooMany = false, mantissa = false, dot = false;
  int64_t scale = 0;
  for (; q != end; ++q) {
    const char c = *q;
    if (isDigit(c)) {
      mantissa = true;
      if (m == 0 && c == '0') {
        if (dot) --scale;
      } else if (digits < 19) {
        m = m * 10 + static_cast<unsigned>(c - '0');
        ++digits;
        if (dot) --scale;
      } else {
        tooMany = true;
      }
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!mantissa) return StreamRead::kNone;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool down = false;
    if (q != end && (*q == '+' || *q == '-')) {
      down = *q == '-';
      ++q;
    }
    int64_t e = 0;
    const char* first = q;
    for (; q != end && isDigit(*q); ++q) {
      if (e < 1000000) e = e * 10 + (*q - '0');
    }
    if (q == first) return StreamRead::kNone;
    scale += down ? -e : e;
  }
  p = q;
  if (m == 0 && !tooMany) {
    out = negative ? -0.0 : 0.0;
    return StreamRead::kOk;
  }
  // An integer below 2^53 and a power of ten up to 10^22 are exact doubles,
  // so one multiplication or division rounds the value correctly.
  static const double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!tooMany && m <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
    const double v = scale < 0 ? static_cast<double>(m) / kPowers[-scale] : static_cast<double>(m) * kPowers[scale];
    out = negative ? -v : v;
    return StreamRead::kOk;
  }
  // The rest as the stream does it: strtod in the "C" locale on the run.
  const std::string text(start, q);
  const locale_t c = cLocale();
  const double v = c ? strtod_l(text.c_str(), nullptr, c) : std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return StreamRead::kRange;
  out = v;
  return StreamRead::kOk;
}

namespace {

// Whitespace within a line.
bool isBlank(char c) { return c != '\n' && isSpace(c); }

// The end of the line at `p`: its line feed, or `end`.
const char* lineEnd(const char* p, const char* end) {
  const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return nl ? static_cast<const char*>(nl) : end;
}

// Where a record starting at `p` stops: at a `#` or at the end of its line.
const char* recordStop(const char* p, const char* stop) {
  const void* hash = std::memchr(p, '#', static_cast<size_t>(stop - p));
  return hash ? static_cast<const char*>(hash) : stop;
}

// The start of the next record at or after `p`, skipping whitespace and
// comment lines; `end` when there is none.
const char* nextRecord(const char* p, const char* end) {
  for (;;) {
    while (p != end && isSpace(*p)) ++p;
    if (p == end || *p != '#') return p;
    p = lineEnd(p, end);
  }
}

// Whether the line starting at `p` (a line start, or the body's start)
// holds a record: a byte that is not whitespace, the first not a `#`.
bool holdsRecord(const char* p, const char* end) {
  while (p != end && isBlank(*p)) ++p;
  return p != end && *p != '\n' && *p != '#';
}

// Reads the header count at `p`, as `stream >> int` reads it: whitespace,
// an optional sign, digits. False when there is none or it does not fit.
bool streamInt(const char*& p, const char* end, int64_t& out) {
  while (p != end && isSpace(*p)) ++p;
  const char* q = p;
  const bool negative = q != end && *q == '-';
  if (q != end && (*q == '+' || *q == '-')) ++q;
  const char* first = q;
  int64_t value = 0;
  for (; q != end && isDigit(*q); ++q) {
    value = value * 10 + (*q - '0');
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (q == first) return false;
  value = negative ? -value : value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
  out = value;
  p = q;
  return true;
}

// At most 40 bytes of `text`, with bytes other than printable ASCII shown
// as '?', for messages.
std::string printable(const char* begin, const char* end) {
  std::string out(begin, begin + std::min<ptrdiff_t>(end - begin, 40));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

// The token at `p` (up to whitespace or `stop`), for messages.
std::string tokenAt(const char* p, const char* stop) {
  while (p != stop && isSpace(*p)) ++p;
  const char* q = p;
  while (q != stop && !isSpace(*q)) ++q;
  return printable(p, q);
}

// What the header says about the records.
struct OffLayout {
  int64_t vertices = 0, faces = 0;
  bool homogeneous = false;  // 4: x y z w, the point being (x/w, y/w, z/w)
  bool normals = false;      // N: three normal values after the point
  const char* body = nullptr;
};

// How many numbers a vertex line must start with.
int vertexNumbers(const OffLayout& layout) {
  const int point = layout.homogeneous ? 4 : 3;
  return layout.normals ? 2 * point : point;
}

// Reads the vertex record [p, stop) into `v`. On failure returns false and,
// when `why` is not null, says why (without the line).
bool readVertex(const OffLayout& layout, const char* p, const char* stop, int64_t k, CVertex& v, std::string* why) {
  double value[8];
  const int need = vertexNumbers(layout);
  for (int i = 0; i < need; ++i) {
    const StreamRead r = streamNumber(p, stop, value[i]);
    if (r == StreamRead::kOk) continue;
    if (why) {
      const int point = layout.homogeneous ? 4 : 3;
      std::string name;
      if (i < point) {
        name = std::string(1, "xyzw"[i]);
      } else {
        name = std::string("the normal's ") + "xyzw"[i - point];
      }
      if (r == StreamRead::kRange && i < 3) {
        *why = "vertex " + std::to_string(k) + ": " + badCoordinate(i, std::numeric_limits<double>::max());
      } else if (r == StreamRead::kRange) {
        *why = "vertex " + std::to_string(k) + ": " + name + " is out of range";
      } else if (tokenAt(p, stop).empty()) {
        *why = "vertex " + std::to_string(k) + ": the line ends where " + name + " should be";
      } else {
        *why = "vertex " + std::to_string(k) + ": expected " + name + ", found \"" + tokenAt(p, stop) + "\"";
      }
    }
    return false;
  }
  const double w = layout.homogeneous ? value[3] : 1.0;
  float* out[3] = {&v.x, &v.y, &v.z};
  for (int axis = 0; axis < 3; ++axis) {
    const double c = value[axis] / w;
    if (!toCoordinate(c, *out[axis])) {
      if (why) *why = "vertex " + std::to_string(k) + ": " + badCoordinate(axis, c);
      return false;
    }
  }
  return true;
}

// Reads the face record [p, stop) into `corners`, each corner below
// `vertexCount`. On failure returns false and, when `why` is not null, says
// why (without the line).
bool readFace(const char* p, const char* stop, int64_t k, int64_t vertexCount, std::vector<uint32_t>& corners,
              std::string* why) {
  double d = 0;
  const char* at = p;
  const StreamRead r = streamNumber(p, stop, d);
  if (r != StreamRead::kOk) {
    if (why) *why = "face " + std::to_string(k) + ": expected a corner count, found \"" + tokenAt(at, stop) + "\"";
    return false;
  }
  if (d <= -1) {
    if (why) *why = "face " + std::to_string(k) + ": corner count " + tokenAt(at, stop) + " is negative";
    return false;
  }
  // Truncated towards zero, as CGAL converts it; each index takes a byte.
  const uint64_t n = static_cast<uint64_t>(std::min(d, 9e18));
  if (n > static_cast<uint64_t>(stop - p)) {
    if (why) *why = "face " + std::to_string(k) + ": corner count " + tokenAt(at, stop) + " is beyond the end of the line";
    return false;
  }
  corners.resize(static_cast<size_t>(n));
  for (uint64_t j = 0; j < n; ++j) {
    at = p;
    const StreamRead ri = streamNumber(p, stop, d);
    if (ri == StreamRead::kOk && d > -1 && d < static_cast<double>(vertexCount)) {
      corners[j] = static_cast<uint32_t>(d);
      continue;
    }
    if (why) {
      const std::string token = tokenAt(at, stop);
      if (ri == StreamRead::kNone && token.empty()) {
        *why = "face " + std::to_string(k) + ": corner count " + std::to_string(n) + " is beyond the end of the line";
      } else if (ri == StreamRead::kNone) {
        *why = "face " + std::to_string(k) + ": corner " + std::to_string(j) + ": expected a vertex index, found \"" +
               token + "\"";
      } else {
        *why = "face " + std::to_string(k) + ": corner " + std::to_string(j) + " names vertex " + token +
               ", but the file has " + std::to_string(vertexCount) + " vertices";
      }
    }
    return false;
  }
  return true;
}

// Beyond this many shares, shares grow instead.
constexpr size_t kMostShares = size_t(1) << 16;

// One share of the body: whole lines, the first starting at `begin`.
struct Share {
  const char* begin = nullptr;
  const char* end = nullptr;
  int64_t firstRecord = 0;  // body-wide number of its first record
  int64_t records = 0;
  bool failed = false;
};

// Reads the body on several threads, cut into shares of whole lines: every
// share counts the records that start in it, which numbers them all, and
// then parses its own vertex and face records in place. Returns false,
// leaving `mesh` empty, when it does not pay (one thread, fewer than two
// shares) and whenever a record does not read, or the records are too few:
// the sequential parse then finds the error and words it.
bool readBodyInParallel(const OffLayout& layout, const char* end, CMesh& mesh) {
  const size_t chunkBytes = readChunkBytes();
  const size_t bodyBytes = static_cast<size_t>(end - layout.body);
  const size_t shareCount = std::min(bodyBytes / chunkBytes, kMostShares);
  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(readThreads()), shareCount));
  if (shareCount < 2 || threads < 2) return false;

  // Cuts at line starts; only the first share starts mid-line.
  std::vector<Share> shares(shareCount);
  for (size_t i = 0; i < shareCount; ++i) {
    const char* cut = layout.body;
    if (i > 0) {
      cut = std::max(layout.body + i * (bodyBytes / shareCount), shares[i - 1].begin);
      if (cut != end && cut[-1] != '\n') {
        cut = lineEnd(cut, end);
        if (cut != end) ++cut;
      }
      shares[i - 1].end = cut;
    }
    shares[i].begin = cut;
  }
  shares.back().end = end;

  inParallel(threads, shareCount, [&](size_t i) {
    Share& s = shares[i];
    int64_t n = 0;
    for (const char* p = s.begin; p < s.end;) {
      n += holdsRecord(p, s.end);
      p = lineEnd(p, s.end) + 1;
    }
    s.records = n;
  });
  int64_t records = 0;
  for (Share& s : shares) {
    s.firstRecord = records;
    records += s.records;
  }
  const int64_t V = layout.vertices, F = layout.faces;
  if (records < V + F) return false;

  mesh.vertices.resize(static_cast<size_t>(V));
  mesh.faces.resize(static_cast<size_t>(F));
  inParallel(threads, shareCount, [&](size_t i) {
    Share& s = shares[i];
    int64_t record = s.firstRecord;
    for (const char* p = s.begin; p < s.end && record < V + F;) {
      const char* stop = lineEnd(p, s.end);
      if (holdsRecord(p, s.end)) {
        const char* start = nextRecord(p, stop);
        const char* cut = recordStop(start, stop);
        const bool ok = record < V ? readVertex(layout, start, cut, record, mesh.vertices[record], nullptr)
                                   : readFace(start, cut, record - V, V, mesh.faces[record - V].vertex_index, nullptr);
        if (!ok) {
          s.failed = true;
          return;
        }
        ++record;
      }
      p = stop + 1;
    }
  });
  for (const Share& s : shares) {
    if (s.failed) {
      mesh = CMesh();
      return false;
    }
  }
  return true;
}

class OffReader {
 public:
  OffReader(const char* begin, const char* end, CMesh& mesh, std::string& why)
      : begin_(begin), end_(end), mesh_(mesh), why_(why) {}

  // Reads the whole file into the (empty) mesh.
  bool read() {
    if (!header()) return false;
    return readBodyInParallel(layout_, end_, mesh_) || body();
  }

 private:
  // Reads the header into layout_, as CGAL's File_header_OFF reads it.
  bool header() {
    const char* p = begin_;
    for (;;) {
      while (p != end_ && isSpace(*p)) ++p;
      if (p == end_) return failAt(p, "expected the keyword OFF, the file ends first");
      if (*p != '#') break;
      p = lineEnd(p, end_);
    }
    // The keyword: its first byte, then letters and digits (at most 41
    // bytes in all); the byte that ends it goes with it.
    const char* keyword = p++;
    while (p - keyword < 41 && p != end_ && isAlnum(*p)) ++p;
    const std::string word(keyword, p);
    if (!keywordLayout(word)) {
      return failAt(keyword, "expected the keyword OFF (or COFF, NOFF, CNOFF, STOFF, ...), found \"" +
                                 printable(word.data(), word.data() + word.size()) + "\"");
    }
    if (p == end_) return failAt(p, "ends early: expected the vertex count");
    ++p;
    p = nextRecord(p, end_);
    if (p == end_) return failAt(p, "ends early: expected the vertex count");
    if (!isDigit(*p)) {
      const char* q = p + 1;
      while (q - p < 41 && q != end_ && isAlnum(*q)) ++q;
      if (std::string(p, q) == "BINARY") return failAt(p, "binary OFF is not supported");
      return failAt(p, "expected the vertex count, found \"" + tokenAt(p, end_) + "\"");
    }
    int64_t first = 0;
    if (!streamInt(p, end_, first)) return failAt(p, "the vertex count is out of range");
    if (dimensional_) {
      if (first != 3) {
        return failAt(p, "a dimension of " + std::to_string(first) + " is not supported (only 3)");
      }
      const char* at = p;
      if (!count(p, "the vertex count", first)) return false;
      if (first < 0) return failAt(spaceSkipped(at), "the vertex count " + std::to_string(first) + " is negative");
    }
    layout_.vertices = first;
    const char* at = p;
    if (!count(p, "the face count", layout_.faces)) return false;
    if (layout_.faces < 0) return failAt(spaceSkipped(at), "the face count " + std::to_string(layout_.faces) + " is negative");
    int64_t edges = 0;
    if (!skel_ && !count(p, "the edge count", edges)) return false;
    layout_.body = p;
    // A vertex takes at least 5 bytes ("0-0-0" is three numbers), a face
    // 1 ("0"), and records are a line each.
    const uint64_t least = 6 * static_cast<uint64_t>(layout_.vertices) + 2 * static_cast<uint64_t>(layout_.faces);
    if (least > 0 && least - 1 > static_cast<uint64_t>(end_ - p)) {
      return failAt(p, "the header claims " + std::to_string(layout_.vertices) + " vertices and " +
                           std::to_string(layout_.faces) + " faces, more than the " + std::to_string(end_ - p) +
                           " bytes after it can hold");
    }
    return true;
  }

  // Reads a header count after the first, as `stream >> int` does.
  bool count(const char*& p, const char* what, int64_t& out) {
    const char* at = p;
    if (streamInt(p, end_, out)) return true;
    while (at != end_ && isSpace(*at)) ++at;
    if (at == end_) return failAt(at, std::string("ends early: expected ") + what);
    return failAt(at, std::string("expected ") + what + ", found \"" + tokenAt(at, end_) + "\"");
  }

  // Whether `word` is a keyword CGAL takes: [ST][C][N][4][n] then OFF or
  // SKEL; sets the layout's flags.
  bool keywordLayout(const std::string& word) {
    if (word.size() < 2 || (isDigit(word[0]) && word[0] != '4') || isDigit(word[1])) return false;
    size_t j = 0;
    if (word.compare(j, 2, "ST") == 0) j += 2;
    if (j < word.size() && word[j] == 'C') ++j;
    if (j < word.size() && word[j] == 'N') {
      layout_.normals = true;
      ++j;
    }
    if (j < word.size() && word[j] == '4') {
      layout_.homogeneous = true;
      ++j;
    }
    if (j < word.size() && word[j] == 'n') {
      dimensional_ = true;
      ++j;
    }
    const std::string rest = word.substr(j);
    skel_ = rest == "SKEL";
    return rest == "OFF" || skel_;
  }

  // Reads the records in this thread.
  bool body() {
    const int64_t V = layout_.vertices, F = layout_.faces;
    mesh_.vertices.resize(static_cast<size_t>(V));  // the header check bounds both
    mesh_.faces.resize(static_cast<size_t>(F));
    std::string why;
    const char* p = layout_.body;
    for (int64_t k = 0; k < V + F; ++k) {
      const char* start = nextRecord(p, end_);
      if (start == end_) {
        return failAt(start, k < V ? "ends early: expected vertex " + std::to_string(k)
                                   : "ends early: expected face " + std::to_string(k - V));
      }
      const char* stop = lineEnd(start, end_);
      const char* cut = recordStop(start, stop);
      const bool ok = k < V ? readVertex(layout_, start, cut, k, mesh_.vertices[k], &why)
                            : readFace(start, cut, k - V, V, mesh_.faces[k - V].vertex_index, &why);
      if (!ok) return failAt(start, why);
      p = stop;
    }
    return true;
  }

  const char* spaceSkipped(const char* p) const {
    while (p != end_ && isSpace(*p)) ++p;
    return p;
  }

  bool failAt(const char* at, const std::string& text) {
    why_ = "line " + std::to_string(Scanner(begin_, end_).lineOf(at)) + ": " + text;
    return false;
  }

  const char* begin_;
  const char* end_;
  CMesh& mesh_;
  std::string& why_;
  OffLayout layout_;
  bool dimensional_ = false;
  bool skel_ = false;
};

}  // namespace

bool parseOFF(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  OffReader reader(begin, end, mesh, why);
  return reader.read();
}
