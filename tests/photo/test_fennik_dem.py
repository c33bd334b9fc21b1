"""DEM height control inside the reconstruction, through the fenwor stand-in: the run ends
in the DEM's vertical frame, and the points it takes as control lie on bare ground."""
import json

import numpy as np
import pytest

from velmora.geodata import fenwor
from velmora.photo import fennik

OFFSET = -27.5
OPTS = dict(photos=30, width=600, height=450, gnss=1.5, dem=True, dem_offset=OFFSET)


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(**OPTS)


def _on_a_roof(fl, x, y, z, inset=0.5):
    """Points inside a building's footprint that lie on its roof: within a metre of the true
    surface there (a ground point placed a little off, by a wall, stays far below it)."""
    x0, y1, Zt, cell = fl.true_dsm()
    col = np.clip(((x - x0) / cell).astype(int), 0, Zt.shape[1] - 1)
    row = np.clip(((y1 - y) / cell).astype(int), 0, Zt.shape[0] - 1)
    hit = np.zeros(np.shape(x), bool)
    for b in fl.truth["buildings"]:
        a = np.radians(b["angle_deg"])
        dx, dy = x - b["centre"][0], y - b["centre"][1]
        u, v = dx * np.cos(a) + dy * np.sin(a), -dx * np.sin(a) + dy * np.cos(a)
        hit |= ((np.abs(u) < b["half_size"][0] - inset) & (np.abs(v) < b["half_size"][1] - inset)
                & (z > Zt[row, col] - 1.0) & (Zt[row, col] > b["base"] + 1.0))
    return hit


def test_a_dem_brings_the_run_into_its_frame_from_bare_ground(flight):
    dem = str(flight.dir / "dem.tif")
    assert fenwor.is_dem(dem) and flight.truth["buildings"]
    lines = []
    r = fennik.run_fennik([str(p) for p in flight.photos], progress=lines.append, seed=0,
                          lidar={"path": dem})
    rep = json.loads(str(r["lidar_ctl_json"]))
    assert rep["n_use"] >= 50 and rep["hold"]["n"] > 0
    assert any(s.startswith("  Truoc khi ep LiDAR (tren diem dung): lech cao ") for s in lines)
    # the solved surface carries the DEM's heights: the true surface beneath each point,
    # plus the DEM's offset; the cameras follow within what the focal scale leaves open
    X = np.asarray(r["X"]).reshape(-1, 3)
    x0, y1, Zt, cell = flight.true_dsm()
    loc = flight.to_local(X[:, 0] + r["origin"][0], X[:, 1] + r["origin"][1])
    col, row = ((loc[:, 0] - x0) / cell).astype(int), ((y1 - loc[:, 1]) / cell).astype(int)
    inside = (row >= 0) & (row < Zt.shape[0]) & (col >= 0) & (col < Zt.shape[1])
    true_z = Zt[row[inside], col[inside]] + OFFSET
    assert abs(np.median(X[inside, 2] - true_z)) < 0.3
    C = np.asarray(r["C"]).reshape(-1, 3)
    truth = np.array([flight.truth["photos"][flight.index(p)]["C"][2] for p in r["paths"]])
    assert abs(np.median(C[:, 2] - (truth + OFFSET))) < 0.5

    # the selection over the solved points: none of them on a building's roof (the model
    # placed over the truth by its cameras: the GNSS leaves it a metre or so off)
    sel = fenwor.select_dem(dem, int(r["epsg"]), np.asarray(r["origin"]), X, 0.0)
    idx = np.array(sel["use"] + sel["hold"])
    assert len(idx) >= 50
    cam = flight.to_local(C[:, 0] + r["origin"][0], C[:, 1] + r["origin"][1])
    true_cam = np.array([flight.truth["photos"][flight.index(p)]["C"][:2] for p in r["paths"]])
    shift = np.median(cam - true_cam, axis=0)
    on_ground = flight.to_local(X[:, 0] + r["origin"][0], X[:, 1] + r["origin"][1]) - shift
    roof = _on_a_roof(flight, on_ground[:, 0], on_ground[:, 1], X[:, 2] - OFFSET)
    assert not roof[idx].any()
    assert roof.sum() > 20      # while the reconstruction has roof points it could have taken


def test_an_explicit_sigma_wins_for_a_dem(flight):
    # the fingerprint takes the given sigma; a bad one fails before any work
    lines = []
    with pytest.raises((TypeError, ValueError)):
        fennik.run_fennik([str(p) for p in flight.photos], progress=lines.append, seed=0,
                          lidar={"path": str(flight.dir / "dem.tif"), "sigma": "wide"})
    assert lines == []
