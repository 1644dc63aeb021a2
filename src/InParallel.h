// Plain fork-join helpers for the library's own loops (reading a large file,
// the per-vertex and per-face work of a render): no pool, no state kept
// between calls, and the caller's thread always works too.

#ifndef FACETRIX_IN_PARALLEL_H_
#define FACETRIX_IN_PARALLEL_H_

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Processors this process may run on (taskset and cgroup cpusets narrow
// it); at least 1.
inline int coresAvailable() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Runs body(i) for every i below n on up to `threads` threads (the
// caller's included), each taking the next i in turn, and returns when all
// have run. Fewer threads run when the system cannot start more; with
// `threads` <= 1 every body(i) runs in the caller's thread, in order.
// body must not throw.
template <typename Body>
void inParallel(int threads, size_t n, const Body& body) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min(static_cast<size_t>(threads > 1 ? threads : 1), n) - 1;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones running share the work
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

// Runs a function on a thread of its own beside the caller's work, or in
// the caller's thread when no thread can be started; join() waits for it.
class Beside {
 public:
  template <typename Function>
  explicit Beside(Function function) {
    try {
      thread_ = std::thread(function);
    } catch (const std::system_error&) {
      function();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

#endif  // FACETRIX_IN_PARALLEL_H_
