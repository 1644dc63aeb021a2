// readPLY with its body parsed on several threads against readPLY in one
// thread, on the same bytes: the same records, or the same message and the
// mesh left as it was. Shares of a few bytes put their seams everywhere in
// small files: inside records, between a face's corners, on line breaks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Mesh.h"
#include "MeshGenerator.h"
#include "ParallelRead.h"
#include "TestFiles.h"

namespace {

// What one read left: its result, its message and the whole mesh, with the
// records that were there before it.
struct Outcome {
  bool ok = false;
  std::string error;
  CMesh mesh;
};

// Records already in the mesh before the read, which a read appends to and
// a failed read must leave alone.
CMesh preloaded() {
  CMesh m;
  m.vertices.push_back(CVertex{1, 2, 3});
  m.faces.push_back(CFace{{0, 0, 0}});
  m.edges.push_back(CEdge{0, 0});
  return m;
}

Outcome readWith(const std::string& path, int threads, size_t chunkBytes) {
  setReadThreads(threads);
  setReadChunkBytes(chunkBytes);
  Outcome r;
  r.mesh = preloaded();
  r.ok = r.mesh.readPLY(path.c_str(), &r.error);
  setReadThreads(0);
  setReadChunkBytes(0);
  return r;
}

// Bitwise, so that NaNs and the signs of zeros count too.
bool sameVertices(const std::vector<CVertex>& a, const std::vector<CVertex>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(CVertex)) == 0);
}

bool sameEdges(const std::vector<CEdge>& a, const std::vector<CEdge>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].vertex1 != b[i].vertex1 || a[i].vertex2 != b[i].vertex2) return false;
  }
  return true;
}

bool sameFaces(const std::vector<CFace>& a, const std::vector<CFace>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].vertex_index != b[i].vertex_index) return false;
  }
  return true;
}

// The share sizes and thread counts every file is read with.
const size_t kChunkBytes[] = {1, 2, 3, 5, 8, 13, 64, 500};
const int kThreads[] = {2, 3, 8};

// Fewer settings, for tables of many files.
const size_t kFewChunkBytes[] = {1, 4, 13};
const int kFewThreads[] = {3};

// Reads `path` in one thread and in every parallel setting (or, with
// `few`, in a few); every outcome must equal the sequential one. Returns
// the sequential outcome.
Outcome expectSameAsSequential(const std::string& path, bool few = false) {
  Outcome one = readWith(path, 1, 0);
  const std::vector<size_t> chunks =
      few ? std::vector<size_t>(std::begin(kFewChunkBytes), std::end(kFewChunkBytes))
          : std::vector<size_t>(std::begin(kChunkBytes), std::end(kChunkBytes));
  const std::vector<int> threadCounts = few ? std::vector<int>(std::begin(kFewThreads), std::end(kFewThreads))
                                            : std::vector<int>(std::begin(kThreads), std::end(kThreads));
  for (size_t chunk : chunks) {
    for (int threads : threadCounts) {
      SCOPED_TRACE("share " + std::to_string(chunk) + " bytes, " + std::to_string(threads) + " threads");
      const Outcome many = readWith(path, threads, chunk);
      EXPECT_EQ(many.ok, one.ok);
      EXPECT_EQ(many.error, one.error);
      EXPECT_TRUE(sameVertices(many.mesh.vertices, one.mesh.vertices));
      EXPECT_TRUE(sameFaces(many.mesh.faces, one.mesh.faces));
      EXPECT_TRUE(sameEdges(many.mesh.edges, one.mesh.edges));
    }
  }
  return one;
}

// The body of `text` (after its 13 header lines) with every run of
// whitespace replaced by one drawn from `runs`.
std::string respace(const std::string& text, const std::vector<std::string>& runs, unsigned seed) {
  size_t body = 0;
  for (int line = 0; line < 13; ++line) body = text.find('\n', body) + 1;
  std::mt19937 rng(seed);
  std::string out = text.substr(0, body);
  bool inSpace = false;
  for (size_t i = body; i < text.size(); ++i) {
    const char c = text[i];
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && !inSpace) out += runs[rng() % runs.size()];
    if (!space) out += c;
    inSpace = space;
  }
  return out;
}

// A small torus with edges, as writePLY writes it, plus faces of 0, 1 and
// 300 corners and a few coordinates written by hand.
std::string torusText(const TempDir& dir) {
  CMesh m = makeTorus(9, 7, true, 3);
  CFace big;
  for (uint32_t i = 0; i < 300; ++i) big.vertex_index.push_back((i * 7) % 63);
  m.faces.insert(m.faces.begin() + 20, big);
  m.faces.insert(m.faces.begin() + 5, CFace{});
  m.faces.push_back(CFace{{62}});
  const std::string path = dir.file("torus.ply");
  EXPECT_TRUE(m.writePLY(path.c_str()));
  std::string text = readFile(path);
  const std::string hand = "\n-0 +1.5e3 1e-50\ninf -inf nan\n3.4e38 -1.17549e-38 .5";  // three more vertices
  text.insert(text.find("\n3 ", text.find("end_header")), hand);
  text.replace(text.find("element vertex 63"), 17, "element vertex 66");
  return text;
}

TEST(ParallelRead, GoodFilesInAnyLayoutReadTheSameRecords) {
  TempDir dir;
  const std::string text = torusText(dir);
  struct Layout {
    const char* name;
    std::string text;
  };
  const std::vector<Layout> layouts = {
      {"as written", text},
      {"all on one line", respace(text, {" "}, 1)},
      {"one number a line", respace(text, {"\n"}, 2)},
      {"CRLF", respace(text, {"\r\n"}, 3)},
      {"line breaks anywhere", respace(text, {" ", " ", "\n", "\r\n", "\t", " \n ", "\n\n", "\v", "\f"}, 4)},
      {"mostly one line, a few breaks", respace(text, {" ", " ", " ", " ", " ", " ", " ", "\n"}, 5)},
      {"no line break at the end", text.substr(0, text.size() - 1)},
      {"trailing words after the edges", text + "these 1 2 are ignored\n3 0 1\n"},
      {"trailing numbers that read as faces", text + "3 0 1 2\n3 0 1 2\n"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir.write("layout.ply", layout.text);
    const size_t before = parallelBodyReads();
    const Outcome one = expectSameAsSequential(path);
    EXPECT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.mesh.vertices.size(), 1u + 66u);
    EXPECT_EQ(one.mesh.faces.size(), 1u + 2u * 9 * 7 + 3u);
    // Every parallel setting read the body itself, guessing right or wrong.
    EXPECT_EQ(parallelBodyReads() - before, std::size(kChunkBytes) * std::size(kThreads));
  }
}

TEST(ParallelRead, CountsAtTheirLimits) {
  TempDir dir;
  const std::vector<std::string> bodies = {
      plyHeader(0, 0, 0) + "\n\n\n   \n",
      plyHeader(0, 3, 2) + "0\n1 0\n2 0 0\n0 0\n0 0\n",           // indices into the vertex already there
      plyHeader(-5, 3, 0) + "0\n1 0\n2 0 0\n",                    // no vertices: the next block starts at once
      plyHeader(3, -1, 2) + "0 0 0\n1 1 1\n2 2 2\n0 1\n3 2\n",    // no faces
      plyHeader(3, 2, -7) + "0 0 0\n1 1 1\n2 2 2\n3 0 1 2\n0\n",  // no edges
      plyHeader(2, 4, 0) + "1 2 3 4 5 6 0 0 0 0",                 // faces without corners, one line
      plyHeader(2, 1, 1) + "1 2 3 4 5 6 2 +1 0002 00 +1",         // signs and leading zeros
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    const Outcome one = expectSameAsSequential(dir.write("limits.ply", bodies[i]));
    EXPECT_TRUE(one.ok) << one.error;
  }
}

// Every mesh file of the hostile table, and the same files with the body
// on one line, so that the failing record meets a seam in another place.
TEST(ParallelRead, EveryHostileMeshFailsTheSame) {
  TempDir dir;
  std::string binary = plyHeader(3, 1, 0);
  binary.replace(binary.find("ascii"), 5, "binary_little_endian");
  const float xyz[9] = {1, 0, 2, 0, 1, 2, 1, 1, 2};
  binary.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
  const unsigned char face[] = {3, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  binary.append(reinterpret_cast<const char*>(face), sizeof face);
  std::mt19937 rng(1);
  std::string random(4096, '\0');
  for (char& c : random) c = char(rng());

  const std::vector<std::string> files = {
      "",
      random,
      binary,
      "ply\nformat ascii 1.0\ncomment\nelement vertex 3\nproperty fl",
      "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n0 0 1 1\n",
      "v 0 0 1\nv 1 0 1\nv 0 1 1\nf 1 2 3\n",
      plyHeader(2, 0, 0) + "0 0 2\n6 4",
      plyHeader(2, 0, 0) + "0 0 2\n6 4 2.5e",
      plyHeader(2147483647, 0, 0) + "1 2 3\n",
      plyHeader(1, 2147483647, 0) + "1 2 3\n3 0 0 0\n",
      plyHeader(1, 0, 2147483647) + "1 2 3\n0 0\n",
      plyHeader(2000000000, 0, 0) + "1 2 3\n4 5 6\n7 8 9\n",
      plyHeader(2147483648LL, 0, 0),
      plyHeader(0, 99999999999LL, 0),
      plyHeader(1, 1, 0) + "0 0 0\n1000000000 0 0 0\n",
      plyHeader(1, 2, 0) + "1 2 3\n0\n2147483647 0\n",
      plyHeader(2, 1, 0) + "0 0 2\n1 1 2\n3 0 1 2\n",
      plyHeader(2, 1, 0) + "0 0 2\n1 1 2\n3 0 -1 1\n",
      plyHeader(2, 0, 1) + "0 0 2\n1 1 2\n0 2\n",
      plyHeader(5, 2, 2) + "inf 0 2\nnan nan 2\n-inf 4 2\n1 1 inf\n2 1 2\n4 0 1 2 3\n3 4 1 0\n0 4\n3 2\n",
      plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n",
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("hostile file " + std::to_string(i));
    expectSameAsSequential(dir.write("hostile.ply", files[i]));
    if (files[i].find("end_header\n") != std::string::npos) {
      expectSameAsSequential(dir.write("hostile-line.ply", respace(files[i], {" "}, 7)));
    }
  }
  for (const std::string& path : {dir.file("missing.ply"), dir.path, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const Outcome one = expectSameAsSequential(path);
    EXPECT_FALSE(one.ok);
  }
}

// A good file broken at one place after another: cut short there, or a
// byte there replaced by one that spoils the record, in three layouts.
TEST(ParallelRead, BrokenAnywhereFailsWithTheSameMessage) {
  TempDir dir;
  const std::string good = plyHeader(5, 4, 3) +
                           "0 0 1\n2.5 -1 3\n0.125 0.001 -7\n100 200 300\n1e3 -2e-3 7\n"
                           "4 0 1 2 3\n3 3 2 1\n0\n5 4 3 2 1 0\n0 3\n2 1\n4 4\n";
  const size_t body = good.find("end_header\n") + 11;
  const std::vector<std::string> layouts = {good, respace(good, {" "}, 8), respace(good, {"\n", " ", "\r\n"}, 9)};
  for (const std::string& text : layouts) {
    for (size_t at = body; at < text.size(); ++at) {
      SCOPED_TRACE("at byte " + std::to_string(at) + " of\n" + text);
      expectSameAsSequential(dir.write("cut.ply", text.substr(0, at)), true);
      for (const char* spoiler : {"x", "-", "9", ".", "7777"}) {
        std::string broken = text;
        broken.replace(at, 1, spoiler);
        expectSameAsSequential(dir.write("broken.ply", broken), true);
      }
    }
  }
}

// A face of more than 65536 corners sends the whole body to the sequential
// reader, which reads it as always.
TEST(ParallelRead, HugeFaceIsReadSequentially) {
  TempDir dir;
  std::string text = plyHeader(2, 3, 1) + "0 0 0\n1 1 1\n3 0 1 2\n70000";
  for (int k = 0; k < 70000; ++k) text += k % 2 ? " 1" : " 2";
  text += "\n1 1\n0 2\n";
  const std::string path = dir.write("huge-face.ply", text);
  const Outcome one = readWith(path, 1, 0);
  ASSERT_TRUE(one.ok) << one.error;
  const size_t before = parallelBodyReads();
  for (size_t chunk : {size_t(16), size_t(4096)}) {
    const Outcome many = readWith(path, 4, chunk);
    EXPECT_TRUE(many.ok) << many.error;
    EXPECT_TRUE(sameFaces(many.mesh.faces, one.mesh.faces));
    EXPECT_TRUE(sameEdges(many.mesh.edges, one.mesh.edges));
  }
  EXPECT_EQ(parallelBodyReads(), before);
}

// A file large enough for the default share size (2 MiB and more), read
// on the threads the machine has and on four.
TEST(ParallelRead, LargeFileAtTheDefaultShareSize) {
  TempDir dir;
  const CMesh torus = makeTorus(300, 300, false, 20);
  const std::string path = dir.file("large.ply");
  ASSERT_TRUE(torus.writePLY(path.c_str()));
  const Outcome one = readWith(path, 1, 0);
  ASSERT_TRUE(one.ok) << one.error;
  for (int threads : {0, 4}) {
    const size_t before = parallelBodyReads();
    const Outcome many = readWith(path, threads, 0);
    EXPECT_TRUE(many.ok) << many.error;
    EXPECT_TRUE(sameVertices(many.mesh.vertices, one.mesh.vertices));
    EXPECT_TRUE(sameFaces(many.mesh.faces, one.mesh.faces));
    EXPECT_TRUE(sameEdges(many.mesh.edges, one.mesh.edges));
    EXPECT_EQ(parallelBodyReads() - before, readThreads() > 1 || threads > 1 ? 1u : 0u);
  }
  // A face count the body cannot fill, and a vertex count that takes some
  // faces for vertices: the same message.
  std::string text = readFile(path);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"element face 90000", "element face 300000"},
                                 {"element vertex 90000", "element vertex 150000"}}) {
    std::string wrong = text;
    wrong.replace(wrong.find(from), from.size(), to);
    const std::string bad = dir.write("wrong-count.ply", wrong);
    const Outcome oneBad = readWith(bad, 1, 0);
    const Outcome manyBad = readWith(bad, 4, 0);
    EXPECT_FALSE(oneBad.ok);
    EXPECT_EQ(manyBad.ok, oneBad.ok);
    EXPECT_EQ(manyBad.error, oneBad.error);
    EXPECT_TRUE(sameFaces(manyBad.mesh.faces, preloaded().faces));
  }
}

// One thread, forced by the library setting or the environment, reads
// nothing in parallel; the setting wins over the environment.
TEST(ParallelRead, OneThreadWhenSetOrInTheEnvironment) {
  TempDir dir;
  const std::string path = dir.write("small.ply", plyHeader(3, 1, 0) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  size_t before = parallelBodyReads();
  readWith(path, 1, 1);
  EXPECT_EQ(parallelBodyReads(), before);

  ASSERT_EQ(setenv("FACETRIX_READ_THREADS", "1", 1), 0);
  EXPECT_EQ(readThreads(), 1);
  before = parallelBodyReads();
  readWith(path, 0, 1);
  EXPECT_EQ(parallelBodyReads(), before);
  readWith(path, 4, 1);
  EXPECT_EQ(parallelBodyReads(), before + 1);
  ASSERT_EQ(setenv("FACETRIX_READ_THREADS", "3", 1), 0);
  EXPECT_EQ(readThreads(), 3);
  for (const char* ignored : {"0", "-2", "two", "4x", ""}) {
    ASSERT_EQ(setenv("FACETRIX_READ_THREADS", ignored, 1), 0);
    const int fromEnvironment = readThreads();
    ASSERT_EQ(unsetenv("FACETRIX_READ_THREADS"), 0);
    EXPECT_EQ(fromEnvironment, readThreads()) << ignored;  // as if unset
  }
  setReadThreads(5);
  EXPECT_EQ(readThreads(), 5);
  setReadThreads(0);
  EXPECT_GE(readThreads(), 1);
}

}  // namespace
