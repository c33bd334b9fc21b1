"""The depth filters, fusion, hole filling and the DSM from depth maps on the true depth
maps of a distortion-free synthetic flight (noise 0.3 %, 5 % outliers, holes), each beside
a numpy version of the same steps written here, whose results are compared. The default
flight has photos of 5472 x 3648 (maps of 1368 x 912); --quick uses 1200 x 900. The engine
runs on one thread; numpy is held to one thread too. Aim: engine >= 5x numpy.
Prints the wall and processor seconds of both, the ratio of processor seconds, agreement
figures and the peak resident memory. --engine-only times the engine's steps alone (to set
two builds side by side, alternating runs on one processor); --digests prints a digest of
every map, mask, cloud and grid the engine returns, to show that two builds agree bit for bit.
Each step's engine and numpy calls take the same inputs (the engine's results of the steps
before) in one process; --repeat N runs each step N times, engine and numpy in turn, and
prints the median seconds of each (at a shared machine's load a single call's processor
seconds move by a fifth or more)."""
import argparse
import hashlib
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import ndimage  # noqa: E402

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests"))
sys.path.insert(0, str(root / "tests" / "photo"))
sys.path.insert(0, str(root / "tests" / "dense"))


# ---------------------------------------------------------------- numpy versions

def _back(d, v):
    h, w = d.shape
    jj, ii = np.meshgrid(np.arange(w), np.arange(h))
    d = d.astype(float)
    x = np.stack([(jj - v.cx) / v.fx * d, (ii - v.cy) / v.fy * d, d], -1).reshape(-1, 3)
    return v.C + x @ v.Rcw.T


def _proj(v, P):
    y = (P - v.C) @ v.Rcw
    with np.errstate(all="ignore"):
        return y[:, 2], v.fx * y[:, 0] / y[:, 2] + v.cx, v.fy * y[:, 1] / y[:, 2] + v.cy


def np_lr_check(maps, views, srcs, tol=1.5):
    out = {}
    for r, (d, n, c) in maps.items():
        vr = views[r]
        h, w = d.shape
        P = _back(d, vr)
        valid = d.ravel() > 0
        fail = np.zeros(h * w, np.int16)
        agree = np.zeros(h * w, np.int16)
        for j in srcs[r]:
            if j not in maps:
                continue
            vs, ds = views[j], maps[j][0]
            z, su, sv = _proj(vs, P)
            ok = valid & (z > 0.5) & (su >= 0) & (sv >= 0) & (su < vs.w - 1) & (sv < vs.h - 1)
            i = np.flatnonzero(ok)
            xs, ys = np.rint(su[i]).astype(int), np.rint(sv[i]).astype(int)
            dsrc = ds[ys, xs].astype(float)
            g = dsrc > 0
            i, xs, ys, dsrc = i[g], xs[g], ys[g], dsrc[g]
            xb = np.stack([(xs - vs.cx) / vs.fx * dsrc, (ys - vs.cy) / vs.fy * dsrc, dsrc], -1)
            _, eu, ev = _proj(vr, vs.C + xb @ vs.Rcw.T)
            err = np.hypot(eu - i % w, ev - i // w)
            fail[i[err > tol]] += 1
            agree[i[err <= tol]] += 1
        dd = d.copy()
        dd[(fail > agree).reshape(h, w)] = 0
        out[r] = (dd, n, c)
    return out


def np_geometric_filter(maps, views, srcs, depth_tol=0.02, reproj_px=1.5, min_consistent=2):
    out = {}
    for r, (d, _, c) in maps.items():
        vr = views[r]
        h, w = d.shape
        P = _back(d, vr)
        pos = d.ravel() > 0
        cc = c.ravel()[pos]
        cc = cc[np.isfinite(cc)]
        cm = float(np.clip(np.percentile(cc, 90), 0.35, 0.8)) if cc.size else 0.35
        base = pos & (c.ravel() < cm)
        count = np.zeros(h * w, np.int32)
        for j in srcs[r]:
            if j not in maps:
                continue
            vs, ds = views[j], maps[j][0]
            z, su, sv = _proj(vs, P)
            ok = base & (z > 0.5) & (su >= 1) & (sv >= 1) & (su < vs.w - 2) & (sv < vs.h - 2)
            i = np.flatnonzero(ok)
            xs, ys = np.rint(su[i]).astype(int), np.rint(sv[i]).astype(int)
            dsrc = ds[ys, xs].astype(float)
            g = (dsrc > 0) & (np.abs(dsrc - z[i]) / z[i] < depth_tol)
            i, xs, ys, dsrc = i[g], xs[g], ys[g], dsrc[g]
            xb = np.stack([(xs - vs.cx) / vs.fx * dsrc, (ys - vs.cy) / vs.fy * dsrc, dsrc], -1)
            _, eu, ev = _proj(vr, vs.C + xb @ vs.Rcw.T)
            count[i[np.hypot(eu - i % w, ev - i // w) < reproj_px]] += 1
        out[r] = ((count >= min_consistent) & base).reshape(h, w)
    return out


def np_fuse(maps, masks, views, voxel=0.5, batch=8):
    OFF = 1048576

    def reduce(k, s, c):
        uk, inv = np.unique(k, return_inverse=True)
        m = len(uk)
        return uk, np.stack([np.bincount(inv, s[:, a], m) for a in range(6)], 1), np.bincount(inv, c, m).astype(np.int64)

    gk, gs, gc = np.zeros(0, np.int64), np.zeros((0, 6)), np.zeros(0, np.int64)
    pk, ps, pc = [], [], []
    for n, (r, m) in enumerate(masks.items()):
        ys, xs = np.nonzero(m)
        if len(ys):
            v = views[r]
            dd = maps[r][0][ys, xs].astype(float)
            x = np.stack([(xs - v.cx) / v.fx * dd, (ys - v.cy) / v.fy * dd, dd], -1)
            P = v.C + x @ v.Rcw.T
            col = v.bgr[ys, xs][:, ::-1].astype(float)
            q = np.floor(P / voxel).astype(np.int64) + OFF
            key = (q[:, 0] << 42) | (q[:, 1] << 21) | q[:, 2]
            k2, s2, c2 = reduce(key, np.hstack([P, col]), np.ones(len(ys)))
            pk.append(k2), ps.append(s2), pc.append(c2)
        if (n + 1) % batch == 0 and pk:
            gk, gs, gc = reduce(np.concatenate([gk] + pk), np.concatenate([gs] + ps), np.concatenate([gc] + pc))
            pk, ps, pc = [], [], []
    if pk:
        gk, gs, gc = reduce(np.concatenate([gk] + pk), np.concatenate([gs] + ps), np.concatenate([gc] + pc))
    return gs[:, :3] / gc[:, None], np.clip(gs[:, 3:] / gc[:, None], 0, 255).astype(np.uint8), gc.astype(np.int32)


def _blur(a, s):
    # the image library's kernel for a float image: radius round(4 sigma), reflect-101 edges
    return ndimage.gaussian_filter(a, s, mode="mirror", truncate=round(4 * s) / s).astype(np.float32)


def _resize(a, h, w):
    sy, sx = a.shape[0] / h, a.shape[1] / w
    y = np.clip((np.arange(h) + 0.5) * sy - 0.5, 0, a.shape[0] - 1)
    x = np.clip((np.arange(w) + 0.5) * sx - 0.5, 0, a.shape[1] - 1)
    return ndimage.map_coordinates(a, np.meshgrid(y, x, indexing="ij"), order=1, mode="nearest").astype(np.float32)


def np_fill_holes(maps, masks, views, sigmas=(1.5, 5.0, 15.0), min_support=0.02, far_power=4.0, bins=10, sigma_r=24.0):
    fm, fk = {}, {}
    for r, (d, _, c) in maps.items():
        valid = masks[r]
        h, w = d.shape
        h2, w2 = h // 2, w // 2
        dh = np.ascontiguousarray(d[0:2 * h2:2, 0:2 * w2:2], np.float32)
        vh = np.ascontiguousarray(valid[0:2 * h2:2, 0:2 * w2:2])
        if not vh.any():
            continue
        g = getattr(views[r], "guide", None)
        if g is None or g.shape != (h2, w2):
            g = np.full((h2, w2), 128, np.uint8)
        gf = g.astype(np.float32)
        dz = np.where(vh, dh, 0).astype(np.float32)
        d0 = float(np.median(dz[vh]))
        wp = np.where(vh, (dz / d0) ** far_power if d0 > 0 else 1.0, 0).astype(np.float32)
        wv = vh.astype(np.float32)
        cen = np.linspace(0.0, 255.0, bins)
        gi = np.clip(np.rint(gf / 255.0 * (bins - 1)), 0, bins - 1).astype(np.int32)
        ks = [np.exp(-(gf - cen[b]) ** 2 / (2.0 * sigma_r ** 2)).astype(np.float32) for b in range(bins)]
        out = np.zeros((h2, w2), np.float32)
        have = vh.copy()
        for s in sigmas:
            cand = ~have & (_blur(wv, s) > min_support)
            if not cand.any():
                continue
            for b in range(bins):
                sel = cand & (gi == b)
                if not sel.any():
                    continue
                wk = wp * ks[b]
                den, num = _blur(wk, s), _blur(wk * dz, s)
                ok = sel & (den > 1e-9)
                out[ok] = num[ok] / den[ok]
                have |= ok
        hv = (have & ~vh).astype(np.float32)
        up, upw = _resize(out * hv, h, w), _resize(hv, h, w)
        newm = (upw > 0.5) & ~valid
        fill = np.where(newm, up / np.maximum(upw, 1e-6), 0).astype(np.float32)
        full = np.where(valid, d, fill).astype(np.float32)
        fm[r], fk[r] = (full, None, c), newm & (full > 0)
    return fm, fk


def np_splat(ds, F, res):
    """The DSM builder's dominant part in numpy: back-projection, height window and the
    nine-cell inverse-distance splat."""
    X = F.X
    x0, y1 = X[:, 0].min() - 10, X[:, 1].max() + 10
    W, H = int(np.ceil((X[:, 0].max() + 10 - x0) / res)), int(np.ceil((y1 - X[:, 1].min() + 10) / res))
    lo, hi = np.percentile(X[:, 2], [0.5, 99.5])
    m = max(0.1 * (hi - lo), 10.0)
    num, den = np.zeros(H * W), np.zeros(H * W)
    for r in ds.refs:
        v = ds.views[r]
        yy, xx = np.nonzero(ds.masks[r])
        dd = ds.maps[r][0][yy, xx].astype(float)
        P = np.stack([(xx - v.cx) / v.fx * dd, (yy - v.cy) / v.fy * dd, dd], -1) @ v.Rcw.T + v.C
        P = P[(P[:, 2] >= lo - m) & (P[:, 2] <= hi + m)]
        u = ((P[:, 0] - x0) / res).astype(np.float32)
        vv = ((y1 - P[:, 1]) / res).astype(np.float32)
        ci, ri = np.floor(u).astype(np.int32), np.floor(vv).astype(np.int32)
        fx, fy = u - ci, vv - ri
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                d2 = (fx - (dx + 0.5)) ** 2 + (fy - (dy + 0.5)) ** 2
                ok = (d2 <= 2) & (ci + dx >= 0) & (ci + dx < W) & (ri + dy >= 0) & (ri + dy < H)
                wgt = 1.0 / np.maximum(d2[ok], 0.0025)
                idx = (ri[ok] + dy).astype(np.int64) * W + ci[ok] + dx
                np.add.at(den, idx, wgt)
                np.add.at(num, idx, wgt * P[ok, 2])
    return np.where(den > 0, num / np.where(den > 0, den, 1), np.nan).reshape(H, W)


# ---------------------------------------------------------------- the run

def timed(fn, *a, **k):
    """The result, wall seconds and processor seconds of one call."""
    t, c = time.perf_counter(), time.process_time()
    r = fn(*a, **k)
    return r, time.perf_counter() - t, time.process_time() - c


def digest(x):
    """A digest of arrays, dictionaries and tuples of them (keys, shapes, dtypes and bytes)."""
    h = hashlib.sha256()

    def walk(o):
        if isinstance(o, dict):
            for k, v in o.items():
                h.update(repr(k).encode())
                walk(v)
        elif isinstance(o, (tuple, list)):
            h.update(b"(")
            for v in o:
                walk(v)
            h.update(b")")
        elif o is None:
            h.update(b"None")
        elif isinstance(o, np.ndarray):
            a = np.ascontiguousarray(o)
            h.update(f"{a.dtype.str}{a.shape}".encode())
            h.update(a.tobytes())
        else:
            h.update(repr(o).encode())
    walk(x)
    return h.hexdigest()[:16]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="photos of 1200 x 900")
    ap.add_argument("--photos", type=int, default=12)
    ap.add_argument("--engine-only", action="store_true", help="time the engine's steps alone")
    ap.add_argument("--digests", action="store_true", help="print a digest of every engine result")
    ap.add_argument("--repeat", type=int, default=1, help="run each step N times, engine and numpy in turn; "
                    "print the medians")
    args = ap.parse_args()
    import _simflight
    from _dense_flight import true_record
    from test_dense_truth import _noisy
    from velmora.dense import sorvil as S
    from velmora.dense import valtor as V

    w, h = (1200, 900) if args.quick else (5472, 3648)
    fl = _simflight.cached_flight(Path(tempfile.gettempdir()) / "velmora-bench-flights",
                                  _simflight.flight_args(dist=(0, 0, 0, 0, 0), depth_maps=True, photos=args.photos,
                                                         width=w, height=h))
    F, _ = true_record(fl)
    views, exact = {}, {}
    for i, ph in enumerate(fl.photos):
        e = fl.entry(ph)
        K = np.array(e["K"], float)
        d = fl.depth(ph).astype(np.float32)
        v = S.View()
        v.i, v.h, v.w = i, *d.shape
        v.fx = v.fy = K[0, 0] / 4
        v.cx, v.cy = (K[0, 2] - 1.5) / 4, (K[1, 2] - 1.5) / 4
        v.Rcw, v.C = np.array(e["R"], float), np.array(e["C"], float)
        v.bgr = np.ascontiguousarray(fl.image(ph)[1::4, 1::4][: d.shape[0], : d.shape[1], ::-1])
        v.gray = ((v.bgr.mean(-1) - 128) * 16).astype(np.int16)
        views[i], exact[i] = v, d
    C = np.array([views[i].C for i in views])
    srcs = {i: [int(j) for j in np.argsort(np.linalg.norm(C - C[i], axis=1))[1:5]] for i in views}
    maps, _ = _noisy(exact)
    print(f"{len(views)} truth maps of {views[0].w} x {views[0].h}, 4 sources each")

    rows, digests = [], []
    eng = args.engine_only

    def med(x):
        return float(np.median(x))

    def step(name, fn_e, fn_n, note, *a):
        te, ce, tn, cn = [], [], [], []
        for _ in range(max(args.repeat, 1)):
            r, t1, c1 = timed(fn_e, *a)
            te.append(t1), ce.append(c1)
            if not eng:
                q, t2, c2 = timed(fn_n, *a)
                tn.append(t2), cn.append(c2)
        digests.append((name, digest(r)))
        if eng:
            rows.append((name, med(te), med(ce), None, None, ""))
            return r, None
        rows.append((name, med(te), med(ce), med(tn), med(cn), note(r, q)))
        return r, q

    a, _ = step("lr_check", S.lr_check, np_lr_check,
                lambda a, b: f"maps equal {np.mean([np.array_equal(a[k][0], b[k][0]) for k in a]):.0%}",
                maps, views, srcs)
    fm = {k: (d, None, c) for k, (d, _, c) in a.items()}
    ma, _ = step("geometric_filter", S.geometric_filter, np_geometric_filter,
                 lambda a, b: f"mask pixels equal {np.mean([(a[k] == b[k]).mean() for k in a]):.6f}",
                 fm, views, srcs)
    step("fuse", S.fuse, np_fuse,
         lambda a, b: f"points {len(a[2])} / {len(b[2])}, counts equal {np.array_equal(a[2], b[2])}",
         a, ma, views, 0.4)
    S._release_gray(views)

    def holes_note(ha, hb):
        dif = np.nanmedian([np.median(np.abs(ha[0][k][0] - hb[0][k][0])[ha[1][k] & hb[1][k]]) for k in ha[0]])
        return f"median |filled difference| {dif:.2e} m"
    step("fill_holes", S.fill_holes, np_fill_holes, holes_note, a, ma, views)
    ds = S.DepthSet()
    ds.refs, ds.maps, ds.masks, ds.views, ds.res_m = list(views), a, ma, views, 0.1
    te, ce, tn, cn = [], [], [], []
    for _ in range(max(args.repeat, 1)):
        r, t1, c1 = timed(V.build_dsm, ds, F, progress=lambda s: None)
        te.append(t1), ce.append(c1)
        if not eng:
            _, t2, c2 = timed(np_splat, ds, F, r[3])
            tn.append(t2), cn.append(c2)
    digests.append(("build_dsm", digest(r)))
    name = "build_dsm (numpy: the splat alone)"
    if eng:
        rows.append((name, med(te), med(ce), None, None, ""))
    else:
        rows.append((name, med(te), med(ce), med(tn), med(cn), f"grid {r[2].shape}"))
    print(f"{'step':38s} {'engine s':>9s} {'(cpu)':>7s} {'numpy s':>9s} {'(cpu)':>7s} {'ratio':>7s}")
    for name, t1, c1, t2, c2, note in rows:
        if t2 is None:
            print(f"{name:38s} {t1:9.3f} {c1:7.3f}")
        else:
            print(f"{name:38s} {t1:9.3f} {c1:7.3f} {t2:9.3f} {c2:7.3f} {c2 / c1:6.1f}x  {note}")
    print("ratio: numpy processor seconds / engine processor seconds")
    if args.digests:
        for name, d in digests:
            print(f"digest {name:20s} {d}")
    print(f"peak resident memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB"
          " (the engine's steps run on one thread; more threads change nothing)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
