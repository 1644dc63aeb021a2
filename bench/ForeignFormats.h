// Writes a CMesh in the formats other tools write (PLY with normals and
// colours, ASCII or binary of either byte order; OBJ; OFF; binary STL), by
// hand and independently of the readers, for the benchmark and the tests.
// Coordinates are written so that they read back to the same floats: in
// binary as they are, in text with nine significant digits.

#ifndef FACETRIX_BENCH_FOREIGNFORMATS_H_
#define FACETRIX_BENCH_FOREIGNFORMATS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Mesh.h"

enum class PlyFlavour { kAscii, kLittle, kBig };

namespace foreign {

template <typename T>
void put(std::string& out, T value, bool big) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof value);
  if (big) std::reverse(b, b + sizeof b);
  out.append(b, sizeof b);
}

inline void putReal(std::string& out, float value) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  out.append(text, static_cast<size_t>(n));
}

// "x y z\n".
inline void putPoint(std::string& out, const CVertex& v) {
  putReal(out, v.x);
  out += ' ';
  putReal(out, v.y);
  out += ' ';
  putReal(out, v.z);
  out += '\n';
}

// A unit normal-like value and a colour for vertex k, so that the extra
// properties hold varied data.
inline float normalOf(size_t k, int axis) { return std::cos(0.001f * float(k) + float(axis)); }
inline uint8_t colourOf(size_t k, int channel) { return static_cast<uint8_t>(k * 7 + channel * 50); }

}  // namespace foreign

// PLY as reconstruction tools write it: per vertex x y z, float normals
// nx ny nz and uchar red green blue; faces as "list uchar int
// vertex_indices" (uint for `unsignedIndices`), edges kept as an edge
// element when the mesh has any. Faces of more than 255 corners do not fit
// the uchar count: keep them out of meshes written this way.
inline std::string plyWithExtras(const CMesh& mesh, PlyFlavour flavour, bool unsignedIndices = false) {
  const bool big = flavour == PlyFlavour::kBig;
  std::string out = "ply\nformat ";
  out += flavour == PlyFlavour::kAscii ? "ascii" : big ? "binary_big_endian" : "binary_little_endian";
  out += " 1.0\ncomment written by the facetrix benchmark\nelement vertex " + std::to_string(mesh.vertices.size()) +
         "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
         "property float nz\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nelement face " +
         std::to_string(mesh.faces.size()) + "\nproperty list uchar " + (unsignedIndices ? "uint" : "int") +
         " vertex_indices\n";
  if (!mesh.edges.empty()) {
    out += "element edge " + std::to_string(mesh.edges.size()) + "\nproperty int vertex1\nproperty int vertex2\n";
  }
  out += "end_header\n";
  for (size_t k = 0; k < mesh.vertices.size(); ++k) {
    const CVertex& v = mesh.vertices[k];
    const float values[6] = {v.x, v.y, v.z, foreign::normalOf(k, 0), foreign::normalOf(k, 1), foreign::normalOf(k, 2)};
    if (flavour == PlyFlavour::kAscii) {
      for (float f : values) {
        foreign::putReal(out, f);
        out += ' ';
      }
      out += std::to_string(foreign::colourOf(k, 0)) + ' ' + std::to_string(foreign::colourOf(k, 1)) + ' ' +
             std::to_string(foreign::colourOf(k, 2)) + '\n';
    } else {
      for (float f : values) foreign::put(out, f, big);
      for (int c = 0; c < 3; ++c) foreign::put(out, foreign::colourOf(k, c), big);
    }
  }
  for (const CFace& f : mesh.faces) {
    if (flavour == PlyFlavour::kAscii) {
      out += std::to_string(f.vertex_index.size());
      for (uint32_t i : f.vertex_index) out += ' ' + std::to_string(i);
      out += '\n';
    } else {
      foreign::put(out, static_cast<uint8_t>(f.vertex_index.size()), big);
      for (uint32_t i : f.vertex_index) foreign::put(out, i, big);
    }
  }
  for (const CEdge& e : mesh.edges) {
    if (flavour == PlyFlavour::kAscii) {
      out += std::to_string(e.vertex1) + ' ' + std::to_string(e.vertex2) + '\n';
    } else {
      foreign::put(out, e.vertex1, big);
      foreign::put(out, e.vertex2, big);
    }
  }
  return out;
}

// OBJ as modelling tools write it: "v x y z" lines, then faces. With
// `normals`, a "vn" per vertex and faces of "v//vn" corners; without, faces
// of plain vertex numbers.
inline std::string objText(const CMesh& mesh, bool normals = true) {
  std::string out = "# written by the facetrix benchmark\no mesh\n";
  for (const CVertex& v : mesh.vertices) {
    out += "v ";
    foreign::putPoint(out, v);
  }
  for (size_t k = 0; normals && k < mesh.vertices.size(); ++k) {
    out += "vn ";
    for (int axis = 0; axis < 3; ++axis) {
      foreign::putReal(out, foreign::normalOf(k, axis));
      out += axis < 2 ? ' ' : '\n';
    }
  }
  out += "usemtl default\ns 1\n";
  for (const CFace& f : mesh.faces) {
    out += 'f';
    for (uint32_t i : f.vertex_index) {
      const std::string n = std::to_string(i + 1);
      out += ' ' + n;
      if (normals) out += "//" + n;
    }
    out += '\n';
  }
  return out;
}

// OFF: the counts, then "x y z" lines and "n i1 ... in" lines.
inline std::string offText(const CMesh& mesh) {
  std::string out = "OFF\n" + std::to_string(mesh.vertices.size()) + ' ' + std::to_string(mesh.faces.size()) + " 0\n";
  for (const CVertex& v : mesh.vertices) {
    foreign::putPoint(out, v);
  }
  for (const CFace& f : mesh.faces) {
    out += std::to_string(f.vertex_index.size());
    for (uint32_t i : f.vertex_index) out += ' ' + std::to_string(i);
    out += '\n';
  }
  return out;
}

// Binary STL of the mesh's triangles (other faces are left out), normals
// zero.
inline std::string stlBinary(const CMesh& mesh) {
  std::string out(80, ' ');
  uint32_t triangles = 0;
  for (const CFace& f : mesh.faces) triangles += f.vertex_index.size() == 3;
  foreign::put(out, triangles, false);
  for (const CFace& f : mesh.faces) {
    if (f.vertex_index.size() != 3) continue;
    for (int i = 0; i < 3; ++i) foreign::put(out, 0.0f, false);
    for (uint32_t k : f.vertex_index) {
      const CVertex& v = mesh.vertices[k];
      foreign::put(out, v.x, false);
      foreign::put(out, v.y, false);
      foreign::put(out, v.z, false);
    }
    out.append(2, '\0');
  }
  return out;
}

#endif  // FACETRIX_BENCH_FOREIGNFORMATS_H_
