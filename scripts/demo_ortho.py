"""The demo's orthophoto step: the true orthophoto and its DSM from the stored
reconstruction, as the lumarch command line makes them, each compared with the flight's
truth: the planimetric shift of 256-pixel blocks against the true orthophoto (phase
correlation, in ground pixels) and the DSM heights against the true DSM."""
import sys
import time
from pathlib import Path

import numpy as np

# The truth comparisons are the ones the end-to-end tests use.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "photo"))
import _gdal  # noqa: E402
import _ortho_check  # noqa: E402


def orthophoto(lumarch, archive, flight, out, res=0.1):
    F = lumarch.load_fennik(str(archive))
    ortho, dsm = out / "ortho.tif", out / "dsm.tif"
    t0 = time.time()
    lumarch.orthorectify(F, str(ortho), res, progress=lambda line: None, dsm_path=str(dsm))
    print(f"True orthophoto in {time.time() - t0:.1f} s: {ortho} (DSM {dsm})")
    truth = flight / "ortho.tif"
    ours = _ortho_check.on_grid(ortho, truth)
    bands = np.stack([_gdal.read_band(truth, b) for b in (1, 2, 3)])
    s = _ortho_check.block_shifts(ours, bands)
    if len(s):
        m = np.hypot(s[:, 0], s[:, 1])
        print(f"Planimetric shift against the true orthophoto ({len(s)} blocks of 256 px, "
              f"1 px = {res:g} m): RMSE {np.sqrt((m ** 2).mean()):.2f} px, "
              f"95th percentile {np.percentile(m, 95):.2f} px, mean (dy, dx) "
              f"({s[:, 0].mean():+.2f}, {s[:, 1].mean():+.2f}) px")
    med, nmad, n = _ortho_check.dsm_errors(dsm, flight / "dsm.tif")
    print(f"DSM against the true DSM ({n} supported cells): median {med:+.3f} m, NMAD {nmad:.3f} m")
    lines = lumarch.INFO.get("rim_mode"), lumarch.INFO.get("rim_low")
    if lines[1] is not None:
        print(f"Rim mode {lines[0]}, single-strip share {100 * lines[1]:.0f}%")
