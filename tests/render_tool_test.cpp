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
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

using Ids = std::vector<uint32_t>;

Outcome renderTool(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(FACETRIX_RENDER_EXE, dir, args);
}

// A torus with edges, written to `dir`, and the cameras of its views.
struct Scene {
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
  std::string text = std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  char number[64];
  for (const auto& row : f.P) {
    for (double e : row) {
      std::snprintf(number, sizeof number, "%.17g ", e);
      text += number;
    }
    text += "\n";
  }
  return text;
}

Ids renderInProcess(const CFacetrix& f) {
  std::unique_ptr<uint32_t[]> ids(f.render());
  EXPECT_TRUE(ids);
  return ids ? Ids(ids.get(), ids.get() + size_t(f.width) * size_t(f.height)) : Ids();
}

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
    if (var->class_type == MAT_C_UINT32 && var->dims[0] == size_t(height) && var->dims[1] == size_t(width)) {
      out.resize(size_t(width) * height);
      for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) out[size_t(r) * width + c] = data[size_t(c) * height + r];
      }
    }
    Mat_VarFree(var);
  }
  Mat_Close(mat);
  return out;
}

Ids readPng(const std::string& path, int32_t width, int32_t height) {
  const std::string bytes = readFile(path);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  struct spng_ihdr ihdr;
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, uint32_t(width));
  EXPECT_EQ(ihdr.height, uint32_t(height));
  EXPECT_EQ(ihdr.bit_depth, 8);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  EXPECT_EQ(spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0), 0);
  spng_ctx_free(ctx);
  Ids out(size_t(width) * height);
  for (size_t p = 0; p < out.size(); ++p) out[p] = CFacetrix::uchar2uint(&rgb[3 * p]);
  return out;
}

Ids readNpy(const std::string& path, int32_t width, int32_t height) {
  const std::string bytes = readFile(path);
  EXPECT_EQ(bytes.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
  const size_t headerSize = size_t(uint8_t(bytes[8])) | size_t(uint8_t(bytes[9])) << 8;
  EXPECT_EQ((10 + headerSize) % 64, 0u);
  EXPECT_EQ(bytes.substr(10, headerSize).rfind("{'descr': '<u4', 'fortran_order': False, 'shape': (" +
                                                   std::to_string(height) + ", " + std::to_string(width) + "), }",
                                               0),
            0u);
  EXPECT_EQ(bytes[10 + headerSize - 1], '\n');
  EXPECT_EQ(bytes.size(), 10 + headerSize + 4 * size_t(width) * height);
  Ids out(size_t(width) * height);
  for (size_t p = 0; p < out.size() && 10 + headerSize + 4 * p + 3 < bytes.size(); ++p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 10 + headerSize + 4 * p;
    out[p] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  return out;
}

TEST(RenderTool, EveryFormatHoldsTheIdMap) {
  TempDir dir;
  const Scene scene(dir);
  const CFacetrix f = torusRecord(scene.mesh, 97, 61);
  const std::string camera = dir.write("view.txt", cameraText(f));
  const Ids want = renderInProcess(f);
  const Outcome reference = run(dir, {scene.ply, camera});
  ASSERT_EQ(reference.status, 0);
  for (const char* format : {"mat", "png", "npy", "m"}) {
    for (bool compress : {false, true}) {
      if (compress && std::string(format) != "mat") continue;
      SCOPED_TRACE(std::string(format) + (compress ? " compressed" : ""));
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

// GNU Octave loads the MAT-file and reads the PNG, NumPy loads the .npy: each
// gets the matrix that facetrix's script defines.
TEST(RenderTool, OctaveAndNumpyReadTheFiles) {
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
  const size_t from = script.find("result = ["), to = script.find("];", from);
  dir.write("matrix.m", script.substr(from, to + 3 - from));
  if (octave) {
    dir.write("check.m",
              "source('matrix.m'); s = load('view.mat'); p = double(imread('view.png'));\n"
              "ids = p(:, :, 1) * 65536 + p(:, :, 2) * 256 + p(:, :, 3);\n"
              "printf('%d %d %s\\n', isequal(double(s.result), result), isequal(ids, result), class(s.result));\n");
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
  const std::string bigCamera = dir.write("big.txt", cameraText(big));
  big.width = 80;
  big.height = 60;
  CFacetrix half = big;
  for (int c = 0; c < 4; ++c) {
    half.P[0][c] = (big.P[0][c] - 0.5 * big.P[2][c]) / 2;
    half.P[1][c] = (big.P[1][c] - 0.5 * big.P[2][c]) / 2;
  }
  ASSERT_EQ(renderTool(dir, {"--format", "npy", "--level", "1", "--out-dir", dir.path, scene.ply, bigCamera}).status, 0);
  const Ids level1 = readNpy(dir.file("big.npy"), 80, 60);
  const Ids level0 = renderInProcess(half);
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
  EXPECT_LE(differ, size_t(80 * 60 / 50));

  // --near and --far clip; --line-width and --point-size widen.
  const CFacetrix view = torusRecord(scene.mesh, 120, 90);
  const std::string camera = dir.write("view.txt", cameraText(view));
  auto shown = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    for (const std::string& a : {std::string("--format"), std::string("npy"), std::string("--out-dir"), dir.path,
                                 scene.ply, camera}) {
      args.push_back(a);
    }
    EXPECT_EQ(renderTool(dir, args).status, 0);
    const Ids ids = readNpy(dir.file("view.npy"), 120, 90);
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
  ASSERT_GT(plain[0], 1000u);
  // The torus lies at depths 2.6 to 5.4.
  EXPECT_EQ(shown({"--far", "2"})[0], 0u);
  EXPECT_EQ(shown({"--near", "6"})[0], 0u);
  EXPECT_LT(shown({"--near", "4"})[0], plain[0]);
  EXPECT_GT(shown({"--line-width", "3"})[1], plain[1]);
  EXPECT_GT(shown({"--point-size", "3"})[2], plain[2]);
}

TEST(RenderTool, BadCommandLinesAreUsageErrors) {
  TempDir dir;
  const Scene scene(dir);
  const std::string camera = dir.write("view.txt", cameraText(torusRecord(scene.mesh, 8, 6)));
  const std::string other = dir.path + "/other";
  std::filesystem::create_directory(other);
  const std::string twin = other + "/view.txt";
  dir.write("other/view.txt", cameraText(torusRecord(scene.mesh, 8, 6)));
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
  }
  const Outcome help = renderTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--format", "--out-dir", "--compress", "--level", "--near", "--far", "--line-width",
                             "--point-size", "--threads", "--quiet", "--version", "--shard", "--ignore-distortion"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(help.out.find("=100"), std::string::npos);  // defaults are shown
  const Outcome version = renderTool(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("facetrix-render ") + FACETRIX_VERSION + "\n");
}

// Random views of the torus, with a size and camera each.
std::vector<CFacetrix> views(const CMesh& mesh, int count) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> shift(-0.6, 0.6);
  std::vector<CFacetrix> out;
  for (int v = 0; v < count; ++v) {
    CFacetrix f = torusRecord(mesh, 40 + int(rng() % 80), 30 + int(rng() % 60));
    for (int c = 0; c < 4; ++c) {
      f.P[0][c] += shift(rng) * f.P[2][c] * f.width;
      f.P[1][c] += shift(rng) * f.P[2][c] * f.height;
    }
    out.push_back(f);
  }
  return out;
}

TEST(RenderTool, ManyViewsInParallelMatchOneThread) {
  TempDir dir;
  const Scene scene(dir);
  const std::vector<CFacetrix> fs = views(scene.mesh, 40);
  std::vector<std::string> cameras;
  for (size_t v = 0; v < fs.size(); ++v) cameras.push_back(dir.write("cam" + std::to_string(v) + ".txt", cameraText(fs[v])));
  for (const char* threads : {"1", "8"}) {
    const std::string out = dir.path + "/out" + threads;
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

TEST(RenderTool, OneBadCameraFailsAlone) {
  TempDir dir;
  const Scene scene(dir);
  const std::vector<CFacetrix> fs = views(scene.mesh, 6);
  std::vector<std::string> args = {"--threads", "3", "--format", "m", "--out-dir", dir.path, scene.ply};
  for (size_t v = 0; v < fs.size(); ++v) args.push_back(dir.write("cam" + std::to_string(v) + ".txt", cameraText(fs[v])));
  const std::string broken = dir.write("broken.txt", "4 3\n1 0 0\n");
  const std::string missing = dir.file("missing.txt");
  const std::string empty = dir.write("empty.txt", "0 3\n1 0 0 0\n0 1 0 0\n0 0 1 0\n");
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
  EXPECT_EQ(onTerminal(" --quiet").find("views"), std::string::npos);
  const Outcome piped = renderTool(dir, {"--out-dir", dir.path, scene.ply, dir.file("cam0.txt")});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
