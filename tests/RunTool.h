// Runs the facetrix executable as a child process for end-to-end tests,
// with its standard output and error captured and its peak memory read
// from wait4.

#ifndef FACETRIX_TESTS_RUNTOOL_H_
#define FACETRIX_TESTS_RUNTOOL_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace {

const std::string kBanner =
    "%% Facetrix: Give a mesh + a camera + a resolution, output a rendering of face ID map.\n"
    "%% input: plyFileName camFileName\n";
const std::string kClosing = "];\nclose all\nimagesc(result)\naxis equal\naxis tight\nmax(max(result))\n";
const std::string kIdentity43 = "4 3\n1 0 0 0\n0 1 0 0\n0 0 1 0\n";

struct Outcome {
  int status = -1;      // exit code, or 128 + signal
  std::string out, err;
  long peakKiB = 0;     // the child's peak resident memory
};

// How runChild() starts a program, beyond its arguments.
struct RunOptions {
  const char* stdoutPath = nullptr;     // standard output to this file, not captured
  unsigned long long addressSpace = 0;  // > 0: the child's address space is limited to that many bytes
  const char* workDir = nullptr;        // the child's working directory; null: the test's own
  bool setPreload = false;              // give the child `preload` as LD_PRELOAD (unset when null)
  const char* preload = nullptr;
  std::vector<std::string> environment;  // NAME=VALUE set, or NAME unset, in the child
};

// Runs `exe` with `args`, standard input empty, standard output and error
// in files of `dir` (standard output to options.stdoutPath when given), as
// `options` says, and returns its status and what it printed.
inline Outcome runChild(const char* exe, const TempDir& dir, const std::vector<std::string>& args,
                        const RunOptions& options) {
  const std::string outFile = options.stdoutPath ? options.stdoutPath : dir.file("stdout");
  const std::string errFile = dir.file("stderr");
  std::vector<std::string> words = {exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    if (options.workDir != nullptr && chdir(options.workDir) != 0) _exit(127);
    if (options.addressSpace > 0) {
      const struct rlimit limit = {options.addressSpace, options.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (options.setPreload && options.preload != nullptr) {
      setenv("LD_PRELOAD", options.preload, 1);
    } else if (options.setPreload) {
      unsetenv("LD_PRELOAD");
    }
    for (const std::string& entry : options.environment) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos) {
        unsetenv(entry.c_str());
      } else {
        setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
      }
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome r;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakKiB = usage.ru_maxrss;
  }
  if (!options.stdoutPath) r.out = readFile(outFile);
  r.err = readFile(errFile);
  return r;
}

// runChild() with standard output to `stdoutPath` when given and, with
// `addressSpace` > 0, the child's address space limited to that many bytes.
inline Outcome runProgram(const char* exe, const TempDir& dir, const std::vector<std::string>& args,
                          const char* stdoutPath = nullptr, unsigned long long addressSpace = 0) {
  RunOptions options;
  options.stdoutPath = stdoutPath;
  options.addressSpace = addressSpace;
  return runChild(exe, dir, args, options);
}

// The same for facetrix itself.
inline Outcome run(const TempDir& dir, const std::vector<std::string>& args, const char* stdoutPath = nullptr,
                   unsigned long long addressSpace = 0) {
  return runProgram(FACETRIX_EXE, dir, args, stdoutPath, addressSpace);
}

// Expects `r` to be a usage error of `tool`: status 2, nothing on standard
// output, and on standard error the one line "TOOL: WHAT (see TOOL
// --help)" that the tools share, its WHAT holding each of `named`.
inline void expectUsageError(const std::string& tool, const Outcome& r, const std::vector<std::string>& named) {
  const std::string start = tool + ": ", end = " (see " + tool + " --help)\n";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  ASSERT_GE(r.err.size(), start.size() + end.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const std::string& words : named) EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
}

}  // namespace

#endif  // FACETRIX_TESTS_RUNTOOL_H_
