// facetrix-render: every format read back to the ID map that render()
// returns, by the libraries and by real clients (GNU Octave, NumPy); the
// record's fields as options; many views in parallel; failures of one view
// among many; the progress line on a terminal only.

#include <gtest/gtest.h>
#include <matio.h>
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

using Ids = std::vector<uint32_t>;

// Runs facetrix-render to its end with the given arguments. The tests read the exit status from
// the Outcome's status, and what the program wrote to standard output and standard error from out
// and err.
Outcome renderTool(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(FACETRIX_RENDER_EXE, dir, args);
}

// A torus with edges, written to `dir`, and the cameras of its views.
struct Scene {
  // The generated mesh goes through a PLY file and is then replaced by what readPLY gives back.
  // Renderings in this process and by the tool thus start from the same coordinates, whatever
  // rounding the text format brings. Records made from this mesh point to it, so the Scene must
  // outlive them.
  explicit Scene(const TempDir& dir) : mesh(makeTorus(40, 30, false, 5)) {
    ply = dir.file("torus.ply");
    EXPECT_TRUE(mesh.writePLY(ply.c_str()));
    mesh = CMesh();
    EXPECT_TRUE(mesh.readPLY(ply.c_str()));  // as the tool reads it
  }
  CMesh mesh;
  std::string ply;
};

// The camera file of `f`, in full precision.
std::string cameraText(const CFacetrix& f) {
  // Only the size and the matrix go into the file. Clipping depths, level, line width and point
  // size are not in it, so a comparison with an in-process rendering holds only while the record
  // has the tool's defaults for them or the options say the same.
  std::string text = std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  char number[64];
  for (const auto& row : f.P) {
    for (double e : row) {
      // 17 significant digits bring back the very same double, so the tool projects with exactly
      // the matrix of the record. With fewer digits, pixels on borders could change their ID. The
      // longest such number has 24 characters, well within the buffer.
      std::snprintf(number, sizeof number, "%.17g ", e);
      text += number;
    }
    text += "\n";
  }
  return text;
}

// render() hands over an array that the caller must free with delete[], or null on failure. A
// failure is recorded here and gives an empty vector, so the comparison that follows fails too
// instead of reading through a null pointer.
Ids renderInProcess(const CFacetrix& f) {
  std::unique_ptr<uint32_t[]> ids(f.render());
  EXPECT_TRUE(ids);
  return ids ? Ids(ids.get(), ids.get() + size_t(f.width) * size_t(f.height)) : Ids();
}

// Reads the variable `result` of a MAT-file as a row-major ID map. GoogleTest's ASSERT macros work
// only in functions that return void, so this helper checks with EXPECT and guards each later step
// with an if of its own.
Ids readMat(const std::string& path, int32_t width, int32_t height) {
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  EXPECT_NE(mat, nullptr) << path;
  if (mat == nullptr) return {};
  matvar_t* var = Mat_VarRead(mat, "result");
  Ids out;
  EXPECT_NE(var, nullptr);
  if (var != nullptr) {
    EXPECT_EQ(var->class_type, MAT_C_UINT32);
    EXPECT_EQ(var->rank, 2);
    EXPECT_EQ(var->dims[0], size_t(height));
    EXPECT_EQ(var->dims[1], size_t(width));
    const uint32_t* data = static_cast<const uint32_t*>(var->data);
    // The copy runs only when type and shape are as expected, because the loops index by the
    // caller's width and height and would otherwise leave the data. On a mismatch the result stays
    // empty and differs from any real map.
    if (var->class_type == MAT_C_UINT32 && var->dims[0] == size_t(height) && var->dims[1] == size_t(width)) {
      out.resize(size_t(width) * height);
      for (int32_t r = 0; r < height; ++r) {
        // MAT-files store matrices column by column. In a map of 97 x 61 pixels, row 2, column 3
        // is element 3 * 61 + 2 = 185 of the file and element 2 * 97 + 3 = 197 of the result.
        for (int32_t c = 0; c < width; ++c) out[size_t(r) * width + c] = data[size_t(c) * height + r];
      }
    }
    Mat_VarFree(var);
  }
  Mat_Close(mat);
  return out;
}

// Decodes an RGB file and joins the three bytes of each pixel into an ID. This covers IDs below
// 2^24 only; files with larger IDs have an alpha channel and are decoded in
// ExactIdsPast24BitsInEveryFormat.
Ids readPng(const std::string& path, int32_t width, int32_t height) {
  const std::string bytes = readFile(path);
  spng_ctx* ctx = spng_ctx_new(0);
  // spng reads from this buffer while it decodes and makes no copy, so `bytes` must live until the
  // context is freed.
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  struct spng_ihdr ihdr;
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, uint32_t(width));
  EXPECT_EQ(ihdr.height, uint32_t(height));
  EXPECT_EQ(ihdr.bit_depth, 8);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  // spng is told the size of the buffer and returns an error if the image needs more, so a file of
  // the wrong size fails the test instead of writing past the end.
  EXPECT_EQ(spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0), 0);
  spng_ctx_free(ctx);
  Ids out(size_t(width) * height);
  for (size_t p = 0; p < out.size(); ++p) out[p] = CFacetrix::uchar2uint(&rgb[3 * p]);
  return out;
}

// Parses version 1.0 of the .npy format by hand: eight bytes of magic and version, a two-byte
// header length, the header text, then the elements row by row. Doing so without NumPy lets the
// test run where NumPy is not installed.
Ids readNpy(const std::string& path, int32_t width, int32_t height) {
  const std::string bytes = readFile(path);
  // The length 8 is passed because the last byte is zero; a string built from the literal alone
  // would stop before it.
  EXPECT_EQ(bytes.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
  // The length is little-endian: bytes 118 and 0 mean 118, so the data starts at 10 + 118 = 128, a
  // multiple of 64 as the next check wants. The casts to uint8_t keep bytes from 128 up from
  // turning negative where char is signed.
  const size_t headerSize = size_t(uint8_t(bytes[8])) | size_t(uint8_t(bytes[9])) << 8;
  EXPECT_EQ((10 + headerSize) % 64, 0u);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // padding after it free. The shape is height first, then width.
  EXPECT_EQ(bytes.substr(10, headerSize).rfind("{'descr': '<u4', 'fortran_order': False, 'shape': (" +
                                                   std::to_string(height) + ", " + std::to_string(width) + "), }",
                                               0),
            0u);
  EXPECT_EQ(bytes[10 + headerSize - 1], '\n');
  EXPECT_EQ(bytes.size(), 10 + headerSize + 4 * size_t(width) * height);
  Ids out(size_t(width) * height);
  // The size check above does not stop the function, so the loop tests the end of the file itself.
  // Elements that a short file lacks stay 0.
  for (size_t p = 0; p < out.size() && 10 + headerSize + 4 * p + 3 < bytes.size(); ++p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 10 + headerSize + 4 * p;
    out[p] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  return out;
}

// A small map, and one of more pixels than the writers take at a time.
TEST(RenderTool, EveryFormatHoldsTheIdMap) {
  TempDir dir;
  const Scene scene(dir);
  for (const auto& [width, height] : {std::pair{97, 61}, std::pair{700, 401}}) {
    const CFacetrix f = torusRecord(scene.mesh, width, height);
    const std::string camera = dir.write("view.txt", cameraText(f));
    const Ids want = renderInProcess(f);
    const Outcome reference = run(dir, {scene.ply, camera});
    ASSERT_EQ(reference.status, 0);
    for (const char* format : {"mat", "png", "npy", "m"}) {
      for (bool compress : {false, true}) {
        if (compress && std::string(format) != "mat") continue;
        SCOPED_TRACE(std::string(format) + (compress ? " compressed " : " ") + std::to_string(width));
        std::vector<std::string> args = {"--format", format, "--out-dir", dir.path, scene.ply, camera};
        if (compress) args.insert(args.begin(), "--compress");
        const Outcome r = renderTool(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const std::string out = dir.file(std::string("view.") + format);
        if (std::string(format) == "mat") {
          EXPECT_EQ(readMat(out, f.width, f.height), want);
        }
        if (std::string(format) == "png") {
          EXPECT_EQ(readPng(out, f.width, f.height), want);
        }
        if (std::string(format) == "npy") {
          EXPECT_EQ(readNpy(out, f.width, f.height), want);
        }
        if (std::string(format) == "m") {
          EXPECT_EQ(readFile(out), reference.out);
        }
      }
    }
  }
}

// GNU Octave loads the MAT-file and reads the PNG, NumPy loads the .npy: each
// gets the matrix that facetrix's script defines.
TEST(RenderTool, OctaveAndNumpyReadTheFiles) {
  // Each program is looked for separately and each half of the test runs on its own. Only when
  // both are absent is the test skipped.
  const bool octave = std::system("command -v octave-cli > /dev/null 2>&1") == 0;
  const bool numpy = std::system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") == 0;
  if (!octave && !numpy) GTEST_SKIP() << "neither octave-cli nor Debian's python3-numpy is installed";
  TempDir dir;
  const Scene scene(dir);
  const CFacetrix f = torusRecord(scene.mesh, 64, 48);
  const std::string camera = dir.write("view.txt", cameraText(f));
  for (const char* format : {"mat", "png", "npy", "m"}) {
    ASSERT_EQ(renderTool(dir, {"--format", format, "--out-dir", dir.path, scene.ply, camera}).status, 0);
  }
  // The script's matrix alone (its display lines need a window).
  const std::string script = readFile(dir.file("view.m"));
  // The cut runs from "result = [" through "];" and the line feed after it, hence + 3. The Python
  // check below relies on this: splitting at line feeds gives the opening line, the rows, the
  // closing line and an empty string, and [1:-2] keeps just the rows.
  const size_t from = script.find("result = ["), to = script.find("];", from);
  dir.write("matrix.m", script.substr(from, to + 3 - from));
  if (octave) {
    // The channels become double before the arithmetic, since Octave's uint8 saturates at 255. A
    // pixel of 1, 2, 3 then gives 1 * 65536 + 2 * 256 + 3 = 66051.
    dir.write("check.m",
              "source('matrix.m'); s = load('view.mat'); p = double(imread('view.png'));\n"
              "ids = p(:, :, 1) * 65536 + p(:, :, 2) * 256 + p(:, :, 3);\n"
              "printf('%d %d %s\\n', isequal(double(s.result), result), isequal(ids, result), class(s.result));\n");
    // The script names its files without a path, so Octave has to start in the directory. --norc
    // keeps a user's startup files from adding output, and standard error is dropped so that only
    // the printf line is compared.
    ASSERT_EQ(std::system(("cd " + dir.path + " && octave-cli --no-gui --norc check.m > octave.txt 2> /dev/null").c_str()),
              0);
    EXPECT_EQ(readFile(dir.file("octave.txt")), "1 1 uint32\n");
  }
  if (numpy) {
    // The script's rows, as NumPy would print them back.
    dir.write("check.py",
              "import numpy as np\n"
              "a = np.load('view.npy')\n"
              "rows = open('matrix.m').read().split('\\n')[1:-2]\n"
              "m = np.array([[int(x) for x in r.split()] for r in rows], dtype=np.uint32)\n"
              "print(a.dtype, a.shape, a.flags['C_CONTIGUOUS'], np.array_equal(a, m))\n");
    ASSERT_EQ(std::system(("cd " + dir.path + " && /usr/bin/python3 check.py > numpy.txt 2>&1").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("numpy.txt")), "uint32 (48, 64) True True\n");
  }
}

TEST(RenderTool, OptionsSetTheRecordsFields) {
  TempDir dir;
  const Scene scene(dir);
  // Level 1: an 80 x 60 map of a 160 x 120 camera, every pixel sampling the
  // centre of a 2 x 2 block of camera pixels, as a level-0 camera of half
  // the size with its pixel (c, r) at camera pixel (2c + 0.5, 2r + 0.5) does.
  CFacetrix big = torusRecord(scene.mesh, 160, 120);
  // The camera file is written before width and height are halved: the tool must be given the full
  // 160 x 120 camera and work out the 80 x 60 map from --level itself.
  const std::string bigCamera = dir.write("big.txt", cameraText(big));
  big.width = 80;
  big.height = 60;
  CFacetrix half = big;
  for (int c = 0; c < 4; ++c) {
    // Solving u = 2c + 0.5 for c gives c = (u - 0.5) / 2, which as a matrix is (row 0 - 0.5 * row
    // 2) / 2, and likewise for row 1. Camera columns 10 and 11 have their centre at 10.5 and land
    // on column 5. Row 2 stays, so depths do not change.
    half.P[0][c] = (big.P[0][c] - 0.5 * big.P[2][c]) / 2;
    half.P[1][c] = (big.P[1][c] - 0.5 * big.P[2][c]) / 2;
  }
  ASSERT_EQ(renderTool(dir, {"--format", "npy", "--level", "1", "--out-dir", dir.path, scene.ply, bigCamera}).status, 0);
  const Ids level1 = readNpy(dir.file("big.npy"), 80, 60);
  const Ids level0 = renderInProcess(half);
  // Both cameras sample the same points, but rounding can tip a pixel on a border to the other
  // side. `differ` counts all pixels that disagree, `inside` those whose neighbours in the level-0
  // map all have the same ID, where rounding is no excuse.
  size_t differ = 0, inside = 0;
  for (int r = 0; r < 60; ++r) {
    for (int c = 0; c < 80; ++c) {
      const size_t p = size_t(r) * 80 + c;
      if (level1[p] == level0[p]) continue;
      ++differ;
      // Only where the level-0 map changes from one pixel to the next.
      bool border = false;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          border |= rr >= 0 && rr < 60 && cc >= 0 && cc < 80 && level0[size_t(rr) * 80 + cc] != level0[p];
        }
      }
      inside += !border;
    }
  }
  EXPECT_EQ(inside, 0u);
  // At most one pixel in fifty, here 96 of 4800, may disagree even on borders.
  EXPECT_LE(differ, size_t(80 * 60 / 50));

  // --near and --far clip; --line-width and --point-size widen.
  const CFacetrix view = torusRecord(scene.mesh, 120, 90);
  const std::string camera = dir.write("view.txt", cameraText(view));
  // Renders the view with the given options and counts pixels, not primitives, that show a face,
  // an edge or a vertex, in this order. Each call overwrites view.npy, so the counts are taken
  // before the next one.
  auto shown = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    for (const std::string& a : {std::string("--format"), std::string("npy"), std::string("--out-dir"), dir.path,
                                 scene.ply, camera}) {
      args.push_back(a);
    }
    EXPECT_EQ(renderTool(dir, args).status, 0);
    const Ids ids = readNpy(dir.file("view.npy"), 120, 90);
    // IDs number the faces first, then the edges, then the vertices, and 0 is background. With 10
    // faces and 4 edges, 1 to 10 are faces, 11 to 14 edges and 15 upward vertices.
    const uint32_t F = uint32_t(scene.mesh.faces.size()), E = uint32_t(scene.mesh.edges.size());
    size_t faces = 0, edges = 0, vertices = 0;
    for (uint32_t id : ids) {
      faces += id >= 1 && id <= F;
      edges += id > F && id <= F + E;
      vertices += id > F + E;
    }
    return std::vector<size_t>{faces, edges, vertices};
  };
  const std::vector<size_t> plain = shown({});
  // Makes sure that the torus fills a good part of the image, so that a count of 0 below can only
  // come from clipping.
  ASSERT_GT(plain[0], 1000u);
  // The torus lies at depths 2.6 to 5.4.
  EXPECT_EQ(shown({"--far", "2"})[0], 0u);
  EXPECT_EQ(shown({"--near", "6"})[0], 0u);
  // A near plane at 4 lies inside the torus's depth range, so it takes away a part of the faces
  // and not the whole torus.
  EXPECT_LT(shown({"--near", "4"})[0], plain[0]);
  EXPECT_GT(shown({"--line-width", "3"})[1], plain[1]);
  EXPECT_GT(shown({"--point-size", "3"})[2], plain[2]);
}

// Usage errors end with status 2, one line and no output file, unlike failures of an input file,
// which end with status 1.
TEST(RenderTool, BadCommandLinesAreUsageErrors) {
  TempDir dir;
  const Scene scene(dir);
  const std::string camera = dir.write("view.txt", cameraText(torusRecord(scene.mesh, 8, 6)));
  const std::string other = dir.path + "/other";
  std::filesystem::create_directory(other);
  const std::string twin = other + "/view.txt";
  dir.write("other/view.txt", cameraText(torusRecord(scene.mesh, 8, 6)));
  // Apart from the first two rows, each row names a readable mesh and a valid camera, so the
  // refusal must come from the option, the combination of options or the clash of output names.
  // The directory "none" is never created.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {scene.ply},
      {"--level", "31", scene.ply, camera},
      {"--level", "-1", scene.ply, camera},
      {"--near", "0", scene.ply, camera},
      {"--near", "5", "--far", "5", scene.ply, camera},
      {"--far", "nan", scene.ply, camera},
      {"--line-width", "0", scene.ply, camera},
      {"--point-size", "-1", scene.ply, camera},
      {"--threads", "0", scene.ply, camera},
      {"--format", "tiff", scene.ply, camera},
      {"--out-dir", dir.file("none"), scene.ply, camera},
      {"--compress", "--format", "png", scene.ply, camera},
      {"--depth", "--format", "png", scene.ply, camera},
      {"--depth", "--format", "m", scene.ply, camera},
      // view.depth.txt's ID map would replace view.txt's depth map
      {"--depth", "--format", "npy", scene.ply, camera, dir.write("view.depth.txt", cameraText(torusRecord(scene.mesh, 8, 6)))},
      {"--unknown", scene.ply, camera},
      {scene.ply, camera, twin},  // both would write ./view.mat
  };
  for (const auto& args : lines) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome r = renderTool(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("facetrix-render: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/view.mat"));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/view.npy"));
  }
  const Outcome help = renderTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--format", "--out-dir", "--compress", "--depth", "--level", "--near", "--far",
                             "--line-width", "--point-size", "--threads", "--quiet", "--version", "--shard",
                             "--ignore-distortion"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(help.out.find("=100"), std::string::npos);  // defaults are shown
  const Outcome version = renderTool(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("facetrix-render ") + FACETRIX_VERSION + "\n");
}

// Random views of the torus, with a size and camera each.
std::vector<CFacetrix> views(const CMesh& mesh, int count) {
  // The seed is fixed, but the standard does not lay down how uniform_real_distribution turns it
  // into numbers, so the views may differ between libraries. Tests should compare renderings of
  // these views with each other and not with stored values.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> shift(-0.6, 0.6);
  std::vector<CFacetrix> out;
  for (int v = 0; v < count; ++v) {
    CFacetrix f = torusRecord(mesh, 40 + int(rng() % 80), 30 + int(rng() % 60));
    for (int c = 0; c < 4; ++c) {
      // Adding s * width times row 2 to row 0 would move each projected point by s * width pixels
      // at any depth. Here s is drawn anew for each column, so the picture is also skewed. Row 2
      // itself is left alone, which keeps the depths.
      f.P[0][c] += shift(rng) * f.P[2][c] * f.width;
      f.P[1][c] += shift(rng) * f.P[2][c] * f.height;
    }
    out.push_back(f);
  }
  return out;
}

// The files from eight threads must equal those from one thread byte for byte, and must decode to
// the in-process rendering. As the views differ in size and camera, results swapped between views
// would show.
TEST(RenderTool, ManyViewsInParallelMatchOneThread) {
  TempDir dir;
  const Scene scene(dir);
  const std::vector<CFacetrix> fs = views(scene.mesh, 40);
  std::vector<std::string> cameras;
  for (size_t v = 0; v < fs.size(); ++v) cameras.push_back(dir.write("cam" + std::to_string(v) + ".txt", cameraText(fs[v])));
  for (const char* threads : {"1", "8"}) {
    const std::string out = dir.path + "/out" + threads;
    // The tool refuses an output directory that does not exist, so each one is made first.
    std::filesystem::create_directory(out);
    std::vector<std::string> args = {"--threads", threads, "--format", "npy", "--out-dir", out, scene.ply};
    args.insert(args.end(), cameras.begin(), cameras.end());
    const Outcome r = renderTool(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (size_t v = 0; v < fs.size(); ++v) {
    const std::string name = "/cam" + std::to_string(v) + ".npy";
    EXPECT_EQ(readFile(dir.path + "/out1" + name), readFile(dir.path + "/out8" + name)) << name;
    EXPECT_EQ(readNpy(dir.path + "/out8" + name, fs[v].width, fs[v].height), renderInProcess(fs[v])) << name;
  }
}

// `zip` with the time and date of every local and central file header set
// to 0, so that two archives written seconds apart compare equal. (A
// signature's bytes inside the data are zeroed alike in both.)
std::string withoutZipTimes(std::string zip) {
  for (const auto& [signature, at] : {std::pair<std::string, size_t>{std::string("PK\x03\x04", 4), 10},
                                      std::pair<std::string, size_t>{std::string("PK\x01\x02", 4), 12}}) {
    for (size_t p = zip.find(signature); p != std::string::npos && p + at + 4 <= zip.size();
         p = zip.find(signature, p + 1)) {
      zip.replace(p + at, 4, 4, '\0');
    }
  }
  return zip;
}

// The last views of a run of more views than workers are drawn in bands of
// rows by several workers (8 views on 4 workers: the last 2, in 3 bands
// each) and gathered into the files a whole view writes: every file of
// every view (ID maps, depth maps, previews) and the visibility table are
// those of one worker, in NumPy files, PNG and MAT-files (read back). A
// broken camera among the last fails once, and the other views are written.
TEST(RenderTool, LastViewsInBandsWriteWhatWholeViewsWrite) {
  TempDir dir;
  CMesh dense = makeTorus(200, 150, true, 5);  // clusters small against the bands
  const std::string ply = dir.file("dense.ply");
  ASSERT_TRUE(dense.writePLY(ply.c_str()));
  dense = CMesh();
  ASSERT_TRUE(dense.readPLY(ply.c_str()));  // as the tool reads it
  const std::vector<CFacetrix> fs = views(dense, 8);
  std::vector<std::string> cameras;
  for (size_t v = 0; v < fs.size(); ++v) {
    cameras.push_back(dir.write("cam" + std::to_string(v) + ".txt", cameraText(fs[v])));
  }
  struct Run {
    std::vector<std::string> options;
    const char* extension;
  };
  const Run runs[] = {{{"--format", "npy", "--depth", "--preview", "--visibility", "table.npz"}, ".npy"},
                      {{"--format", "png"}, ".png"},
                      {{"--format", "mat", "--depth"}, ".mat"}};
  for (const Run& run : runs) {
    for (const char* threads : {"1", "4"}) {
      const std::string out = dir.path + "/" + run.extension + threads;
      std::filesystem::create_directory(out);
      std::vector<std::string> args = {"--threads", threads, "--out-dir", out};
      for (const std::string& option : run.options) args.push_back(option == "table.npz" ? out + "/" + option : option);
      args.push_back(ply);
      args.insert(args.end(), cameras.begin(), cameras.end());
      const Outcome r = renderTool(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    const std::string one = dir.path + "/" + run.extension + "1", four = dir.path + "/" + run.extension + "4";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(one)) {
      const std::string name = entry.path().filename().string();
      ++files;
      if (std::string(run.extension) == ".mat") {
        const size_t v = size_t(std::stoul(name.substr(3)));
        const int32_t w = fs[v].width, h = fs[v].height;
        EXPECT_EQ(readMat(four + "/" + name, w, h), readMat(one + "/" + name, w, h)) << name;
      } else if (name == "table.npz") {
        EXPECT_EQ(withoutZipTimes(readFile(four + "/" + name)), withoutZipTimes(readFile(one + "/" + name)));
      } else {
        EXPECT_EQ(readFile(four + "/" + name), readFile(one + "/" + name)) << name;
      }
    }
    EXPECT_EQ(files, std::string(run.extension) == ".npy" ? 3 * fs.size() + 1 : fs.size()) << run.extension;
  }
  for (size_t v = 0; v < fs.size(); ++v) {
    const std::string name = "/cam" + std::to_string(v) + ".npy";
    EXPECT_EQ(readNpy(dir.path + "/.npy4" + name, fs[v].width, fs[v].height), renderInProcess(fs[v])) << name;
  }
  // The last camera broken: its three parts fail alike, said once.
  cameras.back() = dir.write("broken.txt", "4 3\n1 0 0\n");
  const std::string out = dir.path + "/broken";
  std::filesystem::create_directory(out);
  std::vector<std::string> args = {"--threads", "4", "--format", "npy", "--out-dir", out, ply};
  args.insert(args.end(), cameras.begin(), cameras.end());
  const Outcome r = renderTool(dir, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "facetrix-render failed!: " + cameras.back() +
                       ": ends early: expected a number for P[0][3] (number 6 of 14)\n");
  for (size_t v = 0; v + 1 < fs.size(); ++v) {
    EXPECT_TRUE(std::filesystem::exists(out + "/cam" + std::to_string(v) + ".npy")) << v;
  }
  EXPECT_FALSE(std::filesystem::exists(out + "/broken.npy"));
}

// A camera file that cannot be used costs its own view only: the others are still written, each
// bad file gets one line, and the exit status is 1.
TEST(RenderTool, OneBadCameraFailsAlone) {
  TempDir dir;
  const Scene scene(dir);
  const std::vector<CFacetrix> fs = views(scene.mesh, 6);
  std::vector<std::string> args = {"--threads", "3", "--format", "m", "--out-dir", dir.path, scene.ply};
  for (size_t v = 0; v < fs.size(); ++v) args.push_back(dir.write("cam" + std::to_string(v) + ".txt", cameraText(fs[v])));
  // The file holds five numbers: the size 4 3 and 1 0 0 of the matrix. A camera has 2 + 12 = 14,
  // so the sixth, P[0][3], is the one reported as lacking.
  const std::string broken = dir.write("broken.txt", "4 3\n1 0 0\n");
  const std::string missing = dir.file("missing.txt");
  const std::string empty = dir.write("empty.txt", "0 3\n1 0 0 0\n0 1 0 0\n0 0 1 0\n");
  // Seven arguments come before the cameras, so position 9 is right after cam0 and cam1. The bad
  // files thus have good views on both sides, and a tool that stopped at the first failure would
  // leave out later ones.
  args.insert(args.begin() + 9, {broken, missing, empty});
  const Outcome r = renderTool(dir, args);
  EXPECT_EQ(r.status, 1);
  // One line each, in any order.
  for (const std::string& line :
       {"facetrix-render failed!: " + broken + ": ends early: expected a number for P[0][3] (number 6 of 14)\n",
        "facetrix-render failed!: " + missing + ": cannot open: No such file or directory\n",
        "facetrix-render failed!: " + empty + ": image size 0 3 is not from 1 1 to "}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  for (size_t v = 0; v < fs.size(); ++v) {
    EXPECT_TRUE(std::filesystem::exists(dir.file("cam" + std::to_string(v) + ".m"))) << v;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("broken.m")));
}

// The progress line shows on a terminal (a pseudo-terminal made by
// script(1)), and not when standard error is a file or with --quiet.
TEST(RenderTool, ProgressOnATerminalOnly) {
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  const Scene scene(dir);
  const std::vector<CFacetrix> fs = views(scene.mesh, 3);
  std::string cameras;
  for (size_t v = 0; v < fs.size(); ++v) cameras += " " + dir.write("cam" + std::to_string(v) + ".txt", cameraText(fs[v]));
  const std::string command = std::string(FACETRIX_RENDER_EXE) + " --out-dir " + dir.path + " " + scene.ply + cameras;
  auto onTerminal = [&](const std::string& options) {
    const std::string typescript = dir.file("typescript");
    const std::string line = "script -qec '" + command + options + "' " + typescript + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0);
    return readFile(typescript);
  };
  EXPECT_NE(onTerminal("").find("3 of 3 views"), std::string::npos);
  // The typescript's header names the command, whose paths may hold any
  // word: the progress line is looked for by its rate.
  EXPECT_EQ(onTerminal(" --quiet").find("views/s"), std::string::npos);
  const Outcome piped = renderTool(dir, {"--out-dir", dir.path, scene.ply, dir.file("cam0.txt")});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

// The 4-byte words of an .npy file of (height, width) elements of `descr`.
std::vector<uint32_t> npyWords(const std::string& path, const char* descr, int32_t width, int32_t height) {
  const std::string bytes = readFile(path);
  const size_t headerSize = bytes.size() >= 10 ? size_t(uint8_t(bytes[8])) | size_t(uint8_t(bytes[9])) << 8 : 0;
  EXPECT_EQ(bytes.substr(10, headerSize).rfind(std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                                                   std::to_string(height) + ", " + std::to_string(width) + "), }",
                                               0),
            0u)
      << path;
  EXPECT_EQ(bytes.size(), 10 + headerSize + 4 * size_t(width) * height);
  std::vector<uint32_t> out(size_t(width) * height);
  // The elements are copied as raw words, which a caller can compare with floatWords() without
  // going through float. If the size is wrong they stay 0, and the check above has already failed.
  if (bytes.size() == 10 + headerSize + 4 * out.size()) std::memcpy(out.data(), bytes.data() + 10 + headerSize, 4 * out.size());
  return out;
}

// Gives the bit patterns of the floats. Depth maps contain NaN, which is unequal even to itself,
// so two identical maps would never compare equal as floats.
std::vector<uint32_t> floatWords(const float* depth, size_t n) {
  std::vector<uint32_t> out(n);
  std::memcpy(out.data(), depth, 4 * n);
  return out;
}

// --depth: NAME.depth.npy ('<f4') and the MAT-file's `depth` (single) hold
// the depth map of renderMaps() bit for bit, as the C libraries, NumPy and
// GNU Octave read them; the ID maps are unchanged.
TEST(RenderTool, DepthMapsInNpyAndMat) {
  TempDir dir;
  const Scene scene(dir);
  const CFacetrix f = torusRecord(scene.mesh, 97, 61);
  const size_t n = size_t(f.width) * f.height;
  const std::string camera = dir.write("view.txt", cameraText(f));
  CRenderMaps maps;
  // IDs and depths come from one call, so they describe the same rendering.
  ASSERT_TRUE(f.renderMaps(true, &maps));
  const Ids ids(maps.ids.get(), maps.ids.get() + n);
  const std::vector<uint32_t> depth = floatWords(maps.depth.get(), n);
  size_t nan = 0;
  for (size_t p = 0; p < n; ++p) nan += std::isnan(maps.depth[p]);
  // NaN marks the pixels where the ID is 0. The view must have both kinds of pixel, or the
  // comparison would leave one of them untested.
  ASSERT_GT(nan, 0u);
  ASSERT_LT(nan, n);
  for (const char* format : {"npy", "mat"}) {
    for (bool compress : {false, true}) {
      // The compressed run comes last, so the view.mat read further down is the compressed one.
      if (compress && std::string(format) != "mat") continue;
      std::vector<std::string> args = {"--depth", "--format", format, "--out-dir", dir.path, scene.ply, camera};
      if (compress) args.insert(args.begin(), "--compress");
      const Outcome r = renderTool(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(readNpy(dir.file("view.npy"), f.width, f.height), ids);
  EXPECT_EQ(npyWords(dir.file("view.depth.npy"), "<f4", f.width, f.height), depth);
  EXPECT_EQ(readMat(dir.file("view.mat"), f.width, f.height), ids);
  mat_t* mat = Mat_Open(dir.file("view.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(mat, nullptr);
  matvar_t* var = Mat_VarRead(mat, "depth");
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->class_type, MAT_C_SINGLE);
  ASSERT_EQ(var->rank, 2);
  ASSERT_EQ(var->dims[0], size_t(f.height));
  ASSERT_EQ(var->dims[1], size_t(f.width));
  std::vector<float> rows(n);
  for (int32_t r = 0; r < f.height; ++r) {
    for (int32_t c = 0; c < f.width; ++c) {
      // The depth matrix is stored by columns like the IDs, so it is put in row order before its
      // bits are compared.
      rows[size_t(r) * f.width + c] = static_cast<const float*>(var->data)[size_t(c) * f.height + r];
    }
  }
  EXPECT_EQ(floatWords(rows.data(), n), depth);
  Mat_VarFree(var);
  Mat_Close(mat);

  // The real readers, each writing the depth map back row by row as raw
  // little-endian floats.
  dir.write("depth.raw.want", std::string(reinterpret_cast<const char*>(maps.depth.get()), 4 * n));
  if (std::system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") == 0) {
    // tobytes() writes an array row by row, in the order of the expected file. The printed True
    // says that depth is NaN exactly where the ID is 0.
    dir.write("check.py",
              "import numpy as np\n"
              "d = np.load('view.depth.npy'); i = np.load('view.npy')\n"
              "open('numpy.raw', 'wb').write(d.astype('<f4').tobytes())\n"
              "print(d.dtype, d.shape, bool((np.isnan(d) == (i == 0)).all()))\n");
    ASSERT_EQ(std::system(("cd " + dir.path + " && /usr/bin/python3 check.py > numpy.txt 2>&1").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("numpy.txt")), "float32 (61, 97) True\n");
    EXPECT_EQ(readFile(dir.file("numpy.raw")), readFile(dir.file("depth.raw.want")));
  }
  if (std::system("command -v octave-cli > /dev/null 2>&1") == 0) {
    // Octave's fwrite goes down the columns, so the matrix is transposed first to come out row by
    // row.
    dir.write("check.m",
              "s = load('view.mat'); f = fopen('octave.raw', 'w'); fwrite(f, s.depth.', 'single'); fclose(f);\n"
              "printf('%s %d %d %d\\n', class(s.depth), rows(s.depth), columns(s.depth), "
              "isequal(isnan(s.depth), s.result == 0));\n");
    ASSERT_EQ(std::system(("cd " + dir.path + " && octave-cli --no-gui --norc check.m > octave.txt 2> /dev/null").c_str()),
              0);
    EXPECT_EQ(readFile(dir.file("octave.txt")), "single 61 97 1\n");
    EXPECT_EQ(readFile(dir.file("octave.raw")), readFile(dir.file("depth.raw.want")));
  }

  // Without --depth no depth file is written and the MAT-file has no `depth`.
  std::filesystem::remove(dir.file("view.depth.npy"));
  // The depth file of the earlier run was removed just before, since a leftover would look as if
  // this run had written it.
  ASSERT_EQ(renderTool(dir, {"--format", "npy", "--out-dir", dir.path, scene.ply, camera}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("view.depth.npy")));
  ASSERT_EQ(renderTool(dir, {"--format", "mat", "--out-dir", dir.path, scene.ply, camera}).status, 0);
  mat = Mat_Open(dir.file("view.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(mat, nullptr);
  // matio returns null for a variable that the file does not have. The view.mat of the earlier run
  // did have `depth`, so this also shows that the file is replaced and not added to.
  EXPECT_EQ(Mat_VarReadInfo(mat, "depth"), nullptr);
  Mat_Close(mat);
}

// When the depth file cannot be replaced, the view fails in one line and
// its ID map is left as it was: the two files never disagree.
TEST(RenderTool, AFailedDepthFileLeavesTheIdMapAlone) {
  TempDir dir;
  const Scene scene(dir);
  const std::string camera = dir.write("view.txt", cameraText(torusRecord(scene.mesh, 32, 24)));
  dir.write("view.npy", "old");
  // A directory stands where the depth file should go, and a file cannot be renamed over it. The
  // entry put inside also keeps it from being removed as an empty directory.
  std::filesystem::create_directory(dir.file("view.depth.npy"));
  dir.write("view.depth.npy/keep", "");
  const Outcome r = renderTool(dir, {"--depth", "--format", "npy", "--out-dir", dir.path, scene.ply, camera});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("facetrix-render failed!: " + camera + ": " + dir.file("view.depth.npy") + ": cannot replace: ", 0),
            0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(readFile(dir.file("view.npy")), "old");
  size_t entries = 0;
  // Counts entries whose names start with a dot. The iterator leaves out "." and "..", so what is
  // counted would be a real hidden file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) entries += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u);  // no temporary file is left
}

// A mesh file with 2^24 faces without corners ahead of the torus: every ID
// the tool writes is the torus's own plus 2^24, in every format; the PNG is
// RGBA with alpha = bits 24-31, as spng and GNU Octave read it.
TEST(RenderTool, ExactIdsPast24BitsInEveryFormat) {
  TempDir dir;
  const Scene scene(dir);
  const uint32_t empty = 1u << 24;
  const CFacetrix f = torusRecord(scene.mesh, 64, 48);
  const Ids plain = renderInProcess(f);
  Ids want(plain.size());
  // Faces come first in the numbering, so 2^24 additional ones ahead of the torus move its face,
  // edge and vertex IDs by the same amount: 5 becomes 16777221. Background stays 0.
  for (size_t p = 0; p < plain.size(); ++p) want[p] = plain[p] == 0 ? 0 : plain[p] + empty;
  {
    // The file is composed in a block of its own, so its tens of megabytes of text are freed
    // before the tool runs.
    std::string text = plyHeader(long(scene.mesh.vertices.size()), long(empty + scene.mesh.faces.size()),
                                 long(scene.mesh.edges.size()));
    char line[128];
    for (const CVertex& v : scene.mesh.vertices) {
      // Nine significant digits bring back the same float, so the tool draws the very torus that
      // `plain` was rendered from.
      std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", v.x, v.y, v.z);
      text += line;
    }
    // Each empty face takes two bytes, "0" and a line feed, about 33.5 million in all. The 64
    // bytes per real face are an estimate; the string still grows if they do not suffice.
    text.reserve(text.size() + 2 * size_t(empty) + 64 * scene.mesh.faces.size());
    for (uint32_t i = 0; i < empty; ++i) text += "0\n";
    for (const CFace& face : scene.mesh.faces) {
      text += std::to_string(face.vertex_index.size());
      for (uint32_t k : face.vertex_index) text += " " + std::to_string(k);
      text += "\n";
    }
    for (const CEdge& e : scene.mesh.edges) text += std::to_string(e.vertex1) + " " + std::to_string(e.vertex2) + "\n";
    dir.write("big.ply", text);
  }
  const std::string camera = dir.write("view.txt", cameraText(f));
  for (const char* format : {"mat", "png", "npy"}) {
    const Outcome r = renderTool(dir, {"--format", format, "--out-dir", dir.path, dir.file("big.ply"), camera});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(readMat(dir.file("view.mat"), f.width, f.height), want);
  EXPECT_EQ(readNpy(dir.file("view.npy"), f.width, f.height), want);
  const std::string png = readFile(dir.file("view.png"));
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  struct spng_ihdr ihdr;
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  // The ID no longer fits in three bytes, so the file has an alpha channel. readPng() insists on
  // plain RGB, which is why the decoding is done here.
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
  std::vector<unsigned char> rgba(want.size() * 4);
  ASSERT_EQ(spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  Ids fromPng(want.size());
  // Alpha holds the highest byte: 16777221 is 0x01000005, stored as red 0, green 0, blue 5 and
  // alpha 1.
  for (size_t p = 0; p < want.size(); ++p) fromPng[p] = CFacetrix::rgba2uint(&rgba[4 * p]);
  EXPECT_EQ(fromPng, want);
  if (std::system("command -v octave-cli > /dev/null 2>&1") == 0) {
    // The third output of imread is the alpha channel, weighted with 2^24. Doubles hold every
    // 32-bit ID exactly. The second printed value confirms that an ID above 2^24 does occur in the
    // map.
    dir.write("check.m",
              "s = load('view.mat'); [p, ~, a] = imread('view.png'); p = double(p); a = double(a);\n"
              "ids = a * 16777216 + p(:, :, 1) * 65536 + p(:, :, 2) * 256 + p(:, :, 3);\n"
              "printf('%d %d\\n', isequal(ids, double(s.result)), max(s.result(:)) > 16777216);\n");
    ASSERT_EQ(std::system(("cd " + dir.path + " && octave-cli --no-gui --norc check.m > octave.txt 2> /dev/null").c_str()),
              0);
    EXPECT_EQ(readFile(dir.file("octave.txt")), "1 1\n");
  }
}

}  // namespace
