"""The object mode's working views and source choice as the host calls them: decoding at a
working size, the views' cameras and grey images, and the angle ranking of source views, on
small photographs written here and on a few photos of simflight's object scene."""
import math
from types import SimpleNamespace

import numpy as np
import pytest

from velmora.dense import sorvil, tolvane
from velmora.photo import lumarch


def write_ppm(path, rgb):
    """A binary PPM of an (h, w, 3) uint8 RGB array: read back exactly by any decoder."""
    h, w, _ = rgb.shape
    path.write_bytes(b"P6\n%d %d\n255\n" % (w, h) + np.ascontiguousarray(rgb, np.uint8).tobytes())
    return str(path)


def record(paths, wh, f=300.0, cx=None, cy=None, k=None, C=None):
    n = len(paths)
    wh = np.array(wh, float).reshape(n, 2)
    K = np.zeros((n, 3, 3))
    for i in range(n):
        K[i] = [[f, 0, wh[i, 0] / 2 if cx is None else cx], [0, f, wh[i, 1] / 2 if cy is None else cy],
                [0, 0, 1]]
    if C is None:
        C = np.array([[60.0 * math.cos(a), 60.0 * math.sin(a), 10.0] for a in np.linspace(0, 1, n)])
    R = np.repeat(np.eye(3)[None], n, 0)
    return SimpleNamespace(paths=list(paths), _wh=wh, f=np.full(n, f), K=K, R=R, C=np.asarray(C, float),
                           k=k, X=np.zeros((20, 3)))


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    """Three 400 x 300 photographs: a random texture, stripes one pixel wide, a flat grey."""
    d = tmp_path_factory.mktemp("views")
    rng = np.random.default_rng(5)
    tex = rng.integers(0, 256, (300, 400, 3), dtype=np.uint8)
    stripes = np.zeros((300, 400, 3), np.uint8)
    stripes[:, 1::4] = stripes[:, 2::4] = 255  # columns 4k+1, 4k+2 bright
    flat = np.full((300, 400, 3), 97, np.uint8)
    return [write_ppm(d / "tex.ppm", tex), write_ppm(d / "stripes.ppm", stripes),
            write_ppm(d / "flat.ppm", flat)], tex


# ---------------------------------------------------------------- decode, make_views


@pytest.mark.parametrize("long_side, size, s", [
    (160, (160, 120), 0.4),
    (400, (400, 300), 1.0),     # the long side itself: full size
    (1000, (400, 300), 1.0),    # never enlarged
])
def test_view_sizes_and_scaled_camera(photos, long_side, size, s):
    paths, tex = photos
    rec = record(paths, [(400, 300)] * 3, f=321.0, cx=190.0, cy=160.0)
    rec.R[0] = np.array([[0, 0, 1], [1, 0, 0], [0, 1, 0]], float)
    views = tolvane.make_views(rec, [0], long_side)
    v = views[0]
    assert isinstance(v, sorvil.View) and v.i == 0
    assert (v.w, v.h) == size and v.bgr.shape == (size[1], size[0], 3) and v.bgr.dtype == np.uint8
    assert v.gray.shape == (size[1], size[0]) and v.gray.dtype == np.int16
    assert v.fx == v.fy == pytest.approx(s * 321.0, rel=1e-12)
    assert (v.cx, v.cy) == (pytest.approx(s * 190.0), pytest.approx(s * 160.0))  # no half-pixel shift
    assert v.Rcw.dtype == np.float64 and np.array_equal(v.Rcw, rec.R[0])
    assert v.C.dtype == np.float64 and np.array_equal(v.C, rec.C[0])
    for unset in ("tex_mask", "guide", "obl"):
        with pytest.raises(AttributeError):
            getattr(v, unset)
    if s == 1.0:
        assert np.array_equal(v.bgr, tex[:, :, ::-1])  # the file itself, BGR


def test_scale_comes_from_the_stored_width(photos):
    """s = decoded width / _wh width on both axes: a record saying 800 x 500 halves the camera
    of the 400 x 300 file (the height ratio is never formed)."""
    paths, _ = photos
    rec = record(paths[:1], [(800, 500)], f=500.0, cx=410.0, cy=260.0)
    v = tolvane.make_views(rec, [0], 2000)[0]
    assert (v.w, v.h) == (400, 300)
    assert (v.fx, v.fy, v.cx, v.cy) == (250.0, 250.0, 205.0, 130.0)


def test_decode_shrinks_by_area_averaging(photos):
    paths, tex = photos
    rec = record(paths, [(400, 300)] * 3)
    img = tolvane.decode(rec, 1, 100)  # a quarter: every 4 x 4 block averaged
    assert img.shape == (75, 100, 3)
    assert np.abs(img.astype(int) - 127.5).max() <= 1  # bilinear sampling would give 255
    q = tolvane.decode(rec, 0, 100).astype(float)
    ref = tex[:, :, ::-1].reshape(75, 4, 100, 4, 3).mean(axis=(1, 3))
    assert np.abs(q - ref).max() <= 1


@pytest.mark.parametrize("k", [None, [0.0, 0.0], np.array([0.0, 0.0])])
def test_no_distortion_keeps_the_resized_decode(photos, k):
    paths, _ = photos
    plain = tolvane.decode(record(paths, [(400, 300)] * 3), 0, 200)
    got = tolvane.decode(record(paths, [(400, 300)] * 3, k=k), 0, 200)
    assert np.array_equal(got, plain)


def test_distortion_removed_by_lumarchs_undistortion(photos):
    paths, _ = photos
    rec = record(paths, [(400, 300)] * 3, f=300.0, cx=205.0, cy=148.0, k=[-0.2, 0.05])
    plain = tolvane.decode(record(paths, [(400, 300)] * 3), 0, 200)
    got = tolvane.decode(rec, 0, 200)
    assert not np.array_equal(got, plain)
    assert np.array_equal(got, lumarch.radial_undistort(plain, rec, 0))
    # the views hold that very image
    assert np.array_equal(tolvane.make_views(rec, [0], 200)[0].bgr, got)


def test_grey_is_sorvils_working_grey(photos):
    paths, _ = photos
    rec = record(paths, [(400, 300)] * 3)
    ours = tolvane.make_views(rec, [0, 1, 2], 400)
    theirs = sorvil.load_views(rec, [0, 1, 2], 1e-6)
    for i in range(3):
        assert theirs[i].w == 400
        assert np.array_equal(ours[i].gray, theirs[i].gray)
    assert not ours[2].gray.any()  # a flat photograph: the divisor is 4, every value 0
    assert np.abs(ours[1].gray.astype(int)).max() <= 32640


def test_unreadable_missing_and_repeated_indices(photos, tmp_path):
    paths, _ = photos
    bad = tmp_path / "bad.jpg"
    bad.write_bytes(b"not an image")
    rec = record([paths[0], str(tmp_path / "missing.jpg"), str(bad), paths[2]], [(400, 300)] * 4)
    assert tolvane.decode(rec, 1, 200) is None and tolvane.decode(rec, 2, 200) is None
    views = tolvane.make_views(rec, iter([3, 1, 0, 2, 3]), 200)
    assert list(views) == [3, 0]
    assert views[3].i == 3 and views[0].w == 200
    with pytest.raises(IndexError):
        tolvane.make_views(rec, [4], 200)
    with pytest.raises(IndexError):
        tolvane.decode(rec, 7, 200)


def test_arguments_by_keyword(photos):
    paths, _ = photos
    rec = record(paths, [(400, 300)] * 3)
    assert tolvane.decode(fennik=rec, i=0, long_side=80).shape == (60, 80, 3)
    assert list(tolvane.make_views(fennik=rec, indices=[2], long_side=80)) == [2]


# ---------------------------------------------------------------- pick_sources


def ring(angles, keys=None, ref=0):
    """Views whose centres lie `angles` degrees (seen from the origin) from the reference's."""
    keys = list(range(1, len(angles) + 1)) if keys is None else keys
    views = {ref: SimpleNamespace(C=np.array([60.0, 0.0, 0.0]))}
    for k, a in zip(keys, angles):
        r = math.radians(a)
        views[k] = SimpleNamespace(C=np.array([45.0 * math.cos(r), 0.0, 45.0 * math.sin(r)]))
    return views


def angle_of(views, ref, j):
    c0 = views[ref].C / np.linalg.norm(views[ref].C)
    u = views[j].C / np.linalg.norm(views[j].C)
    return float(np.degrees(np.arccos(np.clip(c0 @ u, -1, 1))))


@pytest.mark.parametrize("angles, keys, want", [
    ([], [], []),
    ([50, 10, 17, 20, 30], [5, 8, 1, 2, 12], [1, 2, 8, 12]),   # 50 beyond the window
    ([1, 3, 50, 60], [1, 2, 3, 4], [2, 3, 4]),                  # empty window: by angle, 1 dropped
    ([60, 30, 3], [1, 2, 3], [3, 2, 1]),                        # one in the window: by angle
    ([20, 16], [7, 3], [3, 7]),                                 # equal keys: smaller index first
])
def test_window_then_fallback(angles, keys, want):
    assert tolvane.pick_sources(ring(angles, keys), 0) == want


def test_count_and_order_of_a_full_window():
    angles = [5, 7.5, 9, 11.2, 13.9, 15.3, 21.1, 24.4, 27.6, 33, 39.5, 44]
    views = ring(angles, list(range(20, 8, -1)))
    by_key = sorted(zip((abs(a - 18) for a in angles), range(20, 8, -1)))
    assert tolvane.pick_sources(views, 0) == [k for _, k in by_key[:8]]
    assert tolvane.pick_sources(views, 0, 50) == [k for _, k in by_key]
    assert tolvane.pick_sources(views, 0, n_src=0) == []
    # any key may be the reference, which is never among its own sources
    got = tolvane.pick_sources(views, 20, 50)
    assert 20 not in got and 0 in got


def test_window_bounds_are_inclusive():
    views = ring([4.0, 45.0, 10.0])
    lo, hi = angle_of(views, 0, 1), angle_of(views, 0, 2)
    assert tolvane.pick_sources(views, 0, 8, lo, hi) == [3, 1, 2]
    assert tolvane.pick_sources(views, 0, 8, math.nextafter(lo, 99), hi) == [3, 2]
    assert tolvane.pick_sources(views, 0, 8, lo, math.nextafter(hi, 0)) == [3, 1]


def test_cameras_at_the_centre_and_a_missing_reference():
    views = ring([10, 20, 30])
    views[9] = SimpleNamespace(C=np.zeros(3))
    assert 9 not in tolvane.pick_sources(views, 0, 20)
    assert tolvane.pick_sources(views, 9) == []
    with pytest.raises(KeyError):
        tolvane.pick_sources(views, 42)


def test_source_count_default_bound_at_load():
    views = ring([10 + 2 * j for j in range(12)])
    old = tolvane.N_SRC
    try:
        tolvane.N_SRC = 2
        assert len(tolvane.pick_sources(views, 0)) == 8
    finally:
        tolvane.N_SRC = old


def test_sources_of_real_views(photos):
    paths, _ = photos
    C = [[60, 0, 0], [60 * math.cos(0.3), 60 * math.sin(0.3), 0], [0, 60, 0]]
    rec = record(paths, [(400, 300)] * 3, C=C)
    views = tolvane.make_views(rec, [0, 1, 2], 80)
    assert tolvane.pick_sources(views, 0) == [1, 2]  # 17.2 degrees alone in the window
    assert tolvane.pick_sources(views, 2, 1) == [1]


def test_decode_ignores_the_exif_orientation(simflight_factory):
    """Portrait shots stored as landscape pixels with orientation 6 decode in their stored
    geometry, the one their cameras describe."""
    fl = simflight_factory(object=True, photos=0, object_rings="30:3", width=160, height=120,
                           object_rotate=True)
    e = fl.object["photos"][0]
    assert e["orientation"] == 6
    rec = record([str(p) for p in fl.object_photos], [(160, 120)] * 3)
    img = tolvane.decode(rec, 0, 1600)
    assert img.shape == (120, 160, 3)
    stored = fl.object_image(0)[:, :, ::-1].astype(int)
    assert np.abs(img.astype(int) - stored).mean() < 1.0
