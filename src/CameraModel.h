// The camera model: how one camera of a COLMAP model or a transforms.json
// maps the world to its image. A CCamera holds the image size, the lens
// model with all its parameters (focal lengths, principal point,
// distortion) in COLMAP's order for that model, and the pose. The
// functions below build facetrix's pinhole matrix from it, and project and
// unproject through the distortion in double precision.
//
// Conventions. Camera coordinates have x right, y down and look down +z;
// the pose takes a world point X to R X + t. Pixel positions are COLMAP's:
// the centre of the top-left pixel is at (0.5, 0.5). For a camera-frame
// point (x, y, z):
//
//   perspective models: (a, b) = (x / z, y / z), defined for z > 0;
//   fisheye models:     (a, b) = (x, y) theta / sqrt(x^2 + y^2) with theta
//                       the angle off the axis, defined for theta < 90 deg;
//
// rho^2 = a^2 + b^2 (rho is tan(theta), or theta for fisheye), and
//
//   a' = a g + 2 p1 a b + p2 (rho^2 + 2 a^2) + sx1 rho^2
//   b' = b g + 2 p2 a b + p1 (rho^2 + 2 b^2) + sy1 rho^2
//   pixel = (fx a' + cx, fy b' + cy)
//
// where g = (1 + k1 rho^2 + k2 rho^4 + k3 rho^6 + k4 rho^8) /
// (1 + k4' rho^2 + k5 rho^4 + k6 rho^6) holds the model's radial terms
// (FULL_OPENCV's k4 k5 k6 form the denominator; OPENCV_FISHEYE's and
// THIN_PRISM_FISHEYE's k3 k4 are the theta^6 and theta^8 terms; models
// without a term have it zero), and for FOV g = atan(2 rho tan(omega / 2))
// / (omega rho). Models with one focal length have fx = fy = f.
//
// Folds. A strong radial term makes the distortion stop being one-to-one
// at some radius rho (SIMPLE_RADIAL with k = -0.3 at rho = 1 / sqrt(0.9),
// 46.5 degrees off the axis); what lies beyond maps back inside the image.
// project() and unproject() answer only inside the fold.
//
// Nothing here throws or allocates, except for the reasons of
// checkInvertible.

#ifndef FACETRIX_CAMERAMODEL_H_
#define FACETRIX_CAMERAMODEL_H_

#include <cstdint>
#include <string>

// The lens models, by COLMAP's ids, and one of facetrix's own for
// nerfstudio's OPENCV camera with k3 and k4 as the rho^6 and rho^8 terms,
// which no COLMAP model holds.
enum class CLensModel : int32_t {
  kSimplePinhole = 0,        // f cx cy
  kPinhole = 1,              // fx fy cx cy
  kSimpleRadial = 2,         // f cx cy k
  kRadial = 3,               // f cx cy k1 k2
  kOpenCv = 4,               // fx fy cx cy k1 k2 p1 p2
  kOpenCvFisheye = 5,        // fx fy cx cy k1 k2 k3 k4
  kFullOpenCv = 6,           // fx fy cx cy k1 k2 p1 p2 k3 k4 k5 k6
  kFov = 7,                  // fx fy cx cy omega
  kSimpleRadialFisheye = 8,  // f cx cy k
  kRadialFisheye = 9,        // f cx cy k1 k2
  kThinPrismFisheye = 10,    // fx fy cx cy k1 k2 p1 p2 k3 k4 sx1 sy1
  kRadTanThinPrismFisheye = 11,  // read, but its formula is not known here
  kNerfOpenCv = 100,         // fx fy cx cy k1 k2 k3 k4 p1 p2
};

// What a lens model is: its name, how many parameters it takes and what
// they are called.
class CLensModelInfo {
 public:
  CLensModel model;
  const char* name;          // "SIMPLE_RADIAL"; COLMAP's name for COLMAP's models
  int32_t params;            // how many parameters, at most 16
  bool oneFocal;             // f cx cy first, else fx fy cx cy
  bool fisheye;              // rho is the angle off the axis, not its tangent
  bool colmap;               // one of COLMAP's models (files may name it)
  const char* paramNames[16];
};

// The facts of `model`, which must be one of the enumerators above.
const CLensModelInfo& lensModelInfo(CLensModel model);

// COLMAP's model with id `id` or name `name`; null for any other (and for
// facetrix's own models).
const CLensModelInfo* colmapModelById(int64_t id);
const CLensModelInfo* colmapModelByName(const std::string& name);

// One camera: image size, lens and pose. Default construction leaves the
// fields unset.
class CCamera {
 public:
  CLensModel model;
  int32_t width;       // image size in pixels
  int32_t height;
  double params[16];   // the model's parameters in its order; the rest 0
  double R[3][3];      // world to camera: X_camera = R X + t
  double t[3];
};

// The pinhole part of `camera`: focal lengths and principal point.
void cameraIntrinsics(const CCamera& camera, double* fx, double* fy, double* cx, double* cy);

// Whether any distortion parameter of `camera` (all but the focal lengths
// and principal point) is non-zero; a camera without is an exact pinhole.
bool hasDistortion(const CCamera& camera);

// Whether `camera` is an exact pinhole, so that its pinhole matrix is all
// of it: a perspective model (not a fisheye one) without distortion
// (hasDistortion false). A fisheye model with all its distortion zero is
// still a fisheye: its image is not that of any pinhole.
bool isPinhole(const CCamera& camera);

// facetrix's camera matrix of the pinhole part of `camera`:
// P = K [R | t] with K = [fx 0 cx - 0.5; 0 fy cy - 0.5; 0 0 1] (facetrix
// puts the centre of the top-left pixel at (0, 0)). False when an entry
// is not finite; P is then partly written.
bool pinholeMatrix(const CCamera& camera, double P[3][4]);

// One image of a model as a facetrix camera.
class CModelImage {
 public:
  std::string name;  // the image's name in the model (COLMAP NAME, NeRF file_path)
  int32_t width;     // image size in pixels, at least 1
  int32_t height;
  double P[3][4];    // facetrix's camera matrix, P[row][column] (of the pinhole part)
  CCamera camera;    // the camera as the model gives it, distortion included
};

// ---- Projection through the distortion -----------------------------------

// The distortion of one camera in the general form above, with its fold,
// ready to project and unproject many points: make it once per camera with
// makeProjection.
class CProjection {
 public:
  bool known;          // false for a model whose formula is not known here
  bool fisheye;        // rho is the angle off the axis
  bool fov;            // FOV's g instead of the polynomial one
  bool tangential;     // p1, p2, sx1 or sy1 non-zero
  double fx, fy, cx, cy;
  double k[4];         // numerator of g: the rho^2, rho^4, rho^6, rho^8 terms
  double kd[3];        // denominator of g: rho^2, rho^4, rho^6 (FULL_OPENCV's k4 k5 k6)
  double p1, p2, sx1, sy1;
  double omega;
  double fold;         // see lensFold
};

// The projection of `camera`. With tangential or thin-prism terms the fold
// search takes up to about 20 ms; otherwise well under one.
CProjection makeProjection(const CCamera& camera);

// The pixel position (COLMAP's convention) of the camera-frame point
// `point` (any positive multiple gives the same), in `pixel`. False, with
// `pixel` unset, where the model is undefined: behind the camera or on its
// plane (z <= 0) for perspective models, 90 degrees or more off the axis
// for fisheye models, at or beyond the fold, for a non-finite point, and
// for a model whose formula is not known here.
bool projectPoint(const CProjection& projection, const double point[3], double pixel[2]);

// The unit-length camera-frame direction of the ray through pixel position
// `pixel`, in `ray`: the distortion undone by Newton iterations (in rho
// alone for purely radial models, safeguarded by bisection; in (a, b) with
// tangential terms), which stop once a step changes the solution by less
// than 1e-15 of itself, or after 100 iterations. Succeeds only when the
// solution lies inside the fold and distorts back to within 1e-9 pixel of
// `pixel` in each coordinate; false otherwise, and for non-finite input or
// an unknown formula.
bool unprojectPixel(const CProjection& projection, const double pixel[2], double ray[3]);

// The largest undistorted radius rho (the tangent of the angle off the
// axis; for fisheye models the angle itself, in radians, at most pi/2)
// below which the distortion is one-to-one: for purely radial models the
// first rho where d(rho g)/d(rho) reaches 0 (or g's denominator does), with
// tangential or thin-prism terms the first rho, over 180 directions, where
// the Jacobian determinant of (a, b) -> (a', b') does. Infinite for a model
// that never folds (no distortion; FOV; radial terms all positive); 0 when
// it folds at once or its formula is not known. The search steps by 1/4000
// of a right angle (purely radial models: 1/20000) and then bisects to
// full precision, so a fold and an unfold closer than a step are not seen.
// Perspective models that may fold are searched up to 89.99 degrees off
// the axis, where the search stops.
double lensFold(const CCamera& camera);

// Whether the distortion of `camera` can be undone over its whole image:
// all parameters finite, focal lengths non-zero, a known formula, and the
// ray of every pixel centre unprojects (inside the fold and, for fisheye
// models, less than 90 degrees off the axis: the image covers less than
// 180 degrees). Pixels are checked on the image's border: the corners for
// purely radial models, whose farthest pixels they are, else up to 1024
// pixels a side. When not, stores one line in `why` ("k1 = -2 folds at
// 0.41 of the focal length inside the image").
bool checkInvertible(const CCamera& camera, std::string* why);

// The same, and on success the camera's projection in `projection`, made
// once (the fold search is most of the check's cost).
bool checkInvertible(const CCamera& camera, std::string* why, CProjection* projection);

#endif  // FACETRIX_CAMERAMODEL_H_
