"""The object mode's texture colour seen from a held-out photo, on the true surface and on a
finished run's mesh, so that a colour difference the truth itself keeps is the texturing
chain's or the measure's, not the mesh's:

    .venv/bin/python bench/object_texture_bench.py [--scene KEY=VALUE ...] [--holdout J]
                                                   [--run FOLDER] [--size 800] [--tex-size 3200]

simflight's object scene (40 photos of 800 x 600; `--scene exposure_sigma=0 --scene
vignetting=0` for even light) with `--object-depth`: the same photos as object_run_bench.py's
flight, and the true depth of every photo.

- "truth": the object's true surface (its primitives as one signed distance on a 3 mm grid,
  marching cubes: about 0.73 million faces, the volume within 0.1 % of the truth's) in the
  object frame of the true cameras (tests/_simflight.py's `object_true_frame`), textured as
  the object mode's finishing does it (`texturing.texture_mesh` with cell 6.0, tol 0.5, the
  photographs decoded at `--tex-size` through `tolvane.decode`, `hires_scale` = tex size /
  size) from the working views of the other photos (`tolvane.make_views` at `--size`), their
  true depth as the occluders; written with `texturing.write_obj` and read back (the JPEG
  pages included).
- `--run FOLDER`: a run of object_run_bench.py `--holdout --keep FOLDER` (its kin/fennik.npz,
  luoi.ply and luoi_kc): "run as written" is its own texture; "run re-textured" is its
  luoi.ply textured again by this build as the finishing does (decimated to 2,000,000 faces
  first when larger), from the run's own cameras and views, the true depth mapped into the
  run's frame (the camera similarity) as the occluders (the run's filtered depth maps are not
  kept).
- Each textured mesh is rendered through photo J's true camera (tests/dense/_mesh_check.py's
  z-buffer raster, lens included) and compared with photo J over the object's pixels it
  shows: the median colour difference as object_run_bench.py takes it (the largest channel
  difference per pixel) and pooled (the median of every channel's absolute difference, as
  the texturing tests take it), the median grey difference and the grey NCC; all of them also
  split by where the surface a pixel shows lies within 0.3 % L of the true surface or
  farther; the mean signed grey difference (rendered minus photo).
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dense"))
import _mesh_check  # noqa: E402
import _simflight  # noqa: E402
from object_run_bench import archive_fit, camera_of, read_mesh, read_obj, stored_mask, stored_rays  # noqa: E402


def true_mesh(fl, step=0.003):
    """The object's surface from its primitives (box less the open pocket, cylinder, sphere,
    half ring on the box; nothing below the mat) in the scene's frame, faces turned outward."""
    from skimage import measure

    P = {p["name"]: p for p in fl.object["primitives"]}
    body, pocket, cyl, sph, arch = (P[k] for k in ("body", "pocket", "cylinder", "sphere", "handle"))

    def box(q, lo, hi):
        lo, hi = np.array(lo), np.array(hi)
        d = np.abs(q - (lo + hi) / 2) - (hi - lo) / 2
        return np.linalg.norm(np.maximum(d, 0), axis=-1) + np.minimum(d.max(-1), 0)

    lo = np.array(fl.object["bbox"]["min"]) - 4 * step
    hi = np.array(fl.object["bbox"]["max"]) + 4 * step
    xs, ys, zs = (np.arange(lo[k], hi[k] + step, step) for k in range(3))
    Y, Z = np.meshgrid(ys, zs, indexing="ij")
    pk_hi = list(pocket["max"])
    pk_hi[2] += 0.05  # open at the top
    sdf = np.empty((len(xs), len(ys), len(zs)), np.float32)
    for i, x in enumerate(xs):
        q = np.stack([np.full_like(Y, x), Y, Z], -1)
        d = np.maximum(box(q, body["min"], body["max"]), -box(q, pocket["min"], pk_hi))
        dr = np.hypot(x - cyl["centre"][0], Y - cyl["centre"][1]) - cyl["radius"]
        dz = np.abs(Z - sum(cyl["z"]) / 2) - (cyl["z"][1] - cyl["z"][0]) / 2
        dc = np.minimum(np.maximum(dr, dz), 0) + np.hypot(np.maximum(dr, 0), np.maximum(dz, 0))
        ds = np.sqrt((x - sph["centre"][0])**2 + (Y - sph["centre"][1])**2 + (Z - sph["centre"][2])**2) - sph["radius"]
        ra = np.hypot(x - arch["centre"][0], Z - arch["centre"][1])
        da = np.maximum.reduce([ra - arch["r_out"], arch["r_in"] - ra, np.abs(Y) - arch["y"][1],
                                arch["centre"][1] - 0.01 - Z])
        sdf[i] = np.maximum(np.minimum.reduce([d, dc, ds, da]), -Z)
    V, F, _, _ = measure.marching_cubes(sdf, 0.0, spacing=(step, step, step))
    V = V + lo
    a, b, c = V[F[:, 0]], V[F[:, 1]], V[F[:, 2]]
    vol = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6
    if vol < 0:
        F = F[:, ::-1]
    return V, np.ascontiguousarray(F, np.int64), abs(vol)


def texture(V, F, views, dmaps, rec, size, tex_size, rgb=None):
    """The finishing's texturing call on (V, F), read back through the OBJ writer."""
    from velmora.dense import texturing, tolvane

    t0 = time.time()
    lines = []
    tex = texturing.texture_mesh(V, F, views, dmaps, rgb, progress=lines.append, cell=6.0, tol=0.5,
                                 hires=lambda i: tolvane.decode(rec, i, tex_size),
                                 hires_scale=tex_size / size)
    with tempfile.TemporaryDirectory() as td:
        texturing.write_obj(td, tex, origin=(0.0, 0.0, 0.0))
        out = read_obj(Path(td))
    level = [s for s in lines if "Hệ số sáng" in s]
    return out, time.time() - t0, (level[0].strip() if level else "")


def seen_figures(fl, j, tex, to_true, whole, L):
    """The textured result `tex` (object frame) through photo j's true camera against photo j;
    `whole` (V, F) decides what is hidden."""
    photo = fl.object_image(j).astype(float)
    h, w = photo.shape[:2]
    project = camera_of(fl, j)
    tex = dict(tex, pos=to_true(tex["pos"]))
    img, depth = _mesh_check.render_camera(tex, project, (h, w))
    V, F = whole
    wm = dict(pos=to_true(V)[F].reshape(-1, 3), uv=np.zeros((3 * len(F), 2)),
              page_of_face=np.zeros(len(F), np.int64), pages=[np.zeros((2, 2, 3), np.uint8)])
    front = _mesh_check.render_camera(wm, project, (h, w))[1]
    obj = np.isfinite(depth) & (depth <= front + 0.005 * L) & stored_mask(fl, j)
    rgb = img[:3].transpose(1, 2, 0).astype(float)
    x, y = stored_rays(fl, j)
    cam = np.stack([x[obj], y[obj], np.ones(obj.sum())], 1) * depth[obj][:, None]
    off = np.full(obj.shape, np.inf)
    off[obj] = fl.surface_distance(fl.object_C(j) + cam @ fl.object_R(j).T) / L
    g1, g2 = rgb @ [0.299, 0.587, 0.114], photo @ [0.299, 0.587, 0.114]
    d = np.abs(rgb - photo)

    def row(sel):
        if sel.sum() < 2:
            return None
        return dict(pixels=int(sel.sum()), colour=float(np.median(d[sel].max(1))),
                    pooled=float(np.median(d[sel].ravel())), grey=float(np.median(np.abs(g1 - g2)[sel])),
                    ncc=float(np.corrcoef(g1[sel], g2[sel])[0, 1]), bias=float(np.mean(g1[sel] - g2[sel])))
    near = obj & (off <= 0.003)
    return {"all": row(obj), "within 0.3 % L": row(near), "farther": row(obj & ~near)}


def print_rows(name, fig, note=""):
    for part, r in fig.items():
        if r is None:
            continue
        print(f"| {name} | {part} | {r['pixels']:,} | {r['colour']:.1f} | {r['pooled']:.1f} | {r['grey']:.2f} | "
              f"{r['ncc']:.3f} | {r['bias']:+.2f} |" + (f" {note}" if note and part == "all" else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("--height", type=int, default=600)
    ap.add_argument("--size", type=int, default=800)
    ap.add_argument("--tex-size", type=int, default=3200)
    ap.add_argument("--holdout", type=int, default=-1, help="the photo left out (default the last)")
    ap.add_argument("--scene", action="append", default=[], help="more simflight options, KEY=VALUE")
    ap.add_argument("--run", help="a kept object_run_bench.py --holdout run (its folder)")
    ap.add_argument("--no-truth", action="store_true")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "velmora-bench-flights"))
    a = ap.parse_args()

    from velmora.dense import tolvane

    more = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in a.scene)
    fl = _simflight.cached_flight(a.cache, _simflight.flight_args(object=True, photos=0, width=a.width,
                                                                  height=a.height, object_depth=True, **more))
    L, ph = fl.object["L"], fl.object["photos"]
    held = a.holdout % len(ph)
    print(f"object scene: {len(ph)} photos of {a.width}x{a.height}, photo {held} held out, size {a.size}, "
          f"texture size {a.tex_size}, L = {L:.3f} m")
    print("\n| mesh | pixels | count | colour (largest channel) | colour (pooled channels) | grey | grey NCC | "
          "grey bias |\n|---|---|---|---|---|---|---|---|")

    if not a.no_truth:
        Vt, F, vol = true_mesh(fl)
        _, _, _, s, o = _simflight.object_true_frame(fl)
        rec, _ = _simflight.object_true_record(fl)
        rec.reg = np.arange(len(ph))
        idx = [k for k in range(len(ph)) if k != held]
        views = tolvane.make_views(rec, idx, a.size)
        if any((views[k].w, views[k].h) != (ph[k]["w"], ph[k]["h"]) for k in idx):
            raise SystemExit("the true depth serves views of the photos' own size only: --size must be their long side")
        dmaps = {k: (fl.true_depth(k).astype(np.float64) * s).astype(np.float32) for k in idx}
        tex, sec, level = texture((Vt - o) * s, F, views, dmaps, rec, a.size, a.tex_size)
        fig = seen_figures(fl, held, tex, lambda P: np.asarray(P) / s + o, ((Vt - o) * s, F), L)
        print_rows("truth", fig, f"({len(F):,} faces, volume {vol:.4f} m3 against {fl.object['volume']:.4f}; "
                                 f"texture {sec:.0f} s; {level})")

    if a.run:
        from velmora.dense import meshing

        kin = Path(a.run) / "kin"
        (sim_s, Rf, t), reg, truth = archive_fit(fl, kin / "fennik.npz")

        def to_true(P):
            return sim_s * np.asarray(P, float) @ Rf.T + t
        V, F = read_mesh(kin / "luoi.ply")
        print_rows("run as written", seen_figures(fl, held, read_obj(kin / "luoi_kc"), to_true, (V, F), L))
        with np.load(kin / "fennik.npz") as z:
            rec = SimpleNamespace(paths=[str(p) for p in z["paths"]], f=z["f"], K=z["K"], R=z["R"], C=z["C"],
                                  k=z["k"], X=z["X"], nobs=z["nobs"], ang=z["ang"], reg=z["reg"])
        by_stem = {Path(e["file"]).stem.lower(): e for e in ph}
        rec._wh = np.array([[by_stem[Path(p).stem.lower()]["w"], by_stem[Path(p).stem.lower()]["h"]]
                            for p in rec.paths], float)
        views = tolvane.make_views(rec, [int(i) for i in reg], a.size)
        dmaps = {int(i): (fl.true_depth(int(k)).astype(np.float64) / sim_s).astype(np.float32)
                 for i, k in zip(reg, truth)}
        Vd, Fd = V, F
        if len(F) > 2000000:
            t0 = time.time()
            Vd, Fd = meshing.simplify(V, F, 2000000, progress=lambda s: None)
            print(f"  (decimated to {len(Fd):,} faces in {time.time() - t0:.0f} s)")
        tex, sec, level = texture(np.asarray(Vd, float), np.asarray(Fd, np.int64), views, dmaps, rec, a.size,
                                  a.tex_size)
        print_rows("run re-textured", seen_figures(fl, held, tex, to_true, (V, F), L), f"(texture {sec:.0f} s; {level})")


if __name__ == "__main__":
    main()
