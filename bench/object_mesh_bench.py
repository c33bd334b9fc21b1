"""The object mode's closed mesher and hole filling.

kelvash.build on the object scene's true depth maps at about 1 M and 3 M merged points: seconds
per stage (merge, triangulation, ray walk, max-flow, extraction), peak bytes per point, accuracy
and completeness; beside it, when installed, Open3D's screened Poisson on the same points with
normals and meshing.build_mesh ("tsdf") on the same maps; after the first size, meshing.simplify
of a closed mesh of 2.5 M faces to 2,000,000 and 150,000 with their Hausdorff distance (Open3D's
distance queries). Then tosmire.fill_holes seconds per 1,000 hole edges (tosmire_hole_bench
sets them beside CGAL's bare hole triangulation).

    python bench/object_mesh_bench.py [--quick] [--points N ...] [--merge-px X] [--threads N] [--no-simplify]

--merge-px starts the search for each size's merge voxel there (in 1600-pixel working pixels;
default 2, which gives about 1 M points; about 1.26 gives 3 M), so that one build may do.

--threads sets kelvash's WORKERS and Open3D's OpenMP threads alike (OMP_NUM_THREADS, set
before Open3D loads).
"""
import argparse
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dense"))
import _simflight  # noqa: E402
from test_kelvash import accuracy, closure, make_views  # noqa: E402
from test_tosmire import open_cap, uv_sphere  # noqa: E402

from velmora.dense import kelvash, tosmire  # noqa: E402


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * resource.getpagesize()


def fused_points(views, dmaps):
    """Every depth pixel lifted, with the normal pointing back at its camera (for Poisson)."""
    P, N = [], []
    for k, d in dmaps.items():
        v = views[k]
        y, x = np.nonzero(d > 0)
        z = d[y, x].astype(float)
        c = np.stack([(x - v.cx) / v.fx * z, (y - v.cy) / v.fy * z, z], 1) @ v.Rcw.T + v.C
        P.append(c)
        n = v.C - c
        N.append(n / np.linalg.norm(n, axis=1, keepdims=True))
    return np.concatenate(P), np.concatenate(N)


def row(name, sec, f, mesh, L):
    d = accuracy(f, mesh)
    comp = f.completeness((mesh["V"], mesh["F"]), 0.01 * L)
    two, oriented, vol = closure(mesh["V"], mesh["F"])
    print(f"  {name:<22} {sec:8.1f} s  faces {len(mesh['F']):>9,}  median {np.median(d) / L * 100:.3f} %L"
          f"  p95 {np.percentile(d, 95) / L * 100:.3f} %L  complete {comp * 100:.1f} %"
          f"  closed {two and oriented and vol > 0}", flush=True)
    return sec, comp


def surface_distance(V, F, Q):
    """Exact distances of the points Q to the triangles (V, F), through Open3D's BVH."""
    import open3d as o3d

    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.core.Tensor(np.asarray(V, np.float32)), o3d.core.Tensor(np.asarray(F, np.uint32)))
    return scene.compute_distance(o3d.core.Tensor(np.asarray(Q, np.float32))).numpy()


def hausdorff(A, B, n=2000000):
    """Symmetric Hausdorff distance: each mesh's vertices and `n` samples against the other's
    triangles."""
    qa = np.concatenate([A[0], _simflight.sample_mesh(*A, n)])
    qb = np.concatenate([B[0], _simflight.sample_mesh(*B, n)])
    return max(surface_distance(*B, qa).max(), surface_distance(*A, qb).max())


def subdivided(V, F):
    """Each triangle split in four at its edge midpoints (the same surface, four times the faces)."""
    e = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]])
    und, inv = np.unique(np.sort(e, 1), axis=0, return_inverse=True)
    mid = len(V) + inv.reshape(3, -1).T  # midpoints of edges (0 1), (1 2), (2 0) of each face
    V2 = np.concatenate([V, V[und].mean(1)])
    a, b, c = F[:, 0], F[:, 1], F[:, 2]
    ab, bc, ca = mid[:, 0], mid[:, 1], mid[:, 2]
    F2 = np.concatenate([np.stack(t, 1) for t in ((a, ab, ca), (ab, b, bc), (ca, bc, c), (ab, bc, ca))])
    return V2, F2.astype(np.int32)


def simplify_rows(mesh, px, size=2500000, targets=(2000000, 150000)):
    """The object mode's simplifications of a closed mesh of 2.5 M faces (the closed mesh
    midpoint-subdivided past that and simplified to it): to 2,000,000 with progress and to
    150,000 without, their face counts, closure and Hausdorff distance in working pixels."""
    from velmora.dense import meshing

    V, F = mesh["V"], mesh["F"]
    n0 = len(F)
    while len(F) < size:
        V, F = subdivided(V, F)
    if len(F) > size:
        V, F = meshing.simplify(V, F, size)
    print(f"simplify: the closed mesh of {n0:,} faces subdivided and simplified to {len(F):,}", flush=True)
    for target, kw in zip(targets, ({"progress": lambda s: None}, {})):
        t = time.time()
        V2, F2 = meshing.simplify(V, F, target, **kw)
        sec = time.time() - t
        two, oriented, vol = closure(V2, F2)
        try:
            hd = hausdorff((V, F), (V2, F2))
            hd_text = f"Hausdorff {hd:.5f} ({hd / px:.2f} working px)"
        except ImportError:
            hd_text = "no Hausdorff (Open3D not installed)"
        print(f"  to {target:,}: {sec:.1f} s, {len(F2):,} faces ({(len(F2) - target) / target * 100:+.2f} %),"
              f" {hd_text}, closed {two and oriented and vol > 0}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small photos, one size")
    ap.add_argument("--points", type=float, nargs="*", help="merged point counts (default 1e6 3e6)")
    ap.add_argument("--threads", type=int, help="threads of kelvash and of Poisson (default: their own)")
    ap.add_argument("--no-simplify", action="store_true", help="leave out the simplification rows")
    ap.add_argument("--merge-px", type=float, default=2.0, help="first merge voxel tried, in working pixels")
    a = ap.parse_args()
    if a.threads:
        os.environ["OMP_NUM_THREADS"] = str(a.threads)
        kelvash.WORKERS = a.threads
    w, h = (800, 600) if a.quick else (1600, 1200)
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    f = _simflight.cached_flight(root, _simflight.flight_args(
        photos=0, object=True, object_depth=True, object_lens="0,0", width=w, height=h))
    L = f.object["L"]
    views, dmaps = make_views(f)
    px = np.median([np.median(d[d > 0]) / views[k].fx for k, d in dmaps.items()])
    print(f"{len(dmaps)} views of {w} x {h}, {sum(int((d > 0).sum()) for d in dmaps.values()):,} depth pixels;"
          f" working pixel {px:.5f} ({px / L * 100:.3f} % L) at the median depth", flush=True)
    targets = a.points or ([1e6] if a.quick else [1e6, 3e6])
    merge_px = a.merge_px * w / 1600
    for target in targets:
        # the merge voxel that gives about this many merged points (points go as 1 / MERGE_PX^2)
        kelvash.MERGE_PX = merge_px
        for _ in range(6):
            kelvash.MEM_BUDGET = int(target * 1024 * 40)
            before = rss_bytes()
            t = time.time()
            mesh = kelvash.build(views, dmaps, progress=lambda s: None)
            sec = time.time() - t
            n = kelvash.LAST["points"]
            print(f"  MERGE_PX {kelvash.MERGE_PX:.3f}: {n:,} points, {sec:.0f} s", flush=True)
            if abs(n - target) < 0.2 * target:
                break
            kelvash.MERGE_PX = float(kelvash.MERGE_PX * np.clip(np.sqrt(n / target), 0.5, 2.0))
        merge_px = kelvash.MERGE_PX
        S = kelvash.LAST
        print(f"kelvash {S['points']:,} points (MERGE_PX {kelvash.MERGE_PX:.2f}): merge {S['t_merge']:.1f} s,"
              f" triangulation {S['t_delaunay']:.1f} s ({S['points'] / max(S['t_delaunay'], 1e-9):,.0f} pts/s),"
              f" rays {S['t_rays']:.1f} s ({S['rays']:,} rays, {S['steps']:,} steps), max-flow {S['t_cut']:.1f} s,"
              f" extraction {S['t_extract']:.1f} s; peak {max(0, peak_bytes() - before) / max(S['points'], 1):,.0f}"
              f" B/point above the process before the build", flush=True)
        k_sec, k_comp = row("kelvash", sec, f, mesh, L)
        P, N = fused_points(views, dmaps)
        sub = np.random.default_rng(0).choice(len(P), min(len(P), int(S["points"])), replace=False)
        try:
            import open3d as o3d

            pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(P[sub]))
            pc.normals = o3d.utility.Vector3dVector(N[sub])
            t = time.time()
            m, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(pc, depth=10)
            p_sec = time.time() - t
            pm = {"V": np.asarray(m.vertices), "F": np.asarray(m.triangles)}
            _, p_comp = row("Poisson (Open3D)", p_sec, f, pm, L)
            print(f"  time ratio kelvash/Poisson {k_sec / p_sec:.2f}, completeness ratio {k_comp / p_comp:.3f}")
        except ImportError:
            print("  Open3D not installed (scripts/setup --bench): no Poisson comparison")
        from velmora.dense import meshing

        # the TSDF voxel: the merge voxel of the closed mesh at the median depth
        vox = float(kelvash.MERGE_PX * px)
        t = time.time()
        tm = meshing.build_mesh(views, dmaps, P[sub], np.full((len(sub), 3), 128, np.uint8), vox,
                                progress=lambda s: None)
        t_sec = time.time() - t
        _, t_comp = row(f"meshing tsdf ({vox / px:.1f} px)", t_sec, f, tm, L)
        print(f"  time ratio kelvash/tsdf {k_sec / t_sec:.2f}, completeness ratio {k_comp / t_comp:.3f}", flush=True)
        del P, N, sub
        if target == targets[0] and not a.no_simplify:
            simplify_rows(mesh, px)
    kelvash.MERGE_PX, kelvash.MEM_BUDGET = 1.0, 0

    print("tosmire.fill_holes")
    for nseg in (300, 1000, 2000):
        V, F = uv_sphere(nseg, nseg // 2)
        Fh = open_cap(V, F, nseg // 24)
        rgb = np.full((len(V), 3), 128, np.uint8)
        t = time.time()
        tosmire.fill_holes(V, Fh, rgb, None, progress=lambda s: None)
        sec = time.time() - t
        print(f"  hole of {nseg:,} edges: {sec:.2f} s, {sec / nseg * 1000:.2f} s per 1,000 edges")


if __name__ == "__main__":
    main()
