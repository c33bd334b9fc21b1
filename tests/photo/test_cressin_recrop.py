"""Re-crop of a finished result from band backups (velmora.photo.cressin.recrop)."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.photo import cressin
from _gdal import info, read_band, write_tif

ORIGIN = (500000.0, 2000000.0)
NO_COVERAGE = ("Không có bản đồ độ phủ (tệp _do_phu.tif) của kết quả này: hãy xử lý lại bằng "
               "bản Velmora mới.")


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def counts(H, W):
    """Image counts in nested squares: 3 in the middle, then 2, then 1, 0 at the rim."""
    c = np.zeros((H, W), np.uint8)
    for val, f in ((1, 0.03), (2, 0.12), (3, 0.25)):
        c[int(H * f):H - int(H * f), int(W * f):W - int(W * f)] = val
    return c


def make_result(folder, size=200, cog=False):
    """Orthophoto (RGBA, 0.1 m), DSM (nodata -9999, 0.2 m) and DTM (no nodata, 0.2 m),
    with the orthophoto's coverage file."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)
    kw = dict(of="COG", co=("COMPRESS=DEFLATE", "BLOCKSIZE=512")) if cog else {}
    o_b = rng.integers(0, 255, (4, size, size)).astype(np.uint8)
    o_b[3] = 255
    o = write_tif(folder / "ortho.tif", o_b, res=0.1, origin=ORIGIN, alpha=True, **kw)
    s2 = size // 2 + 10  # the DSM reaches past the orthophoto
    dsm = write_tif(folder / "dsm.tif", rng.random((1, s2, s2)).astype(np.float32) * 50, res=0.2,
                    origin=ORIGIN, nodata=-9999.0, **kw)
    dtm = write_tif(folder / "dtm.tif", rng.random((1, s2, s2)).astype(np.float32) * 50, res=0.2,
                    origin=ORIGIN, **kw)
    cov = cressin.Coverage(size, size, 0.1, *ORIGIN)
    cov.add(0, 0, counts(size, size))
    assert cressin.save_coverage(cov, o) is not None
    return o, dsm, dtm


def snapshot(o, dsm, dtm):
    return {"rgb": [read_band(o, b) for b in (1, 2, 3)], "alpha": read_band(o, 4),
            "dsm": read_band(dsm, 1).tobytes(), "dtm": read_band(dtm, 1).tobytes()}


def validate_cog(path):
    """GDAL's own COG layout check (its sample script, run by the system interpreter)."""
    script = "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py"
    if not os.path.exists(script):
        pytest.skip("GDAL's COG validator is not installed")
    res = subprocess.run(["/usr/bin/python3", script, str(path)], capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr


@pytest.mark.parametrize("cog", [False, True], ids=["gtiff", "cog"])
def test_cycle_0_3_2_0_restores_bit_for_bit(tmp_path, cog):
    folder = tmp_path / "kết quả"
    o, dsm, dtm = make_result(folder, size=1100 if cog else 200, cog=cog)
    orig = snapshot(o, dsm, dtm)
    bdir = folder / "ortho_truoc_cat"
    names = [str(o), str(dsm), str(dtm)]
    lines = []

    r0 = cressin.recrop(o, names, 0, lines.append)
    assert r0 == {"level": 0, "use": 0, "lost": 0.0, "files": names}
    assert not bdir.exists() and snapshot(o, dsm, dtm)["dtm"] == orig["dtm"]

    lines.clear()
    r3 = cressin.recrop(o, names, 3, lines.append)
    assert lines == ["  ortho.tif", "  dsm.tif", "  dtm.tif"]
    assert r3["level"] == 3 and r3["use"] == 3 and 0 < r3["lost"] < 1 and r3["files"] == names
    assert sorted(p.name for p in bdir.iterdir()) == ["0_ortho.tif", "1_dsm.tif", "2_dtm.tif",
                                                     "trang_thai.json"]
    assert (bdir / "trang_thai.json").read_bytes() == json.dumps(r3, ensure_ascii=False).encode()
    bk = info(bdir / "0_ortho.tif")
    assert len(bk["bands"]) == 1 and "noDataValue" not in bk["bands"][0]
    assert bk["bands"][0]["block"] == [512, 512]
    np.testing.assert_array_equal(read_band(bdir / "0_ortho.tif"), orig["alpha"])
    assert info(bdir / "1_dsm.tif")["bands"][0]["noDataValue"] == -9999.0
    assert cressin.coverage_info(o)["level"] == 3
    s3 = snapshot(o, dsm, dtm)
    kept3 = s3["alpha"] == 255
    assert 0 < kept3.mean() < 1
    dsm3 = np.frombuffer(s3["dsm"], np.float32)
    assert (dsm3 == -9999).any() and np.isnan(np.frombuffer(s3["dtm"], np.float32)).any()
    backups = {p.name: sha(p) for p in bdir.glob("*_*.tif")}

    r2 = cressin.recrop(o, names, 2, lines.append)
    assert r2["use"] == 2 and r2["lost"] < r3["lost"]
    assert {p.name: sha(p) for p in bdir.glob("*_*.tif")} == backups
    kept2 = read_band(o, 4) == 255
    assert (kept2 >= kept3).all() and (kept2 & ~kept3).any()
    assert cressin.coverage_info(o)["level"] == 2

    r0 = cressin.recrop(o, names, 0, lines.append)
    assert r0 == {"level": 0, "use": 0, "lost": 0.0, "files": names}
    end = snapshot(o, dsm, dtm)
    np.testing.assert_array_equal(end["alpha"], orig["alpha"])
    assert end["dsm"] == orig["dsm"] and end["dtm"] == orig["dtm"]
    for a, b in zip(end["rgb"], orig["rgb"]):
        np.testing.assert_array_equal(a, b)
    assert not bdir.exists() and cressin.coverage_info(o)["level"] == 0
    assert not list(folder.glob("*.cat.tmp.tif"))
    if cog:
        for p in (o, dsm, dtm):
            assert cressin._is_cog(p)
            validate_cog(p)


def test_missing_rasters_keep_their_position(tmp_path):
    o, dsm, dtm = make_result(tmp_path)
    orig = snapshot(o, dsm, dtm)
    bdir = tmp_path / "ortho_truoc_cat"
    cressin.recrop(o, [o, dsm, dtm], 3, lambda s: None)
    dsm.unlink()
    lines = []
    r = cressin.recrop(o, [o, dsm, dtm], 0, lines.append)
    # The DTM finds its own backup although the DSM before it is gone.
    assert r["files"] == [str(o), str(dtm)]
    assert read_band(dtm, 1).tobytes() == orig["dtm"]
    np.testing.assert_array_equal(read_band(o, 4), orig["alpha"])
    assert sorted(p.name for p in bdir.iterdir()) == ["1_dsm.tif"]
    assert lines[-1].startswith("  ") and "1_dsm.tif" in lines[-1]
    assert cressin.coverage_info(o)["level"] == 0


def test_missing_orthophoto_makes_no_orthophoto_of_the_dsm(tmp_path):
    o, dsm, dtm = make_result(tmp_path)
    cov_file = tmp_path / "ortho_do_phu.tif"
    shutil.copy(o, tmp_path / "spare.tif")
    o.unlink()
    lines = []
    r = cressin.recrop(o, [o, dsm, dtm], 3, lines.append)
    assert cov_file.exists() and r["files"] == [str(dsm), str(dtm)]
    assert lines == ["  dsm.tif", "  dtm.tif"]
    bdir = tmp_path / "ortho_truoc_cat"
    assert sorted(p.name for p in bdir.glob("*.tif")) == ["1_dsm.tif", "2_dtm.tif"]


def test_refusals_and_skips(tmp_path):
    folder = tmp_path / "r"
    o, dsm, dtm = make_result(folder)
    # No coverage: the error, and nothing created.
    with pytest.raises(RuntimeError) as e:
        cressin.recrop(tmp_path / "other.tif", [o], 2, print)
    assert str(e.value) == NO_COVERAGE and not (tmp_path / "other_truoc_cat").exists()
    # A three-band orthophoto is passed over without a word.
    rgb = write_tif(folder / "rgb.tif", np.ones((3, 20, 20), np.uint8), res=0.1, origin=ORIGIN)
    shutil.copy(folder / "ortho_do_phu.tif", folder / "rgb_do_phu.tif")
    lines = []
    r = cressin.recrop(rgb, [rgb, "", dsm], 2, lines.append)
    assert r["files"] == [str(dsm)] and lines == ["  dsm.tif"]
    # A raster whose size changed after the first cut is refused, the state kept.
    names = [o, dsm, dtm]
    cressin.recrop(o, names, 3, lambda s: None)
    state = (folder / "ortho_truoc_cat" / "trang_thai.json").read_bytes()
    write_tif(dtm, np.ones((1, 30, 30), np.float32), res=0.4, origin=ORIGIN)
    with pytest.raises(RuntimeError) as e:
        cressin.recrop(o, names, 2, lambda s: None)
    assert str(e.value) == ("dtm.tif: kích thước đã đổi sau khi cắt (đã nắn xoay / chuyển hệ tọa "
                            "độ?), không khôi phục được vùng đã cắt.")
    assert (folder / "ortho_truoc_cat" / "trang_thai.json").read_bytes() == state
    assert (read_band(dtm, 1) == 1).all()


def test_unreadable_backup_is_never_restored(tmp_path):
    o, dsm, dtm = make_result(tmp_path)
    cressin.recrop(o, [o, dsm, dtm], 3, lambda s: None)
    before = read_band(dtm, 1).tobytes()
    bk = tmp_path / "ortho_truoc_cat" / "2_dtm.tif"
    bk.write_bytes(bk.read_bytes()[:300])  # truncated
    with pytest.raises(RuntimeError, match="2_dtm.tif"):
        cressin.recrop(o, [o, dsm, dtm], 0, lambda s: None)
    assert read_band(dtm, 1).tobytes() == before


KILLER = r"""
import os, signal, sys, threading, time
from pathlib import Path
from velmora.photo import cressin
o = sys.argv[1]
bdir = Path(sys.argv[2])
def watch():
    while True:
        if bdir.is_dir() and any(p.name.endswith(".tmp") for p in bdir.iterdir()):
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(0.0002)
threading.Thread(target=watch, daemon=True).start()
cressin.recrop(o, [o], 3, lambda s: None)
"""


def test_killed_during_first_backup_still_restores_the_original(tmp_path):
    H = W = 2500
    rng = np.random.default_rng(2)
    bands = rng.integers(0, 256, (4, H, W)).astype(np.uint8)  # random alpha: slow to compress
    o = write_tif(tmp_path / "ortho.tif", bands, res=0.1, origin=ORIGIN, alpha=True)
    cov = cressin.Coverage(W, H, 0.1, *ORIGIN)
    cov.add(0, 0, counts(H, W))
    cressin.save_coverage(cov, o)
    bdir = tmp_path / "ortho_truoc_cat"
    res = subprocess.run([sys.executable, "-c", KILLER, str(o), str(bdir)], cwd=tmp_path)
    assert res.returncode == -signal.SIGKILL
    assert not (bdir / "0_ortho.tif").exists()  # killed while the backup was being written
    cressin.recrop(o, [o], 3, lambda s: None)
    assert (read_band(o, 4) == 0).any()
    cressin.recrop(o, [o], 0, lambda s: None)
    np.testing.assert_array_equal(read_band(o, 4), bands[3])
    assert not bdir.exists()
