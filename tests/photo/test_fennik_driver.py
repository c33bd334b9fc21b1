"""The reconstruction driver: result dictionary and archive, command line, track budget,
solve fingerprint and bundle-adjustment checkpoint."""
import json
import math
import types
import zipfile

import numpy as np
import pytest

from velmora.photo import fennik

drv = fennik

KEYS = ["nobs", "err_cam", "R", "C", "f", "K", "X", "origin", "epsg", "paths", "sf", "dC",
        "dw", "sig", "err", "k", "uncalibrated", "n_tracks_ba", "n_points", "thr_adaptive",
        "pt_views", "err_rms", "err_med", "drimble_ba_names", "drimble_ba_shift",
        "drimble_ba_dz", "lidar_ctl_json"]


def _cam(path, f=1000.0, C0=(0.0, 0.0, 50.0), sig=0.05):
    c = types.SimpleNamespace()
    c.path = path
    c.K = np.array([[f, 0, 500.0], [0, f, 400.0], [0, 0, 1]])
    c.R0 = np.diag([1.0, -1.0, -1.0])
    c.C0 = np.array(C0, float)
    c.sig = sig
    return c


def _result(**kw):
    cams = kw.pop("cams", [_cam("/d/a.jpg"), _cam("/d/bé.jpg", C0=(10, 0, 50)),
                           _cam("/d/c.jpg", C0=(20, 0, 50))])
    n = len(cams)
    args = dict(cams=cams, cam=np.zeros((n, 6)), sf=0.0, k=(0.0, 0.0, 0.0, 0.0),
                pts=np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
                tracks=[[(0, 1), (1, 2)], [(0, 3), (1, 4), (2, 5)]],
                err=np.array([0.5, 1.0, 0.2, 0.4, 0.6]), oc_last=np.array([0, 1, 0, 1, 2]),
                pnp={}, prep=None, gba=None, lc=None, zshift=0.0, n_ba=2, thr_a=None,
                uncal=False, origin=np.array([500000.04, 1200000.06]), epsg=32648)
    args.update(kw)
    return drv._result(**args)


def test_result_entries_values_and_archive_round_trip(tmp_path):
    cam = np.zeros((3, 6))
    cam[1, :3] = [0.0, 0.0, math.pi / 2]
    cam[2, 3:] = [1.0, 2.0, 3.0]
    r = _result(cam=cam, sf=0.01, pnp={2: (40, 0.7)}, thr_a=2.5, zshift=12.5,
                lc={"z_shift": 12.5, "name": "Đà", "v": float("nan")})
    assert list(r) == KEYS
    assert r["nobs"].dtype == np.int64 and r["nobs"].tolist() == [2, 2, 40]
    # camera 2 has 1 observation < 30: the resection's figures stand in
    assert r["err_cam"].tolist() == [0.35, 0.7, 0.7]
    R1 = np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1.0]]) @ np.diag([1.0, -1, -1])
    assert np.allclose(r["R"][1], R1) and np.array_equal(r["R"][0], np.diag([1.0, -1, -1]))
    assert np.allclose(r["C"][2], [21.0, 2.0, 50 + 3 + 12.5])
    assert r["dC"][2].tolist() == [1.0, 2.0, 3.0]          # no height shift in dC
    assert np.allclose(r["dw"][1], [0, 0, 90.0])
    assert np.allclose(r["f"], 1010.0) and np.array_equal(r["K"][:, 0, 0], [1000.0] * 3)
    assert r["X"][:, 2].tolist() == [15.5, 18.5]
    assert r["paths"] == ["/d/a.jpg", "/d/bé.jpg", "/d/c.jpg"] and type(r["epsg"]) is int
    assert r["thr_adaptive"] == 2.5 and r["pt_views"].dtype == np.int16
    assert r["pt_views"].tolist() == [2, 3]
    assert r["err_rms"] == pytest.approx(math.sqrt(np.mean(np.square([0.5, 1, 0.2, 0.4, 0.6]))))
    assert r["err_med"] == 0.5
    assert r["lidar_ctl_json"].ndim == 0
    assert str(r["lidar_ctl_json"]) == json.dumps({"z_shift": 12.5, "name": "Đà", "v": float("nan")})

    written = drv.save_archive(r, str(tmp_path / "out.npz"))
    assert written == str(tmp_path / "out.npz")
    with zipfile.ZipFile(written) as zf:
        assert [i.filename for i in zf.infolist()] == [k + ".npy" for k in KEYS]
        assert all(i.compress_type == zipfile.ZIP_STORED for i in zf.infolist())
    z = np.load(written, allow_pickle=False)
    want = {"nobs": "<i8", "epsg": "<i8", "n_tracks_ba": "<i8", "n_points": "<i8",
            "pt_views": "<i2", "uncalibrated": "|b1", "paths": "<U9",
            "drimble_ba_names": "<U1", "lidar_ctl_json": "<U%d" % len(str(r["lidar_ctl_json"]))}
    for k in KEYS:
        assert z[k].dtype.str == want.get(k, "<f8"), k
        if k not in ("paths", "lidar_ctl_json", "drimble_ba_names"):
            assert np.array_equal(z[k], np.asarray(r[k]), equal_nan=True), k
    assert z["paths"].tolist() == r["paths"]
    assert z["epsg"].shape == () and z["sf"].shape == () and z["lidar_ctl_json"].shape == ()
    assert z["drimble_ba_names"].shape == (0,) and z["drimble_ba_shift"].shape == (0,)
    assert json.loads(str(z["lidar_ctl_json"]))["name"] == "Đà"


def test_result_edge_cases():
    # A camera without observations and not resected: 0 and NaN; a resected camera with
    # 30 bundle observations keeps the bundle's figures.
    err = np.r_[np.full(30, 0.25), [0.9]]
    oc = np.r_[np.zeros(30, int), [1]]
    r = _result(err=err, oc_last=oc, pnp={0: (99, 5.0)}, tracks=[[(0, 1), (1, 1)]])
    assert r["nobs"].tolist() == [30, 1, 0] and r["err_cam"][0] == 0.25
    assert math.isnan(r["err_cam"][2])
    assert r["pt_views"].shape == (0,) and r["n_points"] == 2   # tracks and points differ
    assert r["thr_adaptive"] == 0.0 and r["lidar_ctl_json"].tolist() == ""
    # control points without a summary, then a summary without "dz"
    r = _result(prep={"names": ["G1", "G22"]})
    assert r["drimble_ba_names"].tolist() == ["G1", "G22"] and r["drimble_ba_shift"].shape == (0,)
    r = _result(prep={"names": ["G1"]}, gba={"shift": [0.02]})
    assert r["drimble_ba_shift"].tolist() == [0.02] and r["drimble_ba_dz"] == 0.0
    r = _result(prep={"names": ["G1"]}, gba={"shift": [0.02], "dz": 1.5})
    assert r["drimble_ba_dz"] == 1.5


def test_archive_name_temp_and_refusals(tmp_path):
    r = _result()
    # numpy's rule: ".npz" appended when missing; the path written is returned
    assert drv.save_archive(r, str(tmp_path / "ket_qua")) == str(tmp_path / "ket_qua.npz")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ket_qua.npz"]  # no temporary left
    # a refused result leaves the earlier archive untouched
    before = (tmp_path / "ket_qua.npz").read_bytes()
    for bad in ({**r, "paths": [object()] * 3},
                {**r, "nobs": r["nobs"].astype(float)},
                {**r, "X": np.zeros((5, 3))},
                {k: v for k, v in r.items() if k != "k"}):
        with pytest.raises((ValueError, TypeError)):
            drv.save_archive(bad, str(tmp_path / "ket_qua.npz"))
    assert (tmp_path / "ket_qua.npz").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ket_qua.npz"]


# ---------------------------------------------------------------- command line

from velmora.photo import _fennik_cli as cli  # noqa: E402


def test_cli_help_and_usage_errors(capsys):
    with pytest.raises(SystemExit) as ex:
        drv.main(["--help"])
    assert ex.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: velmora-fennik [-h]")
    assert ("\n\nY tuong (tu kien thuc trac dia anh pho bien, khong dung ma cua phan mem nao):\n"
            "  1. Vi tri / huong ban dau tu GPS-RTK + yaw trong metadata DJI (he toa do cuc bo ENU, met).\n") in out
    assert "     tieu cu chung va toa do diem, co prior theo chat luong GPS (RTK -> vi tri gan nhu co dinh).\n" in out
    assert "khong loc thich nghi / tam giac hoa lai" in out
    for argv in ([], ["d", "--limit", "x"], ["d", "--bogus"], ["d", "--step", "0"]):
        with pytest.raises(SystemExit) as ex:
            drv.main(argv)
        assert ex.value.code == 2, argv
        err = capsys.readouterr().err
        assert err.startswith("usage: velmora-fennik") and "error:" in err


class _FakeDriver:
    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        self.save_archive = drv.save_archive

    def run_fennik(self, files, progress=None, robust=True):
        self.calls.append((list(files), robust))
        if self.fail:
            raise self.fail
        progress("3 anh, EPSG:32648, tam ENU (1.0, 2.0)")
        return _result()


def test_cli_selects_writes_and_names_the_file(tmp_path, capsys, monkeypatch):
    photos = tmp_path / "anh"
    photos.mkdir()
    for i in range(20):
        (photos / f"p{i:02d}.JPG").write_bytes(b"")
    (photos / "note.txt").write_text("x")
    fake = _FakeDriver()
    monkeypatch.chdir(tmp_path)
    assert cli.main([str(photos), "--step", "2", "--limit", "5", "--out", "ket_qua"], module=fake) == 0
    files, robust = fake.calls[0]
    assert [p.rsplit("/", 1)[1] for p in map(str, files)] == [f"p{i:02d}.JPG" for i in (0, 2, 4, 6, 8)]
    assert robust is True
    assert (tmp_path / "ket_qua.npz").is_file() and not (tmp_path / "ket_qua").exists()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "3 anh, EPSG:32648, tam ENU (1.0, 2.0)"
    assert lines[1] == ("Do cao diem 3D (so voi muc cat canh): phan vi 5/50/95 = 3.1 / 4.5 / 5.8 m; "
                        "camera cao 50.0 m")
    assert lines[2] == ("Hieu chinh vi tri camera: TB 0.00 m, max 0.00 m; hieu chinh xoay TB 0.00 do; "
                        "he so tieu cu +0.00%")
    assert lines[3].startswith("Xong trong ") and " -> ket_qua.npz; RAM dinh " in lines[3]
    assert lines[3].endswith(" MB") and len(lines) == 4

    # --classic turns robust off; a negative step slices as Python does
    fake = _FakeDriver()
    assert cli.main([str(photos), "--classic", "--step", "-1", "--limit", "3"], module=fake) == 0
    files, robust = fake.calls[0]
    assert robust is False
    assert [str(p)[-7:] for p in files] == ["p19.JPG", "p18.JPG", "p17.JPG"]


def test_cli_failure_leaves_no_archive(tmp_path, capsys):
    fake = _FakeDriver(fail=RuntimeError("Can it nhat 3 anh co du lieu DJI."))
    out = tmp_path / "fennik.npz"
    assert cli.main([str(tmp_path), "--out", str(out)], module=fake) != 0
    assert "Can it nhat 3 anh co du lieu DJI." in capsys.readouterr().err
    assert not out.exists()
    # a folder that does not exist: the listing's error, nothing run
    fake = _FakeDriver()
    assert cli.main([str(tmp_path / "missing"), "--out", str(out)], module=fake) != 0
    assert fake.calls == [] and not out.exists()


# ---------------------------------------------------------------- track budget

def test_track_budget_longest_first_ties_from_the_seed():
    t5a, t3, t5b, t2 = ([(i, 0) for i in range(5)], [(0, 1), (1, 1), (2, 1)],
                        [(i, 2) for i in range(5)], [(0, 3), (1, 3)])
    tracks = [t5a, t3, t5b, t2]
    rng = np.random.default_rng(7)
    keep, rest = drv._track_budget(tracks, rng, 2)
    assert sorted(map(id, keep)) == sorted([id(t5a), id(t5b)]) and rest == [t3, t2]
    assert rest[0] is t3                                   # the very track objects
    # the noise is the generator's first draw of n values, and the order its argsort
    noise = np.random.default_rng(7).random(4)
    order = np.argsort(-np.array([5, 3, 5, 2]) + 0.5 * noise)
    assert [tracks.index(t) for t in keep + rest] == order.tolist()
    assert rng.random() == np.random.default_rng(7).random(5)[4]   # advanced by exactly 4

    # determinism from the seed, and a seed only reorders tracks of equal length
    many = [[(0, i), (1, i)] + [(2, i)] * (i % 3) for i in range(200)]
    runs = {s: drv._track_budget(many, np.random.default_rng(s), 50) for s in (1, 1, 2)}
    k1, r1 = runs[1]
    again = drv._track_budget(many, np.random.default_rng(1), 50)
    assert again[0] == k1 and again[1] == r1
    k2, _ = runs[2]
    assert [len(t) for t in k1] == [len(t) for t in k2] and k1 != k2
    lens = [len(t) for t in k1 + r1]
    assert lens == sorted(lens, reverse=True)

    keep, rest = drv._track_budget(many, np.random.default_rng(0), 0)
    assert keep == [] and len(rest) == 200
    keep, rest = drv._track_budget(many, np.random.default_rng(0), 10 ** 6)
    assert rest == [] and len(keep) == 200 and len(keep[0]) == 4
    with pytest.raises(ValueError):
        drv._track_budget(many, np.random.default_rng(0), -1)


# ---------------------------------------------------------------- solve settings

def _meta_cam(**fields):
    c = _cam("/x.jpg")
    c.meta = types.SimpleNamespace(**fields)
    return c


@pytest.mark.parametrize("metas, want", [
    ([{}, {"calibrated": True}], (False, False, False, None)),
    ([{}, {"calibrated": False, "dewarp": None}], (True, False, True, 0.02)),
    ([{"calibrated": False, "dewarp": [1.0] * 9}], (False, False, False, None)),
    ([{}, {"dist_unknown": True}], (False, True, True, None)),
])
def test_calibration_flags(metas, want):
    got = drv._calib_flags([_meta_cam(**m) for m in metas])
    sig = fennik.FOCAL_SIGMA_CAL if want[3] is None else want[3]
    assert got == want[:3] + (sig,)


def test_stages_and_run_key(monkeypatch):
    assert drv._stages() == [(250.0, "linear", 40, 6000), (40.0, "huber", 40, 10000),
                             (8.0, "huber", 40, 20000), (3.0, "huber", 40, None)]
    sig = drv._control_signature({"names": ["G1", 7], "X": [[1.23456, 0.00025, 2.0]],
                                  "obs": [(0, 10, 20.5, 0)]})
    assert sig == [["G1", "7"], [[1.2346, 0.0002, 2.0]], [[0.0, 10.0, 20.5, 0.0]]]
    assert drv._control_signature(None) is None

    lidar = {"path": "/l.las", "hold": 0.3}
    base = dict(mkey="m", max_points=30000, seed=0, robust=True, prep=None, est_d=False,
                lidar=lidar, use_lidar=True)
    key = drv._run_key(**base)
    assert drv._run_key(**base) == key
    assert drv._run_key(**{**base, "seed": 1}) != key
    assert drv._run_key(**{**base, "lidar": {**lidar, "hold": 0.5}}) != key
    assert drv._run_key(**{**base, "use_lidar": False}) != key
    assert (drv._run_key(**{**base, "use_lidar": False, "lidar": {"hold": 9}})
            == drv._run_key(**{**base, "use_lidar": False}))
    monkeypatch.setattr(fennik, "TWO_VIEW", not fennik.TWO_VIEW)
    assert drv._run_key(**base) == key                     # not part of the fingerprint
    monkeypatch.setattr(fennik, "FOCAL_SIGMA_CAL", 0.001)
    assert drv._run_key(**base) != key
    monkeypatch.setattr(fennik, "BA_SUB", (6000, 10000))
    with pytest.raises(IndexError):
        drv._stages()


# ---------------------------------------------------------------- checkpoint

from velmora.core import resume  # noqa: E402

TRACKS = [[(0, 5), (1, 7)], [(2, 1), (0, 0), (1, 9)]]


def _save(ck, key="K1", phase=2, **extra):
    cam = np.arange(18, dtype=float).reshape(3, 6) / 100
    rng = np.random.default_rng(3)
    rng.random(10)
    drv._ba_save(ck, key, phase, cam, 0.002, (0.1, -0.2, 0.0, 0.0), TRACKS, rng, **extra)
    return cam, rng


def test_checkpoint_round_trip(tmp_path):
    ck = resume.Checkpoint(tmp_path / "ck")
    cam, rng = _save(ck, pts=np.ones((2, 3)), err=[0.5, 0.2, 0.1, 0.3, 0.4],
                     oc=[0, 1, 2, 0, 1], op=[0, 0, 1, 1, 1], n_ba=2, thr_a=None,
                     pnp_i=np.zeros(0, np.int32), pnp_n=np.zeros(0, np.int32),
                     pnp_e=np.zeros(0), drimble_shift=None, drimble_dz=None)
    assert ck.state("fennik")["units"] == 3 and ck.state("fennik")["total"] == 6
    path = tmp_path / "ck" / "giai_chum.npz"
    z = np.load(path, allow_pickle=False)
    assert z.files == ["key", "phase", "cam", "sf", "k", "lens", "obs", "rng", "pts", "err",
                       "oc", "op", "n_ba", "pnp_i", "pnp_n", "pnp_e"]
    assert z["phase"].dtype == np.int32 and z["lens"].dtype == np.int32
    assert z["obs"].shape == (5, 2) and z["obs"].dtype == np.int32

    st = drv._ba_load(ck, "K1")
    assert st["tracks"] == TRACKS and all(type(o) is tuple for t in st["tracks"] for o in t)
    assert st["phase"] == 2 and st["sf"] == 0.002 and st["k"] == (0.1, -0.2, 0.0, 0.0)
    assert np.array_equal(st["cam"], cam) and "thr_a" not in st
    again = np.random.default_rng(0)
    again.bit_generator.state = st["rng"]
    assert again.random() == rng.random()                 # the exact generator state
    assert st["pnp_i"].shape == (0,)
    assert drv._ba_load(ck, "other key") is None

    # an empty track list, phase 7
    drv._ba_save(ck, "K2", 7, np.zeros((3, 6)), 0.0, (0.0, 0.0), [], np.random.default_rng(), thr_a=1.5)
    st = drv._ba_load(ck, "K2")
    assert st["tracks"] == [] and st["thr_a"] == 1.5 and ck.state("fennik")["units"] == 6
    with pytest.raises(TypeError):
        drv._ba_save(ck, "K3", 0, np.zeros((3, 6)), 0.0, (0.0, 0.0), [], np.random.default_rng(), bogus=1)


def _rewrite(path, **change):
    z = dict(np.load(path, allow_pickle=False))
    for k, v in change.items():
        if v is None:
            z.pop(k)
        else:
            z[k] = v
    resume.save_npz(path, **z)


@pytest.mark.parametrize("change", [
    {"obs": None}, {"rng": None}, {"cam": None}, {"err": None},          # lacking entries
    {"pnp_n": None},
    {"rng": np.array("{not json")},
    {"rng": np.array('{"bit_generator": "PCG64", "state": 1}')},
    {"obs": np.array([[0, 5], [9, 7], [2, 1], [0, 0], [1, 9]], np.int32)},  # camera 9 of 3
    {"lens": np.array([2, 4], np.int32)},                                 # more than stored
    {"op": np.array([0, 0, 1, 1, 5])},                                    # point 5 of 2
    {"phase": np.array(12, np.int32)},
    {"cam": np.array(["a"] * 6)},
    {"sf": np.array("x")},
])
def test_damaged_checkpoint_counts_as_absent(tmp_path, change):
    ck = resume.Checkpoint(tmp_path / "ck")
    _save(ck, pts=np.ones((2, 3)), err=[0.5, 0.2, 0.1, 0.3, 0.4], oc=[0, 1, 2, 0, 1],
          op=[0, 0, 1, 1, 1], n_ba=2, pnp_i=np.array([1], np.int32),
          pnp_n=np.array([40], np.int32), pnp_e=np.array([0.4]))
    path = tmp_path / "ck" / "giai_chum.npz"
    assert drv._ba_load(ck, "K1") is not None
    _rewrite(path, **change)
    assert drv._ba_load(ck, "K1") is None


def test_truncated_checkpoint_counts_as_absent(tmp_path):
    ck = resume.Checkpoint(tmp_path / "ck")
    _save(ck)
    path = tmp_path / "ck" / "giai_chum.npz"
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    assert drv._ba_load(ck, "K1") is None


# ---------------------------------------------------------------- run_fennik

class _Flight:
    """Stand-ins for the services run_fennik calls, recording how they were called."""

    def __init__(self, tmp_path, n=3, without_meta=()):
        self.paths = []
        for i in range(n):
            p = tmp_path / f"p{i}.jpg"
            p.write_bytes(b"\xff\xd8" + bytes([i]))
            self.paths.append(p)
        self.without_meta = {self.paths[i] for i in without_meta}
        self.calls = []
        self.lines = []
        self.match_args = None
        self.g = types.SimpleNamespace(lower_priority=lambda: self.calls.append("prio"),
                                       read_meta=self.read_meta, Cancelled=fennik.g.Cancelled)

    def read_meta(self, p):
        self.calls.append(("meta", p))
        if p in self.without_meta:
            return None
        return types.SimpleNamespace(path=str(p))

    def build_cams(self, metas):
        cams = []
        for i, m in enumerate(metas):
            c = _cam(m.path, C0=(10.0 * i, 0, 50))
            c.meta = m
            cams.append(c)
        return cams, np.array([500000.04, 1200000.06]), 32648

    def extract_features(self, cams, progress=None, ck=None):
        return [(np.zeros((10, 2), np.float32), np.zeros((10, 128), np.float32)) for _ in cams]

    def candidate_pairs(self, cams):
        return [(0, 1), (0, 2), (1, 2)]

    def match_all(self, feats, pairs, progress, ck=None, key=None):
        self.match_args = (ck, key)
        return {(0, 1): np.zeros((5, 2), np.int64), (1, 2): np.zeros((5, 2), np.int64)}

    def build_tracks(self, matches, n, feats):
        return [list(t) for t in TRACKS]

    def install(self, monkeypatch):
        for name in ("g", "build_cams", "extract_features", "candidate_pairs", "match_all",
                     "build_tracks"):
            monkeypatch.setattr(drv, name, getattr(self, name), raising=False)
        return self

    def run(self, files=None, **kw):
        files = self.paths if files is None else files
        return drv.run_fennik(files, progress=self.lines.append, **kw)


def test_run_needs_three_photographs_and_reads_each_once(tmp_path, monkeypatch):
    fl = _Flight(tmp_path, n=10, without_meta=range(2, 10)).install(monkeypatch)
    with pytest.raises(RuntimeError, match=r"^Can it nhat 3 anh co du lieu DJI\.$"):
        fl.run(files=iter(fl.paths))
    assert fl.lines == [] and fl.calls[0] == "prio"
    assert [c[1] for c in fl.calls[1:]] == fl.paths            # one pass, in order
    with pytest.raises(RuntimeError, match="Can it nhat 3"):
        fl.run(files=[])
    with pytest.raises(TypeError):
        drv.run_fennik()
    with pytest.raises(TypeError):
        drv.run_fennik(fl.paths, bogus=1)


TOO_FEW = r"^Qua it diem sau loc; anh co the khong du chong lap hoac khong du dac trung\.\n"


def test_run_steps_until_the_solve(tmp_path, monkeypatch):
    fl = _Flight(tmp_path, n=4, without_meta=[1]).install(monkeypatch)
    # two tracks: the first stage's filter leaves fewer than 50 and the run says why
    with pytest.raises(RuntimeError, match=TOO_FEW) as e:
        fl.run(drimble={})                      # an empty control input counts as none
    assert not isinstance(e.value, NotImplementedError)
    assert fl.lines[:4] == ["3 anh, EPSG:32648, tam ENU (500000.0, 1200000.1)", "3 cap ung vien",
                            "2/3 cap khop duoc", "2 track (>=2 anh)"]
    assert fl.lines[-1].startswith("giai doan 1: nguong 250px -> ")
    assert fl.match_args == (None, None)
    for kw in ({"drimble": {"points": [1]}}, {"lidar": {"path": "/x.las"}}):
        fl.calls.clear()
        with pytest.raises(NotImplementedError, match="not available yet"):
            fl.run(**kw)
        assert fl.calls == []                   # refused before any work

    # an inactive checkpoint: features are marked done, no match key
    ck = resume.Checkpoint(None)
    with pytest.raises(RuntimeError, match=TOO_FEW):
        fl.run(ck=ck)
    assert fl.match_args == (ck, None)


def _keys(fl, robust):
    mkey = resume.digest([resume.file_key(p) for p in map(str, fl.paths)],
                         [[0, 1], [0, 2], [1, 2]])
    return mkey, drv._run_key(mkey, 30000, 0, robust, None, False, None, False)


def test_run_resumes_finished_phases_and_redoes_a_damaged_checkpoint(tmp_path, monkeypatch):
    fl = _Flight(tmp_path).install(monkeypatch)
    ck = resume.Checkpoint(tmp_path / "ck")
    mkey, bkey = _keys(fl, robust=False)
    stored = [[(0, 1), (1, 1), (2, 1)], [(0, 2), (2, 2)]]
    cam = np.zeros((3, 6))
    cam[1, 3:] = [0.5, 0.0, -0.25]
    drv._ba_save(ck, bkey, 3, cam, 0.001, (0.01, 0.0, 0.0, 0.0), stored, np.random.default_rng(1),
                 pts=np.array([[1.0, 2, 3], [4, 5, 6]]), err=np.array([0.1, 0.2, 0.3, 0.4, 0.5]),
                 oc=np.array([0, 1, 2, 0, 2]), op=np.array([0, 0, 0, 1, 1]), n_ba=2,
                 pnp_i=np.zeros(0, np.int32), pnp_n=np.zeros(0, np.int32), pnp_e=np.zeros(0))

    r = fl.run(ck=ck, robust=False)
    assert fl.match_args == (ck, mkey)
    assert ck.state("features")["done"] is True
    assert fl.lines[-1] == "Chạy tiếp: dùng lại kết quả giải chùm đã xong (4/6 bước), 2 điểm"
    assert list(r) == KEYS and r["n_tracks_ba"] == 2 and r["sf"] == 0.001
    assert r["nobs"].tolist() == [2, 1, 2] and r["pt_views"].tolist() == [3, 2]
    assert np.allclose(r["C"][1], [10.5, 0, 49.75]) and r["k"].tolist() == [0.01, 0, 0, 0]
    written = drv.save_archive(r, str(tmp_path / "fennik.npz"))
    assert np.load(written, allow_pickle=False)["paths"].tolist() == list(map(str, fl.paths))

    # a robust run has another fingerprint: the stored solve is not taken over
    fl.lines.clear()
    with pytest.raises(RuntimeError, match=TOO_FEW):
        fl.run(ck=ck, robust=True)
    assert not any(line.startswith("Chạy tiếp") for line in fl.lines)

    # the right key but a damaged file: redone (here: reaches the solve), never a crash
    _rewrite(tmp_path / "ck" / "giai_chum.npz", obs=None)
    fl.lines.clear()
    with pytest.raises(RuntimeError, match=TOO_FEW):
        fl.run(ck=ck, robust=False)
    assert not any(line.startswith("Chạy tiếp") for line in fl.lines)


def test_cancel_from_progress_is_held_until_the_phase_is_saved(tmp_path, monkeypatch):
    Cancelled = fennik.g.Cancelled
    seen = []

    def progress(m):
        seen.append(m)
        if m == "iter 2":
            raise Cancelled()

    ck = resume.Checkpoint(tmp_path / "ck")
    lines = ["iter 1", "iter 2", "iter 3"]
    with pytest.raises(Cancelled):
        drv._phase_probe(progress, lines, ck, "KEY", 1, np.zeros((3, 6)), TRACKS)
    assert seen == lines                                  # the phase ran to its end
    assert drv._ba_load(ck, "KEY")["phase"] == 1          # and was saved before the stop
    # without a fingerprint nothing is saved, the stop still comes
    seen.clear()
    with pytest.raises(Cancelled):
        drv._phase_probe(progress, lines, None, None, 2, np.zeros((3, 6)), TRACKS)
    assert drv._ba_load(ck, "KEY")["phase"] == 1
    # no stop asked for: the phase is saved and the run goes on
    drv._phase_probe(seen.append, ["a"], ck, "KEY", 2, np.zeros((3, 6)), TRACKS)
    assert drv._ba_load(ck, "KEY")["phase"] == 2
    # any other error of progress is not held back
    with pytest.raises(ZeroDivisionError):
        drv._phase_probe(lambda m: 1 / 0, ["a"], ck, "KEY", 3, np.zeros((3, 6)), TRACKS)
    assert drv._ba_load(ck, "KEY")["phase"] == 2


def test_both_command_forms(tmp_path):
    import subprocess
    import sys
    import sysconfig
    script = f"{sysconfig.get_path('scripts')}/velmora-fennik"
    for cmd in ([sys.executable, "-m", "velmora", "fennik"], [script]):
        p = subprocess.run(cmd + ["--limit", "x", str(tmp_path)], capture_output=True, text=True,
                           cwd=tmp_path)
        assert p.returncode == 2 and p.stderr.startswith("usage: velmora-fennik")
        p = subprocess.run(cmd + ["--help"], capture_output=True, text=True, cwd=tmp_path)
        assert p.returncode == 0 and "Chay thu: " in p.stdout
