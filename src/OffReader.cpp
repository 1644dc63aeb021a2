#include "MeshFormats.h"

bool parseOFF(const char*, const char*, CMesh&, std::string& why) {
  why = "not read yet";
  return false;
}
