"""facetrix: ID maps of polygon meshes seen by a camera, pinhole or with
lens distortion.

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
        ids = facetrix.render(mesh, cam)           # the photo's own map, lens and all

Mesh, Camera, read_mesh, read_camera, read_cameras, depth_range, render and
largest_image_size have their own help. Errors raise ValueError (bad
arguments) or RuntimeError (files, drawing) with one line of the form
"facetrix.render failed!: why".
"""

import warnings as _warnings

from ._facetrix import Mesh, depth_range, largest_image_size, read_camera, read_mesh
from ._facetrix import _camera, _read_cameras, _render, _render_camera

_FIELDS = ("name", "stem", "P", "width", "height", "model", "params", "R", "t", "distorted")


class Camera:
    """One camera of a model: its image, its lens and its pose.

    Camera(model, width, height, params, R, t, name="")

    name       the image's name in the model (COLMAP's NAME, NeRF's file_path)
    stem       the name facetrix-render and facetrix-cameras give its files
               (no extension, folders joined by '_': "left/0001.jpg" -> "left_0001")
    P          (3, 4) float64 camera matrix in facetrix's convention: the
               pinhole part of the camera (focal lengths, principal point, pose)
    width      the image size in pixels
    height
    model      COLMAP's name of the lens model: "PINHOLE", "SIMPLE_RADIAL",
               "OPENCV", "OPENCV_FISHEYE", ...; nerfstudio's cameras are
               "OPENCV" (with ten params when k3 or k4 is set: fx fy cx cy
               k1 k2 k3 k4 p1 p2, k3 and k4 the r^6 and r^8 terms)
    params     the model's parameters, a tuple in COLMAP's order for it
               ("SIMPLE_RADIAL": f cx cy k), pixel positions with the centre
               of the top-left pixel at (0.5, 0.5)
    R, t       the pose, (3, 3) and (3,) float64: a world point X is at
               R X + t in the camera's frame (x right, y down, looking down +z)
    distorted  whether render() draws the lens: True for a camera with
               non-zero distortion or a fisheye lens, False for a pinhole
               camera and for cameras read with ignore_distortion=True,
               which render by P alone

    read_cameras() makes them; Camera(...) makes one from a lens model's
    parameters and a pose (name defaults to ""), raising ValueError with
    one line for a model COLMAP does not have, a wrong number of params, or
    numbers that are not finite. A Camera does not change: its fields are
    read-only, its arrays too. Iterating over it or indexing it gives the
    first five fields, (name, stem, P, width, height), as the records of
    earlier versions did.
    """

    __slots__ = _FIELDS

    def __init__(self, model, width, height, params, R, t, name=""):
        for field, value in zip(_FIELDS, _camera(model, width, height, params, R, t, name)):
            object.__setattr__(self, field, value)

    @classmethod
    def _of(cls, fields):
        camera = object.__new__(cls)
        for field, value in zip(_FIELDS, fields):
            object.__setattr__(camera, field, value)
        return camera

    def __setattr__(self, name, value):
        raise AttributeError("a Camera does not change; make a new one")

    __delattr__ = __setattr__

    def _five(self):
        return (self.name, self.stem, self.P, self.width, self.height)

    def __iter__(self):
        return iter(self._five())

    def __len__(self):
        return 5

    def __getitem__(self, index):
        return self._five()[index]

    def __repr__(self):
        return "Camera(name=%r, model=%r, width=%d, height=%d, distorted=%r)" % (
            self.name, self.model, self.width, self.height, self.distorted)


def read_cameras(path, ignore_distortion=False):
    """read_cameras(path, ignore_distortion=False) -> [Camera, ...]

    The images of a COLMAP sparse model folder (binary or text) or a
    NeRF-style transforms.json as Camera records, in the order
    facetrix-render renders them (COLMAP: image id; NeRF: file order), with
    the same P, width and height that facetrix-cameras writes to each
    camera file. Distorted and fisheye cameras come with their lens
    (distorted=True), which render(mesh, camera) draws as facetrix-render
    does; a camera whose distortion cannot be undone over its image is
    refused. ignore_distortion=True keeps only the pinhole part of
    distorted perspective cameras for rendering (distorted=False; model and
    params still tell the lens), warns once (UserWarning) and refuses
    fisheye cameras, as facetrix-render --ignore-distortion does. Raises
    RuntimeError with a one-line message when the model cannot be read.
    """
    cameras, note = _read_cameras(path, ignore_distortion)
    if note:
        _warnings.warn(note, stacklevel=2)
    return [Camera._of(camera) for camera in cameras]


def render(mesh, P, width=None, height=None, *, level=0, near=None, far=None, line_width=1, point_size=1,
           depth=False, exact_ids=True):
    """render(mesh, P, width, height, *, level=0, near=1, far=100,
           line_width=1, point_size=1, depth=False, exact_ids=True)
    render(mesh, camera, *, level=0, near=None, far=None, line_width=1,
           point_size=1, depth=False, exact_ids=True)
        -> ids, or (ids, depth) with depth=True

    The ID map of `mesh` seen by the camera P (3x4, pixels; u right, v down,
    (0, 0) the centre of the top-left pixel) of an image width x height, or
    by a Camera (read_cameras), which carries its image size:
    0 background, 1..F faces, F+1..F+E edges, F+E+1.. vertices, exactly as
    facetrix and facetrix-render number them. ids is a uint32 array of
    (ceil(height / 2^level), ceil(width / 2^level)): with level > 0 every
    entry covers a 2^level x 2^level block of the image and shows what its
    centre sees, as facetrix-render --level does. near and far clip the depth
    d = P[2] . (x, y, z, 1): with P they are 1 and 100 unless given; with a
    Camera each one not given is the one depth_range(mesh, camera.P) gives,
    as facetrix-render chooses for a model's camera.

    A Camera with distorted=True is drawn through its lens: every pixel
    shows what the photo shows at its centre, the first front-facing face
    along the pixel's ray once the distortion is undone (within 1/1000 of a
    pixel of the exact curved image of every edge), and nothing that lies
    beyond the lens's fold; edges follow their curved images and vertices
    sit at their distorted projections; the depth map holds the depth along
    the optical axis. The maps equal facetrix-render's of the model byte for
    byte. Other Cameras render by their P.

    exact_ids=True (the default) gives every ID exactly, as facetrix-render
    writes them; exact_ids=False gives the 24 bits facetrix's script shows
    (the same map up to 16,777,215 primitives; past that, IDs repeat modulo
    2^24). depth=True also returns the depth map: float32 of the same shape, the
    depth d of what each pixel shows, NaN where the ID is 0, as
    facetrix-render --depth writes it (it needs exact_ids=True).

    Each array owns its buffer (no copy for P). The GIL is released while
    drawing, so threads render views in parallel; the mesh may be shared.
    Raises TypeError for a Camera given with width or height, or P without
    them; ValueError for bad arguments (shape or dtype of P, a NaN or
    infinity in P, sizes out of range); RuntimeError when drawing fails
    (e.g. more than 2^32 - 1 primitives with exact_ids=True) or a Camera's
    distortion cannot be undone over its image.
    """
    if isinstance(P, Camera):
        if width is not None or height is not None:
            raise TypeError("facetrix.render failed!: a Camera carries its image size; call render(mesh, camera, ...) "
                            "without width and height")
        return _render_camera(mesh, P.P, P.width, P.height, P.distorted, P.model, P.params, P.R, P.t, level, near,
                              far, line_width, point_size, depth, exact_ids)
    if width is None or height is None:
        raise TypeError("facetrix.render failed!: render(mesh, P, width, height) needs the image's width and "
                        "height with a camera matrix P (or a Camera in place of all three)")
    return _render(mesh, P, width, height, level=level, near=1.0 if near is None else near,
                   far=100.0 if far is None else far, line_width=line_width, point_size=point_size, depth=depth,
                   exact_ids=exact_ids)


__all__ = ["Mesh", "Camera", "read_mesh", "read_camera", "read_cameras", "depth_range", "render",
           "largest_image_size"]
__version__ = "@PROJECT_VERSION@"
