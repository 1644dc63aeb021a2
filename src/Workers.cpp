#include "Workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The longest reason a worker sends back; longer ones are cut.
constexpr size_t kMaxReason = 4096;

// A worker as the caller sees it.
class Worker {
 public:
  pid_t pid = -1;
  int channel = -1;  // the caller's end of a SOCK_SEQPACKET pair
  int text = -1;     // the read end of the worker's standard error
  bool holding = false;
  size_t job = 0;  // meaningful while holding
  std::string partial;  // text read after the last newline
};

bool sendAll(int fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return size_t(sent) == size;
    if (errno != EINTR) return false;
  }
}

// Reads one message into `buffer`; returns its size, 0 at the end of the
// stream, or -1 on an error.
ssize_t receive(int fd, char* buffer, size_t size, int flags) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, flags);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Every message from a worker starts with the job's number and a kind: an
// answer (the reason text follows) or a piece of handed-back bytes.
enum : uint8_t { kAnswer = 0, kPiece = 1 };
constexpr size_t kHead = sizeof(uint64_t) + 1;
// The largest piece of handed-back bytes in one message.
constexpr size_t kMaxPiece = 64 * 1024;
// Room for the largest message, and one byte more to tell one too long.
constexpr size_t kMaxMessage = kHead + (kMaxPiece > kMaxReason ? kMaxPiece : kMaxReason) + 1;

std::string head(uint64_t job, uint8_t kind) {
  std::string message(reinterpret_cast<const char*>(&job), sizeof job);
  message += char(kind);
  return message;
}

// Where handBack() sends while a job runs: the worker's channel, or, for a
// job the caller runs itself, the jobs' `received`.
class HandBack {
 public:
  bool active = false;
  int channel = -1;
  const CWorkerJobs* jobs = nullptr;
  uint64_t job = 0;
};
HandBack current;

// The worker's side: jobs arrive as 8-byte numbers; each answer is the
// number, its kind and the reason text. Ends when the caller shuts its end.
[[noreturn]] void serve(int channel, const CWorkerJobs& jobs) {
  for (;;) {
    uint64_t job = 0;
    const ssize_t got = receive(channel, reinterpret_cast<char*>(&job), sizeof job, 0);
    if (got == 0) ::_exit(0);
    if (got != ssize_t(sizeof job)) ::_exit(1);
    current = HandBack{true, channel, nullptr, job};
    std::string why = jobs.run(size_t(job));
    current = HandBack();
    if (why.size() > kMaxReason) why.resize(kMaxReason);
    const std::string message = head(job, kAnswer) + why;
    if (!sendAll(channel, message.data(), message.size())) ::_exit(1);
  }
}

// Hands on every complete line of `w`'s standard error read so far and,
// with `ended`, the rest too.
void handOnLines(Worker& w, const CWorkerJobs& jobs, bool ended) {
  size_t start = 0;
  for (size_t end; (end = w.partial.find('\n', start)) != std::string::npos; start = end + 1) {
    jobs.text(w.partial.substr(start, end - start));
  }
  w.partial.erase(0, start);
  if (ended && !w.partial.empty()) {
    jobs.text(w.partial);
    w.partial.clear();
  }
}

// Reads what `w` wrote to standard error without waiting; closes the pipe
// at its end.
void drainText(Worker& w, const CWorkerJobs& jobs) {
  if (w.text < 0) return;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(w.text, chunk, sizeof chunk);
    if (got > 0) {
      w.partial.append(chunk, size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    const bool ended = got == 0 || errno != EAGAIN;
    if (ended) {
      ::close(w.text);
      w.text = -1;
    }
    handOnLines(w, jobs, ended);
    return;
  }
}

// Forks a worker that starts with job `job`. Returns false when no process
// can be started; then nothing is left open.
bool startWorker(std::vector<Worker>& pool, size_t job, const CWorkerJobs& jobs, const std::function<void()>& setup) {
  int pair[2], pipe[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Room for a few pieces in flight (the system's default may hold less
  // than one); without it a piece cannot be sent and the job fails.
  const int room = int(4 * kMaxMessage);
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  const pid_t parent = ::getpid();
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {pair[0], pair[1], pipe[0], pipe[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // A worker whose caller is gone stops at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    for (const Worker& other : pool) {
      ::close(other.channel);
      if (other.text >= 0) ::close(other.text);
    }
    ::close(pair[0]);
    ::close(pipe[0]);
    if (::dup2(pipe[1], 2) != 2) ::_exit(1);
    ::close(pipe[1]);
    if (setup) setup();
    serve(pair[1], jobs);
  }
  ::close(pair[1]);
  ::close(pipe[1]);
  ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
  Worker w;
  w.pid = pid;
  w.channel = pair[0];
  w.text = pipe[0];
  w.holding = true;
  w.job = job;
  // Should the worker die before it reads the job, its end is reported
  // when the caller sees the channel close.
  const uint64_t number = job;
  sendAll(w.channel, &number, sizeof number);
  pool.push_back(std::move(w));
  return true;
}

// Waits for a worker whose channel ended or broke, hands on the rest of its
// text, fails the job it held and closes what is left.
void reap(Worker& w, const CWorkerJobs& jobs) {
  if (w.holding && jobs.lost) {
    // Wait for its end without reaping it, so that its ID stays its own
    // while what it left is cleaned up.
    siginfo_t info;
    while (::waitid(P_PID, id_t(w.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    jobs.lost(w.job, w.pid);
  }
  int status = 0;
  while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (w.text >= 0) {
    // The process is gone, so its end of the pipe is closed: read to the end.
    ::fcntl(w.text, F_SETFL, ::fcntl(w.text, F_GETFL) & ~O_NONBLOCK);
    drainText(w, jobs);
  }
  ::close(w.channel);
  w.channel = -1;
  if (w.holding) {
    w.holding = false;
    jobs.finished(w.job, workerEnd(status));
  }
}

// Sets SIGCHLD's action to the default, keeping the one it had in `old`:
// children are waited for by number, so they must not be reaped unseen (as
// an inherited SIG_IGN would do).
void setDefaultChildSignal(struct sigaction* old) {
  struct sigaction plain;
  std::memset(&plain, 0, sizeof plain);
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(SIGCHLD, &plain, old);
}

// SIGCHLD's action is the default while it lives.
class DefaultChildSignal {
 public:
  DefaultChildSignal() { setDefaultChildSignal(&old_); }
  DefaultChildSignal(const DefaultChildSignal&) = delete;
  DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;
  ~DefaultChildSignal() { ::sigaction(SIGCHLD, &old_, nullptr); }

 private:
  struct sigaction old_;
};

}  // namespace

std::string workerEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    const char* description = ::sigdescr_np(sig);
    return std::string("its worker was killed by signal ") + (abbrev ? std::string("SIG") + abbrev : std::to_string(sig)) +
           (description ? std::string(" (") + description + ")" : std::string());
  }
  if (WIFEXITED(status)) return "its worker exited with status " + std::to_string(WEXITSTATUS(status));
  return "its worker ended with wait status " + std::to_string(status);
}

void runInWorkers(size_t total, unsigned workers, const CWorkerJobs& jobs, const std::function<void()>& setup) {
  const DefaultChildSignal waitable;
  const size_t most = workers < 1 ? 1 : workers;
  std::vector<Worker> pool;
  std::vector<char> message(kMaxMessage);
  size_t next = 0;
  while (next < total && pool.size() < most && startWorker(pool, next, jobs, setup)) ++next;

  while (!pool.empty()) {
    std::vector<pollfd> watched;
    for (const Worker& w : pool) {
      watched.push_back({w.channel, POLLIN, 0});
      watched.push_back({w.text, POLLIN, 0});  // a negative fd is skipped
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the pool is closed below
    }
    bool anyGone = false;
    for (size_t i = 0; i < pool.size(); ++i) {
      Worker& w = pool[i];
      if (watched[2 * i + 1].revents != 0) drainText(w, jobs);
      if (watched[2 * i].revents == 0) continue;
      const ssize_t got = receive(w.channel, message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) continue;
      if (got >= ssize_t(kHead) && size_t(got) < message.size() && w.holding) {
        uint64_t job;
        std::memcpy(&job, message.data(), sizeof job);
        const uint8_t kind = uint8_t(message[sizeof job]);
        const char* body = message.data() + kHead;
        const size_t size = size_t(got) - kHead;
        if (job == w.job && kind == kPiece && size > 0) {
          if (jobs.received) jobs.received(w.job, body, size);
          continue;
        }
        if (job == w.job && kind == kAnswer) {
          drainText(w, jobs);  // what it wrote during the job comes first
          const size_t ended = w.job;
          // The worker gets its next job before `finished` runs, so that
          // the caller's work there does not keep it idle.
          w.holding = false;
          if (next < total) {
            const uint64_t number = next;
            w.holding = true;
            w.job = next++;
            sendAll(w.channel, &number, sizeof number);
          } else {
            ::shutdown(w.channel, SHUT_WR);  // the worker ends
          }
          jobs.finished(ended, std::string(body, size));
          continue;
        }
      }
      // The channel ended, broke or carried something that is no answer.
      if (got != 0) ::kill(w.pid, SIGKILL);
      reap(w, jobs);
      anyGone = true;
    }
    if (!anyGone) continue;
    std::vector<Worker> alive;
    for (Worker& w : pool) {
      if (w.channel >= 0) alive.push_back(std::move(w));
    }
    pool = std::move(alive);
    // Replace the workers that are gone while jobs remain.
    while (next < total && pool.size() < most && startWorker(pool, next, jobs, setup)) ++next;
  }
  for (Worker& w : pool) {  // only after poll failed
    ::kill(w.pid, SIGKILL);
    reap(w, jobs);
  }

  // No worker could be started (or none any more): the caller runs the rest.
  for (; next < total; ++next) {
    current = HandBack{true, -1, &jobs, next};
    std::string why = jobs.run(next);
    current = HandBack();
    jobs.finished(next, why);
  }
}

bool handBack(const void* data, size_t size) {
  if (!current.active) return false;
  const char* bytes = static_cast<const char*>(data);
  if (current.jobs != nullptr) {
    if (current.jobs->received && size > 0) current.jobs->received(size_t(current.job), bytes, size);
    return true;
  }
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(kMaxPiece, size - done);
    std::string message = head(current.job, kPiece);
    message.append(bytes + done, piece);
    if (!sendAll(current.channel, message.data(), message.size())) return false;
    done += piece;
  }
  return true;
}

CChild::~CChild() {
  std::string ignored;
  finish(&ignored);
}

bool CChild::start(const std::function<std::string()>& body) {
  std::string ignored;
  finish(&ignored);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  setDefaultChildSignal(&oldAction_);  // until finish()
  std::fflush(nullptr);
  const pid_t forked = ::fork();
  if (forked < 0) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::sigaction(SIGCHLD, &oldAction_, nullptr);
    return false;
  }
  if (forked == 0) {
    ::close(pipe[0]);
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(pipe[1], text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) ::_exit(1);
      done += size_t(wrote);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  pid = forked;
  from = pipe[0];
  return true;
}

bool CChild::finish(std::string* result) {
  if (pid < 0) return false;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(from, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, size_t(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(from);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const bool ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  pid = -1;
  from = -1;
  ::sigaction(SIGCHLD, &oldAction_, nullptr);
  if (ok) *result = text;
  return ok;
}

bool runInChild(const std::function<std::string()>& body, std::string* result) {
  CChild child;
  return child.start(body) && child.finish(result);
}
