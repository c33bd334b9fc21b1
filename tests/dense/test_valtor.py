"""velmora.dense.valtor: the splatting accumulator, grid sizing, gap filling, the median
window and the DSM from depth maps on small exact scenes."""
import os
import subprocess
import sys

import numpy as np
import pytest

from velmora.dense import sorvil as S
from velmora.dense import valtor as V
from velmora.photo import lumarch


def test_constants_and_environment(tmp_path):
    names = [n for n in vars(V) if n.isupper()]
    assert names == ["CELL_MIN_M", "CELL_PER_DEPTH", "MAX_CELLS", "MAX_SIDE", "MARGIN_M", "FILL_STEPS",
                     "MEDIAN_M", "FLUSH_POINTS", "OUTLIER_CAP_M", "TOL_PER_M", "MIN_NEIGHBOR_POINTS", "LAST"]
    assert V.FILL_STEPS == (2, 4, 8) and isinstance(V.LAST, dict) and V.CELL_MIN_M == 0.25
    code = "from velmora.dense import valtor as V; print(repr(V.CELL_MIN_M), V.LAST)"
    for value, want in (("0.4", "0.4 {}"), ("abc", None)):
        env = dict(os.environ, VELMORA_DSM_CELL=value)
        out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True,
                             text=True, timeout=120)
        if want is None:
            assert out.returncode != 0 and "ValueError" in out.stderr
        else:
            assert out.stdout.strip() == want, out.stderr


# ---------------------------------------------------------------- _Idw

def test_idw_weights_of_one_point():
    a = V._Idw(0.0, 3.0, 3, 3, 1.0, 0.0)
    a.add(np.array([1.5]), np.array([1.5]), np.array([1.0]))
    assert a.nbuf == 1 and a.n_points == 1 and len(a.buf) == 1
    a.flush()
    assert a.nbuf == 0 and a.buf == []
    assert a.den.reshape(3, 3).tolist() == [[0.5, 1, 0.5], [1, 400, 1], [0.5, 1, 0.5]]
    b = V._Idw(0.0, 3.0, 3, 3, 1.0, 0.0)
    b.add(np.array([1.0]), np.array([2.0]), np.array([1.0]))  # north-west corner of cell (1, 1)
    b.flush()
    assert b.den.reshape(3, 3).tolist() == [[2, 2, 0], [2, 2, 0], [0, 0, 0]]
    assert b.cnt.reshape(3, 3).tolist() == [[0, 0, 0], [0, 1, 0], [0, 0, 0]]


def test_idw_result_min_points_and_repeat():
    a = V._Idw(0.0, 4.0, 4, 4, 1.0, 0.0)
    a.add(np.array([0.5]), np.array([3.5]), np.array([7.0]))
    r0 = a.result(0)
    want = np.full((4, 4), np.nan, np.float32)
    want[:2, :2] = 7.0
    assert r0.dtype == np.float32 and np.array_equal(r0, want, equal_nan=True)
    assert np.array_equal(a.result(1), want, equal_nan=True)
    assert np.isnan(a.result(2)).all()
    assert np.array_equal(a.result(0), r0, equal_nan=True)
    two = V._Idw(0.0, 4.0, 4, 4, 1.0, 100.0)
    two.add(np.array([1.2, 1.2]), np.array([2.7, 2.7]), np.array([10.0, 20.0]))
    r = two.result()
    assert np.allclose(r[np.isfinite(r)], 15.0, atol=1e-4)
    assert np.isnan(V._Idw(0.0, 1.0, 2, 2, 1.0, 0.0).result()).all()


def test_idw_reference_rejection():
    zs = np.zeros((3, 3), np.float32)
    zs[0, 0] = np.nan
    a = V._Idw(0.0, 3.0, 3, 3, 1.0, 0.0, ref=(zs, None, 2.0))
    a.add(np.array([1.5, 1.5, 0.5, 10.0]), np.array([1.5, 1.5, 2.5, 1.5]), np.array([2.0, 2.5, 0.0, 0.0]))
    a.flush()
    # deviation == cap kept; 2.5 rejected; NaN surface rejected; outside the grid dropped uncounted
    assert a.n_rejected == 2 and a.cnt.sum() == 1 and a.n_points == 4
    # without a reference a point just west of the grid reaches the border, adds no count
    b = V._Idw(0.0, 3.0, 3, 3, 1.0, 0.0)
    b.add(np.array([-0.2]), np.array([1.5]), np.array([1.0]))
    b.flush()
    assert b.cnt.sum() == 0 and b.den.reshape(3, 3)[1, 0] > 0
    # non-finite and huge positions reach nothing and do not wrap into the grid
    c = V._Idw(0.0, 3.0, 3, 3, 1.0, 0.0)
    c.add(np.array([np.nan, np.inf, 4.3e9 + 1.5, 1e300]), np.array([1.5, 1.5, 1.5, 1.5]), np.ones(4))
    c.flush()
    assert c.den.sum() == 0 and c.cnt.sum() == 0


def test_idw_flush_points_read_at_add():
    old = V.FLUSH_POINTS
    try:
        V.FLUSH_POINTS = 3
        a = V._Idw(0.0, 3.0, 3, 3, 1.0, 0.0)
        a.add(np.ones(2), np.ones(2), np.ones(2))
        assert a.nbuf == 2
        a.add(np.ones(1), np.ones(1), np.ones(1))
        assert a.nbuf == 0 and a.cnt.sum() == 3
    finally:
        V.FLUSH_POINTS = old


# ---------------------------------------------------------------- grid helpers

@pytest.mark.parametrize("args, want", [((1000, 800, 0.1), 0.25), ((1000, 800, 0.3), 0.4),
                                        ((5000, 5000, 0.2), 0.95), ((60000, 100, 0.1), 2.0),
                                        ((0.5, 0.5, 0.01), 0.25)])
def test_cell_size(args, want):
    assert V.cell_size(*args) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("res, k", [(0.1, 5), (0.25, 5), (0.3, 3), (0.4, 3), (0.6, 3), (0.7, 1), (1.0, 1), (2.0, 1)])
def test_median_size(res, k):
    assert V.median_size(res) == k


def test_disc_kernel():
    assert V._disc_kernel(0).tolist() == [[4.0]]
    k2 = V._disc_kernel(2)
    assert k2.dtype == np.float32 and k2.shape == (5, 5) and np.count_nonzero(k2) == 13
    assert k2.sum() == 11.0 and k2[2, 0] == 0.25 and k2[0, 0] == 0 and k2[1, 0] == 0
    assert [np.count_nonzero(V._disc_kernel(r)) for r in (4, 8)] == [49, 197]


def test_gapfill_rows():
    row = np.full((1, 11), np.nan, np.float32)
    row[0, 0], row[0, -1] = 10.0, 20.0
    before = row.copy()
    out = V.gapfill(row)
    assert np.allclose(out[0], [10, 10, 10, 10, 10, 15, 20, 20, 20, 20, 20], atol=1e-4)
    assert np.array_equal(row, before, equal_nan=True)
    one = np.full((1, 21), np.nan, np.float32)
    one[0, 0] = 10.0
    out = V.gapfill(one)
    assert np.allclose(out[0, :9], 10.0) and np.isnan(out[0, 9:]).all()
    assert np.isnan(V.gapfill(one, (0,))[0, 1:]).all()
    empty = np.full((3, 3), np.nan, np.float32)
    assert np.isnan(V.gapfill(empty)).all()


# ---------------------------------------------------------------- build_dsm

DOWN = np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]])


class Rec:
    pass


def _ground(x, y):
    return 0.05 * x + np.where((np.abs(x - 4) < 4) & (np.abs(y - 2) < 3), 6.0, 0.0)


def _depth_set(n=6, w=120, h=90, f=70.0, height=40.0):
    rng = np.random.default_rng(0)
    ds = S.DepthSet()
    ds.refs, ds.maps, ds.masks, ds.views = [], {}, {}, {}
    for k in range(n):
        v = S.View()
        v.i, v.w, v.h, v.fx, v.fy = k, w, h, f, f
        v.cx, v.cy = (w - 1) / 2, (h - 1) / 2
        v.Rcw = DOWN.copy()
        v.C = np.array([-12.0 + 6.0 * (k % 3), -4.0 + 8.0 * (k // 3), height])
        jj, ii = np.meshgrid(np.arange(w), np.arange(h))
        dx, dy = (jj - v.cx) / f, (ii - v.cy) / f
        d = np.full(dx.shape, height)
        for _ in range(40):
            d = height - _ground(v.C[0] + dx * d, v.C[1] - dy * d)
        d = (d * (1 + 0.003 * rng.standard_normal(d.shape))).astype(np.float32)
        ds.refs.append(k)
        ds.maps[k] = (d, None, np.zeros(d.shape, np.float16))
        ds.masks[k] = rng.random(d.shape) < 0.9
        ds.views[k] = v
    ds.res_m = 0.3
    fen = Rec()
    g = np.stack(np.meshgrid(np.linspace(-25, 25, 26), np.linspace(-22, 22, 23)), -1).reshape(-1, 2)
    fen.X = np.column_stack([g, _ground(g[:, 0], g[:, 1])])
    return ds, fen


@pytest.fixture(scope="module")
def depth_scene():
    return _depth_set()


def _truth_at(dsm):
    x0, y1, Z, res, sup = dsm
    Hh, Ww = Z.shape
    X, Y = np.meshgrid(x0 + (np.arange(Ww) + 0.5) * res, y1 - (np.arange(Hh) + 0.5) * res)
    return X, Y, _ground(X, Y)


def test_build_dsm_against_the_truth(depth_scene):
    ds, fen = depth_scene
    lines = []
    dsm = V.build_dsm(ds, fen, progress=lines.append)
    x0, y1, Z, res, sup = dsm
    assert Z.dtype == np.float32 and sup.dtype == np.uint8 and np.isfinite(Z).all()
    assert set(np.unique(sup)) <= {0, 1}
    assert res == V.LAST["res"] == 0.4  # 1.25 x 0.3 rounded up to 0.05
    assert list(V.LAST) == ["res", "sorvil_frac", "support_frac", "hybrid"] and V.LAST["hybrid"] is False
    assert len(lines) == 1 and lines[0].startswith("  DSM từ đám mây SORVIL: ")
    assert " triệu điểm lệch quá 25 m + 0.5 m mỗi mét cách điểm Fennik so với bề mặt thô), ô 0.40 m (" in lines[0]
    assert lines[0].endswith("% ô có điểm")
    X, Y, T = _truth_at(dsm)
    seen = (np.abs(X) < 12) & (np.abs(Y - 0.5) < 6)
    # edges of the box are steps: judge away from them
    edge = (np.abs(np.abs(X - 4) - 4) < 1.0) & (np.abs(Y - 2) < 4) | (np.abs(np.abs(Y - 2) - 3) < 1.0) & (np.abs(X - 4) < 5)
    e = (Z - T)[seen & ~edge]
    assert np.median(np.abs(e)) <= 0.05
    assert 1.4826 * np.median(np.abs(e - np.median(e))) <= 0.1
    assert np.mean(np.abs(e) <= 0.5) >= 0.97


def test_build_dsm_hybrid_western_base_and_min_points(depth_scene):
    full, fen = depth_scene
    ds = S.DepthSet()
    ds.refs, ds.maps, ds.views, ds.res_m = full.refs, full.maps, full.views, full.res_m
    ds.masks = {}
    for k, m in full.masks.items():  # depth only near each photo's centre
        c = np.zeros_like(m)
        c[35:55, 50:70] = m[35:55, 50:70]
        ds.masks[k] = c
    x0 = fen.X[:, 0].min() - 10
    y1 = fen.X[:, 1].max() + 10
    base_Z = np.full((70, 30), 3.0, np.float32)  # covers the western 30 m of the grid at 1 m
    base = (x0, y1, base_Z, 1.0, np.ones((70, 30), np.uint8))
    lines = []
    dsm = V.build_dsm(ds, fen, progress=lines.append, base=base, min_points=0)
    _, _, Z, res, sup = dsm
    assert len(lines) == 2 and lines[1].startswith("  DSM lai: ") and V.LAST["hybrid"] is True
    X, Y, T = _truth_at(dsm)
    west_far = (X < x0 + 29) & (np.abs(Y) > 15)
    east_far = (X > x0 + 31) & (np.abs(Y) > 15) & (np.abs(X) > 16)
    assert np.allclose(Z[west_far & (sup == 1)], 3.0) and (sup[west_far] == 1).all()
    assert (sup[east_far] == 0).all()
    assert np.allclose(Z[east_far], np.median(fen.X[:, 2]))


def test_build_dsm_bad_inputs_leave_last(depth_scene):
    ds, fen = depth_scene
    V.build_dsm(ds, fen, progress=lambda s: None, res=0.5)
    before = dict(V.LAST)
    assert before["res"] == 0.5
    empty = Rec()
    empty.X = np.zeros((0, 3))
    with pytest.raises(ValueError):
        V.build_dsm(ds, empty, progress=lambda s: None)
    nan = Rec()
    nan.X = np.vstack([fen.X, [[np.nan, 0, 0]]])
    V.build_dsm(ds, nan, progress=lambda s: None, res=0.5)  # a non-finite point is left out
    with pytest.raises(MemoryError, match="×"):
        V.build_dsm(ds, fen, progress=lambda s: None, res=1e-5)
    bad = S.DepthSet()
    bad.refs, bad.maps, bad.masks, bad.views, bad.res_m = [0], {0: ds.maps[0]}, {}, ds.views, 0.3
    with pytest.raises(KeyError):
        V.build_dsm(bad, fen, progress=lambda s: None)
    short = S.DepthSet()
    short.refs, short.maps, short.masks, short.views, short.res_m = [0, 7], ds.maps, ds.masks, {}, 0.3
    with pytest.raises(KeyError):
        V.build_dsm(short, fen, progress=lambda s: None)
    with pytest.raises(ValueError):
        V.build_dsm(ds, fen, progress=lambda s: None, base=(0.0, 0.0, np.zeros((2, 2), np.float32), 1.0))
    assert V.LAST == before


def test_build_dsm_obeys_a_hosts_lumarch(depth_scene):
    ds, fen = depth_scene
    calls = []
    orig_build, orig_sample = lumarch.build_dsm, lumarch.sample_dsm

    def build(X, **kw):
        calls.append(("build", kw))
        return orig_build(X, **kw)

    def sample(d, XX, YY):
        calls.append(("sample",))
        return orig_sample(d, XX, YY)

    try:
        lumarch.build_dsm, lumarch.sample_dsm = build, sample
        a = V.build_dsm(ds, fen, progress=lambda s: None, res=0.5)
    finally:
        lumarch.build_dsm, lumarch.sample_dsm = orig_build, orig_sample
    b = V.build_dsm(ds, fen, progress=lambda s: None, res=0.5)
    assert [c[0] for c in calls] == ["build", "sample", "build", "sample"]
    assert calls[0][1] == {"support_m": 1000000000.0} and calls[2][1] == {}
    assert np.allclose(a[2], b[2], atol=1e-5) and np.array_equal(a[4], b[4])


def test_build_dsm_enters_the_interpreter_only_for_a_hosts_lumarch(depth_scene, monkeypatch):
    from velmora.core import _glue
    full, fen = depth_scene
    ds = S.DepthSet()
    ds.refs, ds.maps, ds.views, ds.res_m = full.refs, full.maps, full.views, full.res_m
    ds.masks = {}
    for k, m in full.masks.items():  # depth only near each photo's centre: the rest is sparse
        c = np.zeros_like(m)
        c[35:55, 50:70] = m[35:55, 50:70]
        ds.masks[k] = c
    before = _glue.service_calls()
    plain = V.build_dsm(ds, fen, progress=lambda s: None, res=0.5)
    assert _glue.service_calls() == before
    # SUPPORT_M is the default of lumarch.build_dsm bound at load: assigning it later
    # changes neither road
    monkeypatch.setattr(lumarch, "SUPPORT_M", 0.01)
    again = V.build_dsm(ds, fen, progress=lambda s: None, res=0.5)
    build = lumarch.build_dsm
    monkeypatch.setattr(lumarch, "build_dsm", lambda X, **kw: build(X, **kw))
    before = _glue.service_calls()
    hosted = V.build_dsm(ds, fen, progress=lambda s: None, res=0.5)
    assert _glue.service_calls() - before == 2
    for out in (again, hosted):
        assert np.array_equal(out[2], plain[2]) and np.array_equal(out[4], plain[4])
