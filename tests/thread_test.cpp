// render() in several threads at once, each thread with its own record over
// one shared mesh: every map equals the one a single thread renders.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Facetrix.h"
#include "Mesh.h"
#include "MeshGenerator.h"

namespace {

TEST(Threads, ConcurrentRendersMatchTheSingleThreadedMaps) {
  const CMesh mesh = makeTorus(120, 100, true, 10);
  // Four views of different sizes, from different sides.
  std::vector<CFacetrix> views;
  const int sizes[4][2] = {{160, 120}, {97, 61}, {200, 150}, {64, 64}};
  for (int v = 0; v < 4; ++v) {
    CFacetrix f = torusRecord(mesh, sizes[v][0], sizes[v][1]);
    f.P[0][3] = 0.3 * f.P[0][0] * (v - 1.5);  // shift the camera sideways
    f.level = v % 2;
    views.push_back(f);
  }
  std::vector<std::unique_ptr<uint32_t[]>> expected;
  for (const CFacetrix& f : views) {
    expected.emplace_back(f.render());
    ASSERT_TRUE(expected.back());
  }

  const int threads = 8, rendersEach = 6;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int m = 0; m < rendersEach; ++m) {
        const size_t v = size_t(t + m) % views.size();
        const CFacetrix f = views[v];  // the thread's own record
        std::unique_ptr<uint32_t[]> ids(f.render());
        if (!ids) {
          ++failed;
          continue;
        }
        const size_t bytes = size_t(f.width) * size_t(f.height) * sizeof(uint32_t);
        wrong += std::memcmp(ids.get(), expected[v].get(), bytes) != 0;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << threads * rendersEach << " renders";
}

}  // namespace
