"""Scene profile and its report lines: the profile against a NumPy/SciPy rendering of its
rule and against a flight's truth, the keys that come and go, and the notes' texts."""
import types

import numpy as np
import pytest
from scipy import ndimage, spatial

from velmora.core import _glue
from velmora.photo import lumarch as L
from velmora.photo import zandor as Z


def _record(X, C, f=1000.0, wh=(1200, 900)):
    n = len(C)
    f = np.full(n, f) if np.isscalar(f) else np.asarray(f, float)
    K = np.tile(np.eye(3), (n, 1, 1))
    K[:, 0, 0] = K[:, 1, 1] = f
    K[:, 0, 2], K[:, 1, 2] = wh[0] / 2, wh[1] / 2
    return types.SimpleNamespace(X=np.asarray(X, float), C=np.asarray(C, float), f=f, K=K,
                                 paths=[f"/nonexistent/{i}.JPG" for i in range(n)], k=None)


def _reference(fen, zr=8.0):
    X, C, f = (np.asarray(a, np.float64) for a in (fen.X, fen.C, fen.f))
    zg = np.percentile(X[:, 2], 10)
    agl = np.maximum(C[:, 2] - zg, 1.0)
    wh = L.image_sizes(fen)
    fp = np.stack([agl / f * wh[:, 0], agl / f * wh[:, 1]], 1)
    p = dict(n_images=len(C), image_px=(int(wh[0, 0]), int(wh[0, 1])),
             gsd_m=float(np.median(agl / f)), agl_m=float(np.median(agl)),
             footprint_m=(float(np.median(fp[:, 0])), float(np.median(fp[:, 1]))),
             zg_m=float(zg))
    if len(C) >= 4:
        d, _ = spatial.cKDTree(C[:, :2]).query(C[:, :2], k=4)
        b1, b3 = float(np.median(d[:, 1])), float(np.median(d[:, 3]))
        short = float(np.median(np.minimum(fp[:, 0], fp[:, 1])))
        p.update(baseline_m=b1, baseline3_m=b3, b_over_h=b3 / p["agl_m"],
                 overlap=float(np.clip(1 - b1 / max(short, 1e-6), 0, 1)))
    p["relief_m"] = float(np.percentile(X[:, 2], 99) - np.percentile(X[:, 2], 1))
    try:
        x0, y1, G, res, _ = L.build_dsm(X)
        r = int(np.round(8.0 / res))
        S = ndimage.median_filter(G, size=max(3, r | 1))
        col = np.clip(((X[:, 0] - x0) / res).astype(int), 0, G.shape[1] - 1)
        row = np.clip(((y1 - X[:, 1]) / res).astype(int), 0, G.shape[0] - 1)
        dev = X[:, 2] - S[row, col]
        p.update(dev_p99_m=float(np.percentile(dev, 99)),
                 frac_outside_zr=float(np.mean(np.abs(dev) > zr)))
    except Exception:
        pass
    try:
        p["area_ha"] = spatial.ConvexHull(X[:, :2]).volume / 1e4
    except Exception:
        p["area_ha"] = float(np.ptp(X[:, 0]) * np.ptp(X[:, 1]) / 1e4)
    return p


def _hills(n=3000, seed=1):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 120, (n, 2))
    z = 3 * np.sin(xy[:, 0] / 15) + 2 * np.cos(xy[:, 1] / 11)
    z[::40] += 14  # trees and roofs standing off the coarse surface
    return np.column_stack([xy, z])


def _grid_cams(nx, ny, dx=20.0, dy=30.0, h=80.0):
    return np.array([[i * dx, j * dy, h] for j in range(ny) for i in range(nx)], float)


def _assert_same(got, want):
    assert list(got) == list(want)
    for k, v in want.items():
        g = got[k]
        assert type(g) is type(v), k
        np.testing.assert_allclose(g, v, rtol=1e-12, atol=1e-12, err_msg=k)


def test_profile_matches_the_rule_on_a_synthetic_scene():
    fen = _record(_hills(), _grid_cams(5, 4), f=np.linspace(990, 1010, 20))
    fen.C[3, 2] = -2.0  # below the ground: counts 1 m above it
    before = _glue.service_calls()
    p = Z.scene_profile(fen)
    assert _glue.service_calls() == before
    _assert_same(p, _reference(fen))
    assert 0 < p["frac_outside_zr"] < 0.1


@pytest.mark.parametrize("cams, keys_7_10", [
    (_grid_cams(3, 1), False),
    (_grid_cams(2, 2), True),
])
def test_spacing_keys_need_four_cameras(cams, keys_7_10):
    fen = _record(_hills(), cams)
    p = Z.scene_profile(fen)
    _assert_same(p, _reference(fen))
    order = ["n_images", "image_px", "gsd_m", "agl_m", "footprint_m", "zg_m"]
    order += ["baseline_m", "baseline3_m", "b_over_h", "overlap"] if keys_7_10 else []
    assert list(p) == order + ["relief_m", "dev_p99_m", "frac_outside_zr", "area_ha"]


@pytest.mark.parametrize("cams, overlap", [
    (np.repeat(_grid_cams(2, 1), 2, axis=0), 1.0),        # pairs at one position
    (_grid_cams(2, 2, dx=500, dy=500), 0.0),               # farther apart than a footprint
])
def test_overlap_is_clipped(cams, overlap):
    p = Z.scene_profile(_record(_hills(), cams))
    assert p["overlap"] == overlap
    if overlap == 1.0:
        assert p["baseline_m"] == 0.0


def test_thin_points_drop_the_surface_keys_and_a_line_has_the_rectangle_area():
    X = np.array([[0, 0, 1.0], [10, 0, 2.0], [20, 0, 3.0]])
    p = Z.scene_profile(_record(X, _grid_cams(2, 2)))
    assert "dev_p99_m" not in p and "frac_outside_zr" not in p
    assert p["area_ha"] == 0.0
    X[:, 1] = [0, 5, 10]  # a slanted line: the bounding rectangle
    assert Z.scene_profile(_record(X, _grid_cams(2, 2)))["area_ha"] == pytest.approx(200 / 1e4)


def test_band_changes_the_share_only_and_is_strict():
    fen = _record(_hills(), _grid_cams(4, 2))
    base = Z.scene_profile(fen)
    narrow = Z.scene_profile(fen, 0.01)
    assert narrow["frac_outside_zr"] > base["frac_outside_zr"]
    assert {k: v for k, v in narrow.items() if k != "frac_outside_zr"} == \
        {k: v for k, v in base.items() if k != "frac_outside_zr"}
    _assert_same(narrow, _reference(fen, 0.01))
    # A flat scene: every deviation is 0, so a band of 0 counts nothing, and a host's ZR_M
    # is read when no band is given.
    rng = np.random.default_rng(3)
    flat = _record(np.column_stack([rng.uniform(0, 60, (500, 2)), np.zeros(500)]),
                   _grid_cams(2, 2))
    assert Z.scene_profile(flat, zr_m=0.0)["frac_outside_zr"] == 0.0
    old = Z.ZR_M
    try:
        Z.ZR_M = 0.01
        assert Z.scene_profile(fen)["frac_outside_zr"] == narrow["frac_outside_zr"]
    finally:
        Z.ZR_M = old


def test_image_sizes_are_memoised_on_the_record():
    fen = _record(_hills(500), _grid_cams(2, 2))
    Z.scene_profile(fen)
    # unreadable files: twice the principal point, kept as the record's memo
    np.testing.assert_array_equal(fen._wh, [[1200, 900]] * 4)
    fen._wh = np.array([[4000.7, 3000.2]] * 4)
    assert Z.scene_profile(fen)["image_px"] == (4000, 3000)


def test_profile_of_a_flight_against_its_truth(small_flight):
    fl = small_flight
    photos = fl.photos
    C = np.array([fl.C(p) for p in photos])
    K = np.array([fl.K(p) for p in photos])
    x0, y1, D, res = fl.true_dsm()
    # sparse points: the true surface sampled every 4 m under the flight
    xs = np.arange(C[:, 0].min(), C[:, 0].max(), 4.0)
    ys = np.arange(C[:, 1].min(), C[:, 1].max(), 4.0)
    XX, YY = np.meshgrid(xs, ys)
    rows = np.clip(((y1 - YY) / res).astype(int), 0, D.shape[0] - 1)
    cols = np.clip(((XX - x0) / res).astype(int), 0, D.shape[1] - 1)
    X = np.column_stack([XX.ravel(), YY.ravel(), D[rows, cols].ravel()])
    fen = types.SimpleNamespace(X=X, C=C, f=K[:, 0, 0].copy(), K=K,
                                paths=[str(p) for p in photos], k=None)
    p = Z.scene_profile(fen)
    _assert_same(p, _reference(fen))
    below = D[np.clip(((y1 - C[:, 1]) / res).astype(int), 0, D.shape[0] - 1),
              np.clip(((C[:, 0] - x0) / res).astype(int), 0, D.shape[1] - 1)]
    true_gsd = np.median((C[:, 2] - below) / K[:, 0, 0])
    assert p["gsd_m"] == pytest.approx(true_gsd, rel=0.10)
    assert p["image_px"] == (1200, 900)
    # the default camera at 80 m is about 10 cm/px: outside the tuned range
    lines = Z.notes(p)
    assert lines[0].startswith("Hồ sơ cảnh: 20 ảnh 1200×900 px, GSD ≈ ")
    assert any("ngoài dải 2.5–9 cm" in s for s in lines[1:])


_P = dict(n_images=412, image_px=(5472, 3648), gsd_m=0.027, agl_m=100.4,
          footprint_m=(148.5, 99.2), relief_m=14.5, area_ha=77.5)
_TAIL = (" cm của các bộ ảnh dùng để chỉnh tham số mặc định; độ chi tiết DSM và mô hình 3D "
         "chưa được kiểm trên dải này.")


def _band(share, p99, zr="8"):
    return (f"Lưu ý: {share}% điểm 3D nằm cao/thấp hơn nền cục bộ quá ±{zr} m (địa hình dốc "
            f"hoặc vật thể cao, p99 chênh {p99} m): bản đồ độ cao tự động chỉ tìm trong ±{zr} m "
            "quanh bề mặt thô nên ở những chỗ đó có thể bị cắt hoặc kém tin cậy (xem bản đồ độ "
            "tin cậy).")


def test_summary_line_with_and_without_overlap():
    assert Z.notes(dict(_P, overlap=0.784)) == [
        "Hồ sơ cảnh: 412 ảnh 5472×3648 px, GSD ≈ 2.7 cm, bay cao ≈ 100 m so với mặt đất, "
        "vệt ảnh ≈ 148×99 m, chồng lấp ≈ 78%, độ cao điểm Fennik chênh 14 m, diện tích ≈ 78 ha."]
    assert Z.notes(_P)[0].endswith("vệt ảnh ≈ 148×99 m, độ cao điểm Fennik chênh 14 m, "
                                   "diện tích ≈ 78 ha.")


@pytest.mark.parametrize("extra, warnings", [
    (dict(gsd_m=0.025), []),
    (dict(gsd_m=0.09), []),
    (dict(gsd_m=0.0904), ["Lưu ý: GSD 9.0 cm nằm ngoài dải 2.5–9" + _TAIL]),
    (dict(gsd_m=0.018), ["Lưu ý: GSD 1.8 cm nằm ngoài dải 2.5–9" + _TAIL]),
    (dict(gsd_m=float("nan")), []),
    (dict(frac_outside_zr=0.01, dev_p99_m=9.0), []),
    (dict(frac_outside_zr=None, dev_p99_m=9.0), []),
    (dict(frac_outside_zr=0.034, dev_p99_m=13.6), [_band("3.4", "+14")]),
    (dict(frac_outside_zr=0.034), [_band("3.4", "+0")]),
    (dict(gsd_m=0.1, frac_outside_zr=0.5, dev_p99_m=-0.4),
     ["Lưu ý: GSD 10.0 cm nằm ngoài dải 2.5–9" + _TAIL, _band("50.0", "-0")]),
])
def test_warnings(extra, warnings):
    assert Z.notes(dict(_P, **extra))[1:] == warnings


def test_notes_read_the_module_constants_now():
    tuned, zr = Z.TUNED, Z.ZR_M
    assert list(tuned) == ["gsd_cm", "agl_m", "relief_m"]
    assert tuned["gsd_cm"] == (2.5, 9.0) and tuned["relief_m"] == (8.0, 125.0)
    try:
        Z.TUNED = dict(tuned, gsd_cm=(1.0, 2.0))
        Z.ZR_M = 5.5
        lines = Z.notes(dict(_P, frac_outside_zr=0.02, dev_p99_m=3.0))
        assert lines[1] == "Lưu ý: GSD 2.7 cm nằm ngoài dải 1–2" + _TAIL
        assert lines[2] == _band("2.0", "+3", zr="5.5")
        Z.TUNED = dict(tuned, gsd_cm=(1.0, 2.0, 3.0))
        with pytest.raises(ValueError, match="too many values to unpack"):
            Z.notes(_P)
    finally:
        Z.TUNED, Z.ZR_M = tuned, zr
    with pytest.raises(KeyError, match="area_ha"):
        Z.notes({k: v for k, v in _P.items() if k != "area_ha"})
