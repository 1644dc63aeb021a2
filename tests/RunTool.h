// Runs the facetrix executable as a child process for end-to-end tests,
// with its standard output and error captured and its peak memory read
// from wait4.

#ifndef FACETRIX_TESTS_RUNTOOL_H_
#define FACETRIX_TESTS_RUNTOOL_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs `exe` with `args`, with standard output and error
// in files, or standard output to `stdoutPath` when given; with
// `addressSpace` > 0 the child's address space is limited to that many
// bytes.
inline Outcome runProgram(const char* exe, const TempDir& dir, const std::vector<std::string>& args,
                          const char* stdoutPath = nullptr, unsigned long long addressSpace = 0) {
  const std::string outFile = stdoutPath ? stdoutPath : dir.file("stdout");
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
    if (addressSpace > 0) {
      const struct rlimit limit = {addressSpace, addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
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
  if (!stdoutPath) r.out = readFile(outFile);
  r.err = readFile(errFile);
  return r;
}

// The same for facetrix itself.
inline Outcome run(const TempDir& dir, const std::vector<std::string>& args, const char* stdoutPath = nullptr,
                   unsigned long long addressSpace = 0) {
  return runProgram(FACETRIX_EXE, dir, args, stdoutPath, addressSpace);
}

}  // namespace

#endif  // FACETRIX_TESTS_RUNTOOL_H_
