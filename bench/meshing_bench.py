"""Meshing benchmarks, one run:
1. `pendrake.build` on a synthetic 30-Mcell DSM (0.1 m cells, 1 m vertex spacing, no view
   test) against a numpy transcription of the grid mesh and the vertex colouring written
   here: cells per second of both (aim: engine >= 5x numpy);
2. TSDF fusion of the true depth maps of a `--photos 60` flight at vox 0.25: voxel updates
   per second on the CPU threads, and Open3D's VoxelBlockGrid on the same maps with the
   same voxel, block and truncation when open3d is installed (`scripts/setup --bench`), on
   its own schedule and on the engine's (whose voxel weights give the engine's update
   count), with maps per second and the accuracy of the meshes against dsm.tif (median
   distance, median |dz|, share within 0.5 m) (aim >= 1x);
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


def dsm_accuracy(V, F, dsm, tree):
    """Median distance of points spread over the mesh to the DSM's cell centres, median |dz|
    of those points against the DSM cell under them and the share within 0.5 m."""
    if not len(F):
        return float("nan"), float("nan"), float("nan")
    import _simflight
    x0, y1, Z, res = dsm
    p = _simflight.sample_mesh(V, F, 200000)
    c = np.floor((p[:, 0] - x0) / res).astype(int)
    r = np.floor((y1 - p[:, 1]) / res).astype(int)
    inside = (c >= 0) & (r >= 0) & (c < Z.shape[1]) & (r < Z.shape[0])
    dz = np.abs(p[inside, 2] - Z[r[inside], c[inside]])
    return float(np.median(tree.query(p)[0])), float(np.median(dz)), float(np.mean(dz <= 0.5))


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
    vox, trunc_vox = 0.25, 3.0  # the engine's truncation: 3 voxels
    # build_mesh asks whether to stop after every map's band is allocated, during the
    # fusion and once it is done: the first and last instants split its time into
    # allocation, fusion and the rest (the extraction, small parts, normals and colours).
    # Builds before the fusion went block by block asked before each map's fusion only: the
    # last map's time is then the mean of the others'.
    stamps = []
    t0 = time.perf_counter()
    mesh = M.build_mesh(views, depth, np.zeros((0, 3)), np.zeros((0, 3), np.uint8), vox, progress=lambda s: None,
                        cancel=lambda: stamps.append(time.perf_counter()) or False)
    te = time.perf_counter() - t0
    n = len(views)
    if len(stamps) == n:  # allocation and n maps
        fuse_e = stamps[0] - t0 + (stamps[-1] - stamps[0]) * n / max(1, n - 1)
    else:
        fuse_e = stamps[-1] - t0
    dsm = fl.true_dsm()
    x0, y1, Z, res = dsm
    h, w = Z.shape
    GX, GY = np.meshgrid(x0 + (np.arange(w) + 0.5) * res, y1 - (np.arange(h) + 0.5) * res)
    tree = cKDTree(np.stack([GX.ravel(), GY.ravel(), Z.ravel()], 1))
    acc, dz, within = dsm_accuracy(mesh["V"], mesh["F"], dsm, tree)
    print(f"TSDF {len(views)} maps of {v.w} x {v.h} at vox {vox}: engine {te:.2f} s ({len(views) / te:.1f} maps/s), "
          f"{len(mesh['F']):,} triangles, accuracy median {acc:.3f} m, median |dz| {dz:.3f} m, "
          f"within 0.5 m {100 * within:.1f} %")
    try:
        import open3d.core as o3c
        from open3d.t.geometry import Image, VoxelBlockGrid
    except ImportError:
        print("  open3d not installed (scripts/setup --bench): no comparison")
        return
    # The legacy ScalableTSDFVolume (open3d 0.20) behaves as if it found its blocks from the
    # depth divided by 1000 whatever the image's type: a float map in metres touches blocks
    # a thousand times nearer than its surface and the mesh comes out empty. Its successor, the tensor
    # VoxelBlockGrid, takes the depth scale given. Blocks of 8 voxels as the engine's, one
    # unit of weight a map, and a mesh wherever a map was fused (the engine's minimum weight
    # is 0.5). The hash map grows as blocks come, so the first guess of its size is no limit.
    dev = o3c.Device("CPU:0")
    maps = []
    for i, v in views.items():
        K = np.array([[v.fx, 0, v.cx], [0, v.fy, v.cy], [0, 0, 1]])
        E = np.eye(4)  # world to camera
        E[:3, :3] = v.Rcw.T
        E[:3, 3] = -v.Rcw.T @ v.C
        maps.append((Image(o3c.Tensor(depth[i])), o3c.Tensor(K), o3c.Tensor(E)))
    # Two schedules: Open3D's own (each map over the blocks its band touches) and the
    # engine's (every map's band allocated first, then each map over all of them, so that a
    # map also empties the space in front of the others' surfaces). The weight summed over
    # the voxels counts the updates (one a voxel a map), the engine's count on the second.
    rate = {}
    for schedule in ("own blocks", "all blocks first"):
        grid = VoxelBlockGrid(("tsdf", "weight"), (o3c.float32, o3c.float32), (1, 1), vox, 8, 50000, dev)
        t = time.perf_counter()
        if schedule == "all blocks first":
            every = np.unique(np.concatenate([grid.compute_unique_block_coordinates(
                d, K, E, 1.0, 1e4, trunc_vox).numpy() for d, K, E in maps]), axis=0)
            every = o3c.Tensor(every)
        for d, K, E in maps:
            blocks = every if schedule == "all blocks first" else grid.compute_unique_block_coordinates(
                d, K, E, 1.0, 1e4, trunc_vox)
            grid.integrate(blocks, d, K, E, 1.0, 1e4, trunc_vox)
        ti = time.perf_counter() - t
        m = grid.extract_triangle_mesh(weight_threshold=0.5)
        to = time.perf_counter() - t
        upd = float(grid.attribute("weight").numpy().astype(np.float64).sum())
        rate[schedule] = upd / ti
        Vo, Fo = m.vertex.positions.numpy().astype(float), m.triangle.indices.numpy().astype(np.int64)
        acco, dzo, withino = dsm_accuracy(Vo, Fo, dsm, tree)
        print(f"  Open3D VoxelBlockGrid, {schedule}: {to:.2f} s ({len(views) / to:.1f} maps/s; fusion {ti:.2f} s, "
              f"{upd / 1e6:.1f} M voxel updates, {upd / ti / 1e6:.1f} M/s), {len(Fo):,} triangles, accuracy median "
              f"{acco:.3f} m, median |dz| {dzo:.3f} m, within 0.5 m {100 * withino:.1f} %; "
              f"maps/s engine / Open3D {to / te:.2f}x (aim >= 1x)")
    print(f"  engine at the second schedule's count: fusion {fuse_e:.2f} s (allocation {stamps[0] - t0:.2f} s), "
          f"{upd / fuse_e / 1e6:.1f} M voxel updates/s; against Open3D's own schedule "
          f"{upd / fuse_e / rate['own blocks']:.2f}x, its second {upd / fuse_e / rate['all blocks first']:.2f}x "
          f"(aim >= 1x)")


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
