"""fenwor's selection over a compressed cloud: the LAZ of a flight's LAS cloud, read block by
block through the LAZ back end, gives the very selection the LAS gives; a damaged LAZ is the
reader's error."""
import json

import numpy as np
import pytest

from velmora.geodata import fenwor, lidar

laspy = pytest.importorskip("laspy")

# the flight of the LiDAR run tests: one generated flight serves both
OPTS = dict(photos=30, width=600, height=450, gnss=1.5, las=True, mark_noise=0.3)


@pytest.fixture(scope="module")
def clouds(simflight_factory, tmp_path_factory):
    if not laspy.LazBackend.detect_available():
        pytest.skip("no LAZ backend")
    fl = simflight_factory(**OPTS)
    las = fl.dir / "surface.las"
    laz = tmp_path_factory.mktemp("fenwor") / "surface.laz"
    laspy.read(str(las)).write(str(laz), laz_backend=laspy.LazBackend.Lazrs)
    return fl, las, laz


def _points(fl, n=1500, seed=3):
    """Model points on the true surface (heights above take-off), as a run's sparse points."""
    x0, y1, Z, cell = fl.true_dsm()
    rng = np.random.default_rng(seed)
    r = rng.integers(0, Z.shape[0], n)
    c = rng.integers(0, Z.shape[1], n)
    return np.column_stack([x0 + (c + 0.5) * cell, y1 - (r + 0.5) * cell, Z[r, c].astype(float)])


def test_a_laz_cloud_gives_the_selection_of_its_las(clouds):
    fl, las, laz = clouds
    assert lidar.LasFile(str(laz)).compressed
    pts = _points(fl)
    epsg, origin = int(fl.truth["epsg"]), fl.origin
    datum = float(fl.truth["takeoff_alt"])
    got = {}
    for name, path in (("las", las), ("laz", laz)):
        lines = []
        got[name] = fenwor.select(str(path), None, epsg, origin, pts, datum, hold=0.3,
                                  progress=lines.append)
        assert len(lines) == 1 and lines[0].startswith("LiDAR: ")
    a, b = got["las"], got["laz"]
    assert len(a["use"]) >= 50 and len(a["hold"]) > 0
    for k in ("use", "hold", "z_use", "z_hold", "n_stable", "n_in"):
        assert a[k] == b[k], k
    assert json.dumps(a["before"]) == json.dumps(b["before"])
    # the targets are the cloud's surface in the model's frame: the true heights here
    z = dict(zip(b["use"], b["z_use"]))
    assert np.median(np.abs([pts[i, 2] - zz for i, zz in z.items()])) < 0.05


def test_a_laz_cloud_stops_between_blocks_and_a_damaged_one_is_the_readers_error(clouds, tmp_path):
    from velmora.photo import brasken
    fl, _, laz = clouds
    pts = _points(fl, n=300)
    args = (None, int(fl.truth["epsg"]), fl.origin, pts, 0.0)
    with pytest.raises(brasken.Cancelled):
        fenwor.select(str(laz), *args, cancel=lambda: True)
    data = laz.read_bytes()
    cut = tmp_path / "cut.laz"
    cut.write_bytes(data[:len(data) // 2])     # the chunk table lies past the end
    with pytest.raises(lidar.LasError, match=r"^Tep LAZ cut\.laz hong: "):
        fenwor.select(str(cut), *args)


def test_the_selection_keeps_stable_flat_ground_beneath_the_points(tmp_path):
    """A synthetic cloud (class 2 ground, 2 % slope, 0.25 m spacing) with a steep bank, a thin
    patch, a bush (class 5) and model points standing 2 m above the ground (a car): only the
    points over plain ground are chosen, with the ground's height in the model's frame."""
    E0, N0, datum = 500000.0, 1000000.0, 30.0
    ground = lambda x, y: 100.0 + 0.02 * x + np.where(x > 40.0, 0.5 * (x - 40.0), 0.0)
    g = np.arange(0.0, 60.0, 0.25)
    x, y = [a.ravel() for a in np.meshgrid(g, g)]
    thin = (x > 20) & (x < 30) & (y > 40) & (y < 50)
    keep = ~thin | ((np.round(x / 0.25) % 4 == 0) & (np.round(y / 0.25) % 4 == 0))  # 1 m spacing
    x, y = x[keep], y[keep]
    cls = np.full(len(x), 2, np.uint8)
    bush = (np.abs(x - 12.0) < 0.3) & (np.abs(y - 33.0) < 0.3)
    cls[bush] = 5
    las = laspy.create(point_format=3, file_version="1.2")
    las.header.scales, las.header.offsets = [0.001] * 3, [E0, N0, 0.0]
    las.x, las.y, las.z = E0 + x, N0 + y, ground(x, y)
    las.classification = cls
    path = tmp_path / "ground.las"
    las.write(str(path))

    # model points on a 3 m grid, some on cell edges (whole metres), heights take-off relative
    px, py = [a.ravel() for a in np.meshgrid(np.arange(3.0, 58.0, 3.0), np.arange(3.0, 58.0, 3.0))]
    pz = ground(px, py) - datum + 0.01 * np.sin(px * 7 + py)
    car = (px == 6.0) & (py < 20)
    pz[car] += 2.0
    kind = np.where(px > 39.0, "steep", np.where((px > 20) & (px < 30) & (py > 40) & (py < 50),
                                                  "thin", "flat"))
    kind[car] = "car"
    kind[(px == 12.0) & (py == 33.0)] = "bush"
    pts = np.column_stack([px, py, pz])
    s = fenwor.select(str(path), "EPSG:32648", 32648, (E0, N0), pts, datum, hold=0.25)
    chosen = np.array(s["use"] + s["hold"])
    assert sorted(chosen.tolist()) == np.flatnonzero(kind == "flat").tolist()
    assert len(s["hold"]) == int(0.25 * len(chosen))
    assert s["n_stable"] == len(chosen) and s["n_in"] == len(px)
    z = np.array(s["z_use"] + s["z_hold"])
    np.testing.assert_allclose(z, ground(px[chosen], py[chosen]) - datum, atol=0.01)
    assert abs(s["before"]["median"]) < 0.02
