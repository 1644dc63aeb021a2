// The PLY writer: its exact text, round trips through the reader, replacing
// files, failures, and a standard PLY reader (assimp) reading its output.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "Mesh.h"
#include "TestFiles.h"

namespace {

// Builds small meshes, writes them with writePLY into a TempDir and checks what reaches the disk.
// Hand-made meshes are compared byte for byte with plyHeader, given the vertex, face and edge
// counts, followed by the expected record lines. Meshes from randomMesh go back through readPLY
// instead, with sixDigits giving the coordinate the reader should return, because the text keeps
// only six significant digits. The failure cases check the returned false and the error text.
TEST(WritePLY, EmptyMeshIsTheHeaderAlone) {
  TempDir dir;
  const std::string path = dir.file("empty.ply");
  ASSERT_TRUE(CMesh().writePLY(path.c_str()));
  EXPECT_EQ(readFile(path), plyHeader(0, 0, 0));
}

TEST(WritePLY, RecordsAndSixDigitCoordinates) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The values sit on the edges of the %g rules. 0.0001 is still plain while 0.00001 turns to an
  // exponent; 123456 just fits six digits while 1234567 becomes 1.23457e+06. 1e-40f is subnormal,
  // so the nearest float already differs from 1e-40 in the sixth digit. A NaN loses its sign, but
  // -0 and -inf keep theirs.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.5f, "0.5"},       {1.0f, "1"},       {-2.25f, "-2.25"},       {0.0001f, "0.0001"},
      {0.00001f, "1e-05"}, {123456.0f, "123456"}, {1234567.0f, "1.23457e+06"}, {0.1f, "0.1"},
      {-0.0f, "-0"},       {3.4e38f, "3.4e+38"}, {1e-40f, "9.99995e-41"},      {inf, "inf"},
      {-inf, "-inf"},      {nan, "nan"},      {-nan, "nan"},
  };
  TempDir dir;
  CMesh mesh;
  std::string expected;
  for (const auto& c : cases) {
    mesh.vertices.push_back(CVertex{c.value, 0.0f, -1.5f});
    expected += std::string(c.text) + " 0 -1.5\n";
  }
  CFace face;
  mesh.faces.push_back(face);  // no corners: the single number 0
  // Indices are written as unsigned numbers and not checked against the vertex count: 4294967295
  // must come out whole although the mesh has 15 vertices.
  face.vertex_index = {4294967295u, 0, 7};
  mesh.faces.push_back(face);
  // The corners are appended to the three already there, so this face has 303, a count too large
  // for one byte.
  for (uint32_t k = 0; k < 300; ++k) face.vertex_index.push_back(k % 5);
  mesh.faces.push_back(face);
  // Edge ends are signed, unlike face corners, so -1 must print as -1.
  mesh.edges.push_back(CEdge{-1, 2147483647});
  mesh.edges.push_back(CEdge{3, 0});
  // The last line stays open here because the loop below adds the remaining 300 corners to it.
  expected += "0\n3 4294967295 0 7\n303 4294967295 0 7";
  for (uint32_t k = 0; k < 300; ++k) expected += " " + std::to_string(k % 5);
  expected += "\n-1 2147483647\n3 0\n";

  const std::string path = dir.file("m.ply");
  ASSERT_TRUE(mesh.writePLY(path.c_str()));
  EXPECT_EQ(readFile(path), plyHeader(std::size(cases), 3, 2) + expected);
}

// The six-digit rounding, computed through printf independently of the
// writer.
float sixDigits(float v) {
  char text[64];
  // For example 1234567 becomes "1.23457e+06", which strtof reads back as 1234570. Infinities pass
  // through unchanged.
  std::snprintf(text, sizeof text, "%g", double(v));
  return std::strtof(text, nullptr);
}

CMesh randomMesh(unsigned seed, bool withNonFinite) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-44, 38);
  CMesh mesh;
  const int V = 1 + int(rng() % 200);
  for (int i = 0; i < V; ++i) {
    float xyz[3];
    // The product is formed in double and its magnitude is at most 1e38, so the cast to float
    // cannot overflow. The low exponents give subnormals and zeros.
    for (float& c : xyz) c = float(mantissa(rng) * std::pow(10.0, exponent(rng)));
    mesh.vertices.push_back(CVertex{xyz[0], xyz[1], xyz[2]});
  }
  if (withNonFinite) {
    // Vertex 0 exists because V is at least 1.
    mesh.vertices[0].x = std::numeric_limits<float>::infinity();
    mesh.vertices[0].y = -std::numeric_limits<float>::infinity();
    mesh.vertices[0].z = -std::numeric_limits<float>::quiet_NaN();
  }
  const int F = int(rng() % 50);
  for (int i = 0; i < F; ++i) {
    CFace face;
    // The first face, if there is one, gets 300 corners so that a long list is covered; the others
    // get 0 to 8, which includes empty faces.
    const int corners = (i == 0) ? 300 : int(rng() % 9);
    for (int k = 0; k < corners; ++k) face.vertex_index.push_back(uint32_t(rng() % V));
    mesh.faces.push_back(face);
  }
  const int E = int(rng() % 30);
  // The braces fix the order of the two draws, left to right, so a seed does not give swapped edge
  // ends on another compiler.
  for (int j = 0; j < E; ++j) mesh.edges.push_back(CEdge{int32_t(rng() % V), int32_t(rng() % V)});
  return mesh;
}

TEST(WritePLY, RoundTripsThroughTheReader) {
  TempDir dir;
  const std::string path = dir.file("round.ply");
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    // Seeds 4, 8, 12, 16 and 20 carry the infinities and the NaN.
    const CMesh mesh = randomMesh(seed, seed % 4 == 0);
    ASSERT_TRUE(mesh.writePLY(path.c_str()));
    CMesh back;
    std::string error;
    ASSERT_TRUE(back.readPLY(path.c_str(), &error)) << error;
    // The counts are asserted first because the loops below index both meshes by the sizes of the
    // original.
    ASSERT_EQ(back.vertices.size(), mesh.vertices.size());
    ASSERT_EQ(back.faces.size(), mesh.faces.size());
    ASSERT_EQ(back.edges.size(), mesh.edges.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
      const float in[3] = {mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z};
      const float out[3] = {back.vertices[i].x, back.vertices[i].y, back.vertices[i].z};
      for (int c = 0; c < 3; ++c) {
        // NaN compares unequal to itself, so it needs its own check.
        if (std::isnan(in[c])) {
          EXPECT_TRUE(std::isnan(out[c]));
        } else {
          EXPECT_EQ(out[c], sixDigits(in[c])) << "vertex " << i << " coordinate " << c << ": " << in[c];
        }
      }
    }
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
      EXPECT_EQ(back.faces[i].vertex_index, mesh.faces[i].vertex_index) << "face " << i;
    }
    for (size_t j = 0; j < mesh.edges.size(); ++j) {
      EXPECT_EQ(back.edges[j].vertex1, mesh.edges[j].vertex1);
      EXPECT_EQ(back.edges[j].vertex2, mesh.edges[j].vertex2);
    }
  }
}

TEST(WritePLY, ReplacesALongerFile) {
  TempDir dir;
  // If the old content were not cut off, the leftover x characters would follow the new record and
  // break the comparison.
  const std::string path = dir.write("old.ply", std::string(100000, 'x'));
  CMesh mesh;
  mesh.vertices.push_back(CVertex{1, 2, 3});
  ASSERT_TRUE(mesh.writePLY(path.c_str()));
  EXPECT_EQ(readFile(path), plyHeader(1, 0, 0) + "1 2 3\n");
}

TEST(WritePLY, FailuresReturnFalse) {
  TempDir dir;
  CMesh mesh;
  mesh.vertices.push_back(CVertex{1, 2, 3});
  // The first two paths fail when the file is opened. /dev/full opens normally and refuses the
  // data, so it covers an error that shows up only once bytes are written out.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("no/such/dir.ply"), "cannot create: No such file or directory"},
      {dir.path, "cannot create: Is a directory"},
      {"/dev/full", "cannot write: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(mesh.writePLY(c.path.c_str(), &error));
    EXPECT_EQ(error, c.path + ": " + c.message);
  }
}

// A standard PLY reader takes what writePLY writes: assimp reports the
// vertices that faces use, so every vertex here is a corner.
TEST(WritePLY, AssimpReadsTheFile) {
  if (std::system("command -v assimp > /dev/null 2>&1") != 0) GTEST_SKIP() << "assimp is not installed";
  TempDir dir;
  CMesh mesh;
  // The points form a grid four wide and three high with a rising z, so no two coincide; k = 5
  // gives (1, 1, 1.25).
  for (int k = 0; k < 12; ++k) mesh.vertices.push_back(CVertex{float(k % 4), float(k / 4), 0.25f * k});
  // k takes 0, 3, 6 and 9, so four triangles use the 12 vertices once each.
  for (uint32_t k = 0; k + 2 < 12; k += 3) {
    CFace face;
    face.vertex_index = {k, k + 1, k + 2};
    mesh.faces.push_back(face);
  }
  mesh.edges.push_back(CEdge{0, 11});
  const std::string path = dir.file("assimp.ply");
  ASSERT_TRUE(mesh.writePLY(path.c_str()));
  const std::string report = dir.file("report.txt");
  // The -r option asks for a raw import without post-processing, which could otherwise change the
  // vertex count.
  ASSERT_EQ(std::system(("assimp info " + path + " -r > " + report + " 2>&1").c_str()), 0);
  const std::string text = readFile(report);
  EXPECT_NE(text.find("Vertices:           12\n"), std::string::npos) << text;
}

}  // namespace
