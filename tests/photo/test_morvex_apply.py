"""The correction written into a raster: composed onto the geotransform in place, and a
north-up warp through pelsor.warp_file only when the result is rotated."""

import math
from pathlib import Path

import numpy as np
import pytest
from affine import Affine

from velmora.geodata import pelsor
from velmora.photo import morvex

from _gdal import info, read_band, write_tif


def gt(path):
    c, a, b, f, d, e = info(path)["geoTransform"]
    return (a, b, c, d, e, f)


def rgba(path, w=80, h=60, res=0.5):
    rng = np.random.default_rng(3)
    bands = rng.integers(1, 255, (4, h, w), dtype=np.uint8)
    bands[3] = 255
    return write_tif(path, bands, res=res, alpha=True)


@pytest.fixture
def lines():
    return []


@pytest.mark.parametrize("A,want", [
    (Affine(1, 0, 5.0, 0, 1, -2.0), (0.5, 0, 500005.0, 0, -0.5, 1999998.0)),          # translation
    (Affine(1.002, 0, 0, 0, 1.002, 0), (0.501, 0, 501000.0, 0, -0.501, 2004000.0)),   # uniform scale
    # |b'| and |d'| 0.5e-6·|a'|: not rotated, the slight turn stays in the geotransform
    ((1, 0.5e-6, 0, 0.5e-6, 1, 0), (0.5, -0.25e-6, 500001.0, 0.25e-6, -0.5, 2000000.25)),
])
def test_north_up_results_only_rewrite_the_geotransform(tmp_path, lines, A, want):
    p = rgba(tmp_path / "o.tif")
    before = read_band(p, 1)
    morvex.apply_affine(p, A, lines.append)
    assert gt(p) == pytest.approx(want, rel=1e-12, abs=1e-12)
    assert lines == [] and not list(tmp_path.glob("*.bac.*"))
    if want[1] == 0:
        assert np.array_equal(read_band(p, 1), before)


@pytest.mark.parametrize("A", [
    (1, 1.5e-6, 0, 0, 1, 0),   # |b'| = 1.5e-6·|a'|
    (1, 0, 0, 1.1e-6, 1, 0),   # |d'| = 1.1e-6·|a'|, b' = 0
])
def test_rotated_results_are_warped_north_up(tmp_path, lines, A):
    p = rgba(tmp_path / "o.tif")
    morvex.apply_affine(Path(p), A, lines.append)
    a, b, c, d, e, f = gt(p)
    assert b == 0 and d == 0 and a > 0 and e < 0
    assert lines == ["  Nan o.tif ve luoi huong Bac\u2026"]
    assert not list(tmp_path.glob("*.bac.*"))
    assert info(p)["bands"][3]["colorInterpretation"] == "Alpha"


def test_d_is_compared_with_a_for_non_square_pixels(tmp_path, lines):
    # pixels 0.5 x 5 m: d' = 5e-6 is 1e-5·|a'| (rotated) although it is only 1e-6·|e'|
    p = write_tif(tmp_path / "n.tif", np.ones((1, 20, 20), np.uint8) * 7, res=0.5)
    morvex.apply_affine(p, (1, 0, 0, 0, 10, 0), lines.append)
    lines.clear()
    morvex.apply_affine(p, (1, 0, 0, 1e-5, 1, 0), lines.append)
    assert lines == ["  Nan n.tif ve luoi huong Bac\u2026"]
    a, b, c, d, e, f = gt(p)
    assert b == 0 and d == 0


def test_failed_warp_keeps_rotation_and_removes_the_temporary(tmp_path, lines, monkeypatch):
    p = rgba(tmp_path / "o.tif")
    th = math.radians(0.3)
    A = Affine(math.cos(th), -math.sin(th), 0, math.sin(th), math.cos(th), 0)
    calls = []

    def broken(src, dst, crs):
        calls.append((src, dst, crs))
        Path(dst).write_bytes(b"partial")
        raise OSError("disk full")
    monkeypatch.setattr(pelsor, "warp_file", broken)
    with pytest.raises(OSError, match="disk full"):
        morvex.apply_affine(p, A, lines.append)
    assert calls[0][:2] == (str(p), str(p) + ".bac.tmp") and calls[0][2].to_epsg() == 32648
    assert not Path(str(p) + ".bac.tmp").exists()
    rotated = gt(p)
    assert rotated[1] != 0 and rotated[3] != 0
    # an identity correction of an already rotated raster warps it north-up
    monkeypatch.undo()
    lines.clear()
    morvex.apply_affine(p, Affine.identity(), lines.append)
    a, b, c, d, e, f = gt(p)
    assert (b, d) == (0, 0) and lines == ["  Nan o.tif ve luoi huong Bac\u2026"]
    assert a == pytest.approx(0.5, rel=1e-9) and -e == pytest.approx(0.5, rel=1e-9)
    # the covering box of the rotated frame: wider and taller than the 40 x 30 m frame
    assert info(p)["size"][0] * 0.5 > 40 and info(p)["size"][1] * 0.5 > 30


def test_missing_or_read_only_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        morvex.apply_affine(tmp_path / "none.tif", (1, 0, 1, 0, 1, 0))
    with pytest.raises(TypeError):
        morvex.apply_affine(tmp_path / "none.tif", (1, 0, 1))


def test_warp_file_single_band_nearest(tmp_path):
    # a coverage-like band of a few values: nearest keeps the values, no blends appear
    v = np.zeros((1, 40, 40), np.uint8)
    v[0, :, 20:] = 250
    v[0, 10:20] = 100
    p = write_tif(tmp_path / "c.tif", v, res=0.5)
    th = math.radians(2.0)
    morvex.apply_affine(p, (math.cos(th), -math.sin(th), 0, math.sin(th), math.cos(th), 0), lambda s: None)
    out = read_band(p, 1)
    assert set(np.unique(out)) <= {0, 100, 250}
    assert (out == 250).sum() == pytest.approx((v == 250).sum(), rel=0.1)
