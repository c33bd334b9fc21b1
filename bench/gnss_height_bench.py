"""Where a reconstruction's heights sit against a synthetic flight's truth once its camera
centres are taken onto the true ones, and how much of it the estimated camera explains:

    .venv/bin/python bench/gnss_height_bench.py [flight options] [--keep DIR] [--sweep]

DIR is an ortho_accuracy_bench.py --keep folder (its flight, run_fennik's archive and the
DSMs it wrote are reused; a missing archive is made).

- the record's camera against the true one: focal length, principal point, radial terms;
- the similarity of the camera centres onto the true ones (scale, centre RMSE), the scale of
  the horizontal centres alone, the local scale of the true rays against the record's over
  the frame, and the ground offset they predict (bench/_focal_depth.py);
- the sparse points carried onto the truth by the similarity against the true DSM: median,
  NMAD, share within 0.5 m and that share with the median taken off, and the median offset
  predicted for the same points;
- the same for each DSM in DIR (dsm_none.tif, road/dsm_sweep.tif, road/dsm_depth.tif, as
  ortho_accuracy_bench.py carries them); --sweep makes road/dsm_sweep.tif when it is missing
  (orthorectify at 0.1 m, rim "none", the sweep alone).
"""
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import _simflight  # noqa: E402
from _focal_depth import camera_report, depth_prediction, offsets  # noqa: E402
from _reconstructed import flight_parser, reconstruct  # noqa: E402
from ortho_accuracy_bench import dsm_cells, true_at  # noqa: E402


def report(name, Q, fl, k, Hc):
    e = Q[:, 2] - true_at(fl, Q[:, 0], Q[:, 1])
    pred = -(k - 1) * (Hc - (Q[:, 2] - e))
    med, nm, w, w0 = offsets(e)
    print(f"  {name}: {len(e):,}, median {med:+.3f} m (predicted {np.median(pred):+.3f}), NMAD {nm:.3f} m, "
          f"within 0.5 m {100 * w:.1f} %, with the median taken off {100 * w0:.1f} %; with the predicted "
          f"offset taken off: median {np.median(e - pred):+.3f} m, within 0.5 m "
          f"{100 * (np.abs(e - pred) <= 0.5).mean():.1f} %")


def main():
    ap = flight_parser(__doc__)
    ap.add_argument("--keep", help="an ortho_accuracy_bench.py --keep folder")
    ap.add_argument("--sweep", action="store_true", help="make road/dsm_sweep.tif when it is missing")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        td = Path(a.keep or tmp)
        fl, F = reconstruct(td, a, reuse=bool(a.keep))
        files = [Path(p).name for p in F.paths]
        Ct = np.array([fl.C(f) for f in files])
        sim = _simflight.similarity(np.asarray(F.C, float), Ct)
        s, R, t = sim
        Ce = s * np.asarray(F.C, float) @ R.T + t
        print(f"flight {fl.dir.name}: {len(F.paths)}/{len(fl.photos)} registered, photos "
              f"{fl.truth['camera']['w']} x {fl.truth['camera']['h']}; centre RMSE after the similarity "
              f"{np.sqrt(((Ce - Ct) ** 2).sum(1).mean()):.3f} m (vertical {np.sqrt(((Ce - Ct)[:, 2] ** 2).mean()):.3f})")
        _, lines = camera_report(fl, F)
        k, H, more = depth_prediction(fl, F, sim)
        for ln in lines + more:
            print(ln)
        Hc = float(np.median(Ct[:, 2]))
        print("heights carried onto the truth against the true DSM:")
        report("sparse points", s * np.asarray(F.X, float) @ R.T + t, fl, k, Hc)
        sweep = td / "road" / "dsm_sweep.tif"
        if a.sweep and not sweep.exists():
            from velmora.photo import lumarch as L

            sweep.parent.mkdir(parents=True, exist_ok=True)
            L.orthorectify(F, str(td / "road" / "o_sweep.tif"), 0.1, progress=lambda m: None, dsm_path=str(sweep),
                           rim="none")
        org = np.asarray(F.origin, float)
        for p in (td / "dsm_none.tif", sweep, td / "road" / "dsm_depth.tif"):
            if p.exists():
                E, N, z = dsm_cells(p)
                report(f"DSM {p.relative_to(td)}", s * np.stack([E - org[0], N - org[1], z], -1) @ R.T + t, fl, k, Hc)


if __name__ == "__main__":
    main()
