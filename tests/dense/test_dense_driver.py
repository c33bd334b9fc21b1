"""The dense driver on the small flight: compute_depth on every OpenCL device (its errors,
threads and the DepthSet it returns) and dense_cloud's LAS file and statistics."""
import os
import sys
import time

import laspy
import numpy as np
import pytest

from velmora.core import _glue, gpu
from velmora.dense import sorvil as S
from velmora.products import ombrel

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "photo"))
from _dense_flight import sweep_dsm, true_on, true_record  # noqa: E402

DEVICES = gpu.available()
pytestmark = pytest.mark.skipif(not DEVICES, reason="no OpenCL device")
FIELDS = ["lidar", "lidar_info", "views", "srcs_of", "refs", "maps", "masks", "devices", "seconds", "res_m",
          "fennik_zg"]


@pytest.fixture(scope="module")
def rec(small_flight):
    F, truth = true_record(small_flight, n_points=1500)
    order = np.argsort(np.hypot(*(F.C[:, :2] - F.C[:, :2].mean(0)).T))
    return F, sorted(int(i) for i in order[:6])


def _views(F, idx, res_m=0.8):
    return S.load_views(F, idx, res_m, progress=lambda s: None)


class _Broken:
    name = "  Broken card  "


def test_compute_depth_errors(rec, monkeypatch):
    F, idx = rec
    calls = []

    def lidar():
        calls.append("lidar")
        return None

    monkeypatch.setattr(gpu, "available", lambda: [])
    with pytest.raises(RuntimeError, match="^Dam may diem day can GPU ho tro OpenCL"):
        S.compute_depth(F, views=_views(F, idx), lidar=lidar, progress=lambda s: None)
    assert calls == ["lidar"]
    monkeypatch.setattr(gpu, "available", lambda: DEVICES[:1])
    with pytest.raises(RuntimeError, match=r"^Can it nhat 3 anh de dung do sau\.$"):
        S.compute_depth(F, views=_views(F, idx[:2]), progress=lambda s: None)
    with pytest.raises(MemoryError, match="^Không đủ RAM cho 6 ảnh ở"):
        S.compute_depth(F, views=_views(F, idx), max_gb=1e-6, progress=lambda s: None)
    with pytest.raises(RuntimeError, match="^Anh qua thua"):
        S.compute_depth(F, views=_views(F, idx), srcs_of={i: [] for i in idx}, progress=lambda s: None)
    with pytest.raises(KeyError):
        S.compute_depth(F, views=_views(F, idx), srcs_of={}, progress=lambda s: None)
    # A device that cannot build its engine: one line, the run goes on without it.
    monkeypatch.setattr(gpu, "available", lambda: [DEVICES[0], _Broken()])
    lines = []
    ds = S.compute_depth(F, views=_views(F, idx), progress=lines.append)
    bad = [s for s in lines if "không dùng được" in s]
    assert len(bad) == 1 and bad[0].startswith("  GPU Broken card không dùng được (")
    assert ds.devices == [DEVICES[0].name.strip()]
    monkeypatch.setattr(gpu, "available", lambda: [_Broken()])
    with pytest.raises(RuntimeError, match="^Khong dung duoc GPU nao"):
        S.compute_depth(F, views=_views(F, idx), progress=lambda s: None)


def test_compute_depth_worker_failures(rec, monkeypatch):
    F, idx = rec
    # The one device listed twice: two engines, two workers on one queue.
    monkeypatch.setattr(gpu, "available", lambda: [DEVICES[0], DEVICES[0]])
    asked = []

    def cancel():  # answers yes once three references were taken
        asked.append(1)
        return len(asked) > 3

    with pytest.raises(RuntimeError, match=r"^Da huy dung dam may diem day\.$"):
        S.compute_depth(F, views=_views(F, idx), progress=lambda s: None, cancel=cancel)

    def boom_once():  # the driver's own question afterwards is answered
        if not asked:
            asked.append(1)
            raise ValueError("boom")
        return False

    asked.clear()
    for kw, text in ((dict(cancel=boom_once), "boom"), (dict(drange=lambda f, v: None), "cannot unpack"),
                     (dict(progress=lambda s: (_ for _ in ()).throw(OSError("full")) if "Bản đồ" in s else None),
                      "full")):
        with pytest.raises(RuntimeError, match="^Loi khi tinh do sau tren GPU: .*" + text):
            S.compute_depth(F, views=_views(F, idx), **{"progress": lambda s: None, **kw})

    # A slow progress does not hold the other worker for long, nor hang the run.
    def slow(s):
        time.sleep(0.05)

    ds = S.compute_depth(F, views=_views(F, idx), progress=slow)
    assert ds.devices == [DEVICES[0].name.strip()] * 2 and set(ds.maps) == set(ds.refs)


def test_depth_set_fields_and_ownership(rec, monkeypatch):
    F, idx = rec
    monkeypatch.setattr(gpu, "available", lambda: DEVICES[:1])
    views = _views(F, idx)
    v0 = views[idx[0]]
    lines = []
    ds = S.compute_depth(F, views=views, progress=lines.append, keep_normals=True, filt={})
    assert list(vars(ds)) == FIELDS
    assert ds.views is views and ds.views[idx[0]] is v0 and v0.gray is None and v0.guide.shape == (v0.h // 2, v0.w // 2)
    assert ds.lidar is None and ds.lidar_info is None and ds.res_m == 0.2 and isinstance(ds.res_m, float)
    assert ds.fennik_zg == float(np.median(F.X[:, 2]))
    assert ds.refs == [i for i in views if len(ds.srcs_of[i]) >= 2] and set(ds.maps) == set(ds.refs)
    for r in ds.refs:
        d, n, c = ds.maps[r]
        assert d.dtype == np.float32 and c.dtype == np.float16 and n.shape == d.shape + (3,)
        assert ds.masks[r].dtype == bool and ds.masks[r].shape == d.shape
    assert "Khởi tạo bản đồ độ sâu ở độ phân giải 1/2…" in lines
    k = len(ds.refs)
    counts = [s for s in lines if s.startswith("  Bản đồ độ sâu ")]
    assert counts == [f"  Bản đồ độ sâu {i}/{k}" for i in range(5, k + 1, 5)] + ([f"  Bản đồ độ sâu {k}/{k}"] if k % 5 else [])
    # Handed-in sources are kept as they are; the pyramid can be switched off.
    srcs = {i: [j for j in ds.srcs_of[i]] for i in idx}
    monkeypatch.setattr(S, "PYRAMID_INIT", False)
    lines = []
    ds2 = S.compute_depth(F, views=_views(F, idx), srcs_of=srcs, progress=lines.append)
    assert ds2.srcs_of is srcs and all(n is None for _, n, _ in ds2.maps.values())
    assert not any("1/2" in s for s in lines)


@pytest.fixture(scope="module")
def depth05(rec):
    """One depth run of the six views at 0.5 m on one device, for the tests that only read it
    (dense_cloud copies what it reads of a DepthSet)."""
    F, idx = rec
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(gpu, "available", lambda: DEVICES[:1])
        return S.compute_depth(F, views=_views(F, idx, 0.5), progress=lambda s: None)


def test_depth_road_beats_the_sweep(small_flight, rec, depth05):
    """valtor's DSM from the run's depth maps over the swept DSM is nearer the true surface
    than the sweep alone, over the ground between the references' cameras."""
    from velmora.dense import valtor as V
    from velmora.photo import lumarch as L

    F, idx = rec
    swept, _ = L.dense_dsm(F, sweep_dsm(F), lambda s: None, L.prepare_gray(F, 0.25)[0])
    out = V.build_dsm(depth05, F, progress=lambda s: None, base=swept)
    tx0, ty1, Zt, cell = small_flight.true_dsm()
    GX, GY, zt = true_on((tx0, ty1, Zt, cell, np.ones_like(Zt, np.uint8)), out)
    zs = L.sample_dsm(swept, GX, GY)[0].reshape(zt.shape)
    lo, hi = F.C[idx, :2].min(0), F.C[idx, :2].max(0)
    near = (GX >= lo[0]) & (GX <= hi[0]) & (GY >= lo[1]) & (GY <= hi[1]) & np.isfinite(zt)
    assert near.sum() > 10000

    def figures(z):
        d = (z - zt)[near]
        return 1.4826 * np.median(np.abs(d - np.median(d))), (np.abs(d) <= 0.5).mean()

    (nmad, within), (nmad_sweep, within_sweep) = figures(out[2]), figures(zs)
    assert nmad < 0.9 * nmad_sweep and within > within_sweep


def test_dense_cloud_las_and_statistics(rec, depth05, monkeypatch, tmp_path):
    F, idx = rec
    ds = depth05
    las = tmp_path / "c.las"
    lines = []
    before = _glue.service_calls()
    info = S.dense_cloud(F, las, depth=ds, voxel=0.5, progress=lines.append)
    assert _glue.service_calls() == before
    assert list(info) == ["points", "bytes", "images", "seconds", "devices", "res_m", "voxel", "water_px"]
    assert info["bytes"] == las.stat().st_size and info["images"] == len(ds.refs) and info["water_px"] == 0
    assert info["seconds"] >= ds.seconds and info["res_m"] == ds.res_m and info["voxel"] == 0.5
    pc = laspy.read(las)
    assert pc.header.version.minor == 4 and pc.header.point_format.id == 7 and len(pc.points) == info["points"]
    assert pc.header.parse_crs().to_epsg() == F.epsg
    xyz, rgb, _ = S.fuse({r: (d, None, c) for r, (d, _, c) in ds.maps.items()}, ds.masks, ds.views, 0.5)
    P = np.c_[pc.x, pc.y, pc.z]
    assert np.abs(P - (xyz + [F.origin[0], F.origin[1], 0.0])).max() <= 0.0006
    assert (np.asarray(pc.red) == rgb[:, 0].astype(np.uint16) * 257).all()
    # A host's LAS writer is obeyed and counted, with the world points and their colours.
    got, own = [], ombrel.write_las_points

    def write(P, colours, epsg, path):
        got.append((P.shape, colours.dtype, epsg))
        return own(P, colours, epsg, path)

    monkeypatch.setattr(ombrel, "write_las_points", write)
    before = _glue.service_calls()
    S.dense_cloud(F, tmp_path / "h.las", depth=ds, voxel=0.5, progress=lambda s: None)
    assert _glue.service_calls() - before == 1 and got == [((info["points"], 3), np.uint8, F.epsg)]
    assert laspy.read(tmp_path / "h.las").points.array.tobytes() == pc.points.array.tobytes()
    monkeypatch.undo()
    # Gap filling adds only far points, and the fill line counts them.
    info2 = S.dense_cloud(F, las, depth=ds, voxel=0.5, fill_gaps=True, progress=lines.append)
    fill = [s for s in lines if s.startswith("  Thêm ")]
    assert info2["points"] >= info["points"]
    if fill:
        assert fill[-1] == f"  Thêm {info2['points'] - info['points']:,} điểm lấp (đã có {info['points']:,} điểm tin cậy)"
    # An unwritable LAS path is an OSError, and no file is left.
    with pytest.raises(OSError):
        S.dense_cloud(F, tmp_path / "no" / "c.las", depth=ds, progress=lambda s: None)
    assert not (tmp_path / "no").exists()
    monkeypatch.setattr(gpu, "available", lambda: [])
    before = _glue.service_calls()
    with pytest.raises(RuntimeError, match="^Dam may diem day can GPU"):
        S.dense_cloud(F, tmp_path / "x.las", depth=ds, progress=lambda s: None)
    assert _glue.service_calls() - before == 1  # the host's device list, asked once


def test_plain_dense_cloud_enters_python_only_for_progress_and_cancel(rec, tmp_path):
    F, _ = rec
    asked, lines = [], []
    before = _glue.service_calls()
    info = S.dense_cloud(F, tmp_path / "p.las", res_m=0.8, voxel=0.8, progress=lines.append,
                         cancel=lambda: asked.append(1) or False)
    assert _glue.service_calls() == before and asked and lines[0].startswith(f"Nạp {len(F.C)} ảnh")
    assert info["points"] == len(laspy.read(tmp_path / "p.las").points) and info["res_m"] == 0.8


def test_ombrel_refuses_what_las_cannot_hold(tmp_path):
    p = tmp_path / "a.las"
    with pytest.raises(ValueError):
        ombrel.write_las_points(np.array([[0.0, 0, 0], [3e6, 0, 0]]), np.zeros((2, 3), np.uint8), 32648, p)
    with pytest.raises(ValueError):
        ombrel.write_las_points(np.array([[np.nan, 0, 0]]), np.zeros((1, 3), np.uint8), 32648, p)
    with pytest.raises(ValueError, match="1 points, 2 colours"):
        ombrel.write_las_points(np.zeros((1, 3)), np.zeros((2, 3), np.uint8), 32648, p)
    assert not p.exists()


def test_ombrel_records_round_halves_up_across_blocks(tmp_path):
    from decimal import ROUND_HALF_UP, Decimal

    # Coordinates whose millimetre counts are exact halves (rounded away from zero), over
    # more points than one block of records holds.
    k = np.arange(70000, dtype=np.float64)
    x = k * 0.001 + 0.0005
    half = (x / 0.001) % 1.0 == 0.5
    assert half.sum() > 1000
    P = np.c_[x, x[::-1] + 2.0, np.where(half, 7.0, 7.5)]
    rgb = np.random.default_rng(0).integers(0, 256, P.shape).astype(np.uint8)
    ombrel.write_las_points(P, rgb, 32648, tmp_path / "r.las")
    pc = laspy.read(tmp_path / "r.las")
    h = pc.header
    for axis, col in enumerate(("X", "Y", "Z")):
        v = (P[:, axis] - h.offsets[axis]) / 0.001
        want = [int(Decimal(float(t)).quantize(Decimal(1), rounding=ROUND_HALF_UP)) for t in v]
        assert np.asarray(pc[col]).tolist() == want, col
    r, g, b = (rgb[:, i].astype(np.int64) for i in range(3))
    assert (np.asarray(pc.intensity) == ((r * 77 + g * 150 + b * 29) >> 8) * 257).all()
    assert (np.asarray(pc.blue) == b * 257).all() and (np.asarray(pc.return_number) == 1).all()
    assert (np.asarray(pc.number_of_returns) == 1).all() and (np.asarray(pc.classification) == 0).all()


def test_lidar_prior_seeds_and_fills(simflight_factory):
    from velmora.dense import skarrel

    fl = simflight_factory(las=True, depth_maps=True)
    F, _ = true_record(fl, n_points=1500)
    surf = skarrel.Surface(fl.dir / "surface.las", F)
    info = surf.info
    assert info["points"] > 0 and info["cells"] > 0 and info["dz_count"] > 0 and abs(info["dz"]) < 200
    order = np.argsort(np.hypot(*(F.C[:, :2] - F.C[:, :2].mean(0)).T))
    idx = sorted(int(i) for i in order[:6])
    views = _views(F, idx)
    # The rendering against the flight's true depths of the view.
    v = views[idx[0]]
    ld, ln = skarrel.render(surf, v)
    t = fl.view_depth(idx[0], v)
    k = (ld > 0) & np.isfinite(t)
    assert (ld[np.isfinite(t)] > 0).mean() > 0.6 and np.median(np.abs(ld[k] - t[k]) / t[k]) < 0.002
    assert np.allclose(np.linalg.norm(ln[k], axis=-1), 1, atol=1e-4) and (ln[k][:, 2] < 0).all()
    lines = []
    before = _glue.service_calls()
    ds = S.compute_depth(F, views=views, lidar=lambda: surf, progress=lines.append)
    assert _glue.service_calls() == before  # the module's own functions run in the engine
    li = ds.lidar_info
    assert li["views"] == len(ds.refs) and "applied" in li and li["surface_cells"] == info["cells"]
    assert any(s.startswith("  LiDAR mồi: ") for s in lines) and "Lấp vùng bị lọc bằng độ sâu LiDAR…" in lines
    if li["applied"]:
        assert ds.lidar and all(ds.masks[r][m].all() for r, m in ds.lidar.items())


def test_lidar_steps_a_host_replaced_are_obeyed_and_counted(simflight_factory, monkeypatch):
    """One replaced LiDAR function runs (called and counted) while the others stay the
    engine's own; a stand-in that delegates gives the plain run's maps."""
    from velmora.dense import skarrel

    fl = simflight_factory(las=True, depth_maps=True)
    F, _ = true_record(fl, n_points=1500)
    surf = skarrel.Surface(fl.dir / "surface.las", F)
    order = np.argsort(np.hypot(*(F.C[:, :2] - F.C[:, :2].mean(0)).T))
    idx = sorted(int(i) for i in order[:6])
    plain = S.compute_depth(F, views=_views(F, idx), lidar=surf, progress=lambda s: None)
    own, seen = skarrel.render, []

    def render(g, v):
        seen.append(v.i)
        return own(g, v)

    monkeypatch.setattr(skarrel, "render", render)
    before = _glue.service_calls()
    ds = S.compute_depth(F, views=_views(F, idx), lidar=surf, progress=lambda s: None)
    assert sorted(set(seen)) == sorted(ds.refs) and _glue.service_calls() - before == len(seen)
    assert ds.lidar_info == plain.lidar_info and sorted(ds.lidar or {}) == sorted(plain.lidar or {})
    for r, (d, _, c) in plain.maps.items():
        assert np.array_equal(ds.maps[r][0], d) and np.array_equal(ds.maps[r][2], c)
        assert np.array_equal(ds.masks[r], plain.masks[r])
    # A surface the engine cannot read goes through the module's functions, each counted.
    calls = []

    class Surf:
        info = {"cells": 0}

    def render_none(g, v):
        calls.append("render")
        return np.zeros((v.h, v.w), np.float32), np.zeros((v.h, v.w, 3), np.float32)

    def fill(maps, masks, views, g, progress=None):
        calls.append("fill")
        return maps, masks, {}, {"applied": False}

    monkeypatch.setattr(skarrel, "render", render_none)
    monkeypatch.setattr(skarrel, "fill", fill)
    before = _glue.service_calls()
    ds = S.compute_depth(F, views=_views(F, idx), lidar=Surf(), progress=lambda s: None)
    assert "render" in calls and calls[-1] == "fill" and _glue.service_calls() - before >= len(calls)
    assert ds.lidar_info["surface_cells"] == 0 and ds.lidar_info["applied"] is False

def test_dense_cloud_mesh_and_texture_stages(rec, depth05, monkeypatch, tmp_path):
    """The mesh and texture stages around a stand-in mesher (a Delaunay surface of the cloud)
    and mesh module, with the real texturer: statistics, files and what each callee got."""
    import types

    from scipy.spatial import Delaunay

    F, idx = rec
    monkeypatch.setattr(gpu, "available", lambda: DEVICES[:1])
    ds = depth05
    got = {}

    def mesher(views, dmaps, xyz, rgb, vox, smooth, devs, progress, cancel, wmaps, dsm=None):
        got.update(views=views, dmaps=dmaps, vox=vox, smooth=smooth, wmaps=wmaps, dsm=dsm, n=len(xyz))
        P = xyz[:: max(1, len(xyz) // 3000)]
        tri = Delaunay(P[:, :2]).simplices.astype(np.int32)
        got["P"] = P
        return {"V": P, "F": tri, "rgb": rgb[:: max(1, len(xyz) // 3000)], "normals": np.tile([0.0, 0, 1], (len(P), 1)),
                "seconds": 0.25}, False, "no smoothing here"

    def write_ply(path, V, Fc, rgb, normals):
        got["ply_V"] = V
        with open(path, "wb") as f:
            f.write(b"ply\n" + np.asarray(V).tobytes())
        return os.path.getsize(path)

    meshing = types.ModuleType("velmora.dense.meshing")
    meshing.write_ply = write_ply
    meshing.simplify = lambda V, Fc, n, progress=None: (V, Fc[: n])
    meshing.vertex_colors = lambda V, xyz, rgb: np.full((len(V), 3), 128, np.uint8)
    meshing.boundary_length = lambda V, Fc: 12.5
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", meshing)
    monkeypatch.setattr(S, "mesh_with_fallback", mesher, raising=False)
    from velmora.core import dovrel
    monkeypatch.setattr(dovrel, "DEV", True)
    lines = []
    ply, tex = tmp_path / "m.ply", tmp_path / "tex"
    tex.mkdir()
    info = S.dense_cloud(F, tmp_path / "c.las", depth=ds, voxel=0.5, mesh_path=ply, texture_dir=tex,
                         texture_res=0, texture_tris=500, progress=lines.append)
    assert list(info)[:8] == ["points", "bytes", "images", "seconds", "devices", "res_m", "voxel", "water_px"]
    assert list(info)[8:] == ["mesh_smooth", "mesh_smooth_skipped", "mesh_mode", "mesh_tris", "mesh_verts",
                              "mesh_bytes", "mesh_voxel", "mesh_seconds", "mesh_boundary_m", "texture_dir",
                              "texture_pages", "texture_untextured", "texture_bytes", "texture_res"]
    assert info["mesh_smooth"] is False and info["mesh_smooth_skipped"] == "no smoothing here"
    assert info["mesh_mode"] == "3d" and info["mesh_bytes"] == ply.stat().st_size and info["mesh_seconds"] == 0.25
    assert info["mesh_boundary_m"] == 12.5 and info["mesh_voxel"] == 0.5 and got["vox"] == 0.5
    assert got["smooth"] is True and got["wmaps"] is None and got["dsm"] is None and got["n"] == info["points"]
    assert got["views"] is ds.views and set(got["dmaps"]) == set(ds.maps)
    for r, d in got["dmaps"].items():
        assert d.dtype == np.float32 and (d[~ds.masks[r]] == 0).all() and (d[ds.masks[r]] == ds.maps[r][0][ds.masks[r]]).all()
    assert np.allclose(got["ply_V"], got["P"] + [F.origin[0], F.origin[1], 0.0], rtol=0, atol=1e-6)
    assert "  Giảm lưới còn 500 tam giác để dán kết cấu" in lines
    assert info["texture_bytes"] == sum(p.stat().st_size for p in tex.iterdir()) and info["texture_pages"] >= 1
    assert any(p.suffix == ".obj" for p in tex.iterdir()) and any(p.suffix == ".json" for p in tex.iterdir())
    assert [s for s in lines if s.startswith("  Kết cấu: ")] == [f"  Kết cấu: {info['texture_res'] * 100:.1f} cm/điểm ảnh"]
    # Without a texture folder no texture keys; without a mesh path the mesh module is never bound.
    info2 = S.dense_cloud(F, tmp_path / "c.las", depth=ds, voxel=0.5, mesh_path=ply, progress=lambda s: None)
    assert "texture_dir" not in info2 and "mesh_tris" in info2
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", None)
    assert "mesh_tris" not in S.dense_cloud(F, tmp_path / "c.las", depth=ds, voxel=0.5, progress=lambda s: None)
    # A missing module the arguments need fails the call before any file is written.
    with pytest.raises(ImportError):
        S.dense_cloud(F, tmp_path / "d.las", depth=ds, voxel=0.5, mesh_path=ply, progress=lambda s: None)
    assert not (tmp_path / "d.las").exists()


def test_dense_cloud_with_the_real_mesh_modules(rec, depth05, monkeypatch, tmp_path):
    """3D mesh with texture and the 2.5D mesh from a DSM, through the mesh module, pendrake,
    the 3D mesher and the texturer as they are."""
    from velmora.photo import lumarch as L

    F, idx = rec
    monkeypatch.setattr(gpu, "available", lambda: DEVICES[:1])
    ds = depth05
    tex = tmp_path / "tex"
    tex.mkdir()
    info = S.dense_cloud(F, tmp_path / "c.las", depth=ds, voxel=0.5, mesh_path=tmp_path / "m.ply", texture_dir=tex,
                         texture_tris=20000, progress=lambda s: None)
    assert info["mesh_mode"] == "3d" and info["mesh_tris"] > 1000 and info["texture_pages"] >= 1
    assert info["mesh_bytes"] == (tmp_path / "m.ply").stat().st_size
    assert info["texture_bytes"] == sum(p.stat().st_size for p in tex.iterdir())
    assert 0 < info["texture_res"] < ds.res_m  # from the photographs themselves
    import json

    import trimesh
    obj = trimesh.load(next(tex.glob("*.obj")), force="mesh")
    assert len(obj.faces) > 0 and abs(obj.vertices[:, 0].mean() - F.origin[0]) < 1000
    assert json.loads(next(tex.glob("*.json")).read_text())
    dsm = L.build_dsm(F.X, margin=2.0, res=0.5)
    info = S.dense_cloud(F, tmp_path / "c.las", depth=ds, voxel=0.5, mesh_path=tmp_path / "m25.ply", mesh_mode="25d",
                         dsm25=dsm, progress=lambda s: None)
    assert info["mesh_mode"] == "25d" and info["mesh_smooth"] is False and info["mesh_smooth_skipped"] is None
    assert info["mesh_voxel"] == 0.5 and "texture_dir" not in info


def _digests(folder):
    import hashlib

    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir())}


def test_mesh_and_texture_stages_run_in_the_engine_unless_a_step_is_replaced(rec, depth05, monkeypatch, tmp_path):
    """A plain run with both stages enters Python only for progress; a host's replacement of
    a module step is called with the run's own objects, counted, and what it returns is used."""
    from velmora.dense import pendrake, texturing

    F, idx = rec
    ds = depth05

    def run(name, **kw):
        tex = tmp_path / name
        tex.mkdir()
        lines = []
        before = _glue.service_calls()
        info = S.dense_cloud(F, tmp_path / f"{name}.las", depth=ds, voxel=0.5, mesh_path=tmp_path / f"{name}.ply",
                             texture_dir=tex, texture_tris=5000, progress=lines.append, **kw)
        return info, lines, _glue.service_calls() - before, _digests(tex)

    info, lines, calls, files = run("plain")
    assert calls == 0
    assert info["mesh_tris"] > 5000 and info["texture_pages"] >= 1 and 0 < info["texture_res"] < ds.res_m
    assert any(s.startswith("  Giảm lưới còn ") for s in lines) and any(s.startswith("  Kết cấu: ") for s in lines)
    # The label weights are texture_mesh's as bound at load, whatever the module says now.
    monkeypatch.setattr(texturing, "LABEL_LAM", 40.0)
    monkeypatch.setattr(texturing, "LABEL_ITERS", 0)
    assert run("later")[2:] == (0, files)
    monkeypatch.undo()

    seen = []
    own = texturing.texture_mesh

    def texture_mesh(V, Fc, views, dmaps, rgb, **kw):
        seen.append((len(Fc), views is ds.views, set(dmaps) == set(ds.maps), kw["hires"] is not None))
        return own(V, Fc, views, dmaps, rgb, **kw)

    monkeypatch.setattr(texturing, "texture_mesh", texture_mesh)
    info2, lines2, calls2, files2 = run("hosted")
    assert calls2 == 1 and seen == [(seen[0][0], True, True, True)] and seen[0][0] <= 5000
    assert files2 == files and lines2 == lines
    assert {k: v for k, v in info2.items() if k not in ("seconds", "mesh_seconds", "texture_dir")} == \
        {k: v for k, v in info.items() if k not in ("seconds", "mesh_seconds", "texture_dir")}

    # A replaced texturer's own result reaches the writers.
    def flat(V, Fc, views, dmaps, rgb, **kw):
        t = own(V, Fc, views, dmaps, rgb, **kw)
        t["pages"] = [np.full_like(p, 77) for p in t["pages"]]
        return t

    monkeypatch.setattr(texturing, "texture_mesh", flat)
    _, _, calls3, files3 = run("flat")
    assert calls3 == 1 and files3 != files

    # The 2.5D mesh: in the engine, or through pendrake's build when a host replaced it.
    from velmora.photo import lumarch as L

    dsm = L.build_dsm(F.X, margin=2.0, res=0.5)

    def run25(name):
        before = _glue.service_calls()
        info = S.dense_cloud(F, tmp_path / f"{name}.las", depth=ds, voxel=0.5, mesh_path=tmp_path / f"{name}.ply",
                             mesh_mode="25d", dsm25=dsm, progress=lambda s: None)
        return info, _glue.service_calls() - before, (tmp_path / f"{name}.ply").read_bytes()

    info4, calls4, ply4 = run25("p")
    assert calls4 == 0 and info4["mesh_mode"] == "25d" and info4["mesh_tris"] > 0
    # So are build's cell and coverage.
    monkeypatch.setattr(pendrake, "TARGET_RES_M", 3.0)
    monkeypatch.setattr(pendrake, "MIN_COVER", 0)
    assert run25("r")[2] == ply4
    monkeypatch.undo()
    got = []
    build = pendrake.build
    monkeypatch.setattr(pendrake, "build", lambda dsm, views, progress=None: got.append(views) or build(dsm, views, progress=progress))
    info5, calls5, ply5 = run25("q")
    assert got == [ds.views] and calls5 >= 1 and ply5 == ply4 and info5["mesh_tris"] == info4["mesh_tris"]
