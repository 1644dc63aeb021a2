#!/usr/bin/env bash
# Builds facetrix with its benchmark and runs it: readPLY against an
# ifstream reader, the script output against cout, render() alone and whole
# runs, on generated meshes of up to 3.3 million faces (cached in
# build/bench/bench-data; about a minute on a fast machine). Extra arguments
# go to Google Benchmark, e.g. --benchmark_filter=ReadPLY.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in g++ make cmake pkg-config libosmesa6-dev libbenchmark-dev; do
  dpkg-query -W -f='${Status}\n' "$p" 2> /dev/null | grep -q '^install ok installed$' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null
  else
    echo "the benchmark needs Debian packages; run:" >&2
    echo "  sudo apt-get install --no-install-recommends ${need[*]}" >&2
    exit 1
  fi
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target facetrix facetrix_bench >&2
./build/bench/facetrix_bench "$@"
