// The facetrix executable end to end: the script it prints, a failed write,
// the warning for repeating IDs, and the script run unchanged by GNU Octave
// when it is installed. Bad input is in hostile_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunTool.h"
#include "TestFiles.h"

namespace {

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
            "modulo 2^24 (facetrix-render writes exact 32-bit IDs)\n");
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
