// The one failure message form, in a unit of its own so that programs that
// print it without rendering do not link the off-screen library.

#include <cstdio>
#include <string>

#include "Facetrix.h"
#include "FailureText.h"

void reportFailure(const char* call, const std::string& values) {
  std::fprintf(stderr, "%s\n", failureText(call, values).c_str());
  std::fflush(stderr);
}
