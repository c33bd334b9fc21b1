"""The reconstruction driver: result dictionary and archive, command line, solve
fingerprint, bundle-adjustment checkpoint, and the host's replaceable steps. (The result
figures, the track budget, the calibration flags and the held-back stop are tested on the
engine's driver in engine/photo/fennik/driver*_test.cpp.)"""
import json
import math
import types
import zipfile
from pathlib import Path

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


def _plain_result():
    """A result dictionary as run_fennik gives it: three cameras, two points."""
    K = np.array([[1000.0, 0, 500.0], [0, 1000.0, 400.0], [0, 0, 1]])
    err = np.array([0.5, 1.0, 0.2, 0.4, 0.6])
    return {"nobs": np.array([2, 2, 1]), "err_cam": np.array([0.35, 0.7, 0.6]),
            "R": np.repeat(np.diag([1.0, -1.0, -1.0])[None], 3, 0),
            "C": np.array([[0.0, 0, 50], [10, 0, 50], [20, 0, 50]]), "f": np.full(3, 1000.0),
            "K": np.repeat(K[None], 3, 0), "X": np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
            "origin": np.array([500000.04, 1200000.06]), "epsg": 32648,
            "paths": ["/d/a.jpg", "/d/bé.jpg", "/d/c.jpg"], "sf": 0.0, "dC": np.zeros((3, 3)),
            "dw": np.zeros((3, 3)), "sig": np.full(3, 0.05), "err": err, "k": np.zeros(4),
            "uncalibrated": False, "n_tracks_ba": 2, "n_points": 2, "thr_adaptive": 0.0,
            "pt_views": np.array([2, 3], np.int16), "err_rms": float(np.sqrt(np.mean(err ** 2))),
            "err_med": 0.5, "drimble_ba_names": np.empty(0, "<U1"), "drimble_ba_shift": np.zeros(0),
            "drimble_ba_dz": 0.0, "lidar_ctl_json": np.array("")}


def test_archive_name_temp_and_refusals(tmp_path):
    r = _plain_result()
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


def test_archive_casts_numbers_within_their_kind(tmp_path):
    r = _plain_result()
    plain = Path(drv.save_archive(r, str(tmp_path / "plain"))).read_bytes()
    # another width or byte order of the same kind is stored as the entry's own type
    alike = {**r, "nobs": r["nobs"].astype(np.uint8), "err": r["err"].astype(">f8"),
             "pt_views": r["pt_views"].astype(np.int64)}
    assert Path(drv.save_archive(alike, str(tmp_path / "alike"))).read_bytes() == plain
    # a cast across kinds is refused in numpy's words, a scalar as a scalar
    for key, value, what in (("uncalibrated", 1, "scalar from dtype('int64') to dtype('bool')"),
                             ("err", r["err"].astype(complex),
                              "array data from dtype('complex128') to dtype('float64')")):
        with pytest.raises(TypeError) as ex:
            drv.save_archive({**r, key: value}, str(tmp_path / "bad"))
        assert str(ex.value) == f"Cannot cast {what} according to the rule 'same_kind'"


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
        return _plain_result()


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


def test_checkpoint_name_must_stay_in_the_folder(tmp_path, monkeypatch):
    ck = resume.Checkpoint(tmp_path / "ck")
    monkeypatch.setattr(fennik, "BA_CK", "../outside.npz")
    with pytest.raises(ValueError, match="BA_CK"):
        _save(ck)
    assert not (tmp_path / "outside.npz").exists()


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
        # photographs the maker corrected for the lens: nothing of the lens is estimated
        self.calls.append(("meta", p))
        if p in self.without_meta:
            return None
        return types.SimpleNamespace(path=str(p), lat=21.0, lon=105.8, alt=50.0, abs_alt=60.0,
                                     yaw=0.0, pitch=-90.0, roll=0.0, w=1000, h=800,
                                     calibrated=True, f=1000.0, gsd=0.05, pos_sigma=0.05,
                                     dewarp=None, lens_corrected=True)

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
    # control input the preparation cannot read: one line, the run goes on without it
    fl.lines.clear()
    with pytest.raises(RuntimeError, match=TOO_FEW):
        fl.run(drimble={"drimbles": []})
    assert fl.lines[1] == "  Khong dua duoc DRIMBLE vao giai chum ('marks'); se chi khop cung sau Fennik"
    # a height source asked for: the run goes on to the solve like any other
    with pytest.raises(RuntimeError, match=TOO_FEW):
        fl.run(lidar={"path": "/x.las"})

    # an inactive checkpoint: features are marked done, no match key
    ck = resume.Checkpoint(None)
    with pytest.raises(RuntimeError, match=TOO_FEW):
        fl.run(ck=ck)
    assert fl.match_args == (ck, None)


def test_a_replaced_failure_explanation_gets_the_run_s_objects(tmp_path, monkeypatch):
    fl = _Flight(tmp_path, n=3).install(monkeypatch)
    got = {}

    def explain(cams, feats, pairs, matches):
        got.update(cams=[c.path for c in cams], n_feats=len(feats), pairs=pairs,
                   matches=sorted(matches))
        return "\nhost explanation"
    monkeypatch.setattr(drv, "_explain_failure", explain)
    with pytest.raises(RuntimeError, match=TOO_FEW + "host explanation$"):
        fl.run()
    assert got == {"cams": [str(p) for p in fl.paths], "n_feats": 3,
                   "pairs": [(0, 1), (0, 2), (1, 2)], "matches": [(0, 1), (1, 2)]}


def test_a_stop_from_progress_reaches_the_caller_as_raised(tmp_path, monkeypatch):
    # Outside a bundle adjustment nothing is held back: the host's own exception object,
    # of its own class, comes back through the engine.
    fl = _Flight(tmp_path).install(monkeypatch)

    class Stop(fennik.g.Cancelled):
        pass

    stop = Stop("by the user")

    def progress(line):
        if line.endswith("cap ung vien"):
            raise stop

    with pytest.raises(Stop) as e:
        drv.run_fennik(fl.paths, progress=progress)
    assert e.value is stop and fl.match_args is None


STAGES = [(250.0, "linear", 40, 6000), (40.0, "huber", 40, 10000), (8.0, "huber", 40, 20000),
          (3.0, "huber", 40, None)]


def _keys(fl, robust, seed=0):
    """The match key (the photographs' file keys, the pairs, the feature and the match
    choices) and the run fingerprint: the match key, max_points, seed, robust, the
    stages, BA_SUB, BA_EXACT, LSMR_TOL, FOCAL_SIGMA, the control signature, RESCUE,
    whether the lens is estimated, FOCAL_SIGMA_CAL, "dz1", the plausibility tag and the
    LiDAR signature."""
    mkey = resume.digest([resume.file_key(p) for p in map(str, fl.paths)],
                         [[0, 1], [0, 2], [1, 2]], "features v2 nfeat 6000 side 2400 strongest",
                         "matches v2 ratio 0.8 putative 40 threshold 1.5 confidence 0.999 "
                         "iterations 10000 inliers 30 sift guided")
    bkey = resume.digest(mkey, 30000, seed, robust, STAGES, [6000, 10000, 20000], True, 1e-06,
                         0.004, None, True, False, 0.0001, "dz1", "sane4.0", None)
    return mkey, bkey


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
    # the last line of the solve, before the photographs left out and the count
    assert fl.lines[-5] == "Chạy tiếp: dùng lại kết quả giải chùm đã xong (4/6 bước), 2 điểm"
    assert fl.lines[-4:] == [f"  Bo qua {p}: khong dang ky duoc ({n} quan sat, can it nhat 30)"
                             for p, n in zip(fl.paths, (2, 1, 2))] + ["registered 0/3 anh"]
    assert list(r) == KEYS and r["n_tracks_ba"] == 2 and r["sf"] == 0.001
    assert r["nobs"].tolist() == [2, 1, 2] and r["pt_views"].tolist() == [3, 2]
    assert np.allclose(r["C"][1], [10.5, 0, 49.75]) and r["k"].tolist() == [0.01, 0, 0, 0]
    assert r["nobs"].dtype == np.int64 and type(r["epsg"]) is int and r["pt_views"].dtype == np.int16
    assert r["lidar_ctl_json"].ndim == 0 and r["drimble_ba_names"].shape == (0,)

    # the archive: every entry in order, uncompressed, with its element type
    written = drv.save_archive(r, str(tmp_path / "fennik.npz"))
    with zipfile.ZipFile(written) as zf:
        assert [i.filename for i in zf.infolist()] == [k + ".npy" for k in KEYS]
        assert all(i.compress_type == zipfile.ZIP_STORED for i in zf.infolist())
    z = np.load(written, allow_pickle=False)
    want = {"nobs": "<i8", "epsg": "<i8", "n_tracks_ba": "<i8", "n_points": "<i8",
            "pt_views": "<i2", "uncalibrated": "|b1",
            "paths": "<U%d" % max(len(str(p)) for p in fl.paths),
            "drimble_ba_names": "<U1", "lidar_ctl_json": "<U1"}
    for k in KEYS:
        assert z[k].dtype.str == want.get(k, "<f8"), k
        if k not in ("paths", "lidar_ctl_json", "drimble_ba_names"):
            assert np.array_equal(z[k], np.asarray(r[k]), equal_nan=True), k
    assert z["paths"].tolist() == list(map(str, fl.paths))
    assert z["epsg"].shape == () and z["sf"].shape == () and z["lidar_ctl_json"].shape == ()

    # the fingerprint covers the settings that steer the solve, and only those
    fl.lines.clear()
    monkeypatch.setattr(fennik, "TWO_VIEW", not fennik.TWO_VIEW)
    fl.run(ck=ck, robust=False)
    assert fl.lines[-5].startswith("Chạy tiếp")
    for name, value in (("FOCAL_SIGMA_CAL", 0.001), ("BA_EXACT", False), ("SANE_FAR", 5.0)):
        with monkeypatch.context() as mp:
            mp.setattr(fennik, name, value)
            fl.lines.clear()
            with pytest.raises(RuntimeError, match=TOO_FEW):
                fl.run(ck=ck, robust=False)
            assert not any(line.startswith("Chạy tiếp") for line in fl.lines), name
    with monkeypatch.context() as mp:
        mp.setattr(fennik, "BA_SUB", (6000, 10000))
        with pytest.raises(IndexError):
            fl.run(ck=ck, robust=False)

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
