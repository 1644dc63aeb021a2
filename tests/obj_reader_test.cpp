// The OBJ reader against CGAL's OBJ reader (Differential.h) on generated
// files of every spelling, on the OBJ files Debian's assimp-testmodels
// ships, on several threads against one, and on bad input.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Differential.h"
#include "MeshFormats.h"
#include "MeshGenerator.h"
#include "ParallelRead.h"
#include "TestFiles.h"

namespace {

// Every test leaves the read settings as it found them.
class ObjReader : public ::testing::Test {
 protected:
  void TearDown() override {
    setReadThreads(0);
    setReadChunkBytes(0);
  }
};

struct Parsed {
  bool ok = false;
  std::string why;
  CMesh mesh;
};

// parseOBJ on `text` (a std::string holds a NUL after its end) on
// `threads` threads in shares of `chunkBytes` (0: the default).
Parsed parse(const std::string& text, int threads = 1, size_t chunkBytes = 0) {
  setReadThreads(threads);
  setReadChunkBytes(chunkBytes);
  Parsed r;
  r.ok = parseOBJ(text.data(), text.data() + text.size(), r.mesh, r.why);
  setReadThreads(0);
  setReadChunkBytes(0);
  return r;
}

// The share sizes and thread counts small files are read with, so that
// share seams fall on every byte.
const size_t kTinyShares[] = {1, 2, 3, 5, 8, 13, 64};
const int kThreads[] = {2, 3, 8};

// Reads `text` on one thread and in every tiny-share setting: the same
// outcome, message and records every time. Returns the one-thread outcome.
Parsed expectSameOnAnyThreads(const std::string& text) {
  Parsed one = parse(text);
  for (size_t chunk : kTinyShares) {
    for (int threads : kThreads) {
      SCOPED_TRACE("shares of " + std::to_string(chunk) + " bytes, " + std::to_string(threads) + " threads");
      const Parsed many = parse(text, threads, chunk);
      EXPECT_EQ(many.ok, one.ok);
      EXPECT_EQ(many.why, one.why);
      EXPECT_TRUE(sameRecords(many.mesh, one.mesh));
    }
  }
  return one;
}

const char kCube[] =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
    "v 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n";

// Six quads of the cube above, in the corner spelling `corner` takes an
// index to.
template <typename Corner>
std::string cubeFaces(Corner corner) {
  const int quads[6][4] = {{1, 4, 3, 2}, {5, 6, 7, 8}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 4, 8, 7}, {4, 1, 5, 8}};
  std::string out;
  for (const auto& q : quads) {
    out += "f";
    for (int k : q) out += " " + corner(k);
    out += "\n";
  }
  return out;
}

std::string plainCorner(int k) { return std::to_string(k); }

// Every line end of `text` as CR LF.
std::string withCrlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

struct Case {
  const char* name;
  std::string text;
};

// Files CGAL reads, in the spellings OBJ writers use.
std::vector<Case> cgalReadable() {
  const std::string faces = cubeFaces(plainCorner);
  std::string longFace = "f";
  for (int k = 0; k < 300; ++k) longFace += " " + std::to_string(1 + (k * 5) % 8);
  return {
      {"triangles", std::string(kCube) + "f 1 2 3\nf 1 3 4\nf 5 6 7\nf -1 -2 -3\n"},
      {"quads", kCube + faces},
      {"polygons of 5 to 300 corners", kCube + std::string("f 1 2 3 4 5\nf 1 2 3 4 5 6 7\n") + longFace + "\n"},
      {"v with w", "v 0 0 0 1\nv 1 0 0 0.5\nv 1 1 0 2\nv 0 1 0 1\nf 1 2 3 4\n"},
      {"v with colours", "v 0 0 0 0.5 0.25 1\nv 1 0 0 1 1 1\nv 1 1 0 0 0 0\nf 1 2 3\n"},
      {"v/vt corners", kCube + std::string("vt 0 0\nvt 1 0\nvt 1 1 0\n") +
                           cubeFaces([](int k) { return std::to_string(k) + "/" + std::to_string(1 + k % 3); })},
      {"v//vn corners", kCube + std::string("vn 0 0 1\nvn 0 1 0\n") +
                            cubeFaces([](int k) { return std::to_string(k) + "//" + std::to_string(1 + k % 2); })},
      {"v/vt/vn corners",
       kCube + std::string("vt 0 0\nvn 0 0 1\n") + cubeFaces([](int k) { return std::to_string(k) + "/1/1"; })},
      {"negative corners with texture and normal",
       kCube + std::string("vt 0 0\nvn 0 0 1\n") + cubeFaces([](int k) { return std::to_string(k - 9) + "/-1/-1"; })},
      {"negative corners between vertices",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 1 1 0\nf -1 -2 -3 -4\n"
       "v 2 2 2\nf -4 -1 -2\n"},
      {"negative and positive corners in one face", kCube + std::string("f 1 -1 2 -3\nf -8 8 -7\n")},
      {"faces before their vertices", "f 1 2 3\nf 3 4 1\n" + std::string(kCube)},
      {"faces of no, one and two corners", kCube + std::string("f\nf 1\nf 2 3\nf 1 2 3\nf # none\n")},
      {"a point cloud", kCube},
      {"groups, objects, materials, smoothing", "mtllib a.mtl b.mtl\no cube\ng front back\nusemtl red\ns 1\n" +
                                                    std::string(kCube) + "s off\nusemtl Material name with spaces\n" +
                                                    faces + "g\n"},
      {"texture, normal and parameter vertices", "vt 0.5 0.5\nvn 0 0 -1\nvp 0.2 0.3\n" + std::string(kCube) + faces},
      {"statements of curves, surfaces and display",
       "cstype bezier\ndeg 3\nstep 1 1\nbmat u 1 0 0 1\n" + std::string(kCube) +
           "curv 0 1 1 2 3 4\ncurv2 1 2\nsurf 0 1 0 1 1 2 3 4\nparm u 0 1\ntrim 0 1 1\nhole 0 1 1\nscrv 0 1 1\n"
           "sp 1 2\nend\ncon 1 0 1 1 2 0 1 1\nbevel off\nc_interp on\nd_interp off\nlod 1\nusemap map\n"
           "shadow_obj s.obj\ntrace_obj t.obj\nctech cparm 1\nstech cparma 1 1\nbsp 1 2\nbzp 1 2\ncdc 1 2\n"
           "cdp 1 2\nres 4 4\np 1 2 3\n" +
           faces},
      {"comments", "# a comment\n#no space\n   # indented\n####\n" + std::string(kCube) +
                       "# between\nf 1 2 3 # after the corners\nf 4 5 6 #7\n"},
      {"blank and whitespace-only lines", "\n\n" + std::string(kCube) + "   \n\t\n\v\f\n\nf 1 2 3\n\n\n"},
      {"CRLF line ends", withCrlf(kCube + faces)},
      {"CRLF line ends and w", withCrlf("v 0 0 0 1\nv 1 0 0 1\nv 0 1 0 1\nf 1/1/1 2/1/1 3/1/1\n")},
      {"no line feed at the end after a face", kCube + faces.substr(0, faces.size() - 1)},
      {"no line feed at the end after a vertex", "f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0"},
      {"a backslash ending the last line, which CGAL takes for the end of the corners",
       std::string(kCube) + "f 1 2 3 \\"},
      {"no line feed at the end after a comment", std::string(kCube) + "f 1 2 3\n# the end"},
      {"runs of spaces", "  v   0   0   0   \nv 1 0 0\n v 0 1 0\nf  1   2    3   \n   f 3 2 1\n"},
      {"exponent notation", "v 1e2 -2.5E-3 +3e+1\nv 1.5e-10 -7E+20 12.5e0\nv 1E0 1e-0 -1e-38\nf 1 2 3\n"},
      {"decimal forms", "v .5 5. -.25\nv +0.125 -0 0.0\nv 007 -0010.5 1000000\nf 1 2 3\n"},
      {"many digits",
       "v 0.1000000000000000055511151231257827021181583404541015625 1.99999999999999999999999999 "
       "123456.000000000000000000000001\n"
       "v 2.50000000000000000000000000000000000000000000001e-3 -99999.9999999999999999999 "
       "0.33333300000000000000000000000000000000\n"
       "v 1.00000000000000000000 31415.90000000000000000000001 -2.7182800000000000000000\n"
       "v 2.0069639682769775 1442.0855712890625 -0.54541498422622681\nf 1 2 3\nf 2 3 4\n"},
      {"the largest and smallest floats",
       "v 3.40282e38 -3.40282e38 1.17549e-38\nv 1e-45 -1e-45 0\nv 1e-400 -1e-320 2.5e-310\n"
       "f 1 2 3\n"},
      {"leading zeros and signs in corners", kCube + std::string("f +1 002 0003\nf 0004/01/001 +5//+2 -0001\n")},
      {"corners up to 2^31 - 1 read as numbers", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 3 -1 -3\n"},
  };
}

TEST_F(ObjReader, ReadsWhatCgalReadsTheSame) {
  TempDir dir;
  for (const Case& c : cgalReadable()) {
    SCOPED_TRACE(c.name);
    expectSameAsCgal(dir.write("case.obj", c.text));
  }
}

// Plainly valid OBJ that CGAL refuses or misreads, each with a file of the
// same mesh spelled the way CGAL reads it.
struct Equivalent {
  const char* name;
  std::string text;
  std::string plain;
};

std::vector<Equivalent> cgalMisreads() {
  const std::string tri = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
  return {
      {"a vertex continued", "v 1 \\\n 2 3\n" + tri + "f 1 2 3\n", "v 1 2 3\n" + tri + "f 1 2 3\n"},
      {"a face continued over three lines, CRLF", tri + "f 1 2 \\\r\n3 \\\r\n 4\r\nf 1 2 3\r\n",
       tri + "f 1 2 3 4\nf 1 2 3\n"},
      {"a backslash with spaces after it", tri + "f 1 2 \\   \t\n 3\n", tri + "f 1 2 3\n"},
      {"a backslash right after a number", "v 1 2\\\n3\n" + tri + "f 1\\\n2 3\n", "v 1 2 3\n" + tri + "f 1 2 3\n"},
      {"a continued comment takes in the next line", "# note \\\nv 9 9 9\n" + tri + "f 1 2 3\n",
       "# note\n" + tri + "f 1 2 3\n"},
      {"tabs between words and corners", "v\t0\t0\t0\nv\t1\t0\t0\nv\t1\t1\t0\nf\t1\t2\t3\nf 3\t2 1\n",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\nf 3 2 1\n"},
      {"tabs between corners with slashes", tri + "vt 0 0\nf 1/1/1\t2/1/1\t3/1/1 4/1/1\n",
       tri + "vt 0 0\nf 1/1/1 2/1/1 3/1/1 4/1/1\n"},
      {"lines", tri + "l 1 2 3 4 1\nl 1/1 2/1\nf 1 2 3\n", tri + "f 1 2 3\n"},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + tri + "f 1 2 3\n", tri + "f 1 2 3\n"},
  };
}

TEST_F(ObjReader, ReadsWhatCgalMisreadsAsCgalReadsItsPlainSpelling) {
  TempDir dir;
  for (const Equivalent& e : cgalMisreads()) {
    SCOPED_TRACE(e.name);
    const BothReads spelled = readBothWays(dir.write("spelled.obj", e.text));
    const BothReads plain = readBothWays(dir.write("plain.obj", e.plain));
    ASSERT_TRUE(spelled.nativeRead) << spelled.nativeError;
    ASSERT_TRUE(plain.cgalRead) << plain.cgalError;
    EXPECT_TRUE(sameRecords(asWritten(spelled.native), plain.cgal, false));
    // The difference is real: CGAL refuses the spelling or reads something else.
    EXPECT_FALSE(spelled.cgalRead && sameRecords(spelled.cgal, asWritten(spelled.native), false));
  }
}

// What the native reader does with each OBJ file of Debian's
// assimp-testmodels.
enum class Outcome {
  kSame,              // both read it, to the same records
  kSameWithoutLines,  // CGAL refuses its `l` statements; without them it reads the same records
  kNativeFails,       // the native reader refuses it, with `message`
};

struct Model {
  const char* file;  // under /usr/share/assimp/models
  Outcome outcome;
  const char* message;  // for kNativeFails, after the path
  const char* why;
};

const Model kModels[] = {
    {"OBJ/box.obj", Outcome::kSame, "", ""},
    {"OBJ/box_longline.obj", Outcome::kSame, "", "a face of 255 corners"},
    {"OBJ/box_mat_with_spaces.obj", Outcome::kSame, "", ""},
    {"OBJ/box_without_lineending.obj", Outcome::kSame, "", ""},
    {"OBJ/concave_polygon.obj", Outcome::kSame, "", ""},
    {"OBJ/cube_mtllib_after_g.obj", Outcome::kSame, "", "CRLF"},
    {"OBJ/cube_usemtl.obj", Outcome::kSame, "", ""},
    {"OBJ/cube_with_vertexcolors.obj", Outcome::kSame, "", ""},
    {"OBJ/cube_with_vertexcolors_uni.obj", Outcome::kSame, "", ""},
    {"OBJ/empty_mat.obj", Outcome::kSame, "", ""},
    {"OBJ/multiple_spaces.obj", Outcome::kSame, "", ""},
    {"OBJ/point_cloud.obj", Outcome::kSame, "", "no faces: a point cloud"},
    {"OBJ/regr01.obj", Outcome::kSame, "", ""},
    {"OBJ/regr_3429812.obj", Outcome::kSame, "", "no line feed at the end"},
    {"OBJ/space_in_material_name.obj", Outcome::kSame, "", ""},
    {"OBJ/spider.obj", Outcome::kSame, "", ""},
    {"OBJ/testpoints.obj", Outcome::kSame, "", "`p` statements: a point cloud"},
    {"OBJ/WusonOBJ.obj", Outcome::kSame, "", ""},
    {"invalid/malformed2.obj", Outcome::kSame, "", "a face without corners, `o -1`"},
    {"OBJ/testline.obj", Outcome::kSameWithoutLines, "", "`l` statements"},
    {"OBJ/testmixed.obj", Outcome::kSameWithoutLines, "", "`l`, `p` and `f` statements"},
    // CGAL reads 3.1 for "3.1+e2": a stream stops at the '+' and the rest
    // of a `v` line is ignored.
    {"OBJ/number_formats.obj", Outcome::kNativeFails, "line 11: expected a number for z, found \"3.1+e2\"",
     "malformed numbers"},
    {"OBJ/box_UTF16BE.obj", Outcome::kNativeFails, "line 1: unknown statement \"???#?\"",
     "UTF-16; CGAL refuses it too"},
    {"invalid/empty.obj", Outcome::kNativeFails, "the file is empty", "CGAL refuses it too"},
    // CGAL refuses it too. The 12 on line 24 names no vertex either, but
    // only the end of the file tells (a corner may name a later vertex).
    {"invalid/malformed.obj", Outcome::kNativeFails, "line 28: face corner 0 names no vertex (indices start at 1)",
     "corners 12, -1 (resolved: vertex 7) and 0"},
};

TEST_F(ObjReader, ReadsTheAssimpTestModels) {
  const std::string root = "/usr/share/assimp/models/";
  if (!std::filesystem::exists(root + "OBJ")) GTEST_SKIP() << "assimp-testmodels is not installed";
  TempDir dir;
  size_t listed = 0;
  for (const Model& m : kModels) {
    SCOPED_TRACE(std::string(m.file) + " (" + m.why + ")");
    const std::string path = root + m.file;
    ++listed;
    const BothReads r = readBothWays(path);
    switch (m.outcome) {
      case Outcome::kSame:
        ASSERT_TRUE(r.nativeRead) << r.nativeError;
        ASSERT_TRUE(r.cgalRead) << r.cgalError;
        EXPECT_TRUE(sameRecords(asWritten(r.native), r.cgal, false));
        break;
      case Outcome::kSameWithoutLines: {
        ASSERT_TRUE(r.nativeRead) << r.nativeError;
        EXPECT_FALSE(r.cgalRead);
        std::string text = readFile(path), kept;
        for (size_t at = 0; at < text.size();) {
          const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
          if (text.compare(at, 2, "l ") != 0) kept += text.substr(at, end - at);
          at = end;
        }
        const BothReads plain = readBothWays(dir.write("without-lines.obj", kept));
        ASSERT_TRUE(plain.cgalRead) << plain.cgalError;
        EXPECT_TRUE(sameRecords(asWritten(r.native), plain.cgal, false));
        break;
      }
      case Outcome::kNativeFails:
        EXPECT_FALSE(r.nativeRead);
        EXPECT_EQ(r.nativeError, path + ": " + m.message);
        break;
    }
  }
  // Every OBJ file there is in the table.
  size_t found = 0;
  for (const char* sub : {"OBJ", "invalid"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root + sub))
      found += entry.path().extension() == ".obj";
  }
  EXPECT_EQ(found, listed);
}

// Coordinates are rounded as CGAL rounds them, correctly to a double and
// then to a float, to the last bit (the differential check sees six
// significant digits).
TEST_F(ObjReader, RoundsCoordinatesToDoubleThenFloat) {
  const std::vector<std::string> numbers = {
      "2.0069639682769775",
      "0.1",
      "1442.0855712890625",
      "0.54541498422622681",
      "1.23456789012345678901234567890",
      // Just above the midpoint of 1 and the next float: a double holds the
      // midpoint, which then rounds to even, down to 1 (straight to float
      // it would round up).
      "1.0000000596046447753906250000001",
      "3.4028234663852886e38",  // the largest float
      "1.401298464324817e-45",
      "7.0064923216240854e-46",  // half the smallest float
      "123456789012345678901234567890e-25",
      "0.000000000000000000000000000000000000000000000000000000000000000000001",
  };
  std::string text;
  for (const std::string& n : numbers) text += "v " + n + " -" + n + " 0\n";
  const Parsed r = parse(text);
  ASSERT_TRUE(r.ok) << r.why;
  ASSERT_EQ(r.mesh.vertices.size(), numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    SCOPED_TRACE(numbers[i]);
    const float expected = static_cast<float>(std::strtod(numbers[i].c_str(), nullptr));
    EXPECT_EQ(std::memcmp(&r.mesh.vertices[i].x, &expected, sizeof expected), 0) << r.mesh.vertices[i].x;
    const float negative = -expected;
    EXPECT_EQ(std::memcmp(&r.mesh.vertices[i].y, &negative, sizeof negative), 0);
  }
}

// A generated mesh written as OBJ with every coordinate's float exact in
// nine digits, in one of several spellings.
enum class Spelling { kPlain, kRelative, kFull, kCrlfAndComments, kContinued, kTabs };

std::string objOf(const CMesh& mesh, Spelling spelling) {
  std::string out = spelling == Spelling::kFull ? "mtllib torus.mtl\no torus\nvt 0 0\nvn 0 0 1\n" : "";
  const char* end = spelling == Spelling::kCrlfAndComments ? "\r\n" : "\n";
  const char* gap = spelling == Spelling::kTabs ? "\t" : " ";
  char line[128];
  // Vertices in runs, with faces after each run, so that relative corners
  // count back from various places.
  const size_t runs = 7;
  size_t written = 0, facesWritten = 0;
  for (size_t run = 1; run <= runs; ++run) {
    const size_t upTo = mesh.vertices.size() * run / runs;
    for (; written < upTo; ++written) {
      const CVertex& v = mesh.vertices[written];
      std::snprintf(line, sizeof line, "v%s%.9g%s%.9g%s%.9g%s", gap, v.x, gap, v.y, gap, v.z, end);
      out += line;
      if (spelling == Spelling::kCrlfAndComments && written % 100 == 0) out += std::string("# vertex") + end;
    }
    if (spelling == Spelling::kFull) out += "g run" + std::to_string(run) + "\nusemtl m\ns 1\n";
    const size_t faceUpTo = mesh.faces.size() * run / runs;
    for (; facesWritten < faceUpTo; ++facesWritten) {
      const std::vector<uint32_t>& corners = mesh.faces[facesWritten].vertex_index;
      // A face is written once every vertex it names is.
      uint32_t most = 0;
      for (uint32_t k : corners) most = std::max(most, k);
      if (most >= written) break;
      out += "f";
      for (size_t c = 0; c < corners.size(); ++c) {
        const uint32_t k = corners[c];
        out += gap;
        if (spelling == Spelling::kRelative && (facesWritten + c) % 2 == 0) {
          out += std::to_string(static_cast<long long>(k) - static_cast<long long>(written));
        } else {
          out += std::to_string(k + 1);
        }
        if (spelling == Spelling::kFull) out += "/1/1";
        if (spelling == Spelling::kContinued && c == 1) out += " \\\n ";
      }
      out += end;
    }
  }
  return out;
}

TEST_F(ObjReader, ReadsAGeneratedMeshTheSameOnAnyThreads) {
  const CMesh torus = makeTorus(160, 120, true, 0);  // 38400 faces, about 2 MB
  const struct {
    const char* name;
    Spelling spelling;
  } spellings[] = {{"plain", Spelling::kPlain},
                   {"relative corners", Spelling::kRelative},
                   {"v/vt/vn corners, groups", Spelling::kFull},
                   {"CRLF and comments", Spelling::kCrlfAndComments},
                   {"continued lines", Spelling::kContinued},
                   {"tabs", Spelling::kTabs}};
  for (const auto& s : spellings) {
    SCOPED_TRACE(s.name);
    const std::string text = objOf(torus, s.spelling);
    ASSERT_GT(text.size(), size_t(1) << 20);
    const Parsed one = parse(text);
    ASSERT_TRUE(one.ok) << one.why;
    // Nine digits give every float back, so the records are the mesh's own.
    EXPECT_TRUE(sameRecords(one.mesh, torus));
    for (size_t chunk : {size_t(4096), size_t(100000), size_t(0)}) {
      for (int threads : {2, 4, 8}) {
        SCOPED_TRACE("shares of " + std::to_string(chunk) + " bytes, " + std::to_string(threads) + " threads");
        const size_t before = parallelReads();
        const Parsed many = parse(text, threads, chunk);
        ASSERT_TRUE(many.ok) << many.why;
        EXPECT_TRUE(sameRecords(many.mesh, one.mesh));
        // The default share (1 MiB) leaves this file to one thread.
        EXPECT_EQ(parallelReads() - before, chunk == 0 && text.size() < (size_t(2) << 20) ? 0u : 1u);
      }
    }
  }
}

TEST_F(ObjReader, ReadsSmallFilesTheSameOnAnyThreads) {
  for (const Case& c : cgalReadable()) {
    SCOPED_TRACE(c.name);
    const size_t before = parallelReads();
    EXPECT_TRUE(expectSameOnAnyThreads(c.text).ok);
    EXPECT_GT(parallelReads(), before);
  }
  for (const Equivalent& e : cgalMisreads()) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(expectSameOnAnyThreads(e.text).ok);
  }
}

struct Bad {
  std::string text;
  const char* message;
};

const std::vector<Bad>& badInput() {
  static const std::vector<Bad> table = {
      // Statements.
      {"v 0 0 0\nvx 1 2 3\n", "line 2: unknown statement \"vx\""},
      {"v 0 0 0\n  foo bar\n", "line 2: unknown statement \"foo\""},
      {"f1 2 3\n", "line 1: unknown statement \"f1\""},
      {"v 0 0 0\n\x01\x7f\xff\n", "line 2: unknown statement \"???\""},
      {std::string("v 0 0 0\n\0v 1 1 1\n", 17), "line 2: unknown statement \"?v\""},
      // Vertices.
      {"v 1 2\n", "line 1: a vertex needs 3 coordinates, found 2"},
      {"v 0 0 0\nv\n", "line 2: a vertex needs 3 coordinates, found 0"},
      {"v 1 2 # three\n", "line 1: expected a number for z, found \"#\""},
      {"v 1 \\\n2\nv 0 0 0\n", "line 1: a vertex needs 3 coordinates, found 2"},
      {"v 1 2", "line 1: a vertex needs 3 coordinates, found 2"},
      {"v 1 2 x\n", "line 1: expected a number for z, found \"x\""},
      {"v 1 2.5.3 3\n", "line 1: expected a number for y, found \"2.5.3\""},
      {"v 1 2 3x\n", "line 1: expected a number for z, found \"3x\""},
      {"v 1e 2 3\n", "line 1: expected a number for x, found \"1e\""},
      {"v 0x10 2 3\n", "line 1: expected a number for x, found \"0x10\""},
      {"v nan 0 0\n", "line 1: expected a number for x, found \"nan\""},
      {"v 0 -inf 0\n", "line 1: expected a number for y, found \"-inf\""},
      {"v 1,5 0 0\n", "line 1: expected a number for x, found \"1,5\""},
      {"v 1e39 0 0\n", "line 1: x is beyond the range of a float"},
      {"v 0 -3.5e38 0\n", "line 1: y is beyond the range of a float"},
      {"v 0 0 3.4028235e38\n", "line 1: z is beyond the range of a float"},  // a float would round it down
      {"v 0 0 1e400\n", "line 1: z is beyond the range of a float"},
      {"v 0 0 0\r\nv 1 1\r\n", "line 2: a vertex needs 3 coordinates, found 2"},
      // Corners.
      {"v 0 0 0\nf 1 1 x\n", "line 2: expected a vertex index, found \"x\""},
      {"v 0 0 0\nf 1 1 1x\n", "line 2: expected a vertex index, found \"1x\""},
      {"v 0 0 0\nf 1.5 1 1\n", "line 2: expected a vertex index, found \"1.5\""},
      {"v 0 0 0\nf 1 /1 1\n", "line 2: expected a vertex index, found \"/1\""},
      {"v 0 0 0\nf 1 - 1\n", "line 2: expected a vertex index, found \"-\""},
      {"v 0 0 0\nf 1 +-1 1\n", "line 2: expected a vertex index, found \"+-1\""},
      {"v 0 0 0\nf 1 1 1#c\n", "line 2: expected a vertex index, found \"1#c\""},
      {"v 0 0 0\nf 1 0 1\n", "line 2: face corner 0 names no vertex (indices start at 1)"},
      {"v 0 0 0\nf 1 -0 1\n", "line 2: face corner -0 names no vertex (indices start at 1)"},
      {"v 0 0 0\nv 1 1 1\nf 1 2 -3\n", "line 3: face corner -3 names no vertex (the file has 2 vertices so far)"},
      {"f -1 1 1\nv 0 0 0\n", "line 1: face corner -1 names no vertex (the file has 0 vertices so far)"},
      {"v 0 0 0\nf 1 2 1\n", "line 2: face corner 2 names no vertex (the file has 1 vertex)"},
      {"f 1 2 3\n", "line 1: face corner 1 names no vertex (the file has 0 vertices)"},
      // The first corner past the final count, after a forward reference.
      {"v 0 0 0\nf 1 2 2\nf 2 3 1\nf 9 1 1\nv 1 1 1\n",
       "line 3: face corner 3 names no vertex (the file has 2 vertices)"},
      {"v 0 0 0\nf 1 1 2147483647/1\n", "line 2: face corner 2147483647 names no vertex (the file has 1 vertex)"},
      {"v 0 0 0\nf 1 1 100000000000000000000\n",
       "line 2: face corner 100000000000000000000 is out of range (an index is at most 2147483647 either way)"},
      {"v 0 0 0\nf 1 1 2147483648\n",
       "line 2: face corner 2147483648 is out of range (an index is at most 2147483647 either way)"},
      {"v 0 0 0\nf 1 1 -2147483648//1\n",
       "line 2: face corner -2147483648 is out of range (an index is at most 2147483647 either way)"},
      {"v 0 0 0\nf 1 1 4294967297\n",
       "line 2: face corner 4294967297 is out of range (an index is at most 2147483647 either way)"},
      // Line numbers count physical lines, continued or not.
      {"v 0 0 0\nf 1 \\\n 1 \\\n x\n", "line 4: expected a vertex index, found \"x\""},
      {"# a \\\n comment\r\nv 0 0 0\r\n\r\nf 1 1 0\r\n", "line 5: face corner 0 names no vertex (indices start at 1)"},
      {"v 0 0 0\nf 1 1 1\nbad", "line 3: unknown statement \"bad\""},
  };
  return table;
}

TEST_F(ObjReader, RefusesBadInputInOneLineOnAnyThreads) {
  for (const Bad& b : badInput()) {
    SCOPED_TRACE(b.text);
    const Parsed r = expectSameOnAnyThreads(b.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.why, b.message);
  }
}

TEST_F(ObjReader, ReadMeshNamesTheFile) {
  TempDir dir;
  const std::string path = dir.write("bad.OBJ", "v 0 0 0\nf 1 1 0\n");
  CMesh mesh;
  std::string error;
  EXPECT_FALSE(readMesh(path, mesh, &error));
  EXPECT_EQ(error, path + ": line 2: face corner 0 names no vertex (indices start at 1)");
  EXPECT_TRUE(mesh.vertices.empty());
  EXPECT_FALSE(readMesh(dir.write("comments.obj", "# nothing\n"), mesh, &error));
  EXPECT_EQ(error, dir.file("comments.obj") + ": the file holds no vertices");
}

// Memory follows the file's size, not the numbers in it: every bad input,
// and tiny files naming vertices far beyond their own, parse in a child
// process that may map only a little more than it has.
TEST_F(ObjReader, TinyFilesNeedLittleMemory) {
#ifdef FACETRIX_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  std::vector<std::string> texts;
  for (const Bad& b : badInput()) texts.push_back(b.text);
  texts.push_back("f 2147483647\n");
  texts.push_back("f -2147483647\n");
  texts.push_back("v 0 0 0\nf 1 2147483647 2147483646 -1\n");
  texts.push_back("f 2147483647 1 1\nv 0 0 0\n");
  std::string many = "v 0 0 0\n";
  for (int i = 0; i < 1000; ++i) many += "f 2147483647 2147483647 2147483647\n";
  texts.push_back(many);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Address space now, plus 64 MiB.
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) ::_exit(2);
    std::fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (64ul << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    for (const std::string& text : texts) {
      const Parsed r = parse(text);
      if (r.ok || r.why.empty() || r.why.find('\n') != std::string::npos) ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
