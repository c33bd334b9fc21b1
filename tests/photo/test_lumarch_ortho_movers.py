"""Vehicles that moved between exposures, on orthophotos rendered with and without the seam
lines' consensus penalty: with it, no vehicle that a photograph saw shows in the mosaic."""
import numpy as np
import pytest

from velmora.photo import lumarch as L
from velmora.photo import seams

import _gdal
import _ortho_check as oc
from _dense_flight import true_record

# A low flight of small frames: the seam cell (three ground pixels, 0.3 m) is a sixth of a
# car's width, so the cells wholly inside a car form a penalty patch that survives the
# penalty's 3 x 3 opening; flat ground, so the roads lie inside the ground mask; no lens
# distortion, so the true cameras serve as the record and the true DSM as the surface.
FLIGHT = dict(movers=5, width=600, height=450, altitude=40, relief=0, dist=(0, 0, 0, 0, 0))


def car_pixels(flight, mover, gt, shape, shrink=0.3):
    """Rows and columns of the orthophoto pixels inside a car's outline shrunk by `shrink`
    metres (the shrink keeps blending at the outline out of the count)."""
    x0, res, y1 = gt[0], gt[1], gt[3]
    E, N = flight.to_utm([mover["centre"][0], mover["centre"][1], 0.0])[:2]
    a = np.radians(mover["heading_deg"])
    hl, hw = mover["size"][0] / 2 - shrink, mover["size"][1] / 2 - shrink
    R = int(np.ceil(hl / res)) + 2
    rc, cc = int((y1 - N) / res), int((E - x0) / res)
    r, c = np.mgrid[rc - R : rc + R + 1, cc - R : cc + R + 1]
    dx, dy = x0 + (c + 0.5) * res - E, y1 - (r + 0.5) * res - N
    u, v = dx * np.cos(a) + dy * np.sin(a), -dx * np.sin(a) + dy * np.cos(a)
    m = (np.abs(u) <= hl) & (np.abs(v) <= hw) & (r >= 0) & (c >= 0) & (r < shape[0]) & (c < shape[1])
    return r[m], c[m]


def shown_cars(flight, ours, truth, gt, apart=4.5):
    """(photo, mover id) of every car position that shows in `ours`: more than a third of its
    pixels lie nearer the car's colour than the true ground's. Judged are the positions that
    the photograph itself sees, that the orthophoto fully covers, and where no other photograph that sees the place has a car
    within `apart` metres (cars pass the same places again, and where several photographs
    show a car the majority is no longer the ground); the second value counts them."""
    ph = flight.truth["photos"]
    pos = [(k, mv) for k, e in enumerate(ph) for mv in e.get("movers", [])]
    xy = np.array([mv["centre"][:2] for _, mv in pos], float).reshape(-1, 2)
    who = np.array([k for k, _ in pos])

    def sees(j, X):
        u, v = flight.project(j, X)
        return 0 <= u < ph[j]["w"] and 0 <= v < ph[j]["h"]

    def crowded(i, k, mv):
        near = (np.hypot(*(xy - xy[i]).T) < apart) & (who != k)
        return any(sees(int(j), np.asarray(mv["centre"], float)) for j in set(who[near]))

    shown, judged = [], 0
    for i, (k, mv) in enumerate(pos):
        if not sees(k, np.asarray(mv["centre"], float)) or crowded(i, k, mv):
            continue
        r, c = car_pixels(flight, mv, gt, truth.shape[1:])
        if len(r) < 50 or (ours[3][r, c] < 255).any():
            continue
        judged += 1
        o, t = ours[:3, r, c].astype(float), truth[:3, r, c].astype(float)
        car = np.asarray(mv["rgb"], float)[:, None]
        near_car = np.abs(o - car).mean(0) < np.abs(o - t).mean(0)
        if near_car.mean() > 1 / 3:
            shown.append((k, mv["id"]))
    return shown, judged


@pytest.fixture(scope="module")
def renders(simflight_factory, tmp_path_factory):
    flight = simflight_factory(**FLIGHT)
    F, _ = true_record(flight)
    d = tmp_path_factory.mktemp("movers")
    truth = np.stack([_gdal.read_band(flight.dir / "ortho.tif", b) for b in (1, 2, 3)])
    gt = _gdal.info(flight.dir / "ortho.tif")["geoTransform"]
    out = {}
    with pytest.MonkeyPatch.context() as mp:
        for on in (False, True):
            mp.setattr(seams, "CONS", on)
            path = str(d / f"o{int(on)}.tif")
            L.orthorectify(F, path, 0.1, progress=lambda s: None, rim="none",
                           dsm_in=str(flight.dir / "dsm.tif"))
            ours = oc.on_grid(path, flight.dir / "ortho.tif")
            out[on] = shown_cars(flight, ours, truth, gt), L.INFO.get("seam_consensus")
    return out


def test_consensus_keeps_moved_cars_out_of_the_orthophoto(renders):
    (plain, judged), share = renders[False]
    (cons, judged_c), share_c = renders[True]
    assert share is None and 0.5 < share_c <= 1.0
    assert judged == judged_c >= 6
    # without the penalty the seams hand some cars' cells to the photograph that saw them
    assert len(plain) >= 1, plain
    assert cons == [], cons
