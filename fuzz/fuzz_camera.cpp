// readCamera on arbitrary bytes: never crashes, and either sets the size
// and matrix or fails with a one-line message and changes no field.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Facetrix.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile file(data, size);
  CFacetrix f;
  std::memset(&f, 0x5A, sizeof f);
  CFacetrix before;
  std::memcpy(&before, &f, sizeof f);
  std::string error;
  if (f.readCamera(file.path.c_str(), &error)) {
    FUZZ_CHECK(error.empty());
  } else {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    FUZZ_CHECK(std::memcmp(&before, &f, sizeof f) == 0);
  }
  return 0;
}
