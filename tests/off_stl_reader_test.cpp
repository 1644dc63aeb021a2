// The OFF and STL readers: small files in every variant read to the records
// CGAL's readers give (or, where CGAL cannot read a variant, to the records
// it gives for an equivalent file it can read); assimp's real OFF and STL
// files; parallel reading against one thread; and broken files, each
// failing in one line without holding much memory.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Differential.h"
#include "MeshFormats.h"
#include "MeshGenerator.h"
#include "ParallelRead.h"
#include "TestFiles.h"

namespace {

// Builds OFF and STL files in memory and feeds them to the native readers along two routes.
// Comparisons with CGAL write the text to a temporary directory and read it by path, while the
// thread and failure checks hand the bytes straight to parseOFF or parseSTL through parseText. The
// builders are shared by both routes, so the same triangles can be tried as binary STL, ASCII STL
// or damaged bytes. Thread count and share size are settings outside the parser calls, so tests
// that change them run in a fixture that puts them back.
const std::string kModels = "/usr/share/assimp/models";

using MeshParser = bool (*)(const char*, const char*, CMesh&, std::string&);

// ---- Building files.

// A float written so that it reads back to the same float.
std::string exact(float v) {
  // Nine significant digits tell any two floats apart. The longest finite result, such as
  // -1.17549435e-38, has 15 characters, so 32 bytes hold it with its NUL.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

// The mesh as plain OFF, one record a line.
std::string offText(const CMesh& m) {
  // The third number is the edge count, written as 0 whatever the mesh holds. Vertices must come
  // before faces, since the counts alone tell the reader where one list ends and the other starts.
  std::string out = "OFF\n" + std::to_string(m.vertices.size()) + " " + std::to_string(m.faces.size()) + " 0\n";
  for (const CVertex& v : m.vertices) out += exact(v.x) + " " + exact(v.y) + " " + exact(v.z) + "\n";
  for (const CFace& f : m.faces) {
    // The corner count leads the line and the indices stay zero-based, so a face of vertices 0, 1
    // and 2 becomes "3 0 1 2".
    out += std::to_string(f.vertex_index.size());
    for (uint32_t k : f.vertex_index) out += " " + std::to_string(k);
    out += "\n";
  }
  return out;
}

using Triangle = std::array<float, 9>;

// The triangles of a mesh's triangular faces, corner positions in order.
std::vector<Triangle> trianglesOf(const CMesh& m) {
  std::vector<Triangle> out;
  // Each face must have at least three corners and each index must name a vertex, as neither is
  // checked here. Corners after the third are left out, so a quad would give one triangle and not
  // two.
  for (const CFace& f : m.faces) {
    Triangle t;
    for (int j = 0; j < 3; ++j) {
      const CVertex& v = m.vertices[f.vertex_index[j]];
      // Corner j fills places 3j to 3j + 2, so the last corner sits at 6, 7 and 8. The STL
      // builders and the checks on single corners count on this layout.
      t[3 * j] = v.x;
      t[3 * j + 1] = v.y;
      t[3 * j + 2] = v.z;
    }
    out.push_back(t);
  }
  return out;
}

// Appends the lowest byte first by shifting, which gives the order binary STL needs on a host of
// either byte order. For example, 0x01020304 is written as 04 03 02 01.
void putLittle32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Copies the float's bits instead of converting its value, so a negative zero keeps its sign and a
// NaN stays a NaN in the file.
void putFloat(std::string& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  putLittle32(out, bits);
}

// Binary STL: `header` padded to 80 bytes, the count, then the triangles
// with a normal of `normal` and attribute bytes `attribute`.
std::string binaryStl(const std::vector<Triangle>& triangles, const std::string& header = "binary", float normal = 0.0f,
                      uint16_t attribute = 0) {
  std::string out = header;
  // Sets the length to exactly 80 either way: a shorter header gains spaces and a longer one would
  // be cut. The count must start at byte 80.
  out.resize(80, ' ');
  putLittle32(out, static_cast<uint32_t>(triangles.size()));
  // Each record takes 12 bytes of normal, 36 of corners and 2 of attribute, 50 in all. A file of n
  // triangles is therefore 84 + 50n bytes, or 184 for two, and the tests that overwrite single
  // bytes work out their offsets from this.
  for (const Triangle& t : triangles) {
    for (int i = 0; i < 3; ++i) putFloat(out, normal);
    for (float c : t) putFloat(out, c);
    // The attribute goes low byte first like the other numbers, so 0x7c1f is written as 1f 7c.
    out += static_cast<char>(attribute & 0xff);
    out += static_cast<char>(attribute >> 8);
  }
  return out;
}

// ASCII STL of one solid.
std::string asciiStl(const std::vector<Triangle>& triangles, const std::string& name = "part") {
  std::string out = "solid " + name + "\n";
  for (const Triangle& t : triangles) {
    // The normal is a fixed 0 0 1, not worked out from the corners, so it can disagree with the
    // triangle's real direction.
    out += "  facet normal 0 0 1\n    outer loop\n";
    for (int j = 0; j < 3; ++j) {
      // A corner shared by several triangles is printed the same way each time, so it also parses
      // to the same double each time. That matters because ASCII corners count as one vertex only
      // when their doubles agree.
      out += "      vertex " + exact(t[3 * j]) + " " + exact(t[3 * j + 1]) + " " + exact(t[3 * j + 2]) + "\n";
    }
    out += "    endloop\n  endfacet\n";
  }
  return out + "endsolid " + name + "\n";
}

// Two triangles sharing an edge, with coordinates that are not round.
const std::vector<Triangle> kTwoTriangles = {
    Triangle{0, 0, 0, 1.5f, 0.1f, 0, 1.5f, 2.25f, -0.3f},
    Triangle{0, 0, 0, 1.5f, 2.25f, -0.3f, 0, 2.25f, -0.5f},
};

// Parses `text` with `parse` as the readers are called: the buffer ends in
// a NUL.
bool parseText(MeshParser parse, const std::string& text, CMesh& mesh, std::string& why) {
  // The end pointer is the address of the string's own terminating NUL, which is not part of the
  // input. Because the length comes from size(), zero bytes inside binary STL do not cut the input
  // short.
  return parse(text.data(), text.data() + text.size(), mesh, why);
}

// A torus of `triangles` triangles or so, as a few MB of file.
CMesh torus(int rings, int segments) { return makeTorus(rings, segments, true, 0); }

// The name serves both as the trace label and as the file's base name in expectAllSameAsCgal, so
// it must not contain a slash.
struct Case {
  const char* name;
  std::string text;
};

// Writes each case to its own file and compares the two readers on it. The trace adds the case
// name to a failure, since the check itself is one call shared by the whole table.
void expectAllSameAsCgal(const std::vector<Case>& cases, const char* extension) {
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAsCgal(dir.write(std::string(c.name) + extension, c.text));
  }
}

// Expects `variant` to read to what CGAL reads from `equivalent`, a file it
// reads where it cannot read `variant`.
void expectSameAsCgalOf(const std::string& variant, const std::string& equivalent, const char* extension) {
  TempDir dir;
  const std::string a = dir.write(std::string("variant") + extension, variant);
  const std::string b = dir.write(std::string("equivalent") + extension, equivalent);
  // Only CGAL's half of this result is used: it is the reference that the variant is measured
  // against.
  const BothReads r = readBothWays(b);
  // Stops here if CGAL fails on the plain file, as there would then be no reference mesh to
  // compare with.
  ASSERT_TRUE(r.cgalRead) << r.cgalError;
  CMesh native;
  std::string why;
  // The variant goes to the native reader alone. CGAL must not open it, because for some variants
  // it would read outside its own data.
  ASSERT_TRUE(readMesh(a, native, &why)) << why;
  EXPECT_TRUE(sameRecords(native, r.cgal, false));
}

// ---- OFF.

const char kSquare[] = "0 0 0\n1.5 0.1 0\n1.5 2.25 -0.3\n0 2.25 -0.5\n";

// Each entry must be a file that CGAL reads, since its records are the expected result. A variant
// it refuses belongs in the next test, beside an equivalent plain file.
TEST(OffReader, VariantsCgalReadsGiveItsRecords) {
  const std::string square = kSquare;
  const std::string faces = "3 0 1 2\n3 0 2 3\n";
  // Several entries describe the same square in other numbers. In 4OFF each point is divided by
  // its fourth value, so "3 0.2 0 2" gives 1.5 0.1 0 and "0.75 1.125 -0.15 0.5" gives 1.5 2.25
  // -0.3. The polygons entry has faces of 4, 5, 1, 2 and 0 corners, so even a face without corners
  // must stay a record. In trailing-content-ignored the count of two faces ends the reading before
  // "3 0 1 9", whose 9 names no vertex.
  const std::vector<Case> cases = {
      {"plain", "OFF\n4 2 0\n" + square + faces},
      {"counts-on-keyword-line", "OFF 4 2 0\n" + square + faces},
      {"no-edge-count-needed-value", "OFF\n4 2 17\n" + square + faces},
      {"comments-everywhere",
       "# made by hand\n#\nOFF # the keyword\n# counts next\n4 2 0\n# vertices\n0 0 0 # origin\n\n   # indented\n"
       "1.5 0.1 0#glued\n1.5 2.25 -0.3\n0 2.25 -0.5\n# faces\n3 0 1 2 # first\n\n3 0 2 3#second\n# done\n"},
      {"crlf", "OFF\r\n4 2 0\r\n0 0 0\r\n1.5 0.1 0\r\n1.5 2.25 -0.3\r\n0 2.25 -0.5\r\n3 0 1 2\r\n3 0 2 3\r\n"},
      {"tabs-and-odd-spaces", "OFF\n4\t2\t0\n\t0 0 0\n1.5\t0.1\v0\n1.5 2.25 -0.3\f\n0 2.25 -0.5\n3\t0 1 2\n 3 0 2 3\n"},
      {"exponents-and-signs",
       "OFF\n4 2 0\n0e0 -0.0 +0\n1.5E+0 1e-1 0.\n.15e1 225e-2 -3E-1\n-0 2.25 -.5\n3 0 1 2\n3 0 2 3\n"},
      {"long-and-tiny-numbers",
       "OFF\n4 1 0\n0.12345678901234567890123 123456789012345678901234567890e-29 1e-40\n"
       "3.4e38 -3.4028234e38 1.17549435e-38\n0.1000000000000000055511151231257827 7e-46 -1e-45\n"
       "9007199254740993 1e23 4.9e-324\n4 0 1 2 3\n"},
      {"polygons", "OFF\n5 5 0\n" + square + "0.7 3.1 1e-3\n4 0 1 2 3\n5 4 3 2 1 0\n1 4\n2 0 4\n0\n"},
      {"colours-after-indices", "OFF\n4 2 0\n" + square + "3 0 1 2 255 0 0\n3 0 2 3 0.5 0.5 0.5 1\n"},
      {"COFF",
       "COFF\n4 2 0\n0 0 0 255 0 0 255\n1.5 0.1 0 0 255 0\n1.5 2.25 -0.3 0.5 0.5 0.5 1\n0 2.25 -0.5 7\n" + faces},
      {"COFF-face-colours",
       "COFF\n4 2 0\n0 0 0 1 0 0\n1.5 0.1 0 0 1 0\n1.5 2.25 -0.3 0 0 1\n0 2.25 -0.5 1 1 1\n"
       "3 0 1 2 1 0 0\n3 0 2 3 7\n"},
      {"NOFF", "NOFF\n4 2 0\n0 0 0 0 0 1\n1.5 0.1 0 0 0 1\n1.5 2.25 -0.3 0 1 0\n0 2.25 -0.5 1 0 0\n" + faces},
      {"CNOFF",
       "CNOFF\n4 2 0\n0 0 0 0 0 1 255 0 0\n1.5 0.1 0 0 0 1 0 255 0\n1.5 2.25 -0.3 0 1 0 0 0 255\n"
       "0 2.25 -0.5 1 0 0 1 1 1 1\n" +
           faces},
      {"STCNOFF",
       "STCNOFF\n4 2 0\n0 0 0 0 0 1 255 0 0 0 0\n1.5 0.1 0 0 0 1 0 255 0 1 0\n"
       "1.5 2.25 -0.3 0 1 0 0 0 255 1 1\n0 2.25 -0.5 1 0 0 9 9 9 0 1\n" +
           faces},
      {"4OFF", "4OFF\n4 2 0\n0 0 0 1\n3 0.2 0 2\n0.75 1.125 -0.15 0.5\n0 6.75 -1.5 3\n" + faces},
      {"nOFF-of-dimension-3", "nOFF\n3\n4 2 0\n" + square + faces},
      {"SKEL", "SKEL\n4 2\n" + square + "2 0 1\n3 1 2 3\n"},
      {"first-vertex-on-header-line", "OFF\n4 2 0 0 0 0\n1.5 0.1 0\n1.5 2.25 -0.3\n0 2.25 -0.5\n" + faces},
      {"byte-after-keyword-is-taken", "OFF#\n4 2 0\n" + square + faces},
      {"trailing-content-ignored", "OFF\n4 2 0\n" + square + faces + "3 0 1 9\nanything at all\n"},
      {"last-face-without-newline", "OFF\n4 2 0\n" + square + "3 0 1 2\n3 0 2 3"},
      {"blank-lines", "\n\nOFF\n\n4 2 0\n\n" + square + "\n\n" + faces + "\n"},
  };
  expectAllSameAsCgal(cases, ".off");
}

TEST(OffReader, VariantsCgalRefusesReadLikeTheirPlainForm) {
  const std::string square = kSquare;
  // CGAL fails when a vertex line ends the file without a line feed.
  expectSameAsCgalOf("OFF\n4 0 0\n0 0 0\n1.5 0.1 0\n1.5 2.25 -0.3\n0 2.25 -0.5", "OFF\n4 0 0\n" + square, ".off");
  // CGAL finds the texture coordinates of STOFF without C through members
  // it sets only for C: it reads outside its entries (a sanitized build
  // crashes there), and what it reads is unused.
  expectSameAsCgalOf("STOFF\n4 2 0\n0 0 0 0 0\n1.5 0.1 0 1 0\n1.5 2.25 -0.3 1 1\n0 2.25 -0.5 0 1\n3 0 1 2\n3 0 2 3\n",
                     "OFF\n4 2 0\n" + square + "3 0 1 2\n3 0 2 3\n", ".off");
}

// Tries a mesh of about 6000 triangles, where vertices are shared by many faces, to reach beyond
// the handful of records in the hand-written cases.
TEST(OffReader, MidSizeMeshReadsAsCgalDoes) {
  TempDir dir;
  expectSameAsCgal(dir.write("torus.off", offText(torus(60, 50))));
}

// ---- STL.

TEST(StlReader, VariantsCgalReadsGiveItsRecords) {
  // No corner occurs twice here, so the two triangles must give six vertices with nothing merged.
  const std::vector<Triangle> unshared = {Triangle{0, 0, 0, 1, 0, 0, 0, 1, 0}, Triangle{5, 5, 5, 6, 5, 5, 5, 6, 5}};
  // The first triangle is a single point and the second has equal first and last corners. The
  // native reader must treat such faces as CGAL does, whether that means keeping or dropping them.
  const std::vector<Triangle> degenerate = {Triangle{1, 2, 3, 1, 2, 3, 1, 2, 3}, Triangle{1, 2, 3, 4, 5, 6, 1, 2, 3},
                                            Triangle{0, 0, 0, 1, 0, 0, 0, 1, 0}};
  // Negative and positive zero compare equal but differ in their bits, so merging corners by value
  // or by bits gives different vertex lists. CGAL's result settles which one is expected.
  const std::vector<Triangle> zeros = {Triangle{-0.0f, 0, 0, 1, 0, 0, 0, 1, 0},
                                       Triangle{0, -0.0f, 0, 0, 1, 0, 1, 1, 0}};
  std::string header84 = "solid but binary";
  // The binary entries whose header begins with "solid" show that this word alone must not make a
  // file ASCII. The entry with odd normals puts NaN in every normal and must still read, although
  // a NaN in a corner is refused. In the same-float entry, 1.00000001 is nearer to 1 than to the
  // next float, about 1.00000012, so both corners end up as 1.
  const std::vector<Case> cases = {
      {"ascii-one-solid", asciiStl(kTwoTriangles)},
      {"ascii-unshared", asciiStl(unshared)},
      {"ascii-degenerate", asciiStl(degenerate)},
      {"ascii-signed-zeros", asciiStl(zeros)},
      {"ascii-several-solids", asciiStl(kTwoTriangles, "a") + asciiStl(unshared, "b") + asciiStl(kTwoTriangles, "")},
      {"ascii-crlf-and-exponents",
       "solid x\r\n facet normal 0.000000e+00 0.000000e+00 1.000000e+00\r\n  outer loop\r\n"
       "   vertex 0.000000e+00 0.000000e+00 0.000000e+00\r\n   vertex 1.500000e+00 1.000000E-01 0.0\r\n"
       "   vertex +1.5 225e-2 -.3\r\n  endloop\r\n endfacet\r\nendsolid x\r\n"},
      // Different doubles that round to one float are different vertices.
      {"ascii-same-float-other-double",
       "solid x\nfacet\nvertex 1 0 0\nvertex 1.00000001 0 0\nvertex 0 1 0\nendfacet\nendsolid\n"},
      {"ascii-loose-words",
       "solid\tname with words\nfacet normal nan what 7\nvertex 0 0 0 vertex 1 0 0\nvertex 0 1 0\nendfacet "
       "endsolid\n"},
      {"ascii-leading-space", "  \n\tsolid x\nfacet\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\nendsolid\n"},
      {"binary", binaryStl(kTwoTriangles)},
      {"binary-solid-header", binaryStl(kTwoTriangles, "solid exported by some tool")},
      {"binary-solid-header-newline", binaryStl(kTwoTriangles, "solid\nbinary")},
      {"binary-unshared", binaryStl(unshared)},
      {"binary-degenerate", binaryStl(degenerate)},
      {"binary-signed-zeros", binaryStl(zeros)},
      {"binary-attributes-and-odd-normals", binaryStl(kTwoTriangles, "colour", std::nanf(""), 0x7c1f)},
      {"binary-header-all-zero", binaryStl(unshared, std::string(80, '\0'))},
  };
  expectAllSameAsCgal(cases, ".stl");
}

TEST(StlReader, VariantsCgalRefusesReadLikeTheirPlainForm) {
  // A binary file whose header reads as an empty ASCII solid: CGAL takes
  // it for ASCII and finds nothing; the triangles are read.
  expectSameAsCgalOf(binaryStl(kTwoTriangles, "solid x endsolid x"), binaryStl(kTwoTriangles, "x endsolid x"), ".stl");
  // ASCII whose "solid" is followed by a tab: CGAL first decodes it as
  // binary as far as its size allows, keeps those triangles, and appends
  // the ASCII ones, numbered as if they came first (below 80 bytes it
  // reads nothing at all). Read as ASCII, like the file with a space.
  std::string tab = asciiStl(kTwoTriangles, "x");
  // Index 5 is the space just after the five letters of "solid". Replacing it in place leaves the
  // length and everything else in the file as it was.
  tab[5] = '\t';
  expectSameAsCgalOf(tab, asciiStl(kTwoTriangles, "x"), ".stl");
}

// Writing the mesh as loose triangles drops its shared indices, so both readers have to rebuild
// the vertex list by merging equal corners. The binary file also starts with "solid", which makes
// telling the two formats apart part of the check.
TEST(StlReader, MidSizeMeshReadsAsCgalDoes) {
  TempDir dir;
  const std::vector<Triangle> triangles = trianglesOf(torus(60, 50));
  expectSameAsCgal(dir.write("torus-binary.stl", binaryStl(triangles, "solid torus")));
  expectSameAsCgal(dir.write("torus-ascii.stl", asciiStl(triangles)));
}

// ---- assimp's files.

TEST(OffStlReaders, AssimpModelsReadAsCgalDoesOrFailClearly) {
  // Skipping leaves the test here, before the directory walk below, which would throw if the
  // folder were absent.
  if (!std::filesystem::is_directory(kModels)) GTEST_SKIP() << "assimp-testmodels is not installed";
  // The files CGAL does not read as they are, and what the native reader
  // does with them: fail with `error`, or read what CGAL reads once the tab
  // after "solid" is a space (CGAL garbles the file as it is; see
  // VariantsCgalRefusesReadLikeTheirPlainForm).
  const struct {
    // The path below the models folder, written with forward slashes, because it is compared as
    // text with the path found by the walk.
    const char* file;
    // The message without the file's path and the colon, which are put in front when it is
    // compared. Null selects the comparison with the tab replaced.
    const char* error;
  } kOther[] = {
      {"OFF/invalid.off", "line 7: face 1: corner 0 names vertex 20, but the file has 3 vertices"},
      {"invalid/empty.off", "the file is empty"},
      {"invalid/OutOfMemory.off", "line 2: the vertex count is out of range"},
      {"STL/sphereWithHole.stl", nullptr},
  };
  size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kModels)) {
    std::string extension = entry.path().extension().string();
    // Lower-casing lets names such as "A.STL" take part. The cast to unsigned char is needed
    // because tolower is undefined for negative values other than EOF.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!entry.is_regular_file() || (extension != ".off" && extension != ".stl")) continue;
    const std::string path = entry.path().string();
    // The extra 1 drops the slash after the folder, so "/usr/share/assimp/models/STL/a.stl"
    // becomes "STL/a.stl", the form used in the table.
    const std::string relative = path.substr(kModels.size() + 1);
    SCOPED_TRACE(relative);
    ++seen;
    // Two levels of pointer keep three cases apart: a null outer pointer means the file is not in
    // the table, a null inner one means the tab comparison, and otherwise the inner one is the
    // expected message.
    const char* const* error = nullptr;
    for (const auto& other : kOther) {
      // The loop variable is a reference, so this address points into the table itself and stays
      // valid after the loop.
      if (relative == other.file) error = &other.error;
    }
    if (error == nullptr) {
      expectSameAsCgal(path);
    } else if (*error == nullptr) {
      std::string text = readFile(path);
      // Makes sure that the file really starts with "solid" and a tab before byte 5 is changed.
      // Without this, a different file could be altered in the wrong place and compared all the
      // same.
      ASSERT_EQ(text.compare(0, 6, "solid\t"), 0);
      std::string spaced = text;
      spaced[5] = ' ';
      expectSameAsCgalOf(text, spaced, ".stl");
    } else {
      const BothReads r = readBothWays(path);
      // Both readers must refuse a file listed with a message, so a CGAL that starts to read one
      // of them shows up here as well.
      EXPECT_FALSE(r.cgalRead);
      EXPECT_FALSE(r.nativeRead);
      EXPECT_EQ(r.nativeError, path + ": " + *error);
    }
  }
  // Guards against a walk that finds few or no files and would otherwise pass without checking
  // anything. It is a lower bound, so a folder with more models still passes.
  EXPECT_GE(seen, 12u);
}

// ---- Threads.

class ReadSettings : public ::testing::Test {
 protected:
  // Runs after each test of the fixture even when an assertion ended it early. Zero brings back
  // the defaults, without which later tests would inherit the last thread count and share size.
  void TearDown() override {
    setReadThreads(0);
    setReadChunkBytes(0);
  }

  // Reads `text` on one thread, then on several with shares of each size
  // in `chunks`, and expects the same outcome every time; a file that reads
  // is read by the threads (unless `threaded` is false: ASCII STL is read
  // in one).
  void expectThreadsAgree(MeshParser parse, const std::string& text, const std::vector<size_t>& chunks,
                          bool threaded = true) {
    // The reference read uses one thread and the default share size. Both are set explicitly
    // because an earlier call in the same test leaves its last settings in place.
    setReadThreads(1);
    setReadChunkBytes(0);
    CMesh one;
    std::string oneWhy;
    const bool oneOk = parseText(parse, text, one, oneWhy);
    for (size_t chunk : chunks) {
      for (int threads : {2, 5}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, shares of " + std::to_string(chunk) + " bytes");
        setReadThreads(threads);
        setReadChunkBytes(chunk);
        CMesh many;
        std::string manyWhy;
        // The counter keeps growing over the whole run, so only its change across this one read
        // says anything.
        const size_t before = parallelReads();
        const bool manyOk = parseText(parse, text, many, manyWhy);
        // Ends the helper when the outcomes differ, as the comparison below relies on both reads
        // having succeeded or both having failed.
        ASSERT_EQ(oneOk, manyOk) << oneWhy << " / " << manyWhy;
        // Makes sure that the read was really shared out, since a silent fall back to one thread
        // would pass the other checks. A read that fails must add nothing to the counter, whatever
        // the settings.
        EXPECT_EQ(parallelReads() - before, oneOk && threaded ? 1u : 0u);
        if (oneOk) {
          EXPECT_TRUE(sameRecords(one, many));
        } else {
          // After a failure only the messages are compared, not what is left in the meshes. The
          // report must not depend on which thread meets a fault first.
          EXPECT_EQ(oneWhy, manyWhy);
        }
      }
    }
  }
};

TEST_F(ReadSettings, OffThreadsReadWhatOneThreadReads) {
  const CMesh mesh = torus(400, 300);  // about 6 MB of OFF
  const std::string text = offText(mesh);
  // A share size of 0 below means the default, which needs a file of several MiB before the work
  // is split. A smaller text would be read by one thread and miss the expected count.
  ASSERT_GT(text.size(), size_t(4) << 20);
  // Shares of 333 bytes put seams at changing places within the lines, so records have to be put
  // together correctly across them.
  expectThreadsAgree(parseOFF, text, {0, 4096, 333});
  // Every small variant, with seams everywhere.
  const std::string square = kSquare;
  // The last five texts are broken, and each must give the one-thread message at every seam. With
  // "5 2 0", for instance, the first face line stands where the fifth vertex is due, which leaves
  // a single line for two faces.
  for (const std::string& small : std::vector<std::string>{
           "OFF\n4 2 0\n" + square + "3 0 1 2\n3 0 2 3\n",
           "# c\nOFF\n# c\n4 2 0 0 0 0\n# c\n\n1.5 0.1 0 # x\n  # y\n1.5 2.25 -0.3\n0 2.25 -0.5\n3 0 1 2 # z\n4 0 1 2 "
           "3",
           "OFF\r\n4 2 0\r\n" + square + "3 0 1 2\r\n\r\n3 0 2 3\r\ntrailing\r\n",
           "OFF\n4 2 0\n" + square + "3 0 1 9\n3 0 2 3\n",  // names no vertex
           "OFF\n4 2 0\n" + square + "3 0 1\n3 0 2 3\n",    // short face
           "OFF\n4 3 0\n" + square + "3 0 1 2\n3 0 2 3\n",  // ends early
           "OFF\n5 2 0\n" + square + "3 0 1 2\n3 0 2 3\n",  // a face taken for a vertex
           "NOFF\n4 1 0\n" + square + "3 0 1 2\n",          // normals missing
       }) {
    SCOPED_TRACE(small);
    expectThreadsAgree(parseOFF, small, {1, 2, 3, 5, 7, 16});
  }
}

TEST_F(ReadSettings, StlThreadsReadWhatOneThreadReads) {
  // Shared corners everywhere, some exactly equal in many triangles.
  std::vector<Triangle> triangles = trianglesOf(torus(300, 200));
  // At 50 bytes a record, about 120000 triangles make some 6 MB, well above 4 MiB, so the default
  // share size also splits the file.
  ASSERT_GT(triangles.size() * 50, size_t(4) << 20);
  // All three corners are the origin, but with different signs of zero. Together with the all-zero
  // triangle put at the very end, this places equal corners in far-apart shares, where merging
  // must still give the numbering of one thread.
  triangles[7] = Triangle{-0.0f, 0, 0, 0, 0, 0, 0, -0.0f, 0};
  triangles[triangles.size() - 1] = Triangle{0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string binary = binaryStl(triangles, "solid but binary");
  // 777 is not a multiple of the 50-byte record, so a boundary counted in plain bytes would fall
  // inside a triangle.
  expectThreadsAgree(parseSTL, binary, {0, 4096, 777});
  // The triangles do come out as they were written.
  CMesh mesh;
  std::string why;
  // The settings of the helper's last round are still in force, so this read runs on five threads
  // with shares of 777 bytes.
  ASSERT_TRUE(parseText(parseSTL, binary, mesh, why)) << why;
  // The count must match before faces are looked up by triangle number, and it also shows that no
  // triangle was dropped or added.
  ASSERT_EQ(mesh.faces.size(), triangles.size());
  // Steps of 997 sample about 120 triangles spread over the whole file, which would reveal a share
  // placed at the wrong offset without checking every record.
  for (size_t t = 0; t < triangles.size(); t += 997) {
    for (int j = 0; j < 3; ++j) {
      const CVertex& v = mesh.vertices[mesh.faces[t].vertex_index[j]];
      EXPECT_TRUE(v.x == triangles[t][3 * j] && v.y == triangles[t][3 * j + 1] && v.z == triangles[t][3 * j + 2]);
    }
  }
  std::string broken = binary;
  const float nan = std::nanf("");
  // The offset skips the 84 bytes before the records, 12345 whole triangles and the 12-byte
  // normal. The next 16 bytes are four floats, so the NaN lands in y of corner 1, deep inside the
  // file.
  std::memcpy(&broken[84 + 50 * 12345 + 12 + 16], &nan, 4);
  expectThreadsAgree(parseSTL, broken, {4096, 777});
  // The second file repeats one triangle and then reuses two of its corners, so its nine corners
  // come down to four different points. With tiny shares, equal corners meet only when the results
  // are joined.
  for (const std::string& small : {binaryStl(kTwoTriangles),
                                   binaryStl({Triangle{0, 0, 0, 1, 0, 0, 0, 1, 0}, Triangle{0, 0, 0, 1, 0, 0, 0, 1, 0},
                                              Triangle{1, 0, 0, 0, 1, 0, 0, 0, 1}})}) {
    // Two triangles are 100 bytes of records, so 50 is the largest size here that still gives each
    // of them a share of its own.
    expectThreadsAgree(parseSTL, small, {1, 2, 3, 5, 7, 16, 50});  // at least two shares of triangles
  }
  // The last argument expects the counter to stay put: thread settings must change neither the
  // result of ASCII STL nor the way it is read.
  expectThreadsAgree(parseSTL, asciiStl(kTwoTriangles), {1, 2, 3, 5, 7, 16, 50, 64}, false);
}

// ---- Broken files.

struct Broken {
  const char* name;
  std::string text;
  // The complete message, compared exactly. It carries no path, because the parsers are called
  // directly and know only the text.
  const char* why;
};

// Each file fails with exactly `why`, and what it left in the mesh is no
// more than the file could hold.
void expectFailures(MeshParser parse, const std::vector<Broken>& cases) {
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    CMesh mesh;
    std::string why;
    EXPECT_FALSE(parseText(parse, c.text, mesh, why));
    EXPECT_EQ(why, c.why);
    // Capacity is measured instead of size, so memory reserved for a false count is noticed even
    // if it was never filled. The huge-counts text is 34 bytes long, which allows 64 * 34 + 4096 =
    // 6272 bytes, far less than its claimed two thousand million vertices would take. The corner
    // lists inside the faces are not part of the sum.
    EXPECT_LE(mesh.vertices.capacity() * sizeof(CVertex) + mesh.faces.capacity() * sizeof(CFace),
              64 * c.text.size() + 4096);
  }
}

TEST(OffReader, BrokenFilesFailInOneLine) {
  const std::string square = kSquare;
  // Some entries fix which fault is reported first. In corner-not-whole the file has no vertices,
  // so -0.5 names none either, yet the message must complain about the fraction. Numbers are
  // quoted as the file spells them, as with 1e300, and fractions such as 3.9 are refused, not cut
  // to 3.
  const std::vector<Broken> cases = {
      {"empty", "", "line 1: expected the keyword OFF, the file ends first"},
      {"only-comments", "# a\n# b\n", "line 2: expected the keyword OFF, the file ends first"},
      {"other-keyword", "PLY\n4 2 0\n",
       "line 1: expected the keyword OFF (or COFF, NOFF, CNOFF, STOFF, ...), found \"PLY\""},
      {"keyword-glued-to-count", "OFF4 2 0\n",
       "line 1: expected the keyword OFF (or COFF, NOFF, CNOFF, STOFF, ...), found \"OFF4\""},
      {"prefixes-out-of-order", "NCOFF\n4 2 0\n",
       "line 1: expected the keyword OFF (or COFF, NOFF, CNOFF, STOFF, ...), found \"NCOFF\""},
      {"binary", "OFF BINARY\n\0\0\0\4", "line 1: binary OFF is not supported"},
      {"other-dimension", "nOFF\n4\n4 2 0\n", "line 2: a dimension of 4 is not supported (only 3)"},
      {"keyword-alone", "OFF", "line 1: ends early: expected the vertex count"},
      {"no-counts", "OFF\n", "line 1: ends early: expected the vertex count"},
      {"comment-glued-to-keyword", "OFF#made by hand\n4 2 0\n", "line 1: expected the vertex count, found \"made\""},
      {"signed-vertex-count", "OFF\n+4 2 0\n", "line 2: expected the vertex count, found \"+4\""},
      {"vertex-count-too-large", "OFF\n3000000000 2 0\n", "line 2: the vertex count is out of range"},
      {"negative-face-count", "OFF\n4 -2 0\n", "line 2: the face count -2 is negative"},
      {"face-count-missing", "OFF\n4\n", "line 2: ends early: expected the face count"},
      {"comment-within-counts", "OFF\n4 2 # c\n0\n", "line 2: expected the edge count, found \"#\""},
      {"edge-count-malformed", "OFF\n4 2 x\n", "line 2: expected the edge count, found \"x\""},
      {"huge-counts", "OFF\n2147483647 2147483647 0\n0 0 0\n",
       "line 2: the header claims 2147483647 vertices and 2147483647 faces, more than the 7 bytes after it can hold"},
      {"vertex-short", "OFF\n1 0 0\n0 0\n", "line 3: vertex 0: the line ends where z should be"},
      {"vertex-not-a-number", "OFF\n1 0 0\n0 zero 0\n", "line 3: vertex 0: expected y, found \"zero\""},
      {"vertex-nan", "OFF\n1 0 0\nnan 0 0\n", "line 3: vertex 0: expected x, found \"nan\""},
      {"vertex-beyond-double", "OFF\n1 0 0\n0 0 1e400\n", "line 3: vertex 0: z is beyond the range of a float"},
      {"vertex-beyond-float", "OFF\n1 0 0\n0 -1e39 0\n", "line 3: vertex 0: y is beyond the range of a float"},
      {"vertex-exponent-without-digits", "OFF\n1 0 0\n0 0 1e\n", "line 3: vertex 0: expected z, found \"1e\""},
      {"vertex-split-over-lines", "OFF\n1 0 0\n0 0\n0\n", "line 3: vertex 0: the line ends where z should be"},
      {"vertex-cut-by-comment", "OFF\n1 0 0\n0 0 # 0\n", "line 3: vertex 0: the line ends where z should be"},
      {"homogeneous-w-zero", "4OFF\n1 0 0\n1 0 0 0\n", "line 3: vertex 0: x is not finite"},
      {"homogeneous-w-missing", "4OFF\n1 0 0\n1 0 0\n", "line 3: vertex 0: the line ends where w should be"},
      {"normal-missing", "NOFF\n1 0 0\n1 0 0 0 1\n", "line 3: vertex 0: the line ends where the normal's z should be"},
      {"vertices-end-early", "OFF\n4 0 0\n0 0 0\n1 0 0\n0 1 0\n# padding\n", "line 6: ends early: expected vertex 3"},
      {"faces-end-early", "OFF\n4 2 0\n" + square + "3 0 1 2\n# no more\n", "line 8: ends early: expected face 1"},
      {"corner-count-missing", "OFF\n4 1 0\n" + square + "x 0 1 2\n",
       "line 7: face 0: expected a corner count, found \"x\""},
      {"corner-count-negative", "OFF\n4 1 0\n" + square + "-3 0 1 2\n", "line 7: face 0: corner count -3 is negative"},
      {"corner-count-beyond-line", "OFF\n4 1 0\n" + square + "30 0 1 2\n",
       "line 7: face 0: corner count 30 is beyond the end of the line"},
      {"corner-count-huge", "OFF\n4 1 0\n" + square + "1e300 0 1 2\n",
       "line 7: face 0: corner count 1e300 is beyond the end of the line"},
      {"corners-on-next-line", "OFF\n4 1 0\n" + square + "3 0\n1 2\n",
       "line 7: face 0: corner count 3 is beyond the end of the line"},
      {"corner-cut-by-comment", "OFF\n4 1 0\n" + square + "3 0 1 #2\n",
       "line 7: face 0: corner count 3 is beyond the end of the line"},
      {"corner-not-a-number", "OFF\n4 1 0\n" + square + "3 0 one 2\n",
       "line 7: face 0: corner 1: expected a vertex index, found \"one\""},
      {"corner-names-no-vertex", "OFF\n4 2 0\n" + square + "3 0 1 2\n3 0 4 2\n",
       "line 8: face 1: corner 1 names vertex 4, but the file has 4 vertices"},
      {"corner-not-whole", "OFF\n0 1 0\n1 -0.5\n", "line 3: face 0: corner 0: vertex index -0.5 is not a whole number"},
      {"corner-count-not-whole", "OFF\n4 1 0\n" + square + "3.9 0 1 2\n",
       "line 7: face 0: corner count 3.9 is not a whole number"},
      {"corner-glued", "OFF\n4 1 0\n" + square + "3 0 1 2x\n",
       "line 7: face 0: corner 2: expected a vertex index, found \"2x\""},
      {"vertex-glued", "OFF\n1 0 0\n0 0 0abc\n", "line 3: vertex 0: expected z, found \"0abc\""},
      {"vertex-two-points", "OFF\n1 0 0\n0 2.25 -0.5.5\n", "line 3: vertex 0: expected z, found \"-0.5.5\""},
      {"corner-negative", "OFF\n4 1 0\n" + square + "3 0 -1 2\n",
       "line 7: face 0: corner 1 names vertex -1, but the file has 4 vertices"},
      {"corner-beyond-double", "OFF\n4 1 0\n" + square + "3 0 1e999 2\n",
       "line 7: face 0: corner 1 names vertex 1e999, but the file has 4 vertices"},
  };
  expectFailures(parseOFF, cases);
}

TEST(OffReader, BrokenFilesFailAsCgalDoes) {
  // Every broken file above that CGAL refuses too; those it reads differ
  // on purpose (a value that is not a finite float, another dimension).
  TempDir dir;
  const std::string square = kSquare;
  for (const std::string& text :
       std::vector<std::string>{std::string("OFF4 2 0\n"), std::string("OFF\n+4 2 0\n"), "OFF\n4 2 # c\n0\n" + square,
                                "OFF\n4 2 0\n0 0\n0\n" + square, "OFF\n4 1 0\n" + square + "3 0\n1 2\n",
                                "OFF\n4 1 0\n" + square + "3 0 1 #2\n", "OFF\n4 1 0\n" + square + "-3 0 1 2\n",
                                "OFF\n4 1 0\n" + square + "3 0 -1 2\n", "OFF\n4 1 0\n" + square + "3 0 1e999 2\n",
           "OFF\n1 1 0\n0 0 0\n1 1.5\n",
                                "OFF\n4 2 0\n0 0 1e400\n" + square, "NOFF\n1 0 0\n1 0 0 0 1\n"}) {
    SCOPED_TRACE(text);
    const BothReads r = readBothWays(dir.write("broken.off", text));
    // Only the refusal itself is compared between the two readers. The exact wording of the native
    // messages is covered by the test above.
    EXPECT_FALSE(r.cgalRead);
    EXPECT_FALSE(r.nativeRead);
  }
}

TEST(StlReader, BrokenFilesFailInOneLine) {
  const std::string facet =
      "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
  std::string nanCorner = binaryStl(kTwoTriangles);
  const float nan = std::nanf("");
  // Skips the 84 bytes before the records, triangle 0, the normal of triangle 1 and two corners of
  // 12 bytes. The last 4 pass over x, so the NaN replaces y of corner 2.
  std::memcpy(&nanCorner[84 + 50 + 12 + 12 * 2 + 4], &nan, 4);
  std::string infCorner = binaryStl(kTwoTriangles, "solid x");
  const float inf = std::numeric_limits<float>::infinity();
  // The first float after the first normal is x of corner 0 in triangle 0. The header begins with
  // "solid", yet the file must still be judged as binary.
  std::memcpy(&infCorner[84 + 12], &inf, 4);
  std::string hugeCount = binaryStl(kTwoTriangles);
  // Byte 83 is the highest byte of the count, so 2 turns into 0x7f000002, which is 2130706434. The
  // size this calls for, 84 + 50 * 2130706434 = 106535321784, does not fit in 32 bits and must be
  // worked out in a wider type.
  hugeCount[83] = '\x7f';
  // ASCII facets are judged by their corners: two or four are refused, and a number must end
  // cleanly, so "0endloop" and "0.5.5" are not coordinates. A value too large for a float gets a
  // message of its own, unlike nan, which counts as no coordinate at all.
  const std::vector<Broken> cases = {
      {"binary-trailing-bytes", binaryStl(kTwoTriangles) + "xx",
       "byte 80: the triangle count 2 needs a file of 184 bytes, this one has 186"},
      {"binary-trailing-bytes-solid-header", binaryStl(kTwoTriangles, "solid x") + std::string(7, '\0'),
       "byte 80: the triangle count 2 needs a file of 184 bytes, this one has 191"},
      {"binary-cut-short", binaryStl(kTwoTriangles).substr(0, 150),
       "byte 80: the triangle count 2 needs a file of 184 bytes, this one has 150"},
      {"binary-huge-count", hugeCount,
       "byte 80: the triangle count 2130706434 needs a file of 106535321784 bytes, this one has 184"},
      {"binary-header-cut", std::string("\0\1\2 not text", 13),
       "byte 13: the file ends within the 84-byte header of binary STL"},
      {"binary-nan", nanCorner, "triangle 1, corner 2: y is not finite"},
      {"binary-inf", infCorner, "triangle 0, corner 0: x is not finite"},
      {"text-not-stl", "hello world\n", "line 1: not an STL file: no solid ... endsolid"},
      {"ascii-no-endsolid", "solid x\n" + facet, "line 8: ends early: expected endsolid"},
      {"ascii-solid-twice", "solid x\n" + facet + "solid y\n" + facet + "endsolid\n",
       "line 9: a solid starts before the one before it ends (expected endsolid)"},
      {"ascii-facet-unfinished", "solid x\nfacet normal 0 0 1\nvertex 0 0 0\n",
       "line 3: ends early: expected endfacet"},
      {"ascii-two-corners", "solid x\nfacet\nvertex 0 0 0\nvertex 1 0 0\nendfacet\nendsolid\n",
       "line 5: facet 0 has 2 vertices (only triangles are read)"},
      {"ascii-quad", "solid x\nfacet\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendfacet\nendsolid\n",
       "line 6: facet 0 has more than 3 vertices (only triangles are read)"},
      {"ascii-coordinate-malformed", "solid x\n" + facet + "facet\nvertex 0 0 0\nvertex 1 O 0\n",
       "line 11: facet 1: expected a vertex coordinate"},
      {"ascii-exponent-glued", "solid x\nfacet\nvertex 0 0 0endloop\n",
       "line 3: facet 0: expected a vertex coordinate"},
      {"ascii-two-points", "solid x\nfacet\nvertex 0 0 0\nvertex 1 0 0.5.5\n",
       "line 4: facet 0: expected a vertex coordinate"},
      {"ascii-coordinate-nan", "solid x\nfacet\nvertex nan 0 0\n", "line 3: facet 0: expected a vertex coordinate"},
      {"ascii-coordinate-missing", "solid x\nfacet\nvertex 0 0", "line 3: ends early: expected a vertex coordinate"},
      {"ascii-beyond-float", "solid x\nfacet\nvertex 0 0 -4e38\n", "line 3: facet 0: z is beyond the range of a float"},
      {"ascii-beyond-double", "solid x\nfacet\nvertex 1e999 0 0\n",
       "line 3: facet 0: x is beyond the range of a float"},
  };
  expectFailures(parseSTL, cases);
}

TEST(StlReader, FilesWithoutRecordsReadEmpty) {
  // Nothing to read is not an error here; readMesh says "no vertices".
  for (const std::string& text :
       {std::string(), std::string(" \n\t"), std::string("solid x\nendsolid x\n"), binaryStl({})}) {
    // A new mesh for each text, so that records left by an earlier one cannot hide in the check
    // for emptiness. The last text is a complete binary file of 84 bytes whose count is 0.
    CMesh mesh;
    std::string why;
    // Success here does not promise any records, so code that calls parseSTL directly has to check
    // for an empty mesh itself. parseOFF differs, as it fails on empty input for want of its
    // keyword.
    EXPECT_TRUE(parseText(parseSTL, text, mesh, why)) << why;
    EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty());
  }
}

}  // namespace
