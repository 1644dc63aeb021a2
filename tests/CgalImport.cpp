#include "CgalImport.h"

#include <CGAL/IO/polygon_soup_io.h>
#include <CGAL/Simple_cartesian.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

// AddressSanitizer reserves terabytes of shadow address space, so the
// child's address-space limit is left off in such builds; the parent's
// watch on the child's resident memory holds there too.
#if defined(__SANITIZE_ADDRESS__)
#define FACETRIX_IMPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FACETRIX_IMPORT_ASAN 1
#endif
#endif
#ifdef FACETRIX_IMPORT_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Point = CGAL::Simple_cartesian<double>::Point_3;

// The formats, by lower-case extension, and their names in messages.
const char* formatName(const std::string& extension) {
  if (extension == "ply") return "PLY";
  if (extension == "obj") return "OBJ";
  if (extension == "off") return "OFF";
  if (extension == "stl") return "STL";
  return nullptr;
}

std::string lowerExtension(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string extension = fileName.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::string mebibytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

void setLimit(int resource, rlim_t value) {
  struct rlimit limit;
  limit.rlim_cur = value;
  limit.rlim_max = value;
  ::setrlimit(resource, &limit);
}

// `text` with bytes other than printable ASCII shown as '?', cut to 100.
std::string printable(const std::string& text) {
  std::string out = text.substr(0, 100);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

// The first line in which the reader reports an error, or nothing.
std::string readerError(const std::string& said) {
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rror") != std::string::npos) return printable(line);
  }
  return std::string();
}

// Writes all of `text` to `fd`, as far as it goes.
void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The child: parses `fileName` with the library and writes the mesh in the
// dialect to `meshFd`, or one line saying why not to `messageFd`. Never
// returns.
[[noreturn]] void parseInChild(const std::string& fileName, const char* format, int meshFd, int messageFd) {
  auto fail = [messageFd](const std::string& why) {
    writeAll(messageFd, why);
    ::_exit(1);
  };
  std::vector<Point> points;
  std::vector<std::vector<std::size_t>> polygons;
  bool read = false;
  // The reader explains a failure only on its own streams: catch what it
  // says there, to fold it into the message.
  std::ostringstream said;
  std::cerr.rdbuf(said.rdbuf());
  std::cout.rdbuf(said.rdbuf());
  // The library's failures end here, as one line.
  try {
    read = CGAL::IO::read_polygon_soup(fileName, points, polygons, CGAL::parameters::verbose(true));
  } catch (const std::bad_alloc&) {
    fail("the reader ran out of memory");
  } catch (const std::exception& e) {
    fail(std::string("the ") + format + " reader failed: " + printable(e.what()));
  } catch (...) {
    fail(std::string("the ") + format + " reader failed");
  }
  const std::string explanation = readerError(said.str());
  // The OBJ reader refuses a file without faces, saying just this; its
  // vertices are then a point cloud, read whole.
  if (!read && polygons.empty() && !points.empty() && said.str().find("warning: empty file?") != std::string::npos &&
      explanation.empty()) {
    read = true;
  }
  if (!read) {
    fail(std::string("the ") + format + " reader failed (" +
         (explanation.empty() ? std::string("the file is malformed or truncated") : explanation) + ")");
  }
  if (points.empty()) fail(std::string("the ") + format + " reader found no vertices");
  if (points.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      polygons.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fail("the file holds more vertices or faces than a mesh can: " + std::to_string(points.size()) + " " +
         std::to_string(polygons.size()));
  }
  CMesh mesh;
  mesh.vertices.reserve(points.size());
  for (const Point& p : points) {
    mesh.vertices.push_back(
        CVertex{static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
  }
  mesh.faces.resize(polygons.size());
  for (size_t i = 0; i < polygons.size(); ++i) {
    std::vector<uint32_t>& corners = mesh.faces[i].vertex_index;
    corners.reserve(polygons[i].size());
    for (std::size_t index : polygons[i]) {
      if (index >= points.size()) {
        // A negative index read into an unsigned one shows as negative.
        const std::string named = index > static_cast<std::size_t>(std::numeric_limits<int64_t>::max())
                                      ? std::to_string(static_cast<int64_t>(index))
                                      : std::to_string(index);
        fail("face " + std::to_string(i) + " names vertex " + named + ", but the file has " +
             std::to_string(points.size()) + " vertices");
      }
      corners.push_back(static_cast<uint32_t>(index));
    }
  }
  std::string error;
  if (!mesh.writePLY(("/proc/self/fd/" + std::to_string(meshFd)).c_str(), &error)) {
    fail("cannot hand the mesh back: " + error);
  }
  ::_exit(0);
}

double seconds(const struct timespec& t) { return double(t.tv_sec) + 1e-9 * double(t.tv_nsec); }

// The resident pages of the process whose /proc/PID/statm is `statm`, or 0
// once it is gone.
uint64_t residentPages(const std::string& statm) {
  std::FILE* file = std::fopen(statm.c_str(), "r");
  if (file == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  return got == 2 ? resident : 0;
}

}  // namespace

bool importMesh(const char* fileName, CMesh& mesh, std::string* error, const CImportLimits& limits) {
  mesh = CMesh();
  auto failure = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string name(fileName);
  const std::string extension = lowerExtension(name);
  const char* format = formatName(extension);
  if (format == nullptr) {
    return failure((extension.empty() ? std::string("no extension") : "unknown extension \"." + extension + "\"") +
                   " (expected .ply, .obj, .off or .stl)");
  }

  // Open it here, so that a missing or unreadable file has its own message.
  const int probe = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (probe < 0) return failure(std::string("cannot open: ") + std::strerror(errno));
  struct stat st;
  const bool statted = ::fstat(probe, &st) == 0;
  ::close(probe);
  if (!statted) return failure(std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failure(std::string("cannot read: ") + std::strerror(EISDIR));
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  const uint64_t memory = limits.memoryFloor + limits.memoryPerByte * size;
  const double cpu = limits.cpuFloor + limits.cpuPerMiB * double(size) / double(1 << 20);
  const uint64_t output = limits.outputFloor + limits.outputPerByte * size;

  const int meshFd = ::memfd_create("facetrix-import", MFD_CLOEXEC);
  if (meshFd < 0) return failure(std::string("cannot make room for the mesh: ") + std::strerror(errno));
  int message[2];
  if (::pipe2(message, O_CLOEXEC) != 0) {
    ::close(meshFd);
    return failure(std::string("cannot start the reader: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(meshFd);
    ::close(message[0]);
    ::close(message[1]);
    return failure(std::string("cannot start the reader: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(message[0]);
    // The reader's faults are reported by the parent, as one line: no crash
    // handler of the parent's (a fuzzer's, say) runs in the child.
    for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) ::signal(fatal, SIG_DFL);
#ifdef FACETRIX_IMPORT_ASAN
    __sanitizer_set_death_callback(nullptr);
#endif
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    setLimit(RLIMIT_CORE, 0);
    const rlim_t cpuSeconds = static_cast<rlim_t>(cpu) + 1;
    struct rlimit cpuLimit;
    cpuLimit.rlim_cur = cpuSeconds;      // SIGXCPU
    cpuLimit.rlim_max = cpuSeconds + 1;  // then SIGKILL
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    setLimit(RLIMIT_FSIZE, static_cast<rlim_t>(output));
#ifndef FACETRIX_IMPORT_ASAN
    setLimit(RLIMIT_AS, static_cast<rlim_t>(memory));
#endif
    parseInChild(name, format, meshFd, message[1]);
  }
  ::close(message[1]);

  // Collect the child's message until it exits; kill it when it outlives
  // its wall-clock allowance (a reader blocked rather than computing).
  std::string said;
  struct timespec start, now;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const double wall = 3 * cpu + 5;
  bool killed = false, outgrown = false;
  const std::string statm = "/proc/" + std::to_string(pid) + "/statm";
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  for (;;) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const double left = wall - (seconds(now) - seconds(start));
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The child's resident memory, watched every 20 ms: the limit that
    // holds in sanitized builds too (and catches what the address-space
    // limit lets through).
    if (residentPages(statm) * page > memory) {
      ::kill(pid, SIGKILL);
      outgrown = true;
      break;
    }
    struct pollfd p = {message[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, left < 0.02 ? static_cast<int>(left * 1000) + 1 : 20);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(message[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child has exited (or closed the pipe)
    if (said.size() < 4096) said.append(chunk, static_cast<size_t>(n));
  }
  ::close(message[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::string why;
  if (outgrown) {
    why = "the reader ran out of memory (limit " + mebibytes(memory) + ")";
  } else if (killed) {
    why = "the reader took longer than " + std::to_string(static_cast<long>(wall)) + " s";
  } else if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU || signal == SIGKILL) {
      why = "the reader used up its " + std::to_string(static_cast<long>(cpu) + 1) + " s of CPU time";
    } else if (signal == SIGXFSZ) {
      why = "the reader's output passed its limit of " + mebibytes(output);
    } else {
      why = std::string("the reader crashed (") + strsignal(signal) + ")";
    }
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const size_t end = said.find('\n');
    why = said.empty() ? "the reader failed" : said.substr(0, end);
    if (why == "the reader ran out of memory") why += " (limit " + mebibytes(memory) + ")";
  }
  if (!why.empty()) {
    ::close(meshFd);
    return failure(why);
  }

  std::string readBack;
  CMesh result;
  const bool ok = result.readPLY(("/proc/self/fd/" + std::to_string(meshFd)).c_str(), &readBack);
  ::close(meshFd);
  if (!ok) return failure("the reader's mesh does not read back: " + readBack);
  mesh = std::move(result);
  return true;
}
