// The manual pages as the tests read them: a page's text with its roff
// escapes for '-' undone, as the page prints, and text split into lines.

#ifndef FACETRIX_TESTS_MANPAGE_H_
#define FACETRIX_TESTS_MANPAGE_H_

#include <sstream>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace {

// The lines of `text`, without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The roff source of man/`page` with its escapes for '-' undone.
inline std::string manText(const std::string& page) {
  std::string s = readFile(FACETRIX_SOURCE_DIR "/man/" + page), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') {
      out += '-';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

#endif  // FACETRIX_TESTS_MANPAGE_H_
