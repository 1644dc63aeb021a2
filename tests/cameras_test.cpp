// Cameras from COLMAP models and NeRF transforms.json: reprojection of exact
// observations (in models written by these tests and by COLMAP's own
// model_converter), text and binary reading alike, the conventions checked
// by rendering faces whose borders fall at known pixel edges, facetrix-cameras
// and facetrix-render on models (the same maps as the camera files, --shard,
// the depth range and its warning, --level), and every bad input failing in
// one line with nothing written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Cameras.h"
#include "Clusters.h"
#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "Reference.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Ids = std::vector<uint32_t>;

// Prints a double so that parsing the text gives back the same bits: 17 significant digits are
// enough for every finite double. The longest such text, as in -1.7976931348623157e+308, is 24
// characters, so 40 bytes leave room for it and the terminator.
std::string g17(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// ---- a synthetic COLMAP model with exact observations -------------------

struct SynthCamera {
  // Images refer to a camera by this id and not by its position in Synth::cameras, so ids may come
  // in any order but must be unique within a model.
  uint32_t id;
  std::string model;
  int width, height;
  std::vector<double> params;  // f or fx fy, then cx cy, then distortion
};

// A pose maps world to camera: a point X lands at R(q) X + t, so t is not the camera's centre;
// that is -R^T t.
struct SynthImage {
  uint32_t id;
  double q[4];  // w x y z, not of unit length
  double t[3];
  uint32_t camera;
  std::string name;
};

struct Point3 {
  double x, y, z;
};

// Rotates v by quaternion q as q v q* / |q|^2 (Hamilton products), not
// through a rotation matrix.
Point3 rotate(const double q[4], const Point3& v) {
  // Writes out[0..3] while it still reads a and b, so `out` must not be the same array as either
  // input. The product does not commute, so the order of the arguments matters.
  auto mul = [](const double a[4], const double b[4], double out[4]) {
    out[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
    out[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
    out[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
    out[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
  };
  // q v q* grows with |q|^2, so dividing once by n2 at the end makes the length of q cancel: q =
  // (2, 0, 0, 0) gives b = 4v and n2 = 4, which is v again. This is what lets the test models hold
  // quaternions that are not of unit length. A zero quaternion would divide by zero.
  const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  const double p[4] = {0, v.x, v.y, v.z}, conj[4] = {q[0], -q[1], -q[2], -q[3]};
  double a[4], b[4];
  mul(q, p, a);
  mul(a, conj, b);
  // b[0], the real part, is zero up to rounding when v goes in as a pure quaternion, so it is
  // dropped.
  return {b[1] / n2, b[2] / n2, b[3] / n2};
}

// A whole model in memory. The point at index p has id p + 1 in the files, and its observations
// are not stored: observe computes them anew for each image as writeText runs.
struct Synth {
  std::vector<SynthCamera> cameras;
  std::vector<SynthImage> images;
  std::vector<Point3> points;

  // COLMAP's pixel position of point X in image i, or false when behind.
  bool observe(const SynthImage& image, const Point3& X, double* x, double* y) const {
    // Looks the camera up by id. Every image must name a camera in the list, as `cam` is
    // dereferenced below without a check.
    const SynthCamera* cam = nullptr;
    for (const SynthCamera& c : cameras) {
      if (c.id == image.camera) cam = &c;
    }
    Point3 c = rotate(image.q, X);
    c = {c.x + image.t[0], c.y + image.t[1], c.z + image.t[2]};
    // Returns before x and y are written, so a caller may read them only after true. The bound of
    // 0.1 instead of 0 also keeps the divisions by c.z away from tiny depths.
    if (c.z <= 0.1) return false;
    // The models with one focal length store f, cx, cy, the others fx, fy, cx, cy, so the centre
    // moves from indices 1 and 2 to 2 and 3. Parameters after these are not read: the result is
    // exact only for cameras whose distortion is zero.
    const bool one = cam->model == "SIMPLE_PINHOLE" || cam->model == "SIMPLE_RADIAL";
    const double fx = cam->params[0], fy = one ? fx : cam->params[1];
    const double cx = cam->params[one ? 1 : 2], cy = cam->params[one ? 2 : 3];
    *x = fx * c.x / c.z + cx;
    *y = fy * c.y / c.z + cy;
    // Half-open bounds: 0 is inside the image and x = width is not. For image 1 of synthModel the
    // origin has camera coordinates (0, 0, 5) and lands on the principal point (250.25, 249.75).
    return *x >= 0 && *y >= 0 && *x < cam->width && *y < cam->height;
  }

  // Writes cameras.txt, images.txt (images in the order given, with their
  // observations) and points3D.txt into `folder`.
  void writeText(const std::string& folder) const {
    // Makes missing parents too and accepts a folder that is already there.
    fs::create_directories(folder);
    std::string cams = "# Camera list with one line of data per camera:\n#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n";
    for (const SynthCamera& c : cameras) {
      cams += std::to_string(c.id) + " " + c.model + " " + std::to_string(c.width) + " " + std::to_string(c.height);
      for (double p : c.params) cams += " " + g17(p);
      cams += "\n";
    }
    std::string imgs = "# Image list with two lines of data per image:\n";
    // Per point, the list of image id and observation index pairs that saw it. It fills up as the
    // images are written, so the image text has to be built before the point text.
    std::vector<std::string> tracks(points.size());
    for (const SynthImage& im : images) {
      imgs += std::to_string(im.id);
      for (double v : im.q) imgs += " " + g17(v);
      for (double v : im.t) imgs += " " + g17(v);
      imgs += " " + std::to_string(im.camera) + " " + im.name + "\n";
      // Counts the observations written on this image's line, not the points: if points 1 and 3
      // are visible and point 2 is not, point 3 gets index 1. The tracks in points3D.txt refer to
      // observations by this number.
      size_t index = 0;
      std::string line;
      for (size_t p = 0; p < points.size(); ++p) {
        double x, y;
        // Skipping here leaves `index` alone, which keeps it in step with the observations that
        // really are on the line.
        if (!observe(im, points[p], &x, &y)) continue;
        line += (line.empty() ? "" : " ") + g17(x) + " " + g17(y) + " " + std::to_string(p + 1);
        tracks[p] += " " + std::to_string(im.id) + " " + std::to_string(index++);
      }
      // Written even when no point is visible. The format has two lines per image, so leaving out
      // an empty one would make the next image's header pass for this image's observations.
      imgs += line + "\n";
    }
    std::string pts = "# 3D point list\n";
    for (size_t p = 0; p < points.size(); ++p) {
      // A point that no image sees would have an empty track, so it is left out; ids then have
      // gaps but still match the observation lines.
      if (tracks[p].empty()) continue;
      pts += std::to_string(p + 1) + " " + g17(points[p].x) + " " + g17(points[p].y) + " " + g17(points[p].z) +
             " 128 128 128 0.5" + tracks[p] + "\n";
    }
    // Each stream is a temporary that closes at the end of its statement, so the three files are
    // complete when the function returns and other processes can read them.
    std::ofstream(folder + "/cameras.txt") << cams;
    std::ofstream(folder + "/images.txt") << imgs;
    std::ofstream(folder + "/points3D.txt") << pts;
  }
};

// Four pinhole cameras (two of them distortion models with zero
// distortion), five images in no id order, sharing cameras, with folders in
// their names, and points around the origin.
Synth synthModel() {
  Synth s;
  // Ids are neither sorted nor contiguous, so code that takes an id for an index picks a wrong
  // camera or none. The trailing zeros are the distortion parameters, which have to be there
  // because each model has a fixed parameter count.
  s.cameras = {{3, "PINHOLE", 640, 480, {520.5, 515.25, 320.75, 239.5}},
               {1, "SIMPLE_PINHOLE", 400, 300, {350, 201.5, 149}},
               {8, "OPENCV", 320, 240, {300, 310, 160, 120, 0, 0, 0, 0}},
               {2, "SIMPLE_RADIAL", 500, 500, {480, 250.25, 249.75, 0}}};
  // Images 7 and 4 share camera 3. The points lie within 1.5 * sqrt(3), about 2.6, of the origin
  // and the smallest t[2] is 5, so every point has a depth of at least 2.4 in every image; only
  // the image borders can hide one.
  s.images = {{7, {0.9, 0.1, -0.2, 0.05}, {0.3, -0.2, 6}, 3, "left/a/0007.jpg"},
              {2, {1.4, 0.0, 0.3, 0.1}, {-0.1, 0.4, 7}, 1, "0002.png"},
              {9, {0.2, 0.05, 0.95, 0.1}, {0.2, 0.1, 5.5}, 8, "right/0009.jpg"},
              {4, {0.7, -0.3, 0.1, 0.2}, {0, 0, 8}, 3, "left/b/0004.jpg"},
              {1, {1, 0, 0, 0}, {0, 0, 5}, 2, "0001.jpg"}};
  // The fixed seed repeats the same points on every run with one standard library. The
  // distribution's algorithm is left to the library, so another one may give other points; tests
  // therefore should not rely on exact observation counts.
  std::mt19937 rng(14);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  // Inside braces the three draws are evaluated left to right, so x, y and z come from the
  // generator in a fixed order.
  for (int i = 0; i < 60; ++i) s.points.push_back({u(rng), u(rng), u(rng)});
  return s;
}

// Asks the shell whether colmap is on the PATH. The tests that need it skip themselves when it is
// not, and so neither pass nor fail there.
bool haveColmap() { return std::system("command -v colmap > /dev/null 2>&1") == 0; }

// colmap model_converter, headless.
bool colmapConvert(const std::string& in, const std::string& out, const char* type) {
  fs::create_directories(out);
  // The paths are put between single quotes for the shell, so they may hold spaces but must not
  // hold a single quote themselves.
  const std::string line = "QT_QPA_PLATFORM=offscreen colmap model_converter --input_path '" + in +
                           "' --output_path '" + out + "' --output_type " + type + " > /dev/null 2>&1";
  // std::system gives 0 only when the shell ran and the command exited with 0, so a crash or an
  // error exit both count as failure.
  return std::system(line.c_str()) == 0;
}

std::vector<CModelImage> readModel(const std::string& path, CDistortion distortion = CDistortion::kRefuse) {
  std::vector<CModelImage> images;
  std::string note, error;
  EXPECT_TRUE(readCameraModel(path, distortion, &images, &note, &error)) << error;
  EXPECT_EQ(note, "");
  return images;
}

// Every observation in images.txt of `folder` (as written there, by us or by
// COLMAP) reprojects through the P read from `model` to the observed
// position minus half a pixel. Returns the number checked.
size_t checkReprojection(const std::string& folder, const std::vector<CModelImage>& model) {
  // Only the id and position of each line are read; colour, error and track are left in the
  // stream. The ids are the file's own, so this works for files written by COLMAP as well as by
  // writeText.
  std::map<long, Point3> points;
  std::istringstream pts(readFile(folder + "/points3D.txt"));
  for (std::string line; std::getline(pts, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    long id;
    Point3 X;
    in >> id >> X.x >> X.y >> X.z;
    points[id] = X;
  }
  // The pointers go into `model`, which must stay unchanged while the map is in use. Names tie the
  // two sides together, so the order of images in the text file does not matter.
  std::map<std::string, const CModelImage*> byName;
  for (const CModelImage& m : model) byName[m.name] = &m;
  size_t checked = 0;
  std::istringstream imgs(readFile(folder + "/images.txt"));
  for (std::string line; std::getline(imgs, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    std::string word, name;
    // The name is the tenth word, after the id, four quaternion and three translation numbers and
    // the camera id. Each pass overwrites `name`, so the last one leaves the right word; names
    // with spaces would be cut short.
    for (int i = 0; i < 10; ++i) head >> name;
    std::string obs;
    // Takes the second line of the pair before anything can `continue`, so the outer loop only
    // sees header lines. It also keeps an empty observation line away from the blank-line test
    // above.
    std::getline(imgs, obs);
    EXPECT_EQ(byName.count(name), 1u) << name;
    if (byName.count(name) == 0) continue;
    const CModelImage& m = *byName[name];
    std::istringstream in(obs);
    double x, y;
    long id;
    while (in >> x >> y >> id) {
      // A negative id marks an observation that belongs to no 3D point, so there is nothing to
      // project.
      if (id < 0) continue;
      const Point3& X = points.at(id);
      const double h[4] = {X.x, X.y, X.z, 1};
      double a = 0, b = 0, d = 0;
      for (int c = 0; c < 4; ++c) {
        a += m.P[0][c] * h[c];
        b += m.P[1][c] * h[c];
        d += m.P[2][c] * h[c];
      }
      // COLMAP puts the centre of the first pixel at 0.5 while P puts it at 0. In image 1 the
      // origin is observed at x = 250.25, and P has to send it to 249.75.
      EXPECT_NEAR(a / d, x - 0.5, 1e-6) << name << " point " << id;
      EXPECT_NEAR(b / d, y - 0.5, 1e-6) << name << " point " << id;
      ++checked;
    }
  }
  // Callers require a minimum of this count; without that, an images.txt with no observations
  // would pass with nothing compared.
  return checked;
}

// Checks the text reader against observations computed with quaternion products in Synth::observe,
// so a mistake in the reader's rotation matrix cannot cancel out against the same mistake here.
TEST(Cameras, TextModelReprojectsItsObservations) {
  TempDir dir;
  const Synth s = synthModel();
  s.writeText(dir.file("txt"));
  const std::vector<CModelImage> model = readModel(dir.file("txt"));
  // An ASSERT, because the lines below index the result and would read past its end if images were
  // missing.
  ASSERT_EQ(model.size(), 5u);
  // In image id order, each with its camera's size.
  const std::vector<std::string> names = {"0001.jpg", "0002.png", "left/b/0004.jpg", "left/a/0007.jpg",
                                          "right/0009.jpg"};
  // Ids 1, 2, 4, 7, 9 use cameras 2, 1, 3, 3, 8, which gives these widths. A reader that kept file
  // order or took camera ids for indices would fail here.
  const std::vector<int> widths = {500, 400, 640, 640, 320};
  for (size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(model[i].name, names[i]);
    EXPECT_EQ(model[i].width, widths[i]);
  }
  // At most 300 observations are possible, 60 points in 5 images; the lower bound only makes sure
  // that a good part of them was really compared.
  EXPECT_GT(checkReprojection(dir.file("txt"), model), 100u);
  // The depth is the camera-space distance along the optical axis: image 1
  // has no rotation and t = (0, 0, 5).
  EXPECT_EQ(model[0].P[2][0], 0);
  EXPECT_EQ(model[0].P[2][1], 0);
  EXPECT_EQ(model[0].P[2][2], 1);
  EXPECT_EQ(model[0].P[2][3], 5);
}

// COLMAP itself turns the text model into a binary one and back: the binary
// model reads to exactly the cameras of the text one, and the observations
// COLMAP wrote reproject.
TEST(Cameras, ColmapsBinaryAndTextModelsReadTheSame) {
  if (!haveColmap()) GTEST_SKIP() << "colmap is not installed";
  TempDir dir;
  const Synth s = synthModel();
  s.writeText(dir.file("txt"));
  ASSERT_TRUE(colmapConvert(dir.file("txt"), dir.file("bin"), "BIN"));
  // Makes sure the folder holds a binary model, so that the later read of it exercises the binary
  // path.
  ASSERT_TRUE(fs::exists(dir.file("bin/images.bin")));
  ASSERT_TRUE(colmapConvert(dir.file("bin"), dir.file("back"), "TXT"));
  const std::vector<CModelImage> text = readModel(dir.file("txt"));
  const std::vector<CModelImage> binary = readModel(dir.file("bin"));
  const std::vector<CModelImage> back = readModel(dir.file("back"));
  ASSERT_EQ(binary.size(), text.size());
  ASSERT_EQ(back.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    for (const std::vector<CModelImage>* other : {&binary, &back}) {
      EXPECT_EQ((*other)[i].name, text[i].name);
      EXPECT_EQ((*other)[i].width, text[i].width);
      EXPECT_EQ((*other)[i].height, text[i].height);
      // COLMAP normalises quaternions as it reads them, so the binary model
      // holds unit quaternions and P may differ in the last bits.
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
          // The tolerance is absolute near zero and relative for large entries: about 6e-12 for an
          // entry of 5 and 5.2e-10 for one of 520.
          EXPECT_NEAR((*other)[i].P[r][c], text[i].P[r][c], 1e-12 * (1 + std::fabs(text[i].P[r][c]))) << text[i].name;
        }
      }
    }
  }
  // Crosses the two forms on purpose: the observations come from the text COLMAP wrote, the
  // matrices from its binary model.
  EXPECT_GT(checkReprojection(dir.file("back"), binary), 100u);
}

// COLMAP's model_transformer moves the model by a similarity of its own
// computing (scale 2, a turn about z, a shift): the poses it writes put its
// moved points at the same observations through our P, and depths double
// with the model's units.
TEST(Cameras, ColmapsOwnPosesReprojectAfterItMovesTheModel) {
  if (!haveColmap()) GTEST_SKIP() << "colmap is not installed";
  TempDir dir;
  const Synth s = synthModel();
  s.writeText(dir.file("txt"));
  const double a = 0.5;
  // The 4 x 4 matrix row by row: twice a rotation by 0.5 radians about z, with (1, 2, 3) as the
  // last column. The scale sits in the 3 x 3 part, which is why the last row stays 0 0 0 1.
  dir.write("similarity.txt", g17(2 * std::cos(a)) + " " + g17(-2 * std::sin(a)) + " 0 1\n" + g17(2 * std::sin(a)) +
                                  " " + g17(2 * std::cos(a)) + " 0 2\n0 0 2 3\n0 0 0 1\n");
  fs::create_directories(dir.file("moved"));
  const std::string line = "QT_QPA_PLATFORM=offscreen colmap model_transformer --input_path '" + dir.file("txt") +
                           "' --output_path '" + dir.file("moved") + "' --transform_path '" +
                           dir.file("similarity.txt") + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0);
  // checkReprojection parses text files, so the moved model needs a text form beside the one that
  // readModel reads.
  ASSERT_TRUE(colmapConvert(dir.file("moved"), dir.file("movedText"), "TXT"));
  const std::vector<CModelImage> before = readModel(dir.file("txt"));
  const std::vector<CModelImage> moved = readModel(dir.file("moved"));
  ASSERT_EQ(moved.size(), before.size());
  EXPECT_GT(checkReprojection(dir.file("movedText"), moved), 100u);
  // The origin moves to (1, 2, 3).
  for (size_t i = 0; i < moved.size(); ++i) {
    // The depth of the origin is the last entry of the third row, because the other three are
    // multiplied by zero. For image 1 it is 5, so after the move the depth of (1, 2, 3) must be
    // 10.
    const double d0 = before[i].P[2][3];
    const double d1 = moved[i].P[2][0] * 1 + moved[i].P[2][1] * 2 + moved[i].P[2][2] * 3 + moved[i].P[2][3];
    EXPECT_NEAR(d1, 2 * d0, 1e-9 * d0) << before[i].name;
  }
}

// The NeRF form of the same cameras: camera-to-world with OpenGL axes, and
// intrinsics per frame or for the file, as fl_x or camera_angle_x.
TEST(Cameras, NerfTransformsGiveTheSameCameras) {
  TempDir dir;
  const Synth s = synthModel();
  s.writeText(dir.file("txt"));
  const std::vector<CModelImage> colmap = readModel(dir.file("txt"));
  std::string frames;
  std::map<uint32_t, const SynthCamera*> cams;
  for (const SynthCamera& c : s.cameras) cams[c.id] = &c;
  std::vector<const SynthImage*> order;
  // Sorted pointers to the images. The comparison at the end goes index by index against the
  // COLMAP reading, which is in id order, so the frames have to be written in that order as well.
  for (const SynthImage& im : s.images) order.push_back(&im);
  std::sort(order.begin(), order.end(), [](const SynthImage* a, const SynthImage* b) { return a->id < b->id; });
  for (const SynthImage* im : order) {
    // Camera centre and axes in the world from the quaternion, independently:
    // c = -R^T t, and the world direction of camera axis e is R^T e.
    const double n2 = im->q[0] * im->q[0] + im->q[1] * im->q[1] + im->q[2] * im->q[2] + im->q[3] * im->q[3];
    // The conjugate alone serves as the inverse although q is not of unit length, since rotate
    // divides by the squared length.
    const double inv[4] = {im->q[0], -im->q[1], -im->q[2], -im->q[3]};
    auto toWorld = [&](Point3 v) { return rotate(inv, v); };
    (void)n2;
    // This is R^T t; negated it is the camera's centre in the world, the point that R X + t sends
    // to zero.
    const Point3 rt = toWorld({im->t[0], im->t[1], im->t[2]});
    const Point3 c = {-rt.x, -rt.y, -rt.z};
    // World directions of the camera's right, down and forward axes, which are the rows of R. NeRF
    // wants them as columns, with down and forward negated.
    const Point3 x = toWorld({1, 0, 0}), yDown = toWorld({0, 1, 0}), zAhead = toWorld({0, 0, 1});
    // OpenGL: columns x, y up (= -y down), z back (= -z ahead), centre.
    const double M[3][4] = {{x.x, -yDown.x, -zAhead.x, c.x}, {x.y, -yDown.y, -zAhead.y, c.y},
                            {x.z, -yDown.z, -zAhead.z, c.z}};
    std::string m = "[";
    for (int r = 0; r < 3; ++r) m += "[" + g17(M[r][0]) + ", " + g17(M[r][1]) + ", " + g17(M[r][2]) + ", " + g17(M[r][3]) + "], ";
    m += "[0, 0, 0, 1]]";
    const SynthCamera& k = *cams[im->camera];
    const bool one = k.model == "SIMPLE_PINHOLE" || k.model == "SIMPLE_RADIAL";
    const double fx = k.params[0], fy = one ? fx : k.params[1];
    const double cx = k.params[one ? 1 : 2], cy = k.params[one ? 2 : 3];
    std::string intrinsics;
    if (im->id == 1) {
      // The file's own: camera_angle_x and the centre by default.
      ASSERT_EQ(cx * 2, 500.5);  // so give cx, cy; the angle gives fl_x = fl_y
      // This frame has no size or focal length of its own and so has to inherit both from the top
      // of the file. Its centre is given because 250.25 is not half of the width of 500.
      intrinsics = "\"cx\": " + g17(cx) + ", \"cy\": " + g17(cy);
    } else {
      // The other frames override all of the file's values. Zero k1 and p1 have to be accepted as
      // no distortion: readModel passes ignoreDistortion as false and expects an empty note.
      intrinsics = "\"w\": " + std::to_string(k.width) + ", \"h\": " + std::to_string(k.height) + ", \"fl_x\": " +
                   g17(fx) + ", \"fl_y\": " + g17(fy) + ", \"cx\": " + g17(cx) + ", \"cy\": " + g17(cy) +
                   ", \"k1\": 0, \"p1\": 0";
    }
    // The leading "./" stays in the name that is read but has to vanish from the output stem; both
    // are checked below.
    frames += std::string(frames.empty() ? "" : ",\n") + "{\"file_path\": \"./" + im->name + "\", " + intrinsics +
              ", \"transform_matrix\": " + m + "}";
  }
  // The horizontal field of view is 2 atan(w / 2f): with w = 500 and f = 480 that is 2
  // atan(0.5208), about 0.96 radians. Reading it back as 250 / tan(angle / 2) gives 480 again up
  // to rounding.
  const double angle = 2 * std::atan(0.5 * 500 / 480.0);
  const std::string json = "{\"camera_angle_x\": " + g17(angle) + ", \"w\": 500, \"h\": 500,\n\"frames\": [\n" +
                           frames + "]}\n";
  const std::vector<CModelImage> nerf = readModel(dir.write("transforms.json", json));
  ASSERT_EQ(nerf.size(), colmap.size());
  for (size_t i = 0; i < nerf.size(); ++i) {
    EXPECT_EQ(nerf[i].name, "./" + colmap[i].name);
    EXPECT_EQ(imageStem(nerf[i].name), imageStem(colmap[i].name));
    EXPECT_EQ(nerf[i].width, colmap[i].width);
    EXPECT_EQ(nerf[i].height, colmap[i].height);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(nerf[i].P[r][c], colmap[i].P[r][c], 1e-9 * (1 + std::fabs(colmap[i].P[r][c])))
            << colmap[i].name << " P[" << r << "][" << c << "]";
      }
    }
  }
}

// The small pure functions behind the tools' file names and options: stems, clashes between stems,
// shard arguments and map sizes at a level.
TEST(Cameras, OutputNames) {
  // The pairs fix these rules: path parts are joined with "_", empty and "." parts vanish but ".."
  // stays, only the last extension is cut, and a leading dot starts no extension. So
  // a//b/./c.tar.gz loses one empty part, one "." and ".gz", and becomes a_b_c.tar.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0001.jpg", "0001"},           {"left/0001.jpg", "left_0001"},     {"./images/r_0", "images_r_0"},
      {"a//b/./c.tar.gz", "a_b_c.tar"}, {"/abs/x.png", "abs_x"},          {".hidden", ".hidden"},
      {"../up/x.jpg", ".._up_x"},     {"noext", "noext"}};
  for (const auto& c : cases) {
    EXPECT_EQ(imageStem(c.first), c.second) << c.first;
    // A stem is used as a file name directly inside the output folder, so a slash left in it would
    // point into a folder that may not exist.
    EXPECT_EQ(imageStem(c.first).find('/'), std::string::npos);
  }
  // The two names differ, yet both flatten to a_b, and the second image's output would overwrite
  // the first one's. The message names both in list order.
  std::vector<CModelImage> images(2);
  images[0].name = "a/b.jpg";
  images[1].name = "a_b.png";
  std::string error;
  EXPECT_FALSE(stemsUnique(images, &error));
  EXPECT_EQ(error, "images a/b.jpg and a_b.png would both be named a_b");
  images[1].name = "a/c.png";
  EXPECT_TRUE(stemsUnique(images, &error));

  // Both start at 9, which none of the accepted strings holds, so finding 4 and 5 afterwards shows
  // that parseShard stored them.
  uint32_t k = 9, n = 9;
  EXPECT_TRUE(parseShard("0/1", &k, &n));
  EXPECT_TRUE(parseShard("4/5", &k, &n));
  EXPECT_EQ(k, 4u);
  EXPECT_EQ(n, 5u);
  // K counts from 0, so 5/5 is already out of range, and 0/0 has no valid K. Signs, spaces,
  // fractions and trailing text are refused too, instead of being read up to the first odd
  // character.
  for (const char* bad : {"", "1", "5/5", "0/0", "-1/3", "1/-3", "a/3", "1/3/4", " 1/3", "1/3 ", "1.0/3", "/3", "1/"}) {
    EXPECT_FALSE(parseShard(bad, &k, &n)) << bad;
  }
  // Division by 2^level that rounds up: 1024 / 4 = 256, 1023 / 4 = 255.75 gives 256, and 1025 / 4
  // = 256.25 gives 257, so a partial block at the border keeps a pixel.
  EXPECT_EQ(levelSize(1024, 2), 256);
  EXPECT_EQ(levelSize(1023, 2), 256);
  EXPECT_EQ(levelSize(1025, 2), 257);
  EXPECT_EQ(levelSize(1, 30), 1);
  // Just under 2, so it rounds up to 2. Adding 2^30 - 1 before the division would pass the largest
  // 32-bit int here, so the rounding needs wider arithmetic or another form.
  EXPECT_EQ(levelSize(2147483647, 30), 2);
  EXPECT_EQ(levelSize(7, 0), 7);
}

// Counting the vertices outside the depth range with the cluster index,
// which leaves out clusters wholly inside it, gives the plain count: for a
// torus (and its faces shuffled, so that clusters are loose) seen along its
// axis from two distances and from the side, with ranges that cut through
// it at vertices' own depths, hold all of it, or none of it; and the torus
// with a vertex of no face far behind it, which no cluster holds.
TEST(Cameras, DepthRangeCountWithClustersIsThePlainCount) {
  const CMesh torus = makeTorus(60, 40, true, 0);
  CMesh shuffled = torus;
  std::mt19937 rng(5);
  std::shuffle(shuffled.faces.begin(), shuffled.faces.end(), rng);
  CMesh stray = torus;
  stray.vertices.push_back(CVertex{0, 0, 1496});
  const double poses[3][3][4] = {{{100, 0, 50, 0}, {0, 100, 50, 0}, {0, 0, 1, 4}},
                                 {{100, 0, 50, 0}, {0, 100, 50, 0}, {0, 0, 1, 0.2}},
                                 {{0, 100, 50, 0}, {0, 0, 100, 50}, {1, 0, 0, 3}}};
  size_t withClusters = 0;
  size_t strayOutside = 0;
  for (const CMesh* mesh : std::vector<const CMesh*>{&torus, &shuffled, &stray}) {
    CClusters clusters;
    ASSERT_TRUE(clusters.build(*mesh));
    for (const auto& P : poses) {
      std::vector<float> depths;
      for (const CVertex& v : mesh->vertices) {
        depths.push_back(float(P[2][0] * v.x + P[2][1] * v.y + P[2][2] * v.z + P[2][3]));
      }
      std::sort(depths.begin(), depths.end());
      const float a = depths[depths.size() / 3], b = depths[2 * depths.size() / 3];
      for (CDepthRange range : {CDepthRange{a, b}, CDepthRange{0.01f, 1000.0f}, CDepthRange{1000.0f, 2000.0f},
                                CDepthRange{std::nextafter(a, 0.0f), b}, CDepthRange{0.01f, a}}) {
        const size_t plain = verticesOutsideRange(*mesh, P, range);
        EXPECT_EQ(verticesOutsideRange(*mesh, P, range, &clusters), plain) << range.zNear << " " << range.zFar;
        withClusters += plain;
        if (mesh == &stray && range.zNear == 0.01f) strayOutside += plain;
      }
    }
  }
  EXPECT_GT(withClusters, 0u);
  // Seen along the axis, the stray vertex lies beyond a range that holds
  // the whole torus.
  EXPECT_GT(strayOutside, 0u);
}

TEST(Cameras, DepthRangeHoldsTheMesh) {
  CMesh mesh;
  // In front at depths 2 and 50, one vertex behind, one not finite.
  mesh.vertices = {{0, 0, 2}, {1, 1, 50}, {0, 0, -3}, {NAN, 0, 10}};
  // The third row is (0, 0, 1, 0), so the depth of a vertex is its z. For the vertex with a NaN x
  // the depth is NaN too, as 0 * NaN is NaN.
  const double P[3][4] = {{100, 0, 50, 0}, {0, 100, 50, 0}, {0, 0, 1, 0}};
  CDepthRange r = meshDepthRange(mesh, P);
  // The limits lie strictly outside depths 2 and 50, so that the nearest and farthest vertices are
  // not clipped by rounding, but only by a small margin. The vertex behind the camera and the NaN
  // one must not influence them.
  EXPECT_LT(r.zNear, 2.0f);
  EXPECT_GT(r.zNear, 1.9f);
  EXPECT_GT(r.zFar, 50.0f);
  EXPECT_LT(r.zFar, 51.0f);
  EXPECT_EQ(verticesOutsideRange(mesh, P, r), 0u);
  EXPECT_EQ(depthWarning(mesh, P, r), "");
  // Scaled by 1e-3, as a reconstruction's units may be: the range follows.
  const double Q[3][4] = {{100, 0, 50, 0}, {0, 100, 50, 0}, {0, 0, 1000, 0}};
  // Depths are now 2000 and 50000. Nothing in the range may depend on absolute units.
  r = meshDepthRange(mesh, Q);
  EXPECT_GT(r.zFar, 50000.0f);
  EXPECT_EQ(verticesOutsideRange(mesh, Q, r), 0u);
  // Near stays at least far / 1000: a vertex nearer than that is clipped
  // and said so.
  mesh.vertices.push_back({0, 0, 0.001f});
  // Far stays a little over 50, so near cannot go below about 0.05, and the new vertex at depth
  // 0.001 falls outside.
  r = meshDepthRange(mesh, P);
  EXPECT_NEAR(r.zNear, r.zFar / 1000, 1e-6);
  EXPECT_EQ(verticesOutsideRange(mesh, P, r), 1u);
  EXPECT_NE(depthWarning(mesh, P, r).find("--near/--far"), std::string::npos);
  // The fixed range of camera files.
  EXPECT_EQ(verticesOutsideRange(mesh, P, CDepthRange{1, 100}), 1u);
  // Depths 50 and 0.001 are outside [1, 10] and depth 2 is inside, which makes two. The vertex
  // behind the camera and the NaN one are not counted.
  EXPECT_EQ(depthWarning(mesh, P, CDepthRange{1, 10}),
            "2 vertices in front of the camera lie outside the depth range [1, 10] and are clipped with what "
            "they belong to; set --near/--far");
  // Nothing in front.
  CMesh behind;
  // With no vertex in front there is nothing to fit, and the result is the fixed range 1 to 100.
  behind.vertices = {{0, 0, -1}};
  r = meshDepthRange(behind, P);
  EXPECT_EQ(r.zNear, 1.0f);
  EXPECT_EQ(r.zFar, 100.0f);
}

// ---- tools ----------------------------------------------------------------

Outcome camerasTool(const TempDir& dir, const std::vector<std::string>& args) {
  // Each run overwrites the files "stdout" and "stderr" in `dir`, so tests that list or count
  // outputs give the tool a subfolder of its own.
  return runProgram(FACETRIX_CAMERAS_EXE, dir, args);
}

Outcome renderTool(const TempDir& dir, const std::vector<std::string>& args) {
  return runProgram(FACETRIX_RENDER_EXE, dir, args);
}

// Reads a .npy map of 32-bit ids and returns it row by row. Any mismatch in the layout gives an
// empty vector, so callers compare width and height or the ids before they trust an index.
Ids readNpy(const std::string& path, int32_t* width, int32_t* height) {
  const std::string bytes = readFile(path);
  if (bytes.size() < 10) return {};
  // The header's length is a 16-bit little-endian number at bytes 8 and 9. Without the casts to
  // uint8_t a byte of 128 or more could be sign-extended and spoil the sum.
  const size_t headerSize = size_t(uint8_t(bytes[8])) | size_t(uint8_t(bytes[9])) << 8;
  const std::string header = bytes.substr(10, headerSize);
  const size_t shape = header.find("'shape': (");
  if (shape == std::string::npos) return {};
  // Skips the 10 characters of the search text. The shape is (rows, columns), so height comes
  // first.
  std::sscanf(header.c_str() + shape + 10, "%d, %d", height, width);
  Ids out(size_t(*width) * size_t(*height));
  // Requires exactly 4 bytes per pixel after the header, so both a short file and trailing bytes
  // are refused, and the copy below stays within the string.
  if (bytes.size() != 10 + headerSize + 4 * out.size()) return {};
  std::memcpy(out.data(), bytes.data() + 10 + headerSize, 4 * out.size());
  return out;
}

// Sorted, because directory_iterator returns entries in no fixed order; expected lists have to be
// sorted the same way.
std::vector<std::string> listDir(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CamerasTool, WritesOneExactCameraFilePerImage) {
  TempDir dir;
  synthModel().writeText(dir.file("txt"));
  fs::create_directory(dir.file("out"));
  const Outcome r = camerasTool(dir, {dir.file("txt"), dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "facetrix-cameras: " + dir.file("out") + ": 5 camera files\n");
  EXPECT_EQ(listDir(dir.file("out")), (std::vector<std::string>{"0001.txt", "0002.txt", "left_a_0007.txt",
                                                                 "left_b_0004.txt", "right_0009.txt"}));
  for (const CModelImage& image : readModel(dir.file("txt"))) {
    CFacetrix f;
    std::string error;
    ASSERT_TRUE(f.readCamera(dir.file("out/" + imageStem(image.name) + ".txt").c_str(), &error)) << error;
    EXPECT_EQ(f.width, image.width);
    EXPECT_EQ(f.height, image.height);
    EXPECT_EQ(std::memcmp(f.P, image.P, sizeof f.P), 0) << image.name;
  }
}

// A scene of faces whose borders fall at known places in COLMAP's pixel
// convention: pixel (c, r) spans [c, c + 1] x [r, r + 1] and is sampled at
// its centre (c + 0.5, r + 0.5). One rectangle spans u from 3.25 to 8.75
// and v from 2.25 to 6.75 in a 32 x 24 image, so exactly columns 3..8 and
// rows 2..6 are covered; half a pixel off would lose column 3 or row 2, and
// a mirror would move it to the other side.
struct EdgeScene {
  // At this focal length and depth one pixel is 10 / 100 = 0.1 world units.
  static constexpr double f = 100, cx = 16, cy = 12, depth = 10;
  // The world point seen at COLMAP pixel position (u, v), at `depth`, for a
  // camera at the origin looking down +z (y down); `openGL` flips y and z
  // for a camera that looks down -z with y up.
  static CVertex at(double u, double v, bool openGL) {
    // Inverts u = f x / depth + cx. The corner at (3.25, 2.25) gives x = -12.75 * 0.1 = -1.275 and
    // y = -9.75 * 0.1 = -0.975.
    const double x = (u - cx) * depth / f, y = (v - cy) * depth / f;
    return openGL ? CVertex{float(x), float(-y), float(-depth)} : CVertex{float(x), float(y), float(depth)};
  }
  static CMesh mesh(bool openGL) {
    CMesh m;
    m.vertices = {at(3.25, 2.25, openGL), at(3.25, 6.75, openGL), at(8.75, 6.75, openGL), at(8.75, 2.25, openGL)};
    m.faces = {{{0, 1, 2, 3}}, {{3, 2, 1, 0}}};  // both windings: one of them is the front
    return m;
  }
  static bool covered(int c, int r) { return c >= 3 && c <= 8 && r >= 2 && r <= 6; }
};

TEST(CamerasTool, FaceBordersLandAtTheirPixelEdges) {
  TempDir dir;
  fs::create_directories(dir.file("sparse"));
  // The borders are a quarter pixel from any pixel centre, far beyond the
  // rounding of float vertices.
  dir.write("sparse/cameras.txt", "1 PINHOLE 32 24 100 100 16 12\n");
  // Identity rotation and zero translation put the camera at the origin, as EdgeScene::at assumes.
  // The empty second line stands for an image without observations.
  dir.write("sparse/images.txt", "5 1 0 0 0 0 0 0 1 view.jpg\n\n");
  dir.write("transforms.json",
            "{\"w\": 32, \"h\": 24, \"fl_x\": 100, \"fl_y\": 100, \"cx\": 16, \"cy\": 12, \"frames\": [{\"file_path\": "
            "\"nerf/view\", \"transform_matrix\": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}");
  for (bool openGL : {false, true}) {
    SCOPED_TRACE(openGL ? "NeRF" : "COLMAP");
    const std::string ply = dir.file(openGL ? "gl.ply" : "cv.ply");
    ASSERT_TRUE(EdgeScene::mesh(openGL).writePLY(ply.c_str()));
    const std::string model = openGL ? dir.file("transforms.json") : dir.file("sparse");
    const Outcome r = renderTool(dir, {"--format", "npy", "--out-dir", dir.path, ply, model});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both faces lie in one plane at depth 10 and no range is given, so silence also shows that
    // the range taken from the mesh holds that plane.
    EXPECT_EQ(r.err, "");
    int32_t w = 0, h = 0;
    // The outputs are named after the views: "nerf/view" is flattened to nerf_view, while view.jpg
    // loses its extension.
    const Ids ids = readNpy(dir.file(openGL ? "nerf_view.npy" : "view.npy"), &w, &h);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 24);
    for (int row = 0; row < h; ++row) {
      for (int c = 0; c < w; ++c) {
        const uint32_t id = ids[size_t(row) * w + c];
        // Face 1 or 2, or the rectangle's corner vertices (drawn as points,
        // on the covered pixels next to the corners).
        EXPECT_EQ(id != 0, EdgeScene::covered(c, row)) << "column " << c << " row " << row << " id " << id;
      }
    }
  }
}

// A model and its camera files give the same maps, byte for byte, both with
// a depth range given and with the one chosen from the mesh; --shard splits
// the views.
TEST(CamerasTool, ModelRendersAsItsCameraFiles) {
  TempDir dir;
  // The torus around the origin, which the model's cameras look at.
  CMesh torus = makeTorus(40, 30, false, 5);
  // makeTorus places the torus around z = 4, in front of the camera that torusCamera describes;
  // this moves it back to the origin.
  for (CVertex& v : torus.vertices) v.z -= 4;
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  CMesh mesh;
  // Read back on purpose. writePLY rounds coordinates to six significant digits, and the depth
  // ranges computed below have to come from the same vertices that the tool loads.
  ASSERT_TRUE(mesh.readPLY(ply.c_str()));
  synthModel().writeText(dir.file("txt"));
  fs::create_directories(dir.file("cams"));
  ASSERT_EQ(camerasTool(dir, {dir.file("txt"), dir.file("cams")}).status, 0);
  const std::vector<CModelImage> model = readModel(dir.file("txt"));

  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b"));
  // Both options are spelled out here because the defaults differ: a model takes its range from
  // the mesh, while camera files use a fixed one, and the maps could then differ.
  Outcome r = renderTool(dir, {"--format", "npy", "--near", "0.5", "--far", "50", "--out-dir", dir.file("a"), ply,
                               dir.file("txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> args = {"--format", "npy", "--near", "0.5", "--far", "50", "--out-dir", dir.file("b"), ply};
  for (const CModelImage& m : model) args.push_back(dir.file("cams/" + imageStem(m.name) + ".txt"));
  r = renderTool(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t faces = 0;
  for (const CModelImage& m : model) {
    const std::string name = imageStem(m.name) + ".npy";
    EXPECT_EQ(readFile(dir.file("a/" + name)), readFile(dir.file("b/" + name))) << name;
    int32_t w = 0, h = 0;
    const Ids ids = readNpy(dir.file("a/" + name), &w, &h);
    EXPECT_EQ(w, m.width);
    EXPECT_EQ(h, m.height);
    // Ids from 1 to the number of faces are faces. Zero is background, and larger ids belong to
    // primitives drawn on top, so neither counts as torus surface.
    for (uint32_t id : ids) faces += id >= 1 && id <= torus.faces.size();
  }
  EXPECT_GT(faces, 10000u);  // the torus is in view

  // The default range for a model comes from the mesh, per view.
  fs::create_directories(dir.file("c"));
  r = renderTool(dir, {"--format", "npy", "--out-dir", dir.file("c"), ply, dir.file("txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const CModelImage& m : model) {
    // Computed here with the library call and then passed explicitly, so the run over the whole
    // model must have chosen the same range for each view on its own.
    const CDepthRange range = meshDepthRange(mesh, m.P);
    const std::string name = imageStem(m.name);
    char nearText[32], farText[32];
    // Nine significant digits restore any float exactly, so the tool parses the very same near and
    // far. Fewer could shift a depth value and break the byte comparison.
    std::snprintf(nearText, sizeof nearText, "%.9g", double(range.zNear));
    std::snprintf(farText, sizeof farText, "%.9g", double(range.zFar));
    fs::create_directories(dir.file("d"));
    // One run per view, because a range given on the command line holds for all views of that run.
    r = renderTool(dir, {"--format", "npy", "--near", nearText, "--far", farText, "--out-dir", dir.file("d"), ply,
                         dir.file("cams/" + name + ".txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("c/" + name + ".npy")), readFile(dir.file("d/" + name + ".npy"))) << name;
  }

  // --shard K/3: the views at positions K, K + 3, ... of the whole list,
  // here two camera files after the model's five images.
  std::set<std::string> all;
  // The model's images in id order, then the two files as given. Shard 0 gets positions 0, 3, 6
  // (0001, left_a_0007, y), shard 1 gets 1 and 4, shard 2 gets 2 and 5.
  const std::vector<std::string> order = {"0001", "0002", "left_b_0004", "left_a_0007", "right_0009", "x", "y"};
  // Copies under new names: the stems 0001 and 0002 are already taken by the model's images, and
  // two views with one stem would clash.
  dir.write("x.txt", readFile(dir.file("cams/0001.txt")));
  dir.write("y.txt", readFile(dir.file("cams/0002.txt")));
  for (int k = 0; k < 3; ++k) {
    const std::string out = dir.file("shard" + std::to_string(k));
    fs::create_directories(out);
    r = renderTool(dir, {"--shard", std::to_string(k) + "/3", "--format", "npy", "--out-dir", out, ply,
                         dir.file("txt"), dir.file("x.txt"), dir.file("y.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want;
    for (size_t v = size_t(k); v < order.size(); v += 3) want.push_back(order[v] + ".npy");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(out), want) << k;
    // insert reports false for a name that another shard has already rendered. Together with the
    // size check after the loop this shows that each view falls in exactly one shard.
    for (const std::string& name : want) EXPECT_TRUE(all.insert(name).second) << name;
  }
  EXPECT_EQ(all.size(), order.size());
  // A shard beyond the views renders nothing and succeeds.
  fs::create_directories(dir.file("none"));
  // There is one view, at position 0, and shard 9 of 10 would start at position 9. This lets a
  // fixed number of jobs run over a shorter list.
  r = renderTool(dir, {"--shard", "9/10", "--out-dir", dir.file("none"), ply, dir.file("x.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(listDir(dir.file("none")).empty());
  // Refused as usage errors, with status 2 and a single line on standard error.
  for (const char* bad : {"3/3", "1", "-1/2", "x"}) {
    r = renderTool(dir, {"--shard", bad, "--out-dir", dir.file("none"), ply, dir.file("x.txt")});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(CamerasTool, MeshOutsideTheDepthRangeIsWarnedAbout) {
  TempDir dir;
  const CMesh torus = makeTorus(40, 30, false, 5);
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  const std::string camera = dir.write("view.txt", torusCamera(64, 48));  // the torus lies at depths 2.6 to 5.4
  // Depths 2.6 to 5.4 fit in the fixed range of camera files, so nothing may be printed.
  Outcome r = renderTool(dir, {"--out-dir", dir.path, ply, camera});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = renderTool(dir, {"--far", "4", "--out-dir", dir.path, ply, camera});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can only match at the very start, so this tests for a prefix. The
  // warning has to name the camera file it is about.
  EXPECT_EQ(r.err.rfind("facetrix-render: warning: " + camera + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" lie outside the depth range [1, 4] "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--near/--far"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // A model in units a thousand times larger: the fixed range would empty
  // the view, the one from the mesh holds it.
  CMesh big = torus;
  // Scaling about the camera's position at the origin leaves the picture unchanged and only
  // multiplies the depths, to about 2600 to 5400.
  for (CVertex& v : big.vertices) v = {v.x * 1000, v.y * 1000, v.z * 1000};
  const std::string bigPly = dir.file("big.ply");
  ASSERT_TRUE(big.writePLY(bigPly.c_str()));
  fs::create_directories(dir.file("sparse"));
  dir.write("sparse/cameras.txt", "1 PINHOLE 64 48 57.6 57.6 32 24\n");
  dir.write("sparse/images.txt", "1 1 0 0 0 0 0 0 1 far.jpg\n\n");
  r = renderTool(dir, {"--format", "npy", "--out-dir", dir.path, bigPly, dir.file("sparse")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  int32_t w = 0, h = 0;
  const Ids ids = readNpy(dir.file("far.npy"), &w, &h);
  // The map has 64 * 48 = 3072 pixels. A range that missed the mesh would leave all of them empty,
  // with the status still 0.
  EXPECT_GT(std::count_if(ids.begin(), ids.end(), [&](uint32_t id) { return id >= 1 && id <= big.faces.size(); }),
            500);
  // Either option alone meets the other end chosen from the mesh (depths
  // about 3000 to 5000 here).
  r = renderTool(dir, {"--near", "3500", "--format", "npy", "--out-dir", dir.path, bigPly, dir.file("sparse")});
  // Vertices nearer than 3500 are clipped, which is a warning and not a failure. The far end in
  // the message is left open because it is chosen from the mesh.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" lie outside the depth range [3500, "), std::string::npos) << r.err;
  // The mesh starts at a depth of about 2600, so the near end chosen from it lies beyond the given
  // far of 1000. That range holds nothing at all, and the run fails.
  r = renderTool(dir, {"--far", "1000", "--format", "npy", "--out-dir", dir.path, bigPly, dir.file("sparse")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("facetrix-render failed!: " + dir.file("sparse") + ": far.jpg: the depth range [", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find(", 1000] is empty; set --near and --far\n"), std::string::npos) << r.err;
  // In contrast, [1, 100] is a proper range that merely misses this mesh, so the run succeeds and
  // warns, even though every vertex is outside.
  r = renderTool(dir, {"--near", "1", "--far", "100", "--format", "npy", "--out-dir", dir.path, bigPly, dir.file("sparse")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("facetrix-render: warning: " + dir.file("sparse") + ": far.jpg: "), std::string::npos)
      << r.err;
}

// --level L: a map of the whole image, ceil(W / 2^L) x ceil(H / 2^L), each
// pixel sampling the centre of its block, as the oracle (no OpenGL) says.
TEST(CamerasTool, LevelCoversTheWholeImage) {
  TempDir dir;
  const CMesh torus = makeTorus(60, 40, false, 0);
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  CMesh mesh;
  // The oracle has to see the rounded coordinates in the file, the same ones that the tool
  // renders.
  ASSERT_TRUE(mesh.readPLY(ply.c_str()));
  // Each row is W, H, level, then the expected map size. 750 / 8 = 93.75 rounds up to 94, which
  // covers a height that is no multiple of the block.
  for (const auto& c : std::vector<std::vector<int>>{{1024, 768, 2, 256, 192}, {1000, 750, 3, 125, 94}}) {
    const int W = c[0], H = c[1], L = c[2];
    SCOPED_TRACE(std::to_string(W) + " x " + std::to_string(H) + " at level " + std::to_string(L));
    const std::string camera = dir.write("view.txt", torusCamera(W, H));
    const Outcome r = renderTool(dir, {"--level", std::to_string(L), "--format", "npy", "--out-dir", dir.path, ply,
                                       camera});
    ASSERT_EQ(r.status, 0) << r.err;
    int32_t w = 0, h = 0;
    const Ids ids = readNpy(dir.file("view.npy"), &w, &h);
    ASSERT_EQ(w, c[3]);
    ASSERT_EQ(h, c[4]);
    // The order of the next steps matters: readCamera stores the full image size from the file, so
    // the map's size has to be set after it.
    CFacetrix f = torusRecord(mesh, W, H);
    std::string error;
    ASSERT_TRUE(f.readCamera(camera.c_str(), &error)) << error;
    f.width = w;
    f.height = h;
    f.level = L;
    // The oracle takes its scale 2^level in the constructor and keeps a reference to f, so f must
    // be complete by now and outlive it. At level 2 the centre of map column 0 corresponds to
    // camera position 0.5 * 4 - 0.5 = 1.5, the middle of image columns 0 to 3.
    const reference::Oracle oracle(f);
    Ids want;
    std::vector<double> depth;
    oracle.faces(want, depth);
    size_t faces = 0, agree = 0;
    for (size_t p = 0; p < ids.size(); ++p) {
      if (ids[p] > mesh.faces.size()) continue;  // a vertex, drawn on top
      ++faces;
      agree += ids[p] == want[p];
    }
    // Keeps the ratio below from being met by a nearly empty map. Pixels that are background in
    // the rendered map count here too.
    EXPECT_GT(faces, ids.size() / 4);
    // Allows 0.5 percent of pixels to differ, since a rasteriser with limited precision may settle
    // pixel centres close to a face border differently from the oracle's doubles.
    EXPECT_GE(double(agree), 0.995 * double(faces));
    // The torus is centred: its map is too, in the whole map.
    size_t left = 0, right = 0;
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        const bool hit = ids[size_t(row) * w + col] != 0;
        (col < w / 2 ? left : right) += hit;
      }
    }
    // A map that covered only part of the image, or was shifted, would put the torus off centre.
    // For a width of 125 the halves are 62 and 63 columns, so equality cannot be exact.
    EXPECT_NEAR(double(left), double(right), 0.05 * double(left + right));
  }
}

// ---- bad input ------------------------------------------------------------

// Little-endian COLMAP binary records, written by hand.
struct Bytes {
  std::string s;
  // Appends the value's own bytes, so the width of a field is the width of T. Literals need the
  // type spelled out: put(1) would write 4 bytes where a count takes 8. The bytes come in the
  // machine's order, which has to be little-endian for these files.
  template <typename T>
  Bytes& put(T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  // The zero byte is the only thing that ends the name in the file; no length is stored.
  Bytes& name(const std::string& n) {
    s += n;
    s += '\0';
    return *this;
  }
};

// One camera with id 1 and height 48: 8 bytes of count and 24 of id, model and size, then 8 per
// parameter. The file holds no parameter count, so the reader has to know it from the model id,
// and a wrong number of values here shows up as a cut or as extra bytes.
std::string binaryCameras(int32_t model, const std::vector<double>& params, uint64_t width = 64) {
  Bytes b;
  b.put<uint64_t>(1).put<uint32_t>(1).put<int32_t>(model).put<uint64_t>(width).put<uint64_t>(48);
  for (double p : params) b.put(p);
  return b.s;
}

// One image with id 1, rotation (qw, 0, 0, 0) and translation (0, 0, 5). The name starts at byte
// 72, after 8 of count, 4 of id, 56 of pose and 4 of camera id. Each observation takes 24 bytes
// and has point id -1, so no points file is needed.
std::string binaryImages(double qw, uint32_t camera, const std::string& name, uint64_t points = 0) {
  Bytes b;
  b.put<uint64_t>(1).put<uint32_t>(1).put(qw).put(0.0).put(0.0).put(0.0).put(0.0).put(0.0).put(5.0);
  b.put<uint32_t>(camera).name(name).put<uint64_t>(points);
  for (uint64_t p = 0; p < points; ++p) b.put(1.0).put(2.0).put<int64_t>(-1);
  return b.s;
}

// What facetrix-cameras says after naming a camera it refuses for its lens.
const std::string kDistorted =
    ", which no camera file holds; facetrix-render and the Python module render distorted cameras, or pass "
    "--ignore-distortion";
const std::string kFisheye =
    " is a fisheye lens, which no camera file holds; facetrix-render and the Python module render fisheye cameras";
const std::string kNerfHead = "{\"w\": 64, \"h\": 48, \"fl_x\": 50, ";
const std::string kIdentity = "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";

struct BadModel {
  std::string what;
  std::map<std::string, std::string> files;  // name in the model folder (or "transforms.json") -> bytes
  std::string message;                       // what follows the model's path in the line
  // What facetrix-render, which renders distorted cameras, says instead;
  // kSame: the same, kRenders: it renders the model.
  std::string render = kSame;
  static inline const std::string kSame = "same", kRenders = "";
};

std::vector<BadModel> badModels() {
  const std::string goodCams = binaryCameras(1, {50, 50, 32, 24});
  const std::string goodImgs = binaryImages(1, 1, "a.jpg", 2);
  std::vector<BadModel> m = {
      {"no model files", {{"points3D.txt", ""}}, ": no COLMAP model here (cameras.bin and images.bin, or cameras.txt and images.txt)"},
      {"the folder above the models", {{"0/cameras.txt", ""}}, ": no COLMAP model here (cameras.bin and images.bin, or cameras.txt and images.txt); the first model is in "},
      {"truncated cameras", {{"cameras.bin", goodCams.substr(0, 30)}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1: truncated"},
      {"truncated count", {{"cameras.bin", "\x01\x00"}, {"images.bin", goodImgs}}, "/cameras.bin: truncated: no camera count"},
      {"truncated points", {{"cameras.bin", goodCams}, {"images.bin", goodImgs.substr(0, goodImgs.size() - 1)}},
       "/images.bin: image 1 of 1: truncated"},
      {"unterminated name", {{"cameras.bin", goodCams}, {"images.bin", goodImgs.substr(0, 74)}},
       "/images.bin: image 1 of 1: truncated"},
      {"huge point count", {{"cameras.bin", goodCams}, {"images.bin", binaryImages(1, 1, "a.jpg").substr(0, 74 - 8) +
                                                                           std::string(8, '\xff')}},
       "/images.bin: image 1 of 1: truncated"},
      {"huge image count", {{"cameras.bin", goodCams}, {"images.bin", std::string(8, '\xff') + goodImgs.substr(8)}},
       "/images.bin: image 2 of 18446744073709551615: truncated"},
      {"bytes after the end", {{"cameras.bin", goodCams + "x"}, {"images.bin", goodImgs}},
       "/cameras.bin: 1 bytes after the last of 1 cameras"},
      {"unknown model id", {{"cameras.bin", binaryCameras(42, {})}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1 (id 1): unknown camera model id 42"},
      {"size out of range", {{"cameras.bin", binaryCameras(1, {50, 50, 32, 24}, uint64_t(1) << 31)}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1 (id 1): image size 2147483648 48 is not from 1 to 2147483647"},
      {"NaN parameter", {{"cameras.bin", binaryCameras(1, {50, NAN, 32, 24})}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1 (id 1): parameter nan is not a finite number"},
      {"no such camera", {{"cameras.bin", goodCams}, {"images.bin", binaryImages(1, 7, "a.jpg")}},
       "/images.bin: image 1 (a.jpg): no camera has id 7"},
      {"zero quaternion", {{"cameras.bin", goodCams}, {"images.bin", binaryImages(0, 1, "a.jpg")}},
       "/images.bin: image 1 (a.jpg): the quaternion has zero length, so it is no rotation"},
      {"NaN pose", {{"cameras.bin", goodCams}, {"images.bin", binaryImages(NAN, 1, "a.jpg")}},
       "/images.bin: image 1 (a.jpg): the pose holds a NaN or infinite number"},
      {"empty name", {{"cameras.bin", goodCams}, {"images.bin", binaryImages(1, 1, "")}},
       "/images.bin: image 1: the name is empty or holds a control character"},
      {"name with a line break", {{"cameras.bin", goodCams}, {"images.bin", binaryImages(1, 1, "a\nb")}},
       "/images.bin: image 1: the name is empty or holds a control character"},
      {"no images", {{"cameras.bin", goodCams}, {"images.bin", std::string(8, '\0')}}, "/images.bin: no images"},
      {"distortion", {{"cameras.bin", binaryCameras(4, {50, 50, 32, 24, 0.01, 0, 0, 0})}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 (OPENCV): non-zero distortion" + kDistorted, BadModel::kRenders},
      {"fisheye", {{"cameras.bin", binaryCameras(5, {50, 50, 32, 24, 0, 0, 0, 0})}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1 (id 1): model OPENCV_FISHEYE" + kFisheye, BadModel::kRenders},
      // Lenses that cannot be rendered: k = -2 folds at rho = 1 / sqrt(6)
      // while the corners are at 0.79 of the focal length; a fisheye with
      // f = 15 sees its corners 2.6 radians off the axis.
      {"fold inside the image", {{"cameras.txt", "1 SIMPLE_RADIAL 64 48 50 32 24 -2\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n"}},
       "/cameras.txt: camera 1 (SIMPLE_RADIAL): non-zero distortion" + kDistorted,
       "/cameras.txt: camera 1 (SIMPLE_RADIAL): k = -2 folds at 0.41 of the focal length inside the image"},
      {"fisheye over 180 degrees", {{"cameras.bin", binaryCameras(5, {15, 15, 32, 24, 0, 0, 0, 0})}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1 (id 1): model OPENCV_FISHEYE" + kFisheye,
       "/cameras.bin: camera 1 (OPENCV_FISHEYE): pixel (0.5, 0.5) lies more than 90 degrees off the axis: the image "
       "covers more than 180 degrees, beyond what OPENCV_FISHEYE maps"},
      {"unknown formula",
       {{"cameras.bin", binaryCameras(11, {50, 50, 32, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}, {"images.bin", goodImgs}},
       "/cameras.bin: camera 1 of 1 (id 1): model RAD_TAN_THIN_PRISM_FISHEYE" + kFisheye,
       "/cameras.bin: camera 1 (RAD_TAN_THIN_PRISM_FISHEYE): the formula of model RAD_TAN_THIN_PRISM_FISHEYE is not "
       "known here"},
      {"zero focal length", {{"cameras.txt", "1 RADIAL 64 48 0 32 24 0.1 0\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n"}},
       "/cameras.txt: camera 1 (RADIAL): non-zero distortion" + kDistorted,
       "/cameras.txt: camera 1 (RADIAL): f = 0 is no focal length"},
      {"text: unknown model", {{"cameras.txt", "# c\n1 PINHOLE_X 64 48 50 50 32 24\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n"}},
       "/cameras.txt: line 2: unknown camera model PINHOLE_X"},
      {"text: parameter count", {{"cameras.txt", "1 PINHOLE 64 48 50 50 32\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n"}},
       "/cameras.txt: line 1: model PINHOLE takes 4 parameters, not 3"},
      {"text: NaN", {{"cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n"}, {"images.txt", "1 1 0 nan 0 0 0 5 1 a.jpg\n\n"}},
       "/images.txt: line 1: expected IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, with finite numbers"},
      {"text: fractional size", {{"cameras.txt", "1 PINHOLE 64.5 48 50 50 32 24\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n"}},
       "/cameras.txt: line 1: expected CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]"},
      {"text: overflow", {{"cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n"}, {"images.txt", "1 1 0 0 0 1e308 0 5 1 a.jpg\n\n"}},
       "/images.txt: image 1 (a.jpg): the camera matrix overflows (numbers too large)"},
      {"text: two cameras with one id",
       {{"cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n1 PINHOLE 64 48 50 50 32 24\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n"}},
       "/cameras.txt: line 2: a second camera with id 1"},
      {"text: two images with one id",
       {{"cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n1 1 0 0 0 0 0 5 1 b.jpg\n\n"}},
       "/images.txt: image 1: a second image with this id"},
      {"text: two images with one name",
       {{"cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n"}, {"images.txt", "1 1 0 0 0 0 0 5 1 a/b.jpg\n\n2 1 0 0 0 0 0 5 1 a_b.png\n\n"}},
       ": images a/b.jpg and a_b.png would both be named a_b"},
      {"JSON that does not parse", {{"transforms.json", "{\"frames\": [}"}}, "/transforms.json: not JSON: "},
      {"JSON without frames", {{"transforms.json", "[1, 2]"}}, "/transforms.json: no \"frames\" array"},
      {"JSON without size", {{"transforms.json", "{\"fl_x\": 50, \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: w is missing"},
      {"JSON without focal length", {{"transforms.json", "{\"w\": 64, \"h\": 48, \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: neither fl_x nor camera_angle_x is given"},
      {"JSON string for a number", {{"transforms.json", kNerfHead + "\"cx\": \"32\", \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: cx is not a finite number"},
      {"JSON scaled transform", {{"transforms.json", kNerfHead + "\"frames\": [{\"file_path\": \"a\", \"transform_matrix\": [[2, 0, 0, 0], [0, 2, 0, 0], [0, 0, 2, 0], [0, 0, 0, 1]]}]}"}},
       "/transforms.json: frame 1: transform_matrix is not a rotation and a translation"},
      {"JSON mirrored transform", {{"transforms.json", kNerfHead + "\"frames\": [{\"file_path\": \"a\", \"transform_matrix\": [[-1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}"}},
       "/transforms.json: frame 1: transform_matrix is not a rotation and a translation"},
      {"JSON short transform", {{"transforms.json", kNerfHead + "\"frames\": [{\"file_path\": \"a\", \"transform_matrix\": [[1, 0, 0]]}]}"}},
       "/transforms.json: frame 1: transform_matrix is not 4 rows of 4 finite numbers"},
      {"JSON without file_path", {{"transforms.json", kNerfHead + "\"frames\": [{\"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: file_path is missing, empty, not a string or holds a control character"},
      {"JSON distortion", {{"transforms.json", kNerfHead + "\"k1\": 0.1, \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: non-zero distortion k1 = 0.10000000000000001" + kDistorted, BadModel::kRenders},
      {"JSON fisheye", {{"transforms.json", kNerfHead + "\"camera_model\": \"OPENCV_FISHEYE\", \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: camera_model OPENCV_FISHEYE" + kFisheye, BadModel::kRenders},
      {"JSON fold in the second frame's own lens",
       {{"transforms.json", kNerfHead + "\"k1\": -0.1, \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity +
                                "}, {\"file_path\": \"b\", \"k1\": -2, \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: non-zero distortion k1 = -0.10000000000000001" + kDistorted,
       "/transforms.json: frame 2 (OPENCV): k1 = -2 folds at 0.41 of the focal length inside the image"},
      {"JSON fisheye over 180 degrees",
       {{"transforms.json", "{\"w\": 64, \"h\": 48, \"fl_x\": 15, \"camera_model\": \"OPENCV_FISHEYE\", \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: camera_model OPENCV_FISHEYE" + kFisheye,
       "/transforms.json: frame 1 (OPENCV_FISHEYE): pixel (0.5, 0.5) lies more than 90 degrees off the axis: the image "
       "covers more than 180 degrees, beyond what OPENCV_FISHEYE maps"},
      {"JSON tangential terms in a fisheye",
       {{"transforms.json", kNerfHead + "\"camera_model\": \"OPENCV_FISHEYE\", \"k1\": 0.01, \"p1\": 0.01, \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: camera_model OPENCV_FISHEYE" + kFisheye,
       "/transforms.json: frame 1: p1 = 0.01 has no place in camera_model OPENCV_FISHEYE, whose distortion is k1 k2 k3 k4"},
      {"JSON unknown camera_model",
       {{"transforms.json", kNerfHead + "\"camera_model\": \"EQUIRECTANGULAR\", \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: frame 1: camera_model EQUIRECTANGULAR is not a pinhole camera; undistort the images first",
       "/transforms.json: frame 1: camera_model EQUIRECTANGULAR is not one that is read here (OPENCV, OPENCV_FISHEYE, "
       "PINHOLE, SIMPLE_PINHOLE)"},
      {"JSON infinite distortion",
       {{"transforms.json", kNerfHead + "\"k2\": 1e999, \"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity + "}]}"}},
       "/transforms.json: not JSON: number overflow parsing '1e999'"},
      {"JSON no frames", {{"transforms.json", "{\"frames\": []}"}}, "/transforms.json: no frames"},
  };
  return m;
}

// Every cut of a binary model fails as truncated, in one line, and reads
// nothing past the end (the sanitizer build would see it).
TEST(Cameras, EveryTruncatedBinaryModelFails) {
  TempDir dir;
  const std::string cameras = binaryCameras(4, {50, 50, 32, 24, 0, 0, 0, 0});
  const std::string images = binaryImages(1, 1, "sub/a.jpg", 3);
  dir.write("cameras.bin", cameras);
  dir.write("images.bin", images);
  std::vector<CModelImage> out;
  std::string note, error;
  ASSERT_TRUE(readCameraModel(dir.path, CDistortion::kRefuse, &out, &note, &error)) << error;
  ASSERT_EQ(out.size(), 1u);
  for (int file = 0; file < 2; ++file) {
    const std::string& whole = file == 0 ? cameras : images;
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      dir.write(file == 0 ? "cameras.bin" : "images.bin", whole.substr(0, cut));
      out.assign(1, CModelImage());
      EXPECT_FALSE(readCameraModel(dir.path, CDistortion::kRefuse, &out, &note, &error)) << file << " " << cut;
      EXPECT_TRUE(out.empty());
      EXPECT_NE(error.find("truncated"), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    dir.write(file == 0 ? "cameras.bin" : "images.bin", whole);
  }
}

TEST(CamerasTool, BadModelsFailInOneLineAndWriteNothing) {
  TempDir dir;
  const CMesh torus = makeTorus(8, 6, false, 0);
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  int n = 0;
  for (const BadModel& bad : badModels()) {
    SCOPED_TRACE(bad.what);
    const std::string folder = dir.file("m" + std::to_string(n++));
    fs::create_directories(folder);
    std::string model = folder;
    for (const auto& file : bad.files) {
      fs::create_directories(fs::path(folder + "/" + file.first).parent_path());
      std::ofstream(folder + "/" + file.first, std::ios::binary) << file.second;
      if (file.first == "transforms.json") model = folder + "/transforms.json";
    }
    std::string prefix = folder;
    const std::string out = folder + "-out";
    fs::create_directories(out);
    for (bool render : {false, true}) {
      const std::string tool = render ? "facetrix-render" : "facetrix-cameras";
      const std::string message = render && bad.render != BadModel::kSame ? bad.render : bad.message;
      const Outcome r = render ? renderTool(dir, {"--out-dir", out, ply, model}) : camerasTool(dir, {model, out});
      if (message == BadModel::kRenders) {
        EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listDir(out).size(), 1u);
        fs::remove_all(out);
        fs::create_directories(out);
        continue;
      }
      EXPECT_EQ(r.status, 1) << tool;
      EXPECT_EQ(r.out, "");
      const std::string head = tool + " failed!: " + prefix + message;
      EXPECT_EQ(r.err.substr(0, head.size()), head) << tool;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(fs::is_empty(out)) << tool;
    }
  }
}

// ---- distorted and fisheye cameras, read for rendering ------------------

// A 64 x 48 camera of `model` (COLMAP's name and id) and one image of it,
// 5 units before the origin, in text or binary form; replaces what `folder`
// held. `extra` adds cameras (text lines) that no image uses.
void writeOneCamera(const std::string& folder, bool binary, const std::string& model, int32_t id,
                    const std::vector<double>& params, const std::string& extra = "") {
  fs::remove_all(folder);
  fs::create_directories(folder);
  if (binary) {
    std::ofstream(folder + "/cameras.bin", std::ios::binary) << binaryCameras(id, params);
    std::ofstream(folder + "/images.bin", std::ios::binary) << binaryImages(1, 1, "a.jpg", 2);
  } else {
    std::string line = "1 " + model + " 64 48";
    for (double p : params) line += " " + g17(p);
    std::ofstream(folder + "/cameras.txt") << line << "\n" << extra;
    std::ofstream(folder + "/images.txt") << "1 1 0 0 0 0 0 5 1 a.jpg\n\n";
  }
}

// Whether two cameras hold the same lens, size and pose, bit for bit.
bool sameCamera(const CCamera& a, const CCamera& b) {
  return a.model == b.model && a.width == b.width && a.height == b.height &&
         std::memcmp(a.params, b.params, sizeof a.params) == 0 && std::memcmp(a.R, b.R, sizeof a.R) == 0 &&
         std::memcmp(a.t, b.t, sizeof a.t) == 0;
}

struct ModelRead {
  bool ok;
  std::vector<CModelImage> images;
  std::vector<CView> views;
  std::string note, error;
};

// The model at `path` read with `distortion`, and expanded into views.
ModelRead readAll(const std::string& path, CDistortion distortion) {
  ModelRead r;
  r.ok = readCameraModel(path, distortion, &r.images, &r.note, &r.error);
  std::vector<std::string> notes;
  std::string error;
  EXPECT_EQ(expandCameras({path}, distortion, &r.views, &notes, &error), r.ok) << error;
  if (r.ok) { EXPECT_EQ(r.views.size(), r.images.size()); }
  return r;
}

// Every COLMAP model whose formula is known reads for rendering, in text
// and binary form, with its lens and parameters kept exactly, P its
// pinhole part (that of the PINHOLE camera of the same focal lengths and
// principal point) and the view marked distorted exactly when it is no
// pinhole: a fisheye with zero distortion still is one. The other modes
// refuse or ignore the distortion as before; pinholes read the same in all.
TEST(Cameras, DistortedAndFisheyeColmapCamerasReadForRendering) {
  using M = CLensModel;
  const struct Case {
    const char* model;
    M lens;
    std::vector<double> params;
    bool distorted;
    bool fisheye;
  } cases[] = {
      {"PINHOLE", M::kPinhole, {50, 51, 32, 24}, false, false},
      {"SIMPLE_RADIAL", M::kSimpleRadial, {50, 32, 24, 0}, false, false},
      {"SIMPLE_RADIAL", M::kSimpleRadial, {50, 32, 24, -0.1}, true, false},
      {"RADIAL", M::kRadial, {50, 31.5, 24.5, -0.1, 0.02}, true, false},
      {"OPENCV", M::kOpenCv, {50, 51, 32, 24, -0.1, 0.01, 0.001, -0.002}, true, false},
      {"FULL_OPENCV", M::kFullOpenCv, {50, 51, 32, 24, -0.1, 0.01, 0.001, -0.002, 0.001, 0.01, 0.001, 0.0005}, true,
       false},
      {"FOV", M::kFov, {50, 51, 32, 24, 0.5}, true, false},
      {"SIMPLE_RADIAL_FISHEYE", M::kSimpleRadialFisheye, {40, 32, 24, 0.02}, true, true},
      {"RADIAL_FISHEYE", M::kRadialFisheye, {40, 32, 24, 0.02, -0.01}, true, true},
      {"OPENCV_FISHEYE", M::kOpenCvFisheye, {40, 41, 32, 24, 0.05, -0.01, 0.002, -0.001}, true, true},
      {"OPENCV_FISHEYE", M::kOpenCvFisheye, {40, 41, 32, 24, 0, 0, 0, 0}, true, true},
      {"THIN_PRISM_FISHEYE", M::kThinPrismFisheye,
       {40, 41, 32, 24, 0.05, -0.01, 0.001, -0.002, 0.003, -0.001, 0.002, -0.001}, true, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const bool one = lensModelInfo(c.lens).oneFocal;  // f cx cy ...
    const double fx = c.params[0], fy = one ? fx : c.params[1];
    const double cx = c.params[one ? 1 : 2], cy = c.params[one ? 2 : 3];
    writeOneCamera(dir.file("pinhole"), false, "PINHOLE", 1, {fx, fy, cx, cy});
    const std::vector<CModelImage> pinhole = readModel(dir.file("pinhole"));
    ASSERT_EQ(pinhole.size(), 1u);
    for (bool binary : {false, true}) {
      std::string name = std::string(c.model) + (binary ? " binary" : " text");
      for (double p : c.params) name += " " + g17(p);
      SCOPED_TRACE(name);
      const std::string folder = dir.file("model");
      writeOneCamera(folder, binary, c.model, int32_t(c.lens), c.params);
      const ModelRead r = readAll(folder, CDistortion::kRender);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.note, "");
      ASSERT_EQ(r.images.size(), 1u);
      const CModelImage& image = r.images[0];
      EXPECT_EQ(image.camera.model, c.lens);
      for (size_t i = 0; i < 16; ++i) EXPECT_EQ(image.camera.params[i], i < c.params.size() ? c.params[i] : 0) << i;
      EXPECT_EQ(image.width, 64);
      EXPECT_EQ(image.height, 48);
      EXPECT_EQ(image.camera.t[2], 5);
      EXPECT_EQ(std::memcmp(image.P, pinhole[0].P, sizeof image.P), 0);
      EXPECT_EQ(r.views[0].distorted, c.distorted);
      EXPECT_TRUE(r.views[0].fromModel);
      EXPECT_TRUE(sameCamera(r.views[0].camera, image.camera));
      EXPECT_EQ(std::memcmp(r.views[0].P, image.P, sizeof image.P), 0);

      const ModelRead refused = readAll(folder, CDistortion::kRefuse);
      const ModelRead ignored = readAll(folder, CDistortion::kIgnore);
      EXPECT_EQ(refused.ok, !c.distorted) << refused.error;
      EXPECT_EQ(ignored.ok, !c.fisheye) << ignored.error;
      for (const ModelRead* other : {&refused, &ignored}) {
        if (!other->ok) continue;
        ASSERT_EQ(other->images.size(), 1u);
        EXPECT_EQ(std::memcmp(other->images[0].P, image.P, sizeof image.P), 0);
        EXPECT_TRUE(sameCamera(other->images[0].camera, image.camera));
        EXPECT_FALSE(other->views[0].distorted);
      }
      if (ignored.ok) {
        EXPECT_EQ(ignored.note.empty(), !c.distorted);
      }
    }
  }
  // Only the cameras that images use are checked: one that folds, one of
  // an unknown formula and one over 180 degrees beside them do not matter.
  writeOneCamera(dir.file("model"), false, "SIMPLE_RADIAL", 2, {50, 32, 24, -0.1},
                 "2 SIMPLE_RADIAL 64 48 50 32 24 -2\n3 RAD_TAN_THIN_PRISM_FISHEYE 64 48 50 50 32 24 0 0 0 0 0 0 0 0 "
                 "0 0 0 0\n4 OPENCV_FISHEYE 64 48 15 15 32 24 0 0 0 0\n");
  const ModelRead r = readAll(dir.file("model"), CDistortion::kRender);
  EXPECT_TRUE(r.ok) << r.error;
  // A model of pinholes reads the same, byte for byte, in every mode.
  synthModel().writeText(dir.file("synth"));
  const ModelRead want = readAll(dir.file("synth"), CDistortion::kRefuse);
  ASSERT_TRUE(want.ok) << want.error;
  for (CDistortion mode : {CDistortion::kIgnore, CDistortion::kRender}) {
    const ModelRead got = readAll(dir.file("synth"), mode);
    ASSERT_EQ(got.images.size(), want.images.size());
    EXPECT_EQ(got.note, "");
    for (size_t i = 0; i < got.images.size(); ++i) {
      EXPECT_EQ(got.images[i].name, want.images[i].name);
      EXPECT_EQ(std::memcmp(got.images[i].P, want.images[i].P, sizeof got.images[i].P), 0) << got.images[i].name;
      EXPECT_TRUE(sameCamera(got.images[i].camera, want.images[i].camera));
      EXPECT_FALSE(got.views[i].distorted);
    }
  }
}

// NeRF distortion, for the file or per frame: k1 k2 p1 p2 as OPENCV, k3
// and k4 as its r^6 and r^8 terms, OPENCV_FISHEYE's k1 to k4; each frame
// keeps its own lens and is marked distorted exactly when it is no
// pinhole. Both frames share the pose and intrinsics, so P is that of the
// file without distortion.
TEST(Cameras, NerfDistortionReadsForRendering) {
  using M = CLensModel;
  const std::string head = "{\"w\": 64, \"h\": 48, \"fl_x\": 50, \"fl_y\": 51, \"cx\": 32, \"cy\": 24, ";
  auto file = [&](const std::string& top, const std::string& second) {
    return head + top + "\"frames\": [{\"file_path\": \"a\", \"transform_matrix\": " + kIdentity +
           "}, {\"file_path\": \"b\", " + second + "\"transform_matrix\": " + kIdentity + "}]}";
  };
  struct Frame {
    M lens;
    std::vector<double> distortion;  // after fx fy cx cy
    bool distorted;
  };
  const struct Case {
    const char* what;
    std::string top, second;  // members of the file and of frame 2
    Frame a, b;
  } cases[] = {
      {"k1 k2 p1 p2 for the file, none in frame 2", "\"k1\": -0.1, \"k2\": 0.01, \"p1\": 0.001, \"p2\": -0.002, ",
       "\"k1\": 0, \"k2\": 0, \"p1\": 0, \"p2\": 0, ",
       {M::kOpenCv, {-0.1, 0.01, 0.001, -0.002}, true}, {M::kPinhole, {}, false}},
      {"camera_model OPENCV without distortion, k1 in frame 2", "\"camera_model\": \"OPENCV\", ", "\"k1\": -0.05, ",
       {M::kOpenCv, {0, 0, 0, 0}, false}, {M::kOpenCv, {-0.05, 0, 0, 0}, true}},
      {"k3 and k4 as the r^6 and r^8 terms", "\"k1\": -0.1, \"k2\": 0.01, \"k3\": 0.002, \"k4\": -0.001, \"p1\": 0.001, ",
       "\"k3\": 0, \"k4\": 0, ",
       {M::kNerfOpenCv, {-0.1, 0.01, 0.002, -0.001, 0.001, 0}, true}, {M::kOpenCv, {-0.1, 0.01, 0.001, 0}, true}},
      {"OPENCV_FISHEYE, frame 2 without distortion",
       "\"camera_model\": \"OPENCV_FISHEYE\", \"k1\": 0.05, \"k2\": -0.01, \"k3\": 0.002, \"k4\": -0.001, ",
       "\"k1\": 0, \"k2\": 0, \"k3\": 0, \"k4\": 0, ",
       {M::kOpenCvFisheye, {0.05, -0.01, 0.002, -0.001}, true}, {M::kOpenCvFisheye, {0, 0, 0, 0}, true}},
      {"a fisheye frame among pinholes", "", "\"camera_model\": \"OPENCV_FISHEYE\", \"k1\": 0.02, ",
       {M::kPinhole, {}, false}, {M::kOpenCvFisheye, {0.02, 0, 0, 0}, true}},
  };
  TempDir dir;
  const std::vector<CModelImage> pinhole = readModel(dir.write("pinhole.json", file("", "")));
  ASSERT_EQ(pinhole.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelRead r = readAll(dir.write("transforms.json", file(c.top, c.second)), CDistortion::kRender);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.note, "");
    ASSERT_EQ(r.images.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const Frame& want = i == 0 ? c.a : c.b;
      const CCamera& camera = r.images[i].camera;
      EXPECT_EQ(camera.model, want.lens) << i;
      const double intrinsics[4] = {50, 51, 32, 24};
      for (size_t k = 0; k < 16; ++k) {
        const double p = k < 4 ? intrinsics[k] : k - 4 < want.distortion.size() ? want.distortion[k - 4] : 0;
        EXPECT_EQ(camera.params[k], p) << "frame " << i + 1 << " parameter " << k;
      }
      EXPECT_EQ(std::memcmp(r.images[i].P, pinhole[i].P, sizeof r.images[i].P), 0) << i;
      EXPECT_EQ(r.views[i].distorted, want.distorted) << i;
      EXPECT_TRUE(sameCamera(r.views[i].camera, camera));
    }
  }
}

// --ignore-distortion keeps the pinhole part of a distorted perspective
// camera; a fisheye has none, so both tools still refuse it then, in one
// line that says where fisheye cameras render.
TEST(CamerasTool, IgnoringDistortionStillRefusesFisheyeCameras) {
  TempDir dir;
  const CMesh torus = makeTorus(8, 6, false, 0);
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  fs::create_directories(dir.file("sparse"));
  dir.write("sparse/cameras.txt", "1 OPENCV_FISHEYE 64 48 40 40 32 24 0.01 0 0 0\n");
  dir.write("sparse/images.txt", "1 1 0 0 0 0 0 5 1 a.jpg\n\n");
  const std::string json = dir.write(
      "transforms.json", kNerfHead + "\"camera_model\": \"OPENCV_FISHEYE\", \"frames\": [{\"file_path\": \"a\", "
                                     "\"transform_matrix\": " + kIdentity + "}]}");
  const std::string why = " is a fisheye lens, which has no pinhole part to keep; facetrix-render and the Python "
                          "module render fisheye cameras when distortion is not ignored\n";
  const struct {
    std::string model, message;
  } cases[] = {{dir.file("sparse"), dir.file("sparse/cameras.txt") + ": line 1 (camera 1): model OPENCV_FISHEYE" + why},
               {json, json + ": frame 1: camera_model OPENCV_FISHEYE" + why}};
  fs::create_directories(dir.file("out"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Outcome r = camerasTool(dir, {"--ignore-distortion", c.model, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "facetrix-cameras failed!: " + c.message);
    r = renderTool(dir, {"--ignore-distortion", "--out-dir", dir.file("out"), ply, c.model});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "facetrix-render failed!: " + c.message);
    EXPECT_TRUE(fs::is_empty(dir.file("out")));
    // Without the option facetrix-render renders it.
    r = renderTool(dir, {"--out-dir", dir.file("out"), ply, c.model});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listDir(dir.file("out")).size(), 1u);
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
  }
}

// A model of two distorted cameras, so that --ignore-distortion decides
// whether anything is written; returns its folder.
std::string distortedModel(const TempDir& dir) {
  fs::create_directories(dir.file("sparse"));
  dir.write("sparse/cameras.txt", "1 OPENCV 64 48 50 51 32 24 0.1 0 0 0\n2 RADIAL 64 48 50 32 24 0 0.2\n");
  dir.write("sparse/images.txt",
            "1 1 0 0 0 0 0 5 1 a.jpg\n\n2 1 0 0 0 0 0 6 1 b.jpg\n\n3 1 0 0 0 0 0 7 2 c.jpg\n\n");
  return dir.file("sparse");
}

TEST(CamerasTool, IgnoreDistortionUsesThePinholePartAndSaysSoOnce) {
  TempDir dir;
  distortedModel(dir);
  fs::create_directories(dir.file("out"));
  Outcome r = camerasTool(dir, {dir.file("sparse"), dir.file("out")});
  EXPECT_EQ(r.status, 1);
  r = camerasTool(dir, {dir.file("sparse"), dir.file("out"), "--ignore-distortion"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "facetrix-cameras: " + dir.file("sparse/cameras.txt") +
                       ": ignoring the lens distortion of 2 cameras (camera 1, OPENCV, ...): their ID maps are those "
                       "of the pinhole part\nfacetrix-cameras: " + dir.file("out") + ": 3 camera files\n");
  EXPECT_EQ(readFile(dir.file("out/a.txt")), "64 48\n50 0 31.5 157.5\n0 51 23.5 117.5\n0 0 1 5\n");
  EXPECT_EQ(readFile(dir.file("out/c.txt")), "64 48\n50 0 31.5 220.5\n0 50 23.5 164.5\n0 0 1 7\n");

  const CMesh torus = makeTorus(8, 6, false, 0);
  const std::string ply = dir.file("torus.ply");
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  r = renderTool(dir, {"--ignore-distortion", "--out-dir", dir.file("out"), ply, dir.file("sparse")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("facetrix-render: " + dir.file("sparse/cameras.txt") + ": ignoring the lens distortion", 0),
            0u)
      << r.err;
}

// ---- the command line --------------------------------------------------

// The files of a folder, by name, with their bytes.
std::map<std::string, std::string> folderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : listDir(folder)) files[name] = readFile(folder + "/" + name);
  return files;
}

// The option may come before, between or after MODEL and OUT-DIR: the same
// lines, the same files.
TEST(CamerasTool, TheOptionGoesAnywhereOnTheLine) {
  TempDir dir;
  const std::string model = distortedModel(dir), out = dir.file("out");
  fs::create_directories(out);
  const Outcome canonical = camerasTool(dir, {model, out, "--ignore-distortion"});
  ASSERT_EQ(canonical.status, 0) << canonical.err;
  const std::map<std::string, std::string> want = folderFiles(out);
  ASSERT_EQ(want.size(), 3u);
  const std::vector<std::vector<std::string>> lines = {{"--ignore-distortion", model, out},
                                                       {model, "--ignore-distortion", out},
                                                       {"--ignore-distortion", "--", model, out}};
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    fs::remove_all(out);
    fs::create_directories(out);
    const Outcome r = camerasTool(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, canonical.err);
    EXPECT_EQ(folderFiles(out), want);
  }
}

TEST(CamerasTool, HelpAndVersionGoToStandardOutput) {
  TempDir dir;
  const std::string model = distortedModel(dir), out = dir.file("out");
  fs::create_directories(out);
  const Outcome help = camerasTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: facetrix-cameras [OPTIONS] MODEL OUT-DIR\n"), std::string::npos) << help.out;
  for (const char* word : {"MODEL", "OUT-DIR", "--ignore-distortion", "--help", "--version"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // Wherever --help or --version stands, it is all the tool does.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {model, out, "--ignore-distortion", "--help"}, {"--ignore-distortion", "--help", model}}) {
    const Outcome r = camerasTool(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, help.out);
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {model, out, "--ignore-distortion", "--version"}}) {
    const Outcome r = camerasTool(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("facetrix-cameras ") + FACETRIX_VERSION + "\n");
  }
  EXPECT_TRUE(fs::is_empty(out));
}

// A wrong command line: exit 2, one line on standard error in the form all
// the tools share, naming what is wrong, and nothing written.
TEST(CamerasTool, WrongCommandLinesAreUsageErrors) {
  TempDir dir;
  const std::string model = dir.file("txt"), out = dir.file("out");
  synthModel().writeText(model);
  fs::create_directories(out);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> named;  // what the line must say
  } cases[] = {
      {{}, {"MODEL is required"}},
      {{model}, {"OUT-DIR is required"}},
      {{"--ignore-distortion", model}, {"OUT-DIR is required"}},
      {{model, out, "extra"}, {"not expected: extra"}},
      {{"a", "b", "c", "d"}, {"not expected", " c", " d"}},
      {{model, out, "--ignore"}, {"--ignore"}},
      {{"--ignore", model, out}, {"--ignore"}},
      {{"-i", model, out}, {"-i"}},
      {{model, out, "--ignore-distortion=maybe"}, {"--ignore-distortion", "maybe"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome r = camerasTool(dir, c.args);
    expectUsageError("facetrix-cameras", r, c.named);
    EXPECT_TRUE(fs::is_empty(out));
  }
}

}  // namespace
