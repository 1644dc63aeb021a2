// The PLY reader: good layouts that must all yield the same records, and bad
// files that must fail with a precise message and leave the mesh untouched.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Mesh.h"
#include "TestFiles.h"

namespace {

// A mesh flattened into comparable values.
struct Flat {
  // Three values a vertex, in the order x, y, z.
  std::vector<float> coords;
  // One inner list for each face; an empty one is a face without corners, which is not the same as
  // no face.
  std::vector<std::vector<uint32_t>> faces;
  std::vector<std::pair<int32_t, int32_t>> edges;
  // Floats compare exactly here. Two consequences matter to the tests: 0 equals -0, so signs need
  // a check of their own, and a mesh holding NaN would not equal itself.
  bool operator==(const Flat& o) const {
    return coords == o.coords && faces == o.faces && edges == o.edges;
  }
};

Flat flatten(const CMesh& m) {
  Flat f;
  for (const CVertex& v : m.vertices) f.coords.insert(f.coords.end(), {v.x, v.y, v.z});
  for (const CFace& face : m.faces) f.faces.push_back(face.vertex_index);
  for (const CEdge& e : m.edges) f.edges.emplace_back(e.vertex1, e.vertex2);
  return f;
}

// Gives failures a readable form, but not an exact one: std::to_string prints six decimals, so
// 1e-40 appears as 0.000000. Tests that need exact values compare the Flat objects as well.
std::string flatText(const Flat& f) {
  std::string s = "coords:";
  for (float c : f.coords) s += " " + std::to_string(c);
  s += " | faces:";
  for (const auto& face : f.faces) {
    s += " [";
    for (uint32_t i : face) s += " " + std::to_string(i);
    s += " ]";
  }
  s += " | edges:";
  for (const auto& e : f.edges) s += " " + std::to_string(e.first) + "-" + std::to_string(e.second);
  return s;
}

// Four vertices, a quad, a triangle, a face without corners, two edges.
const Flat kSmall = {{0, 0, 1, 2.5f, -1, 3, 0.125f, 1e-3f, -7, 100, 200, 300},
                     {{0, 1, 2, 3}, {3, 2, 1}, {}},
                     {{0, 3}, {2, 1}}};
// The same mesh as `kSmall` in text form, to be put after a header with the counts 4, 3 and 2. The
// two must change together, as the good cases expect one from the other.
const char* const kSmallBody =
    "0 0 1\n2.5 -1 3\n0.125 0.001 -7\n100 200 300\n4 0 1 2 3\n3 3 2 1\n0\n0 3\n2 1\n";

// Swaps the separators and leaves the numbers and their order alone, so the result must read as
// the same mesh whatever the separator.
std::string reshape(std::string body, char separator) {
  for (char& c : body) {
    if (c == ' ' || c == '\n') c = separator;
  }
  return body;
}

// Expects text with bare newlines; a line that already ended in CRLF would get a second carriage
// return.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `from` must occur in the text. Otherwise find returns npos and replace throws std::out_of_range.
std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

struct GoodCase {
  const char* name;
  std::string text;
  Flat expected;
};

std::vector<GoodCase> goodCases() {
  std::vector<GoodCase> cases;
  const std::string header = plyHeader(4, 3, 2);
  cases.push_back({"one record a line", header + kSmallBody, kSmall});
  cases.push_back({"all numbers on one line", header + reshape(kSmallBody, ' '), kSmall});
  cases.push_back({"one number a line", header + reshape(kSmallBody, '\n'), kSmall});
  // The extra newline and tab stand between the header and the first number, so blank space has to
  // be skipped there as well as between numbers.
  cases.push_back({"tabs and blank lines", header + "\n\t" + reshape(kSmallBody, '\t') + "\n\n", kSmall});
  cases.push_back({"CRLF line ends", crlf(header + kSmallBody), kSmall});
  cases.push_back({"another comment on line 3",
                   plyHeader(4, 3, 2, "comment exported by something else") + kSmallBody, kSmall});
  // Dropping the last character removes just the newline, so the final edge end, 1, is closed by
  // the end of the file.
  cases.push_back({"no newline at the end",
                   header + std::string(kSmallBody, std::strlen(kSmallBody) - 1), kSmall});
  cases.push_back({"text after the last edge is ignored", header + kSmallBody + "9 9 junk\n", kSmall});
  // The values are those of `kSmall` written differently: 25e-1 is 2.5, .125 is 0.125 and 1E-3 is
  // 0.001. The plus sign in front of an index shows that integers may carry one too.
  cases.push_back({"number forms streams accept",
                   header + "+0 0. 1e0\n25e-1 -1.0 +3\n.125 1E-3 -7\n1e2 2.0e+2 300.000\n" +
                       "4 0 1 2 +3\n3 3 2 1\n0\n0 3\n2 1\n",
                   kSmall});
  cases.push_back({"zero counts", plyHeader(0, 0, 0), {}});
  // A negative count reads nothing of its kind; the next block starts where
  // that one would have.
  cases.push_back({"negative face count", plyHeader(2, -5, 1) + "1 2 3\n4 5 6\n1 0\n",
                   {{1, 2, 3, 4, 5, 6}, {}, {{1, 0}}}});
  // The expected faces `{{}}` mean one face with no corners: the single 0 in the body is read as
  // that face's corner count, not as a coordinate.
  cases.push_back({"negative vertex count", plyHeader(-1, 1, 0) + "0\n", {{}, {{}}, {}}});
  {
    // 300 corners are more than the 255 that an unsigned byte can count, so the corner count must
    // not be narrowed to one. The indices repeat 0, 1, 2 to stay within the three vertices.
    std::string body = "0 0 0\n1 0 0\n2 0 0\n300";
    std::vector<uint32_t> corners;
    for (int k = 0; k < 300; ++k) {
      corners.push_back(k % 3);
      body += " " + std::to_string(k % 3);
    }
    cases.push_back({"a 300-corner face", plyHeader(3, 1, 0) + body + "\n",
                     {{0, 0, 0, 1, 0, 0, 2, 0, 0}, {corners}, {}}});
  }
  // A face with no corners refers to no vertex, so it is valid even when the mesh has none.
  cases.push_back({"a face of one number 0", plyHeader(0, 2, 0) + "0\n0\n", {{}, {{}, {}}, {}}});
  // Too small for a float reads as zero, as it does through a stream.
  cases.push_back({"coordinate underflow reads as zero", plyHeader(1, 0, 0) + "1e-50 -1e-60 1e-40\n",
                   {{0.0f, -0.0f, 1e-40f}, {}, {}}});
  // Only the number on a count line matters. One line carries an extra word after it, another a
  // space and a carriage return, and neither may disturb the count or the lines that follow.
  cases.push_back({"counts with trailing text on their line",
                   "ply\nformat ascii 1.0\ncomment\nelement vertex 1 extra\nproperty float x\n"
                   "property float y\nproperty float z\nelement face 0\nproperty list uchar int "
                   "vertex_index\nelement edge 0 \r\nproperty int vertex1\nproperty int vertex2\n"
                   "end_header\n1 2 3\n",
                   {{1, 2, 3}, {}, {}}});
  return cases;
}

TEST(ReadPLY, GoodLayoutsReadTheSameRecords) {
  TempDir dir;
  for (const GoodCase& c : goodCases()) {
    SCOPED_TRACE(c.name);
    CMesh mesh;
    // The text is a marker: a successful read must leave the caller's string as it was, which the
    // check after the read confirms.
    std::string error = "untouched";
    ASSERT_TRUE(mesh.readPLY(dir.write("good.ply", c.text).c_str(), &error)) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(flatText(flatten(mesh)), flatText(c.expected));
    EXPECT_TRUE(flatten(mesh) == c.expected);
    if (c.expected.coords.size() > 1) {  // signed zeros compare equal; check signs too
      for (size_t i = 0; i < c.expected.coords.size(); ++i) {
        // signbit tells -0 from 0, which the comparison above can't. It matters for the underflow
        // case, where -1e-60 must become -0.
        EXPECT_EQ(std::signbit(flatten(mesh).coords[i]), std::signbit(c.expected.coords[i]));
      }
    }
  }
}

// The spellings that writePLY uses for coordinates that are not finite.
TEST(ReadPLY, ReadsInfAndNan) {
  TempDir dir;
  CMesh mesh;
  ASSERT_TRUE(mesh.readPLY(dir.write("m.ply", plyHeader(1, 0, 0) + "inf -inf nan").c_str()));
  ASSERT_EQ(mesh.vertices.size(), 1u);
  EXPECT_EQ(mesh.vertices[0].x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(mesh.vertices[0].y, -std::numeric_limits<float>::infinity());
  // NaN compares unequal even to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(mesh.vertices[0].z));
}

TEST(ReadPLY, SecondReadAppendsWithoutShiftingIndices) {
  TempDir dir;
  CMesh mesh;
  ASSERT_TRUE(mesh.readPLY(dir.write("a.ply", plyHeader(4, 3, 2) + kSmallBody).c_str()));
  // The first file leaves vertices 0 to 3, so the new vertex gets number 4. The face line is a
  // count of 3 and then the corners 4, 0 and 2, which mix the new vertex with old ones. Indices in
  // a file thus count from the start of the whole mesh, not from that file's own vertices.
  ASSERT_TRUE(mesh.readPLY(dir.write("b.ply", plyHeader(1, 1, 1) + "9 8 7\n3 4 0 2\n4 1\n").c_str()));
  Flat expected = kSmall;
  expected.coords.insert(expected.coords.end(), {9, 8, 7});
  expected.faces.push_back({4, 0, 2});
  expected.edges.push_back({4, 1});
  EXPECT_EQ(flatText(flatten(mesh)), flatText(expected));
}

struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // what follows "<path>: "
};

// The mesh already holds the 4 vertices of kSmall when these are read, so
// indices up to 4 are valid.
std::vector<BadCase> badCases() {
  const std::string h1 = plyHeader(1, 1, 1);  // body lines start at 14
  return {
      {"empty file", "", "line 1: ends early: expected the vertex count"},
      {"header cut after the vertex count", "ply\nformat ascii 1.0\ncomment\nelement vertex 3\n",
       "line 4: ends early: expected the face count"},
      {"vertex count not a number", replaceFirst(plyHeader(0, 0, 0), "vertex 0", "vertex x"),
       "line 4: expected the vertex count"},
      {"vertex count beyond int", plyHeader(3000000000LL, 0, 0),
       "line 4: expected the vertex count, found a number out of range"},
      {"edge count missing", "ply\nf\nc\nelement vertex 0\n\n\n\nelement face 0\n\nelement edge\n",
       "line 10: ends early: expected the edge count"},
      {"body cut in the middle of a vertex", h1 + "1 2", "line 14: ends early: expected a vertex coordinate"},
      {"coordinate not a number", h1 + "1 abc 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate with trailing letters", h1 + "1 2.5x 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate infinity", h1 + "1 infinity 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate +inf", h1 + "1 +inf 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate -nan", h1 + "1 -nan 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate NaN", h1 + "1 NaN 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate nan(1)", h1 + "1 nan(1) 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate infx", h1 + "1 infx 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate hex", h1 + "1 0x10 2\n", "line 14: expected a vertex coordinate"},
      {"coordinate beyond float", h1 + "1 2\n1e39\n", "line 15: expected a vertex coordinate, found a number out of range"},
      {"corner count missing", h1 + "1 2 3\n", "line 14: ends early: expected a corner count"},
      {"corner count not an int", h1 + "1 2 3\n3.0 0 0 0\n", "line 15: expected a corner count"},
      {"negative corner count", h1 + "1 2 3\n-2 0 0\n0 0\n", "line 15: corner count -2 is negative"},
      {"corner count beyond int", h1 + "1 2 3\n4294967296 0\n",
       "line 15: expected a corner count, found a number out of range"},
      {"face cut short", h1 + "1 2 3\n3 0 0\n", "line 15: ends early: expected a vertex index"},
      {"vertex index not a number", h1 + "1 2 3\n3 0 a 0\n0 0\n", "line 15: expected a vertex index"},
      {"vertex index equal to the vertex count", h1 + "1 2 3\n3 0 5 0\n0 0\n",
       "line 15: vertex index 5 is not below the vertex count 5"},
      {"negative vertex index", h1 + "1 2 3\n3 0 -1 0\n0 0\n", "line 15: vertex index -1 is negative"},
      {"vertex index beyond 64 bits", h1 + "1 2 3\n1 99999999999999999999\n0 0\n",
       "line 15: expected a vertex index, found a number out of range"},
      {"edge cut short", h1 + "1 2 3\n1 0\n0\n", "line 16: ends early: expected an edge end"},
      {"edge end out of range", h1 + "1 2 3\n1 0\n0 5\n",
       "line 16: vertex index 5 is not below the vertex count 5"},
      {"edge end negative", h1 + "1 2 3\n1 0\n-1 0\n", "line 16: vertex index -1 is negative"},
      {"CRLF line numbers", crlf(h1 + "1 2 3\n1 0\n0 x\n"), "line 16: expected an edge end"},
      // A count far beyond the body must fail as "ends early" without
      // reserving memory for records that are not there.
      {"two billion vertices over a short body", plyHeader(2000000000, 0, 0) + "1 2 3\n4 5 6\n",
       "line 15: ends early: expected a vertex coordinate"},
      {"a billion corners", plyHeader(1, 1, 0) + "0 0 0\n1000000000 0 0 0\n",
       "line 15: ends early: expected a vertex index"},
  };
}

TEST(ReadPLY, BadFilesFailWithMessageAndLeaveMeshUnchanged) {
  TempDir dir;
  const std::string before = dir.write("before.ply", plyHeader(4, 3, 2) + kSmallBody);
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    CMesh mesh;
    // Each case starts from a fresh mesh that already holds data. With an empty one, a reader that
    // cleared the mesh on failure would go unnoticed.
    ASSERT_TRUE(mesh.readPLY(before.c_str()));
    const std::string path = dir.write("bad.ply", c.text);
    std::string error;
    EXPECT_FALSE(mesh.readPLY(path.c_str(), &error));
    EXPECT_EQ(error, path + ": " + c.message);
    // A file can fail after some of its vertices were read correctly, as in the cases with a bad
    // edge. Those records must not show up in the mesh either.
    EXPECT_EQ(flatText(flatten(mesh)), flatText(kSmall));
    // Contents alone would not reveal a reserve for the claimed two billion vertices; the capacity
    // would, even after a failed read.
    EXPECT_LT(mesh.vertices.capacity(), 1000u);  // nothing reserved ahead of the data
  }
}

TEST(ReadPLY, UnreadablePathsFail) {
  TempDir dir;
  // The three paths fail at different stages: the first can't be opened, the directory opens but
  // can't be read, and /dev/null reads as an empty file and so fails in the parser.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing.ply"), "cannot open: No such file or directory"},
      {dir.path, "cannot read: Is a directory"},
      {"/dev/null", "line 1: ends early: expected the vertex count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CMesh mesh;
    std::string error;
    EXPECT_FALSE(mesh.readPLY(c.path.c_str(), &error));
    EXPECT_EQ(error, c.path + ": " + c.message);
    EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty() && mesh.edges.empty());
  }
}

TEST(ReadPLY, IgnoringTheResultStillCompiles) {
  TempDir dir;
  CMesh mesh;
  // Both the result and the optional error string are left out on purpose. Marking readPLY
  // [[nodiscard]] would draw a warning here, which stops the build where warnings count as errors.
  mesh.readPLY(dir.write("m.ply", plyHeader(1, 0, 0) + "1 2 3\n").c_str());
  ASSERT_EQ(mesh.vertices.size(), 1u);
  EXPECT_EQ(mesh.vertices[0].z, 3.0f);
}

}  // namespace
