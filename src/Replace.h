// replaceFile writes a file so that it is never seen half written: `write`
// fills a new file beside `path` (same directory, a hidden name that holds
// the writing process's ID, the mode a new file gets), which is then
// renamed over `path`. On failure the new file is removed and an existing
// `path` is unchanged. A process killed while writing leaves its new file
// behind; removeTempFilesOf() lets the process that started it clean up.
//
// A file written over a long time, piece by piece through a descriptor,
// gets the same treatment from CNewFile: beginNewFile() makes it beside its
// name, commitNewFile() renames it into place, abandonNewFile() removes it.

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

// A new file beside `path`, open for reading and writing at `fd`, while it
// is being written.
class CNewFile {
 public:
  std::string path;  // the name it gets when complete
  std::string temp;  // its name meanwhile
  int fd = -1;       // -1 when there is no new file
};

// Makes the new file for `path` as replaceFile() does and opens it. Returns
// false, with one line naming `path` in `error`, when it cannot.
bool beginNewFile(const std::string& path, CNewFile* file, std::string* error);

// Closes the new file and renames it over `path`. Returns false, with one
// line naming `path` in `error`, when closing or renaming fails; the new
// file is then removed. Either way `file` holds no file afterwards.
bool commitNewFile(CNewFile* file, std::string* error);

// Closes and removes the new file, if any; an existing `path` is unchanged.
void abandonNewFile(CNewFile* file);

// A scratch file beside `path` that has no name (made and unlinked at once,
// so nothing is left behind, whatever ends the process), open for reading
// and writing. Returns its descriptor, or -1 with one line naming `path` in
// `error`. The caller closes it.
int scratchFileBeside(const std::string& path, std::string* error);

// Removes from `directory` every new file that replaceFile() in process
// `pid` made there and has not renamed or removed. Only for a process that
// has ended and is not yet reaped (as after waitid with WNOWAIT), so that no
// other process can hold its ID. Returns how many files it removed; a
// directory that cannot be read removes none.
size_t removeTempFilesOf(const std::string& directory, pid_t pid);

#endif  // FACETRIX_REPLACE_H_
