// Huge pages for malloc's heaps, for a tool that reads a large mesh on many
// threads and then forks workers that share it.
//
// glibc's malloc backs its heaps with huge pages (2 MiB on x86-64, where the
// system gives them on advice) only when told so at start, by the tunable
// glibc.malloc.hugetlb=1 in the environment variable GLIBC_TUNABLES, which
// it reads once, before main. With it, facetrix-render's heaps (the millions
// of corner lists of a mesh, the per-thread heaps that workers take over,
// the off-screen library's buffers) cost one page fault per 2 MiB in place
// of 512, the worker forks copy that many fewer page-table entries, and the
// processes end sooner, as there are fewer pages to give back. One view of
// a 3.3-million-face mesh took 0.76x the time, four views 0.78x; 64 views
// on 15 workers 0.98x, for 5% more memory summed over the processes, as
// each heap's last huge page is held whole. The ID maps are the same either
// way.
//
// These are steps of a tool's main, never of the library: the library
// cannot know whether its host may be started again.

#ifndef FACETRIX_HUGE_HEAPS_H_
#define FACETRIX_HUGE_HEAPS_H_

#include <string>

// GLIBC_TUNABLES with huge pages asked for, given its value now (`current`,
// null when it is not set): `current` with ":glibc.malloc.hugetlb=1"
// appended, or that tunable alone when `current` is null or empty. Returns
// an empty string when `current` already names glibc.malloc.hugetlb,
// whatever its value: the user's own choice (0 keeps huge pages off), or a
// process that was started again already.
std::string hugeHeapTunables(const char* current);

// Whether the system backs memory with huge pages, at least where it is
// advised to: /sys/kernel/mm/transparent_hugepage/enabled says "[always]"
// or "[madvise]". False when it says "[never]" or cannot be read.
bool hugePagesOffered();

// Starts the running program again in place, with the same arguments
// (`argv`, as main got it, ending in a null pointer) and GLIBC_TUNABLES set
// by hugeHeapTunables(), so that malloc backs its heaps with huge pages. On
// success it does not return; the process keeps its ID, the files it holds
// open and everything else an exec keeps, so the caller must call it before
// it holds anything open, runs a thread or has written anything. It
// returns, having changed nothing else, when the program cannot gain from
// it or must not be started again:
//   - malloc is not glibc's (a sanitizer's, valgrind's, or a preloaded
//     allocator, which the tunable does not reach);
//   - the process runs in secure mode (set-user-ID), where glibc ignores
//     the variable;
//   - the system gives no huge pages (hugePagesOffered() is false);
//   - hugeHeapTunables() asks for no change;
//   - the program cannot be started again (/proc/self/exe);
//   - this is the second start: a variable of its own, FACETRIX_STARTED_AGAIN,
//     marks it, and is taken out of the environment again here.
// Elsewhere than on glibc it does nothing.
void relaunchWithHugeHeaps(char** argv);

#endif  // FACETRIX_HUGE_HEAPS_H_
