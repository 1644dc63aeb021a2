#include "Replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The start of the name of every new file that process `pid` makes.
std::string tempPrefix(pid_t pid) { return ".facetrix-" + std::to_string(pid) + "-"; }

// Makes a new file with a hidden name beside `path`, in the mode a new file
// gets, and returns its descriptor and name; -1 with the reason in `error`.
int makeBeside(const std::string& path, std::string* temp, std::string* error) {
  const size_t slash = path.rfind('/');
  *temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + tempPrefix(::getpid()) + "XXXXXX";
  const int fd = ::mkostemp(temp->data(), O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot create a file beside it: " + std::strerror(errno);
    return -1;
  }
  // mkstemp makes the file private; give it the mode a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return fd;
}

}  // namespace

bool replaceFile(const std::string& path, const std::function<bool(const std::string&, std::string*)>& write,
                 std::string* error) {
  std::string temp;
  const int fd = makeBeside(path, &temp, error);
  if (fd < 0) return false;
  ::close(fd);
  std::string why;
  if (!write(temp, &why)) {
    ::unlink(temp.c_str());
    // Name the file asked for, not the temporary one.
    if (why.compare(0, temp.size(), temp) == 0) why = path + why.substr(temp.size());
    *error = why;
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot replace: " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool beginNewFile(const std::string& path, CNewFile* file, std::string* error) {
  abandonNewFile(file);
  file->fd = makeBeside(path, &file->temp, error);
  if (file->fd < 0) return false;
  file->path = path;
  return true;
}

bool commitNewFile(CNewFile* file, std::string* error) {
  if (file->fd < 0) {
    *error = file->path + ": no new file to put in place";
    return false;
  }
  const bool closed = ::close(file->fd) == 0;
  file->fd = -1;
  if (!closed) {
    *error = file->path + ": cannot write: " + std::strerror(errno);
  } else if (::rename(file->temp.c_str(), file->path.c_str()) != 0) {
    *error = file->path + ": cannot replace: " + std::strerror(errno);
  } else {
    return true;
  }
  ::unlink(file->temp.c_str());
  return false;
}

void abandonNewFile(CNewFile* file) {
  if (file->fd < 0) return;
  ::close(file->fd);
  ::unlink(file->temp.c_str());
  file->fd = -1;
}

int scratchFileBeside(const std::string& path, std::string* error) {
  std::string temp;
  const int fd = makeBeside(path, &temp, error);
  if (fd >= 0) ::unlink(temp.c_str());
  return fd;
}

size_t removeTempFilesOf(const std::string& directory, pid_t pid) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  const std::string prefix = tempPrefix(pid);
  // mkstemp adds exactly six characters.
  const size_t length = prefix.size() + 6;
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() == length && name.compare(0, prefix.size(), prefix) == 0 &&
        ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}
