"""The module's load (constants, environment rules, the record class) and the record
loader: stored arrays kept as they are, the camera and point filters, refusals."""
import os
import subprocess
import sys

import numpy as np
import pytest

from velmora.photo import lumarch as L


def _import_with(env):
    code = ("import velmora.photo.lumarch as L; "
            "print(L.FLAT_DRY, L.MULTIBAND, L.DSM_C2F, L.TILE_WORKERS, L.SEAM_HCOST)")
    full = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, cwd="/")


@pytest.mark.parametrize("env, out", [
    ({}, None),
    ({"VELMORA_FLAT_DRY": ""}, "True True 0"),
    ({"VELMORA_FLAT_DRY": "yes", "VELMORA_MULTIBAND": "false"}, "True True 0"),
    ({"VELMORA_FLAT_DRY": "0", "VELMORA_MULTIBAND": "0", "VELMORA_DSM_C2F": "auto"}, "False False auto"),
    ({"VELMORA_TILE_WORKERS": " 3", "VELMORA_SEAM_HCOST": " -2.5 "}, None),
])
def test_environment_rules(env, out):
    r = _import_with(env)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    if out:
        assert " ".join(words[:3]) == out
    if env == {}:
        p = os.cpu_count() or 2
        assert words == ["False", "True", "0", str(min(4, max(1, p // 2))), "60.0"]
    if "VELMORA_TILE_WORKERS" in env:
        assert words[3:] == ["3", "-2.5"]


@pytest.mark.parametrize("name, value", [("VELMORA_TILE_WORKERS", "2.5"), ("VELMORA_DSM_POOR", "x"),
                                         ("VELMORA_SEAM_HCOST", "1__0"), ("VELMORA_DSM_AMB", "\udcff")])
def test_bad_numerals_fail_the_import(name, value):
    # The interpreter's own int()/float() error, text for text.
    r = _import_with({name: value})
    with pytest.raises(ValueError) as want:
        (int if name == "VELMORA_TILE_WORKERS" else float)(value)
    assert r.returncode != 0 and r.stderr.strip().splitlines()[-1] == f"ValueError: {want.value}"


def test_constants_and_module_state():
    assert (L.DSM_RES, L.SUPPORT_M, L.OUTLIER_M, L.MIN_CAM_OBS, L.FILL_MAX_CELLS) == (0.5, 15.0, 3.0, 30, 6e7)
    assert isinstance(L.TILE, int) and L.COST_MODE == "mad" and L.CHI2_2_95 == 5.991
    assert L.INFO == {} or isinstance(L.INFO, dict)
    assert L.g.__name__ == "velmora.photo.brasken" and L.cressin.__name__ == "velmora.photo.cressin"
    assert L.Fennik.__bases__ == (object,) and L.Fennik.k is None
    f = L.Fennik()
    f.anything = 1
    assert f.k is None


# ---------------------------------------------------------------- the loader

def _archive(tmp_path, n=3, m=200, **over):
    rng = np.random.default_rng(0)
    C = np.c_[np.arange(n) * 20.0, np.zeros(n), np.full(n, 80.0)]
    X = np.c_[rng.uniform(-20, 60, m), rng.uniform(-20, 20, m), rng.uniform(0, 5, m)]
    d = dict(R=np.tile(np.eye(3), (n, 1, 1)), C=C, f=np.full(n, 1000.0, np.float32),
             K=np.tile(np.eye(3), (n, 1, 1)), X=X.astype(np.float32), origin=np.array([500000.0, 2300000.0]),
             epsg=np.array(32648), paths=np.array([f"/data/img/DJI_{i:04d}.JPG" for i in range(n)]))
    d.update(over)
    d = {k: v for k, v in d.items() if v is not None}
    p = tmp_path / "fennik.npz"
    np.savez(p, **d)
    return p


def test_loaded_record_keeps_stored_arrays(tmp_path):
    r = L.load_fennik(_archive(tmp_path, k=np.array([-0.1, 0.02], np.float32)))
    assert type(r) is L.Fennik
    assert r.X.dtype == np.float32 and r.X.shape == (200, 3) and r.f.dtype == np.float32
    assert type(r.epsg) is int and r.epsg == 32648
    assert type(r.paths) is list and all(type(p) is str for p in r.paths)
    assert r.k.dtype == np.float64 and r.k.tolist() == pytest.approx([-0.1, 0.02])
    for attr in ("dropped", "n_far_dropped", "_wh"):
        assert not hasattr(r, attr)
    assert L.load_fennik(_archive(tmp_path)).k is None


def test_missing_entry_and_object_arrays(tmp_path):
    with pytest.raises(KeyError, match="origin"):
        L.load_fennik(_archive(tmp_path, origin=None))
    p = tmp_path / "obj.npz"
    good = dict(np.load(_archive(tmp_path)))
    good["extra"] = np.array([{"a": 1}], dtype=object)
    np.savez(p, **good)
    with pytest.raises(ValueError):
        L.load_fennik(p)


@pytest.mark.parametrize("nobs, min_obs, dropped", [
    ([40, 10, 35], None, ["DJI_0001.JPG"]),
    ([40, 30, 35], None, None),          # exactly MIN_CAM_OBS stays
    ([40, 10, 5], None, None),           # one camera left is too few
    ([0, 0, 0], None, None),
    ([40, 10, 35, 50], None, None),      # four counts for three paths
    ([40, 45, 35], 42, None),            # host's MIN_CAM_OBS: two of three would go
    ([50, 45, 35], 42, ["DJI_0002.JPG"]),
])
def test_unregistered_cameras(tmp_path, monkeypatch, nobs, min_obs, dropped):
    if min_obs:
        monkeypatch.setattr(L, "MIN_CAM_OBS", min_obs)
    r = L.load_fennik(_archive(tmp_path, nobs=np.array(nobs)))
    if dropped is None:
        assert not hasattr(r, "dropped") and len(r.paths) == 3
    else:
        assert r.dropped == dropped
        assert len(r.paths) == len(r.R) == len(r.C) == len(r.f) == len(r.K) == 2


def test_drop_unregistered_on_any_record():
    s = L.Fennik()
    s.paths = ["a/x.jpg", "b/y.jpg", "c/z.jpg"]
    s.R, s.C, s.f, s.K = np.zeros((3, 3, 3)), np.arange(9.0).reshape(3, 3), np.ones(3), np.zeros((3, 3, 3))
    C0 = s.C
    assert L.drop_unregistered(s, [[40], [1], [40]], min_obs=2) == ["y.jpg"]
    assert s.paths == ["a/x.jpg", "c/z.jpg"] and s.C.tolist() == [[0, 1, 2], [6, 7, 8]] and C0.shape == (3, 3)
    assert L.drop_unregistered(s, [1, 2, 3]) == []


@pytest.mark.parametrize("m, far, applied", [(1000, 50, True), (60, 11, False), (60, 10, True)])
def test_points_far_from_the_flight(tmp_path, m, far, applied):
    rng = np.random.default_rng(1)
    X = np.c_[rng.uniform(0, 40, m), rng.uniform(-10, 10, m), rng.uniform(0, 3, m)]
    X[:far, 0] += 1e5
    X[0, 2] = np.nan
    r = L.load_fennik(_archive(tmp_path, X=X))
    if applied:
        assert r.n_far_dropped == far and len(r.X) == m - far and np.isfinite(r.X).all()
    else:
        assert len(r.X) == m and not hasattr(r, "n_far_dropped")


def test_dropped_camera_does_not_widen_the_flight_area(tmp_path):
    # A camera 2 km east, dropped for its few observations: points next to it go too.
    C = np.array([[0, 0, 80.0], [20, 0, 80.0], [2000, 0, 80.0]])
    rng = np.random.default_rng(2)
    X = np.c_[rng.uniform(0, 20, 100), rng.uniform(-5, 5, 100), np.zeros(100)]
    X[:60, 0] += 2000
    r = L.load_fennik(_archive(tmp_path, C=C, X=np.r_[X, X[60:]], nobs=np.array([50, 50, 1])))
    assert r.dropped == ["DJI_0002.JPG"] and r.n_far_dropped == 60
