"""Ground footprint, nadir test and ray angle: worked values and edge cases."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from velmora.core import footprint as fp

DOWN = np.diag([1.0, -1.0, -1.0])  # image right = +x, image down = -y, looking down
CAM = (1000.0, 1000.0, 500.0, 400.0, 1000.0, 800.0)  # fx, fy, cx, cy, w, h


def tilt_y(theta):
    """Straight down, then turned by theta about the camera's own y axis."""
    c, s = math.cos(theta), math.sin(theta)
    return DOWN @ np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def test_constants_and_environment():
    assert (fp.TRUE_FOOTPRINT, fp.FAR_RANGE, fp.EDGE_SAMPLES) == (True, 4.0, 8)
    assert type(fp.FAR_RANGE) is float and type(fp.EDGE_SAMPLES) is int
    code = "import sys; from velmora.core import footprint as f; " \
           "print(f.TRUE_FOOTPRINT, 'shapely' in sys.modules)"
    for value, want in [(None, "True"), ("1", "True"), ("false", "True"), ("", "True"),
                        ("0", "False")]:
        env = dict(os.environ)
        env.pop("VELMORA_TRUE_FOOTPRINT", None)
        if value is not None:
            env["VELMORA_TRUE_FOOTPRINT"] = value
        out = subprocess.run([sys.executable, "-c", code], env=env, cwd="/",
                             capture_output=True, text=True, check=True).stdout.split()
        assert out == [want, "False"], value  # Shapely is not loaded at import


def test_rays_order():
    r1 = fp._rays(DOWN, *CAM, n=1)
    corners = np.array([[0, 0], [1000, 0], [1000, 800], [0, 800]], float)
    d = np.c_[(corners[:, 0] - 500) / 1000, (corners[:, 1] - 400) / 1000, np.ones(4)] @ DOWN.T
    np.testing.assert_allclose(r1, d / np.linalg.norm(d, axis=1, keepdims=True), atol=1e-15)
    r2 = fp._rays(DOWN, *CAM, 2)
    assert r2.shape == (8, 3)
    np.testing.assert_allclose(r2[::2], r1, atol=1e-15)  # corners, then edge midpoints
    mid = np.array([(500 - 500) / 1000, (0 - 400) / 1000, 1]) @ DOWN.T
    np.testing.assert_allclose(r2[1], mid / np.linalg.norm(mid), atol=1e-15)
    r8 = fp._rays(DOWN, *CAM)
    assert r8.shape == (32, 3) and r8.dtype == np.float64
    np.testing.assert_allclose(np.linalg.norm(r8, axis=1), 1.0)


@pytest.mark.parametrize("args,want", [
    ((100, 4000, 0.05), math.sqrt(20000)),
    ((100, 4000), 400.0),
    ((100, 4000, 0.0), 400.0),
    ((100, 4000, -1.0), 400.0),
    ((100, 4000, None, 2.0), 200.0),
    ((100, 4000, 10.0), 400.0),
])
def test_slant_limit(args, want):
    assert fp.slant_limit(*args) == pytest.approx(want, rel=1e-15)


def test_slant_limit_domain_error():
    with pytest.raises(ValueError):
        fp.slant_limit(-100, 4000, 0.05)


def test_ground_points_nadir_camera():
    pts = fp.ground_points(DOWN, (0, 0, 100), *CAM, 0)
    assert pts.shape == (32, 2)
    np.testing.assert_allclose(pts[0], [-50, 40], atol=1e-9)
    np.testing.assert_allclose(pts[16], [50, -40], atol=1e-9)
    # All on the plane: the ground positions are the pinhole projection of the frame.
    r = fp._rays(DOWN, *CAM)
    np.testing.assert_allclose(pts, r[:, :2] * (100 / -r[:, 2:3]), atol=1e-9)
    for z in (100, 150):
        assert fp.ground_points(DOWN, (0, 0, 100), *CAM, z) is None
        assert fp.polygon(DOWN, (0, 0, 100), *CAM, z) is None
    # The default range stays the load-time value after the attribute changes.
    fp.FAR_RANGE = 2.0
    try:
        far_cam = tilt_y(math.radians(70))
        a = fp.ground_points(far_cam, (0, 0, 100), *CAM, 0)
        np.testing.assert_array_equal(a, fp.ground_points(far_cam, (0, 0, 100), *CAM, 0, 4.0))
    finally:
        fp.FAR_RANGE = 4.0


def test_ground_points_slant_cap():
    # Tilted 80 degrees: the far rays climb or meet the ground beyond 4 H and stop there.
    R = tilt_y(math.radians(80))
    C = np.array([10.0, -5.0, 100.0])
    pts = fp.ground_points(R, C, *CAM, 0)
    r = fp._rays(R, *CAM)
    s = np.where(r[:, 2] < -1e-9, 100 / np.where(r[:, 2] < 0, -r[:, 2], 1), np.inf)
    s = np.minimum(s, 400.0)
    np.testing.assert_allclose(pts, C[:2] + r[:, :2] * s[:, None], atol=1e-9)
    assert (s == 400).any() and (r[:, 2] >= 0).any()
    # A ground-resolution cap of sqrt(max_gsd * (fx + fy)/2 * H).
    capped = fp.ground_points(R, C, 3000, 5000, 500, 400, 1000, 800, 0, max_gsd=0.05)
    ref = fp.ground_points(R, C, 4000, 4000, 500, 400, 1000, 800, 0, max_gsd=0.05)
    dist = np.hypot(*(capped - C[:2]).T)
    assert dist.max() <= math.sqrt(0.05 * 4000 * 100) + 1e-9
    assert np.isfinite(capped).all() and capped.shape == ref.shape


def test_horizontal_rays_stop_at_the_limit():
    # A camera looking at the horizon: its middle row is horizontal (d_z = 0).
    R = np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]])  # right=x, down=-z, view=+y
    pts = fp.ground_points(R, (0, 0, 50), *CAM, 0, far=3.0)
    r = fp._rays(R, *CAM)
    flat = np.abs(r[:, 2]) < 1e-12
    assert flat.any()
    np.testing.assert_allclose(np.hypot(*pts[flat].T) / np.hypot(*r[flat, :2].T), 150.0)


def test_polygon():
    p = fp.polygon(DOWN, (0, 0, 100), *CAM, 0)
    assert p.geom_type == "Polygon" and p.is_valid
    assert p.area == pytest.approx(100 * 80)
    # A reflected frame (fx < 0) still gives a valid polygon of the same area.
    q = fp.polygon(DOWN, (0, 0, 100), -1000, 1000, 500, 400, 1000, 800, 0)
    assert q.is_valid and q.area == pytest.approx(8000)
    # A frame of zero height has no area.
    assert fp.polygon(DOWN, (0, 0, 100), 1000, 1000, 500, 0, 1000, 0, 0) is None


def test_polygon_repairs_a_self_crossing_outline():
    # Rcw is not checked to be a rotation; this one folds the ring over itself, partly
    # through rays stopped at the slant limit.
    from shapely.geometry import Polygon
    R = [[-1.27, -0.62, 0.04], [-2.33, -0.22, -1.25], [-0.73, -0.54, -0.32]]
    pts = fp.ground_points(R, (0, 0, 100), *CAM, 0)
    raw = Polygon(pts)
    assert not raw.is_valid
    p = fp.polygon(R, (0, 0, 100), *CAM, 0)
    assert p.is_valid and p.area == pytest.approx(raw.buffer(0).area) and p.area > 0


def test_bbox():
    box = fp.bbox(DOWN, (0, 0, 100), *CAM, 0, 50)
    assert box == pytest.approx((-50, 50, -40, 40))
    assert all(type(v) is float for v in box)
    assert fp.bbox(DOWN, (0, 0, 100), *CAM, 0, 50, pad=5) == pytest.approx((-55, 55, -45, 45))
    # zhi above the camera: the upper plane is 1 m below it.
    box = fp.bbox(DOWN, (0, 0, 100), *CAM, 0, 500)
    assert box == pytest.approx((-50, 50, -40, 40))
    # Camera below zlo: only the plane C_z - 1 counts.
    box = fp.bbox(DOWN, (3, 4, 100), *CAM, 200, 300, pad=1.0)
    assert box == pytest.approx((3 - 0.5 - 1, 3 + 0.5 + 1, 4 - 0.4 - 1, 4 + 0.4 + 1))
    # Over a tilted camera the box covers both planes.
    R = tilt_y(math.radians(30))
    lo = fp.ground_points(R, (0, 0, 100), *CAM, 0)
    hi = fp.ground_points(R, (0, 0, 100), *CAM, 60)
    allp = np.r_[lo, hi]
    assert fp.bbox(R, (0, 0, 100), *CAM, 0, 60) == pytest.approx(
        (allp[:, 0].min(), allp[:, 0].max(), allp[:, 1].min(), allp[:, 1].max()))


@pytest.mark.parametrize("R,cam,want", [
    (DOWN, CAM, True),
    (DOWN, (1000, 1000, -10, 400, 1000, 800), False),
    (DOWN, (1000, 1000, 1010, 400, 1000, 800), False),
    (DOWN, (1000, 1000, 0, 0, 1000, 800), True),           # on the corner
    (DOWN, (1000, 1000, 1000, 800, 1000, 800), True),      # on the far corner
    (np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]]), CAM, False),  # horizontal view
    (np.diag([1.0, 1, 1]), CAM, False),                     # looking up
    (tilt_y(math.atan(0.5) - 1e-6), (1000, 1000, 500, 400, 1000, 800), True),
    (tilt_y(math.atan(0.5) + 1e-6), (1000, 1000, 500, 400, 1000, 800), False),
])
def test_sees_nadir(R, cam, want):
    assert fp.sees_nadir(R, *cam) is want


def test_sees_nadir_threshold():
    # dc_z exactly 1e-9 is not in front of the camera.
    R = np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]])
    R = R.copy()
    R[2, 2] = -1e-9
    R[2, 1] = 0.0
    assert fp.sees_nadir(R, *CAM) is False
    R[2, 2] = -2e-9
    assert fp.sees_nadir(R, 1e12, 1e12, 5e20, 5e20, 1e21, 1e21) is True


@pytest.mark.parametrize("Ca,Cb,P,want", [
    ((0, 0, 100), (100, 0, 100), (0, 0, 0), 45.0),
    ((0, 0, 0), (5, 5, 5), (0, 0, 0), 90.0),
    ((3, 3, 3), (3, 3, 3), (0, 0, 0), 0.0),
    ((0, 0, 0), (2, 0, 0), (1, 0, 0), 180.0),
    ((0, 0, math.nan), (1, 0, 0), (0, 0, 0), 0.0),
])
def test_ray_angle_deg(Ca, Cb, P, want):
    got = fp.ray_angle_deg(Ca, Cb, P)
    assert type(got) is float and got == pytest.approx(want, abs=1e-9)
    assert fp.ray_angle_deg(Ca=Ca, Cb=Cb, P=np.array(P)) == got


def test_argument_errors():
    with pytest.raises(TypeError):
        fp.sees_nadir(DOWN, 1, 2, 3)
    with pytest.raises(TypeError):
        fp.slant_limit(1, 2, bogus=3)
    with pytest.raises(ValueError):
        fp.ground_points(np.eye(2), (0, 0, 1), *CAM, 0)
