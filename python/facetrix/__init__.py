"""facetrix: ID maps of polygon meshes seen by a pinhole camera.

Every pixel of an ID map holds the number of the face, edge or vertex seen
there, as facetrix(1) and facetrix-render(1) compute it:

    0                 background
    1 ... F           face i (row i of the faces) has ID i + 1
    F + 1 ... F + E   edge j has ID F + j + 1
    F + E + 1 ...     vertex k has ID F + E + k + 1

render() gives every ID exactly (up to 2^32 - 1), as facetrix-render does;
render(..., exact_ids=False) gives the 24 bits of facetrix's script, which
repeat past 16,777,215 primitives.

    import numpy as np, facetrix
    mesh = facetrix.Mesh(vertices, faces)          # (V, 3) float32, (F, k) ints
    P, width, height = facetrix.read_camera("cam.txt")
    ids = facetrix.render(mesh, P, width, height)  # (height, width) uint32
    ids, depth = facetrix.render(mesh, P, width, height, depth=True)

    for cam in facetrix.read_cameras("sparse/0"):  # or "transforms.json"
        near, far = facetrix.depth_range(mesh, cam.P)
        ids = facetrix.render(mesh, cam.P, cam.width, cam.height, near=near, far=far)

Mesh, read_mesh, read_camera, read_cameras, depth_range, render and
largest_image_size have their own help. Errors raise ValueError (bad
arguments) or RuntimeError (files, drawing) with one line of the form
"facetrix.render failed!: why".
"""

import collections as _collections
import warnings as _warnings

from ._facetrix import Mesh, depth_range, largest_image_size, read_camera, read_mesh, render
from ._facetrix import _read_cameras

Camera = _collections.namedtuple("Camera", ["name", "stem", "P", "width", "height"])
Camera.__doc__ = """One image of a camera model as a facetrix camera.

name    the image's name in the model (COLMAP's NAME, NeRF's file_path)
stem    the name facetrix-render and facetrix-cameras give its files
        (no extension, folders joined by '_': "left/0001.jpg" -> "left_0001")
P       (3, 4) float64 camera matrix in facetrix's convention
width   the image size in pixels
height
"""


def read_cameras(path, ignore_distortion=False):
    """read_cameras(path, ignore_distortion=False) -> [Camera, ...]

    The images of a COLMAP sparse model folder (binary or text) or a
    NeRF-style transforms.json as facetrix cameras, in the order
    facetrix-render renders them (COLMAP: image id; NeRF: file order), with
    the same P, width and height that facetrix-cameras writes to each
    camera file. Cameras with non-zero distortion are refused unless
    ignore_distortion=True, which keeps their pinhole part and warns once
    (UserWarning). Raises RuntimeError with a one-line message when the
    model cannot be read.

    Model cameras have arbitrary units: pass depth_range(mesh, camera.P) as
    render()'s near and far to clip as facetrix-render does.
    """
    cameras, note = _read_cameras(path, ignore_distortion)
    if note:
        _warnings.warn(note, stacklevel=2)
    return [Camera(*camera) for camera in cameras]


__all__ = ["Mesh", "Camera", "read_mesh", "read_camera", "read_cameras", "depth_range", "render",
           "largest_image_size"]
__version__ = "@PROJECT_VERSION@"
