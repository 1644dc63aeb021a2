#!/usr/bin/env bash
# Builds facetrix on Debian 12 and then either runs it on the bundled example
# or runs the whole test suite:
#
#   bash tools/setup.sh example
#   bash tools/setup.sh test
#
# Missing Debian packages are installed when run as root; otherwise the one
# apt-get line to run is printed.
set -euo pipefail

mode=${1:-}
case "$mode" in
  example | test) ;;
  *)
    echo "usage: bash tools/setup.sh example|test" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."

required=(g++ make cmake pkg-config libosmesa6-dev)
optional=()
if [ "$mode" = test ]; then
  required+=(libgtest-dev)
  # GNU Octave runs the printed script and assimp reads a written mesh in
  # two tests, which skip without them.
  optional+=(octave gnuplot-nox fonts-freefont-otf assimp-utils)
fi

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2> /dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}
mapfile -t need < <(missing "${required[@]}")
mapfile -t want < <(missing "${optional[@]}")

if [ ${#need[@]} -gt 0 ] || [ ${#want[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${need[@]}" "${want[@]}" > /dev/null
  elif [ ${#need[@]} -gt 0 ]; then
    echo "facetrix needs Debian packages; run:" >&2
    echo "  sudo apt-get install --no-install-recommends ${need[*]} ${want[*]}" >&2
    exit 1
  else
    echo "note: without ${want[*]} the Octave or assimp test is skipped; to run them:" >&2
    echo "  sudo apt-get install --no-install-recommends ${want[*]}" >&2
  fi
fi

tests=OFF
[ "$mode" = test ] && tests=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DFACETRIX_BUILD_TESTS=$tests > /dev/null
cmake --build build -j "$(nproc)" >&2

if [ "$mode" = example ]; then
  ./build/facetrix examples/cube.ply examples/cube-camera.txt
else
  ctest --test-dir build --output-on-failure -j "$(nproc)"
fi
