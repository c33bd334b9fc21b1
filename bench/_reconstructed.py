"""A synthetic flight reconstructed for the accuracy benchmarks: the flight options they take
on the command line, and the flight with its record after run_fennik and load_fennik."""
import argparse

import _simflight


def flight_parser(doc=None):
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("--photos", type=int)
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--lines", type=int)
    return ap


def reconstruct(td, a):
    """The flight the options `a` ask for, made under `td`, and its reconstruction record."""
    from velmora.photo import fennik
    from velmora.photo import lumarch as L

    opts = {k: v for k, v in dict(photos=a.photos, width=a.width, height=a.height, lines=a.lines).items()
            if v}
    fl = _simflight.cached_flight(td / "flights", _simflight.flight_args(**opts))
    res = fennik.run_fennik([str(p) for p in fl.photos], progress=lambda s: None, seed=0)
    return fl, L.load_fennik(fennik.save_archive(res, str(td / "fennik.npz")))
