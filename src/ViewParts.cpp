#include "ViewParts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// The file's first page: how many parts are done and how many failed,
// shared by every process that maps it; the maps follow.
struct CViewParts::Header {
  std::atomic<uint32_t> done;
  std::atomic<uint32_t> failed;
};

namespace {

constexpr size_t kHeaderBytes = 4096;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the counters are shared between processes");

// The header alone, mapped for done() in a part that could not map the maps.
void* mapHeader(int fd) {
  void* p = ::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

CViewParts::~CViewParts() {
  if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
  if (fd_ >= 0) ::close(fd_);
}

bool CViewParts::create(int parts, std::string* why) {
  fd_ = ::memfd_create("facetrix-view-parts", MFD_CLOEXEC);
  if (fd_ < 0 || ::ftruncate(fd_, off_t(kHeaderBytes)) != 0) {
    *why = std::string("cannot make the shared memory of a view in parts: ") + std::strerror(errno);
    return false;
  }
  parts_ = parts;
  return true;
}

bool CViewParts::open(size_t pixels, bool withDepth, std::string* why) {
  if (fd_ < 0) {
    *why = "no shared memory for the view's parts";
    return false;
  }
  const size_t mapBytes = pixels * sizeof(uint32_t);
  const size_t bytes = kHeaderBytes + (withDepth ? 2 : 1) * mapBytes;
  // Every part grows the file to the same size: whichever comes first.
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  void* p = MAP_FAILED;
  if (size >= 0 && (size_t(size) >= bytes || ::ftruncate(fd_, off_t(bytes)) == 0)) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  }
  if (p == MAP_FAILED) {
    *why = std::string("cannot map the shared memory of a view in parts: ") + std::strerror(errno);
    return false;
  }
  mapped_ = p;
  mappedBytes_ = bytes;
  header_ = static_cast<Header*>(p);
  char* maps = static_cast<char*>(p) + kHeaderBytes;
  ids = reinterpret_cast<uint32_t*>(maps);
  depth = withDepth ? reinterpret_cast<float*>(maps + mapBytes) : nullptr;
  return true;
}

bool CViewParts::done(bool failed, bool* anyFailed) {
  if (fd_ < 0) return false;
  if (header_ == nullptr) {
    void* p = mapHeader(fd_);
    if (p == nullptr) return false;  // the view then has no last part, and fails
    mapped_ = p;
    mappedBytes_ = kHeaderBytes;
    header_ = static_cast<Header*>(p);
  }
  if (failed) header_->failed.fetch_add(1, std::memory_order_relaxed);
  // Release: this part's rows are in place before it counts as done; the
  // last part's acquire then sees every part's rows.
  const uint32_t before = header_->done.fetch_add(1, std::memory_order_acq_rel);
  if (before + 1 != uint32_t(parts_)) {
    // Its rows are in the file; this process needs the mapping no more.
    ::munmap(mapped_, mappedBytes_);
    mapped_ = nullptr;
    mappedBytes_ = 0;
    header_ = nullptr;
    ids = nullptr;
    depth = nullptr;
    return false;
  }
  *anyFailed = header_->failed.load(std::memory_order_relaxed) != 0;
  return true;
}

bool CViewParts::addPart(const uint32_t* partIds, const float* partDepth, bool withDepth, int32_t width,
                         int32_t height, int32_t first, int32_t rows, std::string* why) {
  const size_t w = size_t(width > 0 ? width : 0), pixels = w * size_t(height > 0 ? height : 0);
  bool anyFailed = false;
  if (!open(pixels, withDepth, why)) {
    done(true, &anyFailed);
    return false;
  }
  if (rows > 0) {
    const size_t from = size_t(first) * w, count = size_t(rows) * w;
    std::memcpy(ids + from, partIds + from, count * sizeof(uint32_t));
    if (withDepth) std::memcpy(depth + from, partDepth + from, count * sizeof(float));
  }
  return done(false, &anyFailed) && !anyFailed;
}

void CViewParts::release() {
  if (fd_ >= 0 && mappedBytes_ > kHeaderBytes) {
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(kHeaderBytes),
                off_t(mappedBytes_ - kHeaderBytes));
  }
}
