// The facetrix executable end to end: the script it prints, every way a run
// can fail, and the script run unchanged by GNU Octave when it is installed.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Runs `argv` (the executable is prepended) with standard output and error
// in files, or standard output to `stdoutPath` when given.
Outcome run(const TempDir& dir, const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
  const std::string outFile = stdoutPath ? stdoutPath : dir.file("stdout");
  const std::string errFile = dir.file("stderr");
  std::vector<std::string> words = {FACETRIX_EXE};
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

// The vertices (0, 0, 2) and (6, 4, 2) seen by the identity camera at 4 x 3.
TEST(Driver, PrintsTheScriptExactly) {
  TempDir dir;
  const std::string ply = dir.write("two.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const Outcome r = run(dir, {ply, dir.write("cam.txt", kIdentity43)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + "result = [\n1 0 0 0 \n0 0 0 0 \n0 0 0 2 \n" + kClosing);
}

TEST(Driver, EmptyMeshAtThreeByTwo) {
  TempDir dir;
  const std::string ply = dir.write("empty.ply", plyHeader(0, 0, 0));
  const Outcome r = run(dir, {ply, dir.write("cam.txt", "3 2 1 0 0 0 0 1 0 0 0 0 1 0"), "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "result = [\n0 0 0 \n0 0 0 \n" + kClosing);
}

// The bundled example through cameras whose numbers are laid out
// differently: same script.
TEST(Driver, CameraLayoutCarriesNoMeaning) {
  TempDir dir;
  const std::string ply = std::string(FACETRIX_EXAMPLES) + "/cube.ply";
  const Outcome canonical = run(dir, {ply, std::string(FACETRIX_EXAMPLES) + "/cube-camera.txt"});
  ASSERT_EQ(canonical.status, 0) << canonical.err;
  EXPECT_NE(canonical.out.find(" 7 "), std::string::npos) << "the example's edge shows";
  const std::string numbers[] = {"40", "30", "50", "0", "19.5", "0", "0", "50", "14.5", "0", "0", "0", "1", "0"};
  std::string oneLine, oneEach, crlfTabs;
  for (const std::string& n : numbers) {
    oneLine += n + " ";
    oneEach += n + "\n";
    crlfTabs += "\t" + n + "\r\n";
  }
  for (const std::string& cam : {oneLine, oneEach, crlfTabs, oneLine + "\n7 extra words\n"}) {
    const Outcome r = run(dir, {ply, dir.write("cam.txt", cam)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, canonical.out);
  }
}

struct Failure {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // the whole of standard error
};

TEST(Driver, FailuresSayWhyAndPrintNoMatrix) {
  TempDir dir;
  const std::string good = dir.write("good.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const std::string cam = dir.write("cam.txt", kIdentity43);
  const std::string missing = dir.file("missing");
  const std::string cutPly = dir.write("cut.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4");
  const std::string badIndex = dir.write("index.ply", plyHeader(1, 1, 0) + "0 0 2\n3 0 0 1\n");
  const std::string cam13 = dir.write("cam13.txt", "4 3 1 0 0 0 0 1 0 0 0 0 1");
  const std::string camWord = dir.write("camword.txt", "4 3 1 0 0 0 0 1 zero 0 0 0 1 0");
  const std::string camNaN = dir.write("camnan.txt", "4 3 nan 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camFloat = dir.write("camfloat.txt", "4.5 3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camZero = dir.write("camzero.txt", "0 3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camWide = dir.write("camwide.txt", "20000 3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string usage = "usage: facetrix plyFileName camFileName\n";
  const std::vector<Failure> cases = {
      {"no arguments", {}, 2, usage},
      {"one argument", {good}, 2, usage},
      {"missing mesh", {missing, cam}, 1, "readPLY failed!: " + missing + ": cannot open: No such file or directory\n"},
      {"mesh is a directory", {dir.path, cam}, 1, "readPLY failed!: " + dir.path + ": cannot read: Is a directory\n"},
      {"mesh cut short", {cutPly, cam}, 1, "readPLY failed!: " + cutPly + ": line 15: ends early: expected a vertex coordinate\n"},
      {"index beyond the vertices", {badIndex, cam}, 1,
       "readPLY failed!: " + badIndex + ": line 15: vertex index 1 is not below the vertex count 1\n"},
      {"missing camera", {good, missing}, 1, "readCamera failed!: " + missing + ": cannot open: No such file or directory\n"},
      {"camera is a directory", {good, dir.path}, 1, "readCamera failed!: " + dir.path + ": cannot read: Is a directory\n"},
      {"camera is empty", {good, "/dev/null"}, 1,
       "readCamera failed!: /dev/null: ends early: expected an int for the image width (number 1 of 14)\n"},
      {"camera with 13 numbers", {good, cam13}, 1,
       "readCamera failed!: " + cam13 + ": ends early: expected a number for P[2][3] (number 14 of 14)\n"},
      {"camera with a word", {good, camWord}, 1,
       "readCamera failed!: " + camWord + ": expected a number for P[1][2] (number 9 of 14)\n"},
      {"camera with NaN", {good, camNaN}, 1,
       "readCamera failed!: " + camNaN + ": expected a number for P[0][0] (number 3 of 14)\n"},
      {"camera width not an int", {good, camFloat}, 1,
       "readCamera failed!: " + camFloat + ": expected an int for the image width (number 1 of 14)\n"},
      {"zero width", {good, camZero}, 1, "render failed!: width and height must be at least 1: 0 3\n"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, kBanner);
  }
  // The library's drawing limit is the platform's; only the start is fixed.
  const Outcome wide = run(dir, {good, camWide});
  EXPECT_EQ(wide.status, 1);
  EXPECT_EQ(wide.err.rfind("render failed!: image larger than the library can draw: 20000 3 exceeds ", 0), 0u)
      << wide.err;
  EXPECT_EQ(wide.out, kBanner);
}

// Counts far beyond the body fail fast with memory bounded by the file.
TEST(Driver, HugeCountsDoNotAllocateAhead) {
  TempDir dir;
  const std::string cam = dir.write("cam.txt", kIdentity43);
  const struct {
    std::string ply;
    std::string message;
  } cases[] = {
      {dir.write("v.ply", plyHeader(2000000000, 0, 0) + "1 2 3\n4 5 6\n7 8 9\n"),
       "line 16: ends early: expected a vertex coordinate"},
      {dir.write("f.ply", plyHeader(1, 2147483647, 0) + "1 2 3\n1000000000 0 0\n"),
       "line 15: ends early: expected a vertex index"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(dir, {c.ply, cam});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "readPLY failed!: " + c.ply + ": " + c.message + "\n");
    EXPECT_LT(r.peakKiB, 64 * 1024);
  }
}

// A failed write of the script is a failed run.
TEST(Driver, FullDiskIsAFailure) {
  TempDir dir;
  const std::string ply = dir.write("two.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const Outcome r = run(dir, {ply, dir.write("cam.txt", kIdentity43)}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write failed!: standard output: No space left on device\n");
}

// More primitives than colours: a warning, and the script as usual.
TEST(Driver, WarnsWhenIDsRepeat) {
  TempDir dir;
  std::string body;
  const long faces = 16777216;  // faces without corners: cheap, draw nothing
  body.reserve(faces * 2);
  for (long i = 0; i < faces; ++i) body += "0\n";
  const std::string ply = dir.write("many.ply", plyHeader(0, faces, 0) + body);
  const Outcome r = run(dir, {ply, dir.write("cam.txt", "3 2 1 0 0 0 0 1 0 0 0 0 1 0")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "facetrix: warning: 16777216 primitives exceed the 16777215 distinct IDs; IDs repeat "
            "modulo 2^24\n");
  EXPECT_EQ(r.out, kBanner + "result = [\n0 0 0 \n0 0 0 \n" + kClosing);
}

// The printed script runs unchanged in GNU Octave, defines the printed
// matrix and prints its largest ID.
TEST(Octave, RunsTheScriptUnchanged) {
  if (std::system("command -v octave-cli > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "octave-cli is not installed";
  }
  TempDir dir;
  const std::string ply = std::string(FACETRIX_EXAMPLES) + "/cube.ply";
  const Outcome r = run(dir, {ply, std::string(FACETRIX_EXAMPLES) + "/cube-camera.txt"});
  ASSERT_EQ(r.status, 0);
  const std::string script = dir.write("idmap.m", r.out);

  // The printed matrix, parsed here: its largest ID and its rows.
  std::vector<std::string> rows;
  unsigned long largest = 0;
  size_t at = r.out.find("result = [\n") + 11;
  for (size_t end; (end = r.out.find('\n', at)) != std::string::npos && r.out.compare(at, 2, "];") != 0;
       at = end + 1) {
    rows.push_back(r.out.substr(at, end - at));
    for (const char* p = rows.back().c_str(); *p;) {
      char* next = nullptr;
      largest = std::max(largest, std::strtoul(p, &next, 10));
      p = (*next == ' ') ? next + 1 : next;
    }
  }
  ASSERT_EQ(rows.size(), 30u);

  const std::string octave = "cd " + dir.path + " && octave-cli --no-gui --norc ";
  ASSERT_EQ(std::system((octave + "idmap.m > run.txt 2> /dev/null").c_str()), 0);
  EXPECT_EQ(readFile(dir.file("run.txt")), "ans = " + std::to_string(largest) + "\n");

  // Octave's own view of `result`, one row a line, in the printed format.
  dir.write("dump.m",
            "source('idmap.m');\n"
            "for r = 1:rows(result) printf('%d ', result(r, :)); printf('\\n'); end\n");
  ASSERT_EQ(std::system((octave + "dump.m > dump.txt 2> /dev/null").c_str()), 0);
  std::string expected = "ans = " + std::to_string(largest) + "\n";
  for (const std::string& row : rows) expected += row + "\n";
  EXPECT_EQ(readFile(dir.file("dump.txt")), expected);
}

}  // namespace
