"""facetrix: ID maps of polygon meshes seen by a pinhole camera.

Every pixel of an ID map holds the number of the face, edge or vertex seen
there, as facetrix(1) and facetrix-render(1) compute it:

    0                 background
    1 ... F           face i (row i of the faces) has ID i + 1
    F + 1 ... F + E   edge j has ID F + j + 1
    F + E + 1 ...     vertex k has ID F + E + k + 1

IDs are 24 bits wide: with more than 16,777,215 primitives they repeat.

    import numpy as np, facetrix
    mesh = facetrix.Mesh(vertices, faces)          # (V, 3) float32, (F, k) ints
    P, width, height = facetrix.read_camera("cam.txt")
    ids = facetrix.render(mesh, P, width, height)  # (height, width) uint32

Mesh, read_mesh, read_camera, render and largest_image_size have their own
help. Errors raise ValueError (bad arguments) or RuntimeError (files,
drawing) with one line of the form "facetrix.render failed!: why".
"""

from ._facetrix import Mesh, largest_image_size, read_camera, read_mesh, render

__all__ = ["Mesh", "read_mesh", "read_camera", "render", "largest_image_size"]
__version__ = "@PROJECT_VERSION@"
