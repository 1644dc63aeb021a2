// The text of the one failure message form, "<call> failed!: <values>",
// for the places that hand it on instead of printing it (reportFailure
// prints it; the bindings raise it as an exception or an error()).

#ifndef FACETRIX_FAILURETEXT_H_
#define FACETRIX_FAILURETEXT_H_

#include <string>

inline std::string failureText(const char* call, const std::string& values) {
  return std::string(call) + " failed!: " + values;
}

#endif  // FACETRIX_FAILURETEXT_H_
