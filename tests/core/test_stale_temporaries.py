"""Temporary files of a writer killed with SIGKILL are removed by the next run: beside
the output (the engine's archive writer) and in the checkpoint folder."""
import os
import signal
import subprocess
import sys
import time

import numpy as np

from velmora.core import _base, resume


def _dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"], cwd="/")
    p.wait()
    return p.pid


def _kill_when_tmp_appears(code, folder, *args):
    child = subprocess.Popen([sys.executable, "-c", code, str(folder), *args], cwd=folder)
    try:
        deadline = time.time() + 60
        while time.time() < deadline and child.poll() is None:
            if any(n.endswith(".tmp") for n in os.listdir(folder)):
                break
            time.sleep(0.001)
        assert child.poll() is None, "the write ended before it could be interrupted"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait()
    left = [n for n in os.listdir(folder) if n.endswith(".tmp")]
    assert left, "no temporary file left by the killed writer"
    return left


def test_archive_write_killed_then_next_write_leaves_no_temporary(tmp_path):
    code = ("import sys, numpy as np; from velmora.core import _base\n"
            "_base.write_npz(sys.argv[1] + '/out.npz', {'a': np.ones(1 << 28, np.uint8)})")
    left = _kill_when_tmp_appears(code, tmp_path)
    assert left[0].startswith("out.npz.")
    other = tmp_path / f"out.npz.{os.getpid()}.7.tmp"  # a live writer's: kept
    foreign = tmp_path / f"notes.{_dead_pid()}.0.tmp"  # not of our naming: kept
    other.write_bytes(b"")
    foreign.write_bytes(b"")
    _base.write_npz(str(tmp_path / "out.npz"), {"a": np.arange(3)})
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["out.npz", other.name, foreign.name])
    assert _base.read_npz(str(tmp_path / "out.npz"))["a"].tolist() == [0, 1, 2]


def test_checkpoint_write_killed_then_resumed_run_leaves_no_temporary(tmp_path):
    ck_dir = tmp_path / "ket_qua_dang_xu_ly"
    resume.Checkpoint(ck_dir)
    (ck_dir / resume.FEATURE_DIR).mkdir()
    # the writer blocks inside the write: killed with its temporary file open
    code = ("import sys, time; from velmora.core import resume\n"
            "def write(f):\n    f.write(b'x' * 1000); f.flush(); time.sleep(60)\n"
            "resume._atomic_write(sys.argv[1] + '/khop_cap.npz', write)")
    _kill_when_tmp_appears(code, ck_dir)
    dead = _dead_pid()
    for name in (f".trang_thai.json.{dead}.0123456789ab.tmp", f"giai_chum.npz.{dead}.0.tmp"):
        (ck_dir / name).write_bytes(b"")
    (ck_dir / resume.FEATURE_DIR / f".DJI_0001.npz.{dead}.00000000abcd.tmp").write_bytes(b"")
    live = ck_dir / f".khop_cap.npz.{os.getpid()}.0123456789ab.tmp"
    live.write_bytes(b"")
    resume.Checkpoint(ck_dir, resume=True)
    tmps = [p.name for p in ck_dir.rglob("*.tmp")]
    assert tmps == [live.name]
