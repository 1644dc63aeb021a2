// The reader of NeRF-style transforms.json files (the original NeRF
// synthetic scenes, instant-ngp and nerfstudio).
//
// Each frame becomes a CModelImage. Its intrinsics come from the frame or,
// where it lacks one, from the file's top level: w and h; fl_x (else
// camera_angle_x), fl_y (else camera_angle_y, else fl_x); cx and cy
// (default: the image centre); k1 k2 k3 k4 p1 p2 (default 0) and
// camera_model. The camera keeps them as a lens model: OPENCV_FISHEYE
// (fx fy cx cy k1 k2 k3 k4; a non-zero p1 or p2 is refused) when
// camera_model says so; else OPENCV when camera_model says so or any k or
// p is non-zero (facetrix's own kNerfOpenCv when k3 or k4 is, since in
// nerfstudio's OPENCV they are the r^6 and r^8 terms), PINHOLE otherwise.
// Other camera_model values than these and PINHOLE and SIMPLE_PINHOLE are
// refused. The pose: transform_matrix is
// camera-to-world with the camera looking down -z and y up (OpenGL), so
// its y and z axes are negated and the matrix is inverted: R = (C diag(1,
// -1, -1))^T, t = -R c for rotation C and centre c.
//
// Cameras that are not pinholes are refused, kept by their pinhole part
// or checked for rendering as `distortion` says (see CDistortion in
// src/Cameras.h); with kRender each distinct camera is checked once, not
// once per frame.

#ifndef FACETRIX_NERFMODEL_H_
#define FACETRIX_NERFMODEL_H_

#include <string>
#include <vector>

#include "CameraModel.h"
#include "Cameras.h"

// Reads the transforms.json at `path` and appends its frames to `images` in
// frame order. False with one line naming the file in `error` (see
// readCameraModel in src/Cameras.h for the failures); `images` may then
// hold some images. `note` gets the note about ignored distortion, or is
// cleared.
bool readNerf(const std::string& path, CDistortion distortion, std::vector<CModelImage>* images, std::string* note,
              std::string* error);

#endif  // FACETRIX_NERFMODEL_H_
