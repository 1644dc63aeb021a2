#!/usr/bin/python3
"""The ID map of a mesh held in NumPy arrays, from Python, and of the bundled
cube read from its file. Run from the repository after building:

    PYTHONPATH=build/python python3 examples/render_arrays.py

(with an installed facetrix, PYTHONPATH is the site-packages folder under
the prefix, or nothing under /usr and /usr/local)."""

import os

import numpy as np

import facetrix

here = os.path.dirname(os.path.abspath(__file__))

# A 4 x 3 grid of quads at depth 5 to 6, tilted, as arrays: vertex (i, j)
# is row 5 * j + i; each quad's corners run counter-clockwise on screen.
i, j = np.meshgrid(np.arange(5), np.arange(4))
vertices = np.stack([i - 2.0, j - 1.5, 5 + 0.25 * j], axis=-1).reshape(-1, 3).astype(np.float32)
quads = [[5 * b + a, 5 * (b + 1) + a, 5 * (b + 1) + a + 1, 5 * b + a + 1] for b in range(3) for a in range(4)]
edges = np.array([[0, 4], [15, 19]])  # along the top and bottom rows
mesh = facetrix.Mesh(vertices, np.array(quads), edges=edges)

P = np.array([[20.0, 0, 31.5, 0], [0, 20.0, 23.5, 0], [0, 0, 1, 0]])
ids = facetrix.render(mesh, P, 64, 48)
F, E = len(quads), len(edges)
print(mesh)
print("faces seen:", np.unique(ids[(ids >= 1) & (ids <= F)]).tolist())
print("edge pixels:", int(((ids > F) & (ids <= F + E)).sum()), " vertex pixels:", int((ids > F + E).sum()))

# The bundled example, as facetrix prints it.
cube = facetrix.read_mesh(os.path.join(here, "cube.ply"))
P, width, height = facetrix.read_camera(os.path.join(here, "cube-camera.txt"))
ids, depth = facetrix.render(cube, P, width, height, depth=True)  # depth: float32, NaN on the background
print(cube, "->", ids.shape, ids.dtype, "largest ID", int(ids.max()),
      " depth %.3f to %.3f" % (np.nanmin(depth), np.nanmax(depth)))
