// facetrix-render starting itself again for heaps on huge pages: the
// tunables it asks for, when it starts again and when not (seen through a
// preloaded library that notes every start), and that a run started again
// writes the same maps and messages as one that is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Facetrix.h"
#include "HugeHeaps.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

TEST(HugeHeaps, TunablesAskedFor) {
  struct Case {
    const char* current;  // null: not set
    const char* asked;    // "": no change
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", ""},
      {"glibc.malloc.hugetlb=1", ""},
      {"glibc.malloc.arena_max=1:glibc.malloc.hugetlb=2", ""},
      {"glibc.malloc.hugetlb", ""},
      // Another tunable whose name starts the same is not this one.
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
      {"x.glibc.malloc.hugetlb=0", "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hugeHeapTunables(c.current), c.asked) << (c.current ? c.current : "(not set)");
  }
}

// What a run with the probe preloaded needs in its environment besides:
// under AddressSanitizer, its runtime must let the probe load first.
std::vector<std::string> probeEnvironment(const std::string& log, const char* tunables) {
  std::vector<std::string> environment = {
      "FACETRIX_EXEC_LOG=" + log, tunables ? std::string("GLIBC_TUNABLES=") + tunables : std::string("GLIBC_TUNABLES")};
#if defined(FACETRIX_SANITIZED)
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
#endif
  return environment;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST(HugeHeaps, RenderToolStartsAgainOnlyWhereItPays) {
  TempDir dir;
  const std::string ply = dir.file("torus mesh.ply");
  const CMesh torus = makeTorus(40, 30, false, 5);
  ASSERT_TRUE(torus.writePLY(ply.c_str()));
  const CFacetrix f = torusRecord(torus, 64, 48);
  std::string camera = std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  for (const auto& row : f.P) {
    for (double e : row) {
      char number[64];
      std::snprintf(number, sizeof number, "%.17g ", e);
      camera += number;
    }
  }
  const std::string cam0 = dir.write("view 0.txt", camera), cam1 = dir.write("view 1.txt", camera);
  // Where the tool's malloc is not glibc's own (a sanitizer's), or the
  // system gives no huge pages, it never starts again.
#if defined(FACETRIX_SANITIZED)
  const bool mayStartAgain = false;
#else
  const bool mayStartAgain = hugePagesOffered();
#endif
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // options before the mesh
    const char* tunables;            // GLIBC_TUNABLES given, null: unset
    std::vector<std::string> starts;  // GLIBC_TUNABLES as each start sees it ("-": unset)
  };
  const std::vector<Case> cases = {
      {"a view a worker", {}, nullptr, {"-", "glibc.malloc.hugetlb=1"}},
      {"the user's tunables kept", {}, "glibc.malloc.arena_max=4",
       {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"}},
      {"the user's choice", {}, "glibc.malloc.hugetlb=0", {"glibc.malloc.hugetlb=0"}},
      {"more views than workers", {"--threads", "1"}, nullptr, {"-"}},
  };
  std::vector<std::string> firstWarnings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.path + "/" + c.name;
    std::filesystem::create_directory(out);
    const std::string log = dir.file(std::string(c.name) + ".log");
    RunOptions options;
    options.setPreload = true;
    options.preload = FACETRIX_EXEC_PROBE;
    options.environment = probeEnvironment(log, c.tunables);
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--far", "4.5", "--format", "npy", "--out-dir", out, ply, cam0, cam1});
    const Outcome r = runChild(FACETRIX_RENDER_EXE, dir, args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = c.starts;
    if (!mayStartAgain) expected.resize(1);
    EXPECT_EQ(linesOf(readFile(log)), expected);
    // Every start renders the same maps and says the same.
    EXPECT_EQ(readFile(out + "/view 0.npy"), readFile(dir.path + "/" + cases[0].name + "/view 0.npy"));
    EXPECT_EQ(readFile(out + "/view 1.npy"), readFile(out + "/view 0.npy"));
    // The views' workers write their warnings in whichever order they
    // finish: the same lines, in any order.
    std::vector<std::string> warnings = linesOf(r.err);
    std::sort(warnings.begin(), warnings.end());
    if (firstWarnings.empty()) firstWarnings = warnings;
    EXPECT_EQ(warnings, firstWarnings);
  }
  // The views' warnings (the torus reaches past --far) came once each.
  ASSERT_EQ(firstWarnings.size(), 2u);
  EXPECT_NE(firstWarnings[0].find("outside the depth range"), std::string::npos) << firstWarnings[0];
  // A command line that does not hold fails before any start again.
  const std::string log = dir.file("usage.log");
  RunOptions options;
  options.setPreload = true;
  options.preload = FACETRIX_EXEC_PROBE;
  options.environment = probeEnvironment(log, nullptr);
  const Outcome r =
      runChild(FACETRIX_RENDER_EXE, dir, {"--format", "npy", "--depth", "--compress", ply, cam0}, options);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
  EXPECT_EQ(linesOf(readFile(log)), std::vector<std::string>{"-"});
}

}  // namespace
