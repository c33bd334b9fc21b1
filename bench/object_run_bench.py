"""The object mode's dense driver on simflight's object scene, fresh reconstruction then two
more runs on its archive:

    .venv/bin/python bench/object_run_bench.py [--width 800 --height 600] [--size 800]
                                                 [--no-legacy] [--no-tsdf] [--scene KEY=VALUE ...]
                                                 [--fennik-in ARCHIVE] [--keep FOLDER]
                                                 [--holdout [J]] [--no-kin]

`--scene object_texture=low --scene exposure_sigma=0.2` passes more simflight options (a bare
`--scene object_rotate` a switch);
`--fennik-in` reuses an archive of the same scene instead of reconstructing.

- "kin" (fresh): seconds per stage from the progress lines (reconstruction, each depth level,
  cut + fusion, closed mesh, finishing and texture); the cloud "dam_may.ply" after the camera
  similarity fit to the truth: median distance to the true surface and completeness (object
  samples seen by two photos with a fused point within 1 % L), the median over the points
  about the object (the keep region also holds mat and floor round it), and the share of
  points farther than 5 % L from both the object and the floor plane (backdrop), and how many
  of those lie on the scene's background blocks or its backdrop wall; the mesh:
  watertight, median distance, completeness.
- "tsdf" on the stored archive: the measured-surface mesh's completeness.
- legacy (one depth level) on the stored archive: cloud completeness and median beside the
  multi-level run's, and the depth seconds of both.
- `--holdout J` (J defaults to the last photo) runs on the other photos only, then renders the
  textured mesh through photo J's true camera (mapped by the same camera fit) with
  tests/dense/_mesh_check.py's z-buffer raster, lens included, and compares it with photo J:
  NCC of the grey over the object's pixels the texture shows (also blurred by 2 px, and over
  every textured pixel), and the median colour difference there (the largest channel
  difference per pixel, and every channel's pooled), split by where the mesh lies within
  0.3 % L of the true surface or farther. The mesh file "luoi.ply"
  (which also holds the faces the texture left out) hides what lies behind it.
- `--kin-legacy` makes the "kin" run one depth level (a quick check of the measurements at a small
  size: the multi-level pyramid never starts below 320 and 480 px).
- `--no-kin` skips the "kin" run (the rows after it on `--fennik-in`); with `--keep` holding a
  finished "kin" run, `--reuse` measures it again without running.
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dense"))
import _mesh_check  # noqa: E402
import _simflight  # noqa: E402


def read_mesh(path):
    """Vertices and faces of a binary PLY written by the mesh module."""
    data = Path(path).read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    head = data[:end].decode("ascii").splitlines()
    nv = nf = 0
    fields = []
    types = {"double": "<f8", "float": "<f4", "uchar": "u1", "int": "<i4", "uint": "<u4"}
    cur = None
    for line in head:
        w = line.split()
        if w[:2] == ["element", "vertex"]:
            nv, cur = int(w[2]), "v"
        elif w[:2] == ["element", "face"]:
            nf, cur = int(w[2]), "f"
        elif w[:1] == ["property"] and cur == "v":
            fields.append((w[2], types[w[1]]))
    v = np.frombuffer(data, np.dtype(fields), count=nv, offset=end)
    V = np.stack([v["x"], v["y"], v["z"]], 1).astype(float)
    off = end + nv * v.dtype.itemsize
    f = np.frombuffer(data, np.dtype([("n", "u1"), ("i", "<i4", 3)]), count=nf, offset=off)
    return V, f["i"].astype(np.int64)


def watertight(F):
    e = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), 1)
    _, cnt = np.unique(e, axis=0, return_counts=True)
    return bool(len(F)) and bool((cnt == 2).all())


class Clock:
    """Progress lines with their arrival times."""

    def __init__(self):
        self.t0 = time.time()
        self.lines = []

    def __call__(self, s):
        self.lines.append((time.time() - self.t0, s))
        print(f"  [{time.time() - self.t0:7.1f}s] {s}", flush=True)

    def at(self, prefix, last=False):
        hits = [t for t, s in self.lines if s.startswith(prefix)]
        return (hits[-1] if last else hits[0]) if hits else float("nan")


def stages(clock, end):
    levels = [t for t, s in clock.lines if s.startswith("Độ sâu mức") or s.startswith("Nạp ảnh ở")]
    fuse, cloud = clock.at("Hợp nhất"), clock.at("Đám mây điểm:")
    mesh = clock.at("Dựng lưới")
    # The finishing starts with its fragment line or its mesh file line.
    after_mesh = [t for t, s in clock.lines if t > mesh and (s.startswith("  Bỏ ") or s.startswith("Lưới"))]
    start = clock.at("Fennik xong")
    if start != start:  # archive reused
        start = clock.at("Dùng lại")
    out = {"reconstruction": start}
    marks = levels + [fuse]
    for k in range(len(levels)):
        out[f"depth level {k + 1}"] = marks[k + 1] - marks[k]
    out["depth total"] = fuse - (levels[0] if levels else start)
    out["fusion + cloud file"] = cloud - fuse
    mesh_end = after_mesh[0] if after_mesh else end
    out["mesh"] = mesh_end - mesh
    out["finishing + texture"] = end - mesh_end
    return out


def cloud_points(path):
    raw = Path(path).read_bytes()
    end = raw.index(b"end_header\n") + 11
    return np.frombuffer(raw[end:], dtype=[("p", "<f4", 3), ("c", "u1", 3)])["p"].astype(float)


def read_obj(folder):
    """The textured mesh of luoi.obj as a texture result: corner positions (m * 3, 3), texture
    coordinates (m * 3, 2), page of every face and the pages (BGR, as the texturing holds them)."""
    from _mesh_check import read_textured_obj

    P, T, page, pages = read_textured_obj(folder)
    uv = T.reshape(-1, 2).copy()
    # OBJ's v runs up from the page's bottom row; the texture result's down from its top.
    uv[:, 1] = 1 - uv[:, 1]
    return dict(pos=P.reshape(-1, 3), uv=uv, page_of_face=page, pages=pages)


def camera_of(fl, j):
    """Pixel positions (lens included) and depths along the optical axis of true-frame points
    through object photo j's true camera."""
    C, R = fl.object_C(j), fl.object_R(j)

    def project(P):
        return fl.object_project(j, P), (np.asarray(P, float) - C) @ R[:, 2]
    return project


def stored_rays(fl, j):
    """Normalised pinhole coordinates (x, y), each (h, w), of photo j's stored pixels: the true
    lens undone by fixed-point steps."""
    K, (k1, k2, p1, p2, k3) = fl.object_K(j), fl.object_dist(j)
    h, w = fl.true_mask(j).shape
    v, u = np.mgrid[0:h, 0:w].astype(float)
    xd, yd = (u - K[0, 2]) / K[0, 0], (v - K[1, 2]) / K[1, 1]
    x, y = xd.copy(), yd.copy()
    for _ in range(20):
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2**2 + k3 * r2**3
        x = (xd - 2 * p1 * x * y - p2 * (r2 + 2 * x * x)) / rad
        y = (yd - p1 * (r2 + 2 * y * y) - 2 * p2 * x * y) / rad
    return x, y


def stored_mask(fl, j):
    """The true silhouette of photo j on its stored pixels (the pinhole-grid mask looked up along
    each pixel's ray)."""
    K, m = fl.object_K(j), fl.true_mask(j)
    h, w = m.shape
    x, y = stored_rays(fl, j)
    c = np.clip(np.round(K[0, 0] * x + K[0, 2]).astype(int), 0, w - 1)
    r = np.clip(np.round(K[1, 1] * y + K[1, 2]).astype(int), 0, h - 1)
    return m[r, c]


def holdout_figures(fl, j, out, to_true, L):
    """The textured mesh of a run without photo j seen through j's true camera, against photo j."""
    from scipy import ndimage

    tex = read_obj(out / "luoi_kc")
    tex["pos"] = to_true(tex["pos"])
    photo = fl.object_image(j)
    h, w = photo.shape[:2]
    project = camera_of(fl, j)
    img, depth = _mesh_check.render_camera(tex, project, (h, w))
    # Faces the texture left out are not in luoi.obj: the whole mesh decides what is hidden.
    V, F = read_mesh(out / "luoi.ply")
    whole = dict(pos=to_true(V)[F].reshape(-1, 3), uv=np.zeros((3 * len(F), 2)),
                 page_of_face=np.zeros(len(F), np.int64), pages=[np.zeros((2, 2, 3), np.uint8)])
    front = _mesh_check.render_camera(whole, project, (h, w))[1]
    seen = np.isfinite(depth) & (depth <= front + 0.005 * L)
    obj = seen & stored_mask(fl, j)
    rgb = img[:3].transpose(1, 2, 0).astype(float)
    g1 = rgb @ [0.299, 0.587, 0.114]
    g2 = photo.astype(float) @ [0.299, 0.587, 0.114]

    def ncc(sel, sigma=0):
        a, b = (ndimage.gaussian_filter(g1, sigma), ndimage.gaussian_filter(g2, sigma)) if sigma else (g1, g2)
        return float(np.corrcoef(a[sel], b[sel])[0, 1]) if sel.sum() > 1 else float("nan")
    absd = np.abs(rgb - photo.astype(float))
    diff = absd.max(2)
    sil = stored_mask(fl, j)
    # The surface point each object pixel shows, and how far the true surface is from it.
    x, y = stored_rays(fl, j)
    cam = np.stack([x[obj], y[obj], np.ones(obj.sum())], 1) * depth[obj][:, None]
    off = np.full(obj.shape, np.nan)
    off[obj] = fl.surface_distance(fl.object_C(j) + cam @ fl.object_R(j).T) / L
    near = obj & (off <= 0.003)
    return dict(ncc=ncc(obj), ncc2=ncc(obj, 2), ncc_all=ncc(seen), pixels=int(obj.sum()),
                near_pct=100 * near.sum() / max(1, obj.sum()), ncc_near=ncc(near), ncc_far=ncc(obj & ~near),
                of_silhouette=100 * obj.sum() / max(1, sil.sum()),
                hidden_untextured=100 * float(np.mean(~seen[sil & np.isfinite(front)])) if (sil & np.isfinite(front)).any() else 0.0,
                colour_median=float(np.median(diff[obj])) if obj.any() else float("nan"),
                # the texturing tests' measure: every channel's difference pooled
                colour_pooled=float(np.median(absd[obj])) if obj.any() else float("nan"),
                colour_near=float(np.median(diff[near])) if near.any() else float("nan"),
                colour_far=float(np.median(diff[obj & ~near])) if (obj & ~near).any() else float("nan"),
                grey_median=float(np.median(np.abs(g1 - g2)[obj])) if obj.any() else float("nan"))


def archive_fit(fl, archive):
    """The camera similarity (s, R, t) from an archive's frame to the scene's (true = s R P + t),
    fitted on its registered centres; its registered indices and, for each of them, the index
    of the photo in the truth."""
    ph = fl.object["photos"]
    with np.load(archive) as z:
        C, reg, paths = z["C"], z["reg"], [str(p) for p in z["paths"]]
    # The archive lists the photos it was given (converted ones under a new extension); the
    # truth all of them.
    by_stem = {Path(e["file"]).stem.lower(): k for k, e in enumerate(ph)}
    truth = np.array([by_stem[Path(paths[i]).stem.lower()] for i in reg])
    Ct = np.array([e["C"] for e in ph], float)
    return _simflight.similarity(C[reg], Ct[truth]), reg, truth


def figures(fl, P, complete_points):
    """Median distance to the true object of the points about it (in its box grown by 5 % L,
    above 2 % L: off the floor), the share of all points farther than 5 % L from both the
    object and the floor plane (the mat and the floor under the keep region), and the object's
    completeness."""
    L = fl.object["L"]
    lo = np.array(fl.object["bbox"]["min"]) - 0.05 * L
    hi = np.array(fl.object["bbox"]["max"]) + 0.05 * L
    # Farther than L from the object only counts as off it: the search stops there (a point
    # of the box about the object is always nearer), which keeps far floor points cheap.
    from scipy.spatial import cKDTree

    if getattr(fl, "_surface_tree", None) is None:
        fl._surface_tree = cKDTree(fl.surface()[0])
    d_obj = fl._surface_tree.query(np.asarray(P, float), distance_upper_bound=L)[0]
    about = (P >= lo).all(1) & (P <= hi).all(1) & (P[:, 2] > 0.02 * L)
    off = (d_obj > 0.05 * L) & (np.abs(P[:, 2]) > 0.05 * L)
    return dict(points=len(P), object_points=int(about.sum()),
                median_pct=100 * np.median(d_obj[about]) / L,
                completeness=100 * fl.completeness(complete_points, 0.01 * L),
                backdrop_pct=100 * float(np.mean(off)),
                on_background_pct=100 * float(np.mean(on_background(fl, P[off]))) if off.any() else 0.0)


def on_background(fl, P):
    """Points within 5 % L of a background block or of the backdrop wall."""
    L, bg = fl.object["L"], fl.object["background"]
    near = np.zeros(len(P), bool)
    for b in bg["blocks"]:
        gap = np.maximum(np.maximum(np.array(b["min"]) - P, P - np.array(b["max"])), 0)
        near |= np.linalg.norm(gap, axis=1) <= 0.05 * L
    wall = bg["backdrop"]
    r = np.hypot(P[:, 0] - wall["centre"][0], P[:, 1] - wall["centre"][1])
    return near | (np.abs(r - wall["radius"]) <= 0.05 * L)


def mesh_figures(fl, V, F):
    """figures() of a mesh in the true frame: the median over 400,000 samples of its area,
    the completeness over its vertices and 2,000,000 samples (the mat takes most of the area);
    with its face count and whether it is watertight."""
    P = np.concatenate([V, _simflight.sample_mesh(V, F, 2000000)])
    f = figures(fl, _simflight.sample_mesh(V, F, 400000), P)
    f.update(faces=len(F), watertight=watertight(F))
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("--height", type=int, default=600)
    ap.add_argument("--size", type=int, default=800)
    ap.add_argument("--no-legacy", action="store_true")
    ap.add_argument("--no-tsdf", action="store_true")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "velmora-bench-flights"))
    ap.add_argument("--fennik-in", help="reuse this archive instead of reconstructing")
    ap.add_argument("--keep", help="write the runs into this folder and keep them")
    ap.add_argument("--scene", action="append", default=[], help="more simflight options, KEY=VALUE")
    ap.add_argument("--holdout", type=int, nargs="?", const=-1, default=None,
                    help="leave photo J out of the runs (default the last) and measure the texture from it")
    ap.add_argument("--no-kin", action="store_true", help="skip the kin run (needs --fennik-in)")
    ap.add_argument("--reuse", action="store_true", help="measure a finished kin run in --keep again")
    ap.add_argument("--kin-legacy", action="store_true", help="the kin run on one depth level (a quick check)")
    a = ap.parse_args()

    from velmora.core import gpu
    from velmora.dense import tolvane

    if not gpu.available():
        print("no OpenCL device")
        return
    # KEY=VALUE passes a value, a bare KEY a switch (object_rotate).
    more = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in a.scene)
    fl = _simflight.cached_flight(a.cache, _simflight.flight_args(object=True, photos=0, width=a.width,
                                                                  height=a.height, **more))
    L = fl.object["L"]
    ph = fl.object["photos"]
    images = fl.dir / "object" / "images"
    print(f"object scene: {len(ph)} photos of {a.width}x{a.height}, size {a.size}, L = {L:.3f} m")
    held = None
    if a.holdout is not None:
        held = a.holdout % len(ph)
        print(f"photo {held} ({Path(ph[held]['file']).name}) left out")

    def fit(archive):
        (s, R, t), reg, _ = archive_fit(fl, archive)
        return lambda P: s * P @ R.T + t, len(reg)

    def cloud_figures(out, to_true):
        P = to_true(cloud_points(out / "dam_may.ply"))
        return figures(fl, P, P)

    def mesh_figures_of(out, to_true):
        V, F = read_mesh(out / "luoi.ply")
        return mesh_figures(fl, to_true(V), F)

    if a.no_kin and not a.fennik_in:
        ap.error("--no-kin needs --fennik-in")
    with tempfile.TemporaryDirectory() as tmp:
        td = Path(a.keep or tmp)
        if held is not None:
            # The photos but the held-out one, copied byte for byte.
            images = td / "photos"
            if not images.is_dir():
                import shutil

                images.mkdir(parents=True)
                for k, e in enumerate(ph):
                    if k != held:
                        shutil.copy2(fl.dir / e["file"], images / Path(e["file"]).name)
        archive = a.fennik_in or td / "kin" / "fennik.npz"
        cf = st = None
        if not a.no_kin:
            print("\n== kin, " + ("archive reused" if a.fennik_in else "fresh reconstruction"))
            clock = Clock()
            if a.reuse and (td / "kin" / "luoi.ply").is_file():
                print("  (the kept run measured again)")
                res = end = None
            else:
                res = tolvane.run(images, td / "kin", size=a.size, fennik_in=a.fennik_in, progress=clock,
                                  multiscale=not a.kin_legacy)
                end = time.time() - clock.t0
            to_true, nreg = fit(archive)
            if res is not None:
                st = stages(clock, end)
                for k, v in st.items():
                    print(f"  {k:24s} {v:8.1f} s")
                print(f"  total {end:.1f} s; registered {nreg}/{len(ph) - (held is not None)}; "
                      f"points {res['points']:,}; tris {res['tris']:,}")
            cf = cloud_figures(td / "kin", to_true)
            mf = mesh_figures_of(td / "kin", to_true)
            print(f"  cloud: median {cf['median_pct']:.3f} % L over {cf['object_points']:,} points about the object, "
                  f"completeness {cf['completeness']:.1f} %, off object and floor {cf['backdrop_pct']:.2f} % "
                  f"({cf['on_background_pct']:.1f} % of them on the background blocks or the backdrop)")
            print(f"  kin mesh: watertight {mf['watertight']}, median {mf['median_pct']:.3f} % L, "
                  f"completeness {mf['completeness']:.1f} %, off object and floor {mf['backdrop_pct']:.2f} %, "
                  f"{mf['faces']:,} faces")
            if held is not None:
                hf = holdout_figures(fl, held, td / "kin", to_true, L)
                print(f"  texture from held-out photo {held}: grey NCC {hf['ncc']:.3f} (blurred by 2 px "
                      f"{hf['ncc2']:.3f}; every textured pixel {hf['ncc_all']:.3f}) over {hf['pixels']:,} object "
                      f"pixels ({hf['of_silhouette']:.1f} % of its silhouette; {hf['hidden_untextured']:.1f} % "
                      f"of the silhouette's mesh pixels untextured); median difference: colour "
                      f"{hf['colour_median']:.1f} (channels pooled {hf['colour_pooled']:.1f}), grey "
                      f"{hf['grey_median']:.1f} levels; where the mesh lies within 0.3 % L "
                      f"of the true surface ({hf['near_pct']:.1f} % of the pixels) NCC {hf['ncc_near']:.3f}, colour "
                      f"{hf['colour_near']:.1f}; farther NCC {hf['ncc_far']:.3f}, colour {hf['colour_far']:.1f}")
        else:
            to_true, nreg = fit(archive)
        if not a.no_tsdf:
            print("\n== tsdf, archive reused")
            c2 = Clock()
            tolvane.run(images, td / "tsdf", size=a.size, fennik_in=archive, mesher="tsdf", texture=False,
                        progress=c2)
            tf = mesh_figures_of(td / "tsdf", to_true)
            print(f"  tsdf mesh: median {tf['median_pct']:.3f} % L, completeness {tf['completeness']:.1f} %")
            if cf is None:
                # The run's own multi-level cloud stands for the kin run's beside the legacy row.
                cf = cloud_figures(td / "tsdf", to_true)
                print(f"  its cloud (multi-level): median {cf['median_pct']:.3f} % L, "
                      f"completeness {cf['completeness']:.1f} %, depth {stages(c2, time.time() - c2.t0)['depth total']:.1f} s")
        if not a.no_legacy:
            print("\n== legacy (one depth level), archive reused")
            c3 = Clock()
            tolvane.run(images, td / "legacy", size=a.size, fennik_in=archive, multiscale=False, texture=False,
                        progress=c3)
            lf = cloud_figures(td / "legacy", to_true)
            ll = c3.at("Hợp nhất") - c3.at("Nạp ảnh ở")
            if st is not None:
                ml = st["depth total"]
                print(f"  multi-level: completeness {cf['completeness']:.1f} %, median {cf['median_pct']:.3f} % L, "
                      f"depth {ml:.1f} s")
            elif cf is not None:
                print(f"  multi-level: completeness {cf['completeness']:.1f} %, median {cf['median_pct']:.3f} % L")
            print(f"  legacy:      completeness {lf['completeness']:.1f} %, median {lf['median_pct']:.3f} % L, "
                  f"depth {ll:.1f} s" + (f" (multi-level / legacy {ml / ll:.2f}x)" if st is not None else ""))


if __name__ == "__main__":
    main()
