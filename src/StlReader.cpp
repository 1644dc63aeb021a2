// The STL reader (MeshFormats.h). It reads every file CGAL 5.5's STL reader
// reads to the same records, so it follows that reader's rules:
//
//   - ASCII or binary: a file whose first word (after whitespace) is
//     "solid" followed by a space, CR or LF is ASCII, unless it does not
//     read as ASCII with at least one facet and its size is exactly that of
//     a binary file (84 + 50 * count bytes; binary files whose 80-byte
//     header begins with "solid" are common). Any other file is binary when
//     its size is that of a binary file, else ASCII.
//   - ASCII is read word by word: `facet` ... `endfacet` makes a triangle
//     from the three `vertex x y z` in it (x y z each a whole word,
//     StreamNumber.h); `solid` and `endsolid` must alternate, and there must be an
//     `endsolid`; every other word (names, `normal` and its numbers, `outer
//     loop`, `endloop`) is ignored.
//   - Corners at the same position (x y z equal as doubles for ASCII, as
//     floats for binary, so 0 and -0 are one) are one vertex, numbered in
//     the order of first appearance and keeping the first one's value.
//
// It differs where CGAL's records are not the file's: a coordinate that is
// not a finite float, or that is not a whole word ("0endloop", where CGAL
// takes the 0), fails here; so does a binary file whose size is not
// that of its count (CGAL ignores bytes after the triangles, and for a file
// too short it keeps what it decoded and appends an ASCII reading of the
// same bytes, which is also how it garbles ASCII whose "solid" is followed
// by a tab: this reader reads that as ASCII); and a binary file whose
// header reads as an empty ASCII solid ("solid x endsolid") reads to its
// triangles, where CGAL finds none.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "FormatChecks.h"
#include "InParallel.h"
#include "MeshFormats.h"
#include "ParallelRead.h"
#include "Scan.h"
#include "StreamNumber.h"

namespace {

// ---- Positions and the table that numbers them.

// A 64-bit mix of the bits of a word (the murmur3 finaliser).
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

template <typename T>
uint64_t bitsOf(T value) {
  value += T(0);  // -0 becomes +0: equal positions hash alike
  if constexpr (sizeof(T) == 4) {
    uint32_t b;
    std::memcpy(&b, &value, 4);
    return b;
  } else {
    uint64_t b;
    std::memcpy(&b, &value, 8);
    return b;
  }
}

// A hash of a position that is the same for positions that compare equal.
template <typename T>
uint32_t positionHash(T x, T y, T z) {
  return static_cast<uint32_t>(mix(mix(mix(bitsOf(x)) ^ bitsOf(y)) ^ bitsOf(z)));
}

// An open-addressing table from positions to the number of their first
// appearance. It keeps only the hash and the number; `equal(number)` tells
// whether the position the caller looks up is the one that number stands
// for. Grows at a load of 1/2, so a probe ends soon.
class NumberTable {
 public:
  explicit NumberTable(size_t expected = 0) {
    size_t capacity = 1024;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    shift_ = 64 - log2(capacity);
  }

  // The number stored for the position with hash `hash` that `equal`
  // accepts; or, when there is none, stores `fresh` for it and returns it.
  template <typename Equal>
  uint32_t find(uint32_t hash, uint32_t fresh, const Equal& equal) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = slot(hash);; at = (at + 1) & mask) {
      const uint64_t s = slots_[at];
      if (s == kEmpty) {
        slots_[at] = (uint64_t(hash) << 32) | fresh;
        if (++used_ * 2 > slots_.size()) grow();
        return fresh;
      }
      if (static_cast<uint32_t>(s >> 32) == hash && equal(static_cast<uint32_t>(s))) {
        return static_cast<uint32_t>(s);
      }
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);

  static int log2(size_t n) {
    int k = 0;
    while ((size_t(1) << k) < n) ++k;
    return k;
  }

  size_t slot(uint32_t hash) const { return static_cast<size_t>((uint64_t(hash) * 0x9e3779b97f4a7c15ull) >> shift_); }

  void grow() {
    std::vector<uint64_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    --shift_;
    const size_t mask = slots_.size() - 1;
    for (uint64_t s : old) {
      if (s == kEmpty) continue;
      size_t at = slot(static_cast<uint32_t>(s >> 32));
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }

  std::vector<uint64_t> slots_;
  size_t used_ = 0;
  int shift_ = 0;
};

// ---- Binary.

constexpr size_t kHeaderBytes = 84;
constexpr size_t kTriangleBytes = 50;

// The little-endian 32-bit word at `p`.
uint32_t littleEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

float littleEndianFloat(const char* p) {
  const uint32_t bits = littleEndian32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The triangle count of a binary file's header (0 when it has none).
uint64_t binaryCount(const char* begin, const char* end) {
  return static_cast<size_t>(end - begin) >= kHeaderBytes ? littleEndian32(begin + 80) : 0;
}

// Whether the file's size is that of a binary file with its header's count.
bool binaryFits(const char* begin, const char* end) {
  const size_t size = static_cast<size_t>(end - begin);
  return size >= kHeaderBytes && size - kHeaderBytes == kTriangleBytes * binaryCount(begin, end);
}

// Corner j (0 to 2) of triangle t: x, y and z.
const char* cornerAt(const char* begin, uint64_t t, int j) {
  return begin + kHeaderBytes + kTriangleBytes * t + 12 + 12 * j;
}

CVertex cornerOf(const char* begin, uint64_t corner) {
  const char* p = cornerAt(begin, corner / 3, static_cast<int>(corner % 3));
  return CVertex{littleEndianFloat(p), littleEndianFloat(p + 4), littleEndianFloat(p + 8)};
}

bool samePosition(const CVertex& a, const CVertex& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The first axis of `v` that is not a finite float, or -1.
int badAxis(const CVertex& v) {
  if (!std::isfinite(v.x)) return 0;
  if (!std::isfinite(v.y)) return 1;
  if (!std::isfinite(v.z)) return 2;
  return -1;
}

// Reads the triangles of a binary file whose size binaryFits, in this
// thread.
bool readBinary(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  const uint64_t N = binaryCount(begin, end);
  if (N > kMostRecords) {
    why = "byte 80: " + std::to_string(N) + " triangles are more than a mesh can hold";
    return false;
  }
  mesh.faces.resize(static_cast<size_t>(N));  // the file holds them all
  NumberTable table;
  for (uint64_t t = 0; t < N; ++t) {
    std::vector<uint32_t>& corners = mesh.faces[t].vertex_index;
    corners.resize(3);
    for (int j = 0; j < 3; ++j) {
      const CVertex v = cornerOf(begin, 3 * t + j);
      const int axis = badAxis(v);
      if (axis >= 0) {
        why = "triangle " + std::to_string(t) + ", corner " + std::to_string(j) + ": " +
              badCoordinate(axis, axis == 0   ? v.x
                                  : axis == 1 ? v.y
                                              : v.z);
        return false;
      }
      const uint32_t fresh = static_cast<uint32_t>(mesh.vertices.size());
      const uint32_t k =
          table.find(positionHash(v.x, v.y, v.z), fresh, [&](uint32_t n) { return samePosition(mesh.vertices[n], v); });
      if (k == fresh) {
        if (mesh.vertices.size() == kMostRecords) {
          why = "triangle " + std::to_string(t) + ": more than " + std::to_string(kMostRecords) + " distinct vertices";
          return false;
        }
        mesh.vertices.push_back(v);
      }
      corners[j] = k;
    }
  }
  return true;
}

// A corner in a bucket's section: its position and its number, which the
// merge replaces by the number of the first corner at that position.
struct SectionCorner {
  float x, y, z;
  uint32_t corner;
};

// A table of first appearances for the parallel merge: it keeps each
// position with the number of the corner that brought it, so a probe reads
// nothing else. Sized for `expected` positions; grows at a load of 1/2.
class CornerTable {
 public:
  explicit CornerTable(size_t expected) { clear(expected); }

  // Empties the table, sized for `expected` positions (or its size so far,
  // when that is more: a table reused for like sets keeps its memory).
  void clear(size_t expected) {
    size_t capacity = std::max<size_t>(64, slots_.size());
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, SectionCorner{0, 0, 0, kEmpty});
    used_ = 0;
  }

  // The corner stored for `c`'s position (hash `hash`), or, when there is
  // none, stores `c` and returns its corner.
  uint32_t find(const SectionCorner& c, uint32_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      SectionCorner& s = slots_[at];
      if (s.corner == kEmpty) {
        s = c;
        if (++used_ * 2 > slots_.size()) grow();
        return c.corner;
      }
      if (s.x == c.x && s.y == c.y && s.z == c.z) return s.corner;
    }
  }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t(0);

  void grow() {
    std::vector<SectionCorner> old(slots_.size() * 2, SectionCorner{0, 0, 0, kEmpty});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const SectionCorner& s : old) {
      if (s.corner == kEmpty) continue;
      size_t at = positionHash(s.x, s.y, s.z) & mask;
      while (slots_[at].corner != kEmpty) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }

  std::vector<SectionCorner> slots_;
  size_t used_ = 0;
};

// Corner numbers in the merge: a first appearance's entry becomes its
// vertex number with this flag; any other entry holds the number of the
// first corner at its position.
constexpr uint32_t kFirst = uint32_t(1) << 31;

// The shares and threads readBinaryInParallel works with.
struct BinaryShares {
  uint64_t triangles = 0;
  size_t count = 0;
  int threads = 0;
  uint64_t firstCorner(size_t i) const { return 3 * (triangles * i / count); }
};

// Steps 1 to 4 of readBinaryInParallel: the vertices into `mesh`, and in
// `first` each corner's entry (see kFirst). False for a corner that is not
// finite.
bool mergeCorners(const char* begin, const BinaryShares& shares, CMesh& mesh, std::unique_ptr<uint32_t[]>& first) {
  const uint64_t corners = 3 * shares.triangles;
  const size_t shareCount = shares.count;
  const int threads = shares.threads;
  // About 2^16 corners a bucket, and no more counts than the shares hold.
  size_t buckets = std::max<size_t>(static_cast<size_t>(threads), static_cast<size_t>(corners >> 16));
  buckets = std::min<size_t>(buckets, std::max<size_t>(1, (size_t(1) << 22) / shareCount));
  auto bucketOf = [buckets](uint32_t h) { return static_cast<size_t>((uint64_t(h) * buckets) >> 32); };

  // 1. Hashes, and the corners of each share in each bucket. The large
  // arrays are left uninitialised: each share's thread first touches its
  // own part.
  std::unique_ptr<uint32_t[]> hash(new uint32_t[corners]);
  std::vector<uint32_t> at(shareCount * buckets, 0);  // counts, then where each share's part starts
  std::vector<char> failed(shareCount, 0);
  inParallel(threads, shareCount, [&](size_t i) {
    uint32_t* count = &at[i * buckets];
    for (uint64_t c = shares.firstCorner(i); c < shares.firstCorner(i + 1); ++c) {
      const CVertex v = cornerOf(begin, c);
      if (badAxis(v) >= 0) {
        failed[i] = 1;
        return;
      }
      hash[c] = positionHash(v.x, v.y, v.z);
      ++count[bucketOf(hash[c])];
    }
  });
  for (char f : failed) {
    if (f) return false;
  }
  // Sections bucket after bucket, each share's part in share order.
  std::vector<uint32_t> section(buckets + 1, 0);
  uint32_t offset = 0;
  for (size_t b = 0; b < buckets; ++b) {
    section[b] = offset;
    for (size_t i = 0; i < shareCount; ++i) {
      const uint32_t n = at[i * buckets + b];
      at[i * buckets + b] = offset;
      offset += n;
    }
  }
  section[buckets] = offset;

  // 2. The corners into their sections, with their positions, so that a
  // bucket's merge reads its section alone.
  std::unique_ptr<SectionCorner[]> sorted(new SectionCorner[corners]);
  inParallel(threads, shareCount, [&](size_t i) {
    std::vector<uint32_t> next(at.begin() + i * buckets, at.begin() + (i + 1) * buckets);
    for (uint64_t c = shares.firstCorner(i); c < shares.firstCorner(i + 1); ++c) {
      const CVertex v = cornerOf(begin, c);
      sorted[next[bucketOf(hash[c])]++] = SectionCorner{v.x, v.y, v.z, static_cast<uint32_t>(c)};
    }
  });

  // 3. Each section's corners, in file order, replaced by their first;
  // every thread takes every threads-th bucket, with one table.
  inParallel(threads, static_cast<size_t>(threads), [&](size_t part) {
    CornerTable table(0);
    for (size_t b = part; b < buckets; b += static_cast<size_t>(threads)) {
      // Sized for a closed mesh, whose positions are a sixth of its corners
      // or so; it grows for more.
      table.clear((section[b + 1] - section[b]) / 4);
      for (uint32_t k = section[b]; k < section[b + 1]; ++k) {
        SectionCorner& c = sorted[k];
        c.corner = table.find(c, positionHash(c.x, c.y, c.z));
      }
    }
  });

  // 4. The first corners back in file order; a running count of the first
  // appearances numbers them.
  first.reset(new uint32_t[corners]);
  std::vector<uint32_t> firstNumber(shareCount + 1, 0);
  inParallel(threads, shareCount, [&](size_t i) {
    std::vector<uint32_t> next(at.begin() + i * buckets, at.begin() + (i + 1) * buckets);
    uint32_t n = 0;
    for (uint64_t c = shares.firstCorner(i); c < shares.firstCorner(i + 1); ++c) {
      const uint32_t f = sorted[next[bucketOf(hash[c])]++].corner;
      first[c] = f;
      n += f == c;
    }
    firstNumber[i + 1] = n;
  });
  hash.reset();
  sorted.reset();
  for (size_t i = 0; i < shareCount; ++i) firstNumber[i + 1] += firstNumber[i];
  mesh.vertices.resize(firstNumber[shareCount]);
  inParallel(threads, shareCount, [&](size_t i) {
    uint32_t n = firstNumber[i];
    for (uint64_t c = shares.firstCorner(i); c < shares.firstCorner(i + 1); ++c) {
      if (first[c] != c) continue;
      mesh.vertices[n] = cornerOf(begin, c);
      first[c] = kFirst | n++;
    }
  });
  return true;
}

// Reads the triangles of a binary file whose size binaryFits on several
// threads, to exactly what readBinary reads. Corners are split by their
// position's hash into buckets small enough for a table to stay in cache:
//   1. Every share of triangles checks its corners, hashes them, and counts
//      them per bucket.
//   2. Every share writes its corners into each bucket's section, so that a
//      section lists its bucket's corners in file order.
//   3. Every bucket finds, through a table of its own, the first corner at
//      each corner's position (the corner itself for a first appearance).
//   4. Every share takes its corners' first corners back from the sections
//      and counts its first appearances; a running count numbers them.
//   5. Every share makes its faces, each corner taking the number of its
//      first.
// Returns false, leaving `mesh` empty, when it does not pay (one thread,
// fewer than two shares of triangles) and for a corner readBinary refuses,
// which then finds it and words the message.
bool readBinaryInParallel(const char* begin, const char* end, CMesh& mesh) {
  BinaryShares shares;
  shares.triangles = binaryCount(begin, end);
  const size_t bodyBytes = static_cast<size_t>(end - begin) - kHeaderBytes;
  shares.count = std::min<size_t>(bodyBytes / readChunkBytes(), size_t(1) << 16);
  shares.threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(readThreads()), shares.count));
  if (shares.count < 2 || shares.threads < 2 || 3 * shares.triangles >= kFirst) return false;
  // Making the empty face records, and first touching their memory, takes
  // one thread a while: it runs beside the merge.
  std::unique_ptr<uint32_t[]> first;
  bool merged = false;
  inParallel(2, 2, [&](size_t task) {
    if (task == 0) {
      merged = mergeCorners(begin, shares, mesh, first);
    } else {
      mesh.faces.resize(static_cast<size_t>(shares.triangles));
    }
  });
  if (!merged) {
    mesh = CMesh();
    return false;
  }
  // 5. The faces. Only first appearances' entries are read, and they stay.
  inParallel(shares.threads, shares.count, [&](size_t i) {
    for (uint64_t t = shares.firstCorner(i) / 3; t < shares.firstCorner(i + 1) / 3; ++t) {
      std::vector<uint32_t>& face = mesh.faces[t].vertex_index;
      face.resize(3);
      for (int j = 0; j < 3; ++j) {
        uint32_t k = first[3 * t + j];
        if (!(k & kFirst)) k = first[k];
        face[j] = k & ~kFirst;
      }
    }
  });
  countParallelRead();
  return true;
}

// The message for a binary file whose size does not fit its count.
std::string sizeMismatch(const char* begin, const char* end) {
  const size_t size = static_cast<size_t>(end - begin);
  if (size < kHeaderBytes) {
    return "byte " + std::to_string(size) + ": the file ends within the 84-byte header of binary STL";
  }
  const uint64_t N = binaryCount(begin, end);
  return "byte 80: the triangle count " + std::to_string(N) + " needs a file of " +
         std::to_string(kHeaderBytes + kTriangleBytes * N) + " bytes, this one has " + std::to_string(size);
}

// ---- ASCII.

// Reads an ASCII file word by word, as CGAL's parse_ASCII_STL does.
class AsciiReader {
 public:
  AsciiReader(const char* begin, const char* end, CMesh& mesh, std::string& why)
      : begin_(begin), end_(end), p_(begin), mesh_(mesh), why_(why) {}

  bool read() {
    bool inSolid = false, solidFound = false;
    for (;;) {
      if (!word()) break;
      if (is("solid")) {
        if (inSolid) return failAt(word_, "a solid starts before the one before it ends (expected endsolid)");
        inSolid = true;
      } else if (is("facet")) {
        if (!facet()) return false;
      } else if (is("endsolid")) {
        inSolid = false;
        solidFound = true;
      }
    }
    if (inSolid) return failAt(end_, "ends early: expected endsolid");
    if (!solidFound) return failAt(end_, "not an STL file: no solid ... endsolid");
    return true;
  }

 private:
  // Moves to the next word; false at the end of the file.
  bool word() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
    if (p_ == end_) return false;
    word_ = p_;
    while (p_ != end_ && !isSpace(*p_)) ++p_;
    return true;
  }

  bool is(const char* keyword) const {
    const size_t n = std::strlen(keyword);
    return static_cast<size_t>(p_ - word_) == n && std::memcmp(word_, keyword, n) == 0;
  }

  // Reads a facet after its word `facet`, up to `endfacet`.
  bool facet() {
    const size_t f = mesh_.faces.size();
    if (f == kMostRecords) return failAt(word_, "more than " + std::to_string(kMostRecords) + " facets");
    uint32_t corners[3];
    int count = 0;
    while (word()) {
      if (is("endfacet")) {
        if (count != 3) {
          return failAt(word_, "facet " + std::to_string(f) + " has " + std::to_string(count) +
                                   " vertices (only triangles are read)");
        }
        mesh_.faces.emplace_back();
        mesh_.faces.back().vertex_index.assign(corners, corners + 3);
        return true;
      }
      if (is("vertex")) {
        if (count == 3) {
          return failAt(word_, "facet " + std::to_string(f) + " has more than 3 vertices (only triangles are read)");
        }
        if (!vertex(f, corners[count])) return false;
        ++count;
      }
    }
    return failAt(end_, "ends early: expected endfacet");
  }

  // Reads x y z after a word `vertex` and numbers the position.
  bool vertex(size_t f, uint32_t& number) {
    double xyz[3];
    CVertex v;
    float* out[3] = {&v.x, &v.y, &v.z};
    for (int axis = 0; axis < 3; ++axis) {
      const char* at = p_;
      const StreamRead r = streamNumber(p_, end_, xyz[axis]);
      while (at != end_ && isSpace(*at)) ++at;
      const std::string prefix = "facet " + std::to_string(f) + ": ";
      if (r == StreamRead::kRange) return failAt(at, prefix + badCoordinate(axis, std::numeric_limits<double>::max()));
      if (r == StreamRead::kNone) {
        if (at == end_) return failAt(at, "ends early: expected a vertex coordinate");
        return failAt(at, prefix + "expected a vertex coordinate");
      }
      if (!toCoordinate(xyz[axis], *out[axis])) return failAt(at, prefix + badCoordinate(axis, xyz[axis]));
    }
    const uint32_t fresh = static_cast<uint32_t>(positions_.size());
    number = table_.find(positionHash(xyz[0], xyz[1], xyz[2]), fresh, [&](uint32_t k) {
      const Position& q = positions_[k];
      return q.x == xyz[0] && q.y == xyz[1] && q.z == xyz[2];
    });
    if (number == fresh) {
      positions_.push_back(Position{xyz[0], xyz[1], xyz[2]});
      mesh_.vertices.push_back(v);
    }
    return true;
  }

  bool failAt(const char* at, const std::string& text) {
    why_ = "line " + std::to_string(Scanner(begin_, end_).lineOf(at)) + ": " + text;
    return false;
  }

  struct Position {
    double x, y, z;
  };

  const char* begin_;
  const char* end_;
  const char* p_;
  const char* word_ = nullptr;
  CMesh& mesh_;
  std::string& why_;
  NumberTable table_;
  std::vector<Position> positions_;  // of the vertices, as read
};

bool readAscii(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  AsciiReader reader(begin, end, mesh, why);
  return reader.read();
}

// Whether the file starts, after whitespace, with "solid" and a space, CR
// or LF: what CGAL takes for an ASCII file.
bool startsAscii(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && isSpace(*p)) ++p;
  return end - p >= 6 && std::memcmp(p, "solid", 5) == 0 && (p[5] == ' ' || p[5] == '\r' || p[5] == '\n');
}

// Whether the first word of the file is "solid" (with whatever after it).
bool firstWordSolid(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && isSpace(*p)) ++p;
  return end - p >= 5 && std::memcmp(p, "solid", 5) == 0 && (end - p == 5 || isSpace(p[5]));
}

// Whether "endsolid" occurs in the file; large files are searched on
// several threads, each share and the 7 bytes after it.
bool holdsEndsolid(const char* begin, const char* end) {
  static const char kWord[] = "endsolid";
  const size_t n = sizeof kWord - 1;
  const size_t size = static_cast<size_t>(end - begin);
  const size_t shareCount = std::min<size_t>(size / readChunkBytes(), size_t(1) << 16);
  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(readThreads()), shareCount));
  if (shareCount < 2 || threads < 2) return memmem(begin, size, kWord, n) != nullptr;
  std::vector<char> found(shareCount, 0);
  inParallel(threads, shareCount, [&](size_t i) {
    const size_t from = size * i / shareCount;
    const size_t to = std::min(size, size * (i + 1) / shareCount + n - 1);
    found[i] = memmem(begin + from, to - from, kWord, n) != nullptr;
  });
  return std::find(found.begin(), found.end(), 1) != found.end();
}

bool readBinaryFile(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  return readBinaryInParallel(begin, end, mesh) || readBinary(begin, end, mesh, why);
}

// Whether the file holds a NUL byte, which binary files do (every
// triangle's attribute bytes are usually zero) and text files do not.
bool holdsNul(const char* begin, const char* end) {
  return std::memchr(begin, '\0', static_cast<size_t>(end - begin)) != nullptr;
}

// Reads a file whose size does not fit a binary file as ASCII. A failure is
// explained as ASCII for a file that looks like text starting with "solid",
// else as a binary file whose size does not fit.
bool readAsciiOrExplain(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  if (readAscii(begin, end, mesh, why)) return true;
  if (holdsNul(begin, end) || !firstWordSolid(begin, end)) {
    if (static_cast<size_t>(end - begin) >= kHeaderBytes || holdsNul(begin, end)) why = sizeMismatch(begin, end);
  }
  return false;
}

}  // namespace

bool parseSTL(const char* begin, const char* end, CMesh& mesh, std::string& why) {
  const char* p = begin;
  while (p != end && isSpace(*p)) ++p;
  if (p == end) return true;  // no records
  const bool fits = binaryFits(begin, end);
  if (startsAscii(begin, end)) {
    if (!fits) return readAsciiOrExplain(begin, end, mesh, why);
    // A binary layout after a header that starts with "solid": only a file
    // with "endsolid" in it can read as ASCII.
    if (holdsEndsolid(begin, end)) {
      std::string asciiWhy;
      if (readAscii(begin, end, mesh, asciiWhy) && !mesh.faces.empty()) return true;
      mesh = CMesh();
    }
    return readBinaryFile(begin, end, mesh, why);
  }
  if (fits) return readBinaryFile(begin, end, mesh, why);
  return readAsciiOrExplain(begin, end, mesh, why);
}
