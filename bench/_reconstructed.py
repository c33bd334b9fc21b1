"""A synthetic flight reconstructed for the accuracy benchmarks: the flight options they take
on the command line, the flight with its record after run_fennik and load_fennik, and a
working view placed in the truth's frame."""
import argparse

import _simflight


class Placed:
    """A working view's pinhole carried into the truth's frame by the similarity (s, R, t)."""

    def __init__(self, v, sim):
        import numpy as np

        s, R, t = sim
        self.w, self.h, self.fx, self.fy, self.cx, self.cy = v.w, v.h, v.fx, v.fy, v.cx, v.cy
        self.Rcw = R @ np.asarray(v.Rcw, float)
        self.C = s * R @ np.asarray(v.C, float) + t


def flight_parser(doc=None):
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("--photos", type=int)
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--lines", type=int)
    ap.add_argument("--canopy-hard", action="store_true")
    ap.add_argument("--real-water", action="store_true")
    ap.add_argument("--movers", type=int)
    ap.add_argument("--no-calibration", action="store_true")
    ap.add_argument("--no-dewarp", action="store_true")
    ap.add_argument("--gnss", type=float)
    return ap


def reconstruct(td, a, reuse=False):
    """The flight the options `a` ask for, made under `td`, and its reconstruction record;
    with `reuse` the record archived under `td` by an earlier run, when there is one."""
    from velmora.photo import fennik
    from velmora.photo import lumarch as L

    opts = {k: v for k, v in dict(photos=a.photos, width=a.width, height=a.height, lines=a.lines,
                                  canopy_hard=getattr(a, "canopy_hard", None),
                                  real_water=getattr(a, "real_water", None), movers=getattr(a, "movers", None),
                                  no_calibration=getattr(a, "no_calibration", None),
                                  no_dewarp=getattr(a, "no_dewarp", None), gnss=getattr(a, "gnss", None),
                                  depth_maps=getattr(a, "depth_maps", None)).items()
            if v}
    opts.update(getattr(a, "extra", None) or {})  # simflight options taken as given (0 included)
    fl = _simflight.cached_flight(td / "flights", _simflight.flight_args(**opts))
    arc = td / "fennik.npz"
    if reuse and arc.exists():
        return fl, L.load_fennik(str(arc))
    res = fennik.run_fennik([str(p) for p in fl.photos], progress=lambda s: None, seed=0)
    return fl, L.load_fennik(fennik.save_archive(res, str(arc)))
