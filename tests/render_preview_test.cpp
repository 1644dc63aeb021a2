// facetrix-render --preview and --over: each view's picture is the one
// drawPreview() makes of the map the view wrote (over the view's photo at
// its level), photos are found by the view's name, and a view whose photo is
// missing, of another size or outside the folder fails alone, writing
// nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "Preview.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

Outcome renderTool(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(FACETRIX_RENDER_EXE, dir, args);
}

// The IDs of a little-endian <u4 .npy file (its header ends at the first
// newline).
std::vector<uint32_t> npyIds(const std::string& path) {
  const std::string bytes = readFile(path);
  const size_t data = bytes.find('\n') + 1;
  std::vector<uint32_t> ids((bytes.size() - data) / 4);
  std::memcpy(ids.data(), bytes.data() + data, ids.size() * 4);
  return ids;
}

// A photo of width x height whose pixels all differ from their neighbours,
// written as PNG to `path`.
CRgbImage writePhoto(const std::string& path, int32_t width, int32_t height) {
  CRgbImage photo;
  photo.width = width;
  photo.height = height;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      photo.rgb.push_back(uint8_t(7 * c + 3 * r));
      photo.rgb.push_back(uint8_t(5 * r + 11 * c + 40));
      photo.rgb.push_back(uint8_t(c * r + 90));
    }
  }
  std::string why;
  EXPECT_TRUE(writePreviewPng(path, photo, false, &why)) << why;
  return photo;
}

// The picture a preview file holds, as RGB.
CRgbImage readPicture(const std::string& path, int32_t width, int32_t height) {
  CRgbImage picture;
  std::string why;
  EXPECT_TRUE(readPhoto(path, width, height, &picture, &why)) << why;
  return picture;
}

// A torus with edges, in front of a camera at the origin looking along +z,
// written to `dir`; returns its file.
std::string writeTorus(const TempDir& dir) {
  const std::string ply = dir.file("torus.ply");
  EXPECT_TRUE(makeTorus(40, 30, false, 5).writePLY(ply.c_str()));
  return ply;
}

TEST(PreviewTool, ThePictureIsThePreviewOfTheWrittenMap) {
  TempDir dir;
  const std::string ply = writeTorus(dir);
  std::filesystem::create_directory(dir.file("photos"));
  const std::string camera = dir.write("view.txt", torusCamera(67, 45));
  const CRgbImage photo = writePhoto(dir.file("photos/view.png"), 67, 45);
  struct Case {
    int level;
    bool over;
  };
  for (const Case& c : {Case{0, false}, Case{0, true}, Case{1, false}, Case{1, true}, Case{3, true}}) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.over ? " over the photo" : ""));
    const std::string out = dir.file("out" + std::to_string(c.level) + (c.over ? "over" : ""));
    std::filesystem::create_directory(out);
    std::vector<std::string> args = {"--preview", "--format", "npy", "--level", std::to_string(c.level),
                                     "--out-dir", out,        ply,     camera};
    if (c.over) args.insert(args.begin() + 1, {"--over", dir.file("photos")});
    const Outcome r = renderTool(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const int32_t w = (67 + (1 << c.level) - 1) >> c.level, h = (45 + (1 << c.level) - 1) >> c.level;
    const std::vector<uint32_t> ids = npyIds(out + "/view.npy");
    ASSERT_EQ(ids.size(), size_t(w) * size_t(h));
    CRgbImage expected;
    std::string why;
    ASSERT_TRUE(drawPreview(ids.data(), w, h, c.level, c.over ? &photo : nullptr, &expected, &why)) << why;
    EXPECT_EQ(readPicture(out + "/view.preview.png", w, h).rgb, expected.rgb);
  }
}

// A COLMAP text model of four 64 x 48 images looking at the torus, whose
// photos are right, of another size, outside the folder and missing.
TEST(PreviewTool, AViewWhosePhotoIsWrongFailsAloneAndWritesNothing) {
  TempDir dir;
  const std::string ply = writeTorus(dir);
  std::filesystem::create_directories(dir.file("sparse"));
  dir.write("sparse/cameras.txt", "1 PINHOLE 64 48 57.6 57.6 32 24\n");
  dir.write("sparse/images.txt",
            "1 1 0 0 0 0 0 0 1 a.png\n\n2 1 0 0 0 0 0 0 1 sub/b.png\n\n3 1 0 0 0 0 0 0 1 ../c.png\n\n"
            "4 1 0 0 0 0 0 0 1 d.png\n\n5 1 0 0 0 0 0 0 1 e\n\n");
  const std::string photos = dir.file("photos");
  std::filesystem::create_directories(photos + "/sub");
  writePhoto(photos + "/a.png", 64, 48);
  writePhoto(photos + "/sub/b.png", 32, 24);
  writePhoto(dir.file("c.png"), 64, 48);  // beside the folder, not in it
  writePhoto(photos + "/e.png", 64, 48);  // a name without an extension finds NAME.png
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  const Outcome r = renderTool(dir, {"--preview", "--over", photos, "--format", "npy", "--out-dir", out, ply,
                                     dir.file("sparse")});
  EXPECT_EQ(r.status, 1);
  const std::string model = dir.file("sparse");
  for (const std::string& line :
       {"facetrix-render failed!: " + model + ": sub/b.png: " + photos +
            "/sub/b.png: the photo is 32 x 24, the camera's image 64 x 48\n",
        "facetrix-render failed!: " + model + ": ../c.png: the image name ../c.png leads out of the --over folder " +
            photos + "\n",
        "facetrix-render failed!: " + model + ": d.png: no photo " + photos + "/d.png\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\nin\n" << r.err;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(out)) written.push_back(entry.path().filename());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a.npy", "a.preview.png", "e.npy", "e.preview.png"}));
}

TEST(PreviewTool, BadCommandLinesAreUsageErrors) {
  TempDir dir;
  const std::string ply = dir.write("two.ply", plyHeader(2, 0, 0) + "0 0 2\n6 4 2\n");
  const std::string camera = dir.write("x.txt", kIdentity43);
  // x's preview and the PNG map of the camera x.preview would be one file.
  const std::string clash = dir.write("x.preview.txt", kIdentity43);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--over", dir.path, ply, camera}, "--over requires --preview"},
      {{"--preview", "--over", dir.file("nowhere"), ply, camera}, "nowhere"},
      {{"--preview", "--format", "png", ply, camera, clash}, "would both write ./x.preview.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expectUsageError("facetrix-render", renderTool(dir, c.args), {c.says});
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.preview.png")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.png")));
}

}  // namespace
