"""The 2D mosaic command line: parsing, the photo list, the mapping onto brasken.run and
the progress printer."""
import subprocess
import sys
from pathlib import Path

import pytest

from velmora.photo import _brasken_cli as cli
from velmora.photo import brasken


class FakeModule:
    """brasken's list_images with a run that only records its arguments."""

    def __init__(self):
        self.calls = []

    def list_images(self, folder):
        return brasken.list_images(folder)

    def run(self, *args, **kw):
        self.calls.append((args, kw))
        return args[1]


def _folder(tmp_path, name, files):
    d = tmp_path / name
    d.mkdir()
    for f in files:
        (d / f).write_bytes(b"")
    return d


@pytest.mark.parametrize("argv", [["x", "--downscale", "0.5"],
                                  ["x", "--downscale", "0.5", "--res-cm", "5"],
                                  ["x", "--crop", "1"], ["x", "--limit", "a"]])
def test_usage_errors_exit_2_before_listing(argv, capsys):
    m = FakeModule()
    with pytest.raises(SystemExit) as e:
        cli.main(argv, module=m)
    assert e.value.code == 2 and not m.calls
    if "0.5" in argv:
        assert "--downscale phai >= 1" in capsys.readouterr().err


def test_photo_list_exclusion_with_bom_limit_and_mapping(tmp_path, capsys):
    a = _folder(tmp_path, "a", ["DJI_0002.JPG", "DJI_0001.JPG", "dji_0001.jpeg", "x.png"])
    b = _folder(tmp_path, "b", ["B1.jpg"])
    ex = tmp_path / "bo.txt"
    ex.write_bytes("\ufeffDJI_0001.JPG\n  dji_0001.jpg  \n\n".encode("utf-8"))
    m = FakeModule()
    assert cli.main([str(a), "--more-folders", str(b), str(b), "--exclude-file", str(ex),
                     "--downscale", "1", "--no-seam", "--no-cog", "--no-report",
                     "--no-checkpoint", "--shift-e", "-1.5", "--crop", "3"], module=m) == 0
    out = capsys.readouterr().out
    assert "Bo qua 1 anh theo danh sach loai tru, con 4 anh" in out
    (args, kw), = m.calls
    assert [Path(p).name for p in args[0]] == ["DJI_0002.JPG", "dji_0001.jpeg", "B1.jpg", "B1.jpg"]
    assert args[1:] == ("mosaic.tif", 1.0)
    assert kw["shift"] == (-1.5, 0.0) and kw["crop"] == 3 and kw["crs_spec"] == "native"
    assert (kw["seam"], kw["cog"], kw["report"], kw["checkpoint"]) == (False,) * 4
    assert kw["resume"] is False and kw["res_cm"] is None and kw["align_url"] is None
    assert kw["progress"] is cli.progress and "cancel" not in kw

    m = FakeModule()
    cli.main([str(a), "--limit", "-2"], module=m)
    assert [Path(p).name for p in m.calls[0][0][0]] == ["DJI_0001.JPG"]
    m = FakeModule()
    cli.main([str(a), "--limit", "9", "--exclude-file", ""], module=m)
    assert len(m.calls[0][0][0]) == 3
    assert "Bo qua" not in capsys.readouterr().out


@pytest.mark.parametrize("p,line", [(0, "[  0.0%] a"), (67, "[ 67.0%] a"), (99.8, "[ 99.8%] a"),
                                    (100, "[100.0%] a")])
def test_progress_printer(p, line, capsys):
    cli.progress(p, "a")
    assert capsys.readouterr().out == line + "\n"


def test_help_and_program_without_drone_photos(tmp_path):
    help_text = subprocess.run([sys.executable, "-m", "velmora", "brasken", "--help"],
                               capture_output=True, text=True, check=True, cwd=tmp_path).stdout
    assert "Ghep anh drone DJI (JPG) thanh GeoTIFF mo duoc trong QGIS." in help_text
    assert "  3. Ve ban do theo tung dai 1024 px" in help_text
    d = _folder(tmp_path, "p", ["a.jpg"])
    r = subprocess.run([sys.executable, "-m", "velmora", "brasken", str(d), "-o",
                        str(tmp_path / "m.tif")], capture_output=True, text=True,
                       cwd=tmp_path)
    assert r.returncode == 1
    assert "[  0.0%] Doc thong tin GPS cua 1 anh..." in r.stdout
    assert "Khong co anh nao co GPS/XMP cua DJI." in r.stderr
