"""Tile arithmetic, the zoom-level choice and mosaic of the base-map download, and the
built-in tile fetcher (local folder, loopback server, cache)."""

import math
import time

import numpy as np
import pytest

from velmora.geodata import tralmet
from velmora.photo import morvex



def encode_png(rgb):
    """A plain 8-bit RGB PNG of an H x W x 3 array."""
    import struct
    import zlib
    h, w, _ = rgb.shape

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + rgb[r].tobytes() for r in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("lon,lat,z,want", [
    (0, 0, 1, (1, 1)), (0, 0, 18, (131072, 131072)),
    (-180, 0, 3, (0, 4)), (179.999, 0, 3, (7, 4)), (180, 0, 3, (8, 4)),
    (0, 86, 2, (2, 0)), (0, 90, 2, (2, -22)), (0, -86, 2, (2, 4)),
    (105.8, 21.0, 0, (0, 0)),
    (0.0, 0.0, 2, (2, 2)),   # on a tile corner: the tile to the east and south
])
def test_tile_xy(lon, lat, z, want):
    assert morvex._tile_xy(lon, lat, z) == want
    assert morvex._tile_xy(lon=lon, lat=lat, z=z) == want


def test_tile_xy_refuses_text():
    with pytest.raises(TypeError):
        morvex._tile_xy("0", 0, 1)


def test_module_settings_and_doc():
    assert (morvex.DEFAULT_ID, morvex.MAX_TILES, morvex.MAX_WORK_SIDE, morvex.TPL, morvex.SEARCH_M,
            morvex.MIN_INLIERS, morvex.MAX_RMS_M) == ("align-esri-wi", 360, 5000, 28, 90.0, 25, 3.0)
    assert morvex.DEFAULT_URL.endswith("/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}")
    lines = morvex.__doc__.split("\n")
    assert len(lines) == 11 and lines[-1] == "" and lines[1] == "" and lines[7] == ""
    assert lines[0] == "Can chinh anh truc giao theo ban do nen (anh ve tinh) khi KHONG co DRIMBLE."
    assert lines[9] == "khong sua do cao. Day KHONG thay the diem do thuc dia (DRIMBLE)."


# ---------------------------------------------------------------- download with a fake fetcher

R = 6378137.0
O = math.pi * R
UTM = "EPSG:32648"


def tile_bounds_utm(z, x0, y0, nx, ny, inset=1.0):
    """UTM bounds well inside the tile range x0..x0+nx-1, y0..y0+ny-1 at zoom z."""
    from pyproj import Transformer
    ext = 2 * O / 2 ** z
    to_utm = Transformer.from_crs(3857, 32648, always_xy=True)
    mx0, mx1 = -O + x0 * ext + inset, -O + (x0 + nx) * ext - inset
    my1, my0 = O - y0 * ext - inset, O - (y0 + ny) * ext + inset
    xs, ys = to_utm.transform([mx0, mx0, mx1, mx1], [my0, my1, my0, my1])
    # the UTM box of the corners is a little larger than the Mercator box: shrink to stay inside
    cx, cy = np.mean(xs), np.mean(ys)
    hw, hh = (max(xs) - min(xs)) / 2 * 0.9, (max(ys) - min(ys)) / 2 * 0.9
    return (cx - hw, cy - hh, cx + hw, cy + hh)


def solid_tile(bgr, size=256):
    return encode_png(np.full((size, size, 3), bgr[::-1], np.uint8))


class Fake:
    """A stand-in for tralmet.fetch_url_tile that records calls; `data(z, x, y)` gives the answer."""

    def __init__(self, data):
        self.data = data
        self.calls = []

    def __call__(self, url, sid, z, x, y, attempts=None, timeout=None):
        self.calls.append((url, sid, z, x, y, attempts, timeout))
        return self.data(z, x, y)


@pytest.fixture
def fake(monkeypatch):
    def use(data):
        f = Fake(data)
        monkeypatch.setattr(morvex.tralmet, "fetch_url_tile", f)
        return f
    return use


Z18 = (18, 208000, 114300)  # a zoom-18 tile near 105.6 E, 21 N


def fetch(bounds, lines):
    return morvex._fetch_basemap(bounds, UTM, "U/{z}/{y}/{x}", "sid", lines.append)


@pytest.mark.parametrize("nx,ny,good,accepted", [(4, 5, 17, True), (4, 5, 16, False), (1, 1, 1, True), (1, 1, 0, False)])
def test_share_of_tiles_with_data(fake, nx, ny, good, accepted):
    z, x0, y0 = Z18
    b = tile_bounds_utm(z, x0, y0, nx, ny)
    keys = [(x, y) for x in range(x0, x0 + nx) for y in range(y0, y0 + ny)]
    have = set(keys[:good])
    blue = solid_tile((200, 10, 10))
    f = fake(lambda z_, x, y: blue if z_ == 18 and (x, y) in have else None)
    lines = []
    if accepted:
        mos, (mx0, my1), ext, zz, cover = fetch(b, lines)
        assert zz == 18 and cover == good / (nx * ny)
        assert mos.shape == (256 * ny, 256 * nx, 3) and mos.dtype == np.uint8
        assert ext == pytest.approx(152.8740565703525, rel=1e-15)
        assert (mx0, my1) == (-O + x0 * ext, O - y0 * ext)
        # every tile asked once (six fetch threads: the order of the calls is theirs), each
        # placed by its key; a tile without data stays black
        assert sorted(c[3:5] for c in f.calls[:nx * ny]) == sorted(keys)
        for (x, y) in keys:
            sq = mos[256 * (y - y0):256 * (y - y0 + 1), 256 * (x - x0):256 * (x - x0 + 1)]
            assert (sq[..., 0].mean() > 150) == ((x, y) in have)
        assert lines == [f"  Tai {nx * ny} o ban do nen (zoom 18)\u2026"]
    else:
        with pytest.raises(RuntimeError, match=r"^Khong tai du o ban do nen \(kiem tra ket noi Internet hoac nguon ban do\)\.$"):
            fetch(b, lines)
        assert lines[:2] == [f"  Tai {nx * ny} o ban do nen (zoom 18)\u2026",
                             f"  Zoom 18: chi co {good}/{nx * ny} o -> thu zoom thap hon"]
    assert all(c[:2] == ("U/{z}/{y}/{x}", "sid") and c[5:] == (3, 10) for c in f.calls)


def test_tile_limit_is_inclusive(fake, monkeypatch):
    z, x0, y0 = Z18
    b = tile_bounds_utm(z, x0, y0, 4, 5)
    tile = solid_tile((50, 60, 70))
    f = fake(lambda *k: tile)
    monkeypatch.setattr(morvex, "MAX_TILES", 20)
    lines = []
    assert fetch(b, lines)[3] == 18
    monkeypatch.setattr(morvex, "MAX_TILES", 19)   # 20 tiles: zoom 18 skipped without a request
    f.calls.clear()
    lines.clear()
    assert fetch(b, lines)[3] == 17
    assert {c[2] for c in f.calls} == {17} and lines == [lines[0]] and "(zoom 17)" in lines[0]


def test_only_zoom_16_fits(fake):
    # about 3 km: zoom 18 and 17 need more than 360 tiles, zoom 16 does not
    z, x0, y0 = 16, 52000, 28575
    b = tile_bounds_utm(z, x0, y0, 12, 12)
    tile = solid_tile((1, 2, 3))
    f = fake(lambda *k: tile)
    lines = []
    assert fetch(b, lines)[3:] == (16, 1.0)
    assert lines == ["  Tai 144 o ban do nen (zoom 16)\u2026"] and {c[2] for c in f.calls} == {16}


def test_all_failing_reports_each_level(fake):
    z, x0, y0 = Z18
    b = tile_bounds_utm(z, x0, y0, 3, 4)

    def boom(*k):
        raise OSError("down")
    fake(boom)
    lines = []
    with pytest.raises(RuntimeError, match="Khong tai du o ban do nen"):
        fetch(b, lines)
    assert lines[0:2] == ["  Tai 12 o ban do nen (zoom 18)\u2026", "  Zoom 18: chi co 0/12 o -> thu zoom thap hon"]
    # every level downloaded gives its download line and then its lower-zoom line
    assert len(lines) == 6
    for tai, zoom in zip(lines[::2], lines[1::2]):
        n, z_ = tai.split()[1], tai.split("zoom ")[1][:2]
        assert zoom == f"  Zoom {z_}: chi co 0/{n} o -> thu zoom thap hon"


def test_tiles_of_another_size_stay_black_but_count(fake):
    z, x0, y0 = Z18
    b = tile_bounds_utm(z, x0, y0, 2, 1)
    big = solid_tile((255, 255, 255), size=512)
    good = solid_tile((255, 255, 255))
    # a JPEG header claiming 60000 x 60000 pixels: never decoded
    huge = bytes.fromhex("ffd8ffc0001108ea60ea6003012200021101031101") + b"\0" * 64
    f = fake(lambda z_, x, y: {x0: big, x0 + 1: huge}[x] if z_ == 18 else None)
    mos, _, _, zz, cover = fetch(b, [])
    assert (zz, cover) == (18, 1.0) and mos.max() == 0
    fake(lambda z_, x, y: good)
    assert fetch(b, [])[0].min() > 250


def test_interrupt_in_fetcher_ends_the_download(fake):
    z, x0, y0 = Z18
    b = tile_bounds_utm(z, x0, y0, 2, 2)

    def stop(*k):
        raise KeyboardInterrupt
    fake(stop)
    with pytest.raises(KeyboardInterrupt):
        fetch(b, [])


def test_true_result_that_is_not_bytes(fake):
    z, x0, y0 = Z18
    fake(lambda *k: 12345)
    with pytest.raises(TypeError):
        fetch(tile_bounds_utm(z, x0, y0, 1, 1), [])


def test_straddling_the_antimeridian_downloads_nothing(fake):
    f = fake(lambda *k: solid_tile((9, 9, 9)))
    lines = []
    with pytest.raises(RuntimeError, match="Khong tai du"):
        morvex._fetch_basemap((-179.99, -10.0, 179.99, 10.0), "EPSG:4326", "U", "s", lines.append)
    assert f.calls == [] and lines == []


# ---------------------------------------------------------------- the built-in fetcher

def test_file_template(tmp_path):
    (tmp_path / "3" / "2").mkdir(parents=True)
    (tmp_path / "3" / "2" / "1.jpg").write_bytes(b"abc")
    url = tmp_path.as_uri() + "/{z}/{y}/{x}.jpg"
    assert tralmet.fetch_url_tile(url, "s", 3, 1, 2) == b"abc"
    assert tralmet.fetch_url_tile(url, "s", 3, 9, 2) is None


def test_http_fetch_cache_and_no_data(tmp_path, monkeypatch):
    from _tileserver import TileServer
    cache = tmp_path / "cache"
    monkeypatch.setenv("VELMORA_TILE_CACHE", str(cache))
    (tmp_path / "t" / "5" / "7").mkdir(parents=True)
    (tmp_path / "t" / "5" / "7" / "6.jpg").write_bytes(b"tile-bytes")
    with TileServer(tmp_path / "t") as srv:
        url = srv.url
        assert tralmet.fetch_url_tile(url, "../../evil", 5, 6, 7) == b"tile-bytes"
        assert tralmet.fetch_url_tile(url, "../../evil", 5, 6, 8) is None        # 404: no data
    # the server is gone: the tile comes from the cache, kept under a hashed name only
    assert tralmet.fetch_url_tile(url, "../../evil", 5, 6, 7) == b"tile-bytes"
    files = [p for p in cache.rglob("*") if p.is_file()]
    assert len(files) == 1 and files[0].is_relative_to(cache) and "evil" not in str(files[0])
    assert not [p for p in cache.rglob("*.part")]


def test_no_server_is_an_error_within_seconds(tmp_path, monkeypatch):
    import socket
    monkeypatch.setenv("VELMORA_TILE_CACHE", str(tmp_path))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    t = time.monotonic()
    with pytest.raises(RuntimeError, match="cannot fetch"):
        tralmet.fetch_url_tile(f"http://127.0.0.1:{port}/{{z}}/{{y}}/{{x}}", "s", 1, 0, 0, attempts=2, timeout=2)
    assert time.monotonic() - t < 10
