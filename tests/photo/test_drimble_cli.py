"""The command line and the module as a whole."""
import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _drimble_flight as F  # noqa: E402

from velmora.photo import drimble  # noqa: E402


@pytest.fixture(scope="module")
def archive(small_flight, tmp_path_factory):
    """A reconstruction archive of the flight's true cameras, and its tables."""
    d = tmp_path_factory.mktemp("drimble_cli")
    rec = F.record(small_flight)
    n = len(rec.paths)
    np.savez(d / "fennik.npz", nobs=np.full(n, 100), R=rec.R, C=rec.C, f=rec.f, K=rec.K, X=rec.X,
             origin=rec.origin, epsg=np.int64(rec.epsg), paths=np.array(rec.paths))
    drimble.write_drimble(d / "drimble.csv", F.points(small_flight))
    drimble.write_marks(d / "marks.csv", F.marks(small_flight))
    return d


def _run(args, cwd):
    return subprocess.run([sys.executable, "-m", "velmora", "drimble", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def test_run_prints_summary_and_writes_reports(archive, tmp_path):
    before = (archive / "fennik.npz").read_bytes()
    r = _run([str(archive / "fennik.npz"), "--drimble", str(archive / "drimble.csv"), "--marks",
              str(archive / "marks.csv")], tmp_path)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[0].startswith("Hệ tọa độ DRIMBLE: utm; phép khớp: tinh tien + xoay yaw + ty le; 6 DRIMBLE")
    assert out[-1] == "Bao cao: bao_cao_drimble.html"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bao_cao_drimble.csv", "bao_cao_drimble.html",
                                                          "bao_cao_drimble.json"]
    assert (archive / "fennik.npz").read_bytes() == before
    r = drimble.main([str(archive / "fennik.npz"), "--drimble", str(archive / "drimble.csv"), "--marks",
                      str(archive / "marks.csv"), "--report", str(tmp_path / "out" / "r1")])
    assert r == 0 and (tmp_path / "out" / "r1.html").exists()


def test_bad_arguments_and_failures(archive, tmp_path):
    r = _run([str(archive / "fennik.npz"), "--drimble", str(archive / "drimble.csv")], tmp_path)
    assert r.returncode == 2 and "--marks" in r.stderr
    r = _run([str(archive / "fennik.npz"), "--drimble", str(archive / "drimble.csv"), "--marks",
              str(archive / "marks.csv"), "--crs", "bogus"], tmp_path)
    assert r.returncode != 0 and "He toa do DRIMBLE khong hop le: bogus" in r.stderr
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(SystemExit) as e:
        drimble.main(["--help"])
    assert e.value.code == 0


def test_help_text_and_import_side_effects(capsys, tmp_path):
    doc = drimble.__doc__
    lines = doc.split("\n")
    assert len(lines) == 17 and lines[16] == "" and lines[15].startswith("Chay thu:  ")
    assert lines[6].startswith("       * < 3 diem")
    with pytest.raises(SystemExit):
        drimble.main(["-h"])
    assert "\n  1. Doc file DRIMBLE (ten, x, y, z, [loai])" in capsys.readouterr().out
    code = ("import sys, velmora.photo.drimble as d; "
            "print('velmora.photo.lumarch' in sys.modules, sorted(d.CHECK_WORDS) == sorted(['check', 'kt', "
            "'kiemtra', 'kiem tra', 'ki\\u1ec3m tra', 'cp', 'checkpoint']), d.g.__name__)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert r.stdout.split() == ["False", "True", "velmora.photo.brasken"]


class _Trap:
    """Unpickling this creates the file named by `path`."""

    def __init__(self, path):
        self.path = str(path)

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_load_fennik_npz_never_unpickles(archive, tmp_path):
    rec = drimble.load_fennik_npz(archive / "fennik.npz")
    assert len(rec.paths) == 20 and rec.epsg == 32648 and rec.R.shape == (20, 3, 3)
    bad, sprung = tmp_path / "obj.npz", tmp_path / "sprung"
    with np.load(archive / "fennik.npz") as a:
        entries = dict(a)
    entries["paths"] = np.array([_Trap(sprung)] * 20, dtype=object)
    np.savez(bad, **entries)
    with pytest.raises(Exception):
        drimble.load_fennik_npz(bad)
    assert not sprung.exists()
