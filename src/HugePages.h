// Advice to the system to back large blocks with huge pages (2 MiB on
// x86-64) when they are first touched: a block of many megabytes then costs
// a few page faults in place of thousands, and a process forked from the one
// that holds it copies a few page-table entries for it in place of
// thousands. Only advice: where the system keeps huge pages off, or gives
// none, nothing changes but that the call was made.

#ifndef FACETRIX_HUGE_PAGES_H_
#define FACETRIX_HUGE_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Advises huge pages for the whole 2 MiB-aligned stretches inside the
// `bytes` at `block` (none for a block smaller than two such pages may
// hold). The pages must not have been touched yet, or the advice takes
// effect only later, if at all. The block stays the caller's.
inline void adviseHugePages(void* block, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(1) << 21;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// v.reserve(n), with huge pages advised for the part of a newly allocated
// block that no element occupies yet. Throws what reserve throws.
template <typename T>
void reserveOnHugePages(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  adviseHugePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// v.resize(n), with the new elements on huge pages where a new block is
// allocated for them. Throws what resize throws.
template <typename T>
void resizeOnHugePages(std::vector<T>& v, size_t n) {
  reserveOnHugePages(v, n);
  v.resize(n);
}

#endif  // FACETRIX_HUGE_PAGES_H_
