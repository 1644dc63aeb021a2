#!/usr/bin/env bash
# The checks beyond the test suite, as CI runs them:
#   1. the whole test suite built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (build-asan/);
#   2. each libFuzzer target for FUZZ_SECONDS (default 60) seconds, starting
#      from its corpus in fuzz/corpus/ (build-fuzz/; a failing input is left
#      in build-fuzz/artifacts/);
#   3. facetrix on the bundled example under valgrind.
# Any sanitizer report, crash, leak in facetrix's own code or valgrind
# error fails the run. Missing Debian packages are installed when run as
# root; otherwise the apt-get line to run is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source tools/packages.sh
need_packages "the checks" g++ clang libclang-rt-14-dev valgrind make cmake pkg-config libosmesa6-dev libgtest-dev \
  libcgal-dev assimp-testmodels groff-base dpkg-dev file nlohmann-json3-dev

# Reports abort the run; leaks inside the off-screen library are suppressed
# (see the file for why), nothing else is.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0

echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFACETRIX_SANITIZE=ON \
  -DFACETRIX_BUILD_BENCH=OFF > /dev/null
cmake --build build-asan -j "$(nproc)" > /dev/null
# The install and package tests build other programs against the installed
# library or package without the sanitizer runtime, so they run in the
# ordinary build only.
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -E 'Library\.InstallAndConsume|Package\.'

echo "== fuzzing, ${FUZZ_SECONDS:-60} s a target"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFACETRIX_FUZZ=ON -DFACETRIX_BUILD_TESTS=OFF -DFACETRIX_BUILD_BENCH=OFF > /dev/null
cmake --build build-fuzz -j "$(nproc)" > /dev/null
mkdir -p build-fuzz/artifacts
for target in readply camera render ply obj off stl colmap nerf lens parallel_read; do
  found=build-fuzz/found-$target  # new inputs go here, not into the corpus in the repository
  rm -rf "$found"
  mkdir -p "$found"
  if ! build-fuzz/fuzz/fuzz_$target "$found" fuzz/corpus/$target \
    -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/$target- > build-fuzz/fuzz-$target.log 2>&1; then
    tail -n 60 build-fuzz/fuzz-$target.log
    echo "fuzz_$target failed; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' build-fuzz/fuzz-$target.log |
    sed "s/^/fuzz_$target: /"
done

echo "== valgrind on the bundled example"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target facetrix > /dev/null
valgrind -q --error-exitcode=1 --suppressions=tools/sanitizers/valgrind.supp build/facetrix examples/cube.ply examples/cube-camera.txt > /dev/null
echo "valgrind: no errors"
