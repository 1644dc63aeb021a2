// The PLY reader: the same mesh written in every layout other tools use
// reads to the records CGAL's reader gives (or, where CGAL cannot read the
// layout, to the records of one it can); assimp's real PLY files; parallel
// reading against one thread; and broken files, each one line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Differential.h"
#include "ForeignFormats.h"
#include "MeshFormats.h"
#include "MeshGenerator.h"
#include "ParallelRead.h"
#include "TestFiles.h"

namespace {

// The directory that the test of assimp's files reads from. That test skips itself where the
// directory is missing, so a machine without the models still passes.
const std::string kModels = "/usr/share/assimp/models";

// Five vertices, a triangle, a quad and a pentagon (corners in varied
// order), coordinates that are not round in binary.
CMesh smallMesh() {
  CMesh m;
  // 0.1f, 0.3f, 0.7f, 3.1f and 1e-3f have no exact binary value, so a reader that rounds
  // differently in its last bit gives other records. The negative z values matter to the integer
  // layouts further down, which have to shift them before storing them in a uchar.
  m.vertices = {{0, 0, 0}, {1.5f, 0.1f, 0}, {1.5f, 2.25f, -0.3f}, {0, 2.25f, -0.5f}, {0.7f, 3.1f, 1e-3f}};
  // Three faces with 3, 4 and 5 corners give face records of three lengths, so a reader cannot
  // find the second or third by multiplying a fixed size.
  m.faces = {CFace{{0, 1, 2}}, CFace{{0, 2, 3, 1}}, CFace{{4, 3, 2, 1, 0}}};
  return m;
}

// A layout described by its header lines: the vertex element's properties
// (x y z among others), the face element's, and the order of the
// elements; the body is written to match, in ASCII or binary.
struct Scalar {
  std::string type;  // PLY type name
  std::string name;  // x, y, z or anything else
};

// The defaults are the plain layout: little endian, three floats, and a uchar count with int
// indices. Tests copy it and change only the fields they are about. The type names go into the
// header as they stand and also choose how the body is written, so header and body cannot disagree
// on a type.
struct Layout {
  // Goes into the header's format line as it is. The writer knows "ascii" and "binary_big_endian"
  // by name and writes any other value as little endian bytes.
  std::string format = "binary_little_endian";
  std::vector<Scalar> vertex = {{"float", "x"}, {"float", "y"}, {"float", "z"}};
  std::string countType = "uchar", indexType = "int", listName = "vertex_indices";
  // Scalars in each face record, written on either side of the corner list. Those after the list
  // start at an offset that depends on the corner count.
  std::vector<Scalar> faceBefore, faceAfter;
  bool facesFirst = false;   // the face element before the vertex element
  bool extraElement = false; // an element the mesh does not use, first
  bool edges = false;        // an edge element after the faces
};

// Appends one value as a T, either as text with a space after it or as raw bytes in the chosen
// byte order. The value must lie in T's range, because a double outside it has no defined
// conversion; a fraction given for an integer type is cut off, so 0.5 becomes 0.
template <typename T>
void putAs(std::string& out, double value, bool big, bool ascii) {
  if (ascii) {
    char text[40];
    if (std::is_floating_point<T>::value) {
      // The cast to T comes first, so the text shows what T really holds. 17 significant digits
      // bring back the same float or double: 0.1f is printed as 0.10000000149011612, which reads
      // back to the same bits.
      std::snprintf(text, sizeof text, "%.17g ", static_cast<double>(static_cast<T>(value)));
    } else {
      // Printing through long long makes the one-byte types come out as numbers and not as
      // characters.
      std::snprintf(text, sizeof text, "%lld ", static_cast<long long>(value));
    }
    out += text;
    return;
  }
  foreign::put(out, static_cast<T>(value), big);
}

// Picks the C++ type for a PLY type name, taking both the old spellings (uchar) and the sized ones
// (uint8). Any name not listed is written as a double, 8 bytes in binary, so a new type name needs
// its own line here.
void putTyped(std::string& out, const std::string& type, double value, bool big, bool ascii) {
  if (type == "char" || type == "int8") return putAs<int8_t>(out, value, big, ascii);
  if (type == "uchar" || type == "uint8") return putAs<uint8_t>(out, value, big, ascii);
  if (type == "short" || type == "int16") return putAs<int16_t>(out, value, big, ascii);
  if (type == "ushort" || type == "uint16") return putAs<uint16_t>(out, value, big, ascii);
  if (type == "int" || type == "int32") return putAs<int32_t>(out, value, big, ascii);
  if (type == "uint" || type == "uint32") return putAs<uint32_t>(out, value, big, ascii);
  if (type == "float" || type == "float32") return putAs<float>(out, value, big, ascii);
  return putAs<double>(out, value, big, ascii);
}

// Builds each element's header and body in separate strings and joins them only at the end, so one
// writer serves every element order. Within an element, the order of the property lines must be
// the order in which the values are put, since a PLY body carries no names to tell them apart.
std::string writeLayout(const CMesh& mesh, const Layout& l) {
  const bool ascii = l.format == "ascii", big = l.format == "binary_big_endian";
  // The comment and obj_info lines stand in every header written here, so each layout also checks
  // that the reader passes over them.
  std::string head = "ply\nformat " + l.format + " 1.0\ncomment a layout of the test's\nobj_info generated\n";
  std::string vertexHead = "element vertex " + std::to_string(mesh.vertices.size()) + "\n";
  for (const Scalar& s : l.vertex) vertexHead += "property " + s.type + " " + s.name + "\n";
  std::string faceHead = "element face " + std::to_string(mesh.faces.size()) + "\n";
  for (const Scalar& s : l.faceBefore) faceHead += "property " + s.type + " " + s.name + "\n";
  faceHead += "property list " + l.countType + " " + l.indexType + " " + l.listName + "\n";
  for (const Scalar& s : l.faceAfter) faceHead += "property " + s.type + " " + s.name + "\n";
  std::string vertexBody, faceBody, extraBody, edgeBody;
  for (size_t k = 0; k < mesh.vertices.size(); ++k) {
    const CVertex& v = mesh.vertices[k];
    for (const Scalar& s : l.vertex) {
      // Properties other than x, y and z get k % 7, a small whole number that fits every type. It
      // changes from vertex to vertex, so taking a neighbouring property for a coordinate shows up
      // as a wrong record.
      const double value = s.name == "x" ? v.x : s.name == "y" ? v.y : s.name == "z" ? v.z : double(k % 7);
      putTyped(vertexBody, s.type, value, big, ascii);
    }
    if (ascii) vertexBody += "\n";
  }
  for (const CFace& f : mesh.faces) {
    for (const Scalar& s : l.faceBefore) putTyped(faceBody, s.type, 3, big, ascii);
    // The count is written in its own type, which may differ from the type of the indices that
    // follow it. A triangle in the default layout takes 1 + 3 * 4 = 13 bytes.
    putTyped(faceBody, l.countType, double(f.vertex_index.size()), big, ascii);
    for (uint32_t i : f.vertex_index) putTyped(faceBody, l.indexType, i, big, ascii);
    // For an integer property the 0.5 is cut to 0; a float keeps it.
    for (const Scalar& s : l.faceAfter) putTyped(faceBody, s.type, 0.5, big, ascii);
    if (ascii) faceBody += "\n";
  }
  std::string extraHead, edgeHead;
  // The two material records differ in length: record m holds a float, a count of m + 1 and that
  // many floats, so 4 + 1 + 4 = 9 bytes and then 4 + 1 + 8 = 13 in binary. To get past this
  // element the reader has to walk its lists, as no single record size would lead to the next
  // element.
  if (l.extraElement) {
    extraHead = "element material 2\nproperty float shininess\nproperty list uchar float weights\n";
    for (int m = 0; m < 2; ++m) {
      putTyped(extraBody, "float", 0.25 * m, big, ascii);
      putTyped(extraBody, "uchar", m + 1, big, ascii);
      for (int w = 0; w <= m; ++w) putTyped(extraBody, "float", w, big, ascii);
      if (ascii) extraBody += "\n";
    }
  }
  // A uchar stands before the two ends, so in binary they lie at offsets 1 and 5 of a 9-byte
  // record, and the ends themselves are of different types, int and uint.
  if (l.edges) {
    edgeHead = "element edge " + std::to_string(mesh.edges.size()) +
               "\nproperty uchar red\nproperty int vertex1\nproperty uint vertex2\n";
    for (const CEdge& e : mesh.edges) {
      putTyped(edgeBody, "uchar", 9, big, ascii);
      putTyped(edgeBody, "int", e.vertex1, big, ascii);
      putTyped(edgeBody, "uint", e.vertex2, big, ascii);
      if (ascii) edgeBody += "\n";
    }
  }
  std::string out = head + extraHead;
  // This choice and the one for the bodies below must go the same way, because a reader takes the
  // elements in the order the header lists them. With the faces first, corners are read before the
  // vertices they name, and only the header's count can tell whether they are in range.
  out += l.facesFirst ? faceHead + vertexHead : vertexHead + faceHead;
  out += edgeHead + "end_header\n" + extraBody;
  out += l.facesFirst ? faceBody + vertexBody : vertexBody + faceBody;
  return out + edgeBody;
}

// Parses bytes held in memory. A failure is recorded with the reader's message but does not stop
// the test, so the caller then compares whatever the mesh holds.
CMesh parsed(const std::string& bytes, std::string* why = nullptr) {
  CMesh mesh;
  std::string error;
  const bool ok = parsePLY(bytes.data(), bytes.data() + bytes.size(), mesh, error);
  EXPECT_TRUE(ok) << error;
  if (why) *why = error;
  return mesh;
}

// Layouts that CGAL reads: each must give CGAL's records exactly.
TEST(PlyReader, LayoutsCgalReadsGiveItsRecords) {
  std::vector<std::pair<std::string, Layout>> layouts;
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    Layout plain;
    plain.format = format;
    layouts.emplace_back(std::string(format) + " plain", plain);
    Layout extras = plain;
    // The coordinates are not neighbours here. In binary x lies at offset 4, y at 9 and z at 13 of
    // a 22-byte record, so y and z are also unaligned.
    extras.vertex = {{"float", "nx"}, {"float", "x"}, {"uchar", "red"}, {"float", "y"},
                     {"float", "z"},  {"float", "ny"}, {"uchar", "green"}};
    extras.indexType = "uint";
    layouts.emplace_back(std::string(format) + " extras around x y z, uint indices", extras);
    Layout doubles = plain;
    doubles.vertex = {{"double", "x"}, {"double", "y"}, {"double", "z"}, {"double", "quality"}};
    // The other common name of the corner list, which the reader must accept as well as
    // vertex_indices.
    doubles.listName = "vertex_index";
    layouts.emplace_back(std::string(format) + " doubles, vertex_index", doubles);
    // A face record is then an int, an int count, the corners, a float and a uchar: 25 bytes for
    // the triangle, 29 for the quad and 33 for the pentagon.
    Layout faceProps = plain;
    faceProps.faceBefore = {{"int", "flags"}};
    faceProps.faceAfter = {{"float", "quality"}, {"uchar", "red"}};
    faceProps.countType = "int";
    layouts.emplace_back(std::string(format) + " face properties before and after the list", faceProps);
    // Changes the order of the elements and uses the sized type names. The material element comes
    // first, so its lists must be passed before the faces can be found.
    Layout order = plain;
    order.facesFirst = true;
    order.extraElement = true;
    order.vertex = {{"float32", "x"}, {"float32", "y"}, {"float32", "z"}};
    order.countType = "uint8";
    order.indexType = "int32";
    layouts.emplace_back(std::string(format) + " faces first, an extra element, other spellings", order);
  }
  TempDir dir;
  const CMesh mesh = smallMesh();
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(layouts[i].first);
    const std::string path = dir.write("layout" + std::to_string(i) + ".ply", writeLayout(mesh, layouts[i].second));
    expectSameAsCgal(path);
    CMesh native;
    std::string error;
    ASSERT_TRUE(readMesh(path, native, &error)) << error;
    // Comparing with the mesh that was written, and not only with CGAL, catches a mistake that
    // both readers would share.
    EXPECT_TRUE(sameRecords(native, mesh));
  }
  // The benchmark's layout of reconstruction tools, on a torus.
  const CMesh torus = makeTorus(30, 20, true, 0);
  // The flavours share one file name, which works because each file is compared before the next
  // one is written.
  for (PlyFlavour flavour : {PlyFlavour::kAscii, PlyFlavour::kLittle, PlyFlavour::kBig}) {
    expectSameAsCgal(dir.write("torus.ply", plyWithExtras(torus, flavour)));
  }
}

// Layouts CGAL refuses or misreads: list counts and indices of other
// integer types, integer coordinates, an edge element. Each reads to the
// records of the plain layout.
TEST(PlyReader, LayoutsBeyondCgalReadTheSameMesh) {
  CMesh mesh = smallMesh();
  mesh.edges = {CEdge{0, 4}, CEdge{3, 1}};
  std::vector<std::pair<std::string, Layout>> layouts;
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    // Both signs and both widths below 32 bits, with uint16 and int8 as second spellings of ushort
    // and char. The indices go no higher than 4, so they fit in all of them.
    for (const char* index : {"uchar", "char", "ushort", "short", "uint16", "int8"}) {
      Layout l;
      l.format = format;
      l.indexType = index;
      l.countType = "ushort";
      l.edges = true;
      layouts.emplace_back(std::string(format) + " " + index + " indices", l);
    }
    Layout ints;
    ints.format = format;
    ints.edges = true;
    // Three integer types of different widths make a 7-byte record in binary. The word "integer"
    // in this layout's name is what the loop below looks for when it picks the expected mesh.
    ints.vertex = {{"short", "x"}, {"int", "y"}, {"uchar", "z"}};
    layouts.emplace_back(std::string(format) + " integer coordinates", ints);
  }
  CMesh whole = mesh;
  // Integer properties can hold only whole numbers, so the expected mesh is made whole before it
  // is written. The 3 added to z keeps it from going negative, as z is stored in a uchar: -0.5
  // gives 2, -0.3 gives 2.4 and so 2, and 0 gives 3. Faces and edges stay as they were.
  for (CVertex& v : whole.vertices) v = CVertex{std::round(v.x * 2), std::round(v.y * 2), std::round(v.z * 2 + 3)};
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(layouts[i].first);
    const bool integer = layouts[i].first.find("integer") != std::string::npos;
    const CMesh& expected = integer ? whole : mesh;
    // Goes straight to the parser without a file or CGAL. The mesh that was written is the
    // reference.
    const CMesh read = parsed(writeLayout(expected, layouts[i].second));
    EXPECT_TRUE(sameRecords(read, expected));
  }
}

TEST(PlyReader, AssimpModelsReadAsCgalDoesOrFailClearly) {
  if (!std::filesystem::is_directory(kModels)) GTEST_SKIP() << "assimp-testmodels is not installed";
  // A row without a failure must read as CGAL reads it; a row with one must fail in both readers,
  // and the text is the native reader's message without the path. In the pond row, 70051 records
  // of 31 bytes need 2171581 bytes, 69 more than the 2171512 left, so the last three vertices are
  // not whole.
  const struct {
    const char* file;
    const char* failure;  // the native reader's, where CGAL fails too
  } rows[] = {
      {"PLY/Wuson.ply", nullptr},
      {"PLY/cube.ply", nullptr},
      {"PLY/cube_binary.ply", nullptr},
      {"PLY/cube_uv.ply", nullptr},
      {"PLY/float-color.ply", nullptr},
      {"PLY/points.ply", nullptr},
      // A point cloud whose body holds 3 vertices fewer than its header says.
      {"PLY/pond.0.ply", "element vertex: 70051 records of 31 bytes do not fit in the 2171512 bytes left in the file"},
      // The vertex element declares the faces' list, which its records lack.
      {"PLY/issue623.ply", "line 14: vertex 0: expected the count of list vertex_indices"},
      {"invalid/empty.ply", "the file is empty"},
  };
  for (const auto& row : rows) {
    const std::string path = kModels + "/" + row.file;
    SCOPED_TRACE(row.file);
    if (!row.failure) {
      expectSameAsCgal(path);
      continue;
    }
    const BothReads r = readBothWays(path);
    EXPECT_FALSE(r.cgalRead);
    EXPECT_FALSE(r.nativeRead);
    EXPECT_EQ(r.nativeError, path + ": " + row.failure);
  }
}

// A mesh of a few MB in every flavour, and a small one with shares of a
// few bytes, read on one thread and on several: the same records; a file
// broken near its end: the same message.
TEST(PlyReader, ThreadsReadWhatOneThreadReads) {
  CMesh torus = makeTorus(300, 200, true, 7);
  // One longer face makes the face records uneven. Shares of the faces cannot then be placed by
  // multiplying a triangle's size, and every face after this one lies two indices further on.
  torus.faces[1000].vertex_index = {5, 6, 7, 8, 9};  // a polygon among the triangles
  CMesh small = smallMesh();
  small.edges = {CEdge{1, 2}};
  struct Case {
    std::string name, bytes;
    // The share size given to setReadChunkBytes before the read on several threads.
    size_t chunk;
    // What the count of parallel reads must show: one more when true, no change when false. False
    // is also right for a file that reads well but only on one thread.
    bool threads = true;  // the threads read it whole (else they leave it to one)
  };
  std::vector<Case> cases;
  for (PlyFlavour flavour : {PlyFlavour::kAscii, PlyFlavour::kLittle, PlyFlavour::kBig}) {
    const std::string name = flavour == PlyFlavour::kAscii ? "ascii" : flavour == PlyFlavour::kBig ? "big" : "little";
    cases.push_back({name + " torus", plyWithExtras(torus, flavour), 64 << 10});
    cases.push_back({name + " small", plyWithExtras(small, flavour), 7});
    Layout l;
    l.format = flavour == PlyFlavour::kAscii ? "ascii" : flavour == PlyFlavour::kBig ? "binary_big_endian"
                                                                                      : "binary_little_endian";
    l.faceAfter = {{"float", "quality"}};
    l.edges = true;
    // Shares of 5 bytes are smaller than a single 12-byte vertex record of this layout, so in
    // binary most share limits fall inside a record.
    cases.push_back({name + " lists and edges", writeLayout(small, l), 5});
  }
  // Broken: the last face names a vertex that is not there.
  std::string broken = plyWithExtras(torus, PlyFlavour::kLittle, true);
  // Steps back from the end over the edges, two 4-byte ends each, and then over one more index,
  // which lands on the last corner of the last face. It relies on the edges being the last thing
  // in the file with nothing after their ends.
  const size_t last = broken.size() - 4 * torus.edges.size() * 2 - 4;
  // 1073741824 is far past the torus's vertices and still positive when read as a signed int, so
  // it is wrong by its size and not by its sign.
  const uint32_t bad = 1u << 30;
  std::memcpy(&broken[last], &bad, 4);
  cases.push_back({"broken little", broken, 64 << 10, false});
  // ASCII whose records do not keep to one a line: the same records.
  std::string moved = plyWithExtras(torus, PlyFlavour::kAscii);
  // 11 is the length of "end_header\n", so body is the first byte after the header.
  const size_t body = moved.find("end_header\n") + 11;
  // Alternately turns a line end into a space and a space into a line end, about every 1000 bytes.
  // This joins two records on one line and then splits another over two, while the numbers and
  // their order stay the same.
  for (size_t at = body + 1000, n = 0; (at = moved.find(n % 2 ? ' ' : '\n', at)) != std::string::npos; at += 997, ++n) {
    moved[at] = n % 2 ? '\n' : ' ';
  }
  cases.push_back({"ascii, records across lines", moved, 64 << 10, false});
  std::string brokenAscii = plyWithExtras(torus, PlyFlavour::kAscii);
  // Puts a letter among the last numbers, so nearly the whole file is good before the error is
  // met.
  brokenAscii.insert(brokenAscii.size() - 10, " x");
  cases.push_back({"broken ascii", brokenAscii, 64 << 10, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMesh one, many;
    std::string oneWhy, manyWhy;
    // Reads each case twice from the same bytes, first on one thread as the reference and then on
    // up to six with the case's share size.
    setReadThreads(1);
    const bool oneOk = parsePLY(c.bytes.data(), c.bytes.data() + c.bytes.size(), one, oneWhy);
    setReadThreads(6);
    setReadChunkBytes(c.chunk);
    // The count runs on from case to case, so only its change across this one call says anything.
    const size_t before = parallelReads();
    const bool manyOk = parsePLY(c.bytes.data(), c.bytes.data() + c.bytes.size(), many, manyWhy);
    // The settings outlast the call, so they go back to 0 before the checks. Otherwise the next
    // case or test would start with this one's threads and share size.
    setReadThreads(0);
    setReadChunkBytes(0);
    // Without this check the test would prove little: a reader that left every file to one thread
    // would still give equal records.
    EXPECT_EQ(parallelReads(), before + (c.threads ? 1 : 0));
    // The case's name decides the outcome: those that begin with "broken" must fail and all others
    // must read. A new broken case needs that prefix.
    EXPECT_EQ(oneOk, c.name.rfind("broken", 0) != 0);
    EXPECT_EQ(oneOk, manyOk);
    // A thread that meets the error in its own share must still name the same place as a read from
    // the start, with the same element and record number.
    EXPECT_EQ(oneWhy, manyWhy);
    if (oneOk) {
      EXPECT_TRUE(sameRecords(one, many));
    }
  }
}

// Each broken file fails with one line saying where.
TEST(PlyReader, BrokenFilesFailInOneLine) {
  const std::string ascii3 = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                             "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
  // The same mesh in binary: 3 vertices of 12 bytes make 36 bytes, and a triangle takes 1 + 3 * 4
  // = 13.
  const std::string le3 = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                          "property float y\nproperty float z\nelement face 1\n"
                          "property list uchar int vertex_indices\nend_header\n";
  auto floats = [](std::vector<float> values) {
    std::string out;
    for (float f : values) foreign::put(out, f, false);
    return out;
  };
  // The corner count is passed apart from the corners, and nothing here makes the two agree.
  auto face = [](uint8_t n, std::vector<int32_t> corners) {
    std::string out;
    foreign::put(out, n, false);
    for (int32_t c : corners) foreign::put(out, c, false);
    return out;
  };
  const std::string vertices = floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // 1e300 fits a double but not a float, whose largest value is about 3.4e38.
  std::string bigDouble;
  foreign::put(bigDouble, 1e300, false);
  // Each row breaks one thing. Cutting the vertices to 30 bytes leaves less than the 36 declared;
  // cutting the face to 9 of its 13 bytes keeps the count and two corners. In ASCII, 300 is too
  // much for a uchar count and 1e39 for a float. Bodies given as escaped bytes state their length,
  // since a string built from a literal alone would end at its first zero byte: the edge's 8 bytes
  // are the ends 1 and 3, and 3 is past the last vertex, 2.
  const struct {
    const char* name;
    // The message must match in full, and it has no path in front because the parser sees only
    // bytes.
    std::string bytes, why;
  } rows[] = {
      {"not PLY", "OFF\n3 1 0\n", "not a PLY file (its first line is not \"ply\")"},
      {"no end_header", "ply\nformat ascii 1.0\nelement vertex 0\n", "the header has no end_header line"},
      {"unknown format", "ply\nformat binary 1.0\nend_header\n", "line 2: unknown format \"binary\""},
      {"no format", "ply\nelement vertex 1\nend_header\n", "line 2: expected the format line"},
      {"property before any element", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
       "line 3: a property before any element"},
      {"unknown type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty real x\nend_header\n",
       "line 4: unknown type \"real\""},
      {"float list count",
       "ply\nformat ascii 1.0\nelement face 1\nproperty list float int vertex_indices\nend_header\n",
       "line 4: a list count must be of an integer type"},
      {"no z", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n0 0\n",
       "line 3: element vertex has no property z"},
      {"faces without corners", "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int texcoord\nend_header\n",
       "line 3: element face has no list vertex_indices"},
      {"float corners", "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar float vertex_indices\nend_header\n",
       "line 3: property vertex_indices of element face must be of an integer type"},
      {"a count of no number", "ply\nformat ascii 1.0\nelement vertex many\nend_header\n",
       "line 3: the count of element vertex is not a number of records"},
      {"too many vertices", "ply\nformat ascii 1.0\nelement vertex 3000000000\nproperty float x\nproperty float y\n"
                            "property float z\nend_header\n",
       "the file declares 3000000000 vertices, more than a mesh can hold"},
      {"ascii: a letter", ascii3 + "0 0 0\n1 x 0\n", "line 11: vertex 1: expected y"},
      {"ascii: ends early", ascii3 + "0 0 0\n1 0 0\n0 1 0\n3 0 1\n",
       "line 13: face 0: the file ends where a vertex index should be"},
      {"ascii: index past the vertices", ascii3 + "0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
       "line 13: face 0: corner 2 names vertex 3, but the file has 3 vertices"},
      {"ascii: negative index", ascii3 + "0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n",
       "line 13: face 0: corner 1 names vertex -1, but the file has 3 vertices"},
      {"ascii: an index of 10^20", ascii3 + "0 0 0\n1 0 0\n0 1 0\n3 0 1 100000000000000000000\n",
       "line 13: face 0: a vertex index is out of range"},
      {"ascii: a uchar count of 300", ascii3 + "0 0 0\n1 0 0\n0 1 0\n300 0 1 2\n",
       "line 13: face 0: the count of list vertex_indices is out of range"},
      {"ascii: nan", ascii3 + "0 0 0\n1 nan 0\n0 1 0\n3 0 1 2\n", "line 11: vertex 1: y is not finite"},
      {"ascii: a float beyond range", ascii3 + "0 0 0\n1 0 0\n0 1 1e39\n3 0 1 2\n",
       "line 12: vertex 2: z is out of range"},
      {"ascii: more than declared", ascii3 + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n7\n",
       "line 14: more numbers than the header declares"},
      {"binary: 2^40 vertices in a small file",
       "ply\nformat binary_little_endian 1.0\nelement junk 1099511627776\nproperty float x\nend_header\n" + vertices,
       "element junk: 1099511627776 records of 4 bytes do not fit in the 36 bytes left in the file"},
      {"binary: cut in the vertices", le3 + vertices.substr(0, 30),
       "element vertex: 3 records of 12 bytes do not fit in the 30 bytes left in the file"},
      {"binary: cut in the faces", le3 + vertices + face(3, {0, 1, 2}).substr(0, 9),
       "face 0: the 3 items of list vertex_indices run past the end of the file"},
      {"binary: index past the vertices", le3 + vertices + face(3, {0, 1, 3}),
       "face 0: corner 2 names vertex 3, but the file has 3 vertices"},
      {"binary: negative index", le3 + vertices + face(3, {0, -7, 2}),
       "face 0: corner 1 names vertex -7, but the file has 3 vertices"},
      {"binary: nan", le3 + floats({0, 0, 0, 1, nan, 0, 0, 1, 0}) + face(3, {0, 1, 2}), "vertex 1: y is not finite"},
      {"binary: infinity", le3 + floats({0, 0, -inf, 1, 0, 0, 0, 1, 0}) + face(3, {0, 1, 2}),
       "vertex 0: z is not finite"},
      {"binary: a double beyond float range",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty double x\nproperty float y\n"
       "property float z\nend_header\n" + bigDouble + floats({0, 0}),
       "vertex 0: x is beyond the range of a float"},
      {"binary: bytes after the last element", le3 + vertices + face(3, {0, 1, 2}) + "\n",
       "the body holds 1 bytes more than the header declares"},
      {"binary: negative list count",
       "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list int int vertex_indices\nend_header\n" +
           std::string("\xff\xff\xff\xff", 4),
       "face 0: list vertex_indices has a negative count -1"},
      {"binary: an edge end past the vertices",
       le3.substr(0, le3.find("element face")) + "element edge 1\nproperty int vertex1\nproperty int vertex2\n"
       "end_header\n" + vertices + std::string("\x01\0\0\0\x03\0\0\0", 8),
       "edge 0: vertex2 3 names no vertex (the file has 3)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CMesh mesh;
    std::string why;
    EXPECT_FALSE(parsePLY(row.bytes.data(), row.bytes.data() + row.bytes.size(), mesh, why));
    // An exact comparison, so any change to the reader's wording, its line numbers or its record
    // numbers has to be made in the table too.
    EXPECT_EQ(why, row.why);
  }
}

}  // namespace
