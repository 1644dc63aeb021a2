// The parts of a view in worker processes: each forked child copies its
// band of rows into the shared maps and says it is done; exactly one, the
// last, gets the whole maps, and only when no part failed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ViewParts.h"

namespace {

constexpr int32_t kWidth = 37, kHeight = 23;

// What a child says by its exit status.
enum Said { kNotLast = 0, kLastWhole = 1, kLastWrong = 2, kFailedSelf = 3 };

// The whole map of the view and its depth map: ID and depth from the pixel.
uint32_t idAt(size_t p) { return uint32_t(p * 2654435761u) | 1u; }
float depthAt(size_t p) { return float(p) * 0.25f; }

// In a child: part `part` of the rows `cut`, failing instead when `fails`.
int runPart(CViewParts& shared, const std::vector<int32_t>& cut, int part, bool withDepth, bool fails) {
  const size_t pixels = size_t(kWidth) * kHeight;
  if (fails) {
    bool anyFailed = false;
    shared.done(true, &anyFailed);  // last or not, it has no maps to write
    return kNotLast;
  }
  // The part's own maps hold its rows; the others hold what a band render
  // leaves there (0 and NaN), which must not reach the shared maps.
  std::vector<uint32_t> ids(pixels, 0);
  std::vector<float> depth(pixels, std::nanf(""));
  for (size_t p = size_t(cut[part]) * kWidth; p < size_t(cut[part + 1]) * kWidth; ++p) {
    ids[p] = idAt(p);
    depth[p] = depthAt(p);
  }
  std::string why;
  if (!shared.addPart(ids.data(), withDepth ? depth.data() : nullptr, withDepth, kWidth, kHeight, cut[part],
                      cut[part + 1] - cut[part], &why)) {
    return why.empty() ? kNotLast : kFailedSelf;
  }
  for (size_t p = 0; p < pixels; ++p) {
    if (shared.ids[p] != idAt(p) || (withDepth && shared.depth[p] != depthAt(p))) return kLastWrong;
  }
  if (!withDepth && shared.depth != nullptr) return kLastWrong;
  shared.release();
  return kLastWhole;
}

TEST(ViewParts, OnlyTheLastPartGetsTheWholeMapsAndOnlyWhenNoneFailed) {
  struct Case {
    std::vector<int32_t> cut;
    bool withDepth;
    int failing;  // the part that fails, or -1
  };
  const Case cases[] = {
      {{0, 8, 15, kHeight}, false, -1},
      {{0, 8, 15, kHeight}, true, -1},
      {{0, 0, 20, kHeight}, true, -1},  // an empty band
      {{0, 1, kHeight}, false, -1},
      {{0, 8, 15, kHeight}, true, 1},
      {{0, 8, 15, kHeight}, false, 2},
  };
  for (const Case& c : cases) {
    const int parts = int(c.cut.size()) - 1;
    CViewParts shared;
    std::string why;
    ASSERT_TRUE(shared.create(parts, &why)) << why;
    std::vector<pid_t> children;
    for (int part = 0; part < parts; ++part) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) ::_exit(runPart(shared, c.cut, part, c.withDepth, part == c.failing));
      children.push_back(pid);
    }
    int last = 0, wrong = 0, failedSelf = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      last += WEXITSTATUS(status) == kLastWhole;
      wrong += WEXITSTATUS(status) == kLastWrong;
      failedSelf += WEXITSTATUS(status) == kFailedSelf;
    }
    const std::string name = std::to_string(parts) + " parts, failing " + std::to_string(c.failing) +
                             (c.withDepth ? ", with depth" : "");
    EXPECT_EQ(last, c.failing < 0 ? 1 : 0) << name;
    EXPECT_EQ(wrong, 0) << name;
    EXPECT_EQ(failedSelf, 0) << name;
  }
}

}  // namespace
