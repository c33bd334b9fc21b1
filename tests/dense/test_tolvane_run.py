"""tolvane.run on simflight's object scene (12 photos of 480 by 360 all round one object):
a run that reuses an archive built from the true cameras, end to end and without entering
Python between its steps; a fresh run stopped by a machine without OpenCL devices; and the
failures that leave nothing half-written."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _simflight
from velmora.core import _glue
from velmora.dense import tolvane

KEYS = ["cloud", "points", "images", "rho", "region", "vox", "ply", "tris", "seconds", "texture_dir",
        "patched_faces"]
LEFT_OUT = 5  # the photograph the archive does not count as registered


def object_frame(fl):
    """The true cameras and surface moved into the driver's object frame (origin where the
    optical axes meet, median camera distance 60): (R, C, K, k, X, centre, scale)."""
    R, C, K, s, centre = _simflight.object_true_frame(fl)
    X, _, views = fl.surface()
    X = X[views >= 3][::40]
    return R, C, K, np.array(fl.object["photos"][0]["dist"][:2], float), s * (X - centre), centre, s


def write_archive(fl, path, reg=None, **entries):
    R, C, K, k, X, _, _ = object_frame(fl)
    arrays = dict(R=R, C=C, f=K[:, 0, 0].copy(), K=K, X=X, k=k,
                  paths=np.array([str(p.resolve()) for p in fl.object_photos]),
                  origin=np.zeros(2), epsg=0, nobs=np.full(len(X), 6, np.int32),
                  ang=np.full(len(X), 40.0, np.float32))
    if reg is not None:
        arrays["reg"] = np.array(reg)
    arrays.update(entries)
    np.savez(path, **arrays)
    return path


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(object=True, photos=0, width=480, height=360, object_rings="20:6,45:6")


@pytest.fixture(scope="module")
def reused(flight, tmp_path_factory):
    """One run on an archive of the true cameras that leaves one photograph out."""
    tmp = tmp_path_factory.mktemp("reused")
    n = len(flight.object_photos)
    archive = write_archive(flight, tmp / "truth.npz", reg=[i for i in range(n) if i != LEFT_OUT])
    lines, asked = [], []
    before = _glue.service_calls()
    # One depth level at a small working size keeps the run short on a CPU device.
    res = tolvane.run(flight.dir / "object" / "images", tmp / "scan", size=240, iters=3, tex_size=480,
                      multiscale=False, fennik_in=archive, progress=lines.append,
                      cancel=lambda: asked.append(1) or False)
    return res, lines, _glue.service_calls() - before, asked, tmp, archive


def test_reused_archive_end_to_end(reused, flight):
    res, lines, calls, asked, tmp, archive = reused
    out = tmp / "scan"
    assert calls == 0 and asked  # only progress and cancel crossed into Python
    assert list(res) == KEYS
    assert not (out / "fennik.npz").exists()
    X = np.load(archive)["X"]
    assert lines[0] == f"Dùng lại Fennik đã lưu: {archive} ({len(flight.object_photos)} ảnh, {len(X)} điểm 3D)"
    assert res["images"] == len(flight.object_photos) - 1
    assert res["cloud"] == str(out / "dam_may.ply") and res["ply"] == str(out / "luoi.ply")
    assert res["texture_dir"] == str(out / "luoi_kc") and any((out / "luoi_kc").iterdir())
    assert f"Đám mây điểm: {res['points']:,} điểm -> {out / 'dam_may.ply'}" in lines
    assert any(s.startswith("Dựng lưới kín (tứ diện Delaunay + cắt đồ thị theo tầm nhìn, ROI hộp ") for s in lines)
    assert list(res["region"]) == ["kind", "c", "U", "half"] and res["region"]["kind"] == "hộp"
    # The fused cloud lies on the true object or on the mat it stands on (back in the
    # scene's metres).
    raw = (out / "dam_may.ply").read_bytes()
    head = raw[:raw.index(b"end_header\n") + 11]
    assert f"element vertex {res['points']}\n".encode() in head
    pts = np.frombuffer(raw[len(head):], dtype=[("p", "<f4", 3), ("c", "u1", 3)])["p"].astype(float)
    assert len(pts) == res["points"] > 1000
    _, _, _, _, _, centre, s = object_frame(flight)
    P = pts / s + centre
    mat = flight.object["mat"]
    on_mat = (np.abs(P[:, :2] - mat["centre"]) <= mat["half_size"]).all(1)
    d = np.minimum(flight.surface_distance(P), np.where(on_mat, np.abs(P[:, 2]), np.inf))
    L = flight.object["L"]
    assert np.median(d) <= 0.01 * L and np.mean(d > 0.05 * L) < 0.05
    assert flight.completeness(P, 0.02 * L) >= 0.5


def test_replaced_fusion_and_mesher_see_the_engine_views(flight, tmp_path, monkeypatch):
    """With the depth maps of the engine, replaced fusion and closed mesher get the run's views
    as View records (converted once, the same dictionary for both), and a replaced finishing
    the same dictionary again."""
    from velmora.dense import kelvash, sorvil

    n = len(flight.object_photos)
    reg = [i for i in range(n) if i != LEFT_OUT]
    archive = write_archive(flight, tmp_path / "truth.npz", reg=reg)
    own_fuse, own_build, seen = sorvil.fuse, kelvash.build, []

    def fuse(maps, masks, views, voxel):
        seen.append(views)
        assert sorted(views) == sorted(maps) == reg and all(isinstance(v, sorvil.View) for v in views.values())
        return own_fuse(maps, masks, views, voxel=voxel)

    def build(views, dmaps, progress):
        seen.append(views)
        return own_build(views, dmaps, progress=progress)

    monkeypatch.setattr(sorvil, "fuse", fuse)
    monkeypatch.setattr(kelvash, "build", build)
    monkeypatch.setattr(tolvane, "_finish", lambda mesh, out, views, *a: seen.append(views) or {"done": 1})
    before = _glue.service_calls()
    res = tolvane.run(flight.dir / "object" / "images", tmp_path / "scan", size=240, iters=3, multiscale=False,
                      fennik_in=archive, progress=lambda s: None)
    assert res == {"done": 1} and len(seen) == 3 and seen[1] is seen[0] and seen[2] is seen[0]
    assert _glue.service_calls() - before == 3  # fusion, mesher and finishing, each once


def test_a_replaced_pyramid_step_gets_the_runs_record(flight, tmp_path, monkeypatch):
    """A host's make_views inside the run's depth pyramid gets the run's record object, the one
    a replaced finishing gets too; each is counted, and nothing else enters Python."""
    n = len(flight.object_photos)
    archive = write_archive(flight, tmp_path / "truth.npz", reg=[i for i in range(n) if i != LEFT_OUT])
    own_views, seen = tolvane.make_views, []

    def make_views(fennik, indices, long_side):
        seen.append((fennik, list(indices), long_side))
        return own_views(fennik, indices, long_side)

    monkeypatch.setattr(tolvane, "make_views", make_views)
    monkeypatch.setattr(tolvane, "_finish", lambda mesh, out, views, dmaps, record, *a: seen.append(record) or {})
    before = _glue.service_calls()
    tolvane.run(flight.dir / "object" / "images", tmp_path / "scan", size=240, iters=3, multiscale=False,
                fennik_in=archive, progress=lambda s: None)
    assert _glue.service_calls() - before == len(seen) == 2
    (fennik, indices, long_side), record = seen
    assert fennik is record and indices == [i for i in range(n) if i != LEFT_OUT] and long_side == 240
    assert record._wh.shape == (n, 2) and np.allclose(record.R, object_frame(flight)[0])


def test_fresh_run_without_a_device(flight, tmp_path):
    """In a process that finds no OpenCL driver: the reconstruction (a stand-in from the true
    cameras that registers all but one photograph) is stored, then the run stops."""
    R, C, K, k, X, _, _ = object_frame(flight)
    n = len(R)
    truth = tmp_path / "truth.json"
    truth.write_text(json.dumps(dict(R=R.tolist(), C=C.tolist(), K=K.tolist(), k=k.tolist(), X=X.tolist())))
    script = textwrap.dedent(f"""
        import json, sys
        import numpy as np
        from velmora.dense import tolvane
        t = json.load(open({str(truth)!r}))
        def reconstruct(files, progress, cancel):
            n = len(files)
            return dict(reg=[i for i in range(n) if i != {LEFT_OUT}], Rwc=np.array(t["R"]), C=np.array(t["C"]),
                        f=t["K"][0][0][0], k=np.array(t["k"]), X=np.array(t["X"]), err=[0.25, 0.5, 1.0],
                        paths=list(files), K=np.array(t["K"]), wh=np.tile([480.0, 360.0], (n, 1)), info=[None] * n,
                        nobs=np.full(len(t["X"]), 6, np.int32), ang=np.full(len(t["X"]), 40.0, np.float32))
        tolvane.reconstruct = reconstruct
        try:
            tolvane.run(sys.argv[1], "scan", size=480, progress=print)
        except RuntimeError as e:
            print("ERROR", e)
    """)
    env = dict(os.environ, OCL_ICD_VENDORS=str(tmp_path), OCL_ICD_FILENAMES="")
    out = subprocess.run([sys.executable, "-c", script, str(flight.dir / "object" / "images")], env=env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith(f"Fennik xong: {n - 1}/{n} ảnh, {len(X)} điểm 3D, sai số chiếu lại trung vị 0.50px (")
    assert lines[-1] == "ERROR Đám mây điểm dày cần GPU hỗ trợ OpenCL."
    scan = tmp_path / "scan"
    assert not (scan / "dam_may.ply").exists()
    with np.load(scan / "fennik.npz", allow_pickle=False) as a:
        assert list(a) == ["R", "C", "f", "K", "X", "k", "paths", "origin", "epsg", "nobs", "ang", "reg"]
        assert a["reg"].tolist() == [i for i in range(n) if i != LEFT_OUT]
        assert a["paths"].dtype.kind == "U" and all(Path(p).is_absolute() for p in a["paths"])
        assert np.allclose(a["K"][:, 0, 0], K[0, 0, 0]) and a["f"].shape == (n,)


def test_failures_before_anything_is_written(flight, tmp_path):
    two = tmp_path / "two"
    two.mkdir()
    for p in flight.object_photos[:2]:
        shutil.copy(p, two)
    (two / "sub").mkdir()
    shutil.copy(flight.object_photos[2], two / "sub")  # a subfolder is not listed
    archive = write_archive(flight, tmp_path / "truth.npz")
    for source, kw in [(two, {}), (two, dict(fennik_in=archive)), (flight.object_photos[:2], {})]:
        with pytest.raises(RuntimeError, match="^Cần ít nhất 3 ảnh\\.$"):
            tolvane.run(source, tmp_path / "out" / "x", progress=lambda s: None, **kw)
        assert not (tmp_path / "out").exists()
    # An archive of pickled objects is refused, naming the file.
    pickled = write_archive(flight, tmp_path / "pickled.npz",
                            paths=np.array([Path(p) for p in flight.object_photos], dtype=object))
    with pytest.raises(ValueError, match="pickled.npz"):
        tolvane.run(flight.dir / "object" / "images", tmp_path / "p", fennik_in=pickled, progress=lambda s: None)
    assert not (tmp_path / "p" / "fennik.npz").exists()


def test_replaced_steps_are_obeyed(simflight_factory, tmp_path, monkeypatch):
    """A host's replacements, each called through the module with the run's Python objects: the
    depth maps from the scene's true depth (no device work), the region test, the point file,
    the region text, the device list and the finishing, whose result comes back unchanged."""
    from velmora.core import gpu

    fl = simflight_factory(object=True, object_depth=True, photos=0, width=480, height=360,
                           object_rings="20:6,45:6")
    n = len(fl.object_photos)
    archive = write_archive(fl, tmp_path / "truth.npz", reg=[i for i in range(n) if i != LEFT_OUT])
    *_, scale = object_frame(fl)
    got = {"in_region": 0}

    def pyramid(record, reg, size, rho, iters, multiscale, progress, cancel):
        got["pyramid"] = (reg, size, rho, iters, multiscale)
        views = tolvane.make_views(record, reg, size)
        maps, masks = {}, {}
        for i, v in views.items():
            d = (fl.true_depth(i)[::2, ::2] * scale).astype(np.float32)
            assert d.shape == (v.h, v.w)
            maps[i] = (d, None, np.zeros(d.shape, np.float16))
            masks[i] = d > 0
        return tolvane.SimpleNamespace(views=views, maps=maps, masks=masks)

    own_in_region, own_write, own_text = tolvane.in_region, tolvane.write_points_ply, tolvane.roi_text

    def in_region(P, reg):
        got["in_region"] += 1
        assert P.dtype == np.float64 and P.shape == (240 * 180, 3)
        return own_in_region(P, reg)

    def finish(*args):
        got["finish"] = args
        return {"the host's": "result"}

    monkeypatch.setattr(tolvane, "depth_pyramid", pyramid)
    monkeypatch.setattr(tolvane, "in_region", in_region)
    monkeypatch.setattr(tolvane, "write_points_ply",
                        lambda p, xyz, rgb: got.setdefault("ply", (p, len(xyz))) and own_write(p, xyz, rgb))
    monkeypatch.setattr(tolvane, "roi_text", lambda reg: "[" + own_text(reg) + "]")
    monkeypatch.setattr(gpu, "available", lambda: ["a device"])
    monkeypatch.setattr(tolvane, "_finish", finish)
    lines = []
    before = _glue.service_calls()
    res = tolvane.run(fl.dir / "object" / "images", tmp_path / "scan", size=240, iters=2, fennik_in=archive,
                      progress=lines.append)
    assert res == {"the host's": "result"}
    assert _glue.service_calls() - before == 5 + got["in_region"]  # each replaced step, once per call
    reg, size, rho, iters, multiscale = got["pyramid"]
    assert reg == [i for i in range(n) if i != LEFT_OUT] and (size, iters, multiscale) == (240, 2, True)
    assert got["in_region"] == n - 1  # one region test per view
    assert got["ply"][0] == str(tmp_path / "scan" / "dam_may.ply")
    assert any(s.startswith("Dựng lưới kín (tứ diện Delaunay + cắt đồ thị theo tầm nhìn, ROI [hộp ") for s in lines)
    mesh, out, views, dmaps, record, size, tex_size, texture, xyz, rgb, va_lo, info, progress, cancel, t0 = got["finish"]
    assert list(mesh) == ["V", "F", "rgb", "normals"] and len(mesh["F"]) > 0
    assert out == tmp_path / "scan" and isinstance(out, Path)
    assert sorted(views) == reg and sorted(dmaps) == reg
    assert record._wh.shape == (n, 2) and list(record.paths) == [str(p.resolve()) for p in fl.object_photos]
    assert (size, tex_size, texture, va_lo, progress) == (240, 3200, True, False, lines.append)
    assert len(xyz) == info["points"] == got["ply"][1] and rgb.dtype == np.uint8
    assert list(info) == ["cloud", "points", "images", "rho", "region", "vox"] and info["images"] == n - 1
    assert info["rho"] == rho and not cancel() and t0 <= __import__("time").time()
    # The cut: meshing depth only inside the region, of the true depth elsewhere zero.
    for i, d in dmaps.items():
        v = views[i]
        y, x = np.nonzero(d > 0)
        z = d[y, x].astype(float)
        P = np.stack([(x - v.cx) / v.fx * z, (y - v.cy) / v.fy * z, z], 1) @ v.Rcw.T + v.C
        assert own_in_region(P, tolvane.KeepRegion(**{k: info["region"][k] for k in ("kind", "c", "U", "half")},
                                                   rho=rho)).all()


@pytest.mark.parametrize("options, text", [
    (dict(object_texture="none", object_rings="20:6,45:6"), "Quá ít điểm khớp giữa các ảnh"),
    (dict(object_rings="35:3", object_arc=1), "Không tìm được cặp ảnh khởi tạo đủ tốt"),
])
def test_reconstruction_errors_pass_through(simflight_factory, tmp_path, options, text):
    fl = simflight_factory(object=True, photos=0, width=480, height=360, **options)
    with pytest.raises(RuntimeError, match="^" + text):
        tolvane.run(fl.dir / "object" / "images", tmp_path / "scan", progress=lambda s: None)
    assert (tmp_path / "scan").is_dir() and not (tmp_path / "scan" / "fennik.npz").exists()
