// readMesh's one rule for every tool: the own layout by content, other
// formats by extension, and nothing read by a reader that merely accepts
// some of its lines. Through facetrix-render and facetrix-convert, every
// foreign file gives the map of its converted file, never an empty map with
// success; broken files end in one line, exit 1, nothing written, in
// bounded memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "ForeignFormats.h"
#include "Mesh.h"
#include "ReadMesh.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

// The example cube (six quads, two lone vertices) without its edge: the
// other formats hold no edges.
CMesh cube() {
  CMesh mesh;
  EXPECT_TRUE(mesh.readPLY(FACETRIX_EXAMPLES "/cube.ply"));
  mesh.edges.clear();
  return mesh;
}

// The example's camera at four times the size.
const char* const kCamera = "160 120\n200 0 78 0\n0 200 58 0\n0 0 1 0\n";

std::string cornerLines(const CMesh& mesh, const std::string& prefix, int base, bool negative) {
  std::string out;
  for (const CFace& f : mesh.faces) {
    out += prefix;
    for (uint32_t k : f.vertex_index) {
      const long index = negative ? long(k) - long(mesh.vertices.size()) : long(k) + base;
      out += " " + std::to_string(index);
    }
    out += "\n";
  }
  return out;
}

std::string vertexLines(const CMesh& mesh, const std::string& prefix, const std::string& suffix) {
  std::string out;
  for (const CVertex& v : mesh.vertices) {
    std::string line = prefix;
    for (float c : {v.x, v.y, v.z}) {
      foreign::putReal(line, c);
      line += " ";
    }
    line.pop_back();
    out += line + suffix + "\n";
  }
  return out;
}

std::string asciiStl(const CMesh& mesh) {
  std::string out = "solid cube\n";
  for (const CFace& f : mesh.faces) {
    for (size_t t = 1; t + 1 < f.vertex_index.size(); ++t) {
      out += " facet normal 0 0 0\n  outer loop\n";
      for (uint32_t k : {f.vertex_index[0], f.vertex_index[t], f.vertex_index[t + 1]}) {
        const CVertex& v = mesh.vertices[k];
        out += "   vertex ";
        for (float c : {v.x, v.y, v.z}) {
          foreign::putReal(out, c);
          out += " ";
        }
        out += "\n";
      }
      out += "  endloop\n endfacet\n";
    }
  }
  return out + "endsolid cube\n";
}

CMesh triangulated(const CMesh& mesh) {
  CMesh out = mesh;
  out.faces.clear();
  for (const CFace& f : mesh.faces) {
    for (size_t t = 1; t + 1 < f.vertex_index.size(); ++t) {
      out.faces.push_back(CFace{{f.vertex_index[0], f.vertex_index[t], f.vertex_index[t + 1]}});
    }
  }
  return out;
}

struct Foreign {
  std::string name, text;
};

// The cube as other tools write it. The OFF and OBJ files hold integers
// and short lines where the own layout's header would stand, the kind of
// file that a reader working by position takes for its own.
std::vector<Foreign> foreignFiles() {
  const CMesh m = cube();
  const std::string counts = std::to_string(m.vertices.size()) + " " + std::to_string(m.faces.size()) + " 0\n";
  const std::string coff = "COFF\n" + counts + vertexLines(m, "", " 255 0 0 255");
  std::string colouredFaces;
  for (const CFace& f : m.faces) {
    colouredFaces += std::to_string(f.vertex_index.size());
    for (uint32_t k : f.vertex_index) colouredFaces += " " + std::to_string(k);
    colouredFaces += " 0 128 255\n";
  }
  std::string integerOff = "OFF\n3 1 0\n0 0 5\n1 0 5\n0 1 5\n3 0 1 2\n";
  std::string plainFaces;
  for (const CFace& f : m.faces) {
    plainFaces += std::to_string(f.vertex_index.size());
    for (uint32_t k : f.vertex_index) plainFaces += " " + std::to_string(k);
    plainFaces += "\n";
  }
  std::string vtFaces;
  for (const CFace& f : m.faces) {
    vtFaces += "f";
    for (uint32_t k : f.vertex_index) vtFaces += " " + std::to_string(k + 1) + "/" + std::to_string(k % 4 + 1);
    vtFaces += "\n";
  }
  return {
      {"offText.off", offText(m)},
      {"commented.OFF", "# by a scanner\nOFF\n# counts\n" + counts + vertexLines(m, "", "") + plainFaces},
      {"coloured.off", coff + colouredFaces},
      {"normals.off", "NOFF\n" + counts + vertexLines(m, "", " 0 0 1") + plainFaces},
      {"integers.off", integerOff},
      {"vnormals.obj", objText(m)},
      {"plain.obj", vertexLines(m, "v ", "") + cornerLines(m, "f", 1, false)},
      {"relative.obj", "o cube\n" + vertexLines(m, "v ", " 1.0") + "g all\n" + cornerLines(m, "f", 0, true)},
      {"textured.obj", "mtllib cube.mtl\n" + vertexLines(m, "v ", "") + "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n" +
                           "usemtl skin\n" + vtFaces},
      {"binary.stl", stlBinary(triangulated(m))},
      {"ascii.stl", asciiStl(m)},
      {"little.ply", plyWithExtras(m, PlyFlavour::kLittle)},
      {"big.ply", plyWithExtras(m, PlyFlavour::kBig)},
      {"extras.ply", plyWithExtras(m, PlyFlavour::kAscii)},
  };
}

// The address space the converter may use on hostile input: far below what
// the files claim. A sanitizer's shadow memory does not fit under a limit.
#ifdef FACETRIX_SANITIZED
constexpr unsigned long long kAddressSpace = 0;
#else
constexpr unsigned long long kAddressSpace = 256ull << 20;
#endif

Outcome run(const char* exe, const TempDir& dir, const std::vector<std::string>& args,
            unsigned long long addressSpace = 0) {
  return runProgram(exe, dir, args, nullptr, addressSpace);
}

// Every foreign file renders to the map of its converted file, and the map
// shows the mesh.
TEST(ReadMesh, ForeignFilesRenderAsTheirConversions) {
  TempDir dir;
  const std::string camera = dir.write("cube.txt", kCamera);
  for (const Foreign& f : foreignFiles()) {
    SCOPED_TRACE(f.name);
    const std::string in = dir.write(f.name, f.text), converted = dir.file("converted.ply");
    const Outcome c = run(FACETRIX_CONVERT_EXE, dir, {in, converted});
    ASSERT_EQ(c.status, 0) << c.err;
    for (const char* out : {"a", "b"}) {
      std::filesystem::remove_all(dir.file(out));
      std::filesystem::create_directory(dir.file(out));
    }
    const Outcome a = run(FACETRIX_RENDER_EXE, dir, {"--format", "npy", "--out-dir", dir.file("a"), in, camera});
    const Outcome b =
        run(FACETRIX_RENDER_EXE, dir, {"--format", "npy", "--out-dir", dir.file("b"), converted, camera});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string map = readFile(dir.file("a/cube.npy")), want = readFile(dir.file("b/cube.npy"));
    EXPECT_EQ(map, want);
    // Not all background: some 32-bit ID past the header is not 0.
    const std::string data = map.substr(std::min<size_t>(map.size(), 128));
    EXPECT_NE(std::count(data.begin(), data.end(), '\0'), long(data.size()));
  }
}

// The own layout is known by its content whatever the name; anything else
// by its extension; a file that is neither fails in one line.
TEST(ReadMesh, TheOwnLayoutByContentOthersByExtension) {
  TempDir dir;
  CMesh withEdge;
  ASSERT_TRUE(withEdge.readPLY(FACETRIX_EXAMPLES "/cube.ply"));
  const std::string own = readFile(FACETRIX_EXAMPLES "/cube.ply");
  for (const char* name : {"cube.obj", "cube.off", "cube.txt", "cube"}) {
    SCOPED_TRACE(name);
    CMesh mesh;
    std::string error;
    ASSERT_TRUE(readMesh(dir.write(name, own), mesh, &error)) << error;
    EXPECT_EQ(mesh.edges.size(), 1u);  // readPLY's record, edges and all
    EXPECT_EQ(mesh.vertices.size(), withEdge.vertices.size());
  }
  const struct {
    const char* name;
    std::string text, why;
  } rows[] = {
      // Cut short within lines that match the own header: readPLY says so.
      {"cut.ply", own.substr(0, 60), "line 4: ends early: expected the vertex count"},
      {"mesh.txt", "OFF\n3 1 0\n0 0 5\n1 0 5\n0 1 5\n3 0 1 2\n",
       "unknown extension \".txt\" (expected .ply, .obj, .off or .stl)"},
      {"mesh", "v 0 0 0\n", "no extension (expected .ply, .obj, .off or .stl)"},
      {"dir.d/mesh", "v 0 0 0\n", "no extension (expected .ply, .obj, .off or .stl)"},
      {"empty.off", "", "the file is empty"},
      {"points.ply", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
                     "property float z\nend_header\n",
       "the file holds no vertices"},
  };
  std::filesystem::create_directory(dir.file("dir.d"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.write(row.name, row.text);
    CMesh mesh;
    std::string error;
    EXPECT_FALSE(readMesh(path, mesh, &error));
    EXPECT_EQ(error, path + ": " + row.why);
    EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty() && mesh.edges.empty());
  }
}

// Broken files through facetrix-convert and facetrix-render: exit 1, one
// line naming the file, nothing written; counts far beyond the file fail
// at once, under an address-space limit far below what they claim.
TEST(ReadMesh, BrokenFilesFailInOneLineAndWriteNothing) {
  TempDir dir;
  const std::string camera = dir.write("cam.txt", kCamera);
  std::filesystem::create_directory(dir.file("maps"));
  std::string nanStl(80, ' ');
  foreign::put(nanStl, uint32_t(1), false);
  for (float c : {0.f, 0.f, 1.f, 0.f, 0.f, 5.f, 1.f, std::numeric_limits<float>::quiet_NaN(), 5.f, 0.f, 1.f, 5.f}) {
    foreign::put(nanStl, c, false);
  }
  nanStl.append(2, '\0');
  std::string shortCount = nanStl;
  shortCount.replace(0, 80, std::string(80, ' '));
  shortCount.replace(80, 4, std::string("\0\0\0\0", 4));  // no triangles, but 50 bytes of one
  std::string nanPly = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                       "property float z\nend_header\n";
  for (float c : {0.f, std::numeric_limits<float>::infinity(), 5.f}) foreign::put(nanPly, c, false);
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"nan.stl", nanStl},
      {"count.stl", shortCount},
      {"inf.ply", nanPly},
      {"huge.obj", "v 0 0 5\nv 1 0 5\nv 0 1 5\nf 1 2 100000000000000000000\n"},
      {"claims.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 1099511627776\nproperty float x\n"
                     "property float y\nproperty float z\nend_header\n" + std::string(1000, '\0')},
      {"claims.off", "OFF\n2000000000 2000000000 0\n0 0 0\n"},
      {"claims.ascii.ply", "ply\nformat ascii 1.0\nelement vertex 2000000000\nproperty float x\nproperty float y\n"
                           "property float z\nelement face 2000000000\nproperty list uint int vertex_indices\n"
                           "end_header\n0 0 0\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string in = dir.write(row.name, row.text), out = dir.file("out.ply");
    const Outcome c = run(FACETRIX_CONVERT_EXE, dir, {in, out}, kAddressSpace);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err.rfind("facetrix-convert failed!: " + in + ": ", 0), 0u) << c.err;
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << c.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    const Outcome r = run(FACETRIX_RENDER_EXE, dir, {"--format", "npy", "--out-dir", dir.file("maps"), in, camera});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("facetrix-render failed!: " + in + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("maps/cam.npy")));
  }
}

}  // namespace
