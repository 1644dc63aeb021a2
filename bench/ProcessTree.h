// Runs commands at once and measures them as a whole: the wall time until
// the last ends and the peak of the proportional set size (PSS) summed over
// every process of their trees, sampled from /proc/PID/smaps_rollup every
// few milliseconds. PSS counts a page shared by n processes as 1/n in each,
// so the sum is the memory the whole run holds (a mesh shared
// copy-on-write by forked workers counts once).

#ifndef FACETRIX_BENCH_PROCESSTREE_H_
#define FACETRIX_BENCH_PROCESSTREE_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The PSS of process `pid` in bytes (0 when it is gone).
inline double pssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string word; in >> word;) {
    if (word == "Pss:") {
      double kib = 0;
      in >> kib;
      return kib * 1024.0;
    }
  }
  return 0;
}

// The PSS of `pid` and all its descendants.
inline double treePssBytes(pid_t pid) {
  double sum = pssBytes(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) sum += treePssBytes(child);
  return sum;
}

// Starts the command `words` (found on PATH) with standard output and error
// to /dev/null; its process ID, or -1 when it cannot be started. A command
// that cannot be run exits 127.
inline pid_t startQuietly(const std::vector<std::string>& words) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

class TreeRun {
 public:
  double seconds = 0;
  double peakPss = 0;  // bytes
  bool ok = false;     // every command exited 0
};

// Starts every command (argument lists) at once with standard output and
// error to /dev/null and waits for all of them. Reading a process's PSS
// walks its page tables, so only with `sample` is it read (and the time is
// then a little longer).
inline TreeRun runTrees(const std::vector<std::vector<std::string>>& commands, bool sample) {
  TreeRun run;
  run.ok = true;
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> running;
  for (const std::vector<std::string>& words : commands) {
    const pid_t pid = startQuietly(words);
    if (pid < 0) {
      run.ok = false;
    } else {
      running.push_back(pid);
    }
  }
  while (!running.empty()) {
    if (sample) {
      double sum = 0;
      for (pid_t pid : running) sum += treePssBytes(pid);
      if (sum > run.peakPss) run.peakPss = sum;
    }
    std::vector<pid_t> still;
    for (pid_t pid : running) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == 0) {
        still.push_back(pid);
      } else if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.ok = false;
      }
    }
    running = still;
    if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

#endif  // FACETRIX_BENCH_PROCESSTREE_H_
