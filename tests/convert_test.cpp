// facetrix-convert: the real files of assimp's test models, small fixtures
// of every layout, the round trip of meaning through facetrix, the edge
// lists, and hostile input that must end in one line, exit 1 and an
// untouched output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Mesh.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

// Absolute path of the installed model package. The test that walks it skips itself when the
// directory is absent, while the other tests bring their own input.
const std::string kModels = "/usr/share/assimp/models";

// The Outcome carries the exit status and the two output streams, which the tests compare as whole
// strings. Inputs and outputs are passed as full paths built from the same TempDir.
Outcome convert(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(FACETRIX_CONVERT_EXE, dir, args);
}

// EXPECT rather than ASSERT, because ASSERT_* can be used only in a function returning void. After
// a failed read the test is marked failed, yet the caller still gets the mesh as it stands, so its
// comparisons run and may add further failures.
CMesh readBack(const std::string& path) {
  CMesh mesh;
  std::string error;
  EXPECT_TRUE(mesh.readPLY(path.c_str(), &error)) << error;
  return mesh;
}

// The one line a successful conversion prints.
std::string countsLine(const std::string& out, size_t V, size_t F, size_t E) {
  // Tests compare all of stderr with this string, so an extra warning or a missing newline fails
  // them. Nouns stay plural for a count of one: 4, 2 and 1 give "4 vertices, 2 faces, 1 edges".
  return "facetrix-convert: " + out + ": " + std::to_string(V) + " vertices, " + std::to_string(F) + " faces, " +
         std::to_string(E) + " edges\n";
}

// Nested vectors compare with == and are printed by gtest on a mismatch. The order of faces, and
// of corners within a face, is kept, so a rotated or reordered face counts as different.
std::vector<std::vector<uint32_t>> faceLists(const CMesh& mesh) {
  std::vector<std::vector<uint32_t>> out;
  for (const CFace& f : mesh.faces) out.push_back(f.vertex_index);
  return out;
}

// Coordinates are compared exactly, with no tolerance. The fixtures allow this by using values
// such as 1.5, 2.25 and -0.5, which a float and a short decimal text both hold without rounding.
std::vector<std::vector<float>> points(const CMesh& mesh) {
  std::vector<std::vector<float>> out;
  for (const CVertex& v : mesh.vertices) out.push_back({v.x, v.y, v.z});
  return out;
}

// Direction is kept: (2, 0) and (0, 2) are different entries, so a test also fixes which face's
// direction an edge takes.
std::vector<std::pair<int32_t, int32_t>> edgeList(const CMesh& mesh) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const CEdge& e : mesh.edges) out.emplace_back(e.vertex1, e.vertex2);
  return out;
}

// The counts a file declares or plainly holds, read without any mesh
// library: PLY and OFF headers, OBJ "v" and "f" lines, a binary STL's
// triangle count. -1 where the file does not say.
std::pair<long, long> declaredCounts(const std::string& path) {
  // The whole file is loaded because a PLY, an OBJ and a binary STL are each inspected in their
  // own way below: line by line for text, by byte offset for the STL count.
  const std::string text = readFile(path);
  std::string ext = path.substr(path.rfind('.') + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  std::istringstream in(text);
  std::string line;
  long V = -1, F = -1;
  if (ext == "ply") {
    // rfind(prefix, 0) is a starts-with test, so a carriage return after end_header does no harm.
    // Stopping there keeps the body, which may be binary, from being parsed as header lines.
    while (std::getline(in, line) && line.rfind("end_header", 0) != 0) {
      std::istringstream words(line);
      std::string element, name;
      long n;
      // All three words must parse. "property list uchar int" stops at n, but "format ascii 1.0"
      // does yield n = 1, which is why the first word must also be "element".
      if (words >> element >> name >> n && element == "element") {
        if (name == "vertex") V = n;
        if (name == "face") F = n;
      }
    }
    // A PLY header without a face element means zero faces, as expected of points.ply. V gets no
    // such default and stays -1 when no vertex element was seen.
    if (F < 0) F = 0;
  } else if (ext == "off") {
    // Drops the keyword line, so the next two numbers are the vertex and face counts. This relies
    // on the keyword standing alone on the first line with no comment before the counts.
    std::getline(in, line);
    in >> V >> F;
  } else if (ext == "obj") {
    // An OBJ has no header, so its counts start at 0 instead of -1 and grow line by line.
    V = F = 0;
    while (std::getline(in, line)) {
      // The comparison adds 0 or 1. The space after the letter keeps "vt" and "vn" lines out of
      // the vertex count.
      V += line.rfind("v ", 0) == 0;
      F += line == "f" || line.rfind("f ", 0) == 0;  // a bare "f" is a face without corners
    }
  } else if (ext == "stl" && text.rfind("solid", 0) != 0 && text.size() >= 84) {
    // A binary STL has an 80-byte header followed by a 32-bit little-endian triangle count, hence
    // the check for 84 bytes. The bytes are copied in host order, so this expects a little-endian
    // machine. Text starting with "solid" is taken as ASCII and keeps -1.
    uint32_t n;
    std::memcpy(&n, text.data() + 80, 4);
    F = n;
  }
  // Either value may still be -1, which the caller must test before comparing.
  return {V, F};
}

// Each row names a model and either the counts it must convert to or the exact reason it must be
// refused. Counts are checked three ways: in the line the tool prints, in the mesh read back, and
// against what declaredCounts finds in the source file.
TEST(Convert, RealFilesConvertOrFailClearly) {
  if (!std::filesystem::is_directory(kModels)) GTEST_SKIP() << "assimp-testmodels is not installed";
  struct Row {
    const char* file;
    long V, F;            // when it converts
    const char* failure;  // else the reason after "INPUT: "
  };
  const Row rows[] = {
      {"PLY/Wuson.ply", 11184, 3732, nullptr},
      {"PLY/cube.ply", 8, 6, nullptr},
      {"PLY/cube_binary.ply", 8, 12, nullptr},
      {"PLY/cube_uv.ply", 24, 6, nullptr},
      {"PLY/float-color.ply", 3, 1, nullptr},
      {"PLY/points.ply", 4, 0, nullptr},
      // A binary point cloud whose body holds 3 vertices fewer than its header says.
      {"PLY/pond.0.ply", 0, 0,
       "element vertex: 70051 records of 31 bytes do not fit in the 2171512 bytes left in the file"},
      // Its vertex element declares the faces' list; there is no face element.
      {"PLY/issue623.ply", 0, 0, "line 14: vertex 0: expected the count of list vertex_indices"},
      {"OBJ/WusonOBJ.obj", 2117, 3732, nullptr},
      {"OBJ/box.obj", 8, 6, nullptr},
      {"OBJ/box_longline.obj", 8, 6, nullptr},
      {"OBJ/box_mat_with_spaces.obj", 8, 6, nullptr},
      {"OBJ/box_without_lineending.obj", 8, 6, nullptr},
      {"OBJ/concave_polygon.obj", 64, 1, nullptr},
      {"OBJ/cube_mtllib_after_g.obj", 8, 12, nullptr},
      {"OBJ/cube_usemtl.obj", 8, 12, nullptr},
      {"OBJ/cube_with_vertexcolors.obj", 8, 12, nullptr},
      {"OBJ/cube_with_vertexcolors_uni.obj", 8, 12, nullptr},
      {"OBJ/empty_mat.obj", 130, 256, nullptr},
      {"OBJ/multiple_spaces.obj", 4, 1, nullptr},
      // "3.1+e2" is no number (a reader that takes its leading "3.1" misreads it).
      {"OBJ/number_formats.obj", 0, 0, "line 11: expected a number for z, found \"3.1+e2\""},
      {"OBJ/point_cloud.obj", 3, 0, nullptr},
      {"OBJ/regr01.obj", 2108, 2710, nullptr},
      {"OBJ/regr_3429812.obj", 4, 3, nullptr},
      {"OBJ/space_in_material_name.obj", 64, 1, nullptr},
      {"OBJ/spider.obj", 762, 1368, nullptr},
      {"OBJ/testpoints.obj", 8, 0, nullptr},
      // Line elements draw nothing here: their vertices (and faces) are read.
      {"OBJ/testline.obj", 8, 0, nullptr},
      {"OBJ/testmixed.obj", 8, 6, nullptr},
      {"OBJ/box_UTF16BE.obj", 0, 0, "line 1: unknown statement \"???#?\""},
      {"OFF/Cube.off", 8, 6, nullptr},
      {"OFF/Wuson.off", 3205, 3732, nullptr},
      {"OFF/invalid.off", 0, 0, "line 7: face 1: corner 0 names vertex 20, but the file has 3 vertices"},
      // STL keeps no shared vertices: equal positions are merged.
      {"STL/3DSMaxExport.STL", 1042, 2000, nullptr},
      {"STL/Spider_ascii.stl", 722, 1368, nullptr},
      {"STL/Spider_binary.stl", 722, 1368, nullptr},
      {"STL/Wuson.stl", 2117, 3732, nullptr},
      {"STL/sphereWithHole.stl", 146, 285, nullptr},
      {"STL/triangle.stl", 3, 1, nullptr},
      {"STL/triangle_with_empty_solid.stl", 3, 1, nullptr},
      {"STL/triangle_with_two_solids.stl", 6, 2, nullptr},
      {"invalid/OutOfMemory.off", 0, 0, "line 2: the vertex count is out of range"},
      {"invalid/empty.obj", 0, 0, "the file is empty"},
      {"invalid/empty.off", 0, 0, "the file is empty"},
      {"invalid/empty.ply", 0, 0, "the file is empty"},
      {"invalid/malformed.obj", 0, 0, "line 28: face corner 0 names no vertex (indices start at 1)"},
      {"invalid/malformed2.obj", 8, 6, nullptr},  // its first face has no corners
  };
  // Every PLY, OBJ, OFF and STL file of the package has its row.
  size_t files = 0;
  // The walk compares the number of mesh files with the number of table rows. A model package with
  // a file more or fewer fails here, and the table then needs a matching change. Extensions are
  // lowered first so that names such as 3DSMaxExport.STL are counted.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kModels)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    files += ext == ".ply" || ext == ".obj" || ext == ".off" || ext == ".stl";
  }
  // EXPECT lets the rows below still run when the installed package has a different set of files.
  EXPECT_EQ(files, std::size(rows));
  TempDir dir;
  for (const Row& row : rows) {
    const std::string in = kModels + "/" + row.file, out = dir.file("out.ply");
    SCOPED_TRACE(row.file);
    // All rows share one output path. Without this removal the file of an earlier success would
    // make a later failing row look as if it had written output, or be read back in place of a
    // missing result. Removing an absent file is not an error.
    std::filesystem::remove(out);
    const Outcome r = convert(dir, {in, out});
    EXPECT_EQ(r.out, "");
    // In these rows V and F are unused zeros. The message must match in full, and the output must
    // not exist even as a partial file.
    if (row.failure) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "facetrix-convert failed!: " + in + ": " + row.failure + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    // ASSERT leaves the whole test, not just this row, because the steps below would read an
    // output that was not written.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, countsLine(out, size_t(row.V), size_t(row.F), 0));
    const CMesh mesh = readBack(out);
    EXPECT_EQ(long(mesh.vertices.size()), row.V);
    EXPECT_EQ(long(mesh.faces.size()), row.F);
    // What the file itself says, where it says it.
    const auto declared = declaredCounts(in);
    const std::string ext = in.substr(in.rfind('.') + 1);
    // An STL stores three corners per triangle and no vertex count, so the row's number is the
    // count after merging: Spider_binary.stl has 1368 triangles, thus 4104 corners, but 722
    // vertices. This ext keeps its case, hence the two spellings.
    if (declared.first >= 0 && ext != "stl" && ext != "STL") {
      EXPECT_EQ(declared.first, row.V);
    }
    // A face count of -1, as for an ASCII STL, means there is nothing to compare.
    if (declared.second >= 0) {
      EXPECT_EQ(declared.second, row.F);
    }
  }
}

// Bytes of a value in big- or little-endian order.
template <typename T>
std::string bytes(T value, bool big) {
  // The size of T decides how many bytes are written, so the casts at the call sites are part of
  // the file layout. The copy is in host order and is reversed for big-endian, which assumes a
  // little-endian host: uint32_t 1 gives 01 00 00 00, and 00 00 00 01 when big is true.
  std::string b(sizeof value, '\0');
  std::memcpy(b.data(), &value, sizeof value);
  if (big) std::reverse(b.begin(), b.end());
  return b;
}

// Four vertices, a triangle and a quad, in the layouts other tools write.
const std::vector<std::vector<float>> kPoints = {{0, 0, 0}, {1.5f, 0, 0}, {1.5f, 2.25f, 0}, {0, 2.25f, -0.5f}};
// The quad shares the sides 0-1 and 2-0 with the triangle, so the two faces have 3 + 4 - 2 = 5
// distinct edges, which the --edges check below relies on.
const std::vector<std::vector<uint32_t>> kFaces = {{0, 1, 2}, {0, 2, 3, 1}};

// The layout is full of data the converter must step over by its exact size: nx and red after each
// position, flags after each list, and a whole material element at the end. A vertex record takes
// 3 * 8 + 4 + 1 = 29 bytes; the faces take 1 + 3 * 4 + 4 = 17 and 1 + 4 * 4 + 4 = 21.
std::string binaryPly(bool big) {
  std::string text = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                     " 1.0\ncomment written by hand\nobj_info a binary fixture\n"
                     "element vertex 4\nproperty double x\nproperty double y\nproperty double z\n"
                     "property float nx\nproperty uchar red\n"
                     "element face 2\nproperty list uchar uint vertex_indices\nproperty int flags\n"
                     "element material 1\nproperty float shininess\nend_header\n";
  for (const auto& p : kPoints) {
    for (float c : p) text += bytes(double(c), big);
    text += bytes(0.25f, big) + bytes(uint8_t(200), big);
  }
  for (const auto& f : kFaces) {
    // The count is one byte, as the header's "list uchar uint" says, and each index is four. Since
    // flags follows the list, a misread count or index width would shift the start of the next
    // face.
    text += bytes(uint8_t(f.size()), big);
    for (uint32_t k : f) text += bytes(k, big);
    text += bytes(int32_t(-7), big);
  }
  // The single shininess value closes the body, so the file ends exactly where its header says.
  return text + bytes(3.5f, big);
}

TEST(Convert, EveryLayoutGivesTheSameRecords) {
  TempDir dir;
  // Here nx comes before x, so columns must be found by property name: the line "1 1.5 0 0 9"
  // means nx = 1 and x = 1.5. The list is also called vertex_index, where the binary fixture says
  // vertex_indices.
  const std::string asciiPly =
      "ply\nformat ascii 1.0\ncomment properties in another order, with extras\n"
      "element vertex 4\nproperty float nx\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nelement face 2\nproperty list int int vertex_index\nproperty float quality\n"
      "element edge 1\nproperty int vertex1\nproperty int vertex2\nend_header\n"
      "1 0 0 0 9\n1 1.5 0 0 9\n1 1.5 2.25 0 9\n1 0 2.25 -0.5 9\n3 0 1 2 0.5\n4 0 2 3 1 0.5\n0 1\n";
  // The second face counts back from the latest vertex. With four vertices read, -4, -2, -1 and -3
  // become 0, 2, 3 and 1, the same quad as in kFaces. The corner forms v/vt/vn and v//vn both
  // occur, and only the first number matters to the result.
  const std::string obj =
      "# groups, materials, texture and normal indices, negative indices\nmtllib none.mtl\n"
      "o fixture\nv 0 0 0\nv 1.5 0 0\nv 1.5 2.25 0\nv 0 2.25 -0.5\nvt 0 0\nvt 1 0\nvn 0 0 1\n"
      "g first\nusemtl red\nf 1/1/1 2/2/1 3/1/1\ng second\ns 1\nf -4//1 -2//1 -1//1 -3//1\n";
  const std::string off = "OFF\n# a comment\n4 2 0\n0 0 0\n1.5 0 0\n1.5 2.25 0\n0 2.25 -0.5\n3 0 1 2\n4 0 2 3 1\n";
  // A PLY edge element is kept; the other formats hold no edges.
  const std::vector<std::pair<int32_t, int32_t>> none, fileEdge = {{0, 1}};
  // The edges member is a reference, so none and fileEdge must outlive this table. The names
  // little.PLY and mesh.Off also require that the extension is matched without regard to case.
  const struct {
    const char* name;
    std::string text;
    const std::vector<std::pair<int32_t, int32_t>>& edges;
  } files[] = {
      {"ascii.ply", asciiPly, fileEdge}, {"big.ply", binaryPly(true), none}, {"little.PLY", binaryPly(false), none},
      {"mesh.obj", obj, none},           {"mesh.Off", off, none},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string in = dir.write(file.name, file.text), out = dir.file("out.ply");
    const Outcome r = convert(dir, {in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, countsLine(out, 4, 2, file.edges.size()));
    const CMesh mesh = readBack(out);
    EXPECT_EQ(points(mesh), kPoints);
    EXPECT_EQ(faceLists(mesh), kFaces);
    EXPECT_EQ(edgeList(mesh), file.edges);
    // --edges replaces the file's edges with the faces' own.
    const Outcome withEdges = convert(dir, {in, out, "--edges", "all"});
    ASSERT_EQ(withEdges.status, 0) << withEdges.err;
    // Edges appear in face order, in the direction first met. The triangle gives 0-1, 1-2 and 2-0;
    // the quad's 0-2 and 1-0 are those same edges reversed, so it adds just 2-3 and 3-1. The ascii
    // file's own edge 0-1 is not listed a second time.
    EXPECT_EQ(edgeList(readBack(out)),
              (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 1}}));
  }
}

// The same two triangles (sharing an edge) as ASCII and binary STL: equal
// corners merge into one vertex each, in order of first appearance.
TEST(Convert, AsciiAndBinaryStlGiveTheSameRecords) {
  const float tri[2][3][3] = {{{0, 0, 1}, {2, 0, 1}, {0, 3, 1}}, {{2, 0, 1}, {2, 3, 1}, {0, 3, 1}}};
  std::string ascii = "solid pair\n";
  // Eighty spaces fill the binary header, which therefore does not begin with "solid" as an ASCII
  // file would.
  std::string binary(80, ' ');
  binary += bytes(uint32_t(2), false);
  for (const auto& t : tri) {
    ascii += " facet normal 0 0 1\n  outer loop\n";
    // The facet normal comes first in a binary record, three floats before the nine of the
    // corners.
    binary += bytes(0.0f, false) + bytes(0.0f, false) + bytes(1.0f, false);
    for (const auto& p : t) {
      std::ostringstream line;
      line << "   vertex " << p[0] << " " << p[1] << " " << p[2] << "\n";
      ascii += line.str();
      for (float c : p) binary += bytes(c, false);
    }
    ascii += "  endloop\n endfacet\n";
    // Two attribute bytes end each record, making it 12 * 4 + 2 = 50 bytes and the file 80 + 4 + 2
    // * 50 = 184. Leaving them out would misplace the second triangle.
    binary += std::string(2, '\0');
  }
  ascii += "endsolid pair\n";
  TempDir dir;
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"ascii.stl", ascii}, {"binary.STL", binary}}) {
    SCOPED_TRACE(name);
    const std::string out = dir.file(name + ".ply");
    const Outcome r = convert(dir, {dir.write(name, text), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const CMesh mesh = readBack(out);
    // Six corners become four vertices. The first triangle creates 0, 1 and 2; in the second, (2,
    // 0, 1) is found as 1, (2, 3, 1) is new and becomes 3, and (0, 3, 1) is found as 2, giving the
    // face 1 3 2.
    EXPECT_EQ(points(mesh), (std::vector<std::vector<float>>{{0, 0, 1}, {2, 0, 1}, {0, 3, 1}, {2, 3, 1}}));
    EXPECT_EQ(faceLists(mesh), (std::vector<std::vector<uint32_t>>{{0, 1, 2}, {1, 3, 2}}));
  }
}

// A mesh in the dialect, written by this test in other layouts, converts
// back to the same records, and facetrix prints the same ID map for both.
TEST(Convert, RoundTripKeepsTheIdMap) {
  TempDir dir;
  CMesh original;
  ASSERT_TRUE(original.readPLY(FACETRIX_EXAMPLES "/cube.ply"));
  original.edges.clear();  // the other formats hold no edges
  const std::string dialect = dir.file("dialect.ply");
  ASSERT_TRUE(original.writePLY(dialect.c_str()));
  original = readBack(dialect);  // coordinates as six digits give them

  std::ostringstream obj, off, ply;
  // Nine significant digits are enough to restore any float exactly. The stream default of six
  // could change a coordinate, and points() is compared without tolerance.
  obj.precision(9);
  off.precision(9);
  off << "OFF\n" << original.vertices.size() << " " << original.faces.size() << " 0\n";
  // The one-byte corner count declared here limits a face to 255 corners, and the casts in the
  // loops below must match these declared types.
  std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                       std::to_string(original.vertices.size()) +
                       "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                       std::to_string(original.faces.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const CVertex& v : original.vertices) {
    obj << "v " << v.x << " " << v.y << " " << v.z << "\n";
    off << v.x << " " << v.y << " " << v.z << "\n";
    binary += bytes(v.x, false) + bytes(v.y, false) + bytes(v.z, false);
  }
  for (const CFace& f : original.faces) {
    obj << "f";
    off << f.vertex_index.size();
    binary += bytes(uint8_t(f.vertex_index.size()), false);
    for (uint32_t k : f.vertex_index) {
      // OBJ indices start at 1, while OFF and PLY indices start at 0.
      obj << " " << k + 1;
      off << " " << k;
      binary += bytes(int32_t(k), false);
    }
    obj << "\n";
    off << "\n";
  }
  // The reference ID map comes from the mesh already in the dialect. Each converted copy is
  // rendered with the same camera and must print the same text.
  const Outcome want = run(dir, {dialect, FACETRIX_EXAMPLES "/cube-camera.txt"});
  ASSERT_EQ(want.status, 0);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"cube.obj", obj.str()},
                                   {"cube.off", off.str()},
                                   {"cube-binary.ply", binary}}) {
    SCOPED_TRACE(name);
    const std::string out = dir.file(name + ".ply");
    const Outcome r = convert(dir, {dir.write(name, text), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const CMesh mesh = readBack(out);
    EXPECT_EQ(points(mesh), points(original));
    EXPECT_EQ(faceLists(mesh), faceLists(original));
    const Outcome got = run(dir, {out, FACETRIX_EXAMPLES "/cube-camera.txt"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, want.out);
  }
}

TEST(Convert, EdgeListsOfAClosedAndAnOpenMesh) {
  TempDir dir;
  // Six quads have 24 sides, and in a closed cube each edge belongs to two faces, so "all" gives
  // 12 edges and "boundary" gives none.
  const std::string cube = dir.write("cube.off",
                                     "OFF\n8 6 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
                                     "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n");
  // Two quads side by side have eight sides and share the edge between vertices 1 and 4, counted
  // from 0. So "all" lists seven edges and "boundary" the same list without 1-4, six in all.
  const std::string strip = dir.write("strip.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 0 1 0\nv 1 1 0\nv 2 1 0\n"
                                                   "f 1 2 5 4\nf 2 3 6 5\n");
  using Edges = std::vector<std::pair<int32_t, int32_t>>;
  const struct {
    std::string in, which;
    Edges edges;
  } cases[] = {
      {cube, "all", {{0, 3}, {3, 2}, {2, 1}, {1, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {1, 5}, {4, 0}, {2, 6}, {3, 7}}},
      {cube, "boundary", {}},
      {strip, "all", {{0, 1}, {1, 4}, {4, 3}, {3, 0}, {1, 2}, {2, 5}, {5, 4}}},
      {strip, "boundary", {{0, 1}, {4, 3}, {3, 0}, {1, 2}, {2, 5}, {5, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " --edges " + c.which);
    const std::string out = dir.file("edges.ply");
    const Outcome r = convert(dir, {c.in, out, "--edges", c.which});
    ASSERT_EQ(r.status, 0) << r.err;
    const CMesh mesh = readBack(out);
    EXPECT_EQ(edgeList(mesh), c.edges);
    EXPECT_EQ(r.err, countsLine(out, mesh.vertices.size(), mesh.faces.size(), c.edges.size()));
  }
}

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The option may come before, between or after the two file names, and
// --edges=VALUE is --edges VALUE: the same line, the same bytes written.
TEST(Convert, TheOptionGoesAnywhereOnTheLine) {
  TempDir dir;
  const std::string in = dir.write("strip.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 0 1 0\nv 1 1 0\nv 2 1 0\n"
                                                "f 1 2 5 4\nf 2 3 6 5\n");
  const std::string out = dir.file("out.ply");
  const Outcome canonical = convert(dir, {in, out, "--edges", "boundary"});
  ASSERT_EQ(canonical.status, 0) << canonical.err;
  EXPECT_EQ(canonical.err, countsLine(out, 6, 2, 6));
  const std::string want = readFile(out);
  const std::vector<std::vector<std::string>> lines = {
      {"--edges", "boundary", in, out}, {in, "--edges", "boundary", out}, {"--edges=boundary", in, out},
      {in, out, "--edges=boundary"}, {"--edges", "boundary", "--", in, out}};
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    std::filesystem::remove(out);
    const Outcome r = convert(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, canonical.err);
    EXPECT_EQ(readFile(out), want);
  }
}

TEST(Convert, HelpAndVersionGoToStandardOutput) {
  TempDir dir;
  const std::string in = dir.write("m.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  const Outcome help = convert(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: facetrix-convert [OPTIONS] INPUT OUTPUT.ply\n"), std::string::npos) << help.out;
  for (const char* word : {"INPUT", "OUTPUT.ply", "--edges", "{all,boundary}", "--help", "--version"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // Wherever --help or --version stands, it is all the tool does.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {in, dir.file("o.ply"), "--help"},
                                                                {"--edges", "all", "--help", in}}) {
    const Outcome r = convert(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, help.out);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {in, dir.file("o.ply"), "--version"}}) {
    const Outcome r = convert(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("facetrix-convert ") + FACETRIX_VERSION + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.ply")));
}

// A wrong command line: exit 2, one line on standard error in the form all
// the tools share, naming what is wrong, and nothing written.
TEST(Convert, WrongCommandLinesAreUsageErrors) {
  TempDir dir;
  const std::string in = dir.write("m.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  const std::string o = dir.file("o.ply");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> named;  // what the line must say
  } cases[] = {
      {{}, {"INPUT is required"}},
      {{in}, {"OUTPUT.ply is required"}},
      {{"--edges", "all", in}, {"OUTPUT.ply is required"}},
      {{in, o, "x"}, {"not expected: x"}},
      {{in, o, "x", "y", "z"}, {"not expected", " x", " y", " z"}},
      {{in, o, "--faces", "all"}, {"--faces"}},
      {{"--faces", in, o}, {"--faces"}},
      {{"-e", in, o}, {"-e"}},
      {{in, o, "--edges"}, {"--edges"}},
      {{in, o, "--edges", "some"}, {"--edges: some"}},
      {{"--edges", "some", in, o}, {"--edges: some"}},
      {{in, o, "--edges="}, {"--edges"}},
      {{"--edges", "all", in, o, "--edges", "boundary"}, {"--edges"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome r = convert(dir, c.args);
    expectUsageError("facetrix-convert", r, c.named);
    // Only the input and the captured standard output and error.
    EXPECT_EQ(names(dir.path), (std::vector<std::string>{"m.off", "stderr", "stdout"}));
  }
}

// Hostile and broken input of every format, including files on which a
// careless reader crashes, reads out of bounds, runs for ever or exhausts
// memory: exit 1, one line saying where, and OUTPUT exactly as it was, with
// no file left beside it.
TEST(Convert, BadInputFailsInOneLineAndLeavesTheOutputAlone) {
  TempDir dir;
  // The output gets a folder of its own, while inputs are written one level up, so that counting
  // the files in this folder shows whether a failed run left something behind.
  const std::string outDir = dir.path + "/out";
  std::filesystem::create_directory(outDir);
  const std::string out = outDir + "/kept.ply";
  const std::string ply3 = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                           "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                           "0 0 0\n1 0 0\n0 1 0\n";
  // The last 30 bytes are the 4 of the material, the 21 of the quad and 5 of the triangle. That
  // leaves the triangle's count byte and 11 bytes where its three indices need 12, so the failure
  // is reported for face 0.
  const std::string cutBinary = binaryPly(false).substr(0, binaryPly(false).size() - 30);
  std::string negativeBinaryOff = "OFF BINARY\n" + bytes(int32_t(-1), true) + bytes(int32_t(-1), true) +
                                  bytes(int32_t(0), true);
  std::string nanStl(80, ' ');
  nanStl += bytes(uint32_t(1), false);
  // Twelve floats in record order: the normal (0, 0, 1), then the corners (0, 0, 0), (1, NaN, 0)
  // and (0, 1, 0). The bad value is thus y of corner 1, as the expected message says.
  for (float c : {0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, std::numeric_limits<float>::quiet_NaN(), 0.f, 0.f, 1.f, 0.f}) {
    nanStl += bytes(c, false);
  }
  // The complete file is 80 + 4 + 50 = 134 bytes. One row below reuses it with the count changed
  // to 0, which calls for 84 bytes and must be refused for the mismatch.
  nanStl += std::string(2, '\0');
  std::string nanPly = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                       "property float z\nend_header\n";
  for (float c : {0.f, std::numeric_limits<float>::infinity(), 5.f}) nanPly += bytes(c, false);
  struct Row {
    const char* name;
    std::string file, text;
    std::string why;  // after "INPUT: "
  };
  // The extension in the file name picks the format under test. Where an OFF message gives the
  // bytes left, the count begins with the newline ending the counts line: "\n0 0 0\n" is the 7
  // bytes of the two-billion-vertices row.
  const std::vector<Row> rows = {
      {"OFF: a letter for a vertex", "a.off", "COFF\n1 1 0\nx\n",
       "line 2: the header claims 1 vertices and 1 faces, more than the 3 bytes after it can hold"},
      {"OFF: a letter for a coordinate", "a2.off", "OFF\n1 0 0\n0 x 0\n", "line 3: vertex 0: expected y, found \"x\""},
      {"OFF: a face line past the vertices", "b.off", "COFF\n3 1 0\n0\n",
       "line 2: the header claims 3 vertices and 1 faces, more than the 3 bytes after it can hold"},
      {"OFF: a face of a billion corners", "c.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n1000000000 0 1 2\n",
       "line 6: face 0: corner count 1000000000 is beyond the end of the line"},
      {"OFF: two billion vertices", "d.off", "OFF\n2000000000 1 0\n0 0 0\n",
       "line 2: the header claims 2000000000 vertices and 1 faces, more than the 7 bytes after it can hold"},
      {"OFF: binary", "e.off", negativeBinaryOff, "line 1: binary OFF is not supported"},
      {"OFF: cut short", "f.off", "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n",
       "line 2: the header claims 4 vertices and 2 faces, more than the 19 bytes after it can hold"},
      {"OFF: a glued number", "g.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2x\n",
       "line 6: face 0: corner 2: expected a vertex index, found \"2x\""},
      {"PLY: a property before any element", "a.ply", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
       "line 3: a property before any element"},
      {"PLY: only an x", "b.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int x\nend_header\n1\n",
       "line 3: element vertex has no property y"},
      {"PLY: 1e11 records of nothing", "c.ply", "ply\nformat ascii 1.0\nelement junk 100000000000\nend_header\n",
       "the file holds no vertices"},
      {"PLY: 2^40 vertices in a small binary file", "d.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1099511627776\nproperty float x\nproperty float y\n"
       "property float z\nend_header\n" + std::string(24, '\0'),
       "the file declares 1099511627776 vertices, more than a mesh can hold"},
      {"PLY: a list of a billion", "e.ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 1\nproperty list uint int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n1000000000 0 1 2\n",
       "line 13: face 0: the file ends where a vertex index should be"},
      {"PLY: index 99 of 3 vertices", "f.ply", ply3 + "3 0 1 99\n",
       "line 13: face 0: corner 2 names vertex 99, but the file has 3 vertices"},
      {"PLY: index -1", "g.ply", ply3 + "3 0 1 -1\n", "line 13: face 0: corner 2 names vertex -1, but the file has 3 vertices"},
      {"PLY: binary cut short", "h.ply", cutBinary, "face 0: the 3 items of list vertex_indices run past the end of the file"},
      {"PLY: an infinite binary coordinate", "i.ply", nanPly, "vertex 0: y is not finite"},
      {"OBJ: index 0", "a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n",
       "line 4: face corner 0 names no vertex (indices start at 1)"},
      {"OBJ: index past the vertices", "b.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n",
       "line 4: face corner 4 names no vertex (the file has 3 vertices)"},
      {"OBJ: relative indices before their vertices", "c.obj", "f -1 -2 -3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n",
       "line 1: face corner -1 names no vertex (the file has 0 vertices so far)"},
      {"OBJ: an index of 10^20", "d.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 100000000000000000000\n",
       "line 4: face corner 100000000000000000000 is out of range (an index is at most 2147483647 either way)"},
      {"STL: short garbage", "a.stl", "abc", "line 1: not an STL file: no solid ... endsolid"},
      {"STL: ASCII garbage", "b.stl", "solid x\n garbage\n", "line 2: ends early: expected endsolid"},
      {"STL: a NaN corner", "c.stl", nanStl, "triangle 0, corner 1: y is not finite"},
      {"STL: a count smaller than the file", "d.stl", nanStl.substr(0, 80) + bytes(uint32_t(0), false) + nanStl.substr(84),
       "byte 80: the triangle count 0 needs a file of 84 bytes, this one has 134"},
      {"unknown extension", "mesh.xyz", "v 0 0 0\n", "unknown extension \".xyz\" (expected .ply, .obj, .off or .stl)"},
      {"no extension", "mesh", "v 0 0 0\n", "no extension (expected .ply, .obj, .off or .stl)"},
  };
  // Checks both halves of the promise about the output: its content is still the text written
  // before the run, and it is the sole regular file in its folder.
  auto untouched = [&](const std::string& name) {
    EXPECT_EQ(readFile(out), "kept\n") << name;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outDir)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << name << ": a file was left beside the output";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rewritten before each run, so a row that damages the output does not make the rows after it
    // fail as well.
    dir.write("out/kept.ply", "kept\n");
    const std::string in = dir.write(row.file, row.text);
    const Outcome r = convert(dir, {in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string start = "facetrix-convert failed!: " + in + ": ";
    // Comparing the whole of stderr also proves that nothing beyond the one line was printed.
    EXPECT_EQ(r.err, start + row.why + "\n");
    untouched(row.name);
  }

  // Files that cannot be read, and outputs that cannot be written.
  const std::string good = dir.write("good.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  // In these cases the message names the input first and, when writing is what fails, the output
  // after it, followed by the system's reason.
  const struct {
    const char* name;
    std::string in, output, message;
  } paths[] = {
      {"missing input", dir.file("none.ply"), out,
       "facetrix-convert failed!: " + dir.file("none.ply") + ": cannot open: No such file or directory\n"},
      {"input is a directory", outDir + ".ply", out,
       "facetrix-convert failed!: " + outDir + ".ply: cannot read: Is a directory\n"},
      {"output folder missing", good, dir.file("none/out.ply"),
       "facetrix-convert failed!: " + good + ": " + dir.file("none/out.ply") +
           ": cannot create a file beside it: No such file or directory\n"},
      {"output is a directory", good, outDir,
       "facetrix-convert failed!: " + good + ": " + outDir + ": cannot replace: Is a directory\n"},
  };
  // This directory ends in .ply so that its name passes the extension check and the failure comes
  // from reading it. It has to exist before the loop, since the table holds just its path.
  std::filesystem::create_directory(outDir + ".ply");
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    dir.write("out/kept.ply", "kept\n");
    const Outcome r = convert(dir, {p.in, p.output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, p.message);
    untouched(p.name);
  }
}

}  // namespace
