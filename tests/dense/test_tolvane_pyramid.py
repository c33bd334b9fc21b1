"""The object mode's depth pyramid as the host calls it: the next level's starting maps, the
steps a host may replace, and depth maps of a few small photos of simflight's object scene from
its true cameras on PoCL's CPU device, coarse to fine and in one level."""
from types import SimpleNamespace

import numpy as np
import pytest

import _simflight

from velmora.core import _glue, gpu
from velmora.dense import tolvane

NO_DEVICE = ("Dam may diem day can GPU ho tro OpenCL (Intel, AMD hoac Nvidia). May nay khong co "
             "hoac chua cai driver.")


# ---------------------------------------------------------------- lift_init


def depth_set(depth, normals, cost, ref=3):
    return SimpleNamespace(maps={ref: (depth, normals, np.asarray(cost, np.float16))})


def test_lift_init_masks_by_the_stored_cost_and_enlarges_by_nearest():
    depth = np.array([[5, 5, 0, -3], [5, 5, 5, 5]], np.float32)
    cost = np.array([[0.7, 0.69, 0.1, 0.1], [0.2, 0.2, 0.2, 0.2]])
    normals = np.zeros((2, 4, 3), np.float32)
    normals[..., 2] = 2.0
    normals[1, 1] = 0.0
    ds = depth_set(depth, normals, cost)
    before = [a.copy() for a in ds.maps[3]]
    d, n = tolvane.lift_init(ds, 3, 8, 4)
    assert d.dtype == np.float32 and n.dtype == np.float32
    assert d.shape == (4, 8) and n.shape == (4, 8, 3)
    # 0.7 is stored as 0.7001953125: dropped at the limit 0.7; depth 0 and -3 dropped
    kept = np.array([[0, 5, 0, 0], [5, 5, 5, 5]], np.float32)
    assert np.array_equal(d, np.repeat(np.repeat(kept, 2, 0), 2, 1))
    # the normals are not masked; unit length, a zero one stays zero
    want = np.repeat(np.repeat(np.where(normals > 0, 1.0, 0.0), 2, 0), 2, 1)
    assert np.array_equal(n, want)
    assert all(np.array_equal(a, b) for a, b in zip(ds.maps[3], before))
    # a limit equal to a stored cost drops it; the same size is not resampled
    d2, _ = tolvane.lift_init(ds, ref=3, w=4, h=2, max_cost=float(np.float16(0.69)))
    assert np.array_equal(d2, np.array([[0, 0, 0, 0], [5, 5, 5, 5]], np.float32))


def test_lift_init_errors():
    ds = depth_set(np.ones((2, 2), np.float32), None, np.zeros((2, 2)))
    with pytest.raises(AttributeError):
        tolvane.lift_init(ds, 3, 4, 4)
    with pytest.raises(KeyError):
        tolvane.lift_init(ds, 4, 4, 4)


# ---------------------------------------------------------------- the object scene


@pytest.fixture(scope="module")
def scene(simflight_factory):
    """Ten photos of 240 x 180 on one ring, the record built from the true cameras moved into
    the object frame (centre where the optical axes meet, median camera distance 60)."""
    fl = simflight_factory(object=True, photos=0, object_rings="25:10", width=240, height=180,
                           object_depth=True)
    rec, s = _simflight.object_true_record(fl)
    rho = s * fl.object["bounding_radius"] * 1.1
    return SimpleNamespace(fl=fl, rec=rec, reg=list(range(len(rec.paths))), rho=rho, s=s)


def run(scene, multiscale, size=320, iters=2, cancel=None):
    lines = []
    before = _glue.service_calls()
    ds = tolvane.depth_pyramid(scene.rec, scene.reg, size, scene.rho, iters, multiscale, lines.append,
                               cancel)
    return ds, lines, _glue.service_calls() - before


@pytest.fixture(scope="module")
def multi(scene):
    return run(scene, True)


@pytest.fixture(scope="module")
def legacy(scene):
    return run(scene, False)


def quality(scene, ds):
    """Median relative depth error of the kept samples against the true depth, and the share of
    the pixels with a true depth that kept a sample."""
    errs, kept, seen = [], 0, 0
    for r, (dep, _, _) in ds.maps.items():
        v = ds.views[r]
        true = scene.fl.true_depth(r) * scene.s
        assert true.shape == (v.h, v.w)  # the photos are used at their full size
        ok = true > 0
        mk = ds.masks[r] & (dep > 0) & ok
        errs.append(np.abs(dep[mk] - true[mk]) / true[mk])
        kept, seen = kept + mk.sum(), seen + ok.sum()
    return float(np.median(np.concatenate(errs))), kept / seen


def test_multi_level_run(scene, multi):
    ds, lines, calls = multi
    assert calls == 0  # a plain run enters Python only for progress
    levels = [l for l in lines if l.startswith("Độ sâu mức ")]
    assert levels == ["Độ sâu mức 1/2: ảnh 320px, cửa sổ khớp 9×9, 2 vòng",
                      "Độ sâu mức 2/2: ảnh 480px, cửa sổ khớp 13×13, 2 vòng"]
    # sorvil's own half-resolution start runs at the coarsest level only
    init = [k for k, l in enumerate(lines) if l.startswith("Khởi tạo bản đồ độ sâu")]
    assert len(init) == 1 and init[0] < lines.index(levels[1])
    # both levels at the photos' own 240 x 180 (never enlarged)
    assert {(v.w, v.h) for v in ds.views.values()} == {(240, 180)}
    assert list(ds.views) == scene.reg and set(ds.maps) <= set(scene.reg)
    coarse = tolvane.make_views(scene.rec, scene.reg, 320)
    assert ds.srcs_of == {i: tolvane.pick_sources(coarse, i) for i in scene.reg}
    for dep, nrm, cost in ds.maps.values():
        assert dep.dtype == np.float32 and cost.dtype == np.float16 and dep.shape == (180, 240)
        assert nrm.shape == (180, 240, 3) and nrm.dtype == np.float32
    err, share = quality(scene, ds)
    print(f"multi-level: median relative error {err:.5f}, kept share {share:.3f}")
    assert err <= 0.01 and share >= 0.2


def test_single_level_run_beside_the_multi_level_one(scene, multi, legacy):
    ds, lines, calls = legacy
    assert calls == 0
    assert lines[0] == "Nạp ảnh ở 320px…"
    assert not any(l.startswith("Độ sâu mức ") for l in lines)
    assert all(n is None for _, n, _ in ds.maps.values())
    err, share = quality(scene, ds)
    merr, mshare = quality(scene, multi[0])
    print(f"single level: median relative error {err:.5f}, kept share {share:.3f}; "
          f"multi-level {merr:.5f}, {mshare:.3f}")
    assert err <= 0.01 and share >= 0.2


def test_the_depth_engine_takes_the_object_modes_own_views(scene):
    """make_views leaves the texture mask unset; the depth engine reads it as none."""
    from velmora.dense import sorvil

    views = tolvane.make_views(scene.rec, scene.reg, 240)
    srcs = {i: tolvane.pick_sources(views, i) for i in views}

    def drange(_s, v):
        z = -float(np.dot(v.C, np.asarray(v.Rcw)[:, 2]))
        return max(z - 1.4 * scene.rho, 0.6), z + 1.4 * scene.rho

    ds = sorvil.compute_depth(scene.rec, iters=1, progress=lambda s: None, views=views, srcs_of=srcs,
                              drange=drange)
    assert set(ds.maps) == {i for i, l in srcs.items() if len(l) >= 2}
    assert all((d > 0).any() for d, _, _ in ds.maps.values())


def test_cancel_ends_the_pyramid_at_its_first_level(scene):
    lines = []
    with pytest.raises(RuntimeError, match="Da huy dung dam may diem day."):
        tolvane.depth_pyramid(scene.rec, scene.reg, 320, scene.rho, 1, True, lines.append,
                              lambda: True)
    assert [l for l in lines if l.startswith("Độ sâu mức ")] == [
        "Độ sâu mức 1/2: ảnh 320px, cửa sổ khớp 9×9, 1 vòng"]


def test_replaced_steps_are_obeyed(scene, monkeypatch):
    """Every level's views are made before the first depth run (here refused for want of a
    device), and the sources are chosen once per view on the coarsest ones."""
    sizes, picked = [], []
    own_views, own_pick = tolvane.make_views, tolvane.pick_sources

    def make_views(fennik, indices, long_side):
        sizes.append(long_side)
        return own_views(fennik, indices, long_side)

    def pick_sources(views, ref):
        picked.append((ref, {v.w for v in views.values()}))
        return own_pick(views, ref)

    monkeypatch.setattr(tolvane, "make_views", make_views)
    monkeypatch.setattr(tolvane, "pick_sources", pick_sources)
    monkeypatch.setattr(gpu, "available", lambda: [])
    with pytest.raises(RuntimeError) as e:
        tolvane.depth_pyramid(scene.rec, scene.reg[:4], 1600, scene.rho, 6, True, None, None)
    assert str(e.value) == NO_DEVICE
    assert sizes == [400, 800, 1600]
    assert picked == [(i, {240}) for i in scene.reg[:4]]


def test_a_hosts_device_of_another_kind_is_named_and_refused(scene, monkeypatch):
    class Board:
        name = "board"

    monkeypatch.setattr(gpu, "available", lambda: [Board(), SimpleNamespace()])
    lines = []
    before = _glue.service_calls()
    with pytest.raises(RuntimeError, match="^Khong dung duoc GPU nao cho dam may diem day"):
        tolvane.depth_pyramid(scene.rec, scene.reg[:4], 320, scene.rho, 1, False, lines.append, None)
    assert _glue.service_calls() - before == 1
    assert [l for l in lines if "GPU" in l] == ["  GPU board không dùng được (not an OpenCL device: Board)",
                                               "  GPU ? không dùng được (not an OpenCL device: SimpleNamespace)"]


def ring_record(folder):
    """Four random 400 x 300 photos on a quarter ring of radius 60 looking at the origin."""
    rng = np.random.default_rng(1)
    paths = []
    for i in range(4):
        p = folder / f"p{i}.ppm"
        p.write_bytes(b"P6\n400 300\n255\n" + rng.integers(0, 256, 400 * 300 * 3, dtype=np.uint8).tobytes())
        paths.append(str(p))
    a = np.radians([0, 20, 40, 60])
    C = np.stack([60 * np.cos(a), 60 * np.sin(a), np.zeros(4)], 1)
    R = np.array([np.stack([np.cross([0, 0, 1], -c / 60), [0, 0, -1], -c / 60], 1) for c in C])
    K = np.array([[[300.0, 0, 200], [0, 300, 150], [0, 0, 1]]] * 4)
    return SimpleNamespace(paths=paths, _wh=np.array([[400, 300]] * 4, float), f=np.full(4, 300.0), K=K,
                           R=R, C=C, k=None, X=np.zeros((5, 3)))


def test_a_replaced_depth_step_gets_each_levels_keywords(tmp_path, monkeypatch):
    """sorvil.compute_depth replaced by a host: called once per level with that level's views,
    the shared sources, the range closure, the previous level's lifted maps, its window step,
    the module's relaxed filter (the same object) and normals kept; its last depth set comes
    back. The single level passes only the views, sources and range."""
    rec = ring_record(tmp_path)
    calls = []

    def compute_depth(fennik, **kw):
        assert fennik is rec
        calls.append(kw)
        v0 = next(iter(kw["views"].values()))
        calls[-1]["range0"] = kw["drange"](fennik, v0)
        ds = tolvane.sorvil.DepthSet()
        ds.views, ds.srcs_of, ds.refs = kw["views"], kw["srcs_of"], list(kw["views"])
        ds.maps = {k: (np.full((v.h, v.w), 5.0 + len(calls), np.float32),
                       np.dstack([np.zeros((v.h, v.w, 2)), np.full((v.h, v.w), -2.0)]).astype(np.float32),
                       np.full((v.h, v.w), 0.25, np.float16)) for k, v in kw["views"].items()}
        ds.masks = {k: np.ones((v.h, v.w), bool) for k, v in kw["views"].items()}
        ds.devices, ds.seconds, ds.res_m, ds.fennik_zg = ["fake"], 0.0, 0.2, 0.0
        return ds

    monkeypatch.setattr(tolvane.sorvil, "compute_depth", compute_depth)
    monkeypatch.setattr(tolvane, "N_SRC", 1)  # the source count was bound at load
    lines = []
    before = _glue.service_calls()
    ds = tolvane.depth_pyramid(rec, [0, 1, 2, 3], 800, 10.0, 6, True, lines.append, None)
    assert _glue.service_calls() - before == 3
    assert [l for l in lines if l.startswith("Độ sâu")] == [
        "Độ sâu mức 1/3: ảnh 320px, cửa sổ khớp 9×9, 8 vòng",
        "Độ sâu mức 2/3: ảnh 480px, cửa sổ khớp 13×13, 6 vòng",
        "Độ sâu mức 3/3: ảnh 800px, cửa sổ khớp 13×13, 5 vòng"]
    assert [(c["iters"], c["wstep"], c["keep_normals"]) for c in calls] == [(8, 2, True), (6, 3, True),
                                                                          (5, 3, True)]
    assert all(c["filt"] is tolvane.RELAXED_FILTER for c in calls)
    assert [{(v.w, v.h) for v in c["views"].values()} for c in calls] == [{(320, 240)}, {(400, 300)},
                                                                         {(400, 300)}]
    assert calls[1]["srcs_of"] == calls[2]["srcs_of"] == calls[0]["srcs_of"]
    assert calls[0]["srcs_of"][0] == [1, 2]
    assert calls[0]["init_maps"] is None
    for c, prev in zip(calls[1:], (6.0, 7.0)):
        assert set(c["init_maps"]) == {0, 1, 2, 3}
        d, n = c["init_maps"][2]
        assert d.shape == (300, 400) and np.all(d == prev)
        assert np.array_equal(n[150, 200], np.float32([0, 0, -1]))
    near, far = calls[0]["range0"]
    assert (near, far) == (pytest.approx(60 - 14), pytest.approx(60 + 14))
    assert list(ds.maps) == [0, 1, 2, 3] and np.all(ds.maps[0][0] == 8.0)
    assert ds.devices == ["fake"] and ds.views[0].w == 400

    calls.clear()
    tolvane.depth_pyramid(rec, [0, 1, 2, 3], 320, 10.0, 6, False, lines.append, None)
    assert len(calls) == 1
    assert sorted(calls[0]) == ["cancel", "drange", "iters", "progress", "range0", "srcs_of", "views"]


def test_a_replaced_depth_steps_plain_depth_set(tmp_path, monkeypatch):
    """A host's depth set read as the run's replaced pyramid reads one: a mask of any numbers
    is its nonzero pixels, float costs are rounded to float16, and the devices and figures may
    be absent."""
    rec = ring_record(tmp_path)
    cost = np.float32(0.1234567)
    weights = np.array([0.0, 0.5, 256.0, -1.0], np.float32)

    def compute_depth(fennik, **kw):
        maps, masks = {}, {}
        for k, v in kw["views"].items():
            maps[k] = (np.full((v.h, v.w), 7.0, np.float32), None, np.full((v.h, v.w), cost, np.float32))
            masks[k] = np.resize(weights, (v.h, v.w))
        return SimpleNamespace(views=kw["views"], srcs_of=kw["srcs_of"], refs=list(kw["views"]), maps=maps,
                               masks=masks)

    monkeypatch.setattr(tolvane.sorvil, "compute_depth", compute_depth)
    ds = tolvane.depth_pyramid(rec, [0, 1, 2, 3], 320, 10.0, 6, False, lambda s: None, None)
    assert list(ds.maps) == ds.refs == [0, 1, 2, 3] and ds.devices == []
    depth, normal, c = ds.maps[2]
    assert np.all(depth == 7.0) and normal is None
    assert c.dtype == np.float16 and np.all(c == np.float16(cost))
    m = ds.masks[2]
    assert m.dtype == bool and np.array_equal(m, np.resize(weights != 0, m.shape))
