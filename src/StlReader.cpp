#include "MeshFormats.h"

bool parseSTL(const char*, const char*, CMesh&, std::string& why) {
  why = "not read yet";
  return false;
}
