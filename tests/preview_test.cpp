// Preview pictures: the colour of each ID, the border rule on maps drawn by
// hand, pictures over a photo and the block means of a level map, photos
// read from PNG and JPEG files made here (every PNG colour type and depth,
// greyscale and CMYK JPEGs), the one-line failures for bad photo files, and
// writing the picture.

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Preview.h"
#include "TestFiles.h"

namespace {

std::vector<uint8_t> colourOf(uint32_t id) {
  uint8_t c[3];
  previewColour(id, c);
  return {c[0], c[1], c[2]};
}

// Two colours a person tells apart at a glance: some channel differs by
// at least 32 of 255.
bool visiblyDifferent(uint32_t a, uint32_t b) {
  const std::vector<uint8_t> x = colourOf(a), y = colourOf(b);
  for (int k = 0; k < 3; ++k) {
    if (std::abs(int(x[k]) - int(y[k])) >= 32) return true;
  }
  return false;
}

TEST(PreviewColour, NeverNearBlackOrTheBorderGrey) {
  std::vector<uint32_t> ids = {0, 1, 2, 0x7fffffffU, 0x80000000U, 0xffffffffU};
  for (uint32_t id = 0; id < 200000; ++id) ids.push_back(id);
  for (uint32_t id : ids) {
    const std::vector<uint8_t> c = colourOf(id);
    for (int k = 0; k < 3; ++k) ASSERT_GE(c[k], 64) << "ID " << id;
  }
}

TEST(PreviewColour, ConsecutiveIdsGetDistinctColours) {
  // All of the first 2^21 IDs.
  std::vector<bool> seen(size_t(1) << 24);
  for (uint32_t id = 0; id < (uint32_t(1) << 21); ++id) {
    const std::vector<uint8_t> c = colourOf(id);
    const size_t key = (size_t(c[0]) << 16) | (size_t(c[1]) << 8) | c[2];
    ASSERT_FALSE(seen[key]) << "ID " << id;
    seen[key] = true;
  }
  // Every pair across a step of bit 21.
  for (uint32_t high = 0; high + 1 < 2048; ++high) {
    const uint32_t last = (high << 21) | ((uint32_t(1) << 21) - 1);
    ASSERT_NE(colourOf(last), colourOf(last + 1)) << last << " and " << last + 1;
  }
  // Neighbouring faces often have neighbouring numbers: tell them apart.
  int alike = 0;
  const int pairs = 100000;
  for (uint32_t id = 1; id <= uint32_t(pairs); ++id) alike += !visiblyDifferent(id, id + 1);
  EXPECT_LT(alike, pairs / 20);
}

TEST(PreviewColour, IdsOneBitApartGetDistinctColours) {
  std::mt19937 random(7);
  int alike = 0, pairs = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t id = random();
    for (int bit = 0; bit < 32; ++bit, ++pairs) {
      const uint32_t other = id ^ (uint32_t(1) << bit);
      ASSERT_NE(colourOf(id), colourOf(other)) << id << " and " << other;
      alike += !visiblyDifferent(id, other);
    }
  }
  EXPECT_LT(alike, pairs / 20);
}

TEST(PreviewColour, StableAcrossReleases) {
  // Pictures of one mesh made by different versions must agree.
  const struct {
    uint32_t id;
    std::vector<uint8_t> rgb;
  } cases[] = {{1, {196, 194, 97}}, {2, {223, 154, 119}}, {1000, {172, 127, 253}}, {0xffffffffU, {152, 214, 121}}};
  for (const auto& c : cases) EXPECT_EQ(colourOf(c.id), c.rgb) << "ID " << c.id;
}

// A map written as rows of text, one character a pixel: '.' is ID 0, any
// other character its own ID (its code).
class CTextMap {
 public:
  explicit CTextMap(const std::vector<std::string>& rows)
      : width(int32_t(rows[0].size())), height(int32_t(rows.size())) {
    for (const std::string& row : rows) {
      for (char c : row) ids.push_back(c == '.' ? 0 : uint32_t(uint8_t(c)));
    }
  }
  int32_t width, height;
  std::vector<uint32_t> ids;
};

// The pixel (x, y) of a picture.
std::vector<uint8_t> pixel(const CRgbImage& image, int x, int y) {
  const uint8_t* p = image.rgb.data() + 3 * (size_t(y) * size_t(image.width) + size_t(x));
  return {p[0], p[1], p[2]};
}

const std::vector<uint8_t> kBlack = {0, 0, 0};
const std::vector<uint8_t> kBorder = {kPreviewBorder[0], kPreviewBorder[1], kPreviewBorder[2]};

// The expected picture of a map without photo: in `marks`, 'B' a border
// pixel, '.' background, anything else the interior of the ID there.
void expectPicture(const CTextMap& map, const std::vector<std::string>& marks, const CRgbImage& picture) {
  ASSERT_EQ(picture.width, map.width);
  ASSERT_EQ(picture.height, map.height);
  ASSERT_EQ(picture.rgb.size(), 3 * size_t(map.width) * size_t(map.height));
  for (int y = 0; y < map.height; ++y) {
    for (int x = 0; x < map.width; ++x) {
      const char mark = marks[size_t(y)][size_t(x)];
      const std::vector<uint8_t> expected =
          mark == '.' ? kBlack : mark == 'B' ? kBorder : colourOf(map.ids[size_t(y) * size_t(map.width) + size_t(x)]);
      EXPECT_EQ(pixel(picture, x, y), expected) << "pixel " << x << ", " << y << " ('" << mark << "')";
    }
  }
}

TEST(DrawPreview, BordersLieInTheRegionWithTheLargerId) {
  const CTextMap map({
      "5555..",
      "5555..",
      "555777",
      "555777",
      "999777",
  });
  CRgbImage picture;
  std::string error;
  ASSERT_TRUE(drawPreview(map.ids.data(), map.width, map.height, 0, nullptr, &picture, &error)) << error;
  expectPicture(map, {
                         "555B..",
                         "555B..",
                         "555BBB",
                         "555B77",
                         "BBB777",
                     },
                picture);
}

TEST(DrawPreview, MirroredMapsGiveMirroredBorders) {
  const CTextMap map({
      "..AAAB",
      ".AACBB",
      "AACCB.",
      "DDCC..",
  });
  const CTextMap mirrored({
      "BAAA..",
      "BBCAA.",
      ".BCCAA",
      "..CCDD",
  });
  CRgbImage a, b;
  ASSERT_TRUE(drawPreview(map.ids.data(), map.width, map.height, 0, nullptr, &a, nullptr));
  ASSERT_TRUE(drawPreview(mirrored.ids.data(), mirrored.width, mirrored.height, 0, nullptr, &b, nullptr));
  for (int y = 0; y < map.height; ++y) {
    for (int x = 0; x < map.width; ++x) EXPECT_EQ(pixel(a, x, y), pixel(b, map.width - 1 - x, y)) << x << ", " << y;
  }
}

TEST(DrawPreview, OnePixelAndOneRowAndOneColumnMaps) {
  CRgbImage picture;
  const uint32_t one = 42;
  ASSERT_TRUE(drawPreview(&one, 1, 1, 0, nullptr, &picture, nullptr));
  EXPECT_EQ(pixel(picture, 0, 0), colourOf(42));
  const CTextMap row({"AAB.B"});
  ASSERT_TRUE(drawPreview(row.ids.data(), row.width, row.height, 0, nullptr, &picture, nullptr));
  expectPicture(row, {"AAB.B"}, picture);
  const CTextMap column({"A", "A", ".", "C"});
  ASSERT_TRUE(drawPreview(column.ids.data(), column.width, column.height, 0, nullptr, &picture, nullptr));
  expectPicture(column, {"A", "B", ".", "B"}, picture);
}

TEST(DrawPreview, AllBackgroundIsBlack) {
  const std::vector<uint32_t> ids(7 * 5, 0);
  CRgbImage picture;
  ASSERT_TRUE(drawPreview(ids.data(), 7, 5, 0, nullptr, &picture, nullptr));
  EXPECT_EQ(picture.rgb, std::vector<uint8_t>(3 * 7 * 5, 0));
}

TEST(DrawPreview, ReusesTheRecordOfAnEarlierPicture) {
  const CTextMap big({"AAAA", "AAAA", "AAAA"});
  const CTextMap small({"CC"});
  CRgbImage picture;
  ASSERT_TRUE(drawPreview(big.ids.data(), big.width, big.height, 0, nullptr, &picture, nullptr));
  ASSERT_TRUE(drawPreview(small.ids.data(), small.width, small.height, 0, nullptr, &picture, nullptr));
  expectPicture(small, {"CC"}, picture);
}

// A photo of w x h pixels whose every byte is `value(x, y, channel)`.
template <typename F>
CRgbImage makePhoto(int32_t w, int32_t h, F value) {
  CRgbImage photo;
  photo.width = w;
  photo.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) photo.rgb.push_back(uint8_t(value(x, y, k)));
    }
  }
  return photo;
}

TEST(DrawPreview, OverAPhotoTintsTheMeshAndDrawsItsBordersInItsColours) {
  const CTextMap map({
      "..AA",
      ".AAA",
      "..AA",
  });
  const CRgbImage photo = makePhoto(4, 3, [](int x, int y, int k) { return 200 - 40 * x + 7 * y + k; });
  CRgbImage picture;
  std::string error;
  ASSERT_TRUE(drawPreview(map.ids.data(), 4, 3, 0, &photo, &picture, &error)) << error;
  const std::vector<std::string> marks = {"..BA", ".BAA", "..BA"};
  const std::vector<uint8_t> a = colourOf('A');
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::vector<uint8_t> p = pixel(photo, x, y);
      std::vector<uint8_t> expected = p;
      const char mark = marks[size_t(y)][size_t(x)];
      if (mark == 'B') expected = a;
      if (mark == 'A') {
        for (int k = 0; k < 3; ++k) expected[size_t(k)] = uint8_t((3 * p[size_t(k)] + a[size_t(k)]) / 4);
      }
      EXPECT_EQ(pixel(picture, x, y), expected) << x << ", " << y;
    }
  }
}

TEST(DrawPreview, ALevelMapShowsTheBlockMeansOfThePhoto) {
  // A 5 x 3 photo at level 1 makes a 3 x 2 map; the last column and row
  // of blocks hold one photo column or row each.
  const CRgbImage photo = makePhoto(5, 3, [](int x, int y, int k) { return 10 * x + 50 * y + k; });
  const std::vector<uint32_t> background(3 * 2, 0);
  CRgbImage picture;
  std::string error;
  ASSERT_TRUE(drawPreview(background.data(), 3, 2, 1, &photo, &picture, &error)) << error;
  const int means[2][3] = {{30, 50, 65}, {105, 125, 140}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const int m = means[y][x];
      EXPECT_EQ(pixel(picture, x, y), (std::vector<uint8_t>{uint8_t(m), uint8_t(m + 1), uint8_t(m + 2)}))
          << x << ", " << y;
    }
  }
}

TEST(DrawPreview, BlockMeansRoundToNearest) {
  const struct {
    int32_t w, h, level;
    std::vector<int> values;  // the photo's red channel, row by row
    int mean;
  } cases[] = {
      {2, 1, 1, {0, 1}, 1},              // 0.5 rounds up
      {2, 2, 1, {0, 0, 0, 1}, 0},        // 0.25
      {2, 2, 1, {0, 1, 1, 1}, 1},        // 0.75
      {3, 3, 2, {255, 255, 255, 255, 255, 255, 255, 255, 254}, 255},
      {1, 1, 30, {77}, 77},              // the largest level: one block
  };
  for (const auto& c : cases) {
    const CRgbImage photo = makePhoto(c.w, c.h, [&](int x, int y, int k) { return k == 0 ? c.values[size_t(y * c.w + x)] : 0; });
    const uint32_t background = 0;
    CRgbImage picture;
    std::string error;
    ASSERT_TRUE(drawPreview(&background, 1, 1, c.level, &photo, &picture, &error)) << error;
    EXPECT_EQ(pixel(picture, 0, 0)[0], c.mean) << c.w << " x " << c.h << " at level " << c.level;
  }
}

TEST(DrawPreview, LevelMapsOfLargerPhotosMatchPlainMeans) {
  std::mt19937 random(3);
  for (int level : {1, 2, 3}) {
    const int32_t w = 37, h = 23;
    const CRgbImage photo = makePhoto(w, h, [&](int, int, int) { return int(random() % 256); });
    const int32_t mw = (w + (1 << level) - 1) >> level, mh = (h + (1 << level) - 1) >> level;
    const std::vector<uint32_t> background(size_t(mw) * size_t(mh), 0);
    CRgbImage picture;
    ASSERT_TRUE(drawPreview(background.data(), mw, mh, level, &photo, &picture, nullptr));
    for (int my = 0; my < mh; ++my) {
      for (int mx = 0; mx < mw; ++mx) {
        for (int k = 0; k < 3; ++k) {
          double sum = 0;
          int n = 0;
          for (int y = my << level; y < std::min(h, (my + 1) << level); ++y) {
            for (int x = mx << level; x < std::min(w, (mx + 1) << level); ++x, ++n) sum += pixel(photo, x, y)[size_t(k)];
          }
          ASSERT_EQ(pixel(picture, mx, my)[size_t(k)], int(std::floor(sum / n + 0.5)))
              << "level " << level << " block " << mx << ", " << my;
        }
      }
    }
  }
}

TEST(DrawPreview, RefusesSizesThatDoNotFit) {
  const CRgbImage photo = makePhoto(5, 3, [](int, int, int) { return 9; });
  const std::vector<uint32_t> ids(64, 0);
  const struct {
    int32_t w, h, level;
    bool withPhoto;
    const char* error;
  } cases[] = {
      {0, 3, 0, false, "the map is 0 x 3, empty"},
      {4, -1, 0, false, "the map is 4 x -1, empty"},
      {4, 3, 0, true, "the photo is 5 x 3, not the camera's image of a 4 x 3 map at level 0"},
      {2, 2, 1, true, "the photo is 5 x 3, not the camera's image of a 2 x 2 map at level 1"},
      {3, 1, 1, true, "the photo is 5 x 3, not the camera's image of a 3 x 1 map at level 1"},
      {1, 1, 31, true, "level 31 is outside 0..30"},
      {1, 1, -1, true, "level -1 is outside 0..30"},
  };
  for (const auto& c : cases) {
    CRgbImage picture;
    picture.width = 1;
    picture.height = 1;
    picture.rgb = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(drawPreview(ids.data(), c.w, c.h, c.level, c.withPhoto ? &photo : nullptr, &picture, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(picture.rgb, (std::vector<uint8_t>{1, 2, 3}));
  }
  CRgbImage same = photo;
  std::string error;
  EXPECT_FALSE(drawPreview(ids.data(), 5, 3, 0, &same, &same, &error));
  EXPECT_EQ(error, "the photo and the picture must be two records");
}

// PNG fixtures, written by libspng from samples in the PNG's own layout
// (16-bit samples in the machine's byte order, as libspng takes them).
class CPngFixture {
 public:
  uint8_t colourType;
  uint8_t bitDepth;
  std::vector<uint8_t> data;            // the rows, packed as in the file
  std::vector<uint8_t> palette;         // r, g, b per entry, for colour type 3
  std::vector<uint8_t> expected;        // the photo readPhoto must give
};

bool writePng(const std::string& path, int32_t w, int32_t h, const CPngFixture& f) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(ctx, file);
  struct spng_ihdr ihdr;
  std::memset(&ihdr, 0, sizeof ihdr);
  ihdr.width = uint32_t(w);
  ihdr.height = uint32_t(h);
  ihdr.bit_depth = f.bitDepth;
  ihdr.color_type = f.colourType;
  int status = spng_set_ihdr(ctx, &ihdr);
  if (status == 0 && !f.palette.empty()) {
    struct spng_plte plte;
    std::memset(&plte, 0, sizeof plte);
    plte.n_entries = uint32_t(f.palette.size() / 3);
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
      plte.entries[i].red = f.palette[3 * i];
      plte.entries[i].green = f.palette[3 * i + 1];
      plte.entries[i].blue = f.palette[3 * i + 2];
    }
    status = spng_set_plte(ctx, &plte);
  }
  if (status == 0) {
    status = spng_encode_image(ctx, f.data.data(), f.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  spng_ctx_free(ctx);
  return std::fclose(file) == 0 && status == 0;
}

void put16(std::vector<uint8_t>* data, uint16_t v) {
  const size_t at = data->size();
  data->resize(at + 2);
  std::memcpy(data->data() + at, &v, 2);
}

// Every colour type and bit depth of a 3 x 2 photo.
std::vector<CPngFixture> pngFixtures() {
  const int w = 3, h = 2;
  std::vector<CPngFixture> all;
  auto value = [](int x, int y, int k) { return uint8_t(17 + 40 * x + 90 * y + 5 * k); };
  {
    CPngFixture f{SPNG_COLOR_TYPE_TRUECOLOR, 8, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) f.data.push_back(value(x, y, k)), f.expected.push_back(value(x, y, k));
    all.push_back(f);
  }
  {
    // Alpha is dropped, the colour kept as it is.
    CPngFixture f{SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) f.data.push_back(value(x, y, k)), f.expected.push_back(value(x, y, k));
        f.data.push_back(uint8_t(x * 100));
      }
    all.push_back(f);
  }
  {
    CPngFixture f{SPNG_COLOR_TYPE_GRAYSCALE, 8, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        f.data.push_back(value(x, y, 0));
        for (int k = 0; k < 3; ++k) f.expected.push_back(value(x, y, 0));
      }
    all.push_back(f);
  }
  {
    CPngFixture f{SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        f.data.push_back(value(x, y, 1));
        f.data.push_back(9);
        for (int k = 0; k < 3; ++k) f.expected.push_back(value(x, y, 1));
      }
    all.push_back(f);
  }
  {
    // 16 bits: the high byte.
    CPngFixture f{SPNG_COLOR_TYPE_TRUECOLOR, 16, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          put16(&f.data, uint16_t(value(x, y, k) * 256 + 0x7f));
          f.expected.push_back(value(x, y, k));
        }
    all.push_back(f);
  }
  {
    CPngFixture f{SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) {
          put16(&f.data, uint16_t(value(x, y, k) * 256 + 3));
          f.expected.push_back(value(x, y, k));
        }
        put16(&f.data, 0);
      }
    all.push_back(f);
  }
  {
    CPngFixture f{SPNG_COLOR_TYPE_GRAYSCALE, 16, {}, {}, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        put16(&f.data, uint16_t(value(x, y, 2) * 256 + 200));
        for (int k = 0; k < 3; ++k) f.expected.push_back(value(x, y, 2));
      }
    all.push_back(f);
  }
  {
    // 1-bit greyscale: rows of 3 samples padded to a byte; 1 is white.
    CPngFixture f{SPNG_COLOR_TYPE_GRAYSCALE, 1, {0xa0, 0x40}, {}, {}};
    const int bits[2][3] = {{1, 0, 1}, {0, 1, 0}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) f.expected.push_back(bits[y][x] ? 255 : 0);
    all.push_back(f);
  }
  {
    // An 8-bit palette.
    CPngFixture f{SPNG_COLOR_TYPE_INDEXED, 8, {}, {}, {}};
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 3; ++k) f.palette.push_back(uint8_t(30 * i + 60 * k));
    const uint8_t index[6] = {5, 0, 3, 3, 1, 2};
    for (int p = 0; p < 6; ++p) {
      f.data.push_back(index[p]);
      for (int k = 0; k < 3; ++k) f.expected.push_back(f.palette[size_t(3 * index[p] + k)]);
    }
    all.push_back(f);
  }
  {
    // A 4-bit palette: two samples a byte, rows padded.
    CPngFixture f{SPNG_COLOR_TYPE_INDEXED, 4, {0x21, 0x00, 0x03, 0x10}, {}, {}};
    f.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250};
    const uint8_t index[6] = {2, 1, 0, 0, 3, 1};
    for (int p = 0; p < 6; ++p)
      for (int k = 0; k < 3; ++k) f.expected.push_back(f.palette[size_t(3 * index[p] + k)]);
    all.push_back(f);
  }
  return all;
}

TEST(ReadPhoto, EveryPngColourTypeAndDepthBecomesRgb8) {
  TempDir dir;
  for (const CPngFixture& f : pngFixtures()) {
    const std::string what = "colour type " + std::to_string(f.colourType) + ", " + std::to_string(f.bitDepth) + " bits";
    // Named .jpg on purpose: the content decides.
    const std::string path = dir.file("photo.jpg");
    ASSERT_TRUE(writePng(path, 3, 2, f)) << what;
    CRgbImage photo;
    std::string error;
    ASSERT_TRUE(readPhoto(path, 3, 2, &photo, &error)) << what << ": " << error;
    EXPECT_EQ(photo.width, 3);
    EXPECT_EQ(photo.height, 2);
    EXPECT_EQ(photo.rgb, f.expected) << what;
  }
}

// A JPEG of `pixels` (in `format`) written by libturbojpeg.
std::string jpegBytes(const std::vector<uint8_t>& pixels, int w, int h, int format, int subsampling, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(tj, pixels.data(), w, 0, h, format, &out, &size, subsampling, quality, 0);
  std::string bytes = status == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Smooth content, as JPEG keeps it well.
CRgbImage smoothPhoto(int32_t w, int32_t h) {
  return makePhoto(w, h, [&](int x, int y, int k) { return 40 + (150 * x) / w + (50 * y) / h + 10 * k; });
}

TEST(ReadPhoto, ColourJpegWithinJpegLoss) {
  TempDir dir;
  const CRgbImage source = smoothPhoto(48, 32);
  for (int subsampling : {TJSAMP_444, TJSAMP_420}) {
    // Named .png on purpose: the content decides.
    const std::string path =
        dir.write("photo.png", jpegBytes(source.rgb, 48, 32, TJPF_RGB, subsampling, 100));
    CRgbImage photo;
    std::string error;
    ASSERT_TRUE(readPhoto(path, 48, 32, &photo, &error)) << error;
    ASSERT_EQ(photo.rgb.size(), source.rgb.size());
    int worst = 0;
    for (size_t i = 0; i < source.rgb.size(); ++i) worst = std::max(worst, std::abs(int(photo.rgb[i]) - int(source.rgb[i])));
    EXPECT_LE(worst, 4) << "subsampling " << subsampling;
  }
}

TEST(ReadPhoto, GreyJpegBecomesGreyRgb) {
  TempDir dir;
  std::vector<uint8_t> grey;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) grey.push_back(uint8_t(60 + 5 * x + 2 * y));
  const std::string path = dir.write("grey.jpg", jpegBytes(grey, 24, 16, TJPF_GRAY, TJSAMP_GRAY, 100));
  CRgbImage photo;
  std::string error;
  ASSERT_TRUE(readPhoto(path, 24, 16, &photo, &error)) << error;
  for (size_t p = 0; p < grey.size(); ++p) {
    EXPECT_EQ(photo.rgb[3 * p], photo.rgb[3 * p + 1]);
    EXPECT_EQ(photo.rgb[3 * p], photo.rgb[3 * p + 2]);
    EXPECT_LE(std::abs(int(photo.rgb[3 * p]) - int(grey[p])), 2) << "pixel " << p;
  }
}

// The file's bytes with `count` bytes from `at` replaced by `with`.
std::string patched(std::string bytes, size_t at, const std::string& with) {
  return bytes.replace(at, with.size(), with);
}

std::string pngBytes(int32_t w, int32_t h) {
  TempDir dir;
  CPngFixture f = pngFixtures()[0];
  f.data.assign(3 * size_t(w) * size_t(h), 128);
  writePng(dir.file("p.png"), w, h, f);
  return readFile(dir.file("p.png"));
}

// A PNG signature and an IHDR chunk of w x h, RGB8, with a right CRC and
// nothing after it.
std::string pngHeaderAlone(uint32_t w, uint32_t h) {
  std::string chunk = "IHDR";
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) chunk += char((v >> s) & 0xff);
  }
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\x00\x00\x00\x0d", 4) + chunk;
  for (int s = 24; s >= 0; s -= 8) out += char((crc >> s) & 0xff);
  return out;
}

// The JPEG with its frame header (SOF0) claiming w x h.
std::string jpegClaiming(std::string jpeg, int w, int h) {
  const size_t sof = jpeg.find("\xff\xc0", 2);
  if (sof == std::string::npos) return std::string();
  // FF C0, length (2), precision (1), height (2), width (2).
  jpeg[sof + 5] = char(h >> 8);
  jpeg[sof + 6] = char(h & 0xff);
  jpeg[sof + 7] = char(w >> 8);
  jpeg[sof + 8] = char(w & 0xff);
  return jpeg;
}

TEST(ReadPhoto, BadFilesFailInOneLine) {
  TempDir dir;
  // The camera's image is 64 x 48.
  const std::string png = pngBytes(64, 48);
  const std::string jpeg = jpegBytes(smoothPhoto(64, 48).rgb, 64, 48, TJPF_RGB, TJSAMP_420, 90);
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(jpeg.empty());
  std::vector<uint8_t> cmyk(64 * 48 * 4, 100);
  const std::string cmykJpeg = jpegBytes(cmyk, 64, 48, TJPF_CMYK, TJSAMP_444, 90);
  const size_t idat = png.find("IDAT");
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // the whole line after "PATH: ", or its start when it ends in "..."
  } cases[] = {
      {"empty.jpg", "", "neither a JPEG nor a PNG file"},
      {"text.png", "P6\n8 6\n255\n", "neither a JPEG nor a PNG file"},
      {"short.png", std::string("\x89PNG", 4), "neither a JPEG nor a PNG file"},
      {"small.png", pngBytes(4, 3), "the photo is 4 x 3, the camera's image 64 x 48"},
      {"large.png", pngBytes(65, 48), "the photo is 65 x 48, the camera's image 64 x 48"},
      {"small.jpg", jpegBytes(smoothPhoto(48, 64).rgb, 48, 64, TJPF_RGB, TJSAMP_420, 90),
       "the photo is 48 x 64, the camera's image 64 x 48"},
      // Headers that claim a huge image fail before anything is decoded.
      {"bomb.png", pngHeaderAlone(100000, 100000), "the photo is 100000 x 100000, the camera's image 64 x 48"},
      {"bomb.jpg", jpegClaiming(jpeg, 60000, 50000), "the photo is 60000 x 50000, the camera's image 64 x 48"},
      {"cmyk.jpg", cmykJpeg, "a CMYK JPEG; only colour and greyscale photos are read"},
      {"garbage.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x'), "not a readable PNG: ..."},
      {"header.png", pngHeaderAlone(64, 48), "not a readable PNG: ..."},
      {"truncated.png", png.substr(0, idat + 12), "not a readable PNG: ..."},
      {"crc.png", patched(png, idat + 6, "\x55\xaa"), "not a readable PNG: ..."},
      {"garbage.jpg", std::string("\xff\xd8\xff", 3) + std::string(40, 'x'), "not a readable JPEG: ..."},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), "not a readable JPEG: ..."},
      {"cut.jpg", jpeg.substr(0, jpeg.size() - 2), "not a readable JPEG: ..."},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    CRgbImage photo;
    photo.width = 1;
    photo.height = 1;
    photo.rgb = {4, 5, 6};
    std::string error;
    EXPECT_FALSE(readPhoto(path, 64, 48, &photo, &error)) << c.name;
    const std::string prefix = path + ": ";
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    const std::string line = error.substr(prefix.size());
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      const std::string start = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(line.compare(0, start.size(), start), 0) << c.name << ": " << error;
      EXPECT_GT(line.size(), start.size()) << c.name << ": the library's reason is missing";
    } else {
      EXPECT_EQ(line, c.error) << c.name;
    }
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(photo.rgb, (std::vector<uint8_t>{4, 5, 6})) << c.name;
  }
}

TEST(ReadPhoto, FilesThatCannotBeRead) {
  TempDir dir;
  CRgbImage photo;
  std::string error;
  EXPECT_FALSE(readPhoto(dir.file("missing.jpg"), 8, 6, &photo, &error));
  EXPECT_EQ(error, dir.file("missing.jpg") + ": cannot open: No such file or directory");
  EXPECT_FALSE(readPhoto(dir.path, 8, 6, &photo, &error));
  EXPECT_EQ(error, dir.path + ": cannot read: Is a directory");
}

TEST(ReadPhoto, AFileFarLargerThanAnyPhotoOfTheSizeIsNotReadWhole) {
  TempDir dir;
  const std::string path = dir.write("huge.png", pngBytes(1, 1));
  // Sparse: 80 MiB that take no room.
  ASSERT_EQ(::truncate(path.c_str(), off_t(80) << 20), 0);
  CRgbImage photo;
  std::string error;
  EXPECT_FALSE(readPhoto(path, 1, 1, &photo, &error));
  EXPECT_EQ(error, path + ": more than 67108888 bytes, too large for a photo of 1 x 1");
}

TEST(WritePreviewPng, StoredAndCompressedReadBackExactly) {
  TempDir dir;
  const CTextMap map({
      "..AAAB",
      ".AACBB",
      "AACCB.",
      "DDCC..",
  });
  CRgbImage picture;
  ASSERT_TRUE(drawPreview(map.ids.data(), map.width, map.height, 0, nullptr, &picture, nullptr));
  for (bool compress : {false, true}) {
    const std::string path = dir.file(compress ? "small.png" : "fast.png");
    std::string error;
    ASSERT_TRUE(writePreviewPng(path, picture, compress, &error)) << error;
    CRgbImage back;
    ASSERT_TRUE(readPhoto(path, map.width, map.height, &back, &error)) << error;
    EXPECT_EQ(back.rgb, picture.rgb) << (compress ? "compressed" : "stored");
  }
  EXPECT_LT(readFile(dir.file("small.png")).size(), readFile(dir.file("fast.png")).size());
}

TEST(WritePreviewPng, FailuresNameThePath) {
  TempDir dir;
  CRgbImage picture;
  picture.width = 2;
  picture.height = 1;
  picture.rgb = {1, 2, 3, 4, 5, 6};
  std::string error;
  const std::string missing = dir.file("no/such/dir/x.preview.png");
  EXPECT_FALSE(writePreviewPng(missing, picture, false, &error));
  EXPECT_EQ(error, missing + ": cannot create: No such file or directory");
  CRgbImage empty;
  const std::string path = dir.file("empty.png");
  EXPECT_FALSE(writePreviewPng(path, empty, false, &error));
  EXPECT_EQ(error.compare(0, path.size() + 24, path + ": cannot write the PNG: "), 0) << error;
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(writePreviewPng("/dev/full", picture, false, &error));
    EXPECT_EQ(error.compare(0, 19, "/dev/full: cannot w"), 0) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
