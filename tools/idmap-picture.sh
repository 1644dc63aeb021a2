#!/usr/bin/env bash
# Remakes docs/idmap-wuson.png: the ID map that facetrix prints for a real
# mesh (assimp's WusonOBJ.obj, converted with facetrix-convert), drawn by
# GNU Octave from facetrix's own script (which defines `result`) with
# imwrite. Every visible primitive gets a colour of its own (IDs shuffled
# over a hue wheel, so that neighbouring faces differ), background black.
#
#   bash tools/idmap-picture.sh
#
# Needs a build with facetrix-convert (bash tools/setup.sh test) and the
# Debian packages assimp-testmodels and octave.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
need_packages "the picture" assimp-testmodels octave
[ -x build/facetrix-convert ] || { echo "build facetrix-convert first: bash tools/setup.sh test" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/facetrix-convert /usr/share/assimp/models/OBJ/WusonOBJ.obj "$work/wuson.ply"
# 640 x 480, seen from +x at a distance of 5, focal length 900 pixels.
printf '640 480\n-319.5 0 -900 1597.5\n-239.5 -900 0 1872.5\n-1 0 0 5\n' > "$work/camera.txt"
build/facetrix "$work/wuson.ply" "$work/camera.txt" > "$work/idmap.m"
# The script's display lines need a figure window; only its matrix is used.
sed -n '/^result = \[/,/^\];/p' "$work/idmap.m" > "$work/matrix.m"
octave --no-gui --quiet --no-window-system --eval "
  source('$work/matrix.m');
  ids = unique(result(result > 0));
  rand('seed', 1);
  colours = hsv(numel(ids))(randperm(numel(ids)), :);
  [~, index] = ismember(result, ids);
  imwrite(uint16(index), [0 0 0; colours], 'docs/idmap-wuson.png');
  printf('%d primitives visible\\n', numel(ids));
" >&2
echo "wrote docs/idmap-wuson.png" >&2
