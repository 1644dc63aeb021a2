// Pictures of ID maps for a person to look at: every ID in a colour of its
// own, the borders between IDs marked, the background black; or, with the
// view's photo, the photo lightly tinted where the mesh covers it and the
// borders drawn over it, so that a mesh that does not sit where the photo
// shows its object is seen at a glance.
//
// The unit reads photos (JPEG through libturbojpeg, PNG through libspng),
// draws the picture from an ID map as render() or renderMaps() returns it
// (width x height IDs, row-major, top row first, 0 = background) and writes
// it as an 8-bit RGB PNG. Every failure comes back as one line naming the
// file; neither library prints anything or throws past these functions.
//
// The picture, pixel by pixel:
//   background (ID 0)   black; over a photo, the photo unchanged.
//   border              a pixel of ID a whose left, right, upper or lower
//                       neighbour (inside the map) holds an ID smaller than
//                       a. So the line between two regions is one pixel
//                       wide and lies in the region with the larger ID; the
//                       outline of the mesh against the background lies on
//                       the mesh. The rule does not depend on the direction
//                       in which the map is read: a mirrored map gives the
//                       mirrored borders. Drawn dark grey (kPreviewBorder);
//                       over a photo in the ID's colour.
//   any other pixel     the ID's colour (previewColour); over a photo
//                       (3 * photo + colour) / 4, each channel rounded down.

#ifndef FACETRIX_PREVIEW_H_
#define FACETRIX_PREVIEW_H_

#include <cstdint>
#include <string>
#include <vector>

// An 8-bit RGB picture: width x height pixels, row-major with the top row
// first, three bytes a pixel (red, green, blue), rgb.size() == 3 * width *
// height.
class CRgbImage {
 public:
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;
};

// The dark grey of borders in a picture without a photo.
constexpr uint8_t kPreviewBorder[3] = {32, 32, 32};

// Writes the colour of `id` to out[0..2] (red, green, blue): a fixed
// mix of all 32 bits of the ID (the same on every machine and in every
// release, so pictures of one mesh can be compared), spread over the colour
// cube. Guaranteed different colours: any two IDs that differ in one bit,
// any two consecutive IDs, and all IDs that agree in bits 21-31 (IDs 1 to
// 2,097,151, for one). Beyond that, IDs near each other get colours
// as unlike as two random ones. Every channel is at least 64, so no ID is
// near black or near the border grey. ID 0 gets a colour too, though
// pictures draw it black.
void previewColour(uint32_t id, uint8_t out[3]);

// Reads the photo at `path`, a JPEG or a PNG file told apart by its first
// bytes (not by its name), into `photo` as 8-bit RGB. The photo must be
// `width` x `height`, the camera's full image; its header is checked
// against that before anything is decoded, so a file that claims a huge
// size costs nothing. Greyscale, palette and 16-bit PNGs are converted
// (16-bit to the high byte), an alpha channel or transparency is dropped
// (the colours are kept as they are), gamma is not applied. Greyscale and
// colour JPEGs are read; CMYK and YCCK JPEGs are refused.
//
// Returns true with `photo` filled. Otherwise returns false, leaves `photo`
// unchanged and stores one line naming `path` in `error` (when not null):
// "x.jpg: cannot open: No such file or directory", "x.jpg: cannot read:
// ...", "x.jpg: neither a JPEG nor a PNG file", "x.jpg: the photo is 640 x
// 480, the camera's image 1280 x 960", "x.jpg: not a readable JPEG: <what
// libturbojpeg says>" (corrupt or truncated data, any warning included),
// "x.png: not a readable PNG: <what libspng says>", "x.jpg: a CMYK JPEG;
// only colour and greyscale photos are read", and a file far larger than
// a photo of that size can be (more than 64 MiB plus 24 bytes a pixel).
// `width` and `height` must be at least 1.
//
// Threads: any number of calls may run at once.
bool readPhoto(const std::string& path, int32_t width, int32_t height, CRgbImage* photo, std::string* error);

// Draws the picture of the ID map `ids` (width x height) into `picture`,
// which gets width x height pixels (any former content is replaced), by
// the rule at the top of this file.
//
// Without a photo (`photo` null) `level` is not used. With a photo, it is
// the camera's full image, of which the map at pyramid level `level`
// (0..30) covers blocks of 2^level x 2^level pixels: `width` must be
// photo->width / 2^level rounded up, and `height` likewise (the map's size
// at that level). Each picture pixel is then the photo's mean over its
// block, rounded to nearest; the last blocks of a row or column average
// just the pixels they hold.
//
// `picture` may be the record of an earlier call: its buffer is reused
// when large enough, which saves allocating and faulting in the memory
// for every view. It must not be `photo`.
//
// Returns false, with one line in `error` (when not null) and `picture`
// unchanged, when width or height is below 1, level is outside 0..30,
// `picture` is `photo`, or
// the photo's size does not fit the map's ("the photo is 640 x 480, not
// the camera's image of a 300 x 240 map at level 1"). `ids` must hold
// width * height IDs; `photo` and `ids` are not kept.
bool drawPreview(const uint32_t* ids, int32_t width, int32_t height, int32_t level, const CRgbImage* photo,
                 CRgbImage* picture, std::string* error);

// Writes `picture` to `path` as an 8-bit RGB PNG, straight to `path`: a
// failure may leave a partial file, so write through replaceFile
// (Replace.h) to keep the file whole. Without `compress` the image data is
// stored uncompressed (3 bytes a pixel, 3.7 MB for 1280 x 960) in a few
// milliseconds, a small part of what drawing the view took; with it,
// zlib's best compression and libspng's filter choice make a small file
// (a twentieth or less of that for a picture without a photo) at many
// times the cost, for pictures that are kept or published.
//
// Returns false with one line naming `path` in `error` (when not null):
// "out/cam.preview.png: cannot create: No such file or directory", "...:
// cannot write: No space left on device", "...: cannot write the PNG:
// <what libspng says>" (an empty picture too).
bool writePreviewPng(const std::string& path, const CRgbImage& picture, bool compress, std::string* error);

#endif  // FACETRIX_PREVIEW_H_
