"""The object mode's command line: what each argument list hands to the drivers (recorded
in place of the module's `run` and `run_hull`), the parser's refusals, the help text and
the progress printer."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from velmora.dense import _tolvane_cli as cli
from velmora.dense import tolvane

DOC = """\
Che do VAT THE: photogrammetry cho anh KHONG co GPS (chup quanh mot vat the, hoac bat ky bo anh nao thieu metadata DJI).

Chuoi xu ly (cac buoc nang - do sau GPU, TSDF, ket cau - dung lai sorvil / meshing / texturing cua che do drone):
  1. SIFT -> khop moi cap anh (loc bang ma tran co ban) -> track.
  2. Fennik tang dan: chon cap anh khoi tao (ma tran thiet yeu + goc nhin), them dan tung anh bang PnP-RANSAC, tam giac hoa,
     giai chum (bundle adjustment) co uoc luong tieu cu chung va meo xuyen tam k1, k2. Tieu cu ban dau lay tu EXIF.
  3. Chuan hoa he toa do: tam vat the = giao diem cac truc quang, truc z huong len, khoang cach camera trung vi = UNIT_DIST (don vi tuy y).
  4. Ban do do sau tung anh (PatchMatch GPU) trong khoang quanh tam vat the, loc nhat quan hinh hoc, cat theo hinh cau ROI.
  5. Dam may diem -> luoi TSDF -> ket cau anh.
KHONG co GPS nen khong co ty le that: don vi cua mo hinh la tuy y (khoang cach camera trung vi = UNIT_DIST don vi).

Chay thu:  python tolvane thu_muc_anh -o thu_muc_ket_qua
"""


@pytest.fixture
def calls(monkeypatch):
    got = []
    monkeypatch.setattr(tolvane, "run", lambda *a, **k: got.append(("run", a, k)) or {"ignored": 1},
                        raising=False)
    monkeypatch.setattr(tolvane, "run_hull", lambda *a, **k: got.append(("run_hull", a, k)) or {},
                        raising=False)
    return got


def _run_kw(**over):
    kw = dict(progress=cli.cli_progress, multiscale=True, fennik_in=None, mesher="kin", roi_shape="hop")
    kw.update(over)
    return kw


def _hull_kw(**over):
    kw = dict(ncc_thr=0.5, std_thr=3.0, tol_views=1, progress=cli.cli_progress)
    kw.update(over)
    return kw


@pytest.mark.parametrize("argv, want", [
    (["anh"], ("run", ("anh", "vat_the", 1600, None, 6, True, True), _run_kw())),
    (["anh", "-o", "ra", "--size", "800", "--roi", "0.4", "--roi-shape", "elip", "--iters", "3",
      "--no-smooth", "--no-texture", "--mesher", "tsdf", "--legacy", "--fennik-in", "f.npz",
      "--ncc", "0.9", "--std", "1", "--tol-views", "4"],
     ("run", ("anh", "ra", 800, 0.4, 3, False, False),
      _run_kw(multiscale=False, fennik_in="f.npz", mesher="tsdf", roi_shape="elip"))),
    (["anh", "--roi", "0", "--roi-shape", "cau"],
     ("run", ("anh", "vat_the", 1600, 0.0, 6, True, True), _run_kw(roi_shape="cau"))),
    (["anh", "--hull", "--fennik-in", "f.npz", "--mesher", "tsdf", "--no-texture", "--legacy"],
     ("run_hull", ("vat_the", "f.npz", 1600, 0.3), _hull_kw())),
    (["anh", "--hull", "--fennik-in", "f.npz", "--roi", "0", "-o", "h", "--size", "640"],
     ("run_hull", ("h", "f.npz", 640, 0.3), _hull_kw())),
    (["anh", "--hull", "--fennik-in", "f.npz", "--roi", "0.5", "--ncc", "0.7", "--std", "2",
      "--tol-views", "0"],
     ("run_hull", ("vat_the", "f.npz", 1600, 0.5), _hull_kw(ncc_thr=0.7, std_thr=2.0, tol_views=0))),
    # No archive: the driver receives none and its load reports it.
    (["anh", "--hull"], ("run_hull", ("vat_the", None, 1600, 0.3), _hull_kw())),
])
def test_arguments_reach_one_driver(calls, argv, want):
    assert tolvane.main(argv) == 0
    assert calls == [want]
    args = calls[0][1]
    assert type(args[2]) is int and (args[3] is None or type(args[3]) is float)


@pytest.mark.parametrize("argv", [
    ["anh", "--roi-shape", "box"], ["anh", "--mesher", "poisson"], ["anh", "--size", "big"],
    ["anh", "--roi", "x"], ["anh", "--tol-views", "1.5"], ["anh", "--bogus"], [],
])
def test_parser_refuses_before_any_work(calls, capsys, argv):
    with pytest.raises(SystemExit) as e:
        tolvane.main(argv)
    assert e.value.code == 2 and calls == []
    err = capsys.readouterr().err
    assert err.startswith("usage: velmora-tolvane ") and "error:" in err


def test_description_and_help(calls, capsys):
    assert tolvane.__doc__ == DOC
    with pytest.raises(SystemExit) as e:
        tolvane.main(["--help"])
    out = capsys.readouterr().out
    assert e.value.code == 0 and calls == []
    assert DOC.rstrip("\n") in out  # shown with its line breaks and indentation
    flat = " ".join(out.split())
    for text in ["canh dai anh dung tinh do sau (px)",
                 "vung tu suy (khi khong nhap --roi): hop theo tam nhin, elip theo hinh dang diem Fennik, hoac cau nhu cu",
                 "kin: luoi kin Delaunay + cat do thi (bit lo); tsdf: chi phan do duoc",
                 "dung khoi tu hinh bong (visual hull); can --fennik-in",
                 "(hull) so anh ngoai le toi da khi cat voxel"]:
        assert text in flat
    listed = out[out.index("options:"):]
    order = [listed.index(o) for o in ["--out", "--size", "--roi ROI", "--roi-shape", "--iters", "--no-smooth",
                                    "--no-texture", "--mesher", "--legacy", "--fennik-in", "--hull", "--ncc",
                                    "--std", "--tol-views"]]
    assert order == sorted(order)


def test_progress_is_flushed_per_line(monkeypatch):
    seen = []

    class Out:
        def write(self, s):
            seen.append(("write", s))

        def flush(self):
            seen.append(("flush",))

    monkeypatch.setattr(sys, "stdout", Out())
    cli.cli_progress("Fennik xong")
    cli.cli_progress("Đám mây điểm: 1,234 điểm -> x")
    assert seen == [("write", "Fennik xong\n"), ("flush",), ("write", "Đám mây điểm: 1,234 điểm -> x\n"), ("flush",)]


def test_program_entry_points(tmp_path):
    env = dict(os.environ, PYTHONPATH="")
    r = subprocess.run([sys.executable, "-m", "velmora", "tolvane", "--help"], capture_output=True, text=True,
                       cwd=tmp_path, env=env)
    assert r.returncode == 0 and r.stdout.startswith("usage: velmora-tolvane ")
    script = Path(sys.executable).parent / "velmora-tolvane"
    r = subprocess.run([str(script), "x", "--roi-shape", "box"], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 2 and "invalid choice: 'box'" in r.stderr
