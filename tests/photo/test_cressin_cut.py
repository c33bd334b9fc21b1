"""Cutting rasters in place outside a keep mask (velmora.photo.cressin)."""
import hashlib
from types import SimpleNamespace

import numpy as np
import pytest
from affine import Affine

from velmora.photo import cressin
from _gdal import read_band, write_tif

RES = 0.1
ORIGIN = (500000.0, 2000000.0)


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def bilinear_ref(mf, H, W, px_per_block, dx_blocks=0.0):
    """Mask value at every pixel centre of a north-up raster on the same corner (zero outside)."""
    gh, gw = mf.shape
    pad = np.zeros((gh + 2, gw + 2))
    pad[1:-1, 1:-1] = mf
    v = (np.arange(H) + 0.5) / px_per_block - 0.5 + 1
    u = (np.arange(W) + 0.5) / px_per_block - 0.5 + 1 + dx_blocks
    vi, ui = np.clip(np.floor(v).astype(int), 0, gh), np.clip(np.floor(u).astype(int), 0, gw)
    fv, fu = (v - vi)[:, None], (u - ui)[None, :]
    a = pad[vi][:, ui]
    b = pad[vi][:, np.clip(ui + 1, 0, gw + 1)]
    c = pad[np.clip(vi + 1, 0, gh + 1)][:, ui]
    d = pad[np.clip(vi + 1, 0, gh + 1)][:, np.clip(ui + 1, 0, gw + 1)]
    return (a * (1 - fu) + b * fu) * (1 - fv) + (c * (1 - fu) + d * fu) * fv


@pytest.fixture
def block_mask():
    rng = np.random.default_rng(3)
    mf = (rng.random((200, 140)) > 0.4).astype(np.float32)  # blocks of 5 pixels
    mf[:, -3:] = 1  # the east edge kept: pixels past the grid still read 0 there
    return mf


def rgba(H, W):
    rng = np.random.default_rng(1)
    b = rng.integers(0, 255, (4, H, W)).astype(np.uint8)
    b[3] = 255
    return b


def test_orthophoto_alpha_only_in_strips(tmp_path, block_mask):
    H, W = 1000, 710  # strips of 512 and 488 rows; 10 columns beyond the block grid
    p = write_tif(tmp_path / "o.tif", rgba(H, W), res=RES, origin=ORIGIN, alpha=True)
    before = [sha_band for sha_band in (read_band(p, b) for b in (1, 2, 3))]
    grid = SimpleNamespace(res=RES, k=5, ox=ORIGIN[0], oy=ORIGIN[1])
    cressin.apply(p, grid, block_mask)
    for b, arr in zip((1, 2, 3), before):
        np.testing.assert_array_equal(read_band(p, b), arr)
    alpha = read_band(p, 4)
    ref = bilinear_ref(block_mask, H, W, 5)
    clear = np.abs(ref - 0.5) > 0.05  # OpenCV's interpolation is fixed-point near the line
    np.testing.assert_array_equal((alpha == 255)[clear], (ref >= 0.5)[clear])
    assert set(np.unique(alpha)) <= {0, 255}
    assert not alpha[:, 700:].any()  # outside the grid


def test_apply_mask_uses_the_grid_transform(tmp_path):
    H, W = 40, 60
    p = write_tif(tmp_path / "o.tif", rgba(H, W), res=RES, origin=ORIGIN, alpha=True)
    mf = np.zeros((8, 12), np.float32)
    mf[:, 6:] = 1
    # Grid one block (0.5 m) west of the raster: the keep line sits at column 24.5, not 29.5,
    # and the grid's east edge (blended with the zero outside) cuts from column 55 on.
    cressin.apply_mask(p, mf, Affine(0.5, 0, ORIGIN[0] - 0.5, 0, -0.5, ORIGIN[1]))
    alpha = read_band(p, 4)[2:-2]  # the outermost rows blend with the zero outside the grid
    assert (alpha[:, :25] == 0).all() and (alpha[:, 25:55] == 255).all() and (alpha[:, 55:] == 0).all()


@pytest.mark.parametrize("nodata,dtype,cut", [(-9999.0, np.float32, -9999.0), (None, np.float32, np.nan),
                                              (-9999.0, np.int16, -9999)])
def test_single_band_to_nodata(tmp_path, nodata, dtype, cut):
    H, W = 30, 30
    v = np.arange(H * W, dtype=dtype).reshape(1, H, W)
    p = write_tif(tmp_path / "d.tif", v, res=RES, origin=ORIGIN, nodata=nodata)
    mf = np.zeros((6, 6), np.float32)
    mf[:3] = 1
    cressin.apply(p, SimpleNamespace(res=RES, k=5, ox=ORIGIN[0], oy=ORIGIN[1]), mf, "dsm")
    out = read_band(p, 1)[:, 2:-2]  # the grid's outer half blocks blend with the zero outside
    np.testing.assert_array_equal(out[2:12], v[0, 2:12, 2:-2])
    if np.isnan(cut):
        assert np.isnan(out[18:]).all()
    else:
        assert (out[18:] == cut).all()


def test_kinds_and_bands(tmp_path):
    mf = np.zeros((4, 4), np.float32)
    g = SimpleNamespace(res=RES, k=5, ox=ORIGIN[0], oy=ORIGIN[1])
    rgb = write_tif(tmp_path / "rgb.tif", rgba(20, 20)[:3], res=RES, origin=ORIGIN)
    h = sha(rgb)
    cressin.apply(rgb, g, mf, "ortho")
    assert sha(rgb) == h  # no alpha band: left alone
    five = write_tif(tmp_path / "five.tif", np.full((5, 20, 20), 9, np.uint8), res=RES, origin=ORIGIN)
    cressin.apply(five, g, mf, "ortho")
    assert not read_band(five, 4).any() and (read_band(five, 1) == 9).all()
    four = write_tif(tmp_path / "four.tif", np.full((4, 20, 20), 9, np.uint8), res=RES, origin=ORIGIN,
                     nodata=0)
    cressin.apply(four, g, mf, "dsm")
    assert not read_band(four, 1).any() and (read_band(four, 4) == 9).all()
    ints = write_tif(tmp_path / "i.tif", np.ones((1, 20, 20), np.int16), res=RES, origin=ORIGIN)
    with pytest.raises(ValueError):
        cressin.apply(ints, g, mf, "dsm")  # no nodata and no NaN in integers
    with pytest.raises(OSError):
        cressin.apply(tmp_path / "missing.tif", g, mf)


def test_crop_outputs_line_and_result(tmp_path):
    H, W = 40, 40
    o = write_tif(tmp_path / "o.tif", rgba(H, W), res=RES, origin=ORIGIN, alpha=True)
    d = write_tif(tmp_path / "d.tif", np.ones((1, H, W), np.float32), res=RES, origin=ORIGIN, nodata=-1.0)
    mf = np.ones((8, 8), np.float32)
    mf[:4] = 0
    calls = []

    class Cov:
        res, k, ox, oy = RES, 5, ORIGIN[0], ORIGIN[1]

        def __init__(self, use, lost):
            self.r = (mf, use, lost)

        def mask(self, min_cov, shrink_m):
            calls.append((min_cov, shrink_m))
            return self.r

    lines = []
    assert cressin.crop_outputs(Cov(3, 0.0834), o, d, lines.append, min_cov=2) == 0.0834
    assert lines == ["  Cắt rìa theo độ phủ (>= 3 ảnh): bỏ khoảng 8.3% diện tích"]
    assert calls == [(2, 1.0)]
    assert (read_band(o, 4)[:18] == 0).all() and (read_band(d, 1)[:18] == -1).all()
    assert (read_band(o, 4)[22:-2, 2:-2] == 255).all()
    d2 = write_tif(tmp_path / "d2.tif", np.ones((1, H, W), np.float32), res=RES, origin=ORIGIN)
    lines.clear()
    assert cressin.crop_outputs(Cov(2, -0.003), o, "", lines.append) == -0.003
    assert lines == ["  Cắt rìa theo độ phủ (>= 2 ảnh): bỏ khoảng 0.0% diện tích"]
    assert (read_band(d2, 1) == 1).all()


def test_crop_with_a_coverage_end_to_end(tmp_path, capsys):
    H, W = 100, 100
    o = write_tif(tmp_path / "o.tif", rgba(H, W), res=RES, origin=ORIGIN, alpha=True)
    cov = cressin.Coverage(W, H, RES, *ORIGIN)
    cnt = np.zeros((H, W), np.uint8)
    cnt[10:90, 10:90] = 3
    cov.add(0, 0, cnt)
    lost = cressin.crop_outputs(cov, o)
    assert capsys.readouterr().out.startswith("  Cắt rìa theo độ phủ (>= 3 ảnh)")
    alpha = read_band(o, 4)
    assert alpha[50, 50] == 255 and alpha[5, 50] == 0 and alpha[50, 95] == 0
    assert 0 < lost < 0.5
