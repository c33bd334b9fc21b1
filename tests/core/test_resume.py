"""Checkpoint store: fingerprints, archives, stage state, feature and match records."""

import json
import os
import subprocess
import sys
import threading
import zipfile
from pathlib import Path

import numpy as np
import pytest

from velmora.core import resume


def files_under(root):
    return {p for p in Path(root).rglob("*")}


@pytest.fixture
def photo(tmp_path):
    p = tmp_path / "photos" / "DJI_0001.JPG"
    p.parent.mkdir()
    p.write_bytes(b"\xff\xd8 not really a jpeg")
    return p


@pytest.fixture
def ck(tmp_path):
    return resume.Checkpoint(tmp_path / "out_dang_xu_ly")


# --- fingerprints -----------------------------------------------------------------------

DIFFERENT = [
    ((1,), (1.0,)),
    ((1,), (True,)),
    ((1,), ("1",)),
    ((0,), (False,)),
    ((0.0,), (False,)),
    ((None,), ("None",)),
    ((None,), ()),
    (("",), (None,)),
    (([1, 2],), ((1, 2),)),
    (("a", "b"), ("ab",)),
    (("a", "b"), (["a", "b"],)),
    (([1, [2]],), ([[1], 2],)),
    (([],), ([[]],)),
    ((0.1,), (np.nextafter(0.1, 1.0),)),
    ((2 ** 70,), (2 ** 70 + 1,)),
    ((float("inf"),), (float("-inf"),)),
    ((np.float32(0.1),), (0.1,)),
    (("k", 1, 2), ("k", 2, 1)),
]

EQUAL = [
    ((["x", [1, 2.5, None, True]], (3, "y")), (["x", [1, 2.5, None, True]], (3, "y"))),
    ((np.int64(7), np.bool_(True), np.float64(0.5)), (7, True, 0.5)),
    ((-0.0,), (0.0,)),
    ((float("nan"),), (float("nan"),)),
    (({"a": 1, "b": [2]},), ({"b": [2], "a": 1},)),
]


@pytest.mark.parametrize("a,b", DIFFERENT)
def test_digest_tells_unequal_values_apart(a, b):
    assert resume.digest(*a) != resume.digest(*b)


@pytest.mark.parametrize("a,b", EQUAL)
def test_digest_equal_for_equal_values(a, b):
    ka = resume.digest(*a)
    assert isinstance(ka, str) and ka == resume.digest(*b)


def test_digest_same_in_another_process():
    # Fingerprints are compared across runs, so they must not depend on the process
    # (string hashing is randomised per process).
    values = ["abc", 1, 2.5, None, [True, ("x", 3)], {"k": "v", "z": [1]}]
    code = ("import sys, json; from velmora.core import resume; "
            "print(resume.digest(*json.loads(sys.argv[1])))")
    arg = json.dumps(values)
    env = dict(os.environ, PYTHONHASHSEED="12345")
    out = subprocess.run([sys.executable, "-c", code, arg], env=env, cwd="/",
                         capture_output=True, text=True, check=True).stdout.strip()
    assert out == resume.digest(*json.loads(arg))


def test_digest_refuses_values_without_a_stable_form():
    with pytest.raises(TypeError):
        resume.digest(object())
    with pytest.raises(TypeError):
        resume.digest([1, {2, 3}])


def test_file_key_follows_path_size_and_time(tmp_path, photo, monkeypatch):
    k = resume.file_key(photo)
    assert k[0] == str(photo.resolve()) and k[1] == photo.stat().st_size
    monkeypatch.chdir(photo.parent)
    assert resume.file_key(photo.name) == k  # relative path -> same absolute text

    st = photo.stat()
    os.utime(photo, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    k2 = resume.file_key(photo)
    assert k2 != k and resume.digest(k2) != resume.digest(k)

    photo.write_bytes(b"longer content now")
    os.utime(photo, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    assert resume.file_key(photo)[1] != k2[1]

    with pytest.raises(FileNotFoundError):
        resume.file_key(tmp_path / "missing.jpg")


# --- archives ---------------------------------------------------------------------------

def test_npz_round_trip_and_replace(tmp_path):
    p = tmp_path / "a.npz"
    arrays = dict(key=np.array("khóa"), f=np.arange(6, dtype=np.float32).reshape(2, 3),
                  b=np.array([True, False]), n=np.int64(5), x=2.5, empty=np.zeros((0, 2)),
                  path=np.array([1]), file=np.array([2]))  # names the writer itself uses
    resume.save_npz(p, **arrays)
    # numpy reads it as its own
    with np.load(p, allow_pickle=False) as z:
        assert sorted(z.files) == sorted(arrays)
    got = resume.load_npz(p)
    assert isinstance(got, dict) and list(got) == list(arrays)
    for name, v in arrays.items():
        v = np.asarray(v)
        assert got[name].dtype == v.dtype and np.array_equal(got[name], v)
    got["new"] = 1  # a changeable dictionary

    resume.save_npz(p, only=np.ones(3))
    assert list(resume.load_npz(p)) == ["only"]
    assert [q.name for q in tmp_path.iterdir()] == ["a.npz"]  # no temporary left

    # numpy's own archives are read too
    np.savez(tmp_path / "np.npz", a=np.arange(3), s=np.array("t"))
    got = resume.load_npz(tmp_path / "np.npz")
    assert np.array_equal(got["a"], np.arange(3)) and str(got["s"]) == "t"


def test_npz_failed_write_keeps_old_archive(tmp_path, monkeypatch):
    p = tmp_path / "a.npz"
    resume.save_npz(p, v=np.arange(4))
    with pytest.raises(ValueError):
        resume.save_npz(p, v=np.array([1, "x", None], dtype=object))

    real = np.lib.format.write_array
    calls = []

    def failing(f, a, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise OSError(28, "No space left on device")
        return real(f, a, **kw)

    monkeypatch.setattr(np.lib.format, "write_array", failing)
    with pytest.raises(OSError):
        resume.save_npz(p, a=np.zeros(1000), b=np.zeros(1000))
    monkeypatch.undo()
    assert np.array_equal(resume.load_npz(p)["v"], np.arange(4))
    assert [q.name for q in tmp_path.iterdir()] == ["a.npz"]


def _truncated(p):
    resume.save_npz(p, a=np.arange(1000))
    data = p.read_bytes()
    p.write_bytes(data[: len(data) // 2])


def _flipped(p):
    resume.save_npz(p, a=np.arange(1000))
    data = bytearray(p.read_bytes())
    data[len(data) // 2] ^= 0xFF  # inside the array data: the zip checksum fails
    p.write_bytes(bytes(data))


def _pickled(p):
    np.savez(p, a=np.array([{"x": 1}], dtype=object))


def _plain_npy(p):
    with open(p, "wb") as f:
        np.save(f, np.arange(3))


def _foreign_zip(p):
    with zipfile.ZipFile(p, "w") as zf:
        zf.writestr("notes.txt", "hello")


@pytest.mark.parametrize("spoil", [
    lambda p: p.write_bytes(b""),
    lambda p: p.write_bytes(b"garbage" * 100),
    _truncated, _flipped, _pickled, _plain_npy, _foreign_zip,
    lambda p: p.mkdir(),
])
def test_load_npz_damaged_gives_none(tmp_path, spoil):
    p = tmp_path / "x.npz"
    spoil(p)
    assert resume.load_npz(p) is None


def test_load_npz_missing_gives_none(tmp_path):
    assert resume.load_npz(tmp_path / "none.npz") is None
    assert resume.load_npz(None) is None


# --- checkpoint object ------------------------------------------------------------------

def test_dir_for():
    assert resume.dir_for("/data/out/mosaic.tif") == Path("/data/out/mosaic_dang_xu_ly")
    assert resume.dir_for(Path("rel/ortho.final.tif")) == Path("rel/ortho.final_dang_xu_ly")
    with pytest.raises(ValueError):
        resume.dir_for("")


def test_checkpoint_folder_paths_and_stage_state(tmp_path):
    folder = resume.dir_for(tmp_path / "out" / "m.tif")
    ck = resume.Checkpoint(folder, resume=True, active=True)
    assert ck.active and ck.dir == folder and folder.is_dir()
    assert ck.dir / "giai_chum.npz" == folder / "giai_chum.npz"
    assert ck.path("nan_o.npz") == folder / "nan_o.npz"
    for bad in ["../x.npz", "a/b.npz", "", ".", "..", str(tmp_path / "abs.npz"), "x\0y"]:
        with pytest.raises(ValueError):
            ck.path(bad)

    assert not ck.is_done("ortho_prep", "k1")
    ck.partial("features", 10, 25)
    assert ck.state("features") == {"done": False, "key": None, "units": 10, "total": 25}
    assert not ck.is_done("features")
    ck.done("features")
    ck.done("ortho_prep", "k1")
    assert ck.is_done("features") and ck.is_done("ortho_prep", "k1")
    assert ck.is_done("ortho_prep") and not ck.is_done("ortho_prep", "k2")
    assert not ck.is_done("matching")

    again = resume.Checkpoint(folder)  # a later run resuming
    assert again.is_done("ortho_prep", "k1") and again.state("features")["total"] == 25
    again.partial("ortho_prep", 1, 2)  # being redone: no longer done
    assert not again.is_done("ortho_prep", "k1")

    fresh = resume.Checkpoint(folder, resume=False)
    assert not fresh.is_done("features") and fresh.state("features") is None


def test_fresh_run_empties_the_old_folder(ck, photo):
    (ck.dir / "nan_o.npz").write_bytes(b"old")
    fp = resume.feature_file(ck, photo, 6000, 2400)
    resume.save_features(fp, np.zeros((3, 2)), np.zeros((3, 128), np.float32))
    resume.save_matches(ck, "mk", {(0, 1): np.array([[1, 2]])}, {(0, 1)})
    ck.done("features")

    assert resume.load_features(resume.feature_file(resume.Checkpoint(ck.dir), photo,
                                                    6000, 2400)) is not False
    fresh = resume.Checkpoint(ck.dir, resume=False, active=True)
    assert fresh.active
    assert resume.load_features(resume.feature_file(fresh, photo, 6000, 2400)) is False
    assert resume.load_matches(fresh, "mk") is None
    assert not (fresh.dir / "nan_o.npz").exists()
    assert not fresh.is_done("features")


def test_inactive_checkpoint_keeps_and_offers_nothing(tmp_path, photo):
    off = resume.Checkpoint(None, active=False)
    assert not off.active and off.dir is None
    off.partial("features", 1, 2)
    off.done("features")
    assert not off.is_done("features")
    assert resume.feature_file(off, photo, 3000, ("2d", 1600)) is None
    assert resume.feature_file(None, photo, 3000, ("2d", 1600)) is None
    assert resume.load_features(None, with_mean=True) is False
    assert resume.load_matches(off, "k") is None and resume.load_matches(None, "k") is None
    resume.save_matches(off, "k", {}, set())
    resume.save_matches(None, "k", {}, set())
    assert resume.clear(None) is False
    with pytest.raises(ValueError):
        off.path("x.npz")

    # A folder with active false is not touched either, and what it holds is not offered.
    live = resume.Checkpoint(tmp_path / "c")
    resume.save_matches(live, "k", {(0, 1): np.arange(2)}, {(0, 1)})
    before = files_under(tmp_path)
    idle = resume.Checkpoint(tmp_path / "c", active=False)
    assert resume.load_matches(idle, "k") is None
    idle.done("matching", "k")
    assert resume.feature_file(idle, photo, 1, 1) is None
    assert not resume.Checkpoint(tmp_path / "new", active=False).dir.exists()
    assert files_under(tmp_path) == before


def test_foreign_or_blocked_folder_is_refused(tmp_path):
    mine = tmp_path / "my_photos"
    mine.mkdir()
    (mine / "keep.jpg").write_bytes(b"x")
    with pytest.raises(FileExistsError):
        resume.Checkpoint(mine, resume=False)
    assert resume.clear(mine) is False
    assert (mine / "keep.jpg").read_bytes() == b"x"

    blocker = tmp_path / "file_dang_xu_ly"
    blocker.write_text("x")
    with pytest.raises(OSError):
        resume.Checkpoint(blocker)

    empty = tmp_path / "empty"
    empty.mkdir()
    assert resume.Checkpoint(empty).active


def test_damaged_state_file_starts_over(ck):
    ck.done("features")
    (ck.dir / resume.STATE_FILE).write_text("{ not json")
    again = resume.Checkpoint(ck.dir)
    assert again.active and not again.is_done("features")
    again.done("matching", "k")
    assert resume.Checkpoint(ck.dir).is_done("matching", "k")


def test_stage_state_from_many_threads(ck):
    def work(t):
        for n in range(40):
            ck.partial(f"s{t}", n + 1, 40)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    data = json.loads((ck.dir / resume.STATE_FILE).read_text())
    assert {k: v["units"] for k, v in data["stages"].items()} == {f"s{t}": 40 for t in range(6)}
    assert sorted(p.name for p in ck.dir.iterdir()) == [resume.STATE_FILE]


def test_clear(tmp_path, photo):
    ck = resume.Checkpoint(resume.dir_for(tmp_path / "m.tif"))
    resume.save_features(resume.feature_file(ck, photo, 3000, ("2d", 1600)),
                         np.zeros((1, 2)), np.zeros((1, 128)), mean=1.0)
    resume.save_npz(ck.path("nan_o.npz"), key=np.array("k"))
    assert resume.clear(ck.dir) is True
    assert not ck.dir.exists()
    assert resume.clear(ck.dir) is False  # already gone
    assert photo.exists()

    ck2 = resume.Checkpoint(tmp_path / "c2")
    assert ck2.clear() is True and not ck2.active and not (tmp_path / "c2").exists()


# --- features ---------------------------------------------------------------------------

def test_feature_round_trip(ck, photo):
    kps = np.random.default_rng(0).random((50, 2), dtype=np.float32)
    des = np.random.default_rng(1).integers(0, 255, (50, 128)).astype(np.float32)
    fp = resume.feature_file(ck, photo, 6000, 2400)
    assert resume.load_features(fp) is False
    resume.save_features(fp, kps, des)
    got = resume.load_features(resume.feature_file(ck, photo, 6000, 2400))
    assert isinstance(got, tuple) and len(got) == 2
    assert got[0].dtype == np.float32 and np.array_equal(got[0], kps)
    assert np.array_equal(got[1], des)

    # the 2D mode's triple, the mean kept as the type it came as
    fp2 = resume.feature_file(ck, photo, 3000, ("2d", 1600))
    resume.save_features(fp2, kps.astype(np.float64), des.astype(np.uint8), mean=117.25)
    k2, d2, m2 = resume.load_features(fp2, with_mean=True)
    assert k2.dtype == np.float64 and d2.dtype == np.uint8 and type(m2) is float and m2 == 117.25
    resume.save_features(fp2, kps, des, mean=np.float32(3.5))
    assert resume.load_features(fp2, with_mean=True)[2].dtype == np.float32

    # a photograph without usable features is stored as such
    resume.save_features(fp2, None, None, mean=0.0)
    assert resume.load_features(fp2, with_mean=True) == (None, None, 0.0)
    resume.save_features(fp, None, None)
    assert resume.load_features(fp) == (None, None)
    resume.save_features(None, kps, des)  # nowhere to store: nothing happens


def test_feature_location_and_fingerprint(ck, photo, tmp_path):
    base = resume.feature_file(ck, photo, 6000, 2400)
    others = [resume.feature_file(ck, photo, 6001, 2400),
              resume.feature_file(ck, photo, 6000, 2401),
              resume.feature_file(ck, photo, 6000, ("2d", 2400))]
    other_photo = photo.with_name("DJI_0002.JPG")
    other_photo.write_bytes(b"x")
    others.append(resume.feature_file(ck, other_photo, 6000, 2400))
    assert len({base.path} | {o.path for o in others}) == 5
    assert resume.feature_file(ck, tmp_path / "gone.jpg", 6000, 2400) is None

    resume.save_features(base, np.ones((2, 2)), np.ones((2, 128)))
    # the same photograph edited since: its stored features are not offered
    st = photo.stat()
    os.utime(photo, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))
    edited = resume.feature_file(ck, photo, 6000, 2400)
    assert edited.path == base.path and resume.load_features(edited) is False
    # a damaged record is not offered either
    resume.save_features(edited, np.ones((2, 2)), np.ones((2, 128)))
    data = edited.path.read_bytes()
    edited.path.write_bytes(data[:-40])
    assert resume.load_features(edited) is False
    assert resume.load_features(edited, with_mean=True) is False


@pytest.mark.parametrize("name", ["../../x.jpg", "..", "a/../../../b.jpg", "c:\\..\\x.jpg",
                                  "ảnh có dấu.jpg", "x" * 200 + ".jpg"])
def test_feature_names_are_hashed(tmp_path, monkeypatch, name):
    work = tmp_path / "w" / "v"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    target = Path(name)
    if target.name not in ("..",):
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(b"img")
    ck = resume.Checkpoint(tmp_path / "ck")
    fp = resume.feature_file(ck, name, 3000, ("2d", 1600))
    assert fp.path.parent == ck.dir / resume.FEATURE_DIR
    assert len(fp.path.stem) == 64 and all(c in "0123456789abcdef" for c in fp.path.stem)
    before = files_under(tmp_path)
    resume.save_features(fp, np.zeros((1, 2)), np.zeros((1, 128)), mean=1.0)
    new = files_under(tmp_path) - before
    assert new and all(ck.dir in p.parents for p in new)


def test_features_after_folder_removed_fail_with_oserror(ck, photo):
    fp = resume.feature_file(ck, photo, 6000, 2400)
    resume.clear(ck.dir)
    with pytest.raises(OSError):
        resume.save_features(fp, np.zeros((1, 2)), np.zeros((1, 128)))
    assert not ck.dir.exists()  # the folder is not brought back


# --- matches ----------------------------------------------------------------------------

def test_match_round_trip(ck):
    rng = np.random.default_rng(2)
    out = {(3, 7): rng.integers(0, 3000, (40, 2)).astype(np.int32),
           (0, 1): np.zeros((0, 2), np.int32),
           (np.int64(2), np.int64(5)): rng.integers(0, 3000, (5, 2)).astype(np.int32)}
    tried = {(3, 7), (0, 1), (2, 5), (4, 9)}
    resume.save_matches(ck, "mkey", out, tried)
    got_out, got_tried = resume.load_matches(ck, "mkey")
    assert list(got_out) == [(3, 7), (0, 1), (2, 5)]
    assert all(type(i) is int and type(j) is int for i, j in got_out)
    for (a, va), vb in zip(out.items(), got_out.values()):
        assert vb.dtype == va.dtype and vb.shape == va.shape and np.array_equal(vb, va)
    assert got_tried == tried
    assert all(type(i) is int for pr in got_tried for i in pr)

    assert resume.load_matches(ck, "other key") is None
    assert resume.load_matches(ck, "") is None and resume.load_matches(ck, None) is None
    # a later save replaces the earlier one, also when empty
    resume.save_matches(ck, "mkey", {}, set())
    assert resume.load_matches(ck, "mkey") == ({}, set())
    resume.save_matches(ck, "mkey", {(1, 2): None}, [(1, 2)])
    assert resume.load_matches(ck, "mkey") == ({(1, 2): None}, {(1, 2)})
    with pytest.raises(ValueError):
        resume.save_matches(ck, "mkey", {(1, 2): np.array([0.5])}, set())


def test_match_file_damaged_or_tampered(ck):
    resume.save_matches(ck, "k", {(0, 1): np.arange(6).reshape(3, 2)}, {(0, 1)})
    p = ck.dir / resume.MATCH_FILE
    z = resume.load_npz(p)
    z["offsets"] = np.array([0, 99])  # inconsistent with the data
    resume.save_npz(p, **z)
    assert resume.load_matches(ck, "k") is None
    del z["tried"]
    resume.save_npz(p, **z)
    assert resume.load_matches(ck, "k") is None
    p.write_bytes(b"PK\x03\x04 broken")
    assert resume.load_matches(ck, "k") is None
