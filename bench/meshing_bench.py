"""Meshing benchmarks, one run:
1. `pendrake.build` on a synthetic 30-Mcell DSM (0.1 m cells, 1 m vertex spacing, no view
   test) against a numpy transcription of the grid mesh and the vertex colouring written
   here: cells per second of both (aim: engine >= 5x numpy);
2. TSDF fusion of the true depth maps of a `--photos 60` flight at vox 0.25: voxel updates
   per second on the CPU threads, and Open3D's ScalableTSDFVolume on the same maps with
   the same voxel and truncation when open3d is installed (`scripts/setup --bench`), with
   the accuracy of both meshes against dsm.tif (aim >= 1x);
3. `simplify` of 2 M triangles to 10 %: Mtris/s and Hausdorff distance, against
   fast-simplification and Open3D's simplify_quadric_decimation when installed.
--quick uses a 3-Mcell DSM, a 12-photo flight and 200 k triangles; --rows picks some of the
three (build, tsdf, simplify), e.g. `--rows build` for the 30-Mcell build alone (a minute)."""
import argparse
import os
import sys
import tempfile
import time
import types
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests"))

from velmora.dense import meshing as M  # noqa: E402
from velmora.dense import pendrake as P  # noqa: E402
from velmora.dense import sorvil as S  # noqa: E402


def ensure_texturing():
    try:
        import velmora.dense.texturing  # noqa: F401
    except ImportError:  # a scorer that finds no view, so that the colouring still runs
        t = types.ModuleType("velmora.dense.texturing")
        t.valid_masks = lambda views, erode_px=4: {}
        t.score_views = lambda V, F, views, depth, ids, **kw: (
            np.full((len(F), 4), -1, np.float32), np.full((len(F), 4), -1, np.int32))
        sys.modules["velmora.dense.texturing"] = t


def np_grid_mesh(dsm, target, mbs=0.5):
    x0, y1, Z, res, sup = dsm
    k = max(1, int(round(target / res)))
    S_ = (sup > 0).astype(np.float32)
    Zf = np.where(S_ > 0, np.nan_to_num(Z.astype(np.float32)), 0).astype(np.float32)
    H, W = Z.shape[0] // k, Z.shape[1] // k
    sw = S_[: H * k, : W * k].reshape(H, k, W, k).mean((1, 3))
    zw = Zf[: H * k, : W * k].reshape(H, k, W, k).mean((1, 3))
    Zs = np.where(sw > 0, zw / np.maximum(sw, 1e-6), 0).astype(np.float32)
    good = sw >= mbs
    ok = good[:-1, :-1] & good[1:, :-1] & good[:-1, 1:] & good[1:, 1:]
    used = np.zeros_like(good)
    for di, dj in ((0, 0), (1, 0), (0, 1), (1, 1)):
        used[di:di + H - 1, dj:dj + W - 1] |= ok
    vid = np.full(good.shape, -1, np.int32)
    vid[used] = np.arange(used.sum(), dtype=np.int32)
    cell = res * k
    ii, jj = np.nonzero(used)
    V = np.stack([x0 + (jj + 0.5) * cell, y1 - (ii + 0.5) * cell, Zs[used].astype(float)], 1)
    qi, qj = np.nonzero(ok)
    a, b, c, d = vid[qi, qj], vid[qi + 1, qj], vid[qi, qj + 1], vid[qi + 1, qj + 1]
    F = np.concatenate([np.stack([a, b, c], 1), np.stack([b, d, c], 1)]).astype(np.int32)
    return V, F


def np_vertex_colors(V, F, lab, fc):
    n = len(V)
    w = (lab >= 0).astype(float)
    acc, cnt = np.zeros((n, 3)), np.zeros(n)
    for j in range(3):
        np.add.at(acc, F[:, j], fc * w[:, None])
        np.add.at(cnt, F[:, j], w)
    col = acc / np.maximum(cnt, 1e-9)[:, None]
    miss = cnt == 0
    for _ in range(20):
        if not miss.any():
            break
        ns, nc = np.zeros((n, 3)), np.zeros(n)
        for p, q in ((0, 1), (1, 0), (1, 2), (2, 1), (2, 0), (0, 2)):
            ok = ~miss[F[:, q]]
            np.add.at(ns, F[ok, p], col[F[ok, q]])
            np.add.at(nc, F[ok, p], 1)
        fill = miss & (nc > 0)
        col[fill] = ns[fill] / nc[fill, None]
        miss &= ~fill
    col[miss] = 128
    return np.clip(col, 0, 255).astype(np.uint8)


def bench_build(cells):
    ensure_texturing()
    side = int(np.sqrt(cells)) // 10 * 10  # whole blocks, as the transcription takes them
    y, x = np.mgrid[0:side, 0:side] * 0.1
    Z = (5 * np.sin(x / 20) * np.cos(y / 30) + 0.3 * np.sin(x * 3)).astype(np.float32)
    sup = np.ones(Z.shape, bool)
    sup[::37, ::41] = False
    dsm = (0.0, side * 0.1, Z, 0.1, sup)
    t = time.perf_counter()
    out = P.build(dsm, {}, 1.0, progress=lambda s: None, min_cover=0)
    te = time.perf_counter() - t
    t = time.perf_counter()
    V, F = np_grid_mesh(dsm, 1.0)
    np_vertex_colors(V, F, np.full(len(F), -1), np.zeros((len(F), 3)))
    M.vertex_normals(V, F)
    tn = time.perf_counter() - t
    same = len(V) == len(out["V"]) and np.allclose(V, out["V"], atol=1e-4)
    print(f"pendrake.build {side * side / 1e6:.1f} Mcells: engine {te:.2f} s ({side * side / te / 1e6:.1f} Mcells/s), "
          f"numpy {tn:.2f} s ({side * side / tn / 1e6:.1f} Mcells/s), ratio {tn / te:.1f}x (aim >= 5x); "
          f"same vertices: {same}")


def bench_tsdf(photos, work):
    import _simflight
    fl = _simflight.cached_flight(work, _simflight.flight_args(dist=(0, 0, 0, 0, 0), depth_maps=True, photos=photos))
    views, depth = {}, {}
    for i, ph in enumerate(fl.photos):
        e = fl.entry(ph)
        K = np.array(e["K"], float)
        d = fl.depth(ph).astype(np.float32)
        v = S.View()
        v.w, v.h = d.shape[1], d.shape[0]
        v.fx = v.fy = K[0, 0] / 4
        v.cx, v.cy = (K[0, 2] - 1.5) / 4, (K[1, 2] - 1.5) / 4
        v.Rcw, v.C = np.array(e["R"], float), np.array(e["C"], float)
        views[i], depth[i] = v, d
    vox = 0.25
    t = time.perf_counter()
    mesh = M.build_mesh(views, depth, np.zeros((0, 3)), np.zeros((0, 3), np.uint8), vox, progress=lambda s: None)
    te = time.perf_counter() - t
    x0, y1, Z, res = fl.true_dsm()
    h, w = Z.shape
    GX, GY = np.meshgrid(x0 + (np.arange(w) + 0.5) * res, y1 - (np.arange(h) + 0.5) * res)
    tree = cKDTree(np.stack([GX.ravel(), GY.ravel(), Z.ravel()], 1))
    acc = np.median(tree.query(_simflight.sample_mesh(mesh["V"], mesh["F"], 200000))[0])
    # every voxel of the truncation band within each pixel's footprint is one update; the
    # engine counts its own
    print(f"TSDF {len(views)} maps at vox {vox}: engine {te:.2f} s, {len(mesh['F']):,} triangles, "
          f"accuracy median {acc:.3f} m")
    try:
        import open3d as o3d
    except ImportError:
        print("  open3d not installed (scripts/setup --bench): no comparison")
        return
    vol = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=vox, sdf_trunc=3 * vox, color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
    t = time.perf_counter()
    for i, v in views.items():
        d = depth[i]
        intr = o3d.camera.PinholeCameraIntrinsic(v.w, v.h, v.fx, v.fy, v.cx, v.cy)
        ext = np.eye(4)
        ext[:3, :3] = v.Rcw.T
        ext[:3, 3] = -v.Rcw.T @ v.C
        rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
            o3d.geometry.Image(np.zeros((v.h, v.w, 3), np.uint8)), o3d.geometry.Image(d),
            depth_scale=1.0, depth_trunc=1e4, convert_rgb_to_intensity=False)
        vol.integrate(rgbd, intr, ext)
    m = vol.extract_triangle_mesh()
    to = time.perf_counter() - t
    Vo, Fo = np.asarray(m.vertices), np.asarray(m.triangles)
    acco = np.median(tree.query(_simflight.sample_mesh(Vo, Fo, 200000))[0]) if len(Fo) else float("nan")
    print(f"  Open3D {to:.2f} s, {len(Fo):,} triangles, accuracy median {acco:.3f} m; ratio {to / te:.2f}x (aim >= 1x)")


def bench_simplify(tris):
    n = int(np.sqrt(tris / 2)) + 1
    y, x = np.mgrid[0:n, 0:n] * 0.25
    V = np.stack([x.ravel(), y.ravel(), (2 * np.sin(x / 7) * np.cos(y / 9)).ravel()], 1)
    i = np.arange(n * n).reshape(n, n)
    a, b, c, d = i[:-1, :-1].ravel(), i[1:, :-1].ravel(), i[:-1, 1:].ravel(), i[1:, 1:].ravel()
    F = np.concatenate([np.stack([a, c, b], 1), np.stack([b, c, d], 1)]).astype(np.int32)
    import _simflight
    ref = _simflight.sample_mesh(V, F, 300000)
    tref = cKDTree(ref)

    def haus(V2, F2):
        s = _simflight.sample_mesh(V2, F2, 300000)
        return max(tref.query(s)[0].max(), cKDTree(s).query(ref)[0].max())

    t = time.perf_counter()
    Vs, Fs = M.simplify(V, F, len(F) // 10)
    te = time.perf_counter() - t
    print(f"simplify {len(F) / 1e6:.1f} M -> {len(Fs):,} triangles: {te:.2f} s ({len(F) / te / 1e6:.2f} Mtris/s), "
          f"Hausdorff {haus(Vs, Fs):.4f} m")
    try:
        import fast_simplification
        t = time.perf_counter()
        Vf, Ff = fast_simplification.simplify(V.astype(np.float32), F, target_reduction=0.9)
        tf = time.perf_counter() - t
        print(f"  fast-simplification {tf:.2f} s, Hausdorff {haus(Vf, Ff):.4f} m; ratio {tf / te:.2f}x")
    except ImportError:
        print("  fast-simplification not installed (scripts/setup --bench)")
    try:
        import open3d as o3d
        m = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(V), o3d.utility.Vector3iVector(F))
        t = time.perf_counter()
        m2 = m.simplify_quadric_decimation(len(F) // 10)
        to = time.perf_counter() - t
        print(f"  Open3D {to:.2f} s, Hausdorff {haus(np.asarray(m2.vertices), np.asarray(m2.triangles)):.4f} m; "
              f"ratio {to / te:.2f}x")
    except ImportError:
        print("  open3d not installed (scripts/setup --bench)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--work", default=None, help="folder for the flight (default: a temporary one)")
    ap.add_argument("--rows", default="build,tsdf,simplify", help="comma-separated: build, tsdf, simplify")
    a = ap.parse_args()
    rows = set(a.rows.split(","))
    if rows - {"build", "tsdf", "simplify"}:
        ap.error(f"unknown rows {sorted(rows - {'build', 'tsdf', 'simplify'})}")
    if "build" in rows:
        bench_build(3_000_000 if a.quick else 30_000_000)
    if "tsdf" in rows:
        with tempfile.TemporaryDirectory() as tmp:
            bench_tsdf(12 if a.quick else 60, Path(a.work or tmp))
    if "simplify" in rows:
        bench_simplify(200_000 if a.quick else 2_000_000)


if __name__ == "__main__":
    main()
