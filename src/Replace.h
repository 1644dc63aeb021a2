// replaceFile writes a file so that it is never seen half written: `write`
// fills a new file beside `path` (same directory, a hidden name that holds
// the writing process's ID, the mode a new file gets), which is then
// renamed over `path`. On failure the new file is removed and an existing
// `path` is unchanged. A process killed while writing leaves its new file
// behind; removeTempFilesOf() lets the process that started it clean up.

#ifndef FACETRIX_REPLACE_H_
#define FACETRIX_REPLACE_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// `write(temp, &why)` writes the whole file at `temp` and returns false,
// with one line in `why`, when it cannot. Returns true once `path` holds the
// new file; else false with one line naming `path` in `error`.
bool replaceFile(const std::string& path, const std::function<bool(const std::string&, std::string*)>& write,
                 std::string* error);

// Removes from `directory` every new file that replaceFile() in process
// `pid` made there and has not renamed or removed. Only for a process that
// has ended and is not yet reaped (as after waitid with WNOWAIT), so that no
// other process can hold its ID. Returns how many files it removed; a
// directory that cannot be read removes none.
size_t removeTempFilesOf(const std::string& directory, pid_t pid);

#endif  // FACETRIX_REPLACE_H_
