"""The render-preparation and tile checkpoints: round trips, what is kept of the run
dictionary, every mismatch, malformed archives and the test of a half-written output."""
import json
import math
import types

import numpy as np
import pytest

from _gdal import write_tif
from velmora.core import resume
from velmora.photo import cressin
from velmora.photo import lumarch as L


@pytest.fixture
def ck(tmp_path):
    return resume.Checkpoint(tmp_path / "ck")


@pytest.fixture
def info(monkeypatch):
    d = {}
    monkeypatch.setattr(L, "INFO", d)
    return d


class Lines(list):
    def __call__(self, line):
        self.append(line)

    def __bool__(self):  # a reporter is truthy even before its first line
        return True


def _prep(**over):
    rng = np.random.default_rng(0)
    a = dict(
        dsm=(1.5, 40.0, rng.normal(0, 1, (6, 5)), 0.5, rng.uniform(size=(6, 5)) > 0.3),
        rel={"r": rng.uniform(size=(2, 3)).astype(np.float64), "cell": 4.0, "x0": 1.5, "y1": 40.0,
             "footprint": 90.0, "sup": np.ones((2, 3), bool)},
        rim="smooth", seam_f=8,
        seam_saved=(np.array([[0, 1], [-1, 1]], np.int32), np.array([[0, 0, 2, 1], [0, 1, 2, 1]], np.int64), 0.75),
        gain3=np.ones((2, 3)), vig=(0.1, -0.2), plane3=np.zeros((2, 2)), gamma3=np.array([1.0, 1.1]))
    a.update(over)
    return a


def test_round_trip_of_every_group(ck, info):
    info.update({"f": 1.5, "np64": np.float64(2.5), "i": 3, "b": True, "s": "x", "l": [1, float("nan")],
                 "d": {"a": np.float32(0.5), "inf": float("inf")}, "n": None, "t": (1, 2),
                 "arr": np.zeros(3), "f32": np.float32(1.0), "i64": np.int64(4),
                 "water": (0.0, 10.0, 2.0, np.full((2, 2), np.nan))})
    say = Lines()
    a = _prep()
    L._save_prep(ck, "k1", say, **a)
    assert say == [] and ck.is_done("ortho_prep", "k1")
    z = resume.load_npz(ck.path("nan_chuan_bi.npz"))
    assert list(z) == ["key", "dx0", "dy1", "dZ", "dres", "dsup", "rim", "va", "vb", "rx0", "ry1",
                       "rcell", "rr", "rsup", "seam_f", "lab", "boxes", "sigma", "gain3", "plane3",
                       "gamma3", "wx0", "wy1", "wres", "wlev", "info"]
    assert z["dZ"].dtype == np.float32 and z["dsup"].dtype == np.uint8 and z["rr"].dtype == np.float32
    assert z["seam_f"].dtype == np.int64 and z["rsup"].dtype == bool and z["lab"].dtype == np.int32
    assert "NaN" in str(z["info"]) and "Infinity" in str(z["info"])
    st = L._load_prep(ck, "k1")
    assert list(st) == ["dsm", "rim", "rel", "seam_f", "lab", "boxes", "sigma", "gain3", "plane3",
                        "gamma3", "vig", "info", "water"]
    x0, y1, Z, res, sup = st["dsm"]
    assert (x0, y1, res) == (1.5, 40.0, 0.5) and type(x0) is float
    np.testing.assert_array_equal(Z, a["dsm"][2].astype(np.float32))
    np.testing.assert_array_equal(sup, a["dsm"][4].astype(np.uint8))
    assert st["rim"] == "smooth" and st["seam_f"] == 8 and type(st["seam_f"]) is int
    assert list(st["rel"]) == ["x0", "y1", "cell", "r", "sup"]
    np.testing.assert_array_equal(st["rel"]["r"], a["rel"]["r"].astype(np.float32))
    np.testing.assert_array_equal(st["boxes"], a["seam_saved"][1])
    assert st["sigma"] == 0.75 and st["vig"] == (0.1, -0.2)
    np.testing.assert_array_equal(st["gamma3"], a["gamma3"])
    got = st["info"]
    assert list(got) == ["f", "np64", "i", "b", "s", "l", "d", "n"]
    assert got["np64"] == 2.5 and got["b"] is True and math.isnan(got["l"][1])
    assert got["d"] == {"a": 0.5, "inf": float("inf")}
    w = st["water"]
    assert w[:3] == (0.0, 10.0, 2.0) and np.isnan(w[3]).all()


def test_optional_groups_left_out(ck, info):
    L._save_prep(ck, "k", print, **_prep(rel=None, seam_saved=None, plane3=None, gamma3=None,
                                         vig=(0.0, 0.0)))
    st = L._load_prep(ck, "k")
    assert st["rel"] is None and st["seam_f"] is None and st["lab"] is None
    assert st["boxes"] is None and st["sigma"] == 0.0
    assert st["gain3"] is not None and st["plane3"] is None and st["gamma3"] is None
    assert st["vig"] == (0.0, 0.0) and st["water"] is None and st["info"] == {}


@pytest.mark.parametrize("make", [
    lambda tmp: None,
    lambda tmp: types.SimpleNamespace(path=lambda n: tmp / n, is_done=lambda *a: True, done=lambda *a: None),
    lambda tmp: resume.Checkpoint(tmp / "off", active=False),
])
def test_no_checkpointing(tmp_path, info, make):
    c = make(tmp_path)
    say = Lines()
    L._save_prep(c, "k", say, **_prep())
    assert say == [] and not (tmp_path / "nan_chuan_bi.npz").exists()
    assert L._load_prep(c, "k") is None


def test_fingerprint_and_done_mark(ck, info):
    say = Lines()
    L._save_prep(ck, "", say, **_prep())
    assert say == [] and not ck.path("nan_chuan_bi.npz").exists()
    L._save_prep(ck, "abc", say, **_prep())
    assert L._load_prep(ck, "") is None
    assert L._load_prep(ck, "abd") is None  # not done under that fingerprint
    ck.done("ortho_prep", "abd")
    assert L._load_prep(ck, "abd") is None  # done, but the archive holds another key
    assert say == []


def test_unwritable_info_fails_the_whole_save(ck, info):
    info["bad"] = [np.zeros(2)]
    say = Lines()
    L._save_prep(ck, "k", say, **_prep())
    assert len(say) == 1 and say[0].startswith("  Khong luu duoc moc buoc nan (") and say[0].endswith(")")
    assert not ck.path("nan_chuan_bi.npz").exists() and not ck.is_done("ortho_prep", "k")
    info.clear()
    say.clear()
    L._save_prep(ck, "k", say, **_prep(dsm=(1.0, 2.0)))
    assert say == ["  Khong luu duoc moc buoc nan (not enough values to unpack (expected 5, got 2))"]


def _rewrite(ck, **changes):
    p = ck.path("nan_chuan_bi.npz")
    z = resume.load_npz(p)
    for k, v in changes.items():
        if v is None:
            del z[k]
        else:
            z[k] = v
    resume.save_npz(p, **z)


@pytest.mark.parametrize("change", [
    {"dZ": None}, {"info": None}, {"rx0": None}, {"info": np.array("{not json")},
    {"info": np.array("[1, 2]")}, {"boxes": np.array([[0, 0, 5, 1], [0, 1, 2, 1]])},
    {"boxes": np.array([[0, 0, 2, 1]])}, {"boxes": np.zeros((2, 3), np.int64)},
    {"dsup": np.zeros((2, 2), np.uint8)},
])
def test_malformed_archive_counts_as_absent(ck, info, change):
    L._save_prep(ck, "k", print, **_prep())
    _rewrite(ck, **change)
    say = Lines()
    assert L._load_prep(ck, "k", say) is None
    assert len(say) == 1 and say[0].startswith("  ")
    # The driver then prepares afresh and saves again under the same name.
    L._save_prep(ck, "k", say, **_prep())
    assert L._load_prep(ck, "k", say) is not None


def test_truncated_archive_counts_as_absent(ck, info):
    L._save_prep(ck, "k", print, **_prep())
    p = ck.path("nan_chuan_bi.npz")
    p.write_bytes(p.read_bytes()[:200])
    assert L._load_prep(ck, "k") is None


# ---------------------------------------------------------------------------- tiles

class Ck:
    """A checkpoint object recording the partial reports."""

    def __init__(self, folder, fail=None):
        self.active = True
        self.folder = folder
        self.partials = []
        self.fail = fail

    def path(self, name):
        if self.fail:
            raise self.fail
        return self.folder / name

    def partial(self, *a):
        self.partials.append(a)


def _output(path, W, H, bands=4):
    write_tif(path, np.zeros((bands, H, W), np.uint8))


def test_save_tiles_sorts_and_reports_after_the_save(tmp_path):
    c = Ck(tmp_path)
    L._save_tiles(c, "key", {(1024, 0), (0, 1024), (0, 0)}, None, False, 6)
    z = resume.load_npz(tmp_path / "nan_o.npz")
    assert list(z) == ["key", "done", "complete"]
    assert z["done"].dtype == np.int64 and z["done"].tolist() == [[0, 0], [0, 1024], [1024, 0]]
    assert bool(z["complete"]) is False and c.partials == [("ortho", 3, 6)]
    cov = cressin.Coverage(2048, 2048, 0.1, 0.0, 0.0)
    cov.n += 1
    L._save_tiles(c, "key", set(), cov, complete=True, total=6)
    z = resume.load_npz(tmp_path / "nan_o.npz")
    assert z["done"].shape == (0, 2) and bool(z["complete"]) is True and len(c.partials) == 1
    assert list(z)[3:] == ["cov_n"] + ["cov_%d" % t for t in cov.sum]
    np.testing.assert_array_equal(z["cov_n"], cov.n)


def test_save_tiles_off_and_os_errors(tmp_path):
    for c, key in ((None, "k"), (types.SimpleNamespace(path=lambda n: tmp_path / n), "k"),
                   (Ck(tmp_path), "")):
        L._save_tiles(c, key, {(0, 0)}, None)
    assert not (tmp_path / "nan_o.npz").exists()
    bad = Ck(tmp_path / "missing-folder")
    L._save_tiles(bad, "k", {(0, 0)}, None)  # the write fails: dropped silently
    assert bad.partials == []
    with pytest.raises(ValueError):
        L._save_tiles(Ck(tmp_path, fail=ValueError("no")), "k", {(0, 0)}, None)


def test_load_tiles_round_trip_and_test_window(tmp_path):
    c = Ck(tmp_path)
    out = tmp_path / "ortho.tif"
    _output(out, 1030, 1100)
    cov = cressin.Coverage(1030, 1100, 0.1, 0.0, 0.0)
    L._save_tiles(c, "key", {(1024, 0), (0, 0)}, cov, True, 4)
    got = L._load_tiles(c, "key", out, 1030, 1100)
    assert list(got) == ["done", "cov"] and got["done"] == {(0, 0), (1024, 0)}
    sums, n = got["cov"]
    assert list(sums) == list(cressin.THRESHOLDS) and n.shape == cov.n.shape
    for W, H, bands in ((1030, 1101, 4), (1030, 1100, 3)):
        _output(out, W, H, bands)
        assert L._load_tiles(c, "key", out, 1030, 1100) is None
    _output(out, 1030, 1100)
    assert L._load_tiles(c, "other", out, 1030, 1100) is None
    assert L._load_tiles(c, "key", tmp_path / "none.tif", 1030, 1100) is None
    assert L._load_tiles(types.SimpleNamespace(path=c.path), "key", out, 1030, 1100) is None
    out.write_bytes(out.read_bytes()[:300])  # unreadable at the greatest tile
    assert L._load_tiles(c, "key", out, 1030, 1100) is None


def test_load_tiles_coverage_entries_and_malformed_lists(tmp_path):
    c = Ck(tmp_path)
    out = tmp_path / "ortho.tif"
    _output(out, 64, 64)
    p = tmp_path / "nan_o.npz"
    g = np.ones((1, 1), np.float32)
    resume.save_npz(p, key=np.array("k"), done=np.array([[0, 0]]), cov_1=g)
    assert L._load_tiles(c, "k", out, 64, 64)["cov"] is None
    resume.save_npz(p, key=np.array("k"), done=np.array([[0, 0]]), cov_n=g, cov_1=g, cov_3=2 * g)
    assert list(L._load_tiles(c, "k", out, 64, 64)["cov"][0]) == [t for t in cressin.THRESHOLDS if t in (1, 3)]
    for done in (None, np.array([0, 0]), np.array([[0, 0, 0]]), np.zeros((0, 2), np.int64)):
        entries = {"key": np.array("k")}
        if done is not None:
            entries["done"] = done
        resume.save_npz(p, **entries)
        assert L._load_tiles(c, "k", out, 64, 64) is None
