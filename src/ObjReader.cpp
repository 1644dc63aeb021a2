#include "MeshFormats.h"

bool parseOBJ(const char*, const char*, CMesh&, std::string& why) {
  why = "not read yet";
  return false;
}
