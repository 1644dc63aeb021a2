#!/usr/bin/env bash
# Builds facetrix with its benchmark and runs it: readPLY against an
# ifstream reader, the script output against cout, render() alone and whole
# runs, on generated meshes of up to 3.3 million faces (cached in
# build/bench/bench-data; about a minute on a fast machine), and readPLY
# of 30 million faces (a 1.1 GB file, generated once in about a minute). Extra arguments
# go to Google Benchmark, e.g. --benchmark_filter=ReadPLY.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
need_packages "the benchmark" g++ make cmake pkg-config libosmesa6-dev libbenchmark-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target facetrix_bench >&2
./build/bench/facetrix_bench "$@"
