#!/usr/bin/python3
"""Figures for the Python module on the benchmark's 3.3-million-face torus:
read_mesh against building the same mesh from NumPy arrays, one render from
Python, and 8 Python threads rendering 64 views against facetrix-render
--threads 8 on 64 camera files. Run after `bash tools/bench.sh
--benchmark_filter='^(ReadPLY|Render|RenderMaps|RenderMaps_depth)/torus-3.3M'`,
which writes the mesh and measures readPLY and the library's own render()
(24-bit IDs), renderMaps (exact IDs) and renderMaps with depth of the same
view:

    /usr/bin/python3 bench/python_bench.py build

Prints one line per figure: the median of the repetitions (low and high in
brackets), in seconds."""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
sys.path.insert(0, os.path.join(build, "python"))
import facetrix  # noqa: E402

data = os.environ.get("FACETRIX_BENCH_DATA", os.path.join(build, "bench", "bench-data"))
ply = os.path.join(data, "torus-3.3M.ply")
camera = os.path.join(data, "python-camera-1280x960.txt")
with open(camera, "w") as out:  # the benchmark's view of the torus
    out.write("1280 960\n1152 0 639.5 0\n0 1152 479.5 0\n0 0 1 0\n")


def timed(label, repetitions, body):
    times, result = [], None
    for _ in range(repetitions):
        result = None  # the last result is released before the clock starts
        start = time.perf_counter()
        value = body()
        times.append(time.perf_counter() - start)
        result, value = value, None
    print(f"{label}: {statistics.median(times):.3f} s [{min(times):.3f} .. {max(times):.3f}]", flush=True)
    return statistics.median(times), result


read, mesh = timed("read_mesh", 3, lambda: facetrix.read_mesh(ply))
vertices = mesh.vertices.copy()
faces = mesh.face_indices.reshape(-1, 3).astype("int32")
edges = mesh.edges.copy()
del mesh
build_time, mesh = timed("Mesh from arrays", 5, lambda: facetrix.Mesh(vertices, faces, edges=edges))
print(f"  building / read_mesh = {build_time / read:.2f}")
P, width, height = facetrix.read_camera(camera)
facetrix.render(mesh, P, width, height)  # the first render sets the library up
one, _ = timed("render 1280x960 from Python (exact IDs, as RenderMaps)", 7,
               lambda: facetrix.render(mesh, P, width, height))
timed("render 1280x960 from Python, exact_ids=False (as Render)", 7,
      lambda: facetrix.render(mesh, P, width, height, exact_ids=False))
timed("render 1280x960 from Python, depth=True (as RenderMaps_depth)", 7,
      lambda: facetrix.render(mesh, P, width, height, depth=True))

views = 64


def threads():
    done = []

    def work(first):
        for _ in range(first, views, 8):
            done.append(facetrix.render(mesh, P, width, height).shape)

    pool = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert len(done) == views


python_threads, _ = timed("8 Python threads, 64 views", 3, threads)
with tempfile.TemporaryDirectory() as work:
    cameras = []
    for v in range(views):
        cameras.append(os.path.join(work, f"cam{v}.txt"))
        with open(camera) as src, open(cameras[-1], "w") as dst:
            dst.write(src.read())
    tool = os.path.join(build, "facetrix-render")
    run = [tool, "--threads", "8", "--format", "npy", "--quiet", "--out-dir", work, ply, *cameras]
    tool_time, _ = timed("facetrix-render --threads 8, 64 views (reads the mesh, writes .npy)", 3,
                         lambda: subprocess.run(run, check=True))
print(f"  views/s: Python threads {views / python_threads:.2f}, facetrix-render {views / tool_time:.2f}, "
      f"without its mesh read {views / (tool_time - read):.2f}")
print(f"  Python / facetrix-render throughput = {tool_time / python_threads:.2f} "
      f"({(tool_time - read) / python_threads:.2f} without its mesh read)")
