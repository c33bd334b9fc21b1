"""compute_features on JPEGs of bright squares whose centres are known."""
import os
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _jpeg  # noqa: E402

from velmora.photo import brasken as b  # noqa: E402

LENS = (900.0, 905.0, 6.0, -4.0, -0.06, 0.01, 0.0008, -0.0005, 0.002)
# A survey lens of 72 degrees with strong barrel distortion (the synthetic flights'):
# the image corners need many more than OpenCV's five default undistortion steps.
WIDE = (704.7, 704.7, 6.3, -4.2, -0.112, 0.0149, -0.00031, 0.00018, -0.0271)


def squares(w, h, step=64, side=16, at=24):
    """Grey image with bright 16-pixel squares; their centres in pixel coordinates."""
    img = np.full((h, w), 60, np.uint8)
    centres = []
    for y in range(at, h - side - 8, step):
        for x in range(at, w - side - 8, step):
            img[y:y + side, x:x + side] = 220
            centres.append((x + side / 2 - 0.5, y + side / 2 - 0.5))
    return img, np.array(centres)


def photo(tmp_path, img, name="p.jpg", dewarp=None, w=None):
    p = tmp_path / name
    p.write_bytes(_jpeg.encode_grey(img))
    m = b.Meta()
    m.path, m.w, m.h, m.dewarp = str(p), w or img.shape[1], img.shape[0], dewarp
    return m


@pytest.fixture
def feature_side():
    old = b.FEATURE_SIDE
    yield
    b.FEATURE_SIDE = old


def nearest(a, b_):
    return np.sqrt(((a[:, None, :] - b_[None, :, :]) ** 2).sum(-1)).min(axis=1)


# (width, height, FEATURE_SIDE, factor applied to the decoded positions, tolerance px)
CASES = [
    (1024, 768, 1600, 1.0, 0.3),        # half-size decode, no shrink
    (1024, 768, 512, 1.0, 0.3),         # long side equals FEATURE_SIDE: no resize
    (1024, 768, 200, 1.0, 2.0),         # area shrink to 200 x 150
    # Odd width: the decoder rounds 1001 / 2 up to 501 and positions scale by 1001 / 501.
    (1001, 751, 1600, 2 * 501 / 1001, 0.3),
]


@pytest.mark.parametrize("w,h,side,factor,tol", CASES)
def test_positions_in_full_resolution(tmp_path, feature_side, w, h, side, factor, tol):
    img, centres = squares(w, h)
    m = photo(tmp_path, img)
    b.FEATURE_SIDE = side
    pts, des, mean = b.compute_features(m, None)
    assert pts.dtype == np.float32 and pts.shape[1] == 2
    assert des.dtype == np.float32 and des.shape == (len(pts), 128)
    assert type(mean) is float
    work = img[::2, ::2] if side >= 512 else None
    if work is not None:
        assert mean == pytest.approx(work.mean(), abs=1e-9)
    # Every square is found where it is in the full-resolution frame.
    assert nearest(centres, pts * factor).max() < tol
    assert pts[:, 0].min() >= 0 and pts[:, 0].max() < w and pts[:, 1].max() < h


def test_feature_side_read_at_call(tmp_path, feature_side):
    img, _ = squares(1024, 768)
    m = photo(tmp_path, img)
    n_full = len(b.compute_features(m, None)[0])
    b.FEATURE_SIDE = 200
    n_small = len(b.compute_features(m, None)[0])
    assert n_small < n_full


@pytest.mark.parametrize("dewarp", [LENS, WIDE], ids=["mild", "wide"])
def test_undistorted_positions(tmp_path, dewarp):
    img, _ = squares(1024, 768)
    plain = photo(tmp_path, img)
    lens = photo(tmp_path, img, dewarp=dewarp)
    p0, d0, _ = b.compute_features(plain, None)
    p1, d1, _ = b.compute_features(lens, None)
    np.testing.assert_array_equal(d0, d1)  # same detections, in the same order
    # Distorting the returned positions again gives the detected ones back.
    K = b.cam_matrix(lens)
    k1, k2, q1, q2, k3 = dewarp[4:]
    x = (p1[:, 0].astype(np.float64) - K[0, 2]) / K[0, 0]
    y = (p1[:, 1].astype(np.float64) - K[1, 2]) / K[1, 1]
    r2 = x * x + y * y
    rad = 1 + k1 * r2 + k2 * r2 ** 2 + k3 * r2 ** 3
    xd = x * rad + 2 * q1 * x * y + q2 * (r2 + 2 * x * x)
    yd = y * rad + q1 * (r2 + 2 * y * y) + 2 * q2 * x * y
    back = np.c_[K[0, 0] * xd + K[0, 2], K[1, 1] * yd + K[1, 2]]
    np.testing.assert_allclose(back, p0, atol=2e-3)
    # Far from the principal point the lens moves points by pixels; near it, hardly.
    shift = np.hypot(*(p1 - p0).T)
    rc = np.hypot(p0[:, 0] - K[0, 2], p0[:, 1] - K[1, 2])
    assert (rc < 100).any() and (rc > 500).any()
    assert shift[rc > 500].min() > 1.0 and shift[rc < 100].max() < (0.15 if dewarp is LENS else 0.3)


def test_nothing_usable(tmp_path):
    flat = photo(tmp_path, np.full((96, 128), 77, np.uint8), "flat.jpg")
    assert b.compute_features(flat, None) == (None, None, 77.0)
    missing = photo(tmp_path, np.full((96, 128), 77, np.uint8), "gone.jpg")
    os.remove(missing.path)
    assert b.compute_features(missing, None) == (None, None, 0.0)
    junk = photo(tmp_path, np.full((96, 128), 77, np.uint8), "junk.jpg")
    with open(junk.path, "wb") as f:
        f.write(b"not an image at all")
    assert b.compute_features(m=junk, sift=None) == (None, None, 0.0)


def test_detector_cap(tmp_path):
    # Random block levels, so that keypoint strengths do not tie.
    levels = np.random.default_rng(5).integers(0, 256, (48, 64))
    m = photo(tmp_path, np.kron(levels, np.ones((16, 16))).astype(np.uint8))

    class Detector:
        nfeatures = 40

    n_int = len(b.compute_features(m, 30)[0])
    n_obj = len(b.compute_features(m, Detector())[0])
    assert 20 <= n_int <= 34 and 20 <= n_obj <= 44
    # A cap under 20 keypoints leaves too few to use.
    assert b.compute_features(m, 10)[:2] == (None, None)
    with pytest.raises(TypeError):
        b.compute_features(m, "sift")


def test_threads_give_the_serial_result(tmp_path):
    ms = [photo(tmp_path, squares(640 + 64 * i, 480)[0], "t%d.jpg" % i) for i in range(4)]
    serial = [b.compute_features(m, None) for m in ms]
    got = [None] * 8

    def work(i):
        got[i] = b.compute_features(ms[i % 4], None)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in enumerate(got):
        np.testing.assert_array_equal(r[0], serial[i % 4][0])
        np.testing.assert_array_equal(r[1], serial[i % 4][1])


def test_exif_orientation_is_applied(tmp_path):
    # Stored 640 x 480 with orientation 6: decoded (and so w, h and the positions) is
    # the frame turned a quarter clockwise, 480 x 640.
    img, centres = squares(640, 480, step=72)
    tiff = _jpeg.exif_tiff({274: (3, [6])})
    p = tmp_path / "rot.jpg"
    p.write_bytes(_jpeg.encode_grey(img, segments=[_jpeg.app1_exif(tiff)]))
    m = b.Meta()
    m.path, m.w, m.h, m.dewarp = str(p), 480, 640, None
    pts, _, _ = b.compute_features(m, None)
    turned = np.c_[479 - centres[:, 1], centres[:, 0]]
    assert nearest(turned, pts).max() < 1.5
    assert nearest(np.c_[centres[:, 1], 639 - centres[:, 0]], pts).max() > 20  # not 8
    assert pts[:, 0].max() < 480 and pts[:, 1].max() < 640
