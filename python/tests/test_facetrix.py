"""Tests of the Python module facetrix, run by CTest with Debian's python3 and
pytest. Every ID map is compared byte for byte with what facetrix-render
writes for the same mesh file and camera file (FACETRIX_RENDER names it);
cameras read from models are compared with facetrix-cameras' files.
With FACETRIX_EXPECT_LIBGL=1 the run has the system's libGL.so.1 preloaded,
and test_libgl_is_loaded makes sure it really is."""

import io
import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import facetrix

RENDER = os.environ["FACETRIX_RENDER"]
CAMERAS = os.environ["FACETRIX_CAMERAS"]
CONVERT = os.environ["FACETRIX_CONVERT"]
EXAMPLES = os.environ["FACETRIX_EXAMPLES"]
CUBE = os.path.join(EXAMPLES, "cube.ply")
CUBE_CAMERA = os.path.join(EXAMPLES, "cube-camera.txt")


def write_ply(path, vertices, faces, edges):
    """The facetrix dialect, with float32 coordinates written exactly."""
    with open(path, "w") as out:
        out.write("ply\nformat ascii 1.0\ncomment format for Facetrix\n")
        out.write(f"element vertex {len(vertices)}\nproperty float x\nproperty float y\nproperty float z\n")
        out.write(f"element face {len(faces)}\nproperty list uchar int vertex_index\n")
        out.write(f"element edge {len(edges)}\nproperty int vertex1\nproperty int vertex2\nend_header\n")
        for v in vertices:
            out.write("%.9g %.9g %.9g\n" % tuple(float(c) for c in v))
        for f in faces:
            out.write(" ".join(str(int(i)) for i in [len(f), *f]) + "\n")
        for e in edges:
            out.write("%d %d\n" % (int(e[0]), int(e[1])))


def write_camera(path, P, width, height):
    with open(path, "w") as out:
        out.write(f"{width} {height}\n")
        for row in P:
            out.write(" ".join("%.17g" % c for c in row) + "\n")


def run_tool(tool, *arguments):
    # Without the preload: the executables link OSMesa directly and so fall
    # into the trap the module avoids (see test_libgl_is_loaded).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([tool, *arguments], check=True, env=env)


def render_tool(tmp_path, mesh_file, camera_file, *options, name=None):
    """facetrix-render's .npy file for one camera, as bytes (with --depth
    among the options: the ID map's and the depth map's)."""
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    run_tool(RENDER, "--format", "npy", "--quiet", "--out-dir", str(out), *options, mesh_file, camera_file)
    stem = name or os.path.splitext(os.path.basename(camera_file))[0]
    if "--depth" in options:
        return (out / (stem + ".npy")).read_bytes(), (out / (stem + ".depth.npy")).read_bytes()
    return (out / (stem + ".npy")).read_bytes()


def npy_bytes(ids):
    buffer = io.BytesIO()
    np.save(buffer, ids)
    return buffer.getvalue()


def soup(seed, count, sides):
    """Random polygons of `sides` corners (a list: one entry per face) in
    front of the camera, and some edges."""
    rng = np.random.default_rng(seed)
    faces, vertices = [], []
    for k in sides[:count] if len(sides) >= count else rng.choice(sides, count):
        centre = rng.uniform([-2, -2, 4], [2, 2, 9])
        angles = np.sort(rng.uniform(0, 2 * np.pi, int(k)))
        radius = rng.uniform(0.2, 1.2)
        ring = centre + np.stack([radius * np.cos(angles), radius * np.sin(angles), rng.uniform(-0.5, 0.5, int(k))], 1)
        faces.append(list(range(len(vertices), len(vertices) + int(k))))
        vertices.extend(ring)
    vertices = np.asarray(vertices, dtype=np.float32)
    edges = rng.integers(0, len(vertices), size=(count // 3, 2), dtype=np.int64)
    return vertices, faces, edges


CAMERA = np.array([[60.0, 0, 79.5, 0], [0, 60.0, 59.5, 0], [0, 0, 1, 0]])


def test_cube_file_matches_facetrix_render(tmp_path):
    mesh = facetrix.read_mesh(CUBE)
    P, width, height = facetrix.read_camera(CUBE_CAMERA)
    assert (width, height) == (40, 30) and P.dtype == np.float64 and P.shape == (3, 4)
    ids = facetrix.render(mesh, P, width, height)
    assert ids.dtype == np.uint32 and ids.shape == (30, 40) and ids.flags.c_contiguous
    assert npy_bytes(ids) == render_tool(tmp_path, CUBE, CUBE_CAMERA)
    assert len(np.unique(ids)) > 5


@pytest.mark.parametrize("options", [
    {},
    {"level": 1},
    {"near": 5.0, "far": 7.5},
    {"line_width": 3, "point_size": 4},
    {"level": 2, "line_width": 2, "point_size": 2},
])
@pytest.mark.parametrize("shape", ["triangles", "quads", "mixed"])
def test_arrays_match_facetrix_render(tmp_path, shape, options):
    sides = {"triangles": [3], "quads": [4], "mixed": [0, 1, 2, 3, 4, 5, 7, 12]}[shape]
    vertices, faces, edges = soup(len(shape) + len(options), 300, sides)
    if shape == "mixed":
        mesh = facetrix.Mesh(vertices, np.concatenate([np.asarray(f, dtype=np.int64) for f in faces]),
                             edges=edges, face_sizes=np.array([len(f) for f in faces]))
    else:
        mesh = facetrix.Mesh(vertices, np.asarray(faces, dtype=np.int32), edges=edges)
    ply = str(tmp_path / "mesh.ply")
    camera = str(tmp_path / "view.txt")
    write_ply(ply, vertices, faces, edges)
    # The camera's image is 2^level times the map's 160 x 120.
    scale = 2 ** options.get("level", 0)
    write_camera(camera, CAMERA * [[scale], [scale], [1]], 160 * scale, 120 * scale)
    P, width, height = facetrix.read_camera(camera)
    ids = facetrix.render(mesh, P, width, height, **options)
    assert ids.shape == (120, 160)
    flags = []
    for name, value in options.items():
        flags += ["--" + name.replace("_", "-"), str(value)]
    assert npy_bytes(ids) == render_tool(tmp_path, ply, camera, *flags)
    # What is drawn: faces, edges and vertices all show up.
    F, E = len(faces), len(edges)
    assert ids.max() <= F + E + len(vertices)
    assert ((ids >= 1) & (ids <= F)).any() and ((ids > F) & (ids <= F + E)).any() and (ids > F + E).any()

    # read_mesh of the same file gives the same records.
    again = facetrix.read_mesh(ply)
    assert np.array_equal(again.vertices, mesh.vertices)
    assert np.array_equal(again.edges, mesh.edges)
    assert np.array_equal(again.face_sizes, mesh.face_sizes)
    assert np.array_equal(again.face_indices, mesh.face_indices)


def test_index_dtypes_build_the_same_mesh():
    vertices, faces, edges = soup(7, 50, [3])
    meshes = [facetrix.Mesh(vertices, np.asarray(faces, dtype=t), edges=edges.astype(t))
              for t in (np.int32, np.int64, np.uint32, np.uint64)]
    for mesh in meshes[1:]:
        assert np.array_equal(mesh.face_indices, meshes[0].face_indices)
        assert np.array_equal(mesh.edges, meshes[0].edges)
    assert meshes[0].face_indices.dtype == np.uint32 and meshes[0].edges.dtype == np.int32


def test_views_are_read_only_and_outlive_the_name():
    vertices, faces, _ = soup(3, 10, [3])
    mesh = facetrix.Mesh(vertices, np.asarray(faces))
    view = mesh.vertices
    del mesh
    assert np.array_equal(view, vertices)  # the view keeps the mesh alive
    with pytest.raises(ValueError):
        view[0, 0] = 1


def test_an_empty_mesh_draws_background():
    mesh = facetrix.Mesh(np.zeros((0, 3), np.float32))
    ids = facetrix.render(mesh, CAMERA, 8, 6)
    assert ids.shape == (6, 8) and not ids.any()
    assert mesh.vertices.shape == (0, 3) and mesh.edges.shape == (0, 2) and mesh.face_sizes.shape == (0,)


def in_threads(threads, count, work):
    """work(v) for v in range(count), spread over `threads` threads at once; the results in order."""
    results = [None] * count

    def share(first):
        for v in range(first, count, threads):
            results[v] = work(v)

    running = [threading.Thread(target=share, args=(t,)) for t in range(threads)]
    for t in running:
        t.start()
    for t in running:
        t.join()
    return results


def test_threads_render_as_one_thread_does():
    vertices, faces, edges = soup(11, 2000, [3, 4])
    mesh = facetrix.Mesh(vertices, np.concatenate([np.asarray(f) for f in faces]), edges=edges,
                         face_sizes=np.array([len(f) for f in faces]))
    views = [CAMERA + [[0, 0, 0, shift], [0, 0, 0, 0], [0, 0, 0, 0]] for shift in np.linspace(-40, 40, 24)]
    expected = [facetrix.render(mesh, P, 160, 120) for P in views]
    results = in_threads(8, len(views), lambda v: facetrix.render(mesh, views[v], 160, 120))
    for got, want in zip(results, expected):
        assert np.array_equal(got, want)


def test_libgl_is_loaded(tmp_path):
    if os.environ.get("FACETRIX_EXPECT_LIBGL") != "1":
        pytest.skip("this run has no other libGL loaded")
    with open("/proc/self/maps") as maps:
        assert "libGL.so.1" in maps.read()
    # facetrix-render draws through the same module and so draws in this
    # setting too (tests/preload_test.cpp shows that a program linking
    # OSMesa plainly draws nothing here).
    ran = subprocess.run([RENDER, "--format", "npy", "--quiet", "--out-dir", str(tmp_path), CUBE, CUBE_CAMERA],
                         capture_output=True, text=True)
    assert ran.returncode == 0 and ran.stderr == ""
    # the module draws in the same setting
    assert facetrix.render(facetrix.read_mesh(CUBE), *facetrix.read_camera(CUBE_CAMERA)).any()


def test_help_documents_the_module():
    import pydoc
    text = pydoc.render_doc(facetrix)
    for word in ("read_mesh", "read_camera", "read_cameras", "depth_range", "render", "Mesh(vertices", "face_sizes",
                 "exact_ids", "depth=True", "F + E + 1", "Camera", "ignore_distortion"):
        assert word in text, word


V = np.array([[0, 0, 5], [1, 0, 5], [0, 1, 5]], dtype=np.float32)
T = np.array([[0, 1, 2]])

MESH_ERRORS = [
    ("vertices float64", dict(vertices=V.astype(np.float64)), "vertices must be float32, not float64"),
    ("vertices a list", dict(vertices=V.tolist()), "vertices must be a NumPy array, not <class 'list'>"),
    ("vertices (V, 2)", dict(vertices=V[:, :2].copy()), "vertices must have shape (N, 3), not (3, 2)"),
    ("vertices non-contiguous", dict(vertices=np.repeat(V, 2, axis=0)[::2]), "vertices must be C-contiguous"),
    ("faces float", dict(vertices=V, faces=T.astype(np.float32)), "faces must be int32, int64, uint32 or uint64, not float32"),
    ("faces Fortran order", dict(vertices=V, faces=np.asfortranarray(np.array([[0, 1, 2], [2, 1, 0]]))),
     "faces must be C-contiguous"),
    ("faces 3-D", dict(vertices=V, faces=T[None]), "faces must have shape (N, k), not (1, 1, 3)"),
    ("face index = V", dict(vertices=V, faces=np.array([[0, 1, 2], [0, 3, 1]])), "faces entry 4 is 3, not below the vertex count 3"),
    ("negative face index", dict(vertices=V, faces=np.array([[0, -1, 2]])), "faces entry 1 is -1, below 0"),
    ("huge uint64 index", dict(vertices=V, faces=np.array([[0, 1, 2 ** 63]], dtype=np.uint64)), "faces entry 2 is 9223372036854775808, not below the vertex count 3"),
    ("sizes do not add up", dict(vertices=V, faces=np.array([0, 1, 2]), face_sizes=np.array([2, 2])),
     "face_sizes add up to 4, but faces has 3 entries"),
    ("negative size", dict(vertices=V, faces=np.array([0, 1, 2]), face_sizes=np.array([4, -1])),
     "face_sizes entry 1 is -1, below 0"),
    ("sizes without faces", dict(vertices=V, face_sizes=np.array([3])), "face_sizes needs faces"),
    ("flat faces without sizes", dict(vertices=V, faces=np.array([0, 1, 2])), "faces must have shape (N, k), not (3,)"),
    ("edges (E, 3)", dict(vertices=V, edges=np.array([[0, 1, 2]])), "edges must have shape (N, 2), not (1, 3)"),
    ("edge out of range", dict(vertices=V, edges=np.array([[0, 1], [1, 7]])), "edges entry 3 is 7, not below the vertex count 3"),
]


@pytest.mark.parametrize("name,arguments,message", MESH_ERRORS, ids=[row[0] for row in MESH_ERRORS])
def test_bad_mesh_arrays_raise_value_error(name, arguments, message):
    with pytest.raises(ValueError) as raised:
        facetrix.Mesh(**arguments)
    text = str(raised.value)
    assert text.startswith("facetrix.Mesh failed!: ") and "\n" not in text
    assert message in text


def nan_at(r, c):
    P = CAMERA.copy()
    P[r, c] = np.nan
    return P


RENDER_ERRORS = [
    ("P (3, 3)", dict(P=CAMERA[:, :3]), "P must be a (3, 4) array, not (3, 3)"),
    ("P a list of 11", dict(P=[1.0] * 11), "P must be a (3, 4) array, not (11,)"),
    ("P of strings", dict(P=np.full((3, 4), "1")), "P must hold real numbers, not <U1"),
    ("P complex", dict(P=CAMERA.astype(complex)), "P must hold real numbers, not complex128"),
    ("NaN in P", dict(P=nan_at(1, 2)), "P[1][2] is not finite"),
    ("infinity in P", dict(P=np.where(CAMERA == 60.0, np.inf, CAMERA)), "P[0][0] is not finite"),
    ("width 0", dict(width=0), "image size 0 6 is not from 1 1 to"),
    ("height too large", dict(height=1 << 20), "image size 8 1048576 is not from 1 1 to"),
    ("level 31", dict(level=31), "level must be from 0 to 30: 31"),
    ("level -1", dict(level=-1), "level must be from 0 to 30: -1"),
    ("near = far", dict(near=2.0, far=2.0), "near and far must be finite with 0 < near < far"),
    ("near 0", dict(near=0.0), "near and far must be finite with 0 < near < far"),
    ("far NaN", dict(far=float("nan")), "near and far must be finite with 0 < near < far"),
    ("far beyond float", dict(far=1e39), "near and far must be finite with 0 < near < far"),
    ("line width 0", dict(line_width=0), "line_width and point_size must be from 1 to 1048576: 0 1"),
    ("point size too large", dict(point_size=1 << 21), "line_width and point_size must be from 1 to 1048576: 1 2097152"),
    ("depth without exact IDs", dict(depth=True, exact_ids=False), "depth=True comes with exact IDs only"),
    ("map too large at a level", dict(width=1 << 30, level=2), "image size 1073741824 6 at level 2 (a map of 268435456 2)"),
    ("width beyond int32", dict(width=1 << 31), "image size 2147483648 6 is not from 1 1 to"),
]


@pytest.mark.parametrize("name,arguments,message", RENDER_ERRORS, ids=[row[0] for row in RENDER_ERRORS])
def test_bad_render_arguments_raise_value_error(name, arguments, message):
    mesh = facetrix.Mesh(V, T)
    call = dict(mesh=mesh, P=CAMERA, width=8, height=6)
    call.update(arguments)
    with pytest.raises(ValueError) as raised:
        facetrix.render(**call)
    text = str(raised.value)
    assert text.startswith("facetrix.render failed!: ") and "\n" not in text
    assert message in text


@pytest.mark.parametrize("mesh", [None, V, "mesh.ply"])
def test_render_needs_a_mesh(mesh):
    with pytest.raises(TypeError):
        facetrix.render(mesh, CAMERA, 8, 6)


@pytest.mark.parametrize("reader,content,message", [
    (facetrix.read_mesh, None, "facetrix.read_mesh failed!: {path}: cannot open: No such file or directory"),
    (facetrix.read_mesh, "ply\nformat ascii 1.0\ncomment format for Facetrix\nelement vertex 2\n",
     "facetrix.read_mesh failed!: {path}: "),
    (facetrix.read_camera, None, "facetrix.read_camera failed!: {path}: cannot open: No such file or directory"),
    (facetrix.read_camera, "4 3\n1 2 3 4\n5 6 x 8\n",
     "facetrix.read_camera failed!: {path}: expected a number for P[1][2] (number 9 of 14)"),
])
def test_unreadable_files_raise_runtime_error(tmp_path, reader, content, message):
    path = tmp_path / ("mesh.ply" if reader is facetrix.read_mesh else "cam.txt")
    if content is not None:
        path.write_text(content)
    with pytest.raises(RuntimeError) as raised:
        reader(str(path))
    text = str(raised.value)
    assert text.startswith(message.format(path=path)) and "\n" not in text


# Files of other tools, among them ones whose first lines a reader of the
# own layout by position would take for its header: read_mesh reads each as
# what it is, the mesh facetrix-convert writes from it.
FOREIGN = {
    "integers.off": "OFF\n3 1 0\n0 0 5\n1 0 5\n0 1 5\n3 0 1 2\n",
    "colours.off": "COFF\n4 2 0\n0 0 5 255 0 0 255\n1 0 5 0 255 0 255\n1 1 5 0 0 255 255\n0 1 5 9 9 9 255\n"
                   "3 0 1 2 255 0 0\n3 0 2 3 0 0 255\n",
    "normals.off": "NOFF\n# a comment\n4 1 0\n0 0 5 0 0 1\n1 0 5 0 0 1\n1 1 5 0 0 1\n0 1 5 0 0 1\n4 0 1 2 3\n",
    "plain.obj": "v 0 0 5\nv 1 0 5\nv 1 1 5\nv 0 1 5\nf 1 2 3 4\n",
    "corners.obj": "o sq\nv 0 0 5\nv 1 0 5\nv 1 1 5\nv 0 1 5\nvt 0 0\nvn 0 0 1\ng a\nusemtl m\n"
                   "f 1/1/1 2/1/1 3/1/1\nf -4//1 -2//1 -1//1\n",
    "ascii.stl": "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 5\nvertex 1 0 5\nvertex 0 1 5\nendloop\n"
                 "endfacet\nendsolid s\n",
    "extras.ply": "ply\nformat ascii 1.0\nelement vertex 3\nproperty float nx\nproperty float x\nproperty float y\n"
                  "property float z\nproperty uchar red\nelement face 1\nproperty list uchar int vertex_indices\n"
                  "end_header\n1 0 0 5 9\n1 1 0 5 9\n1 0 1 5 9\n3 0 1 2\n",
}


@pytest.mark.parametrize("name", sorted(FOREIGN))
def test_read_mesh_reads_other_formats_as_facetrix_convert_does(tmp_path, name):
    path = tmp_path / name
    path.write_text(FOREIGN[name])
    converted = tmp_path / "converted.ply"
    run_tool(CONVERT, str(path), str(converted))
    mesh, want = facetrix.read_mesh(str(path)), facetrix.read_mesh(str(converted))
    assert len(mesh.vertices) > 0 and len(mesh.face_sizes) > 0
    assert np.array_equal(mesh.vertices, want.vertices)
    assert np.array_equal(mesh.face_sizes, want.face_sizes)
    assert np.array_equal(mesh.face_indices, want.face_indices)


def write_soup_files(tmp_path, vertices, faces, edges):
    ply = str(tmp_path / "mesh.ply")
    write_ply(ply, vertices, faces, edges)
    return ply


@pytest.mark.parametrize("options", [
    {},
    {"level": 1},
    {"near": 5.0, "far": 7.5},
    {"line_width": 3, "point_size": 4},
])
@pytest.mark.parametrize("shape", ["triangles", "mixed"])
def test_depth_matches_facetrix_render(tmp_path, shape, options):
    sides = {"triangles": [3], "mixed": [0, 1, 2, 3, 4, 5, 7, 12]}[shape]
    vertices, faces, edges = soup(100 + len(options), 300, sides)
    mesh = facetrix.Mesh(vertices, np.concatenate([np.asarray(f, dtype=np.int64) for f in faces]),
                         edges=edges, face_sizes=np.array([len(f) for f in faces]))
    ply = write_soup_files(tmp_path, vertices, faces, edges)
    scale = 2 ** options.get("level", 0)
    camera = str(tmp_path / "view.txt")
    write_camera(camera, CAMERA * [[scale], [scale], [1]], 160 * scale, 120 * scale)
    P, width, height = facetrix.read_camera(camera)
    ids, depth = facetrix.render(mesh, P, width, height, depth=True, **options)
    flags = ["--depth"]
    for name, value in options.items():
        flags += ["--" + name.replace("_", "-"), str(value)]
    want_ids, want_depth = render_tool(tmp_path, ply, camera, *flags)
    assert npy_bytes(ids) == want_ids
    assert npy_bytes(depth) == want_depth
    assert depth.dtype == np.float32 and depth.shape == ids.shape == (120, 160) and depth.flags.c_contiguous
    assert np.array_equal(np.isnan(depth), ids == 0) and (ids > 0).any()
    near, far = options.get("near", 1.0), options.get("far", 100.0)
    assert depth[ids > 0].min() >= near and depth[ids > 0].max() <= far
    # The ID map alone is the same with and without depth, and with 24-bit IDs.
    assert np.array_equal(facetrix.render(mesh, P, width, height, **options), ids)
    assert np.array_equal(facetrix.render(mesh, P, width, height, exact_ids=False, **options), ids)


def test_exact_ids_past_24_bits():
    # One triangle, 2^24 edges that draw nothing (both ends one vertex), and
    # three vertices whose IDs 2^24 + 2 ... 2^24 + 4 need all 32 bits.
    vertices = np.array([[-1, -1, 5], [1, -1, 5], [0, 1, 5]], np.float32)
    edges = np.zeros((1 << 24, 2), np.int32)
    mesh = facetrix.Mesh(vertices, np.array([[0, 2, 1]]), edges=edges)  # counter-clockwise on screen
    exact = facetrix.render(mesh, CAMERA, 160, 120, point_size=5)
    cut = facetrix.render(mesh, CAMERA, 160, 120, point_size=5, exact_ids=False)
    seen = set(np.unique(exact).tolist())
    assert seen == {0, 1, (1 << 24) + 2, (1 << 24) + 3, (1 << 24) + 4}
    assert np.array_equal(cut, exact & 0xFFFFFF)


def write_colmap_text(folder, cameras, images):
    """A COLMAP text model: cameras as (id, model, w, h, params), images as
    (id, qw qx qy qz, tx ty tz, camera id, name)."""
    folder.mkdir()
    with open(folder / "cameras.txt", "w") as out:
        out.write("# Camera list\n")
        for camera in cameras:
            out.write(" ".join(str(x) for x in camera) + "\n")
    with open(folder / "images.txt", "w") as out:
        out.write("# Image list\n")
        for image in images:
            out.write(" ".join(str(x) for x in image) + "\n\n")
    (folder / "points3D.txt").write_text("# no points\n")


def cameras_tool(tmp_path, model, *flags):
    """facetrix-cameras' camera files for `model`, read back: {stem: (P, width, height)}."""
    out = tmp_path / "cameras-out"
    out.mkdir()
    run_tool(CAMERAS, str(model), str(out), *flags)
    return {os.path.splitext(name)[0]: facetrix.read_camera(str(out / name)) for name in os.listdir(out)}


COLMAP_CAMERAS = [
    (1, "PINHOLE", 160, 120, 60, 60, 80, 60),
    (2, "OPENCV", 320, 240, 120, 118, 161, 119.5, 0.01, -0.002, 0.0003, 0),
]
COLMAP_IMAGES = [
    (1, 1, 0, 0, 0, 0, 0, 0, 1, "left/0001.jpg"),
    (7, 0.995, 0.05, -0.08, 0.01, 0.3, -0.2, 0.5, 2, "right/0001.jpg"),
    (3, 0.999, 0, 0.04, 0, -0.1, 0, 0.2, 1, "left/0002.jpg"),
]


def test_read_cameras_of_a_colmap_model_match_facetrix_cameras(tmp_path):
    model = tmp_path / "sparse"
    write_colmap_text(model, COLMAP_CAMERAS, COLMAP_IMAGES)
    # The OPENCV camera comes with its lens to draw, or, ignoring it, with
    # its pinhole part alone and one warning; P is the pinhole part either way.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        drawn = facetrix.read_cameras(str(model))
    assert [c.distorted for c in drawn] == [False, False, True]
    with pytest.warns(UserWarning):
        cameras = facetrix.read_cameras(str(model), ignore_distortion=True)
    assert not any(c.distorted for c in cameras)
    for camera, lens in zip(cameras, drawn):
        assert np.array_equal(camera.P, lens.P) and (camera.model, camera.params) == (lens.model, lens.params)
    # In image-id order, named as facetrix-cameras names the files.
    assert [c.name for c in cameras] == ["left/0001.jpg", "left/0002.jpg", "right/0001.jpg"]
    assert [c.stem for c in cameras] == ["left_0001", "left_0002", "right_0001"]
    files = cameras_tool(tmp_path, model, "--ignore-distortion")
    assert sorted(files) == sorted(c.stem for c in cameras)
    for camera in cameras:
        P, width, height = files[camera.stem]
        assert (camera.width, camera.height) == (width, height)
        assert camera.P.dtype == np.float64 and camera.P.shape == (3, 4)
        assert np.array_equal(camera.P, P)  # the files hold every bit
    # The identity pose with fx = 60, cx = 80.5 - 0.5: the camera of the other tests.
    assert np.array_equal(cameras[0].P, CAMERA)


def test_read_cameras_of_a_nerf_file_match_facetrix_cameras(tmp_path):
    transforms = tmp_path / "transforms.json"
    transforms.write_text("""{"fl_x": 60, "fl_y": 61, "cx": 80, "cy": 60, "w": 160, "h": 120,
      "frames": [
        {"file_path": "./images/r_0.png", "transform_matrix": [[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]]},
        {"file_path": "images/r_1", "w": 80, "h": 60, "fl_x": 30, "fl_y": 30, "cx": 40, "cy": 30,
         "transform_matrix": [[0, 0, 1, 2], [0, -1, 0, 0], [1, 0, 0, -1], [0, 0, 0, 1]]}]}""")
    cameras = facetrix.read_cameras(str(transforms))
    files = cameras_tool(tmp_path, transforms)
    assert [c.stem for c in cameras] == ["images_r_0", "images_r_1"] and sorted(files) == ["images_r_0", "images_r_1"]
    for camera in cameras:
        P, width, height = files[camera.stem]
        assert (camera.width, camera.height) == (width, height) and np.array_equal(camera.P, P)
    assert (cameras[1].width, cameras[1].height) == (80, 60)


def test_model_cameras_render_as_facetrix_render_renders_the_model(tmp_path):
    vertices, faces, edges = soup(9, 200, [3, 4])
    mesh = facetrix.Mesh(vertices, np.concatenate([np.asarray(f, dtype=np.int64) for f in faces]),
                         edges=edges, face_sizes=np.array([len(f) for f in faces]))
    ply = write_soup_files(tmp_path, vertices, faces, edges)
    model = tmp_path / "sparse"
    write_colmap_text(model, COLMAP_CAMERAS[:1], [image for image in COLMAP_IMAGES if image[8] == 1])
    for camera in facetrix.read_cameras(str(model)):
        near, far = facetrix.depth_range(mesh, camera.P)
        # facetrix-render chooses the depth range of a model's camera from the mesh.
        assert 0 < near < far < 100 and near != 1.0
        ids, depth = facetrix.render(mesh, camera.P, camera.width, camera.height, near=near, far=far, depth=True)
        want_ids, want_depth = render_tool(tmp_path, ply, str(model), "--depth", name=camera.stem)
        assert npy_bytes(ids) == want_ids and npy_bytes(depth) == want_depth


def test_depth_range():
    vertices = np.array([[0, 0, 4], [0, 0, 8], [0, 0, -3]], np.float32)
    near, far = facetrix.depth_range(facetrix.Mesh(vertices), CAMERA)
    assert far == pytest.approx(8 * 1.01, rel=1e-6) and near == pytest.approx(4 * 0.99, rel=1e-6)
    behind = facetrix.Mesh(np.array([[0, 0, -1]], np.float32))
    assert facetrix.depth_range(behind, CAMERA) == (1.0, 100.0)
    with pytest.raises(ValueError) as raised:
        facetrix.depth_range(behind, nan_at(2, 3))
    assert str(raised.value) == "facetrix.depth_range failed!: P[2][3] is not finite"


@pytest.mark.parametrize("content,message", [
    (None, "facetrix.read_cameras failed!: {path}"),
    ('{"w": 10, "h": 10, "fl_x": 5, "frames": [{"file_path": "a.png", "transform_matrix": [[2, 0, 0, 0], '
     '[0, 2, 0, 0], [0, 0, 2, 0], [0, 0, 0, 1]]}]}', "facetrix.read_cameras failed!: {path}: "),
    ('{"w": 10, "h": 10, "fl_x": 5, "frames": [{"file_path": "a.png", "transform_matrix": '
     '[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}, {"file_path": "a.jpg", "transform_matrix": '
     '[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}', "facetrix.read_cameras failed!: "),
])
def test_unreadable_models_raise_runtime_error(tmp_path, content, message):
    path = tmp_path / "transforms.json"
    if content is not None:
        path.write_text(content)
    with pytest.raises(RuntimeError) as raised:
        facetrix.read_cameras(str(path))
    text = str(raised.value)
    assert text.startswith(message.format(path=path)) and "\n" not in text


def test_read_cameras_points_a_camera_file_to_read_camera(tmp_path):
    camera = tmp_path / "cam.txt"
    camera.write_text("4 3 1 0 0 0 0 1 0 0 0 0 1 0\n")
    with pytest.raises(RuntimeError) as raised:
        facetrix.read_cameras(str(camera))
    assert str(raised.value) == (f"facetrix.read_cameras failed!: {camera}: neither a COLMAP model folder nor a .json "
                                 "file (read camera files with read_camera)")


BIG_MESH_CHECK = """
import numpy as np, facetrix
rng = np.random.default_rng(5)
F, V = 300000, 1000
vertices = rng.uniform(-1, 1, (V, 3)).astype(np.float32)
quads = rng.integers(0, V, (F, 4), dtype=np.int64)
mesh = facetrix.Mesh(vertices, quads)
assert np.array_equal(mesh.face_indices, quads.reshape(-1)) and (mesh.face_sizes == 4).all()
sizes = rng.integers(0, 9, F).astype(np.uint32)
flat = rng.integers(0, V, int(sizes.sum())).astype(np.int32)
mesh = facetrix.Mesh(vertices, flat, face_sizes=sizes)
assert np.array_equal(mesh.face_indices, flat) and np.array_equal(mesh.face_sizes, sizes)
print("ok")
"""


@pytest.mark.parametrize("threads", ["1", "3", "16"])
def test_large_meshes_from_arrays_hold_every_face_whatever_the_threads(threads):
    # Faces of large meshes are filled on FACETRIX_READ_THREADS threads, in
    # runs of 65536: 300,000 faces make five runs, the last one short.
    env = dict(os.environ, FACETRIX_READ_THREADS=threads)
    ran = subprocess.run([sys.executable, "-c", BIG_MESH_CHECK], env=env, capture_output=True, text=True)
    assert ran.returncode == 0 and ran.stdout == "ok\n", ran.stderr


def rotation_of(q):
    """COLMAP's rotation of the unit quaternion (qw, qx, qy, qz)."""
    w, x, y, z = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def pinhole_of(model, params, R, t):
    """facetrix's P of a camera's pinhole part, computed here."""
    one = model in ("SIMPLE_PINHOLE", "SIMPLE_RADIAL", "RADIAL", "SIMPLE_RADIAL_FISHEYE", "RADIAL_FISHEYE")
    fx, fy, cx, cy = (params[0], params[0], params[1], params[2]) if one else params[:4]
    K = np.array([[fx, 0, cx - 0.5], [0, fy, cy - 0.5], [0, 0, 1]])
    return K @ np.hstack([R, np.reshape(t, (3, 1))])


def yaw(degrees):
    """The quaternion of a turn about the camera's y axis: a point straight
    ahead is seen `degrees` to the right."""
    half = np.radians(degrees) / 2
    return (np.cos(half), 0, np.sin(half), 0)


# Cameras of one COLMAP model (id, model, width, height, params) and images
# of them (id, quaternion, t, camera id, name); the cube of the examples
# lies 3 to 7.6 units ahead of the identity pose.
LENS_CAMERAS = [
    (1, "SIMPLE_RADIAL", 160, 120, 150, 80, 60, -0.3),
    (2, "OPENCV_FISHEYE", 160, 120, 70, 72, 80, 60, 0.02, -0.01, 0.003, 0),
    (3, "PINHOLE", 160, 120, 150, 150, 80, 60),
    (4, "OPENCV", 160, 120, 150, 150, 80, 60, 0, 0, 0, 0),
    (5, "OPENCV_FISHEYE", 160, 120, 70, 70, 80, 60, 0, 0, 0, 0),
    (6, "SIMPLE_RADIAL", 160, 120, 3000, 80, 60, -20),
]
LENS_IMAGES = [
    (1, 1, 0, 0, 0, 0, 0, 0, 1, "radial.jpg"),
    (2, *yaw(18), 0.1, -0.2, 0.3, 1, "radial-aside.jpg"),
    (3, 1, 0, 0, 0, 0, 0, 0.5, 2, "fisheye.jpg"),
    (4, *yaw(50), 0, 0, 0, 2, "fisheye-50.jpg"),
    (5, 1, 0, 0, 0, 0, 0, 0, 3, "pinhole.jpg"),
    (6, 1, 0, 0, 0, 0, 0, 0, 4, "opencv-zero.jpg"),
    (7, *yaw(-30), 0, 0, 0, 5, "equidistant.jpg"),
    (8, 1, 0, 0, 0, 0, 0, 150, 6, "far.jpg"),  # beyond render()'s far of 100 for P
]


def test_read_cameras_carry_the_lens_and_the_pose(tmp_path):
    model = tmp_path / "sparse"
    write_colmap_text(model, LENS_CAMERAS, LENS_IMAGES)
    cameras = facetrix.read_cameras(str(model))
    assert [c.name for c in cameras] == [image[-1] for image in LENS_IMAGES]
    # A fisheye lens is drawn even without distortion terms; a perspective
    # model with all terms zero is a pinhole.
    assert [c.distorted for c in cameras] == [True, True, True, True, False, False, True, True]
    by_id = {camera[0]: camera for camera in LENS_CAMERAS}
    for camera, image in zip(cameras, LENS_IMAGES):
        _, model_name, width, height, *params = by_id[image[8]]
        assert (camera.model, camera.width, camera.height) == (model_name, width, height)
        assert camera.params == tuple(float(p) for p in params)
        R, t = rotation_of(image[1:5]), np.array(image[5:8], float)
        assert camera.R.shape == (3, 3) and camera.t.shape == (3,) and camera.R.dtype == camera.t.dtype == np.float64
        np.testing.assert_allclose(camera.R, R, rtol=0, atol=1e-15)
        assert np.array_equal(camera.t, t)
        np.testing.assert_allclose(camera.P, pinhole_of(model_name, params, R, t), rtol=1e-14, atol=1e-12)
        # The records of earlier versions: five fields, unpacked or indexed.
        name, stem, P, w, h = camera
        assert (name, stem, w, h) == (camera.name, camera.stem, camera.width, camera.height) and P is camera.P
        assert camera[2] is camera.P and len(camera) == 5
    # Records do not change, nor do their arrays.
    with pytest.raises(AttributeError):
        cameras[0].P = CAMERA
    with pytest.raises(ValueError):
        cameras[0].R[0, 0] = 2


def test_read_cameras_of_a_nerf_file_carry_the_lens(tmp_path):
    transforms = tmp_path / "transforms.json"
    pose = [[0, 0, 1, 2], [0, -1, 0, 0], [1, 0, 0, -1], [0, 0, 0, 1]]
    transforms.write_text("""{"fl_x": 60, "fl_y": 61, "cx": 80, "cy": 60, "w": 160, "h": 120,
      "k1": -0.1, "k2": 0.01, "k3": 0.002, "p1": 0.001, "p2": -0.002,
      "frames": [
        {"file_path": "a.png", "transform_matrix": %s},
        {"file_path": "b.png", "k3": 0, "transform_matrix": %s},
        {"file_path": "c.png", "camera_model": "OPENCV_FISHEYE", "k1": 0.05, "k2": 0, "k3": 0, "k4": 0.001,
         "p1": 0, "p2": 0, "transform_matrix": %s}]}""" % (pose, pose, pose))
    cameras = facetrix.read_cameras(str(transforms))
    assert [(c.model, c.params, c.distorted) for c in cameras] == [
        ("OPENCV", (60.0, 61.0, 80.0, 60.0, -0.1, 0.01, 0.002, 0.0, 0.001, -0.002), True),  # k3, k4 as r^6, r^8
        ("OPENCV", (60.0, 61.0, 80.0, 60.0, -0.1, 0.01, 0.001, -0.002), True),
        ("OPENCV_FISHEYE", (60.0, 61.0, 80.0, 60.0, 0.05, 0.0, 0.0, 0.001), True),
    ]
    # camera-to-world in OpenGL's axes, turned into world-to-camera in ours
    C = np.array(pose, float)
    R = np.diag([1.0, -1.0, -1.0]) @ C[:3, :3].T
    for camera in cameras:
        np.testing.assert_allclose(camera.R, R, atol=1e-15)
        np.testing.assert_allclose(camera.t, -R @ C[:3, 3], atol=1e-15)


def lens_tool(tmp_path, model, *flags):
    """facetrix-render's maps of every image of `model`, each as bytes:
    {stem: ids} or, with --depth, {stem: (ids, depth)}."""
    out = tmp_path / "lens-out"
    out.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    ran = subprocess.run([RENDER, "--format", "npy", "--quiet", "--out-dir", str(out), *flags, CUBE, str(model)],
                         env=env, capture_output=True, text=True)
    if ran.returncode != 0 and "distortion" in ran.stderr:
        pytest.skip("facetrix-render does not render distorted cameras yet: " + ran.stderr.strip())
    assert ran.returncode == 0, ran.stderr
    maps = {}
    for name in os.listdir(out):
        if not name.endswith(".depth.npy"):
            stem = name[:-4]
            ids = (out / name).read_bytes()
            maps[stem] = (ids, (out / (stem + ".depth.npy")).read_bytes()) if "--depth" in flags else ids
    return maps


@pytest.mark.parametrize("options", [
    {},
    {"level": 1},
    {"near": 4.5},
    {"near": 4.0, "far": 7.0},
    {"line_width": 3, "point_size": 4},
])
def test_distorted_cameras_render_as_facetrix_render_renders_the_model(tmp_path, options):
    model = tmp_path / "sparse"
    write_colmap_text(model, LENS_CAMERAS, LENS_IMAGES)
    mesh = facetrix.read_mesh(CUBE)
    flags = ["--depth"]
    for name, value in options.items():
        flags += ["--" + name.replace("_", "-"), str(value)]
    want = lens_tool(tmp_path, model, *flags)
    cameras = facetrix.read_cameras(str(model))
    assert sorted(want) == sorted(c.stem for c in cameras)
    for camera in cameras:
        ids, depth = facetrix.render(mesh, camera, depth=True, **options)
        assert (npy_bytes(ids), npy_bytes(depth)) == want[camera.stem], camera.name
        assert np.array_equal(np.isnan(depth), ids == 0)
        assert np.array_equal(facetrix.render(mesh, camera, **options), ids)
        assert np.array_equal(facetrix.render(mesh, camera, exact_ids=False, **options), ids)
        # The cube is in every view (in far.jpg only within the mesh's depth
        # range), and a lens view is not its pinhole part.
        near, far = facetrix.depth_range(mesh, camera.P)
        near, far = options.get("near", near), options.get("far", far)
        pinhole = facetrix.render(mesh, camera.P, camera.width, camera.height, near=near, far=far,
                                  **{k: v for k, v in options.items() if k not in ("near", "far")})
        if not ((ids >= 1) & (ids <= 6)).any():
            assert camera.name == "far.jpg" and "far" in options
        elif camera.distorted:
            assert (ids != pinhole).any(), camera.name
        else:
            assert np.array_equal(ids, pinhole)


def test_a_distorted_camera_renders_from_many_threads_as_from_one(tmp_path):
    model = tmp_path / "sparse"
    write_colmap_text(model, LENS_CAMERAS, LENS_IMAGES)
    mesh = facetrix.read_mesh(CUBE)
    cameras = facetrix.read_cameras(str(model)) * 4
    expected = [facetrix.render(mesh, camera) for camera in cameras]
    results = in_threads(4, len(cameras), lambda v: facetrix.render(mesh, cameras[v]))
    for got, want in zip(results, expected):
        assert np.array_equal(got, want)


IDENTITY = np.eye(3)
ORIGIN = np.zeros(3)


def test_a_made_camera_is_the_one_read_from_a_model(tmp_path):
    model = tmp_path / "sparse"
    write_colmap_text(model, LENS_CAMERAS[:1], LENS_IMAGES[1:2])
    read, = facetrix.read_cameras(str(model))
    made = facetrix.Camera("SIMPLE_RADIAL", 160, 120, [150, 80, 60, -0.3], read.R, read.t, name="radial-aside.jpg")
    for field in ("name", "stem", "width", "height", "model", "params", "distorted"):
        assert getattr(made, field) == getattr(read, field), field
    assert np.array_equal(made.P, read.P) and np.array_equal(made.R, read.R) and np.array_equal(made.t, read.t)
    mesh = facetrix.read_mesh(CUBE)
    assert np.array_equal(facetrix.render(mesh, made), facetrix.render(mesh, read))
    assert facetrix.Camera("OPENCV", 8, 6, [1, 1, 4, 3] + [0] * 6, IDENTITY, ORIGIN).params[4:] == (0.0,) * 6


CAMERA_ERRORS = [
    ("unknown model", ("THIN_LENS", 8, 6, [1, 4, 3], IDENTITY, ORIGIN),
     'model must be one of COLMAP\'s camera models, not "THIN_LENS"'),
    ("too few params", ("SIMPLE_RADIAL", 8, 6, [1, 4, 3], IDENTITY, ORIGIN),
     "SIMPLE_RADIAL takes 4 params (f cx cy k), not 3"),
    ("too many params", ("PINHOLE", 8, 6, [1, 1, 4, 3, 0], IDENTITY, ORIGIN), "PINHOLE takes 4 params (fx fy cx cy), not 5"),
    ("NaN param", ("SIMPLE_RADIAL", 8, 6, [1, 4, 3, np.nan], IDENTITY, ORIGIN), "params entry 3 is not finite"),
    ("params of text", ("PINHOLE", 8, 6, ["1", "1", "4", "3"], IDENTITY, ORIGIN), "params must hold real numbers, not <U1"),
    ("params a matrix", ("PINHOLE", 8, 6, [[1, 1], [4, 3]], IDENTITY, ORIGIN),
     "params must be a sequence of numbers, not of shape (2, 2)"),
    ("width 0", ("PINHOLE", 0, 6, [1, 1, 4, 3], IDENTITY, ORIGIN), "image size 0 6 is not from 1 1 to"),
    ("R (3, 4)", ("PINHOLE", 8, 6, [1, 1, 4, 3], CAMERA, ORIGIN), "R must have shape (3, 3), not (3, 4)"),
    ("t infinite", ("PINHOLE", 8, 6, [1, 1, 4, 3], IDENTITY, [0, np.inf, 0]), "t entry 1 is not finite"),
    ("P overflows", ("PINHOLE", 8, 6, [1e300, 1e300, 4, 3], IDENTITY, [1e10, 0, 1]),
     "its camera matrix P overflows"),
]


@pytest.mark.parametrize("name,arguments,message", CAMERA_ERRORS, ids=[row[0] for row in CAMERA_ERRORS])
def test_bad_camera_parts_raise_value_error(name, arguments, message):
    with pytest.raises(ValueError) as raised:
        facetrix.Camera(*arguments)
    text = str(raised.value)
    assert text.startswith("facetrix.Camera failed!: ") and "\n" not in text
    assert message in text


def test_a_camera_with_width_and_height_or_a_matrix_without_is_a_type_error():
    mesh = facetrix.Mesh(V, T)
    camera = facetrix.Camera("SIMPLE_RADIAL", 8, 6, [8, 4, 3, -0.1], IDENTITY, ORIGIN)
    for call in (lambda: facetrix.render(mesh, camera, 8, 6), lambda: facetrix.render(mesh, camera, height=6),
                 lambda: facetrix.render(mesh, CAMERA), lambda: facetrix.render(mesh, CAMERA, 8)):
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value).startswith("facetrix.render failed!: ") and "\n" not in str(raised.value)
    with pytest.raises(TypeError):
        facetrix.render(None, camera)


@pytest.mark.parametrize("name,arguments,message", [
    ("level 31", dict(level=31), "level must be from 0 to 30: 31"),
    ("near = far", dict(near=2.0, far=2.0), "near and far must be finite with 0 < near < far"),
    ("far below the mesh's near", dict(far=0.5), "near and far must be finite with 0 < near < far"),
    ("line width 0", dict(line_width=0), "line_width and point_size must be from 1 to 1048576: 0 1"),
    ("depth without exact IDs", dict(depth=True, exact_ids=False), "depth=True comes with exact IDs only"),
    ("map too large", dict(camera=("SIMPLE_RADIAL", 1 << 30, 6, [8, 4, 3, -0.1])), "image size 1073741824 6 is not"),
])
def test_bad_render_arguments_with_a_camera_raise_value_error(name, arguments, message):
    mesh = facetrix.Mesh(V, T)
    model, width, height, params = arguments.pop("camera", ("SIMPLE_RADIAL", 8, 6, [8, 4, 3, -0.1]))
    camera = facetrix.Camera(model, width, height, params, IDENTITY, ORIGIN)
    with pytest.raises(ValueError) as raised:
        facetrix.render(mesh, camera, **arguments)
    text = str(raised.value)
    assert text.startswith("facetrix.render failed!: ") and "\n" not in text
    assert message in text


@pytest.mark.parametrize("model,width,params,why", [
    # k1 = -2 folds at rho = 1 / sqrt(6), inside a wide image.
    ("SIMPLE_RADIAL", 640, [200, 320, 240, -2], "fold"),
    # A fisheye image more than 180 degrees across.
    ("OPENCV_FISHEYE", 640, [100, 100, 320, 240, 0, 0, 0, 0], "180"),
])
def test_a_camera_whose_lens_cannot_be_undone_raises_runtime_error(model, width, params, why):
    camera = facetrix.Camera(model, width, 480, params, IDENTITY, ORIGIN)
    assert camera.distorted
    mesh = facetrix.read_mesh(CUBE)
    with pytest.raises(RuntimeError) as raised:
        facetrix.render(mesh, camera)
    text = str(raised.value)
    assert text.startswith("facetrix.render failed!: ") and "\n" not in text and why in text, text
