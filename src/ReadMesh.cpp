/*
 * Loads a mesh by reading the file's bytes, then choosing a reader by content first and by name
 * second. Outside the own layout, the lower-cased extension selects a parse function that works on
 * the bytes already in memory. A separate atomic counter tallies parallel reads across threads.
 */
#include "ReadMesh.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <string>

#include "FileBytes.h"
#include "MeshFormats.h"
#include "ParallelRead.h"

namespace {

std::atomic<size_t> gParallelReads{0};

// The lower-case extension of the path's last component, without the dot;
// empty when there is none.
std::string lowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // In "a.b/mesh" the dot at 1 precedes the slash at 3, so it belongs to a directory.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string extension = path.substr(dot + 1);
  // tolower is undefined for negative char values, hence the unsigned cast.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

using Parser = bool (*)(const char*, const char*, CMesh&, std::string&);

Parser parserFor(const std::string& extension) {
  if (extension == "ply") return parsePLY;
  if (extension == "obj") return parseOBJ;
  if (extension == "off") return parseOFF;
  if (extension == "stl") return parseSTL;
  return nullptr;
}

}  // namespace

bool readMesh(const std::string& path, CMesh& mesh, std::string* error) {
  mesh = CMesh();
  // Clears whatever a parser had stored before it failed; returning false lets callers write
  // return failure(...).
  auto failure = [&](const std::string& why) {
    mesh = CMesh();
    if (error) *error = path + ": " + why;
    return false;
  };
  std::string why;
  CFileBytes file;
  if (!file.read(path.c_str(), why, parallelReadFrom())) return failure(why);
  if (file.size > 0 && !startsInOtherLayout(file.data, file.size)) {
    // readPLY maps the file again: the pages are in memory by now.
    return mesh.readPLY(path.c_str(), error);
  }
  // Tested before the extension, so an empty "mesh.xyz" is reported as empty.
  if (file.size == 0) return failure("the file is empty");
  const std::string extension = lowerExtension(path);
  const Parser parse = parserFor(extension);
  if (parse == nullptr) {
    return failure((extension.empty() ? std::string("no extension") : "unknown extension \"." + extension + "\"") +
                   " (expected .ply, .obj, .off or .stl)");
  }
  if (!parse(file.data, file.data + file.size, mesh, why)) return failure(why);
  // A parse can succeed without finding any vertex.
  if (mesh.vertices.empty()) return failure("the file holds no vertices");
  return true;
}

size_t parallelReads() { return gParallelReads.load(); }
void countParallelRead() { gParallelReads.fetch_add(1); }
