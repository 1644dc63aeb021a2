// The camera model's projection through lens distortion: unproject then
// project gives back every pixel of a grid over the image for each model,
// values worked out by hand for each family of formulas, folds where the
// radial profile turns, refusals of cameras that cannot be undone over
// their image, and COLMAP's own bundle adjuster finding no reprojection
// error in observations made by projectPoint (skipped without colmap).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CameraModel.h"
#include "Cameras.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;

const double kPi = 3.14159265358979323846;

CCamera makeCamera(CLensModel model, int32_t width, int32_t height, const std::vector<double>& params) {
  CCamera c{};
  c.model = model;
  c.width = width;
  c.height = height;
  for (size_t i = 0; i < params.size(); ++i) c.params[i] = params[i];
  c.R[0][0] = c.R[1][1] = c.R[2][2] = 1;
  return c;
}

struct ModelCase {
  const char* what;
  CCamera camera;
};

// One camera of each model with clearly visible distortion, all
// invertible over their 640 x 480 image.
std::vector<ModelCase> modelCases() {
  using M = CLensModel;
  return {
      {"SIMPLE_PINHOLE", makeCamera(M::kSimplePinhole, 640, 480, {500, 320.5, 240.25})},
      {"PINHOLE", makeCamera(M::kPinhole, 640, 480, {500, 480, 310, 250})},
      {"SIMPLE_RADIAL", makeCamera(M::kSimpleRadial, 640, 480, {500, 320, 240, -0.12})},
      {"RADIAL", makeCamera(M::kRadial, 640, 480, {500, 320, 240, -0.15, 0.03})},
      {"OPENCV", makeCamera(M::kOpenCv, 640, 480, {500, 505, 322, 238, -0.2, 0.05, 0.002, -0.003})},
      {"FULL_OPENCV", makeCamera(M::kFullOpenCv, 640, 480,
                                 {500, 505, 322, 238, -0.2, 0.05, 0.002, -0.003, 0.01, 0.05, 0.01, 0.002})},
      {"OPENCV_FISHEYE", makeCamera(M::kOpenCvFisheye, 640, 480, {250, 252, 320, 240, 0.05, -0.01, 0.003, -0.001})},
      {"FOV", makeCamera(M::kFov, 640, 480, {400, 402, 320, 240, 0.9})},
      {"SIMPLE_RADIAL_FISHEYE", makeCamera(M::kSimpleRadialFisheye, 640, 480, {300, 320, 240, -0.05})},
      {"RADIAL_FISHEYE", makeCamera(M::kRadialFisheye, 640, 480, {300, 320, 240, -0.05, 0.01})},
      {"THIN_PRISM_FISHEYE", makeCamera(M::kThinPrismFisheye, 640, 480,
                                        {250, 252, 320, 240, 0.05, -0.01, 0.001, -0.002, 0.003, -0.001, 0.002, -0.001})},
      {"OPENCV from NeRF (k3 k4)", makeCamera(M::kNerfOpenCv, 640, 480,
                                              {500, 505, 322, 238, -0.2, 0.05, -0.01, 0.002, 0.002, -0.003})},
  };
}

TEST(CameraModel, UnprojectThenProjectGivesBackEveryPixel) {
  for (const ModelCase& m : modelCases()) {
    SCOPED_TRACE(m.what);
    std::string why;
    ASSERT_TRUE(checkInvertible(m.camera, &why)) << why;
    const CProjection p = makeProjection(m.camera);
    double worst = 0;
    int tried = 0;
    for (double y = 0.5; y <= m.camera.height; y += 479.0 / 23) {
      for (double x = 0.5; x <= m.camera.width; x += 639.0 / 31) {
        const double pixel[2] = {x, y};
        double ray[3], back[2];
        ASSERT_TRUE(unprojectPixel(p, pixel, ray)) << x << " " << y;
        EXPECT_NEAR(std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]), 1.0, 1e-14);
        EXPECT_GT(ray[2], 0);
        // A multiple of the ray projects to the same pixel.
        const double far[3] = {ray[0] * 7.5, ray[1] * 7.5, ray[2] * 7.5};
        ASSERT_TRUE(projectPoint(p, far, back)) << x << " " << y;
        worst = std::max({worst, std::fabs(back[0] - x), std::fabs(back[1] - y)});
        ++tried;
      }
    }
    EXPECT_LT(worst, 1e-9) << "over " << tried << " pixels";
  }
}

// Values worked out from the model definitions by hand, one or two points
// per family.
TEST(CameraModel, ProjectsAsTheFormulasSay) {
  using M = CLensModel;
  struct Case {
    const char* what;
    CCamera camera;
    double point[3];
    double x, y;
  };
  const double t = std::atan(std::sqrt(0.5 * 0.5 + 0.25 * 0.25));  // theta of (0.5, 0.25, 1)
  const double r = std::sqrt(0.3125);
  const Case cases[] = {
      // u = 0.5, v = 0: 100 * 0.5 + 50.
      {"SIMPLE_PINHOLE", makeCamera(M::kSimplePinhole, 100, 80, {100, 50, 40}), {0.5, 0, 1}, 100, 40},
      // r^2 = 0.25: 0.5 * (1 + 0.1 * 0.25) = 0.5125.
      {"SIMPLE_RADIAL", makeCamera(M::kSimpleRadial, 100, 80, {100, 50, 40, 0.1}), {1, 0, 2}, 101.25, 40},
      // r^2 = 0.3125; g = 1 - 0.2 r^2 + 0.05 r^4.
      {"RADIAL", makeCamera(M::kRadial, 100, 80, {100, 50, 40, -0.2, 0.05}), {0.5, 0.25, 1},
       50 + 100 * 0.5 * (1 - 0.2 * 0.3125 + 0.05 * 0.3125 * 0.3125),
       40 + 100 * 0.25 * (1 - 0.2 * 0.3125 + 0.05 * 0.3125 * 0.3125)},
      // Tangential: u' = u g + 2 p1 u v + p2 (r^2 + 2 u^2), v' = v g + 2 p2 u v + p1 (r^2 + 2 v^2).
      {"OPENCV", makeCamera(M::kOpenCv, 100, 80, {100, 90, 50, 40, -0.1, 0, 0.01, 0.02}), {0.5, 0.25, 1},
       50 + 100 * (0.5 * (1 - 0.1 * 0.3125) + 2 * 0.01 * 0.125 + 0.02 * (0.3125 + 0.5)),
       40 + 90 * (0.25 * (1 - 0.1 * 0.3125) + 2 * 0.02 * 0.125 + 0.01 * (0.3125 + 0.125))},
      // The rational form: (1 + k1 r^2 + k2 r^4 + k3 r^6) / (1 + k4 r^2 + k5 r^4 + k6 r^6).
      {"FULL_OPENCV", makeCamera(M::kFullOpenCv, 100, 80, {100, 100, 50, 40, 0.1, 0, 0, 0, 0, 0.2, 0, 0}),
       {1, 0, 1}, 50 + 100 * 1.1 / 1.2, 40},
      // theta = 45 degrees: theta_d = theta (1 + k1 theta^2).
      {"OPENCV_FISHEYE", makeCamera(M::kOpenCvFisheye, 100, 80, {100, 100, 50, 40, 0.1, 0, 0, 0}), {1, 0, 1},
       50 + 100 * (kPi / 4) * (1 + 0.1 * kPi * kPi / 16), 40},
      // A point 90 degrees... just inside: theta_d = theta for no distortion.
      {"OPENCV_FISHEYE wide", makeCamera(M::kOpenCvFisheye, 100, 80, {100, 100, 50, 40, 0, 0, 0, 0}),
       {0, 1, 1e-3}, 50, 40 + 100 * std::atan2(1, 1e-3)},
      {"RADIAL_FISHEYE", makeCamera(M::kRadialFisheye, 100, 80, {100, 50, 40, -0.05, 0.01}), {0.5, 0.25, 1},
       50 + 100 * 0.5 / r * t * (1 - 0.05 * t * t + 0.01 * t * t * t * t),
       40 + 100 * 0.25 / r * t * (1 - 0.05 * t * t + 0.01 * t * t * t * t)},
      // r_d = atan(2 r tan(omega / 2)) / omega.
      {"FOV", makeCamera(M::kFov, 100, 80, {100, 100, 50, 40, 0.5}), {1, 0, 1},
       50 + 100 * std::atan(2 * std::tan(0.25)) / 0.5, 40},
      // Thin prism on the theta-scaled coordinates: a = u theta / r; only sx1.
      {"THIN_PRISM_FISHEYE", makeCamera(M::kThinPrismFisheye, 100, 80, {100, 100, 50, 40, 0, 0, 0, 0, 0, 0, 0.01, 0}),
       {1, 0, 1}, 50 + 100 * (kPi / 4 + 0.01 * kPi * kPi / 16), 40},
      // nerfstudio's k3 and k4 are the r^6 and r^8 terms.
      {"OPENCV from NeRF", makeCamera(M::kNerfOpenCv, 100, 80, {100, 100, 50, 40, 0, 0, 0.1, 0.01, 0, 0}), {1, 0, 1},
       50 + 100 * 1.11, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double pixel[2];
    ASSERT_TRUE(projectPoint(makeProjection(c.camera), c.point, pixel));
    EXPECT_NEAR(pixel[0], c.x, 1e-12);
    EXPECT_NEAR(pixel[1], c.y, 1e-12);
  }
}

TEST(CameraModel, UndefinedWhereTheModelIs) {
  using M = CLensModel;
  const CProjection pinhole = makeProjection(makeCamera(M::kPinhole, 100, 80, {100, 100, 50, 40}));
  const CProjection fisheye = makeProjection(makeCamera(M::kOpenCvFisheye, 100, 80, {100, 100, 50, 40, 0, 0, 0, 0}));
  double pixel[2];
  const double behind[3] = {0.1, 0, -1}, onPlane[3] = {1, 0, 0}, nan[3] = {NAN, 0, 1}, past90[3] = {1, 0, -0.01};
  EXPECT_FALSE(projectPoint(pinhole, behind, pixel));
  EXPECT_FALSE(projectPoint(pinhole, onPlane, pixel));
  EXPECT_FALSE(projectPoint(pinhole, nan, pixel));
  EXPECT_FALSE(projectPoint(fisheye, onPlane, pixel));
  EXPECT_FALSE(projectPoint(fisheye, past90, pixel));
  const CProjection unknown = makeProjection(
      makeCamera(M::kRadTanThinPrismFisheye, 100, 80, {100, 100, 50, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const double ahead[3] = {0, 0, 1};
  EXPECT_FALSE(projectPoint(unknown, ahead, pixel));
}

TEST(CameraModel, FoldsWhereTheRadialProfileTurns) {
  using M = CLensModel;
  // r (1 + k r^2) turns at r = 1 / sqrt(-3k): for k = -0.3, 46.5 degrees off the axis.
  const CCamera wide = makeCamera(M::kSimpleRadial, 100, 80, {100, 50, 40, -0.3});
  const double fold = lensFold(wide);
  EXPECT_NEAR(fold, 1 / std::sqrt(0.9), 1e-12);
  EXPECT_NEAR(std::atan(fold) * 180 / kPi, 46.5, 0.05);
  const CProjection p = makeProjection(wide);
  double pixel[2];
  const double inside[3] = {fold * 0.999, 0, 1}, beyond[3] = {fold * 1.001, 0, 1};
  EXPECT_TRUE(projectPoint(p, inside, pixel));
  EXPECT_FALSE(projectPoint(p, beyond, pixel));
  // Pixels past the fold's image have no ray; those inside do.
  const double peak = 50 + 100 * fold * (1 - 0.3 * fold * fold);
  const double before[2] = {peak - 0.01, 40}, after[2] = {peak + 0.01, 40};
  double ray[3];
  EXPECT_TRUE(unprojectPixel(p, before, ray));
  EXPECT_FALSE(unprojectPixel(p, after, ray));

  struct Case {
    const char* what;
    CCamera camera;
    double fold;
  };
  const Case cases[] = {
      {"no distortion", makeCamera(M::kPinhole, 10, 10, {10, 10, 5, 5}), INFINITY},
      {"pincushion", makeCamera(M::kRadial, 10, 10, {10, 5, 5, 0.2, 0.1}), INFINITY},
      {"FOV", makeCamera(M::kFov, 10, 10, {10, 10, 5, 5, 1.2}), INFINITY},
      // theta (1 + k theta^2) turns at theta = 1 / sqrt(-3k).
      {"SIMPLE_RADIAL_FISHEYE", makeCamera(M::kSimpleRadialFisheye, 10, 10, {10, 5, 5, -0.5}), 1 / std::sqrt(1.5)},
      {"fisheye without a fold", makeCamera(M::kOpenCvFisheye, 10, 10, {10, 10, 5, 5, 0, 0, 0, 0}), kPi / 2},
      // 1 + 3 k1 r^2 + 5 k2 r^4 = 0 with k1 = -0.5, k2 = 0.05: r^2 = (1.5 - sqrt(1.25)) / 0.5.
      {"RADIAL", makeCamera(M::kRadial, 10, 10, {10, 5, 5, -0.5, 0.05}), std::sqrt((1.5 - std::sqrt(1.25)) / 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::isinf(c.fold)) {
      EXPECT_TRUE(std::isinf(lensFold(c.camera))) << lensFold(c.camera);
    } else {
      EXPECT_NEAR(lensFold(c.camera), c.fold, 1e-12);
    }
  }
  // With tangential terms the fold is where the Jacobian turns singular:
  // inside it the determinant is positive, just past it not everywhere.
  const CCamera tangential = makeCamera(M::kOpenCv, 100, 80, {100, 100, 50, 40, -0.3, 0, 0.02, 0.01});
  const double f = lensFold(tangential);
  EXPECT_GT(f, 0.8);
  EXPECT_LT(f, 1 / std::sqrt(0.9));
}

TEST(CameraModel, RefusesCamerasThatCannotBeUndoneOverTheirImage) {
  using M = CLensModel;
  struct Case {
    const char* what;
    CCamera camera;
    const char* why;  // empty: invertible
  };
  const Case cases[] = {
      {"mild", makeCamera(M::kSimpleRadial, 1000, 800, {800, 500, 400, -0.1}), ""},
      {"NaN", makeCamera(M::kSimpleRadial, 1000, 800, {800, 500, 400, NAN}), "k = nan is not a finite number"},
      {"infinite", makeCamera(M::kOpenCv, 1000, 800, {800, 800, 500, 400, 0, INFINITY, 0, 0}),
       "k2 = inf is not a finite number"},
      {"zero focal length", makeCamera(M::kPinhole, 1000, 800, {800, 0, 500, 400}), "fy = 0 is no focal length"},
      {"k1 = -2 on a wide image", makeCamera(M::kRadial, 1000, 800, {500, 500, 400, -2, 0}),
       "k1 = -2 folds at 0.41 of the focal length inside the image"},
      {"two terms", makeCamera(M::kRadial, 1000, 800, {500, 500, 400, -1, 0.1}),
       "k1 = -1, k2 = 0.1 fold at 0.6 of the focal length inside the image"},
      {"k1 = -2 on a narrow image", makeCamera(M::kRadial, 200, 100, {500, 100, 50, -2, 0}), ""},
      {"fisheye over 180 degrees", makeCamera(M::kOpenCvFisheye, 1000, 800, {200, 200, 500, 400, 0, 0, 0, 0}),
       "pixel (0.5, 0.5) lies more than 90 degrees off the axis: the image covers more than 180 degrees, beyond "
       "what OPENCV_FISHEYE maps"},
      {"fisheye just under 180 degrees", makeCamera(M::kOpenCvFisheye, 1000, 800, {415, 415, 500, 400, 0, 0, 0, 0}),
       ""},
      {"fisheye fold", makeCamera(M::kRadialFisheye, 1000, 800, {300, 500, 400, -0.3, 0}),
       "k1 = -0.3 folds at 60.4 degrees off the axis inside the image"},
      {"tangential fold", makeCamera(M::kOpenCv, 1000, 800, {400, 400, 500, 400, -0.3, 0, 0.05, 0}),
       "k1 = -0.3, p1 = 0.05 fold at 0.9 of the focal length inside the image"},
      {"unknown formula",
       makeCamera(M::kRadTanThinPrismFisheye, 100, 80, {100, 100, 50, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "the formula of model RAD_TAN_THIN_PRISM_FISHEYE is not known here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(checkInvertible(c.camera, &why), std::string(c.why).empty());
    EXPECT_EQ(why, c.why);
  }
}

// ---- against COLMAP ---------------------------------------------------

bool haveColmap() { return std::system("command -v colmap > /dev/null 2>&1") == 0; }

std::string g17(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Rotation of unit quaternion (w, x, y, z).
void rotation(const double q[4], double R[3][3]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double M[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R[r][c] = M[r][c];
  }
}

// Writes a COLMAP text model of `camera` seen from three poses, with
// points unprojected from pixels of the first image and observed through
// projectPoint, shifted by `bias` pixels; runs colmap bundle_adjuster with
// nothing to refine but the points and returns its initial cost in pixels
// (negative when it could not be read).
double colmapInitialCost(const TempDir& dir, const std::string& name, const CCamera& camera, double bias) {
  const std::string in = dir.file(name + "-in"), out = dir.file(name + "-out");
  fs::create_directories(in);
  fs::create_directories(out);
  const CProjection p = makeProjection(camera);
  const CLensModelInfo& info = lensModelInfo(camera.model);
  struct Pose {
    double q[4], t[3];
  };
  const double s = std::sqrt(1 - 0.05 * 0.05 - 0.03 * 0.03);
  const Pose poses[3] = {{{1, 0, 0, 0}, {0, 0, 0}}, {{s, 0.05, -0.03, 0}, {0.3, -0.1, 0.2}},
                         {{s, -0.03, 0.05, 0.0}, {-0.25, 0.15, -0.1}}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> ux(0.5, camera.width - 0.5), uy(0.5, camera.height - 0.5), depth(4, 9);
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 60; ++i) {
    const double pixel[2] = {ux(rng), uy(rng)};
    double ray[3];
    if (!unprojectPixel(p, pixel, ray)) continue;
    const double d = depth(rng) / ray[2];
    points.push_back({ray[0] * d, ray[1] * d, ray[2] * d});
  }
  // Observations of each image; points seen once are left out (bundle
  // adjustment wants two views of each).
  std::vector<std::vector<std::pair<size_t, std::vector<double>>>> seen(3);
  std::vector<int> views(points.size(), 0);
  for (int im = 0; im < 3; ++im) {
    double R[3][3];
    rotation(poses[im].q, R);
    for (size_t k = 0; k < points.size(); ++k) {
      double X[3];
      for (int r = 0; r < 3; ++r) {
        X[r] = R[r][0] * points[k][0] + R[r][1] * points[k][1] + R[r][2] * points[k][2] + poses[im].t[r];
      }
      double pixel[2];
      if (!projectPoint(p, X, pixel) || pixel[0] < 0 || pixel[1] < 0 || pixel[0] > camera.width ||
          pixel[1] > camera.height) {
        continue;
      }
      seen[im].push_back({k, {pixel[0] + bias, pixel[1]}});
      ++views[k];
    }
  }
  std::string images;
  std::vector<std::string> tracks(points.size());
  for (int im = 0; im < 3; ++im) {
    images += std::to_string(im + 1);
    for (double v : poses[im].q) images += " " + g17(v);
    for (double v : poses[im].t) images += " " + g17(v);
    images += " 1 image" + std::to_string(im + 1) + ".jpg\n";
    std::string line;
    int index = 0;
    for (const auto& [k, xy] : seen[im]) {
      if (views[k] < 2) continue;
      line += (line.empty() ? "" : " ") + g17(xy[0]) + " " + g17(xy[1]) + " " + std::to_string(k + 1);
      tracks[k] += " " + std::to_string(im + 1) + " " + std::to_string(index++);
    }
    images += line + "\n";
  }
  std::string pts;
  for (size_t k = 0; k < points.size(); ++k) {
    if (tracks[k].empty()) continue;
    pts += std::to_string(k + 1) + " " + g17(points[k][0]) + " " + g17(points[k][1]) + " " + g17(points[k][2]) +
           " 128 128 128 0" + tracks[k] + "\n";
  }
  std::string cams = "1 " + std::string(info.name) + " " + std::to_string(camera.width) + " " +
                     std::to_string(camera.height);
  for (int i = 0; i < info.params; ++i) cams += " " + g17(camera.params[i]);
  std::ofstream(in + "/cameras.txt") << cams << "\n";
  std::ofstream(in + "/images.txt") << images;
  std::ofstream(in + "/points3D.txt") << pts;
  const std::string log = dir.file(name + ".log");
  const std::string command =
      "QT_QPA_PLATFORM=offscreen colmap bundle_adjuster --input_path '" + in + "' --output_path '" + out +
      "' --BundleAdjustment.refine_focal_length 0 --BundleAdjustment.refine_principal_point 0"
      " --BundleAdjustment.refine_extra_params 0 --BundleAdjustment.refine_extrinsics 0 > '" + log + "' 2>&1";
  if (std::system(command.c_str()) != 0) return -1;
  const std::string text = readFile(log);
  std::smatch found;
  if (!std::regex_search(text, found, std::regex("Initial cost\\s*:\\s*([0-9.eE+-]+)"))) return -1;
  return std::stod(found[1]);
}

TEST(CameraModel, ColmapsBundleAdjusterFindsNoReprojectionError) {
  if (!haveColmap()) GTEST_SKIP() << "colmap is not installed (Debian: colmap): COLMAP's formulas not compared";
  TempDir dir;
  int compared = 0;
  for (const ModelCase& m : modelCases()) {
    if (!lensModelInfo(m.camera.model).colmap) continue;
    SCOPED_TRACE(m.what);
    const double cost = colmapInitialCost(dir, m.what, m.camera, 0);
    ASSERT_GE(cost, 0) << readFile(dir.file(std::string(m.what) + ".log"));
    EXPECT_LT(cost, 1e-6);
    // The comparison would see a formula that is off: observations a tenth
    // of a pixel away cost clearly more than nothing.
    const double biased = colmapInitialCost(dir, std::string(m.what) + "-biased", m.camera, 0.1);
    EXPECT_GT(biased, 0.01);
    std::printf("%-22s COLMAP's initial cost %.3g px; with observations 0.1 px off %.3g px\n", m.what, cost, biased);
    ++compared;
  }
  EXPECT_EQ(compared, 11);
}

}  // namespace

namespace {

// The readers keep each camera's lens model and all its parameters, with
// --ignore-distortion as without (where the camera is not refused).
TEST(CameraModel, ReadersKeepTheLensOfEachCamera) {
  TempDir dir;
  fs::create_directories(dir.file("sparse"));
  std::ofstream(dir.file("sparse/cameras.txt")) << "1 OPENCV 640 480 500 505 320 240 -0.2 0.05 0.001 -0.002\n"
                                                   "2 SIMPLE_RADIAL 320 240 300 160 120 0\n";
  std::ofstream(dir.file("sparse/images.txt")) << "1 1 0 0 0 0.5 0 2 1 a.jpg\n\n2 1 0 0 0 0 0 3 2 b.jpg\n\n";
  std::vector<CModelImage> images;
  std::string note, error;
  ASSERT_TRUE(readCameraModel(dir.file("sparse"), CDistortion::kIgnore, &images, &note, &error)) << error;
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].camera.model, CLensModel::kOpenCv);
  const double opencv[8] = {500, 505, 320, 240, -0.2, 0.05, 0.001, -0.002};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(images[0].camera.params[i], opencv[i]) << i;
  EXPECT_EQ(images[0].camera.t[0], 0.5);
  EXPECT_EQ(images[1].camera.model, CLensModel::kSimpleRadial);
  EXPECT_FALSE(hasDistortion(images[1].camera));

  struct Case {
    const char* what;
    std::string json;
    CLensModel model;
    std::vector<double> params;
  };
  const std::string frame = "\"frames\": [{\"file_path\": \"a\", \"transform_matrix\": "
                            "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]}";
  const std::string head = "{\"w\": 64, \"h\": 48, \"fl_x\": 50, \"fl_y\": 51, \"cx\": 32, \"cy\": 24, ";
  const Case cases[] = {
      {"no distortion", head + frame, CLensModel::kPinhole, {50, 51, 32, 24}},
      {"k1 without camera_model", head + "\"k1\": 0.1, \"p2\": 0.01, " + frame, CLensModel::kOpenCv,
       {50, 51, 32, 24, 0.1, 0, 0, 0.01}},
      {"camera_model OPENCV", head + "\"camera_model\": \"OPENCV\", " + frame, CLensModel::kOpenCv,
       {50, 51, 32, 24, 0, 0, 0, 0}},
      {"k3 and k4 as the r^6 and r^8 terms", head + "\"k1\": 0.1, \"k3\": 0.02, \"k4\": -0.01, \"p1\": 0.003, " + frame,
       CLensModel::kNerfOpenCv, {50, 51, 32, 24, 0.1, 0, 0.02, -0.01, 0.003, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("transforms.json");
    std::ofstream(path) << c.json;
    ASSERT_TRUE(readCameraModel(path, CDistortion::kIgnore, &images, &note, &error)) << error;
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].camera.model, c.model);
    for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(images[0].camera.params[i], c.params[i]) << i;
    EXPECT_EQ(images[0].camera.width, 64);
  }
}

}  // namespace
