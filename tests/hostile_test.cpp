// Hostile input through the executable: every row states the exit status,
// the whole of standard error (or its start, where it names a platform
// limit or random bytes), and that standard output holds nothing after the
// banner. Rows with counts far beyond the file also bound the run's memory.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "RunTool.h"
#include "TestFiles.h"

namespace {

// One run of the executable and what it must produce. The two flags come last and default to
// false, so most rows leave them out; a row that bounds memory but compares the whole message has
// to spell out `false, true`.
struct Row {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;      // standard error, whole or (with `prefixOnly`) its start
  bool prefixOnly = false;
  bool boundedMemory = false;  // peak memory must stay under 64 MiB
};

// The fixed seed makes the bytes the same on every run, since the standard defines the mt19937
// sequence. Each draw gives 32 bits, of which the cast keeps the low eight.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = char(rng());
  return bytes;
}

// A little-endian binary PLY with the same header layout.
std::string binaryPLY() {
  std::string text = plyHeader(3, 1, 0);
  text.replace(text.find("ascii"), 5, "binary_little_endian");
  const float xyz[9] = {1, 0, 2, 0, 1, 2, 1, 1, 2};
  text.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
  // One count byte, 3, and then the indices 0, 1 and 2 as four-byte little-endian integers: 13
  // bytes in all.
  const unsigned char face[] = {3, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  text.append(reinterpret_cast<const char*>(face), sizeof face);
  return text;
}

TEST(Hostile, BadInputsFailClearlyAndPrintNoMatrix) {
  TempDir dir;
  const std::string good = dir.write("good.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const std::string cam = dir.write("cam.txt", kIdentity43);
  const std::string missing = dir.file("missing");
  auto ply = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  auto camera = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const std::string usage = "usage: facetrix plyFileName camFileName\n";
  // Builds the complete expected line, newline included, because rows without `prefixOnly` compare
  // all of standard error. The paths lie in a temporary folder, so these texts can't be literals.
  auto readFailure = [](const std::string& path, const std::string& what) {
    return "readPLY failed!: " + path + ": " + what + "\n";
  };
  auto cameraFailure = [](const std::string& path, const std::string& what) {
    return "readCamera failed!: " + path + ": " + what + "\n";
  };

  const std::string empty = ply("empty.ply", "");
  const std::string random = ply("random.ply", randomBytes(4096, 1));
  const std::string binary = ply("binary.ply", binaryPLY());
  const std::string header = ply("header.ply", "ply\nformat ascii 1.0\ncomment\nelement vertex 3\nproperty fl");
  // Files in other layouts and formats, as other tools write them.
  const std::string normals = ply("normals.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
                                                 "property float y\nproperty float z\nproperty float nx\n"
                                                 "element face 0\nproperty list uchar int vertex_indices\n"
                                                 "end_header\n0 0 1 1\n");
  const std::string obj = ply("mesh.obj", "v 0 0 1\nv 1 0 1\nv 0 1 1\nf 1 2 3\n");
  const std::string otherLayout = " (not the 13-line facetrix PLY header; convert the file with facetrix-convert)";
  const std::string betweenNumbers = ply("between.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4");
  const std::string inNumber = ply("in.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2.5e");
  // The largest int is a legal count, so the header passes and the failure has to come from the
  // body running out. At three 4-byte floats a vertex, reserving for this count would take about
  // 24 GiB, far over the bound set for the row.
  const std::string maxV = ply("maxv.ply", plyHeader(2147483647, 0, 0) + "1 2 3\n");
  const std::string maxF = ply("maxf.ply", plyHeader(1, 2147483647, 0) + "1 2 3\n3 0 0 0\n");
  const std::string maxE = ply("maxe.ply", plyHeader(1, 0, 2147483647) + "1 2 3\n0 0\n");
  const std::string twoBillion = ply("twobillion.ply", plyHeader(2000000000, 0, 0) + "1 2 3\n4 5 6\n7 8 9\n");
  const std::string overInt = ply("overint.ply", plyHeader(2147483648LL, 0, 0));
  const std::string overLong = ply("overlong.ply", plyHeader(0, 99999999999LL, 0));
  // The three indices given are valid, as 0 is below the vertex count 1. What fails is the missing
  // rest of the billion corners, and that must show without memory being set aside for them.
  const std::string corners = ply("corners.ply", plyHeader(1, 1, 0) + "0 0 0\n1000000000 0 0 0\n");
  const std::string cornersMax = ply("cornersmax.ply", plyHeader(1, 2, 0) + "1 2 3\n0\n2147483647 0\n");
  // With two vertices the valid indices are 0 and 1, so 2 is the smallest index that is too large.
  // The edge file further down tests the same limit for an edge end.
  const std::string indexV = ply("indexv.ply", plyHeader(2, 1, 0) + "0 0 2\n1 1 2\n3 0 1 2\n");
  const std::string indexNeg = ply("indexneg.ply", plyHeader(2, 1, 0) + "0 0 2\n1 1 2\n3 0 -1 1\n");
  const std::string edgeV = ply("edgev.ply", plyHeader(2, 0, 1) + "0 0 2\n1 1 2\n0 2\n");
  // The 14 numbers are width, height and a 3 by 4 matrix in row order, so P[r][c] is number 3 + 4r
  // + c. Here the last is absent: P[2][3] is 3 + 8 + 3 = 14. In the next file the word stands at
  // P[1][2], number 3 + 4 + 2 = 9.
  const std::string cam13 = camera("cam13.txt", "4 3 1 0 0 0 0 1 0 0 0 0 1");
  const std::string camWord = camera("camword.txt", "4 3 1 0 0 0 0 1 zero 0 0 0 1 0");
  // The camera reader refuses nan and inf, unlike the mesh reader, which accepts both as
  // coordinates.
  const std::string camNaN = camera("camnan.txt", "4 3 nan 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camInf = camera("caminf.txt", "4 3 1 0 0 0 0 1 0 0 0 0 inf 0");
  const std::string camHuge = camera("camhuge.txt", "4 3 1e999 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camFloat = camera("camfloat.txt", "4.5 3 1 0 0 0 0 1 0 0 0 0 1 0");
  // This is 2 to the power 32, which would become 0 if cut to 32 bits. The expected message shows
  // that it is refused while reading and does not reach the renderer as a width of zero.
  const std::string camOverInt = camera("camoverint.txt", "4294967296 3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camRandom = camera("camrandom.txt", randomBytes(512, 2));
  // Zero and negative sizes are proper ints, so the camera file reads without error and the
  // refusal comes from the render step. That is why these rows expect "render failed!" instead of
  // "readCamera failed!".
  const std::string camZero = camera("camzero.txt", "0 3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camNegW = camera("camnegw.txt", "-4 3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camNegH = camera("camnegh.txt", "4 -3 1 0 0 0 0 1 0 0 0 0 1 0");
  const std::string camWide = camera("camwide.txt", "20000 3 1 0 0 0 0 1 0 0 0 0 1 0");
  // Its row also bounds memory, so the size has to be refused before buffers for it are filled.
  const std::string camVast = camera("camvast.txt", "2147483647 2147483647 1 0 0 0 0 1 0 0 0 0 1 0");

  // Status 2 stands for a wrong number of arguments, and 1 for input that could not be read or
  // drawn. In the argument lists the mesh comes before the camera.
  const std::vector<Row> rows = {
      {"no arguments", {}, 2, usage},
      {"one argument", {good}, 2, usage},
      {"missing mesh", {missing, cam}, 1, readFailure(missing, "cannot open: No such file or directory")},
      {"mesh is a directory", {dir.path, cam}, 1, readFailure(dir.path, "cannot read: Is a directory")},
      {"mesh is /dev/null", {"/dev/null", cam}, 1,
       readFailure("/dev/null", "line 1: ends early: expected the vertex count")},
      {"empty mesh file", {empty, cam}, 1, readFailure(empty, "line 1: ends early: expected the vertex count")},
      {"random bytes", {random, cam}, 1, "readPLY failed!: " + random + ": line ", true},
      {"binary PLY", {binary, cam}, 1, readFailure(binary, "line 14: expected a vertex coordinate" + otherLayout)},
      {"PLY with normals", {normals, cam}, 1, readFailure(normals, "line 4: expected the vertex count" + otherLayout)},
      {"OBJ file", {obj, cam}, 1, readFailure(obj, "line 4: ends early: expected the face count" + otherLayout)},
      {"header cut short", {header, cam}, 1, readFailure(header, "line 5: ends early: expected the face count")},
      {"body cut between numbers", {betweenNumbers, cam}, 1,
       readFailure(betweenNumbers, "line 15: ends early: expected a vertex coordinate")},
      {"body cut in a number", {inNumber, cam}, 1, readFailure(inNumber, "line 15: expected a vertex coordinate")},
      {"2147483647 vertices", {maxV, cam}, 1,
       readFailure(maxV, "line 14: ends early: expected a vertex coordinate"), false, true},
      {"2147483647 faces", {maxF, cam}, 1,
       readFailure(maxF, "line 15: ends early: expected a corner count"), false, true},
      {"2147483647 edges", {maxE, cam}, 1, readFailure(maxE, "line 15: ends early: expected an edge end"), false,
       true},
      {"two billion vertices", {twoBillion, cam}, 1,
       readFailure(twoBillion, "line 16: ends early: expected a vertex coordinate"), false, true},
      {"vertex count beyond int", {overInt, cam}, 1,
       readFailure(overInt, "line 4: expected the vertex count, found a number out of range")},
      {"face count beyond int", {overLong, cam}, 1,
       readFailure(overLong, "line 8: expected the face count, found a number out of range")},
      {"a billion corners", {corners, cam}, 1,
       readFailure(corners, "line 15: ends early: expected a vertex index"), false, true},
      {"2147483647 corners", {cornersMax, cam}, 1,
       readFailure(cornersMax, "line 16: ends early: expected a vertex index"), false, true},
      {"index equal to V", {indexV, cam}, 1,
       readFailure(indexV, "line 16: vertex index 2 is not below the vertex count 2")},
      {"negative index", {indexNeg, cam}, 1, readFailure(indexNeg, "line 16: vertex index -1 is negative")},
      {"edge end equal to V", {edgeV, cam}, 1,
       readFailure(edgeV, "line 16: vertex index 2 is not below the vertex count 2")},
      {"missing camera", {good, missing}, 1, cameraFailure(missing, "cannot open: No such file or directory")},
      {"camera is a directory", {good, dir.path}, 1, cameraFailure(dir.path, "cannot read: Is a directory")},
      {"camera is /dev/null", {good, "/dev/null"}, 1,
       cameraFailure("/dev/null", "ends early: expected an int for the image width (number 1 of 14)")},
      {"camera with 13 numbers", {good, cam13}, 1,
       cameraFailure(cam13, "ends early: expected a number for P[2][3] (number 14 of 14)")},
      {"camera with a word", {good, camWord}, 1,
       cameraFailure(camWord, "expected a number for P[1][2] (number 9 of 14)")},
      {"camera with NaN", {good, camNaN}, 1, cameraFailure(camNaN, "expected a number for P[0][0] (number 3 of 14)")},
      {"camera with inf", {good, camInf}, 1, cameraFailure(camInf, "expected a number for P[2][2] (number 13 of 14)")},
      {"camera number beyond double", {good, camHuge}, 1,
       cameraFailure(camHuge, "expected a number for P[0][0] (number 3 of 14)")},
      {"camera width not an int", {good, camFloat}, 1,
       cameraFailure(camFloat, "expected an int for the image width (number 1 of 14)")},
      {"camera width beyond int", {good, camOverInt}, 1,
       cameraFailure(camOverInt, "expected an int for the image width (number 1 of 14)")},
      {"camera of random bytes", {good, camRandom}, 1, "readCamera failed!: " + camRandom + ": ", true},
      {"zero width", {good, camZero}, 1, "render failed!: width and height must be at least 1: 0 3\n"},
      {"negative width", {good, camNegW}, 1, "render failed!: width and height must be at least 1: -4 3\n"},
      {"negative height", {good, camNegH}, 1, "render failed!: width and height must be at least 1: 4 -3\n"},
      {"wider than the library draws", {good, camWide}, 1,
       "render failed!: image larger than the library can draw: 20000 3 exceeds ", true},
      {"largest int size", {good, camVast}, 1,
       "render failed!: image larger than the library can draw: 2147483647 2147483647 exceeds ", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(dir, row.args);
    EXPECT_EQ(r.status, row.status);
    if (row.prefixOnly) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. The rest of the text may vary, but the newline count below still holds it to a
      // single line.
      EXPECT_EQ(r.err.rfind(row.message, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, row.message);
    }
    // The banner is expected in all rows, even those with a usage error, so it has to be printed
    // before the arguments are judged. Equality rules out a partial matrix after it.
    EXPECT_EQ(r.out, kBanner);
#ifndef FACETRIX_SANITIZED  // the sanitizers' own memory would dwarf the bound
    if (row.boundedMemory) {
      // The peak is in KiB, so 64 * 1024 is 64 MiB.
      EXPECT_LT(r.peakKiB, 64 * 1024);
    }
#endif
  }
}

// Buffers that cannot be allocated: the largest image the library draws,
// under an address-space limit too small for its two 1 GiB buffers.
TEST(Hostile, BuffersThatCannotBeAllocated) {
#ifdef FACETRIX_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  TempDir dir;
  const std::string ply = dir.write("good.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const std::string cam = dir.write("big.txt", "16384 16384 1 0 0 0 0 1 0 0 0 0 1 0");
  // 1536 shifted left by 20 bits is 1.5 GiB. One buffer of 16384 * 16384 * 4 bytes is exactly 1
  // GiB, so a single one could fit under the limit but not both.
  const Outcome r = run(dir, {ply, cam}, nullptr, 1536ull << 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "render failed!: cannot allocate the buffers for 16384 16384\n");
  EXPECT_EQ(r.out, kBanner);
#endif
}

// Values that are legal numbers but no sensible geometry give a defined
// picture, the same on every run, never a crash.
TEST(Hostile, NonFiniteAndExtremeValuesRenderDefinedPictures) {
  TempDir dir;
  // Vertex 4 is the only one with three finite coordinates. Both faces and both edges use at least
  // one of the others, so non-finite values reach the drawing of faces, edges and points alike.
  const std::string nonFinite =
      dir.write("nonfinite.ply", plyHeader(5, 2, 2) + "inf 0 2\nnan nan 2\n-inf 4 2\n1 1 inf\n2 1 2\n" +
                                     "4 0 1 2 3\n3 4 1 0\n0 4\n3 2\n");
  const std::string good = dir.write("good.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const std::string cam = dir.write("cam.txt", kIdentity43);
  // Each entry is a finite double, so the camera reader accepts it, but products overflow: for the
  // vertex 6 4 2, 1e308 * 6 is already beyond the largest double, about 1.8e308.
  const std::string extreme = dir.write("extreme.txt", "4 3 1e308 -1e308 0 0 0 1e-308 0 0 0 0 1e300 -1e300");
  // The last matrix row is all zero, so the third projected coordinate is 0 for every vertex.
  const std::string zeroDepth = dir.write("zerodepth.txt", "4 3 1 0 0 0 0 1 0 0 0 0 0 0");
  const std::vector<std::vector<std::string>> runs = {{nonFinite, cam}, {good, extreme}, {good, zeroDepth}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome first = run(dir, args);
    // The second run is a separate process with the same input. Output that depended on leftover
    // memory or on timing could differ between the two.
    const Outcome second = run(dir, args);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out.rfind(kBanner + "result = [\n", 0), 0u);
    // The count is 12 lines. The first three are the two banner lines and "result = [", whose text
    // the check above has already fixed.
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 2 + 1 + 3 + 6);
    EXPECT_EQ(first.out, second.out);
  }
}

}  // namespace
