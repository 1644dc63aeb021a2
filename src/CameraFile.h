// Camera files written from model images: the format facetrix and
// facetrix-render read as CAMERA, "WIDTH HEIGHT" on the first line and
// then the 3 x 4 matrix P row by row. A camera file is one P, so it holds
// the pinhole part of a camera only.

#ifndef FACETRIX_CAMERAFILE_H_
#define FACETRIX_CAMERAFILE_H_

#include <string>

#include "CameraModel.h"

// Writes the camera file of `image`: width and height, then P row by row,
// each number in "%.17g" so that it reads back to the same double. Written
// beside `path` and renamed into place, so never seen half written; false
// with one line in `error`.
bool writeCameraFile(const std::string& path, const CModelImage& image, std::string* error);

#endif  // FACETRIX_CAMERAFILE_H_
