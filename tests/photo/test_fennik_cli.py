"""The command lines' bad inputs: refused before any photograph is read, with one line
naming what is wrong and a failure status."""
import os
import subprocess
import sys

import pytest

from velmora.photo import _fennik_cli as cli


class _NeverRun:
    """A driver whose run must not start."""

    def __init__(self):
        self.calls = 0

    def run_fennik(self, *a, **kw):
        self.calls += 1
        raise AssertionError("the run started")

    def save_archive(self, *a, **kw):
        raise AssertionError("an archive was written")


@pytest.fixture
def photos(tmp_path):
    d = tmp_path / "anh"
    d.mkdir()
    for i in range(3):
        (d / f"p{i}.JPG").write_bytes(b"")
    return d


def test_bad_outputs_and_limits_are_refused_before_the_run(tmp_path, photos, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "khoi").mkdir()
    (tmp_path / "ket_qua.npz").mkdir()
    (tmp_path / "tep").write_text("x")
    cases = [  # (arguments, exit status, text the error line holds)
        (["--limit", "-1"], 2, "--limit: must not be negative: -1"),
        (["--out", "khoi"], 1, "--out la mot thu muc: khoi"),
        (["--out", "ket_qua"], 1, "--out la mot thu muc: ket_qua.npz"),
        (["--out", "tep/ket_qua.npz"], 1, "khong ghi duoc tep/ket_qua.npz"),
        (["--out", "thieu/ket_qua.npz"], 1, "khong ghi duoc thieu/ket_qua.npz"),
    ]
    for args, status, text in cases:
        fake = _NeverRun()
        if status == 2:
            with pytest.raises(SystemExit) as e:
                cli.main([str(photos), *args], module=fake)
            code = e.value.code
        else:
            code = cli.main([str(photos), *args], module=fake)
        err = capsys.readouterr().err
        assert (code, fake.calls) == (status, 0), args
        assert text in err, (args, err)
        if status == 1:
            assert err.count("\n") == 1 and err.startswith("velmora-fennik: ")
    assert sorted(os.listdir(tmp_path)) == ["anh", "ket_qua.npz", "khoi", "tep"]


def test_stale_temporaries_beside_the_output_are_removed_at_start(tmp_path, photos):
    p = subprocess.Popen([sys.executable, "-c", "pass"], cwd="/")
    p.wait()
    stale = tmp_path / f"fennik.npz.{p.pid}.0.tmp"
    stale.write_bytes(b"half an archive")

    class Fails(_NeverRun):
        def run_fennik(self, *a, **kw):
            raise RuntimeError("Can it nhat 3 anh co du lieu DJI.")

    assert cli.main([str(photos), "--out", str(tmp_path / "fennik.npz")], module=Fails()) == 1
    assert not stale.exists()


def test_system_errors_end_a_command_line_in_one_line(tmp_path):
    bad = tmp_path / "nolas.txt"
    bad.write_text("x" * 300)
    for argv in (["-m", "velmora", "lidar", str(bad)], ["-m", "velmora", "lidar", str(tmp_path / "thieu.las")]):
        r = subprocess.run([sys.executable, *argv], capture_output=True, text=True, cwd=tmp_path)
        assert r.returncode == 1 and r.stdout == "", r.stderr
        assert r.stderr.count("\n") == 1 and r.stderr.startswith("velmora-lidar: "), r.stderr
    assert "Khong phai tep LAS / LAZ: nolas.txt" in subprocess.run(
        [sys.executable, "-m", "velmora", "lidar", str(bad)], capture_output=True, text=True, cwd=tmp_path).stderr
