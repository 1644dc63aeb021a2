"""Run by the install and package tests with PYTHONPATH naming the installed
site-packages folder: the package imported must be the installed one, and
its ID and depth maps of the example must be the installed facetrix-render's,
byte for byte. Arguments: the site-packages folder, facetrix-render, the examples
folder, a scratch folder."""

import io
import os
import subprocess
import sys

import numpy as np

import facetrix

site, render, examples, work = sys.argv[1:5]
where = os.path.realpath(facetrix.__file__)
if not where.startswith(os.path.realpath(site) + os.sep):
    sys.exit(f"imported facetrix from {where}, not from {site}")
mesh = facetrix.read_mesh(os.path.join(examples, "cube.ply"))
camera = os.path.join(examples, "cube-camera.txt")
ids, depth = facetrix.render(mesh, *facetrix.read_camera(camera), depth=True)
subprocess.run([render, "--format", "npy", "--depth", "--quiet", "--out-dir", work, os.path.join(examples, "cube.ply"),
                camera], check=True)
for name, array in (("cube-camera.npy", ids), ("cube-camera.depth.npy", depth)):
    buffer = io.BytesIO()
    np.save(buffer, array)
    with open(os.path.join(work, name), "rb") as written:
        if buffer.getvalue() != written.read():
            sys.exit(f"the installed module's {name} differs from the installed facetrix-render's")
print("python ok")
