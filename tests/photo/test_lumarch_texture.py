"""Texture and brightness map of a DSM from straight-down photographs."""
import numpy as np
import pytest

from velmora.photo import lumarch as L


def write_ppm(path, img):
    h, w = img.shape[:2]
    path.write_bytes(b"P6\n%d %d\n255\n" % (w, h) + img[:, :, ::-1].tobytes())  # BGR in, RGB on disk


def record(paths, C, f=200.0, w=200, h=160):
    rec = L.Fennik()
    n = len(paths)
    rec.paths = [str(p) for p in paths]
    rec.C = np.asarray(C, float)
    rec.R = np.tile(np.diag([1.0, -1.0, -1.0]), (n, 1, 1))   # x east, y south, looking down
    rec.f = np.full(n, f)
    rec.K = np.tile(np.array([[f, 0, w / 2], [0, f, h / 2], [0, 0, 1.0]]), (n, 1, 1))
    rec.X = np.c_[np.zeros(10), np.zeros(10), np.zeros(10)]
    return rec


def test_uniform_and_coloured_photographs(tmp_path):
    img = np.zeros((160, 200, 3), np.uint8)
    img[:] = (255, 0, 0)               # blue only: brightness 255, no texture
    a = tmp_path / "a.ppm"; write_ppm(a, img)
    b = tmp_path / "b.ppm"; write_ppm(b, np.full((160, 200, 3), 40, np.uint8))
    rec = record([a, b], [[0, 0, 100.0], [0, 0, 100.0]])
    Z = np.zeros((120, 120), np.float32)
    Z[0, 0] = np.nan
    dsm = (-60.0, 60.0, Z, 1.0, np.ones(Z.shape, np.uint8))
    tex, bright = L.texture_map(rec, dsm, progress=lambda s: 1 / 0)
    seen = np.isfinite(tex)
    assert np.array_equal(seen, np.isfinite(bright)) and not seen[0, 0]
    # The frame is 100 by 80 m on the ground; its central 94 % is seen.
    assert seen[60, 60] and not seen[60, 5] and not seen[5, 60]
    assert np.allclose(tex[seen], 0, atol=1e-3)
    assert np.all(bright[seen] == 255.0)           # equal tangents: the first photograph keeps


def test_the_most_vertical_view_wins_and_unreadable_photographs_are_skipped(tmp_path):
    rng = np.random.default_rng(0)
    noisy = rng.integers(0, 256, (160, 200, 3)).astype(np.uint8)
    a = tmp_path / "a.ppm"; write_ppm(a, noisy)
    b = tmp_path / "b.ppm"; write_ppm(b, np.full((160, 200, 3), 90, np.uint8))
    rec = record([tmp_path / "gone.ppm", a, b], [[0, 0, 100.0], [-20, 0, 100.0], [20, 0, 100.0]])
    Z = np.zeros((60, 100), np.float32)
    dsm = (-50.0, 30.0, Z, 1.0, np.ones(Z.shape, np.uint8))
    tex, bright = L.texture_map(rec, dsm)
    assert tex[30, 25] > 5.0 and bright[30, 25] > 90          # under camera a
    assert tex[30, 75] < 1e-3 and bright[30, 75] == 90.0      # under camera b
