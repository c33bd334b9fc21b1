"""Mesh texturing on a grid mesh of the true DSM of a synthetic flight (default --photos 60,
about 2 million faces; --quick: the default 20 photos and 200,000 faces), one run:
- view scoring in face-view pairs per second, beside a numpy version of the same scoring
  written here (aim: engine >= 10x numpy; both on one thread);
- the seconds of texture_mesh's stages, from the times its progress lines arrive;
- chart drawing in MB of page pixels per second, beside a memcpy of the same bytes
  (aim >= 0.3x);
- write_obj in MB per second, beside the disk rate measured in the run (aim >= 0.5x) and
  numpy savetxt of the same lines (aim >= 5x)."""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests"))
sys.path.insert(0, str(root / "tests" / "photo"))
sys.path.insert(0, str(root / "tests" / "dense"))

import _simflight  # noqa: E402
from _dense_flight import true_record  # noqa: E402
from _mesh_check import grid_mesh  # noqa: E402
from velmora.dense import sorvil as S  # noqa: E402
from velmora.dense import texturing as T  # noqa: E402


def np_score_views(V, F, views, depth, ids, tol=1.5, min_cos=0.15, valid=None, k_top=4):
    tri = V[F]
    cen = tri.mean(1)
    nrm = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    nrm = nrm / np.maximum(np.linalg.norm(nrm, axis=1, keepdims=True), 1e-12)
    m = len(F)
    top_s = np.full((m, k_top), -1.0, np.float32)
    top_l = np.full((m, k_top), -1, np.int32)
    ar = np.arange(m)
    mean_fx = float(np.mean([views[i].fx for i in ids]))
    for i in ids:
        v = views[i]
        d = cen - v.C
        dist = np.linalg.norm(d, axis=1)
        Xc = d @ v.Rcw
        zc = Xc[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            u = v.fx * Xc[:, 0] / zc + v.cx
            w_ = v.fy * Xc[:, 1] / zc + v.cy
            cos = np.abs((nrm * d).sum(1)) / np.maximum(dist, 1e-9)
        ok = (zc > 1.0) & (u >= 2) & (w_ >= 2) & (u < v.w - 3) & (w_ < v.h - 3) & (cos > min_cos)
        idx = np.flatnonzero(ok)
        if not len(idx):
            continue
        r, c = np.round(w_[idx]).astype(int), np.round(u[idx]).astype(int)
        dz = depth[i][r, c]
        occl = (dz > 0) & (zc[idx] > dz + tol)
        if valid is not None:
            occl |= ~valid[i][r, c]
        sc = np.zeros(m, np.float32)
        sc[idx] = np.where(occl, 0, cos[idx] ** 1.5 * (v.fx / zc[idx]) / mean_fx)
        good = sc > 0
        if not good.any():
            continue
        mins = top_s.argmin(1)
        upd = good & (sc > top_s[ar, mins])
        top_s[upd, mins[upd]] = sc[upd]
        top_l[upd, mins[upd]] = i
    o = np.argsort(-top_s, axis=1)
    return np.take_along_axis(top_s, o, 1), np.take_along_axis(top_l, o, 1)


def disk_rate(folder, nbytes):
    data = np.random.default_rng(0).integers(0, 255, nbytes, np.uint8).tobytes()
    p = Path(folder) / "disk_rate.bin"
    t = time.perf_counter()
    with open(p, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    dt = time.perf_counter() - t
    p.unlink()
    return nbytes / dt / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--faces", type=float, default=None)
    a = ap.parse_args()
    photos = 20 if a.quick else 60
    want_faces = a.faces or (2e5 if a.quick else 2e6)
    cache = Path(os.environ.get("VELMORA_BENCH_CACHE", Path(tempfile.gettempdir()) / "velmora-bench-flights"))
    fl = _simflight.cached_flight(cache, _simflight.flight_args(photos=photos, depth_maps=True))
    F, _ = true_record(fl)
    t = time.perf_counter()
    views = S.load_views(F, list(range(len(F.paths))), 0.1, progress=lambda s: None)
    depth = {i: np.nan_to_num(fl.view_depth(i, v), nan=0.0).astype(np.float32) for i, v in views.items()}
    print(f"views and depth maps: {len(views)} in {time.perf_counter() - t:.1f} s")
    x0, y1, Z, cell = fl.true_dsm()
    lo, hi = F.C[:, :2].min(0) - 20, F.C[:, :2].max(0) + 20
    c0, c1 = int(max(0, (lo[0] - x0) // cell)), int(min(Z.shape[1], (hi[0] - x0) // cell))
    r0, r1 = int(max(0, (y1 - hi[1]) // cell)), int(min(Z.shape[0], (y1 - lo[1]) // cell))
    area = (c1 - c0) * (r1 - r0) * cell * cell
    step = float(np.sqrt(2 * area / want_faces))
    V, Fc = grid_mesh(x0 + c0 * cell, y1 - r0 * cell, Z[r0:r1, c0:c1], cell, step)
    m, ids = len(Fc), list(views)
    print(f"mesh: {m:,} faces at {step:.3f} m over {area:,.0f} m2, {len(ids)} views")

    masks = T.valid_masks(views)
    t = time.perf_counter()
    s1, l1 = T.score_views(V, Fc, views, depth, ids, progress=lambda s: None, valid=masks)
    te = time.perf_counter() - t
    t = time.perf_counter()
    s2, l2 = np_score_views(V, Fc, views, depth, ids, valid=masks)
    tn = time.perf_counter() - t
    same = float((l1[:, 0] == l2[:, 0]).mean())
    pairs = m * len(ids)
    print(f"score_views: engine {pairs / te / 1e6:.1f} M pairs/s ({te:.2f} s), numpy {pairs / tn / 1e6:.2f} M pairs/s "
          f"({tn:.2f} s): {tn / te:.1f}x (aim >= 10x); best view equal on {100 * same:.2f} % of faces")

    stamps = []
    t0 = time.perf_counter()
    tex = T.texture_mesh(V, Fc, views, depth, progress=lambda s: stamps.append((time.perf_counter() - t0, s)))
    total = time.perf_counter() - t0
    prev = 0.0
    bright_at = draw_at = None
    drawn = 0
    for at, line in stamps:
        if "Chấm điểm" in line:
            continue
        if "Hệ số sáng" in line:
            bright_at = at
        if "Ghép mảnh" in line:
            draw_at, drawn = at, int(line.split()[-1].split("/")[0])
            continue
        print(f"  {at - prev:7.2f} s  up to: {line.strip()[:60]}")
        prev = at
    if draw_at is not None:
        print(f"  {draw_at - prev:7.2f} s  drawing {drawn:,} charts")
        prev = draw_at
    print(f"  {total - prev:7.2f} s  the rest (last charts, blocks, feathering, coordinates, result); total {total:.2f} s")
    nbytes = sum(p.nbytes for p in tex["pages"])
    dst = np.empty(nbytes, np.uint8)
    src = np.concatenate([p.ravel() for p in tex["pages"]])
    t = time.perf_counter()
    np.copyto(dst, src)
    tc = time.perf_counter() - t
    if draw_at is not None and bright_at is not None and draw_at > bright_at:
        # Pages are mostly charts: their bytes in the share of charts drawn by the last line.
        ng = int(stamps[-1][1].split()[-1].split("/")[1]) if "Ghép mảnh" in stamps[-1][1] else drawn
        rate = nbytes * drawn / max(ng, 1) / (draw_at - bright_at) / 1e6
        print(f"chart drawing: {rate:.0f} MB/s of page, memcpy {nbytes / tc / 1e6:.0f} MB/s: "
              f"{rate / (nbytes / tc / 1e6):.2f}x (aim >= 0.3x); {len(tex['pages'])} pages, "
              f"{tex['labels_used']} photos, scale {tex['scale']}")
    else:
        print(f"chart drawing: fewer than 5000 charts, not timed; {len(tex['pages'])} pages")

    with tempfile.TemporaryDirectory(dir=os.environ.get("VELMORA_BENCH_TMP")) as d:
        t = time.perf_counter()
        T.write_obj(d, tex, origin=(500000.0, 2000000.0, 0.0))
        tw = time.perf_counter() - t
        size = sum(f.stat().st_size for f in Path(d).iterdir())
        disk = disk_rate(d, size)
        obj = (Path(d) / "luoi.obj").stat().st_size
        # The same lines through savetxt: every corner's v and vt line and the face lines.
        t = time.perf_counter()
        with open(Path(d) / "savetxt.obj", "w") as f:
            np.savetxt(f, tex["pos"][: m] + (500000.0, 2000000.0, 0.0), fmt="v %.3f %.3f %.3f")
            np.savetxt(f, np.c_[tex["uv"][: m, 0], 1 - tex["uv"][: m, 1]], fmt="vt %.6f %.6f")
            idx = np.arange(1, 1 + m).reshape(-1, 1)
            np.savetxt(f, np.hstack([idx, idx, idx, idx, idx, idx])[: m // 3], fmt="f %d/%d %d/%d %d/%d")
        ts = time.perf_counter() - t
        ssize = (Path(d) / "savetxt.obj").stat().st_size
        rate, srate = size / tw / 1e6, ssize / ts / 1e6
        print(f"write_obj: {rate:.0f} MB/s ({size / 1e6:.0f} MB, OBJ {obj / 1e6:.0f} MB, {tw:.2f} s); disk "
              f"{disk:.0f} MB/s: {rate / disk:.2f}x (aim >= 0.5x); savetxt {srate:.1f} MB/s: {rate / srate:.1f}x "
              f"(aim >= 5x)")
        t = time.perf_counter()
        T.viewer_pack(d, tex)
        print(f"viewer_pack: {time.perf_counter() - t:.2f} s")


if __name__ == "__main__":
    main()
