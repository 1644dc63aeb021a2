// The command-line tools draw only through libfacetrix-gl.so, so that a
// libGL loaded into the process first (LD_PRELOAD=libGL.so.1, the system's,
// from Debian's libgl1) changes nothing they print or write; none of them
// links the off-screen library itself; and the tools find the module at its
// fixed place beside the executable, failing in one line without it.

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MeshGenerator.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

const char kPreload[] = "libGL.so.1";

struct ToolRun {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
  std::map<std::string, std::string> files;  // every file the run wrote: path in its folder -> bytes
};

// Runs `exe` with `args` in a fresh folder of its own holding an empty
// folder "out", with LD_PRELOAD set to `preload` (unset when null), and
// takes what it printed, its status and every file it left in the folder.
ToolRun runTool(const std::string& exe, const std::vector<std::string>& args, const char* preload) {
  TempDir dir;
  const std::string work = dir.file("work");
  fs::create_directories(work + "/out");
  RunOptions options;
  options.workDir = work.c_str();
  options.setPreload = true;
  options.preload = preload;
  const Outcome run = runChild(exe.c_str(), dir, args, options);
  ToolRun r;
  r.status = run.status;
  r.out = run.out;
  r.err = run.err;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work)) {
    if (entry.is_regular_file()) r.files[fs::relative(entry.path(), work).string()] = readFile(entry.path());
  }
  return r;
}

// What `command` prints on standard output (run by the shell).
std::string commandOutput(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// The tools, as this build made them.
std::vector<std::string> tools() {
  return {FACETRIX_EXE, FACETRIX_RENDER_EXE, FACETRIX_CONVERT_EXE, FACETRIX_CAMERAS_EXE};
}

// Skips the test where a preloaded libGL is bound to win: the sanitizer
// build opens the module without RTLD_DEEPBIND, which AddressSanitizer
// refuses.
#if defined(FACETRIX_SANITIZED)
#define SKIP_WITHOUT_DEEPBIND()                                                                          \
  GTEST_SKIP() << "the sanitizer build opens the module without RTLD_DEEPBIND, so a preloaded libGL " \
                  "captures its calls; the preload is tested in the ordinary build"
#else
#define SKIP_WITHOUT_DEEPBIND() (void)0
#endif

// The system's libGL.so.1, which the preload runs load.
void requireLibGL() {
  void* libGL = dlopen(kPreload, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(libGL, nullptr) << "the preload runs need the system's libGL.so.1 (Debian: libgl1)";
  dlclose(libGL);
}

// The inputs of the runs, in one folder that every run reads by absolute
// path: the example cube, a torus with edges and its camera, a camera larger
// than the library draws, and a NeRF transforms.json of two views of the
// cube.
struct Inputs {
  Inputs() {
    const CMesh torus = makeTorus(24, 16, false, 3);
    EXPECT_FALSE(torus.edges.empty());
    EXPECT_TRUE(torus.writePLY(dir.file("torus.ply").c_str()));
    dir.write("torus.txt", torusCamera(80, 60));
    dir.write("huge.txt", "1000000 30\n50 0 19.5 0\n0 50 14.5 0\n0 0 1 0\n");
    // Cameras looking down +z at the cube (NeRF's cameras look down -z).
    dir.write("transforms.json",
              "{\"w\": 40, \"h\": 30, \"fl_x\": 50, \"fl_y\": 50, \"cx\": 20, \"cy\": 15, \"frames\": [\n"
              "{\"file_path\": \"./front.png\", \"transform_matrix\": "
              "[[-1, 0, 0, 0], [0, 1, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]]},\n"
              "{\"file_path\": \"./side.png\", \"transform_matrix\": "
              "[[-1, 0, 0, 0.4], [0, 1, 0, 0.2], [0, 0, -1, 0.5], [0, 0, 0, 1]]}]}\n");
  }
  std::string file(const char* name) const { return dir.file(name); }
  const std::string cube = FACETRIX_EXAMPLES "/cube.ply";
  const std::string cubeCamera = FACETRIX_EXAMPLES "/cube-camera.txt";
  TempDir dir;
};

// A plainly linked program does fall into the trap under the preload: the
// runs below compare something that would differ.
TEST(Preload, ThePreloadCapturesAPlainlyLinkedProgram) {
  SKIP_WITHOUT_DEEPBIND();
  requireLibGL();
  const ToolRun plain = runTool(FACETRIX_PROBE_EXE, {}, nullptr);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.substr(0, 2), "0 ") << plain.out;
  const ToolRun preloaded = runTool(FACETRIX_PROBE_EXE, {}, kPreload);
  EXPECT_NE(preloaded.out, plain.out) << "the preload did not reach the off-screen library's calls";
}

// A file with the times it records of its writing blanked, as two runs a
// second apart write them differently: in a zip file (a visibility table's
// .npz) the time and date of each entry, set to zero; in a MAT-file the
// text of its 116-byte header, which ends with the date and time it was
// created, set to spaces. Other files are returned as they are.
std::string withoutWriteTimes(std::string bytes) {
  if (bytes.compare(0, 19, "MATLAB 5.0 MAT-file") == 0 && bytes.size() >= 116) {
    bytes.replace(0, 116, 116, ' ');
    return bytes;
  }
  if (bytes.compare(0, 4, "PK\x03\x04") != 0) return bytes;
  for (size_t at = 0; at + 16 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) bytes.replace(at + 10, 4, 4, '\0');  // local header
    if (bytes.compare(at, 4, "PK\x01\x02") == 0) bytes.replace(at + 12, 4, 4, '\0');  // central entry
  }
  return bytes;
}

TEST(Preload, EveryToolPrintsAndWritesTheSameBytes) {
  SKIP_WITHOUT_DEEPBIND();
  requireLibGL();
  const Inputs in;
  const std::string torus = in.file("torus.ply"), torusCam = in.file("torus.txt"), huge = in.file("huge.txt"),
                    nerf = in.file("transforms.json");
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    int status;        // of the plain run
    size_t files;      // written by it
  };
  const std::vector<Case> cases = {
      {"facetrix on the example", FACETRIX_EXE, {in.cube, in.cubeCamera}, 0, 0},
      {"facetrix on faces, edges and vertices", FACETRIX_EXE, {torus, torusCam}, 0, 0},
      {"facetrix on an image larger than the library draws", FACETRIX_EXE, {in.cube, huge}, 1, 0},
      {"facetrix-render: NumPy with depth",
       FACETRIX_RENDER_EXE,
       {"--format", "npy", "--depth", "--line-width", "2", "--point-size", "3", "--out-dir", "out", torus, torusCam,
        in.cubeCamera},
       0,
       4},
      {"facetrix-render: PNG of a NeRF model's views", FACETRIX_RENDER_EXE,
       {"--format", "png", "--out-dir", "out", in.cube, nerf}, 0, 2},
      {"facetrix-render: MAT-files and a visibility table, one view too large",
       FACETRIX_RENDER_EXE,
       {"--format", "mat", "--depth", "--out-dir", "out", torus, torusCam, huge},
       1,
       1},
      {"facetrix-render: the script and a visibility table", FACETRIX_RENDER_EXE,
       {"--format", "m", "--visibility", "out/table.npz", "--out-dir", "out", torus, torusCam, in.cubeCamera}, 0, 3},
      {"facetrix-convert", FACETRIX_CONVERT_EXE, {in.cube, "out/cube.ply", "--edges", "all"}, 0, 1},
      {"facetrix-cameras on a NeRF model", FACETRIX_CAMERAS_EXE, {nerf, "out"}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun plain = runTool(c.exe, c.args, nullptr);
    ASSERT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(plain.files.size(), c.files) << plain.err;
    const ToolRun preloaded = runTool(c.exe, c.args, kPreload);
    EXPECT_EQ(preloaded.status, plain.status) << preloaded.err;
    EXPECT_EQ(preloaded.err, plain.err);
    EXPECT_TRUE(preloaded.out == plain.out) << "standard output differs (" << preloaded.out.size() << " bytes, "
                                            << plain.out.size() << " without the preload)";
    ASSERT_EQ(preloaded.files.size(), plain.files.size());
    for (const auto& [name, bytes] : plain.files) {
      const auto found = preloaded.files.find(name);
      ASSERT_NE(found, preloaded.files.end()) << name;
      EXPECT_TRUE(withoutWriteTimes(found->second) == withoutWriteTimes(bytes)) << name << " differs";
    }
  }
}

// No tool needs the off-screen library or a libGL: the two that draw reach
// it only through the module, the two others never.
TEST(Preload, NoToolLinksTheOffScreenLibrary) {
  for (const std::string& tool : tools()) {
    SCOPED_TRACE(tool);
    const std::string needed = commandOutput("readelf -d '" + tool + "'");
    ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << "readelf (binutils) printed nothing";
    EXPECT_EQ(needed.find("OSMesa"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libGL"), std::string::npos) << needed;
    const std::string undefined = commandOutput("nm -D --undefined-only '" + tool + "'");
    ASSERT_NE(undefined.find(" U "), std::string::npos);
    for (const char* prefix : {" U gl", " U OSMesa"}) EXPECT_EQ(undefined.find(prefix), std::string::npos) << undefined;
    // Nor any library it loads.
    const std::string loaded = commandOutput("ldd '" + tool + "'");
    ASSERT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("OSMesa"), std::string::npos) << loaded;
    // matio is the MAT-file writer's, loaded only where one is written.
    EXPECT_EQ(needed.find("libmatio"), std::string::npos) << needed;
  }
}

// A copy of `exe` as `folder`/bin/NAME; returns its path.
std::string copyTool(const std::string& exe, const std::string& folder) {
  fs::create_directories(folder + "/bin");
  const std::string copy = folder + "/bin/" + fs::path(exe).filename().string();
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
  return copy;
}

// The path of the loaded shared object that holds `symbol` of `library`.
std::string libraryPath(const char* library, const char* symbol) {
  void* handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return std::string();
  Dl_info info;
  const std::string path = dladdr(dlsym(handle, symbol), &info) != 0 ? info.dli_fname : "";
  return fs::canonical(path).string();
}

// facetrix-render loads its MAT-file writer, libfacetrix-mat.so, from the
// same places as the drawing module, and only for MAT-files: without it the
// other formats are written, and a MAT-file run fails in one line before it
// writes anything.
TEST(Preload, TheMatFileWriterIsLoadedForMatFilesAlone) {
  const Inputs in;
  TempDir dir;
  const std::string root = fs::canonical(dir.path).string();
  const std::string copy = copyTool(FACETRIX_RENDER_EXE, root);
  fs::copy_file(FACETRIX_GL_MODULE, root + "/bin/libfacetrix-gl.so");
  const std::vector<std::string> npy = {"--format", "npy", "--out-dir", "out", in.cube, in.cubeCamera};
  const std::vector<std::string> mat = {"--depth", "--out-dir", "out", in.cube, in.cubeCamera};
  const ToolRun other = runTool(copy, npy, nullptr);
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.files.size(), 1u);
  ToolRun r = runTool(copy, mat, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "facetrix-render failed!: libfacetrix-mat.so is neither beside " + copy + " nor in " + root +
                       "/lib/facetrix (reinstall facetrix)\n");
  EXPECT_TRUE(r.files.empty());
  // Another shared object in its place.
  const std::string zlib = libraryPath("libz.so.1", "zlibVersion");
  ASSERT_FALSE(zlib.empty());
  fs::copy_file(zlib, root + "/bin/libfacetrix-mat.so");
  r = runTool(copy, mat, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "facetrix-render failed!: libfacetrix-mat.so: lacks facetrix_mat_write\n");
  EXPECT_TRUE(r.files.empty());
  // In an install's place: the build's MAT-file.
  fs::remove(root + "/bin/libfacetrix-mat.so");
  fs::create_directories(root + "/lib/facetrix");
  fs::copy_file(FACETRIX_MAT_MODULE, root + "/lib/facetrix/libfacetrix-mat.so");
  r = runTool(copy, mat, nullptr);
  const ToolRun built = runTool(FACETRIX_RENDER_EXE, mat, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.files.size(), 1u);
  ASSERT_EQ(built.files.size(), 1u);
  EXPECT_TRUE(withoutWriteTimes(r.files.begin()->second) == withoutWriteTimes(built.files.begin()->second));
}

TEST(Preload, WithoutTheModuleAToolFailsInOneLine) {
  const Inputs in;
  TempDir dir;
  const std::string root = fs::canonical(dir.path).string();
  struct Tool {
    std::string exe, form;
    std::vector<std::string> args;
  };
  const std::vector<Tool> drawing = {
      {FACETRIX_EXE, "render failed!: ", {in.cube, in.cubeCamera}},
      {FACETRIX_RENDER_EXE, "facetrix-render failed!: ", {"--out-dir", "out", in.cube, in.cubeCamera}},
  };
  // zlib: a shared object that loads but is no renderer.
  const std::string zlib = libraryPath("libz.so.1", "zlibVersion");
  ASSERT_FALSE(zlib.empty());
  for (const Tool& tool : drawing) {
    SCOPED_TRACE(tool.exe);
    const std::string copy = copyTool(tool.exe, root);
    const std::string module = root + "/bin/libfacetrix-gl.so";
    fs::remove(module);
    ToolRun r = runTool(copy, tool.args, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tool.form + "libfacetrix-gl.so is neither beside " + copy + " nor in " + root +
                         "/lib/facetrix (reinstall facetrix)\n");
    EXPECT_TRUE(r.files.empty());
    // Not a shared object: the loader's reason, in one line.
    dir.write("bin/libfacetrix-gl.so", "not a module\n");
    r = runTool(copy, tool.args, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(tool.form + module + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // Another shared object.
    fs::copy_file(zlib, module, fs::copy_options::overwrite_existing);
    r = runTool(copy, tool.args, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tool.form + "libfacetrix-gl.so: lacks facetrix_gl_layout\n");
    fs::remove(module);
  }
  // The command line is still checked first.
  const ToolRun usage = runTool(copyTool(FACETRIX_EXE, root), {}, nullptr);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "usage: facetrix plyFileName camFileName\n");
}

// In an install, PREFIX/bin/TOOL loads PREFIX/lib/facetrix/libfacetrix-gl.so,
// also when started through a symbolic link from elsewhere.
TEST(Preload, AnInstalledToolFindsTheModuleInLibFacetrix) {
  const Inputs in;
  TempDir dir;
  const std::string root = fs::canonical(dir.path).string();
  fs::create_directories(root + "/lib/facetrix");
  fs::copy_file(FACETRIX_GL_MODULE, root + "/lib/facetrix/libfacetrix-gl.so");
  const std::string installed = copyTool(FACETRIX_EXE, root);
  fs::create_directories(root + "/elsewhere");
  fs::create_symlink(installed, root + "/elsewhere/facetrix");
  const ToolRun built = runTool(FACETRIX_EXE, {in.cube, in.cubeCamera}, nullptr);
  ASSERT_EQ(built.status, 0) << built.err;
  for (const std::string& exe : {installed, root + "/elsewhere/facetrix"}) {
    SCOPED_TRACE(exe);
    const ToolRun r = runTool(exe, {in.cube, in.cubeCamera}, nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == built.out);
  }
  const ToolRun render = runTool(copyTool(FACETRIX_RENDER_EXE, root), {"--format", "m", "--out-dir", "out", in.cube,
                                                                   in.cubeCamera}, nullptr);
  EXPECT_EQ(render.status, 0) << render.err;
  ASSERT_EQ(render.files.count("out/cube-camera.m"), 1u);
  EXPECT_TRUE(render.files.at("out/cube-camera.m") == built.out);
}

}  // namespace
