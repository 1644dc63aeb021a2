// Helpers for tests: a temporary directory that removes itself, whole-file
// reads and writes, and PLY text built by hand (independently of the
// library's own writer).

#ifndef FACETRIX_TESTS_TESTFILES_H_
#define FACETRIX_TESTS_TESTFILES_H_

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <filesystem>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "facetrix-test-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` to the file `name` inside the directory; returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
  }

  std::string file(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

inline std::string readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The 13 header lines of the dialect, with the given counts and line 3.
inline std::string plyHeader(long long V, long long F, long long E,
                             const std::string& comment = "comment format for Facetrix") {
  std::ostringstream h;
  h << "ply\nformat ascii 1.0\n" << comment << "\nelement vertex " << V
    << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << F
    << "\nproperty list uchar int vertex_index\nelement edge " << E
    << "\nproperty int vertex1\nproperty int vertex2\nend_header\n";
  return h.str();
}

#endif  // FACETRIX_TESTS_TESTFILES_H_
