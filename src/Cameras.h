// Cameras from where users have them: COLMAP sparse models and NeRF-style
// `transforms.json` files, turned into facetrix's pinhole cameras, and the
// per-view choices facetrix-render makes for them (output names, shards).
// The camera record and its projection are in src/CameraModel.h, the
// readers in src/ColmapModel.h and src/NerfModel.h, the depth range and
// level size in src/DepthRange.h, camera files in src/CameraFile.h; this
// header includes the ones the tools use.
//
// Conventions. facetrix's camera P maps a world point X = (x, y, z, 1) to
// (u*d, v*d, d) with (0, 0) the centre of the top-left pixel. Both COLMAP and
// NeRF put that centre at (0.5, 0.5), so the principal point moves by half a
// pixel:
//
//   P = K [R | t],  K = [fx 0 cx - 0.5; 0 fy cy - 0.5; 0 0 1]
//
// with [R | t] taking world points to camera coordinates (x right, y down,
// looking down +z). Then d = P[2]·X is the camera-space distance along the
// optical axis, in the model's units.
//
// Distortion: a camera of a perspective model whose distortion parameters
// are all exactly zero is an exact pinhole (isPinhole); P is all of it. For
// any other camera P is only its pinhole part, and what a reader does with
// it is the caller's choice (CDistortion). The CModelImage's camera always
// keeps the whole camera, distortion included.
//
// Nothing here throws; every failure is one line naming the file.

#ifndef FACETRIX_CAMERAS_H_
#define FACETRIX_CAMERAS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "CameraFile.h"
#include "CameraModel.h"
#include "DepthRange.h"
#include "Mesh.h"

// What the readers do with cameras that are not pinholes (isPinhole false).
//   kRefuse: fail on a camera with non-zero distortion or a fisheye model
//            (facetrix-cameras: a camera file holds one P).
//   kIgnore: keep the pinhole part of distorted perspective cameras and say
//            so in one note; fail on fisheye models.
//   kRender: accept every camera whose formula is known and whose
//            distortion can be undone over its whole image
//            (checkInvertible), to be rendered through its distortion;
//            fail on the others. No note.
// Pinhole cameras read the same in every mode.
enum class CDistortion { kRefuse, kIgnore, kRender };

// Whether `path` names a camera model rather than a camera file: a folder
// (a COLMAP sparse model) or a file whose name ends in ".json".
bool isCameraModel(const std::string& path);

// Reads the model at `path` and stores its images in `images`, replacing
// what it held: a COLMAP folder in image-id order, a transforms.json in frame
// order. Returns false on failure with one line in `error` naming the file
// ("sparse/images.bin: truncated in image 4 of 12"); `images` is then empty.
// What happens to cameras that are not pinholes is `distortion`'s (see
// CDistortion). When distortion was ignored, `note` (when not null) gets
// one line saying so; otherwise it is cleared.
//
// Failures: no model files in the folder; a file that cannot be read; a
// truncated binary file or a text line that does not parse; an unknown
// camera model; a parameter count that does not fit the model; a size that
// is not from 1 to 2^31 - 1; a NaN or infinite number; a quaternion of zero
// length; a transform that is not a rotation and translation; an image whose
// camera id no camera has; two cameras or images with one id; a camera
// that is not a pinhole, as CDistortion says (with kRender: a camera whose
// distortion folds inside its image, a fisheye image that covers more than
// 180 degrees, a zero focal length, a model whose formula is not known
// here; only the cameras that some image uses are checked, each once); an
// image name that is empty or holds a control character; JSON that does
// not parse or lacks a field; no images at all. A refused camera's line
// names the file and the camera ("sparse/cameras.txt: camera 1
// (SIMPLE_RADIAL): k = -2 folds at 0.41 of the focal length inside the
// image").
bool readCameraModel(const std::string& path, CDistortion distortion, std::vector<CModelImage>* images,
                     std::string* note, std::string* error);

// The output name of an image: its name without the extension of its last
// part, folders joined by '_' ("left/0001.jpg" -> "left_0001"); empty
// parts and "." parts are dropped, so "./images/r_0" -> "images_r_0". Never
// holds a '/'.
std::string imageStem(const std::string& name);

// Whether the stems of `images` are all different. When not, stores in
// `error` one line naming the two images and their stem.
bool stemsUnique(const std::vector<CModelImage>& images, std::string* error);

// One view facetrix-render renders: a camera file read when the view is
// rendered, or a camera built from a model.
class CView {
 public:
  std::string label;       // names the view in messages ("cam.txt", "sparse/0: img.jpg")
  std::string stem;        // the output's name without its extension
  std::string cameraFile;  // the camera file to read; empty for a model's image
  std::string image;       // a model's image name as the model gives it ("frames/0001.jpg"); empty for a file
  bool fromModel;          // width, height and P below hold the camera
  int32_t width;
  int32_t height;
  double P[3][4];
  // A model's camera with distortion to render (CLensView): P is then only
  // its pinhole part. True exactly for a model's camera that is not a
  // pinhole (isPinhole) read with CDistortion::kRender; false for camera
  // files, pinhole cameras and distortion ignored.
  bool distorted;
  CCamera camera;          // the model's camera; unset for a camera file
};

// Turns CAMERA arguments into views, in argument order, a model expanding
// to all its images (see readCameraModel). A camera file's stem is its file
// name without its extension. Models are read with `distortion`. Returns
// false with one line in `error` when a model cannot be read or two of its
// images share a stem; `notes` gets the models' notes, one line each.
bool expandCameras(const std::vector<std::string>& arguments, CDistortion distortion, std::vector<CView>* views,
                   std::vector<std::string>* notes, std::string* error);

// Parses "K/N" with 0 <= K < N. Returns false for anything else.
bool parseShard(const std::string& text, uint32_t* k, uint32_t* n);

#endif  // FACETRIX_CAMERAS_H_
