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
  # The install and package tests render the manual page and build the
  # Debian package (dpkg-shlibdeps and file compute its dependencies).
  required+=(groff-base dpkg-dev file)
  # The mesh readers' tests compare them with CGAL's reader and read the
  # real files of assimp's test models.
  required+=(libcgal-dev assimp-testmodels)
  # facetrix-render writes MAT-files and PNGs and parses options with
  # CLI11; NumPy (and Octave) read its files back in the tests, SciPy its
  # visibility tables; zlib gives the tables' CRC-32.
  required+=(libcli11-dev libmatio-dev libspng-dev zlib1g-dev python3-numpy python3-scipy)
  # Its preview pictures lay the map over the view's photo, read as JPEG
  # through libjpeg-turbo.
  required+=(libturbojpeg0-dev)
  # The tools' shell completions are tested in bash with bash-completion's
  # helpers.
  required+=(bash-completion)
  # The Python module (pybind11, Debian's python3 and pytest; libgl1 is the
  # system libGL.so.1 its isolation is tested against) and the MEX function
  # for Octave (mkoctfile, from liboctave-dev).
  required+=(pybind11-dev python3-dev python3-pytest libgl1)
  optional+=(liboctave-dev)
  # Cameras from COLMAP models and NeRF transforms.json: JSON through
  # nlohmann-json; COLMAP itself converts the test models (tests skip without).
  required+=(nlohmann-json3-dev)
  optional+=(colmap)
  # GNU Octave runs the printed script and assimp reads a written mesh in
  # two tests, which skip without them.
  optional+=(octave gnuplot-nox fonts-freefont-otf assimp-utils)
  # The benchmark is built (not run) alongside when Google Benchmark is there.
  optional+=(libbenchmark-dev)
fi

source tools/packages.sh
if [ "$(id -u)" = 0 ]; then
  mapfile -t absent < <(missing_packages "${required[@]}" "${optional[@]}")
  install_packages "${absent[@]}"
else
  need_packages facetrix "${required[@]}"
  mapfile -t want < <(missing_packages "${optional[@]}")
  if [ ${#want[@]} -gt 0 ]; then
    echo "note: without ${want[*]} the Octave and assimp tests skip and the benchmark is not built; to have them:" >&2
    echo "  sudo apt-get install --no-install-recommends ${want[*]}" >&2
  fi
fi

# The example needs no test framework; the tests are switched on explicitly.
tests=OFF
[ "$mode" = test ] && tests=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DFACETRIX_BUILD_TESTS=$tests > /dev/null
if [ "$mode" = example ]; then
  cmake --build build -j "$(nproc)" --target facetrix >&2
  ./build/facetrix examples/cube.ply examples/cube-camera.txt
else
  cmake --build build -j "$(nproc)" >&2
  ctest --test-dir build --output-on-failure -j "$(nproc)"
fi
