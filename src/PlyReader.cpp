#include "MeshFormats.h"

bool parsePLY(const char*, const char*, CMesh&, std::string& why) {
  why = "not read yet";
  return false;
}
