// libfacetrix-gl.so, loaded as the bindings load it, draws exactly what the
// library draws, hands failures back instead of printing them, and refuses
// to load from a wrong path.

#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Facetrix.h"
#include "GlRenderer.h"
#include "MeshGenerator.h"

namespace {

// The first call loads the module and later calls reuse the same renderer, because both locals are
// static. A failed load stays in `ok`, so later tests that call this fail on the check below too,
// though the loader's own message appears once.
CGlRenderer& loaded() {
  static CGlRenderer renderer;
  static bool ok = [] {
    std::string error;
    const bool done = renderer.load(FACETRIX_GL_MODULE, &error);
    EXPECT_TRUE(done) << error;
    return done;
  }();
  EXPECT_TRUE(ok);
  return renderer;
}

TEST(GlModule, DrawsWhatTheLibraryDraws) {
  CGlRenderer& renderer = loaded();
  const CMesh mesh = makeTorus(40, 60, false, 3);
  for (int level : {0, 1}) {
    CFacetrix f = torusRecord(mesh, 160, 120);
    f.level = level;
    f.lineWidth = 2;
    f.pointSize = 3;
    std::unique_ptr<uint32_t[]> direct(f.render());
    ASSERT_TRUE(direct);
    std::string error;
    uint32_t* ids = renderer.render(f, &error);
    ASSERT_NE(ids, nullptr) << error;
    // A 160 by 120 image makes this 76,800 bytes. Widening the width to size_t first keeps the
    // product out of int arithmetic.
    EXPECT_EQ(std::memcmp(ids, direct.get(), size_t(f.width) * f.height * 4), 0) << "level " << level;
    // The module handed out this buffer, so it goes back through the renderer, while `direct`
    // frees its own with delete[].
    renderer.release(ids);
  }
}

TEST(GlModule, RenderMapsGivesWhatTheLibraryGives) {
  CGlRenderer& renderer = loaded();
  const CMesh mesh = makeTorus(40, 60, false, 3);
  for (int level : {0, 1}) {
    for (bool withDepth : {false, true}) {
      CFacetrix f = torusRecord(mesh, 160, 120);
      f.level = level;
      f.pointSize = 3;
      CRenderMaps direct;
      ASSERT_TRUE(f.renderMaps(withDepth, &direct));
      std::string error;
      uint32_t* ids = nullptr;
      float* depth = nullptr;
      ASSERT_TRUE(renderer.renderMaps(f, withDepth, &ids, &depth, &error)) << error;
      const size_t n = size_t(f.width) * f.height;
      EXPECT_EQ(std::memcmp(ids, direct.ids.get(), n * 4), 0) << "level " << level;
      // Depth must be null exactly when it was not asked for. ASSERT stops on a mismatch, so the
      // comparison below is not given a null pointer.
      ASSERT_EQ(depth != nullptr, withDepth);
      // Bit for bit, NaN included.
      if (withDepth) {
        EXPECT_EQ(std::memcmp(depth, direct.depth.get(), n * 4), 0) << "level " << level;
      }
      renderer.release(ids);
      // Without depth this passes null, so the call has to accept that.
      renderer.releaseDepth(depth);
    }
  }
}

TEST(GlModule, RenderMapsHandsBackTheFailureMessage) {
  CGlRenderer& renderer = loaded();
  const CMesh mesh = makeTorus(4, 6, true, 0);
  CFacetrix f = torusRecord(mesh, 8, 8);
  f.level = 31;
  testing::internal::CaptureStderr();
  std::string error;
  // Both pointers start at a non-null address that serves as a marker, so finding null afterwards
  // shows that the failing call cleared them.
  uint32_t* ids = reinterpret_cast<uint32_t*>(&f);
  float* depth = reinterpret_cast<float*>(&f);
  EXPECT_FALSE(renderer.renderMaps(f, true, &ids, &depth, &error));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(depth, nullptr);
  EXPECT_EQ(error, "render failed!: level must be from 0 to 30: 31");
}

TEST(GlModule, HandsBackTheFailureMessage) {
  CGlRenderer& renderer = loaded();
  const CMesh mesh = makeTorus(4, 6, true, 0);
  CFacetrix f = torusRecord(mesh, 8, 8);
  int32_t width = 0, height = 0;
  ASSERT_TRUE(renderer.largestImageSize(&width, &height));
  EXPECT_GT(width, 0);
  f.width = width + 1;
  testing::internal::CaptureStderr();
  std::string error;
  EXPECT_EQ(renderer.render(f, &error), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error, "render failed!: image larger than the library can draw: " + std::to_string(width + 1) + " 8 exceeds " +
                       std::to_string(width) + " " + std::to_string(height));
  // With the width legal again, the level is what is left to refuse. `error` still holds the
  // message from above, so the exact match below also shows that a failure replaces the text
  // rather than appending to it.
  f.width = 8;
  f.level = 31;
  EXPECT_EQ(renderer.render(f, &error), nullptr);
  EXPECT_EQ(error, "render failed!: level must be from 0 to 30: 31");
}

TEST(GlModule, EachThreadGetsItsOwnFailure) {
  CGlRenderer& renderer = loaded();
  const CMesh mesh = makeTorus(4, 6, true, 0);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CFacetrix f = torusRecord(mesh, 8, 8);
      // Levels 31 to 38 give each thread a message of its own, so text that leaked from another
      // thread would show.
      f.level = 31 + t;
      for (int n = 0; n < 200; ++n) {
        std::string error;
        if (renderer.render(f, &error) != nullptr) error = "rendered";
        // The first round stores its message and later rounds append only a different one. Two
        // hundred equal failures therefore leave a single message, and one stray text makes the
        // comparison after the joins fail.
        if (n == 0 || error != errors[t]) errors[t] += error;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(errors[t], "render failed!: level must be from 0 to 30: " + std::to_string(31 + t));
  }
}

// The module is loaded with dlopen, where thread-local variables live in
// dynamic TLS blocks, which LeakSanitizer can misread and crash on.
TEST(GlModule, HoldsNoThreadLocalStorage) {
  loaded();
  struct Found {
    bool module = false;
    bool tls = false;
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Found* found = static_cast<Found*>(data);
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // The suffix has 17 characters. The length test comes first because `name.size() - 17`
        // would wrap around for a shorter name. Returning 0 moves on to the next loaded object,
        // and a non-zero value ends the walk.
        if (name.size() < 17 || name.compare(name.size() - 17, 17, "libfacetrix-gl.so") != 0) return 0;
        found->module = true;
        for (int n = 0; n < info->dlpi_phnum; ++n) {
          if (info->dlpi_phdr[n].p_type == PT_TLS) found->tls = true;
        }
        return 1;
      },
      &found);
  // Without this check the next one would pass even if the walk had not come across the module at
  // all.
  EXPECT_TRUE(found.module);
  EXPECT_FALSE(found.tls);
}

TEST(GlModule, LoadFailsWithOneLine) {
  CGlRenderer renderer;
  std::string error;
  EXPECT_FALSE(renderer.load("/nonexistent/libfacetrix-gl.so", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_EQ(renderer.renderEntry, nullptr);
}

TEST(GlModule, PathBesideNamesTheFolderOfTheCode) {
  // The address of `loaded` lies in the test's own code, so the result must be an absolute path in
  // the folder of that code.
  const std::string path = pathBeside(reinterpret_cast<const void*>(&loaded), "x.so");
  EXPECT_EQ(path.substr(path.size() - 5), "/x.so");
  EXPECT_EQ(path[0], '/');
}

}  // namespace
