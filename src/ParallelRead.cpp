#include "ParallelRead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "HugePages.h"
#include "InParallel.h"
#include "Scan.h"

namespace {

std::atomic<int> gThreads{0};
constexpr size_t kDefaultChunkBytes = size_t(1) << 20;
std::atomic<size_t> gChunkBytes{kDefaultChunkBytes};
std::atomic<size_t> gBodyReads{0};

// More threads than this gain nothing on a memory-bound parse.
constexpr int kMostThreads = 256;

// Beyond this many shares, shares grow instead (with tiny test shares on a
// large file, the shares' own records would outgrow the mesh).
constexpr size_t kMostShares = size_t(1) << 16;

// A face with more corners than this stops the parallel parse, and the
// sequential reader reads the body: so a wrong guess never parses or keeps
// much, and a body holds each corner at most twice at any time.
constexpr int64_t kMostCorners = int64_t(1) << 16;

// A positive decimal int in the environment variable `name`, or 0.
int positiveFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n <= 0) return 0;
  return static_cast<int>(std::min<long>(n, kMostThreads));
}

// One share of the body and what the workers found in it.
class Share {
 public:
  const char* begin = nullptr;  // begin[-1] is whitespace
  const char* end = nullptr;
  int64_t firstToken = 0;  // body-wide number of the first token starting here
  int64_t tokens = 0;      // tokens starting in [begin, end)
  bool failed = false;     // a vertex or edge token that does not read

  // Faces parsed from `faceStart` (a token start; null for none) until one
  // would start at or beyond `end`; `faceStop` is the token start after the
  // last of them. `facesOk` is false when the parse stopped at a record
  // that does not read. The faces are kept as their records are written,
  // each corner count followed by its indices, so that they take 4 bytes a
  // token until the face records are made in their final place.
  const char* faceStart = nullptr;
  const char* faceStop = nullptr;
  bool facesOk = false;
  size_t faceCount = 0;
  std::vector<uint32_t> faces;
};

// Tokens starting in [begin, end), where begin[-1] is whitespace.
// Written without branches or a value carried from byte to byte, so that
// the compiler turns it into vector instructions.
int64_t countTokens(const char* begin, const char* end) {
  auto space = [](char c) {
    return static_cast<unsigned>(c == ' ') | static_cast<unsigned>(static_cast<unsigned char>(c - '\t') < 5);
  };
  int64_t n = 0;
  for (const char* p = begin; p != end; ++p) n += space(p[-1]) & (space(*p) ^ 1u);
  return n;
}

// One face record, read as the sequential reader reads it, appended to
// `out` as the count and the indices. False for anything that reader
// refuses, and for more than `mostCorners` corners.
bool readFace(Scanner& in, uint64_t vertexCount, int64_t mostCorners, std::vector<uint32_t>& out) {
  int64_t n = 0;
  Read why = Read::kOk;
  if (cornerCount(in, n, why) != Field::kOk || n > mostCorners) return false;
  out.push_back(static_cast<uint32_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    int64_t index = 0;
    if (vertexIndex(in, vertexCount, index, why) != Field::kOk) return false;
    out.push_back(static_cast<uint32_t>(index));
  }
  return true;
}

// Parses faces from the token start `start` until one would start at or
// beyond `end`, or `most` faces are read, into `share`'s faces. Returns
// false when a record does not read.
bool readFaces(Scanner& in, const char* start, const char* end, uint64_t vertexCount, int64_t mostCorners,
               size_t most, Share& share) {
  share.faceStart = start;
  share.faceCount = 0;
  share.faces.clear();
  // Room for the share's own tokens, so that the records rarely move.
  reserveOnHugePages(share.faces, static_cast<size_t>(share.tokens) + 1);
  in.seek(start);
  for (;;) {
    in.skipSpace();
    if (in.pos() >= end || share.faceCount >= most) break;
    if (!readFace(in, vertexCount, mostCorners, share.faces)) return false;
    ++share.faceCount;
  }
  share.faceStop = in.pos();
  return true;
}

// The length in `faces` of the first `n` of the records kept there.
size_t recordsLength(const std::vector<uint32_t>& faces, size_t n) {
  size_t at = 0;
  for (size_t k = 0; k < n; ++k) at += 1 + faces[at];
  return at;
}

// The first token of a line that starts in [begin, end), or null.
const char* firstLineStart(const char* begin, const char* end) {
  const char* p = begin;
  if (p[-1] != '\n') {
    // A token at `begin` may be the rest of a line begun before it.
    while (p != end && *p != '\n') ++p;
  }
  while (p != end && isSpace(*p)) ++p;
  return p == end ? nullptr : p;
}

}  // namespace

void setReadThreads(int threads) { gThreads.store(std::max(0, std::min(threads, kMostThreads))); }

int readThreads() {
  if (const int set = gThreads.load()) return set;
  if (const int n = positiveFromEnvironment("FACETRIX_READ_THREADS")) return n;
  return std::min(coresAvailable(), kMostThreads);
}

void setReadChunkBytes(size_t bytes) { gChunkBytes.store(bytes > 0 ? bytes : kDefaultChunkBytes); }

size_t readChunkBytes() { return gChunkBytes.load(); }

size_t parallelBodyReads() { return gBodyReads.load(); }

size_t parallelReadFrom() {
  return readThreads() > 1 ? 2 * readChunkBytes() : std::numeric_limits<size_t>::max();
}

bool readBodyInParallel(const char* fileBegin, const char* body, const char* fileEnd, int32_t V, int32_t F,
                        int32_t E, CMesh& mesh) {
  const size_t chunkBytes = readChunkBytes();
  const size_t bodyBytes = static_cast<size_t>(fileEnd - body);
  const size_t shareCount = std::min(bodyBytes / chunkBytes, kMostShares);
  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(readThreads()), shareCount));
  if (shareCount < 2 || threads < 2) return false;
  const int64_t vertexRecords = std::max<int32_t>(V, 0);
  const int64_t faceRecords = std::max<int32_t>(F, 0);
  const int64_t edgeRecords = std::max<int32_t>(E, 0);
  const int64_t vertexTokens = 3 * vertexRecords;

  // Shares cut at whitespace: every cut moves forward to just after a space.
  std::vector<Share> shares(shareCount);
  for (size_t i = 0; i < shareCount; ++i) {
    const char* cut = i == 0 ? body : body + i * (bodyBytes / shareCount);
    if (i > 0) {
      cut = std::max(cut, shares[i - 1].begin);
      while (cut != fileEnd && !isSpace(cut[-1])) ++cut;
    }
    shares[i].begin = cut;
    if (i > 0) shares[i - 1].end = cut;
  }
  shares.back().end = fileEnd;

  // 1. Tokens per share, and the number of each share's first token.
  inParallel(threads, shareCount, [&](size_t i) { shares[i].tokens = countTokens(shares[i].begin, shares[i].end); });
  int64_t tokens = 0;
  for (Share& s : shares) {
    s.firstToken = tokens;
    tokens += s.tokens;
  }
  // Too few tokens for the records: the sequential reader finds where.
  if (vertexTokens + faceRecords + 2 * edgeRecords > tokens) return false;

  const size_t oldVertices = mesh.vertices.size();
  const size_t oldEdges = mesh.edges.size();
  const size_t oldFaces = mesh.faces.size();
  const uint64_t vertexCount = oldVertices + static_cast<uint64_t>(vertexRecords);
  // Making the empty face records, and first touching their memory, takes
  // one thread a while (several threads fault fresh memory in no faster): it
  // runs beside the rest. It makes no more records than a third of the
  // tokens left for faces, which every mesh whose faces average two corners
  // or more fills, so that a face count beyond what the body holds costs
  // little more memory than the largest mesh that would fit; the rest, if
  // any, is made once the faces are known.
  const int64_t faceTokensLeft = tokens - vertexTokens - 2 * edgeRecords;
  const size_t facesAhead = static_cast<size_t>(std::min(faceRecords, faceTokensLeft / 3));
  Beside sizing([&] { resizeOnHugePages(mesh.faces, oldFaces + facesAhead); });
  resizeOnHugePages(mesh.vertices, vertexCount);
  auto rollBack = [&] {
    sizing.join();
    mesh.vertices.resize(oldVertices);
    mesh.faces.resize(oldFaces);
    mesh.edges.resize(oldEdges);
    return false;
  };

  // 2. Vertices straight into place; faces from the known or a guessed start.
  CVertex* vertices = mesh.vertices.data() + oldVertices;
  inParallel(threads, shareCount, [&](size_t i) {
    Share& s = shares[i];
    Scanner in(fileBegin, fileEnd);
    in.seek(s.begin);
    const int64_t last = s.firstToken + s.tokens;
    CVertex* v = vertices + s.firstToken / 3;
    int coordinate = static_cast<int>(s.firstToken % 3);
    for (int64_t t = s.firstToken; t < std::min(last, vertexTokens); ++t) {
      float value = 0;
      if (in.real(value) != Read::kOk) {
        s.failed = true;
        return;
      }
      (coordinate == 0 ? v->x : coordinate == 1 ? v->y : v->z) = value;
      if (++coordinate == 3) {
        coordinate = 0;
        ++v;
      }
    }
    if (faceRecords == 0 || last <= vertexTokens) return;
    const char* start = nullptr;
    if (s.firstToken <= vertexTokens) {
      in.skipSpace();  // the first face starts here for certain
      start = in.pos();
    } else {
      start = firstLineStart(s.begin, s.end);
    }
    if (start == nullptr) return;
    s.facesOk = readFaces(in, start, s.end, vertexCount, kMostCorners, static_cast<size_t>(faceRecords), s);
  });
  for (const Share& s : shares) {
    if (s.failed) return rollBack();
  }

  // 3. Take the faces in order, parsing again where a guess was wrong.
  int64_t faceTokens = 0;
  if (faceRecords > 0) {
    size_t i = 0;
    while (shares[i].firstToken + shares[i].tokens <= vertexTokens) ++i;
    const char* next = shares[i].faceStart;
    const size_t wanted = static_cast<size_t>(faceRecords);
    size_t taken = 0;
    Scanner in(fileBegin, fileEnd);
    for (; taken < wanted; ++i) {
      if (i == shareCount) return rollBack();  // the file ends within the faces
      Share& s = shares[i];
      if (next >= s.end) {  // wholly inside the faces taken
        s.faceCount = 0;
        s.faces = std::vector<uint32_t>();
        continue;
      }
      if (!s.facesOk || s.faceStart != next) {
        if (!readFaces(in, next, s.end, vertexCount, kMostCorners, wanted - taken, s)) return rollBack();
      }
      if (s.faceCount > wanted - taken) {
        s.faceCount = wanted - taken;
        s.faces.resize(recordsLength(s.faces, s.faceCount));
      }
      taken += s.faceCount;
      faceTokens += static_cast<int64_t>(s.faces.size());
      next = s.faceStop;
    }
    for (; i < shareCount; ++i) {  // guesses past the faces
      shares[i].faceCount = 0;
      shares[i].faces = std::vector<uint32_t>();
    }
  }

  // 4. Edges: tokens from the first after the faces on, two a record.
  const int64_t edgeBegin = vertexTokens + faceTokens;
  const int64_t edgeEnd = edgeBegin + 2 * edgeRecords;
  if (edgeEnd > tokens) return rollBack();
  mesh.edges.resize(oldEdges + static_cast<size_t>(edgeRecords));
  CEdge* edges = mesh.edges.data() + oldEdges;
  if (edgeRecords > 0) {
    inParallel(threads, shareCount, [&](size_t i) {
      Share& s = shares[i];
      const int64_t first = std::max(s.firstToken, edgeBegin);
      const int64_t last = std::min(s.firstToken + s.tokens, edgeEnd);
      if (first >= last) return;
      Scanner in(fileBegin, fileEnd);
      in.seek(s.begin);
      for (int64_t t = s.firstToken; t < first; ++t) in.skipWord();
      for (int64_t t = first; t < last; ++t) {
        int64_t index = 0;
        Read why = Read::kOk;
        if (vertexIndex(in, vertexCount, index, why) != Field::kOk) {
          s.failed = true;
          return;
        }
        CEdge& e = edges[(t - edgeBegin) / 2];
        ((t - edgeBegin) % 2 == 0 ? e.vertex1 : e.vertex2) = static_cast<int32_t>(index);
      }
    });
    for (const Share& s : shares) {
      if (s.failed) return rollBack();
    }
  }

  // The face records, each share's in its place, releasing its kept
  // records as it goes.
  sizing.join();
  resizeOnHugePages(mesh.faces, oldFaces + static_cast<size_t>(faceRecords));
  std::vector<size_t> firstFace(shareCount);
  size_t faceCount = oldFaces;
  for (size_t i = 0; i < shareCount; ++i) {
    firstFace[i] = faceCount;
    faceCount += shares[i].faceCount;
  }
  CFace* faces = mesh.faces.data();
  inParallel(threads, shareCount, [&](size_t i) {
    const uint32_t* p = shares[i].faces.data();
    for (size_t k = 0; k < shares[i].faceCount; ++k) {
      const uint32_t n = *p++;
      faces[firstFace[i] + k].vertex_index.assign(p, p + n);
      p += n;
    }
    shares[i].faces = std::vector<uint32_t>();
  });
  gBodyReads.fetch_add(1);
  return true;
}
