"""The demo's orthophoto step: the true orthophoto and its DSM from the stored
reconstruction, as the lumarch command line makes them, each compared with the flight's
truth: the planimetric shift of 256-pixel blocks against the true orthophoto (phase
correlation, in ground pixels) and the DSM heights against the true DSM."""
import json
import sys
import time
from pathlib import Path

import numpy as np

# The truth comparisons are the ones the end-to-end tests use.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "photo"))
import _gdal  # noqa: E402
import _ortho_check  # noqa: E402


def strips_seeing(truth, xy, z=0.0):
    """How many flight strips see each ground point (x, y) at height z: photographs in
    flight order, a new strip wherever the heading turns by more than 90 degrees."""
    strips, last = [], None
    for p in truth["photos"]:
        if p.get("group") != "nadir":
            continue
        if last is None or abs((p["yaw"] - last + 180) % 360 - 180) > 90:
            strips.append([])
        strips[-1].append(p)
        last = p["yaw"]
    xy = np.asarray(xy, float).reshape(-1, 2)
    count = np.zeros(len(xy), int)
    for s in strips:
        seen = np.zeros(len(xy), bool)
        for p in s:
            K, R, C = (np.asarray(p[k], float) for k in ("K", "R", "C"))
            X = np.column_stack([xy, np.full(len(xy), z)]) - C
            e = X @ R  # camera coordinates, R^T (X - C) row by row
            u = K[0, 0] * e[:, 0] / e[:, 2] + K[0, 2]
            v = K[1, 1] * e[:, 1] / e[:, 2] + K[1, 2]
            seen |= (e[:, 2] > 0) & (u >= 0) & (u < p["w"]) & (v >= 0) & (v < p["h"])
        count += seen
    return count


def orthophoto(lumarch, archive, flight, out, res=0.1):
    F = lumarch.load_fennik(str(archive))
    ortho, dsm = out / "ortho.tif", out / "dsm.tif"
    t0 = time.time()
    lumarch.orthorectify(F, str(ortho), res, progress=lambda line: None, dsm_path=str(dsm))
    print(f"True orthophoto in {time.time() - t0:.1f} s: {ortho} (DSM {dsm})")
    truth_tif = flight / "ortho.tif"
    truth = json.loads((flight / "truth.json").read_text())
    ours = _ortho_check.on_grid(ortho, truth_tif)
    bands = np.stack([_gdal.read_band(truth_tif, b) for b in (1, 2, 3)])
    s, rc = _ortho_check.block_shifts(ours, bands, centres=True)
    if len(s):
        gt = _gdal.info(truth_tif)["geoTransform"]
        x = gt[0] + rc[:, 1] * gt[1] - truth["origin"][0]
        y = gt[3] + rc[:, 0] * gt[5] - truth["origin"][1]
        inner = strips_seeing(truth, np.column_stack([x, y])) >= 2
        m = np.hypot(s[:, 0], s[:, 1])
        for name, sel in (("whole block", np.ones(len(m), bool)),
                          ("seen by >= 2 strips", inner)):
            if not sel.any():
                print(f"Planimetric shift, {name}: no block")
                continue
            print(f"Planimetric shift against the true orthophoto, {name} ({sel.sum()} blocks of "
                  f"256 px, 1 px = {res:g} m): RMSE {np.sqrt((m[sel] ** 2).mean()):.2f} px, "
                  f"95th percentile {np.percentile(m[sel], 95):.2f} px, mean (dy, dx) "
                  f"({s[sel, 0].mean():+.2f}, {s[sel, 1].mean():+.2f}) px")
    med, nmad, n = _ortho_check.dsm_errors(dsm, flight / "dsm.tif")
    print(f"DSM against the true DSM ({n} supported cells): median {med:+.3f} m, NMAD {nmad:.3f} m")
    lines = lumarch.INFO.get("rim_mode"), lumarch.INFO.get("rim_low")
    if lines[1] is not None:
        print(f"Rim mode {lines[0]}, single-strip share {100 * lines[1]:.0f}%")
