// The fast reader and the fast script writer against their plain iostream
// yardsticks and the C library: identical records, identical bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "TestFiles.h"
#include "Yardsticks.h"

namespace {

// Records equal bit for bit (so -0 and 0 differ, as they should).
void expectSameRecords(const CMesh& a, const CMesh& b) {
  // The sizes must agree before memcmp runs, since it reads as many bytes from b as a holds. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.vertices.size(), b.vertices.size());
  ASSERT_EQ(a.faces.size(), b.faces.size());
  ASSERT_EQ(a.edges.size(), b.edges.size());
  EXPECT_EQ(std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(CVertex)), 0);
  EXPECT_EQ(std::memcmp(a.edges.data(), b.edges.data(), a.edges.size() * sizeof(CEdge)), 0);
  // Faces are compared list by list because each one owns a vector, whose raw bytes would be
  // pointers rather than indices.
  for (size_t i = 0; i < a.faces.size(); ++i) ASSERT_EQ(a.faces[i].vertex_index, b.faces[i].vertex_index) << i;
}

TEST(Yardstick, ReaderMatchesStreamsOnExamplesAndGeneratedMeshes) {
  TempDir dir;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(FACETRIX_EXAMPLES)) {
    if (entry.path().extension() == ".ply") files.push_back(entry.path().string());
  }
  // Without this, a wrong examples directory would leave only the generated meshes and go
  // unnoticed.
  ASSERT_FALSE(files.empty());
  const struct {
    int rings, segments;
    bool triangles;
    int edgeStride;
  } tori[] = {{3, 4, false, 1}, {20, 20, true, 4}, {100, 70, false, 7}, {300, 200, true, 50}};
  for (const auto& t : tori) {
    // The list grows by one on each pass, so its size gives every torus its own file name.
    const std::string path = dir.file("torus" + std::to_string(files.size()) + ".ply");
    ASSERT_TRUE(makeTorus(t.rings, t.segments, t.triangles, t.edgeStride).writePLY(path.c_str()));
    files.push_back(path);
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    CMesh fast, slow;
    std::string error;
    ASSERT_TRUE(fast.readPLY(file.c_str(), &error)) << error;
    ASSERT_TRUE(readPLYWithStreams(file.c_str(), slow));
    expectSameRecords(fast, slow);
  }
}

// Random decimal spellings of every shape the reader's short path and its
// fallback take, read as coordinates and compared with strtof bit for bit.
TEST(Yardstick, CoordinatesAreCorrectlyRounded) {
  std::mt19937 rng(7);
  // Both ends are included: pick(0, 12) takes the remainder by 13 and gives 0 to 12.
  auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
  // These fixed spellings do not go through the range filter below. 16777217 is 2^24 + 1, which no
  // float holds; it lies halfway between two floats and rounds to the even one, 16777216.
  std::vector<std::string> tokens = {"0", "-0", "+0", "1.", ".5", "-.5", "16777216", "16777217",
                                     "0.1", "1e10", "1e-10", "123456789012345678", "3.4028234e38",
                                     "1.17549435e-38", "1.4e-45", "00000000000000000000000012.5"};
  while (tokens.size() < 20000) {
    std::string t = (rng() % 3 == 0) ? "-" : (rng() % 10 == 0) ? "+" : "";
    const int whole = pick(0, 12), fraction = pick(0, 12);
    for (int i = 0; i < whole; ++i) t += char('0' + rng() % 10);
    // A token needs at least one digit. With no whole digits a point and one or more fraction
    // digits are forced, as in ".7"; with whole digits and no fraction the point is left out.
    if (fraction > 0 || whole == 0) {
      t += '.';
      for (int i = 0; i < std::max(fraction, whole == 0 ? 1 : 0); ++i) t += char('0' + rng() % 10);
    }
    if (rng() % 3 == 0) {
      t += (rng() % 2) ? 'e' : 'E';
      const int e = pick(-40, 30);
      // The sign is written apart from the digits, so 7 can appear as "e7" or "e+7", and -7 as
      // "e-7".
      t += (e < 0) ? "-" : (rng() % 2) ? "+" : "";
      t += std::to_string(std::abs(e));
    }
    // strtof sets errno on a range error but does not clear it on success, so an old value would
    // reject good tokens.
    errno = 0;
    const float value = std::strtof(t.c_str(), nullptr);
    // Spellings out of float range, such as 999999999999e30, are dropped and another is drawn
    // until the list is full.
    if (errno == 0 && std::isfinite(value)) tokens.push_back(t);
  }
  std::string body;
  for (size_t i = 0; i < tokens.size(); ++i) body += tokens[i] + ((i % 3 == 2) ? "\n" : " ");
  // Coordinates come in threes. 20000 tokens leave a remainder of 2, so one "0" is added, making
  // 20001 tokens and 6667 vertices. The list and the text must grow together to stay aligned.
  while (tokens.size() % 3 != 0) {
    tokens.push_back("0");
    body += "0 ";
  }
  TempDir dir;
  const std::string path = dir.write("coords.ply", plyHeader(tokens.size() / 3, 0, 0) + body);
  CMesh mesh;
  std::string error;
  ASSERT_TRUE(mesh.readPLY(path.c_str(), &error)) << error;
  ASSERT_EQ(mesh.vertices.size() * 3, tokens.size());
  // Walks x, y and z of all the vertices as one flat array, which relies on CVertex being three
  // floats with no padding.
  const float* read = &mesh.vertices[0].x;
  size_t wrong = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const float want = std::strtof(tokens[i].c_str(), nullptr);
    // The bytes are compared so that -0 and 0 count as different. Every mismatch raises the
    // counter, but only the first ten are printed.
    if (std::memcmp(&read[i], &want, sizeof want) != 0 && ++wrong <= 10) {
      ADD_FAILURE() << tokens[i] << " read as " << read[i] << ", strtof gives " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Digit runs of every length up to 23 in indices, at the end of the file
// too, where fewer than eight bytes remain.
TEST(Yardstick, LongDigitRuns) {
  TempDir dir;
  // The corner count, which must equal the number of passes of the loop below.
  std::string face = "23";
  std::vector<uint32_t> want;
  for (int digits = 1; digits <= 23; ++digits) {
    // Keeps the index within 0 to 2, valid for the three vertices; since 37 leaves 1 when divided
    // by 3, it equals digits % 3.
    const uint32_t index = uint32_t(digits * 37 % 3);
    std::string token = std::to_string(index);
    // Pads with zeros on the left to the wanted length: for 5 digits the index is 2 and the token
    // "00002".
    token = std::string(size_t(digits) - std::min<size_t>(token.size(), size_t(digits)), '0') + token;
    face += " " + token;
    want.push_back(index);
  }
  // The last edge number ends the file with no newline after it, so the reader must stop at the
  // end of the data and not at a separator.
  const std::string path = dir.write("runs.ply", plyHeader(3, 1, 1) + "1 2 3\n4 5 6\n7 8 9\n" + face +
                                                     "\n00000002 0000000000000000000000001");
  CMesh mesh;
  std::string error;
  ASSERT_TRUE(mesh.readPLY(path.c_str(), &error)) << error;
  ASSERT_EQ(mesh.faces.size(), 1u);
  EXPECT_EQ(mesh.faces[0].vertex_index, want);
  ASSERT_EQ(mesh.edges.size(), 1u);
  EXPECT_EQ(mesh.edges[0].vertex1, 2);
  EXPECT_EQ(mesh.edges[0].vertex2, 1);
}

// A file whose size is a whole number of pages, and one that is a pipe,
// read the same as an ordinary file.
TEST(Yardstick, PageSizedFilesAndPipes) {
  TempDir dir;
  std::string text = plyHeader(2, 1, 1) + "1 2 3\n4 5 6\n2 0 1\n1 0";
  const std::string small = dir.write("small.ply", text);
  // Spaces fill the text up to exactly 4096 bytes, so this also checks that trailing blanks after
  // the last record are accepted.
  text += std::string(4096 - text.size(), ' ');
  const std::string paged = dir.write("paged.ply", text);
  ASSERT_EQ(std::filesystem::file_size(paged), 4096u);
  const std::string fifo = dir.file("fifo.ply");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing waits until someone opens it for reading, so the writer needs its
  // own thread. The temporary stream closes at the end of the statement, which gives the reader
  // its end of file.
  std::thread writer([&] { std::ofstream(fifo) << text; });
  CMesh a, b, c;
  ASSERT_TRUE(a.readPLY(small.c_str()));
  ASSERT_TRUE(b.readPLY(paged.c_str()));
  std::string error;
  // The result is kept and asserted only after the join: leaving the test here with the thread
  // still joinable would terminate the program.
  const bool piped = c.readPLY(fifo.c_str(), &error);
  writer.join();
  ASSERT_TRUE(piped) << error;
  expectSameRecords(a, b);
  expectSameRecords(a, c);
}

std::string scriptWithStdio(const std::vector<uint32_t>& ids, int width, int height) {
  std::FILE* file = std::tmpfile();
  EXPECT_TRUE(writeIDMapScript(file, ids.data(), width, height));
  // Writing began at offset 0, so the position afterwards is the length of the script in bytes.
  std::string text(size_t(std::ftell(file)), '\0');
  // Besides going back to the start, this is the repositioning that C stdio requires between
  // writing and reading the same stream.
  std::rewind(file);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
  std::fclose(file);
  return text;
}

TEST(Yardstick, ScriptMatchesStreams) {
  std::mt19937 rng(3);
  struct Map {
    int width, height;
    std::vector<uint32_t> ids;
  };
  std::vector<Map> maps;
  maps.push_back({1, 1, {0}});
  // IDs at the limits: the largest 32-bit value, 2^24 - 1, and the smallest number with ten
  // digits.
  maps.push_back({3, 1, {4294967295u, 16777215u, 1000000000u}});
  Map runs{257, 31, {}};  // runs of repeated IDs and single ones, of all digit lengths
  while (runs.ids.size() < size_t(runs.width) * runs.height) {
    // The random shift of 0 to 31 bits spreads the values over all sizes; unshifted draws would
    // nearly all have nine or ten digits.
    const uint32_t id = uint32_t(rng() >> (rng() % 32));
    runs.ids.insert(runs.ids.end(), 1 + rng() % 9, id);
  }
  // The last run may pass the end by up to 8 IDs, so the list is cut back to 257 * 31 = 7967.
  runs.ids.resize(size_t(runs.width) * runs.height);
  maps.push_back(runs);
  const CMesh torus = makeTorus(30, 20, true, 5);
  const CFacetrix f = torusRecord(torus, 160, 120);
  // Takes ownership of the array that render returns, so it is released with delete[] even if an
  // assertion ends the test early.
  std::unique_ptr<uint32_t[]> rendered(f.render());
  ASSERT_TRUE(rendered);
  // Copies 160 * 120 = 19200 IDs, so these numbers must match the size given to torusRecord above.
  maps.push_back({160, 120, std::vector<uint32_t>(rendered.get(), rendered.get() + 160 * 120)});
  for (const Map& m : maps) {
    SCOPED_TRACE(std::to_string(m.width) + " x " + std::to_string(m.height));
    std::ostringstream slow;
    writeIDMapScriptWithStreams(slow, m.ids.data(), m.width, m.height);
    EXPECT_EQ(scriptWithStdio(m.ids, m.width, m.height), slow.str());
  }
}

}  // namespace
