"""read_meta, the camera model and features on a synthetic flight with known truth.

Runs only where the flight generator `simflight` is installed beside the interpreter.
"""
import os
import shutil
import sys

import numpy as np
import pytest

from velmora.photo import brasken as b

SIMFLIGHT = shutil.which("simflight", path=os.path.dirname(sys.executable))
pytestmark = pytest.mark.skipif(SIMFLIGHT is None, reason="simflight is not installed")


def pick(d, *names):
    for n in names:
        if isinstance(d, dict) and n in d:
            return d[n]
    pytest.skip("truth.json has no field among %s" % (names,))


@pytest.fixture(scope="module")
def flight(simflight_factory):
    f = simflight_factory(photos=4, seed=3)
    return f.dir, f.truth, f.truth["photos"]


def test_meta_matches_truth(flight):
    pyproj = pytest.importorskip("pyproj")
    out, truth, photos = flight
    epsg = pick(truth, "epsg", "EPSG", "epsg_code")
    to_utm = pyproj.Transformer.from_crs(4326, int(epsg), always_xy=True)
    for p in photos:
        path = out / pick(p, "file", "name", "path")
        m = b.read_meta(path)
        assert m is not None, path
        assert (m.w, m.h) == (p["w"], p["h"])
        C_utm = np.asarray(pick(p, "C_utm", "C_world", "utm"), float)
        e, n = to_utm.transform(m.lon, m.lat)
        tol = 6 * m.pos_sigma + 0.05
        assert np.hypot(e - C_utm[0], n - C_utm[1]) < tol, path
        K = np.asarray(pick(p, "K"), float)
        dist = np.asarray(pick(p, "dist", "distortion", "k"), float)
        if m.dewarp is not None:
            np.testing.assert_allclose(b.cam_matrix(m), K, rtol=1e-6, atol=1e-6)
            np.testing.assert_allclose(b.dist_coeffs(m), dist, rtol=1e-6, atol=1e-9)
        else:
            assert m.f == pytest.approx(K[0, 0], rel=0.05)


def test_features_on_flight_photos(flight):
    out, _, photos = flight
    m = b.read_meta(out / pick(photos[0], "file", "name", "path"))
    pts, des, mean = b.compute_features(m, None)
    assert pts is not None and len(pts) > 200 and des.shape == (len(pts), 128)
    assert 0 < mean < 255
    assert (pts[:, 0] > -0.05 * m.w).all() and (pts[:, 0] < 1.05 * m.w).all()
