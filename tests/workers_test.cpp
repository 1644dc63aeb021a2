// Jobs in worker processes: every job finishes exactly once, with its own
// answer or with why its worker died; a worker's standard error comes back
// line by line before its job's outcome; a dead worker is replaced and the
// other jobs still run, and what it was writing is removed. And facetrix-render with a worker killed in the
// middle of a view: that view fails alone, with one line naming the signal.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MeshGenerator.h"
#include "Replace.h"
#include "TestFiles.h"
#include "Workers.h"

namespace {

// What the caller saw: each job's outcome and the events in order.
struct Record {
  std::map<size_t, std::vector<std::string>> outcomes;
  std::vector<std::string> events;
  std::set<pid_t> workers;
};

CWorkerJobs recording(Record& r, std::function<std::string(size_t)> run) {
  CWorkerJobs jobs;
  jobs.run = std::move(run);
  jobs.finished = [&r](size_t job, const std::string& why) {
    r.outcomes[job].push_back(why);
    r.events.push_back("finished " + std::to_string(job) + ": " + why);
  };
  jobs.text = [&r](const std::string& line) { r.events.push_back("text " + line); };
  return jobs;
}

TEST(Workers, EveryJobFinishesOnceWithItsAnswer) {
  for (unsigned workers : {1u, 3u, 8u, 64u}) {
    Record r;
    runInWorkers(40, workers, recording(r, [](size_t job) {
                   return job % 7 == 3 ? "job " + std::to_string(job) + " failed" : std::string();
                 }));
    ASSERT_EQ(r.outcomes.size(), 40u) << workers;
    for (const auto& [job, outcomes] : r.outcomes) {
      ASSERT_EQ(outcomes.size(), 1u) << job;
      EXPECT_EQ(outcomes[0], job % 7 == 3 ? "job " + std::to_string(job) + " failed" : "") << job;
    }
  }
}

TEST(Workers, JobsRunInSeveralProcessesAtOnce) {
  // Each job waits until a file of every other of four workers exists, so
  // the jobs only end when four run at once, each in its own process.
  TempDir dir;
  Record r;
  runInWorkers(4, 4, recording(r, [&dir](size_t job) {
                 std::ofstream(dir.file(std::to_string(job))) << ::getpid();
                 for (int tries = 0; tries < 2000; ++tries) {
                   size_t seen = 0;
                   for (int j = 0; j < 4; ++j) seen += std::filesystem::exists(dir.file(std::to_string(j)));
                   if (seen == 4) return std::string();
                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 }
                 return std::string("alone");
               }));
  std::set<std::string> pids;
  for (int j = 0; j < 4; ++j) pids.insert(readFile(dir.file(std::to_string(j))));
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(pids.count(std::to_string(::getpid())), 0u);
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(r.outcomes[j], std::vector<std::string>{""}) << j;
}

TEST(Workers, TheNextJobRunsWhileTheCallerHandlesTheLastOne) {
  // One worker: while the caller is in `finished` of job j, job j + 1 has
  // been handed out already, so the file it makes at its start appears.
  TempDir dir;
  Record r;
  CWorkerJobs jobs = recording(r, [&dir](size_t job) {
    std::ofstream(dir.file(std::to_string(job))) << "started";
    return std::string();
  });
  std::vector<std::string> seenInFinished;
  jobs.finished = [&](size_t job, const std::string& why) {
    r.outcomes[job].push_back(why);
    const std::string following = dir.file(std::to_string(job + 1));
    bool seen = false;
    for (int tries = 0; job + 1 < 3 && !seen && tries < 2000; ++tries) {
      seen = std::filesystem::exists(following);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    seenInFinished.push_back(std::to_string(job) + (seen ? " next running" : " next not running"));
  };
  runInWorkers(3, 1, jobs);
  EXPECT_EQ(seenInFinished, (std::vector<std::string>{"0 next running", "1 next running", "2 next not running"}));
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(r.outcomes[j], std::vector<std::string>{""}) << j;
}

TEST(Workers, StandardErrorComesBackBeforeTheOutcome) {
  Record r;
  runInWorkers(6, 2, recording(r, [](size_t job) {
                 std::fprintf(stderr, "line one of %zu\nline two of %zu\n", job, job);
                 if (job == 5) std::fputs("no newline at the end", stderr);
                 return std::string();
               }));
  for (size_t job = 0; job < 6; ++job) {
    const std::string finished = "finished " + std::to_string(job) + ": ";
    const auto one = std::find(r.events.begin(), r.events.end(), "text line one of " + std::to_string(job));
    const auto two = std::find(r.events.begin(), r.events.end(), "text line two of " + std::to_string(job));
    const auto end = std::find(r.events.begin(), r.events.end(), finished);
    ASSERT_NE(end, r.events.end()) << job;
    EXPECT_LT(one, two) << job;
    EXPECT_LT(two, end) << job;
  }
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "text no newline at the end"), r.events.end());
}

TEST(Workers, ADeadWorkerFailsOnlyItsJobAndIsReplaced) {
  // Jobs 2 and 9 kill their worker, job 5 ends it with a status; every
  // other job still runs, in at most two workers at once.
  Record r;
  runInWorkers(12, 2, recording(r, [](size_t job) {
                 if (job == 2) ::kill(::getpid(), SIGKILL);
                 if (job == 9) ::kill(::getpid(), SIGTERM);
                 if (job == 5) ::_exit(3);
                 return std::string();
               }));
  ASSERT_EQ(r.outcomes.size(), 12u);
  for (const auto& [job, outcomes] : r.outcomes) {
    ASSERT_EQ(outcomes.size(), 1u) << job;
    const std::string expected = job == 2   ? "its worker was killed by signal SIGKILL (Killed)"
                                 : job == 9 ? "its worker was killed by signal SIGTERM (Terminated)"
                                 : job == 5 ? "its worker exited with status 3"
                                            : "";
    EXPECT_EQ(outcomes[0], expected) << job;
  }
}

TEST(Workers, EveryWorkerDyingStillFinishesEveryJob) {
  Record r;
  runInWorkers(5, 3, recording(r, [](size_t) -> std::string {
                 ::kill(::getpid(), SIGKILL);
                 return "unreachable";
               }));
  ASSERT_EQ(r.outcomes.size(), 5u);
  for (const auto& [job, outcomes] : r.outcomes) {
    EXPECT_EQ(outcomes, std::vector<std::string>{"its worker was killed by signal SIGKILL (Killed)"}) << job;
  }
}

// A worker killed while it writes a file leaves that file's new copy behind;
// the caller, told before the worker is reaped, removes exactly the files of
// that worker, and not the new files of any other process.
TEST(Workers, WhatALostWorkerWasWritingIsRemoved) {
  TempDir dir;
  const std::string others = ".facetrix-1-abcdef";  // process 1 is never a worker
  dir.write(others, "another process's new file");
  Record r;
  CWorkerJobs jobs = recording(r, [&dir](size_t job) {
    std::string why;
    replaceFile(
        dir.file("out" + std::to_string(job)),
        [job](const std::string& temp, std::string*) {
          std::ofstream(temp) << "half";
          if (job == 1) ::kill(::getpid(), SIGKILL);
          return true;
        },
        &why);
    return why;
  });
  std::vector<size_t> removed;
  jobs.lost = [&](size_t job, pid_t worker) {
    // Not yet reaped: the worker is still a zombie child of this process.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, id_t(worker), &info, WEXITED | WNOHANG | WNOWAIT), 0) << "reaped too early";
    EXPECT_EQ(info.si_pid, worker);
    removed.push_back(removeTempFilesOf(dir.path, worker));
    r.events.push_back("lost " + std::to_string(job));
  };
  runInWorkers(3, 1, jobs);
  EXPECT_EQ(removed, std::vector<size_t>{1});
  const auto lost = std::find(r.events.begin(), r.events.end(), "lost 1");
  ASSERT_NE(lost, r.events.end());
  ASSERT_NE(lost + 1, r.events.end());
  EXPECT_EQ(lost[1], "finished 1: its worker was killed by signal SIGKILL (Killed)");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"out0", "out2", others}));
}

TEST(Workers, ANamedEnd) {
  EXPECT_EQ(workerEnd(SIGSEGV), "its worker was killed by signal SIGSEGV (Segmentation fault)");
  EXPECT_EQ(workerEnd(1 << 8), "its worker exited with status 1");
}

TEST(Workers, RunInChildHandsBackItsText) {
  std::string result = "unchanged";
  const pid_t caller = ::getpid();
  EXPECT_TRUE(runInChild([caller] { return std::string(::getpid() != caller ? "child" : "caller") + '\0' + "x"; },
                         &result));
  EXPECT_EQ(result, std::string("child") + '\0' + "x");
  result = "unchanged";
  EXPECT_FALSE(runInChild([]() -> std::string { ::_exit(4); }, &result));
  EXPECT_EQ(result, "unchanged");
}

// A child started ahead runs while the caller goes on (here with threads
// of its own, as a mesh reader has), hands back its text even where SIGCHLD
// was ignored, and leaves no process behind when dropped unfinished.
TEST(Workers, ChildStartedAheadHandsBackItsTextLater) {
  struct sigaction ignore, old;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGCHLD, &ignore, &old);
  std::string result;
  {
    CChild child;
    ASSERT_TRUE(child.start([] { return std::string("limit"); }));
    EXPECT_GT(child.pid, 0);
    std::thread meanwhile([] {});
    meanwhile.join();
    EXPECT_TRUE(child.finish(&result));
    EXPECT_EQ(child.pid, -1);
    EXPECT_FALSE(child.finish(&result));  // nothing more to wait for
  }
  EXPECT_EQ(result, "limit");
  struct sigaction now;
  ::sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);  // given back
  ::sigaction(SIGCHLD, &old, nullptr);
  {
    CChild dropped;
    ASSERT_TRUE(dropped.start([] {
      ::usleep(20000);
      return std::string("never read");
    }));
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

#ifdef FACETRIX_RENDER_EXE
// The children of process `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// Starts the program words[0] with its standard error in `errFile` and,
// when fileLimit > 0, files limited to that many bytes (a process that
// writes past it is killed by SIGXFSZ).
pid_t startTool(std::vector<std::string> words, const std::string& errFile, rlim_t fileLimit = 0) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t tool = ::fork();
  if (tool == 0) {
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    if (fileLimit > 0) {
      const rlimit limit{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return tool;
}

// The tool renders views in one worker; the second camera is a named pipe,
// so that worker blocks reading it until the test, seeing it open, kills
// the worker with SIGSEGV. That view fails with one line; a new worker
// renders the others.
TEST(Workers, RenderToolFailsTheViewOfAKilledWorker) {
  TempDir dir;
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(makeTorus(20, 20, false, 4).writePLY(ply.c_str()));
  std::vector<std::string> cameras;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) cameras.push_back(dir.write(name, torusCamera(64, 48)));
  const std::string fifo = dir.file("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cameras.insert(cameras.begin() + 1, fifo);
  std::vector<std::string> words = {FACETRIX_RENDER_EXE, "--threads", "1", "--format", "npy", "--out-dir", dir.path, ply};
  words.insert(words.end(), cameras.begin(), cameras.end());
  const std::string errFile = dir.file("stderr");
  const pid_t tool = startTool(words, errFile);
  ASSERT_GT(tool, 0);
  // Opening the pipe for writing succeeds once a reader has it open.
  int writer = -1;
  for (int tries = 0; tries < 6000 && writer < 0; ++tries) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "no worker opened the camera pipe";
  std::vector<pid_t> workers = childrenOf(tool);
  ASSERT_EQ(workers.size(), 1u);
#ifdef FACETRIX_SANITIZED
  const int signal = SIGKILL;  // AddressSanitizer turns SIGSEGV into an exit
  const std::string named = "SIGKILL (Killed)";
#else
  const int signal = SIGSEGV;
  const std::string named = "SIGSEGV (Segmentation fault)";
#endif
  ::kill(workers[0], signal);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  ::close(writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(errFile),
            "facetrix-render failed!: " + fifo + ": its worker was killed by signal " + named + "\n");
  for (const char* name : {"a.npy", "b.npy", "c.npy"}) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.file("pipe.npy")));
}

// A worker killed while it writes a view's file (here by the file size
// limit) fails that view, and the new file it was writing is removed: the
// output folder holds only the other views' maps.
TEST(Workers, RenderToolRemovesWhatAKilledWorkerWasWriting) {
  TempDir dir;
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(makeTorus(20, 20, false, 4).writePLY(ply.c_str()));
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  // The first map is small enough for the limit, the second is not.
  const std::string small = dir.write("small.txt", torusCamera(16, 12));
  const std::string large = dir.write("large.txt", torusCamera(256, 192));
  const std::string errFile = dir.file("stderr");
  const pid_t tool = startTool(
      {FACETRIX_RENDER_EXE, "--threads", "1", "--format", "npy", "--out-dir", out, ply, small, large}, errFile, 8192);
  ASSERT_GT(tool, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(errFile), "facetrix-render failed!: " + large +
                                   ": its worker was killed by signal SIGXFSZ (File size limit exceeded)\n");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"small.npy"});
}
#endif

}  // namespace
