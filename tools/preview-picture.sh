#!/usr/bin/env bash
# Remakes docs/preview-cube.png: the picture `facetrix-render --preview`
# writes for a view of the bundled cube (its faces, edges and vertices drawn
# wide enough to see), compressed for the page that shows it.
#
#   bash tools/preview-picture.sh
#
# Needs a build with facetrix-render (bash tools/setup.sh test) and
# Python's zlib, which recompresses the stored picture losslessly.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/facetrix-render ] || { echo "build facetrix-render first: bash tools/setup.sh test" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 640 x 480, focal length 800 pixels, the cube's example camera moved back.
printf '640 480\n800 0 319.5 0\n0 800 239.5 0\n0 0 1 0\n' > "$work/cube.txt"
build/facetrix-render --quiet --preview --format none --line-width 3 --point-size 7 --out-dir "$work" \
  examples/cube.ply "$work/cube.txt"
# The tool stores its pictures uncompressed (fast to write); the page's copy
# gets the same pixels in one deflate stream at zlib's best level.
python3 - "$work/cube.preview.png" docs/preview-cube.png <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
chunks, at = [], 8
while at < len(data):
    n, kind = struct.unpack('>I4s', data[at:at + 8])
    chunks.append((kind, data[at + 8:at + 8 + n]))
    at += 12 + n
ihdr = next(body for kind, body in chunks if kind == b'IHDR')
raw = zlib.decompress(b''.join(body for kind, body in chunks if kind == b'IDAT'))
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
open(sys.argv[2], 'wb').write(png)
PY
echo "wrote docs/preview-cube.png" >&2
