// How far malloc grows a heap beyond what a request needs, for a tool that
// is about to make millions of small blocks on many threads at once: the
// faces of a large mesh, read in parallel, each with its own corner list.
//
// glibc grows each thread's heap by the request plus 128 KiB, and every
// growth changes the mapping's protection under the process's address-space
// lock, taken for writing. Fifteen threads making the 3.3 million corner
// lists of a large mesh grew their heaps several thousand times and spent
// most of that step waiting for the lock: the whole read took 95-190 ms on
// 15 cores, and 57 ms with steps of 16 MiB. Memory grown but never touched
// costs no pages; the steps only reserve room ahead.
//
// These are settings of the whole process, for a tool's main to bracket its
// reading with; the library never calls them. They need glibc (elsewhere
// they do nothing).

#ifndef FACETRIX_HEAP_STEPS_H_
#define FACETRIX_HEAP_STEPS_H_

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// From now on, heaps grow in steps of 16 MiB.
inline void growHeapsInLargeSteps() {
#if defined(__GLIBC__)
  ::mallopt(M_TOP_PAD, 16 << 20);
#endif
}

// Back to glibc's own step (128 KiB), and the free memory at the top of each
// heap given back: with large steps, blocks freed there (the reader's own
// buffers) stay in place. A tool that forks workers after reading calls it
// before the fork; without it, facetrix-render's 64 views of the 3.3M-face
// mesh held 10 to 20 MiB more, summed over its processes.
inline void growHeapsInSmallSteps() {
#if defined(__GLIBC__)
  ::mallopt(M_TOP_PAD, 128 << 10);
  ::malloc_trim(0);
#endif
}

#endif  // FACETRIX_HEAP_STEPS_H_
