// The Wavefront OBJ reader (MeshFormats.h). It keeps what matters for an
// ID map, the `v` positions and the `f` corners' vertex numbers, and skips
// the other statements it knows; an unknown statement is an error.
//
// How it works. A file is read as one or more stretches, each a run of
// whole lines. Every stretch is parsed on its own: its vertices, and its
// faces as one flat array of 32-bit words (per face a head word with the
// corner count, then the corners). A corner written as a positive number
// is stored as its 0-based vertex number; a negative one counts back from
// the vertices read so far, which a stretch only knows locally, so it is
// kept as written and the face's head says that the stretch's vertex
// count at that face follows it. Once every stretch is parsed, the indices
// are checked against the final counts and the face records are made in
// their final place.
//
// The sequential read is one stretch: the whole file. The parallel read
// (large files, several threads) cuts the file at line starts into shares
// of readChunkBytes() bytes. A first pass counts each share's `v` and `f`
// statements, which gives every share its first vertex and face: the
// shares then parse on readThreads() threads with their vertices going
// straight to their place, while one more thread makes the empty face
// records, and last the face records are filled on those threads. It never
// words a message: on any failure it gives up and the sequential read
// runs, so a bad file gets the same message on any number of threads.
//
// A backslash as the last non-space character of a line joins the next
// line to it. Such files are rare, so the parse itself knows nothing of
// them: a file that holds one is copied once with each joining backslash
// and its line feed turned into spaces (the same length, so every byte
// keeps its place and its physical line number), and the copy is parsed.

#include <algorithm>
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

namespace {

// Head word of a face: the corner count, and this bit when the stretch's
// vertex count at the face follows the head (the face has a negative
// corner).
constexpr uint32_t kCountFollows = 0x80000000u;

// A corner word with this bit set is a negative index as written, -1 and
// below; without it, a 0-based vertex number.
constexpr uint32_t kRelative = 0x80000000u;

// Beyond this many shares, shares grow instead, so that tiny test shares
// on a large file do not make more stretches than records.
constexpr size_t kMostShares = size_t(1) << 16;

// Whitespace that does not end a statement.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes being parsed and, for line numbers, the file they come from.
// `base` is byte 0 of the buffer holding [begin, end) (the file itself, or
// the copy with joined lines), and byte k of it is byte k of the file.
class Text {
 public:
  const char* begin = nullptr;  // where parsing starts
  const char* end = nullptr;    // *end == '\0'
  const char* base = nullptr;
  const char* file = nullptr;
  const char* fileEnd = nullptr;

  // The physical line of `p`, a pointer into [base, end].
  long lineOf(const char* p) const { return Scanner(file, fileEnd).lineOf(file + (p - base)); }
};

// One stretch of whole lines and what parsing it found.
class Stretch {
 public:
  const char* begin = nullptr;
  const char* end = nullptr;
  // The vertices: in `vertices` for a whole file; for a share, at `place`,
  // which has room for `vertexLines` of them.
  std::vector<CVertex> vertices;
  CVertex* place = nullptr;
  size_t vertexCount = 0;
  std::vector<uint32_t> faces;  // per face: head, [vertex count so far], corners
  size_t faceCount = 0;
  int64_t mostAbsolute = -1;                                    // largest positive corner, 0-based
  int64_t leastRelative = std::numeric_limits<int64_t>::max();  // least (vertices so far + negative corner)
  bool ok = false;
  bool joins = false;  // holds a line continuation (the parallel read then starts again)
  // Its `v` and `f` statements (countStatements).
  size_t vertexLines = 0, faceLines = 0;
};

// The statements read and ignored besides comments, `v` and `f`: those of
// the OBJ format that carry nothing of the mesh's vertices and polygons,
// with points (`p`) and lines (`l`) among them.
const char* const kIgnored[] = {
    "vt",       "vn",    "vp",   "l",      "p",        "o",     "g",        "s",          "mtllib",    "usemtl",
    "usemap",   "bevel", "lod",  "ctech",  "c_interp", "stech", "d_interp", "shadow_obj", "trace_obj", "cstype",
    "deg",      "step",  "bmat", "con",    "curv",     "curv2", "surf",     "parm",       "trim",      "hole",
    "scrv",     "sp",    "end",  "surf_1", "q0_1",     "q1_1",  "curv2d_1", "surf_2",     "q0_2",      "q1_2",
    "curv2d_2", "bsp",   "bzp",  "cdc",    "cdp",      "res"};

bool ignored(const char* word, size_t size) {
  for (const char* name : kIgnored) {
    if (std::strlen(name) == size && std::memcmp(name, word, size) == 0) return true;
  }
  return false;
}

// The whitespace-delimited token at `p` (at most 40 bytes of it), quoted,
// with bytes other than printable ASCII shown as '?', for messages.
std::string quoted(const char* p, const char* end) {
  std::string out = "\"";
  for (const char* q = p; q < end && !isSpace(*q) && q - p < 40; ++q) {
    out += (static_cast<unsigned char>(*q) < 0x20 || static_cast<unsigned char>(*q) > 0x7e) ? '?' : *q;
  }
  return out + "\"";
}

// "1 vertex", "5 vertices".
std::string vertexCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " vertex" : " vertices"); }

// Whether the backslash at `p` is the last non-space character of its
// line: only blanks follow it before a line feed or `end`.
bool joinsNextLine(const char* p, const char* end) {
  ++p;
  while (p < end && isBlank(*p)) ++p;
  return p == end || *p == '\n';
}

// Whether [begin, end) holds a backslash that joins the next line.
bool hasJoinedLine(const char* begin, const char* end, const char* textEnd) {
  for (const char* p = begin; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (p == nullptr) return false;
    if (joinsNextLine(p, textEnd)) return true;
  }
  return false;
}

// A copy of the file's bytes and its NUL with every joining backslash,
// and the line feed after it, turned into spaces.
std::vector<char> joinLines(const char* begin, const char* end) {
  std::vector<char> copy(begin, end + 1);
  char* p = copy.data();
  char* last = copy.data() + (end - begin);
  while ((p = static_cast<char*>(std::memchr(p, '\\', static_cast<size_t>(last - p)))) != nullptr) {
    if (joinsNextLine(p, last)) {
      *p = ' ';
      while (p < last && *p != '\n') ++p;
      if (p == last) break;
      *p = ' ';
    }
    ++p;
  }
  return copy;
}

// The statements in [begin, end), whole lines, whose first word is `v`
// and `f`: the vertices and faces of a stretch that parses, each such
// statement making one record or failing.
void countStatements(const char* begin, const char* end, size_t& vertices, size_t& faces) {
  size_t v = 0, f = 0;
  for (const char* p = begin; p < end;) {
    while (isBlank(*p)) ++p;
    if ((*p == 'v' || *p == 'f') && (p + 1 == end || isSpace(p[1]))) {
      v += *p == 'v';
      f += *p == 'f';
    }
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    p = nl ? static_cast<const char*>(nl) + 1 : end;
  }
  vertices = v;
  faces = f;
}

// Parses one stretch of whole lines into its local records.
//
// With a message (`why` not null) it reads the stretch as a whole file:
// negative corners are checked at once against the vertices read so far,
// and the counts against kMostRecords, and a failure words one line in
// `why`. Without one it reads a share of a larger file and leaves those
// checks to whoever adds the shares up; a failure then only returns false.
// A positive corner must be below `vertexLimit`: the sequential read sets
// the file's vertex count when it looks for the first corner past it.
class StretchParser {
 public:
  StretchParser(const Text& text, Stretch& stretch, std::string* why, uint64_t vertexLimit)
      : text_(text), in_(text.base, text.end), stretch_(stretch), why_(why), vertexLimit_(vertexLimit) {}

  // Parses [stretch.begin, stretch.end), which starts at a line start and
  // ends at one or at the text's end. Sets and returns stretch.ok.
  bool run() {
    // Room for the statements counted: their vertices, and triangles.
    // Each holds at least 2 bytes, so this stays within a few times the
    // stretch's size.
    if (stretch_.place == nullptr) stretch_.vertices.reserve(stretch_.vertexLines);
    stretch_.faces.reserve(4 * stretch_.faceLines);
    stretch_.ok = statements();
    return stretch_.ok;
  }

 private:
  bool statements() {
    const char* p = stretch_.begin;
    const char* end = stretch_.end;
    while (p < end) {
      while (isBlank(*p)) ++p;
      if (*p == '\n') {
        ++p;
        continue;
      }
      if (p >= end) break;
      const char* word = p;
      while (p < end && !isSpace(*p)) ++p;
      const size_t size = static_cast<size_t>(p - word);
      if (size == 1 && *word == 'v') {
        if (!vertex(word, p)) return false;
      } else if (size == 1 && *word == 'f') {
        if (!face(word, p)) return false;
      } else if (*word == '#' || ignored(word, size)) {
        p = lineEnd(p);
      } else {
        return fail(word, "unknown statement " + quoted(word, text_.end));
      }
    }
    return true;
  }

  // The line feed that ends the line `p` is in, or the stretch's end.
  const char* lineEnd(const char* p) const {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(stretch_.end - p));
    return nl ? static_cast<const char*>(nl) : stretch_.end;
  }

  // `v x y z`, with `p` just past the `v`; whatever follows z on the line
  // (w, colours) is ignored. Leaves `p` at the end of the line.
  bool vertex(const char* keyword, const char*& p) {
    float xyz[3];
    for (int axis = 0; axis < 3; ++axis) {
      while (isBlank(*p)) ++p;
      if (*p == '\n' || p >= stretch_.end) {
        return fail(keyword, "a vertex needs 3 coordinates, found " + std::to_string(axis));
      }
      in_.seek(p);
      double value = 0;
      const Read r = in_.decimal(value);
      if (r == Read::kRange) return fail(p, badCoordinate(axis, std::numeric_limits<double>::max()));
      if (r != Read::kOk) {
        return fail(p, std::string("expected a number for ") + static_cast<char>('x' + axis) + ", found " +
                           quoted(p, text_.end));
      }
      if (!toCoordinate(value, xyz[axis])) return fail(p, badCoordinate(axis, value));
      p = in_.pos();
    }
    if (stretch_.place != nullptr) {
      if (stretch_.vertexCount == stretch_.vertexLines) return false;  // not counted: cannot happen
      stretch_.place[stretch_.vertexCount] = CVertex{xyz[0], xyz[1], xyz[2]};
    } else {
      if (stretch_.vertexCount >= kMostRecords) {
        return fail(keyword, "more than " + std::to_string(kMostRecords) + " vertices");
      }
      stretch_.vertices.push_back(CVertex{xyz[0], xyz[1], xyz[2]});
    }
    ++stretch_.vertexCount;
    p = lineEnd(p);
    return true;
  }

  // `f` and its corners, with `p` just past the `f`. A corner is an index
  // with an optional sign, then whitespace, or '/' and texture and normal
  // numbers (not read). A '#' token ends the corners: the rest is a
  // comment. Any number of corners, none included. Leaves `p` at the end
  // of the line.
  bool face(const char* keyword, const char*& p) {
    std::vector<uint32_t>& words = stretch_.faces;
    const size_t head = words.size();
    words.push_back(0);
    const int64_t soFar = static_cast<int64_t>(stretch_.vertexCount);
    uint64_t corners = 0;
    bool relative = false;
    for (;;) {
      while (isBlank(*p)) ++p;
      if (*p == '\n' || p >= stretch_.end) break;
      if (*p == '#') {
        p = lineEnd(p);
        break;
      }
      const char* at = p;
      const bool negative = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      if (!isDigit(*p)) return fail(at, "expected a vertex index, found " + quoted(at, text_.end));
      // Past 2^32 only the fact counts: the value stays put.
      uint64_t value = 0;
      for (; isDigit(*p); ++p) value = std::min<uint64_t>(value * 10 + static_cast<unsigned>(*p - '0'), 1ull << 32);
      const char* digitsEnd = p;
      if (*p == '/') {
        while (p < stretch_.end && !isSpace(*p)) ++p;
      } else if (p < stretch_.end && !isSpace(*p)) {
        return fail(at, "expected a vertex index, found " + quoted(at, text_.end));
      }
      if (value > kMostRecords || value == 0) {
        return fail(at, "face corner " + std::string(at, digitsEnd) +
                            (value == 0 ? " names no vertex (indices start at 1)"
                                        : " is out of range (an index is at most 2147483647 either way)"));
      }
      if (negative) {
        const int64_t resolved = soFar - static_cast<int64_t>(value);
        if (why_ != nullptr && resolved < 0) {
          return fail(at, "face corner " + std::string(at, digitsEnd) + " names no vertex (the file has " +
                              vertexCount(static_cast<uint64_t>(soFar)) + " so far)");
        }
        stretch_.leastRelative = std::min(stretch_.leastRelative, resolved);
        if (!relative) {
          relative = true;
          words.insert(words.begin() + static_cast<std::ptrdiff_t>(head) + 1, static_cast<uint32_t>(soFar));
        }
        words.push_back(static_cast<uint32_t>(-static_cast<int64_t>(value)));
      } else {
        const uint64_t index = value - 1;
        if (index >= vertexLimit_) {
          return fail(at, "face corner " + std::string(at, digitsEnd) + " names no vertex (the file has " +
                              vertexCount(vertexLimit_) + ")");
        }
        stretch_.mostAbsolute = std::max(stretch_.mostAbsolute, static_cast<int64_t>(index));
        words.push_back(static_cast<uint32_t>(index));
      }
      ++corners;
    }
    if (corners >= kCountFollows) return fail(keyword, "a face has more than 2147483647 corners");
    words[head] = static_cast<uint32_t>(corners) | (relative ? kCountFollows : 0);
    if (why_ != nullptr && stretch_.faceCount >= kMostRecords) {
      return fail(keyword, "more than " + std::to_string(kMostRecords) + " faces");
    }
    ++stretch_.faceCount;
    return true;
  }

  bool fail(const char* at, const std::string& text) {
    if (why_ != nullptr) *why_ = "line " + std::to_string(text_.lineOf(at)) + ": " + text;
    return false;
  }

  const Text& text_;
  Scanner in_;
  Stretch& stretch_;
  std::string* why_;
  uint64_t vertexLimit_;
};

// Makes the face records of `stretch` in place at `out`, its first vertex
// being vertex `vertexOffset` of the mesh; releases the stretch's words.
// The indices must have been checked.
void buildFaces(Stretch& stretch, uint64_t vertexOffset, CFace* out) {
  const uint32_t* p = stretch.faces.data();
  for (size_t k = 0; k < stretch.faceCount; ++k) {
    const uint32_t head = *p++;
    const uint32_t n = head & ~kCountFollows;
    std::vector<uint32_t>& corners = out[k].vertex_index;
    if ((head & kCountFollows) == 0) {
      corners.assign(p, p + n);
    } else {
      const int64_t soFar = static_cast<int64_t>(vertexOffset) + *p++;
      corners.resize(n);
      for (uint32_t c = 0; c < n; ++c) {
        corners[c] = (p[c] & kRelative) ? static_cast<uint32_t>(soFar + static_cast<int32_t>(p[c])) : p[c];
      }
    }
    p += n;
  }
  stretch.faces = std::vector<uint32_t>();
}

// The whole text as one stretch, with every message.
bool parseWhole(const Text& text, CMesh& mesh, std::string& why) {
  Stretch whole;
  whole.begin = text.begin;
  whole.end = text.end;
  countStatements(whole.begin, whole.end, whole.vertexLines, whole.faceLines);
  if (!StretchParser(text, whole, &why, kMostRecords).run()) return false;
  const uint64_t V = whole.vertexCount;
  if (whole.mostAbsolute >= static_cast<int64_t>(V)) {
    // Some positive corner names a vertex the file does not have: read
    // again with the count known, to stop at the first such corner.
    Stretch again;
    again.begin = text.begin;
    again.end = text.end;
    if (StretchParser(text, again, &why, V).run()) why = "a face corner names no vertex";
    return false;
  }
  mesh.vertices = std::move(whole.vertices);
  mesh.faces.resize(whole.faceCount);
  buildFaces(whole, 0, mesh.faces.data());
  return true;
}

enum class Parallel { kRead, kDeclined, kJoins };

// The text in shares on several threads. kDeclined, leaving `mesh` empty,
// for a text too small to share out, on one thread, and whenever the
// sequential read could fail; kJoins, with `mesh` empty, when a line
// continuation was found.
Parallel parseInParallel(const Text& text, CMesh& mesh) {
  const size_t chunkBytes = readChunkBytes();
  const size_t bytes = static_cast<size_t>(text.end - text.begin);
  const size_t shareCount = std::min(bytes / chunkBytes, kMostShares);
  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(readThreads()), shareCount));
  if (shareCount < 2 || threads < 2) return Parallel::kDeclined;

  // Shares of whole lines: each cut moves forward to just past a line feed.
  std::vector<Stretch> shares(shareCount);
  const char* cut = text.begin;
  for (size_t i = 0; i < shareCount; ++i) {
    shares[i].begin = cut;
    if (i + 1 == shareCount) {
      cut = text.end;
    } else {
      cut = std::max(cut, text.begin + (i + 1) * (bytes / shareCount));
      if (cut > text.begin && cut[-1] != '\n') {
        const void* nl = std::memchr(cut, '\n', static_cast<size_t>(text.end - cut));
        cut = nl ? static_cast<const char*>(nl) + 1 : text.end;
      }
    }
    shares[i].end = cut;
  }

  // 1. Line continuations, and the records of each share.
  inParallel(threads, shareCount, [&](size_t i) {
    Stretch& s = shares[i];
    s.joins = hasJoinedLine(s.begin, s.end, text.end);
    countStatements(s.begin, s.end, s.vertexLines, s.faceLines);
  });
  std::vector<uint64_t> firstVertex(shareCount), firstFace(shareCount);
  uint64_t V = 0, F = 0;
  for (size_t i = 0; i < shareCount; ++i) {
    if (shares[i].joins) return Parallel::kJoins;
    firstVertex[i] = V;
    firstFace[i] = F;
    V += shares[i].vertexLines;
    F += shares[i].faceLines;
  }
  if (V > kMostRecords || F > kMostRecords) return Parallel::kDeclined;

  // 2. The shares parsed, their vertices in place, while one thread makes
  // the empty face records: first touching their memory takes one thread
  // about as long as the parse (several threads fault fresh memory in no
  // faster).
  Beside sizing([&] { resizeOnHugePages(mesh.faces, F); });
  auto decline = [&] {
    sizing.join();
    mesh = CMesh();
    return Parallel::kDeclined;
  };
  resizeOnHugePages(mesh.vertices, V);
  inParallel(threads, shareCount, [&](size_t i) {
    Stretch& s = shares[i];
    s.place = mesh.vertices.data() + firstVertex[i];
    StretchParser(text, s, nullptr, kMostRecords).run();
  });

  // 3. The checks the shares could not make alone.
  for (size_t i = 0; i < shareCount; ++i) {
    const Stretch& s = shares[i];
    if (!s.ok || s.vertexCount != s.vertexLines || s.faceCount != s.faceLines) return decline();
    if (s.leastRelative < -static_cast<int64_t>(firstVertex[i])) return decline();
    if (s.mostAbsolute >= static_cast<int64_t>(V)) return decline();
  }

  // 4. The face records, each share's on one thread, releasing the
  // share's words as it goes.
  sizing.join();
  CFace* faces = mesh.faces.data();
  inParallel(threads, shareCount, [&](size_t i) { buildFaces(shares[i], firstVertex[i], faces + firstFace[i]); });
  countParallelRead();
  return Parallel::kRead;
}

}  // namespace

bool parseOBJ(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  Text text;
  text.file = text.base = text.begin = begin;
  text.fileEnd = text.end = end;
  // A UTF-8 byte order mark, which some editors write first.
  if (end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) text.begin += 3;

  std::vector<char> joined;
  auto useJoined = [&] {
    joined = joinLines(begin, end);
    text.base = joined.data();
    text.begin = joined.data() + (text.begin - begin);
    text.end = joined.data() + (end - begin);
  };
  Parallel parallel = parseInParallel(text, mesh);
  if (parallel == Parallel::kJoins) {
    useJoined();
    parallel = parseInParallel(text, mesh);
  }
  if (parallel == Parallel::kRead) return true;
  mesh = CMesh();
  if (joined.empty() && hasJoinedLine(text.begin, text.end, text.end)) useJoined();
  return parseWhole(text, mesh, why);
}
