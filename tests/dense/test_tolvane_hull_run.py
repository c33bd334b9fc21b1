"""run_hull on simflight's object scene (20 photos of 640 by 480 round an object on a textured
mat), from an archive built from the true cameras so that no reconstruction runs: the floor,
the silhouettes against the true ones, the hull's volume, the written meshes, and the
failures."""

import re
import shutil
import sys
import types
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import plyfile
import pytest

import _simflight
from velmora.core import _glue
from velmora.dense import meshing, texturing, tolvane

EMPTY = ("Khối hình bóng rỗng: tách vật thể khỏi thảm thất bại (không có voxel nào mọi ảnh "
         "đều coi là vật thể).")


@pytest.fixture(scope="module")
def scene(simflight_factory):
    return simflight_factory(object=True, photos=0, width=640, height=480,
                             object_rings="15:8,35:8,60:4")


def write_archive(fl, path, extra=0, reg=True):
    """fennik.npz from the truth: sparse points mostly on the mat, some on the object; `extra`
    more photographs (copies of the first ones) with the placeholder pose of a photograph that
    did not register, left out of reg."""
    return _simflight.write_object_archive(fl, path, 3000, 600, extra=extra, reg=reg)[0]


def record(arc):
    z = np.load(arc)
    return SimpleNamespace(paths=[str(p) for p in z["paths"]], R=z["R"], C=z["C"], f=z["f"],
                           K=z["K"], X=z["X"], k=z["k"], origin=np.zeros(2), epsg=0,
                           _wh=np.array([[640.0, 480.0]] * len(z["paths"])))


def run(out, arc, **kw):
    lines = []
    kw.setdefault("size", 640)
    kw.setdefault("tex_size", 640)
    r = tolvane.run_hull(out, arc, progress=lines.append, **kw)
    return r, lines


@pytest.fixture(scope="module")
def main_run(scene, tmp_path_factory):
    d = tmp_path_factory.mktemp("hull")
    arc = d / "fennik.npz"
    scale = write_archive(scene, arc)
    out = d / "out" / "nested"
    before = _glue.service_calls()
    r, lines = run(str(out), str(arc))
    return SimpleNamespace(dir=d, arc=arc, out=out, scale=scale, result=r, lines=lines,
                           service_calls=_glue.service_calls() - before)


def read_mesh(path):
    p = plyfile.PlyData.read(str(path))
    v = p["vertex"]
    V = np.stack([v["x"], v["y"], v["z"]], 1).astype(float)
    F = np.vstack(p["face"]["vertex_indices"])
    return V, F, np.stack([v["red"], v["green"], v["blue"]], 1), np.stack([v["nx"], v["ny"], v["nz"]], 1)


def test_run_reports_and_returns(main_run):
    r, lines, out = main_run.result, main_run.lines, main_run.out
    assert main_run.service_calls == 0
    assert list(r) == ["ply", "texture_dir", "tris"]
    assert r["ply"] == str(out / "luoi.ply") and r["texture_dir"] == str(out / "luoi_kc")
    m = re.fullmatch(r"Mặt phẳng nền: (\d+)% điểm Fennik nằm trên nền, nghiêng so với trục z (\d+\.\d)°",
                     lines[0])
    assert m and 70 <= int(m.group(1)) <= 95 and float(m.group(2)) <= 0.5
    assert [l for l in lines if l.startswith("  Mặt nạ vật thể ")] == [
        f"  Mặt nạ vật thể {k}/20" for k in (4, 8, 12, 16, 20)]
    assert any(re.fullmatch(r"  Khối: [\d,]+/5,856,400 voxel còn lại \(220×220×121, ô 0\.164\)", l)
               for l in lines)
    tris = f"{r['tris']:,}"
    assert f"Lưới khối: {tris} tam giác" in lines and "Dán kết cấu…" in lines
    assert not any(l.startswith("  Giảm lưới còn ") for l in lines)
    assert re.fullmatch(rf"Xong sau \d+s: {tris} tam giác, [\d,]+ mặt chưa có ảnh -> {re.escape(str(out))}",
                        lines[-1])


def test_hull_files_in_the_floor_frame(main_run, scene):
    V, F, rgb, N = read_mesh(main_run.out / "luoi.ply")
    assert len(F) == main_run.result["tris"] <= 150000
    assert (rgb == 160).all()
    vox = 18.0 / 110
    # The object stands on the floor z = 0: its underside within a cell of it, nothing below.
    assert -vox <= V[:, 2].min() <= vox
    a, b, c = V[F[:, 0]], V[F[:, 1]], V[F[:, 2]]
    vol = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6
    ratio = vol / main_run.scale ** 3 / scene.object["volume"]
    assert 1.0 <= ratio <= 1.4
    # Outward triangles and normals.
    ctr = V.mean(0)
    assert (np.einsum("ij,ij->i", N, V - ctr) > 0).mean() > 0.9
    assert (main_run.out / "luoi_kc" / "luoi.obj").is_file()
    assert (main_run.out / "luoi_kc" / "luoi_view.json").is_file()
    mosaic = _simflight.decode_photo(main_run.out / "mat_na.jpg")
    assert mosaic.shape[:2] == (2 * 192, 3 * 256)


def test_silhouettes_match_the_truth(main_run, scene):
    rec = record(main_run.arc)
    n, h, _ = tolvane.fit_floor(rec.X, rec.C)
    views = tolvane.make_views(rec, range(len(rec.paths)), 640)
    masks = tolvane.floor_masks(views, rec, n, h, progress=None)
    assert list(masks) == list(views)
    iou = [(m & scene.true_mask(i)).sum() / (m | scene.true_mask(i)).sum() for i, m in masks.items()]
    assert np.median(iou) >= 0.9 and np.percentile(iou, 10) >= 0.8
    # The plane's sign does not matter.
    flipped = tolvane.floor_masks({k: views[k] for k in list(views)[:3]}, None, -n, -h, progress=None)
    sub = tolvane.floor_masks({k: views[k] for k in list(views)[:3]}, None, n, h, progress=None)
    assert all(np.array_equal(m, sub[k]) for k, m in flipped.items())
    with pytest.raises(ValueError, match="Ảnh 0 "):
        tolvane.floor_masks({0: views[0]}, None, n, h, progress=None)


def test_unregistered_photos_do_not_carve(main_run, scene, tmp_path):
    arc = tmp_path / "fennik.npz"
    write_archive(scene, arc, extra=2)
    r, _ = run(str(tmp_path / "out"), str(arc))
    assert r["tris"] == main_run.result["tris"]


def test_missing_archive(tmp_path):
    out = tmp_path / "a" / "b"
    with pytest.raises(FileNotFoundError):
        run(str(out), str(tmp_path / "nowhere.npz"))
    assert out.is_dir() and not any(out.iterdir())


@pytest.mark.parametrize("kw,err,match", [
    (dict(ncc_thr=-3.0), RuntimeError, EMPTY),
    (dict(vox=0.001), MemoryError, "vox"),
    (dict(roi=-0.5), ValueError, "roi"),
])
def test_failures_after_the_masks(main_run, tmp_path, kw, err, match):
    out = tmp_path / "out"
    with pytest.raises(err) as e:
        run(str(out), str(main_run.arc), **kw)
    if err is RuntimeError:
        assert str(e.value) == match
    else:
        assert match in str(e.value)
    assert (out / "mat_na.jpg").is_file() and not (out / "luoi.ply").exists()


class Stop(Exception):
    pass


def test_replaced_steps_are_obeyed(main_run, tmp_path, monkeypatch):
    seen = {}

    own = tolvane.fit_floor

    def floor(X, C):
        seen["floor"] = (X.shape, C.shape)
        return own(X, C)

    def hull_mesh(occ, frame):
        seen["mesh"] = (occ.shape, occ.dtype, len(frame), frame[5])
        raise Stop

    own_carve = tolvane.carve

    def carve(views, masks, n, h, rho, vox, tol_views, progress):
        seen["carve"] = (len(views), sorted(masks) == sorted(views), vox, tol_views)
        return own_carve(views, masks, n, h, rho, vox, tol_views=tol_views, progress=progress)

    monkeypatch.setattr(tolvane, "fit_floor", floor)
    monkeypatch.setattr(tolvane, "carve", carve)
    monkeypatch.setattr(tolvane, "hull_mesh", hull_mesh)
    before = _glue.service_calls()
    with pytest.raises(Stop):
        run(str(tmp_path / "out"), str(main_run.arc), vox=0.5)
    assert _glue.service_calls() - before == 3  # each replaced step once
    assert seen["floor"] == ((3600, 3), (20, 3))
    assert seen["carve"] == (20, True, 0.5, 1)  # the host's grid is kept: the mesh step follows
    assert seen["mesh"] == ((72, 72, 40), np.dtype(bool), 6, 0.5)


def test_few_views_black_tiles_and_no_hull(scene, tmp_path):
    # Four registered photographs: the mosaic's last two tiles are black, and no cell is
    # seen by the six views carving needs.
    arc = tmp_path / "fennik.npz"
    write_archive(scene, arc)
    z = dict(np.load(arc))
    z["reg"] = np.array([0, 5, 10, 15])
    np.savez(arc, **z)
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as e:
        run(str(out), str(arc))
    assert str(e.value) == EMPTY
    mosaic = _simflight.decode_photo(out / "mat_na.jpg").astype(int)
    assert mosaic.shape[:2] == (2 * 192, 3 * 256)
    assert mosaic[200:, 264:].max() < 16 and mosaic[:192, :].mean() > 30


def subdivided(V, F):
    """Every triangle split into four at its edges' midpoints (orientation kept)."""
    e = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), axis=1)
    uniq, inv = np.unique(e, axis=0, return_inverse=True)
    ab, bc, ca = len(V) + inv.reshape(3, len(F))
    a, b, c = F.T
    F2 = np.concatenate([np.stack(t, 1) for t in ((a, ab, ca), (ab, b, bc), (ca, bc, c), (ab, bc, ca))])
    return np.vstack([V, V[uniq].mean(1)]), F2.astype(F.dtype)


def test_replaced_mesh_and_texture_steps_are_obeyed(main_run, tmp_path, monkeypatch):
    # meshing's functions replaced as attributes, texturing by a stand-in module; every
    # stand-in takes exactly the arguments the run hands it (no catch-all keywords).
    seen = {}
    own_mesh, own_ply, own_tex = tolvane.hull_mesh, meshing.write_ply, texturing.texture_mesh

    # The hull refined past the simplification's bound; the stand-in "simplifies" back to
    # the hull as it came.
    def hull_mesh(occ, frame):
        V, F = seen["hull"] = own_mesh(occ, frame)
        while len(F) <= 150000:
            V, F = subdivided(V, F)
        return V, F

    def simplify(V, F, n):
        seen["simplify"] = (len(F) > 150000, n)
        return seen["hull"]

    def vertex_normals(V, F):
        seen["normals"] = (len(V), len(F))
        return np.tile(np.float32([0, 0, 1]), (len(V), 1))

    def write_ply(path, V, F, rgb, normals):
        seen["ply"] = (path, len(F), V[:, 2].min(), (rgb == 160).all(), normals[:, 2].min())
        return own_ply(path, V, F, rgb, normals)

    def texture_mesh(V, F, views, depth, vertex_rgb, progress, cell, tol, hires, hires_scale):
        img = hires(0)
        seen["tex"] = (len(F), sorted(views) == sorted(depth) == list(range(20)), vertex_rgb,
                       cell, tol, hires_scale, img.shape, img.dtype)
        t = own_tex(V, F, views, depth, vertex_rgb, progress=progress, cell=cell, tol=tol,
                    hires=hires, hires_scale=hires_scale)
        t["n_untextured"] = 12345
        seen["tex_obj"] = t
        return t

    def write_obj(folder, tex):
        seen["obj"] = (folder, tex is seen["tex_obj"], tex["pos"][:, 2].min())
        return texturing.write_obj(folder, tex)

    def viewer_pack(folder, tex):
        seen["pack"] = (folder, tex is seen["tex_obj"])

    stand_in = types.ModuleType(texturing.__name__)
    stand_in.__dict__.update({k: v for k, v in vars(texturing).items() if not k.startswith("__")})
    stand_in.__dict__.update(texture_mesh=texture_mesh, write_obj=write_obj, viewer_pack=viewer_pack)
    monkeypatch.setitem(sys.modules, texturing.__name__, stand_in)
    monkeypatch.setattr(tolvane, "hull_mesh", hull_mesh)
    for name, fn in (("simplify", simplify), ("vertex_normals", vertex_normals), ("write_ply", write_ply)):
        monkeypatch.setattr(meshing, name, fn)

    out = tmp_path / "out"
    before = _glue.service_calls()
    r, lines = run(str(out), str(main_run.arc))
    assert _glue.service_calls() - before == 7  # each replaced step once; hires is the engine's
    tris = r["tris"]
    assert seen["simplify"] == (True, 150000) and tris == len(seen["hull"][1])
    assert f"  Giảm lưới còn {tris:,} tam giác" in lines
    assert seen["tex"] == (tris, True, None, 6.0, 0.5, 1.0, (480, 640, 3), np.dtype(np.uint8))
    vox = 18.0 / 110
    # The writers get the host's texture result with its corners moved into the floor frame.
    assert seen["obj"][:2] == (str(out / "luoi_kc"), True) and abs(seen["obj"][2]) <= vox
    assert seen["pack"] == (str(out / "luoi_kc"), True)
    assert (out / "luoi_kc" / "luoi.obj").is_file() and not (out / "luoi_kc" / "luoi_view.json").exists()
    assert seen["normals"] == (seen["normals"][0], tris)
    path, nf, zmin, grey, nz = seen["ply"]
    assert (path, nf, grey, nz) == (str(out / "luoi.ply"), tris, True, 1.0) and abs(zmin) <= vox
    V, F, _, N = read_mesh(out / "luoi.ply")
    assert len(F) == tris and (N == [0, 0, 1]).all()
    assert lines[-1].endswith(f"s: {tris:,} tam giác, 12,345 mặt chưa có ảnh -> {out}")
