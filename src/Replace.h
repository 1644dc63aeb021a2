// replaceFile writes a file so that it is never seen half written: `write`
// fills a new file beside `path` (same directory, a hidden name, the mode a
// new file gets), which is then renamed over `path`. On failure the new
// file is removed and an existing `path` is unchanged.

#ifndef FACETRIX_REPLACE_H_
#define FACETRIX_REPLACE_H_

#include <functional>
#include <string>

// `write(temp, &why)` writes the whole file at `temp` and returns false,
// with one line in `why`, when it cannot. Returns true once `path` holds the
// new file; else false with one line naming `path` in `error`.
bool replaceFile(const std::string& path, const std::function<bool(const std::string&, std::string*)>& write,
                 std::string* error);

#endif  // FACETRIX_REPLACE_H_
