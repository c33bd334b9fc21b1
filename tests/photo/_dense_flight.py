"""A reconstruction record from a flight's true cameras with sparse points on its true
surface, for the dense sweep tests."""
import numpy as np

from velmora.photo import lumarch as L


def true_record(flight, n_points=4000, seed=0):
    F = L.Fennik()
    ph = flight.truth["photos"]
    F.paths = [str(flight.dir / p["file"]) for p in ph]
    F.C = np.array([p["C"] for p in ph], float)
    F.R = np.array([p["R"] for p in ph], float)
    F.K = np.array([p["K"] for p in ph], float)
    F.f = F.K[:, 0, 0].copy()
    F.k = None
    x0, y1, Zt, cell = flight.true_dsm()
    h, w = Zt.shape
    rng = np.random.default_rng(seed)
    (ax0, ay0), (ax1, ay1) = _area(flight)
    px = rng.uniform(ax0, ax1, n_points)
    py = rng.uniform(ay0, ay1, n_points)
    truth = (x0, y1, Zt, cell, np.ones_like(Zt, np.uint8))
    pz = L.sample_dsm(truth, px, py)[0].ravel().astype(float)
    F.X = np.c_[px, py, pz]
    F.origin = flight.origin
    F.epsg = flight.truth["epsg"]
    return F, truth


def _area(flight):
    C = np.array([p["C"] for p in flight.truth["photos"]], float)
    lo, hi = C[:, :2].min(0), C[:, :2].max(0)
    return lo, hi


def sweep_dsm(F, res=0.5):
    return L.build_dsm(F.X, margin=2.0, res=res)


def true_on(truth, dsm):
    x0, y1, Z, res, _ = dsm
    GX, GY = np.meshgrid(x0 + (np.arange(Z.shape[1]) + 0.5) * res, y1 - (np.arange(Z.shape[0]) + 0.5) * res)
    return GX, GY, L.sample_dsm(truth, GX, GY)[0].reshape(Z.shape)
