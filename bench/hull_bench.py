"""Visual-hull benchmarks and accuracy on simflight's object scene (40 photos of 800 by 600,
the default rings), from an archive built from the true cameras (no reconstruction):
1. `floor_masks`: ms per view, and the silhouettes' IoU against the true ones;
2. `carve` on the default 220 x 220 x 121 grid with the 40 views: cell-views per second on
   all cores, beside a numpy transcription of the whole-grid carving (aim >= 10x), and a
   memory-bandwidth probe (numpy copy of 1 GB) for scale;
3. `hull_mesh` beside SciPy's label and gaussian_filter with scikit-image's marching_cubes on
   the same grid (aim >= 1x, one thread: hull_mesh is single-threaded);
4. `run_hull` end to end (size 800): wall time, floor tilt, hull volume over the true volume,
   true surface samples inside the hull or within one cell of it, the underside, colours and
   triangle count of "luoi.ply";
5. the texture seen from a photograph left out of the archive (the OBJ set rendered through
   its true camera with a z-buffer) against that photograph: NCC of the grey over its
   silhouette, also after a Gaussian blur of 2 and 4 pixels, and split by how far the hull lies
   from the true surface along the pixel's ray (true depth maps), to tell the texturing from the
   hull's own stand-off, and the same from the hull of the true silhouettes (the best a visual
   hull of this object gives). The coverage is also given for the true silhouettes carved the
   same way, to tell the masks from the carving and the surface.
--quick uses 20 photos of 640 by 480; --object-texture KIND and --exposure-sigma F pass on to
simflight (the hard flights: an object of a few grey levels on the textured mat, a wide spread of
the photos' exposure); --ncc-thr sets the masks' floor-match threshold (run_hull's ncc_thr);
--with-run also times the object-mode dense driver
`tolvane.run` on the same archive and size (OpenCL: slow on a CPU device)."""
import argparse
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
from scipy import ndimage
from scipy.spatial import cKDTree

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests"))
sys.path.insert(0, str(root / "tests" / "dense"))

import _simflight  # noqa: E402
from velmora.dense import tolvane  # noqa: E402


object_frame = _simflight.object_true_frame


def write_archive(fl, path, skip=None):
    return _simflight.write_object_archive(fl, path, 5000, 1000, skip=skip)


def record(arc, w, h):
    z = np.load(arc)
    return SimpleNamespace(paths=[str(p) for p in z["paths"]], R=z["R"], C=z["C"], f=z["f"],
                           K=z["K"], X=z["X"], k=z["k"], origin=np.zeros(2), epsg=0,
                           _wh=np.array([[float(w), float(h)]] * len(z["paths"])))


def np_carve(views, masks, n, h, rho, vox, tol_views=1, min_views=6):
    """The whole-grid carving in numpy, as the step is written for one pass per view."""
    n = np.asarray(n, float)
    ref = np.array([1.0, 0, 0]) if abs(n[0]) < 0.9 else np.array([0, 1.0, 0])
    ex = np.cross(n, ref)
    ex /= np.linalg.norm(ex)
    ey = np.cross(n, ex)
    c0 = h * n
    na, nc = int(np.ceil(2 * rho / vox)), int(np.ceil(1.1 * rho / vox))
    i, j, k = (a.ravel() for a in np.meshgrid(np.arange(na), np.arange(na), np.arange(nc), indexing="ij"))
    P = (c0 + ((i + 0.5) * vox - rho)[:, None] * ex + ((j + 0.5) * vox - rho)[:, None] * ey
         + ((k + 0.5) * vox)[:, None] * n).astype(np.float32)
    seen = np.zeros(len(P), np.uint8)
    bad = np.zeros(len(P), np.uint8)
    with np.errstate(divide="ignore", invalid="ignore"):
        for key, v in views.items():
            c = (P - np.asarray(v.C, np.float32)) @ np.asarray(v.Rcw, np.float32)
            # The intrinsics as float64 scalars (a record's own numbers), so the pixel
            # coordinates are formed in double.
            fx, fy, cx, cy = (np.float64(x) for x in (v.fx, v.fy, v.cx, v.cy))
            u = np.rint(fx * c[:, 0] / c[:, 2] + cx)
            w = np.rint(fy * c[:, 1] / c[:, 2] + cy)
            ok = (c[:, 2] > 0.5) & (u >= 0) & (w >= 0) & (u < v.w) & (w < v.h)
            inside = np.zeros(len(P), bool)
            inside[ok] = masks[key][w[ok].astype(np.int32), u[ok].astype(np.int32)]
            seen += ok
            bad += ok & ~inside
    return ((seen >= min_views) & (bad <= tol_views)).reshape(na, na, nc)


def ref_hull(occ):
    from skimage import measure
    lab, m = ndimage.label(occ)
    cnt = np.bincount(lab.ravel())
    cnt[0] = 0
    g = ndimage.gaussian_filter(np.pad((lab == cnt.argmax()).astype(np.float32), 2), 1.0)
    return measure.marching_cubes(g, 0.5)[:2]


def read_obj(folder):
    """Corner positions (m, 3, 3), texture coordinates (m, 3, 2) and page number of every face
    of luoi.obj, and its pages (BGR)."""
    from _mesh_check import read_textured_obj

    return read_textured_obj(folder)


def render_texture(P, UV, page, pages, Rc, Cc, K, w, h):
    """The textured mesh (object-frame corners P) seen by a pinhole camera: BGR image and the
    mask of the pixels a face covers, nearest face first (z-buffer)."""
    c = (P.reshape(-1, 3) - Cc) @ Rc
    z = c[:, 2].reshape(-1, 3)
    u = (K[0, 0] * c[:, 0] / c[:, 2] + K[0, 2]).reshape(-1, 3)
    v = (K[1, 1] * c[:, 1] / c[:, 2] + K[1, 2]).reshape(-1, 3)
    zbuf = np.full((h, w), np.inf)
    img = np.zeros((h, w, 3), np.uint8)
    for f in np.nonzero((z > 0.5).all(1))[0]:
        x0, x1 = max(0, int(np.floor(u[f].min()))), min(w - 1, int(np.ceil(u[f].max())))
        y0, y1 = max(0, int(np.floor(v[f].min()))), min(h - 1, int(np.ceil(v[f].max())))
        if x0 > x1 or y0 > y1:
            continue
        yy, xx = np.mgrid[y0:y1 + 1, x0:x1 + 1]
        (ax, bx, cx), (ay, by, cy) = u[f], v[f]
        d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
        if abs(d) < 1e-12:
            continue
        l0 = ((by - cy) * (xx - cx) + (cx - bx) * (yy - cy)) / d
        l1 = ((cy - ay) * (xx - cx) + (ax - cx) * (yy - cy)) / d
        l2 = 1 - l0 - l1
        inside = (l0 >= 0) & (l1 >= 0) & (l2 >= 0)
        if not inside.any():
            continue
        zz = l0 * z[f, 0] + l1 * z[f, 1] + l2 * z[f, 2]
        sub = zbuf[y0:y1 + 1, x0:x1 + 1]
        near = inside & (zz < sub)
        if not near.any():
            continue
        sub[near] = zz[near]
        tu = l0 * UV[f, 0, 0] + l1 * UV[f, 1, 0] + l2 * UV[f, 2, 0]
        tv = l0 * UV[f, 0, 1] + l1 * UV[f, 1, 1] + l2 * UV[f, 2, 1]
        pg = pages[page[f]]
        col = np.clip((tu * pg.shape[1]).astype(int), 0, pg.shape[1] - 1)
        row = np.clip(((1 - tv) * pg.shape[0]).astype(int), 0, pg.shape[0] - 1)
        img[y0:y1 + 1, x0:x1 + 1][near] = pg[row[near], col[near]]
    return img, np.isfinite(zbuf)


def quiet(line):
    pass


def best_of(fn, reps=3):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        t.append(time.perf_counter() - t0)
    return min(t), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--with-run", action="store_true")
    ap.add_argument("--object-texture", choices=["full", "low", "none"])
    ap.add_argument("--exposure-sigma", type=float)
    ap.add_argument("--ncc-thr", type=float, default=0.5, help="floor-match threshold of the masks")
    args = ap.parse_args()
    w, h, rings = (640, 480, "15:8,35:8,60:4") if args.quick else (800, 600, "15:16,35:16,60:8")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        fl = _simflight.generate(tmp / "fl", _simflight.flight_args(
            object=True, photos=0, width=w, height=h, object_rings=rings, object_depth=True,
            object_texture=args.object_texture, exposure_sigma=args.exposure_sigma))
        arc = tmp / "fennik.npz"
        s, o = write_archive(fl, arc)
        rec = record(arc, w, h)
        nv = len(rec.paths)
        print(f"scene: {nv} photos of {w}x{h}, object frame scale {s:.3f}")

        n, hh, share = tolvane.fit_floor(rec.X, rec.C)
        views = tolvane.make_views(rec, range(nv), w)
        t, masks = best_of(lambda: tolvane.floor_masks(views, rec, n, hh, ncc_thr=args.ncc_thr,
                                                              progress=quiet), 1)
        iou = [(m & fl.true_mask(i)).sum() / (m | fl.true_mask(i)).sum() for i, m in masks.items()]
        print(f"floor_masks: {1000 * t / nv:.1f} ms/view; IoU median {np.median(iou):.3f}, "
              f"10th percentile {np.percentile(iou, 10):.3f}, min {np.min(iou):.3f}")

        rho, vox = 18.0, 18.0 / 110
        t_e, (occ, frame) = best_of(lambda: tolvane.carve(views, masks, n, hh, rho, vox, progress=quiet))
        t_n, occ_np = best_of(lambda: np_carve(views, masks, n, hh, rho, vox), 1)
        cells = occ.size * nv
        print(f"carve: {cells / t_e / 1e6:.0f} M cell-views/s ({t_e:.3f} s), numpy "
              f"{cells / t_n / 1e6:.1f} M cell-views/s ({t_n:.2f} s): {t_n / t_e:.1f}x; "
              f"identical: {np.array_equal(occ, occ_np)} ({(occ != occ_np).sum()} cells differ)")
        a = np.ones(1 << 27)
        t_b, _ = best_of(lambda: a.copy(), 3)
        print(f"memory bandwidth probe: {2 * a.nbytes / t_b / 1e9:.1f} GB/s (numpy copy, read + write)")

        t_h, (V, F) = best_of(lambda: tolvane.hull_mesh(occ, frame))
        t_r, (Vr, Fr) = best_of(lambda: ref_hull(occ))
        print(f"hull_mesh: {t_h:.3f} s, SciPy + scikit-image {t_r:.3f} s: {t_r / t_h:.2f}x; "
              f"{len(F):,} triangles, same as scikit-image: {len(F) == len(Fr) and np.array_equal(F, Fr)}")

        # Surface coverage: true surface samples in a kept cell or within one cell of the mesh.
        S = (fl.surface()[0] - o) * s
        c0, ex, ey, nn, _, _ = frame
        q = S - c0
        ijk = np.floor(np.stack([(q @ ex + rho) / vox, (q @ ey + rho) / vox, (q @ nn) / vox], 1)).astype(int)
        inb = ((ijk >= 0) & (ijk < occ.shape)).all(1)

        def coverage(occ, V, F):
            inside = np.zeros(len(S), bool)
            inside[inb] = occ[tuple(ijk[inb].T)]
            near = cKDTree(_simflight.sample_mesh(V, F, 400000)).query(S)[0] <= vox
            return inside | near

        ok = coverage(occ, V, F)
        zv = (q @ nn) / vox
        low = zv < 2
        print(f"true surface inside the hull or within 1 vox: {100 * ok.mean():.2f} %; missed samples "
              f"within 2 vox of the floor {100 * (~ok & low).mean():.2f} %, above {100 * (~ok & ~low).mean():.2f} % "
              f"of all")
        tmasks = {i: fl.true_mask(i) for i in views}
        occ_t, _ = tolvane.carve(views, tmasks, n, hh, rho, vox, progress=quiet)
        ok_t = coverage(occ_t, *tolvane.hull_mesh(occ_t, frame))
        print(f"  the same from the true silhouettes: {100 * ok_t.mean():.2f} %")

        out = tmp / "out"
        lines = []
        t0 = time.perf_counter()
        r = tolvane.run_hull(str(out), str(arc), size=w, tex_size=2 * w, ncc_thr=args.ncc_thr,
                             progress=lines.append)
        t_run = time.perf_counter() - t0
        import plyfile
        p = plyfile.PlyData.read(r["ply"])
        Vp = np.stack([p["vertex"][k] for k in "xyz"], 1).astype(float)
        Fp = np.vstack(p["face"]["vertex_indices"])
        a_, b_, c_ = Vp[Fp[:, 0]], Vp[Fp[:, 1]], Vp[Fp[:, 2]]
        vol = np.einsum("ij,ij->i", a_, np.cross(b_, c_)).sum() / 6
        print(f"run_hull: {t_run:.1f} s; {lines[0]}")
        print(f"  hull volume / true volume {vol / s ** 3 / fl.object['volume']:.3f}; underside "
              f"z min {Vp[:, 2].min():.4f} (vox {vox:.4f}); colours {np.unique(p['vertex']['red'])}; "
              f"{len(Fp):,} triangles (result {r['tris']:,})")
        print("  " + lines[-1])
        # Texture seen from a camera left out of the archive, against its own photograph.
        j = len(fl.object_photos) // 2
        arc_j = tmp / "fennik_j.npz"
        write_archive(fl, arc_j, skip=j)
        keep = [i for i in range(nv) if i != j]

        def held_out(out_j):
            P, UV, page, pages = read_obj(out_j / "luoi_kc")
            zj = np.load(arc_j)
            nj, hj, _ = tolvane.fit_floor(zj["X"], zj["C"])
            ref = np.array([1.0, 0, 0]) if abs(nj[0]) < 0.9 else np.array([0, 1.0, 0])
            ex = np.cross(nj, ref)
            ex /= np.linalg.norm(ex)
            ey = np.cross(nj, ex)
            Pobj = hj * nj + P[..., :1] * ex + P[..., 1:2] * ey + P[..., 2:] * nj
            Rt, Ct, Kt, _, _ = object_frame(fl)
            img, cov = render_texture(Pobj, UV, page, pages, Rt[j], Ct[j], Kt[j], w, h)
            photo = tolvane.decode(rec, j, w)
            sel = cov & fl.true_mask(j)
            g1 = img.astype(float) @ [0.114, 0.587, 0.299]
            g2 = photo.astype(float) @ [0.114, 0.587, 0.299]
            ncc = [np.corrcoef(ndimage.gaussian_filter(g1, sg)[sel], ndimage.gaussian_filter(g2, sg)[sel])[0, 1]
                   for sg in (0, 2, 4)]
            return Pobj, sel, g1, g2, ncc

        out_j = tmp / "out_j"
        tolvane.run_hull(str(out_j), str(arc_j), size=w, tex_size=2 * w, ncc_thr=args.ncc_thr, progress=quiet)
        Pobj, sel, g1, g2, ncc = held_out(out_j)
        print(f"texture from held-out photo {j}: NCC {ncc[0]:.3f} (grey blurred by 2 px: {ncc[1]:.3f}, "
              f"4 px: {ncc[2]:.3f}) over {sel.sum():,} object pixels "
              f"({100 * sel.sum() / fl.true_mask(j).sum():.1f} % of its silhouette)")
        # The same with the true silhouettes in place of the floor masks: what a visual hull
        # of this object can give at best, its stand-off being that of the hull itself.
        own_masks = tolvane.floor_masks
        tolvane.floor_masks = lambda views, *a, **kw: {k: fl.true_mask(keep[k]) for k in views}
        try:
            tolvane.run_hull(str(tmp / "out_t"), str(arc_j), size=w, tex_size=2 * w, progress=quiet)
        finally:
            tolvane.floor_masks = own_masks
        ncc_t = held_out(tmp / "out_t")[4]
        print(f"  the same from the hull of the true silhouettes: NCC {ncc_t[0]:.3f} (2 px: {ncc_t[1]:.3f}, "
              f"4 px: {ncc_t[2]:.3f})")
        # The hull's depth through the same camera against the true depth.
        tri = np.arange(3 * len(Pobj), dtype=np.int32).reshape(-1, 3)
        zh = tolvane.render_depth(np.ascontiguousarray(Pobj.reshape(-1, 3)), tri,
                                  tolvane.make_views(rec, [j], w)[j])
        off = np.abs(zh - fl.true_depth(j) * s)
        for name, part in (("within 1 vox", sel & (off <= vox)), ("1 to 2 vox", sel & (off > vox) & (off <= 2 * vox)),
                           ("beyond 2 vox", sel & (off > 2 * vox))):
            r = np.corrcoef(g1[part], g2[part])[0, 1] if part.sum() > 1 else float("nan")
            print(f"  where the hull lies {name} of the true surface: {100 * part.sum() / sel.sum():.1f} % "
                  f"of the pixels, NCC {r:.3f}")
        if args.with_run:
            t0 = time.perf_counter()
            tolvane.run([str(p) for p in fl.object_photos], str(tmp / "run"), w,
                        fennik_in=str(arc), progress=quiet)
            print(f"run (same archive and size): {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
