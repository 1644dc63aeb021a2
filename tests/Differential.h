// The differential check of the mesh-format readers: a file read by the
// native readers (readMesh) against the same file read through CGAL's
// polygon-soup reader in a child process (importMesh, the way every tool
// read foreign formats before the native readers), and two meshes compared
// record by record, coordinates bit for bit.
//
// importMesh hands its mesh back in the own layout, whose coordinates have
// six significant digits, so the native mesh is compared as writePLY
// writes it: what facetrix-convert writes from either must be the same
// bytes. (The native reader keeps the full floats for everything else.)

#ifndef FACETRIX_TESTS_DIFFERENTIAL_H_
#define FACETRIX_TESTS_DIFFERENTIAL_H_

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CgalImport.h"
#include "Mesh.h"
#include "ReadMesh.h"

// Whether `a` and `b` hold the same records: vertex coordinates with the
// same bits, faces with the same corners in the same order, the same
// edges (unless `withEdges` is false). Says where they first differ.
inline ::testing::AssertionResult sameRecords(const CMesh& a, const CMesh& b, bool withEdges = true) {
  if (a.vertices.size() != b.vertices.size()) {
    return ::testing::AssertionFailure() << a.vertices.size() << " vertices against " << b.vertices.size();
  }
  for (size_t k = 0; k < a.vertices.size(); ++k) {
    if (std::memcmp(&a.vertices[k], &b.vertices[k], sizeof(CVertex)) != 0) {
      const CVertex &p = a.vertices[k], &q = b.vertices[k];
      return ::testing::AssertionFailure() << "vertex " << k << ": " << p.x << " " << p.y << " " << p.z
                                           << " against " << q.x << " " << q.y << " " << q.z;
    }
  }
  if (a.faces.size() != b.faces.size()) {
    return ::testing::AssertionFailure() << a.faces.size() << " faces against " << b.faces.size();
  }
  for (size_t i = 0; i < a.faces.size(); ++i) {
    if (a.faces[i].vertex_index != b.faces[i].vertex_index) {
      return ::testing::AssertionFailure() << "face " << i << " differs (" << a.faces[i].vertex_index.size()
                                           << " corners against " << b.faces[i].vertex_index.size() << ")";
    }
  }
  if (withEdges) {
    if (a.edges.size() != b.edges.size()) {
      return ::testing::AssertionFailure() << a.edges.size() << " edges against " << b.edges.size();
    }
    for (size_t e = 0; e < a.edges.size(); ++e) {
      if (a.edges[e].vertex1 != b.edges[e].vertex1 || a.edges[e].vertex2 != b.edges[e].vertex2) {
        return ::testing::AssertionFailure() << "edge " << e << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// `mesh` with its coordinates as writePLY writes them and readPLY reads
// them back.
inline CMesh asWritten(const CMesh& mesh) {
  const int fd = ::memfd_create("facetrix-as-written", MFD_CLOEXEC);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  CMesh back;
  std::string error;
  EXPECT_TRUE(fd >= 0 && mesh.writePLY(path.c_str(), &error) && back.readPLY(path.c_str(), &error)) << error;
  if (fd >= 0) ::close(fd);
  return back;
}

// The outcome of reading one file both ways.
struct BothReads {
  bool nativeRead = false, cgalRead = false;
  CMesh native, cgal;
  std::string nativeError, cgalError;
};

inline BothReads readBothWays(const std::string& path) {
  BothReads r;
  r.nativeRead = readMesh(path, r.native, &r.nativeError);
  r.cgalRead = importMesh(path.c_str(), r.cgal, &r.cgalError);
  return r;
}

// Expects both readers to read `path` to the same records. CGAL keeps no
// edges, so the native reader's edges (a PLY edge element) are not
// compared.
inline void expectSameAsCgal(const std::string& path) {
  SCOPED_TRACE(path);
  const BothReads r = readBothWays(path);
  ASSERT_TRUE(r.cgalRead) << r.cgalError;
  ASSERT_TRUE(r.nativeRead) << r.nativeError;
  EXPECT_TRUE(sameRecords(asWritten(r.native), r.cgal, false));
}

#endif  // FACETRIX_TESTS_DIFFERENTIAL_H_
