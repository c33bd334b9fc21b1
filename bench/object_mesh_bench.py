"""The object mode's closed mesher and hole filling.

kelvash.build on the object scene's true depth maps at about 1 M and 3 M merged points: seconds
per stage (merge, triangulation, ray walk, max-flow, extraction), peak bytes per point, accuracy
and completeness; beside it, when installed, Open3D's screened Poisson on the same points with
normals and meshing.build_mesh ("tsdf") on the same maps. Then tosmire.fill_holes seconds per
1,000 hole edges.

    python bench/object_mesh_bench.py [--quick]
"""
import argparse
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small photos, one size")
    a = ap.parse_args()
    w, h = (800, 600) if a.quick else (1600, 1200)
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    f = _simflight.cached_flight(root, _simflight.flight_args(
        photos=0, object=True, object_depth=True, object_lens="0,0", width=w, height=h))
    L = f.object["L"]
    views, dmaps = make_views(f)
    targets = [1e6] if a.quick else [1e6, 3e6]
    for target in targets:
        # the merge voxel that gives about this many merged points
        kelvash.MERGE_PX = 1.0
        lo, hi = 0.25, 16.0
        for _ in range(8):
            kelvash.MEM_BUDGET = int(target * 1024 * 40)
            t = time.time()
            mesh = kelvash.build(views, dmaps, progress=lambda s: None)
            n = kelvash.LAST["points"]
            if abs(n - target) < 0.2 * target:
                break
            if n > target:
                lo = kelvash.MERGE_PX
            else:
                hi = kelvash.MERGE_PX
            kelvash.MERGE_PX = float(np.sqrt(lo * hi))
        sec = time.time() - t
        S = kelvash.LAST
        print(f"kelvash {S['points']:,} points (MERGE_PX {kelvash.MERGE_PX:.2f}): merge {S['t_merge']:.1f} s,"
              f" triangulation {S['t_delaunay']:.1f} s ({S['points'] / max(S['t_delaunay'], 1e-9):,.0f} pts/s),"
              f" rays {S['t_rays']:.1f} s ({S['rays']:,}), max-flow {S['t_cut']:.1f} s,"
              f" extraction {S['t_extract']:.1f} s; peak {peak_bytes() / max(S['points'], 1):,.0f} B/point")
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
        try:
            from velmora.dense import meshing

            t = time.time()
            tm = meshing.build_mesh(views, dmaps)
            row("meshing tsdf", time.time() - t, f, tm if isinstance(tm, dict) else tm[0], L)
        except (ImportError, AttributeError, TypeError) as e:
            print(f"  meshing.build_mesh not available ({type(e).__name__})")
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
