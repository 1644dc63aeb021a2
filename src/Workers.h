// Runs numbered jobs in worker processes forked from the caller, so that
// each job has an address space of its own while sharing, copy-on-write,
// everything the caller built before (a mesh read once). Threads of one
// process that draw with the off-screen library serialise on that
// process's one address-space lock (its allocations, mapping changes and
// page faults); separate processes do not.
//
// The caller stays single-threaded and is the only process that writes to
// standard error: each worker's standard error is a pipe that the caller
// reads and hands on line by line, and each job's outcome comes back as a
// message. A job may also hand back bytes of any amount (handBack()), which
// reach the caller in pieces as they are sent, ahead of the job's outcome.
// The caller hands out one job at a time, so a worker holds at
// most one: a worker that dies (a signal, an exit) fails only the job it
// held, and a new worker is forked in its place while jobs remain. When no
// worker can be started at all, the caller runs the remaining jobs itself.
//
// Use: fork only from a process that holds no off-screen context and runs
// no other thread (a forked child has only the forking thread, and a
// library's state held by another thread would be left half changed).

#ifndef FACETRIX_WORKERS_H_
#define FACETRIX_WORKERS_H_

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

class CWorkerJobs {
 public:
  // Runs job `job` in a worker (or, when no worker can be started, in the
  // caller) and returns an empty string on success or one line saying why
  // it failed. It may write to standard error.
  std::function<std::string(size_t job)> run;

  // Called in the caller once per job, in the order the jobs finish, with
  // the text `run` returned, or with why the worker holding it died. The
  // worker that finished a job has been handed its next one (if any)
  // before this call, so that the caller's work here does not keep it idle.
  std::function<void(size_t job, const std::string& why)> finished;

  // Called in the caller with each line (without its newline) that a
  // worker wrote to standard error, before the `finished` call of the job
  // during which it was written.
  std::function<void(const std::string& line)> text;

  // When set, called in the caller for a worker that ended while it held
  // job `job`, before that job's `finished` call and before the worker is
  // reaped (so no other process can have its ID yet): for cleaning up what
  // the worker may have left half done, such as its temporary files.
  std::function<void(size_t job, pid_t worker)> lost;

  // When set, called in the caller with each piece of the bytes that job
  // `job` handed back with handBack(), in the order they were handed back,
  // before that job's `finished` call. A job whose worker died may have
  // handed back only some; its `finished` call then says why. Without it,
  // handed-back bytes are dropped.
  std::function<void(size_t job, const char* data, size_t size)> received;
};

// Within a job's `run`: hands `size` bytes at `data` back to the caller's
// `received` (sent at once, in pieces of at most 64 KiB, so the worker holds
// no more than it hands over). Returns false when they cannot be sent (the
// caller is gone); outside a job it does nothing and returns false.
bool handBack(const void* data, size_t size);

// Runs jobs 0 .. total - 1 in at most `workers` processes at once (at
// least one) and returns once every job has finished. When `setup` is set,
// each new worker calls it once before its first job (for example to set
// its environment); the caller itself never calls it.
void runInWorkers(size_t total, unsigned workers, const CWorkerJobs& jobs,
                  const std::function<void()>& setup = nullptr);

// One child forked to run a function while the caller goes on, for work
// that must not leave state behind in the caller (such as a first
// off-screen context) and need not hold it up. start() forks it; finish()
// waits for it and takes what the function returned. From start() to
// finish() (or the destructor, which finishes a child still running and
// drops its result), SIGCHLD has its default action, so that the child is
// not reaped unseen. The same fork rules hold as for runInWorkers(): start
// it from a process that runs no other thread.
class CChild {
 public:
  CChild() = default;
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;
  ~CChild();

  // Forks a child that runs `body` and hands what it returns to finish(),
  // then ends. Returns false when it cannot be started. A child started
  // before is finished first.
  bool start(const std::function<std::string()>& body);

  // Waits for the child and stores what its function returned in `result`.
  // Returns false when no child was started, or it did not end normally
  // after returning (then `result` is unchanged).
  bool finish(std::string* result);

  // The child's process ID and the read end of its pipe, while it runs
  // (-1 otherwise).
  pid_t pid = -1;
  int from = -1;

 private:
  struct sigaction oldAction_;
};

// Runs `body` in one forked child and stores what it returned in `result`.
// Returns false when the child cannot be started or does not end normally
// after returning (then `result` is unchanged). For work that must not
// leave state behind in the caller, such as a first off-screen context.
bool runInChild(const std::function<std::string()>& body, std::string* result);

// Why a worker ended with wait status `status`, as the rest of a line
// ("killed by signal SIGSEGV (Segmentation fault)", "exited with status 3").
std::string workerEnd(int status);

#endif  // FACETRIX_WORKERS_H_
