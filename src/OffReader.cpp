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
//   - A record's values are the numbers at its start, each a whole word
//     (StreamNumber.h); the rest of the line is ignored.
//   - A vertex needs x y z (and w for 4OFF, which divides them; and three
//     normal values after them for NOFF); colours and texture coordinates
//     after them are ignored.
//   - A face is its corner count and that many vertex indices, on its line,
//     each a whole number (written as an integer or not: "3e0" is 3).
//     Colours after the indices are ignored.
//   - What follows the last face is ignored.
//
// Where CGAL would store a value that is not a finite float, where it
// reads nOFF of another dimension than 3 as if it were 3, where it takes
// the leading number of a word ("3abc", "1.5.5") and where it truncates a
// corner count or index that is not a whole number, this reader fails.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FormatChecks.h"
#include "HugePages.h"
#include "InParallel.h"
#include "MeshFormats.h"
#include "ParallelRead.h"
#include "Scan.h"
#include "StreamNumber.h"

namespace {

bool isAlnum(char c) { return isDigit(c) || (static_cast<unsigned char>((c | 0x20) - 'a') < 26); }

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
  if (d != std::trunc(d)) {
    if (why) *why = "face " + std::to_string(k) + ": corner count " + tokenAt(at, stop) + " is not a whole number";
    return false;
  }
  if (d < 0) {
    if (why) *why = "face " + std::to_string(k) + ": corner count " + tokenAt(at, stop) + " is negative";
    return false;
  }
  // Each index takes a byte.
  const uint64_t n = static_cast<uint64_t>(std::min(d, 9e18));
  if (n > static_cast<uint64_t>(stop - p)) {
    if (why)
      *why = "face " + std::to_string(k) + ": corner count " + tokenAt(at, stop) + " is beyond the end of the line";
    return false;
  }
  corners.resize(static_cast<size_t>(n));
  for (uint64_t j = 0; j < n; ++j) {
    at = p;
    const StreamRead ri = streamNumber(p, stop, d);
    if (ri == StreamRead::kOk && d == std::trunc(d) && d >= 0 && d < static_cast<double>(vertexCount)) {
      corners[j] = static_cast<uint32_t>(d);
      continue;
    }
    if (why) {
      const std::string token = tokenAt(at, stop);
      if (ri == StreamRead::kOk && d != std::trunc(d)) {
        *why = "face " + std::to_string(k) + ": corner " + std::to_string(j) + ": vertex index " + token +
               " is not a whole number";
      } else if (ri == StreamRead::kNone && token.empty()) {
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

  // Making the empty face records, and first touching their memory, takes
  // one thread a while: it runs beside the count (the header's counts are
  // bounded by the file's size).
  const int64_t V = layout.vertices, F = layout.faces;
  inParallel(2, 2, [&](size_t task) {
    if (task == 1) {
      resizeOnHugePages(mesh.vertices, static_cast<size_t>(V));
      resizeOnHugePages(mesh.faces, static_cast<size_t>(F));
      return;
    }
    inParallel(threads, shareCount, [&](size_t i) {
      Share& s = shares[i];
      int64_t n = 0;
      for (const char* p = s.begin; p < s.end;) {
        n += holdsRecord(p, s.end);
        p = lineEnd(p, s.end) + 1;
      }
      s.records = n;
    });
  });
  int64_t records = 0;
  for (Share& s : shares) {
    s.firstRecord = records;
    records += s.records;
  }
  if (records < V + F) {
    mesh = CMesh();
    return false;
  }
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
  countParallelRead();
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
    if (layout_.faces < 0)
      return failAt(spaceSkipped(at), "the face count " + std::to_string(layout_.faces) + " is negative");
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
