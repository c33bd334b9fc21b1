"""How well the true orthophoto and its DSM fit a synthetic flight's truth, one run:

    .venv/bin/python bench/ortho_accuracy_bench.py [--photos N] [--width W --height H] [--lines N]

- run_fennik, then orthorectify at the flight's ground resolution with rim "none" and with
  the default rim ("smooth"), each with its DSM and reliability files;
- the planimetric shift of 256-px blocks against ortho.tif (RMSE and 95th percentile in
  ground pixels), on all blocks and on the blocks rated reliable (r >= 50 %);
- roof outlines: per roof side the outward shift of the edge across the side, the share of
  sides within 2 GSD, and per building the least-squares roof displacement (lean);
- ghosts beside walls: the share of ground pixels within 4 m of a roof whose grey departs
  from the truth, against the same share farther away;
- the DSM against dsm.tif: median and NMAD on all supported cells and on textured ground
  away from walls and off the pond;
- the run's DSM handed back as `dsm_in`: the same raster size and pixels;
- the depth road beside the sweep (rim "none"): orthorectify with `dsm_overlay` = valtor's
  DSM from compute_depth's maps over the swept base and the maps' occluders, against the
  sweep-only run: DSM median, NMAD and share within 0.5 m, roof sides within 2 GSD, ground
  beside walls departing from the truth (aims: NMAD <= 0.15 m, >= 90 % within 0.5 m, roof
  sides >= 85 %, beside walls <= 6 %, each beating the sweep). The flight options
  --canopy-hard, --real-water, --movers N, --no-calibration --no-dewarp --gnss S apply.
"""
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))

import _gdal  # noqa: E402
import _ortho_check as oc  # noqa: E402
import _surveyor  # noqa: E402
from _reconstructed import flight_parser, reconstruct  # noqa: E402


def rms_p95(m):
    return (float(np.sqrt((m ** 2).mean())), float(np.percentile(m, 95))) if len(m) else (np.nan, np.nan)


def roofs_too_low(dsm, fl):
    """Per building the median of our DSM minus the true DSM over its roof (1.5 m inside
    the outline), on supported cells."""
    z = _gdal.read_band(dsm).astype(np.float64)
    t = oc.on_grid(fl.dir / "dsm.tif", dsm)[0].astype(np.float64)
    g = _gdal.info(dsm)["geoTransform"]
    o = fl.truth["origin"]
    rows, cols = np.mgrid[0:z.shape[0], 0:z.shape[1]]
    x = g[0] + (cols + 0.5) * g[1] - o[0]
    y = g[3] + (rows + 0.5) * g[5] - o[1]
    out = {}
    for k, b in enumerate(fl.truth["buildings"]):
        m = (oc.wall_distance(x, y, [b]) < -1.5) & (z != -9999)
        if m.sum() >= 5:
            out[k] = float(np.median((z - t)[m]))
    return out


def main():
    ap = flight_parser()
    a = ap.parse_args()

    from velmora.photo import lumarch as L

    with tempfile.TemporaryDirectory() as td:
        td = Path(td)
        (td / "road").mkdir()
        fl, F = reconstruct(td, a)
        gsd = 0.1
        T = fl.dir / "ortho.tif"
        truth = np.stack([_gdal.read_band(T, b) for b in (1, 2, 3)])
        gt = _gdal.info(T)["geoTransform"]
        origin, B = fl.truth["origin"], fl.truth["buildings"]
        for rim in ("none", "smooth"):
            out, dsm, rel = td / f"o_{rim}.tif", td / f"dsm_{rim}.tif", td / f"rel_{rim}.tif"
            L.orthorectify(F, str(out), gsd, progress=lambda s: None, dsm_path=str(dsm), rel_path=str(rel),
                           rim=rim)
            print(f"rim {rim}: rim_low {L.INFO.get('rim_low', float('nan')):.2f}, "
                  f"high_frac {L.INFO.get('high_frac', float('nan')):.2f}")
            ours = oc.on_grid(out, T)
            s, c = oc.block_shifts(ours, truth, centres=True)
            m = np.hypot(s[:, 0], s[:, 1])
            print("  blocks all: n %d, RMSE %.2f px, p95 %.2f px" % ((len(m),) + rms_p95(m)))
            if rel.exists():
                r = oc.at_pixels(rel, gt, origin, c)
                k = (r >= 50) & (r <= 100)
                print("  blocks r >= 50%%: n %d, RMSE %.2f px, p95 %.2f px" % ((k.sum(),) + rms_p95(m[k])))
            sides, moves = oc.roof_edges(ours, truth, gt, origin, B)
            sh = np.array([x[2] for x in sides])
            mv = np.array([np.hypot(*v) for v in moves.values()])
            print("  roof sides: n %d, within 2 GSD %.0f%%, median |shift| %.2f px; buildings with a lean "
                  "> 2 GSD: %d of %d" % (len(sh), 100 * (np.abs(sh) <= 2).mean(), np.median(np.abs(sh)),
                                          (mv > 2).sum(), len(mv)))
            for k, b in enumerate(B):
                got = [x[2] for x in sides if x[0] == k]
                if got and max(abs(v) for v in got) > 2:
                    print("    building %d (%.1f m, %s): sides %s" % (
                        k, b["height"], b["roof"], " ".join("%+.1f" % v for v in got)))
            near, far = oc.beside_walls(ours, truth, gt, origin, B)
            print("  ground departing from the truth: beside walls %.1f%%, elsewhere %.1f%%"
                  % (100 * near, 100 * far))
            med, nmad, n = oc.dsm_errors_on(dsm, fl.dir / "dsm.tif")
            print("  DSM all supported: n %d, median %+.3f m, NMAD %.3f m" % (n, med, nmad))
            tex = oc.textured_ground(dsm, T, fl.truth, wall_band=2.5, min_std=10.0)
            med, nmad, n = oc.dsm_errors_on(dsm, fl.dir / "dsm.tif", tex)
            print("  DSM textured ground: n %d, median %+.3f m, NMAD %.3f m" % (n, med, nmad))
            low = roofs_too_low(dsm, fl)
            print("  roofs in the DSM more than 2 m too low (median over the roof): %d of %d %s"
                  % (sum(v < -2 for v in low.values()), len(low),
                     " ".join("%d:%+.0f" % (k, v) for k, v in low.items() if v < -2)))
        back = td / "o_in.tif"
        L.orthorectify(F, str(back), gsd, progress=lambda s: None, dsm_in=str(td / "dsm_none.tif"), rim="none")
        x = np.stack([_gdal.read_band(back, b) for b in (1, 2, 3, 4)])
        y = np.stack([_gdal.read_band(td / "o_none.tif", b) for b in (1, 2, 3, 4)])
        print("dsm_in of the run's DSM: size %s against %s" % (x.shape[1:], y.shape[1:]))
        h, w = min(x.shape[1], y.shape[1]), min(x.shape[2], y.shape[2])
        d = np.abs(x[:, :h, :w].astype(int) - y[:, :h, :w].astype(int)).max(axis=0)
        print("  on the common grid: %.1f%% pixels equal, largest difference %d" % (100 * (d == 0).mean(), d.max()))

        figs, ds = _surveyor.sweep_and_depth(F, fl, td / "road", gsd)
        print(f"depth road ({len(ds.refs)} depth maps at {ds.res_m} m, {ds.seconds:.0f} s) against the sweep:")
        aims = {"nmad": ("DSM NMAD m", "<= 0.15", True), "within_05": ("DSM within 0.5 m", ">= 0.90", False),
                "roof_2gsd": ("roof sides within 2 GSD", ">= 0.85", False),
                "beside_walls": ("ground beside walls wrong", "<= 0.06", True)}
        for k, (label, aim, lower) in aims.items():
            a_, b_ = figs["sweep"][k], figs["depth"][k]
            beats = b_ < a_ if lower else b_ > a_
            print(f"  {label}: sweep {a_:.3f}, depth {b_:.3f} (aim {aim}; {'beats' if beats else 'does not beat'} "
                  "the sweep)")
        print(f"  DSM median: sweep {figs['sweep']['median']:+.3f} m, depth {figs['depth']['median']:+.3f} m")


if __name__ == "__main__":
    main()
