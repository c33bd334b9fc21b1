"""The reconstruction part of the demo: run_fennik on the flight, checked against its truth."""
import json
import time

import numpy as np


def reconstruct(fennik, photos, flight, out):
    out.mkdir(parents=True, exist_ok=True)
    t0 = time.time()
    try:
        rec = fennik.run_fennik(files=photos)
    except NotImplementedError as e:
        print(f"The reconstruction stops here for now: {e}")
        return
    print(f"Reconstruction in {time.time() - t0:.1f} s")
    path = fennik.save_archive(rec, str(out / "fennik.npz"))
    print(f"Saved {path}")

    truth = json.loads((flight / "truth.json").read_text(encoding="utf-8"))
    by_file = {str(flight / p["file"]): p for p in truth["photos"]}
    got, want = [], []
    for name, C in zip(rec["paths"], rec["C"]):
        t = by_file.get(str(name))
        if t is None:
            continue
        got.append([C[0] + rec["origin"][0], C[1] + rec["origin"][1], C[2]])
        want.append([t["C_utm"][0], t["C_utm"][1], t["C"][2]])
    got, want = np.asarray(got), np.asarray(want)
    d = got - want
    horiz = np.hypot(d[:, 0], d[:, 1])
    print(f"Camera positions against the truth ({len(d)} cameras): "
          f"horizontal median {np.median(horiz):.3f} m, max {horiz.max():.3f} m; "
          f"vertical median {np.median(np.abs(d[:, 2])):.3f} m")
    print(f"Reprojection error: median {float(rec['err_med']):.3f} px, "
          f"RMS {float(rec['err_rms']):.3f} px")
