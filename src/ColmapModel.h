// The reader of COLMAP sparse models: a folder holding cameras.bin and
// images.bin (preferred) or cameras.txt and images.txt, as COLMAP's mapper
// and model_converter write them. points3D is not read.
//
// Each image becomes a CModelImage: its camera (lens model, all its
// parameters, image size) from the cameras file, its pose from the
// image's quaternion QW QX QY QZ (normalised as COLMAP normalises it) and
// translation. Cameras that are not pinholes are refused, kept by their
// pinhole part or checked for rendering as `distortion` says (see
// CDistortion in src/Cameras.h): with kRefuse and kIgnore a fisheye camera
// is refused wherever it stands in the cameras file, distortion only in the
// cameras that images use; with kRender only the cameras that images use
// are checked, each once.

#ifndef FACETRIX_COLMAPMODEL_H_
#define FACETRIX_COLMAPMODEL_H_

#include <string>
#include <vector>

#include "CameraModel.h"
#include "Cameras.h"

// Reads the COLMAP model in `folder` and appends its images to `images` in
// image-id order. False with one line naming the file in `error` (see
// readCameraModel in src/Cameras.h for the failures); `images` may then
// hold some images. `note` gets the note about ignored distortion, or is
// cleared.
bool readColmap(const std::string& folder, CDistortion distortion, std::vector<CModelImage>* images,
                std::string* note, std::string* error);

#endif  // FACETRIX_COLMAPMODEL_H_
