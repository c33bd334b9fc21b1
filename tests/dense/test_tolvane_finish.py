"""The object scan's tail as the driver calls it: fragment removal, the fused cloud's PLY
file and _finish (hole filling, the mesh files, the marked copy, the texture and the ordered
result), on small synthetic meshes and views built here."""
import os
import re
import struct
import time
import types

import numpy as np
import pytest

from velmora.core import _glue
from velmora.dense import meshing, texturing, tolvane, tosmire


def lines():
    out = []
    return out, out.append


def strip(k, start=0):
    """k faces of one connected strip over k + 2 vertices numbered from `start`."""
    i = np.arange(k) + start
    return np.c_[i, i + 1, i + 2]


def fragments_mesh(sizes, spare=0, dtype=np.int32):
    F, n = [], 0
    for k in sizes:
        F.append(strip(k, n))
        n += k + 2
    n += spare
    rng = np.random.default_rng(0)
    return {"V": rng.normal(size=(n, 3)), "F": np.vstack(F).astype(dtype),
            "rgb": rng.integers(0, 256, (n, 3)).astype(np.uint8),
            "normals": rng.normal(size=(n, 3)).astype(np.float32), "extra": object()}


# ---------------------------------------------------------------- fragments


@pytest.mark.parametrize("sizes,spare", [
    ((), 4),          # no faces
    ((50,), 3),       # one fragment, vertices that no face uses stay
    ((30, 30, 30), 0),  # equal counts: the split is not finite
])
def test_drop_fragments_keeps_the_same_mesh(sizes, spare):
    mesh = fragments_mesh(sizes, spare) if sizes else {"V": np.zeros((4, 3)), "F": np.zeros((0, 3), np.int32)}
    out, say = lines()
    assert tolvane.drop_fragments(mesh, say) is mesh
    assert out == []


def test_drop_fragments_removes_the_small_piece():
    mesh = fragments_mesh((1000, 10), spare=2)
    mesh["face_normals"] = np.ones((1010, 3), np.float32)
    mesh["normals"] = np.ones((1010, 3), np.float32)  # one row per face: carried over
    before = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in mesh.items()}
    out, say = lines()
    got = tolvane.drop_fragments(mesh, progress=say)
    assert out == ["  Bỏ 1 mảnh lưới rời nhỏ (10 tam giác, 1.0%)"]
    assert list(got) == list(mesh) and got is not mesh
    assert got["F"].dtype == np.int32 and np.array_equal(got["F"], strip(1000))
    assert np.array_equal(got["V"], mesh["V"][:1002]) and np.array_equal(got["rgb"], mesh["rgb"][:1002])
    assert got["normals"] is mesh["normals"] and got["extra"] is mesh["extra"]
    for k, v in before.items():  # the input is untouched
        assert (np.array_equal(mesh[k], v) if isinstance(v, np.ndarray) else mesh[k] is v)


def test_drop_fragments_rules_and_reindexing():
    # 1880 + 100 + 20 faces: the split falls between 100 and 1880, yet 100 is exactly 5 %.
    mesh = fragments_mesh((20, 1880, 100), dtype=np.int64)
    # Shuffle vertex numbers, so the labels follow the lowest vertex, not the face order.
    n = len(mesh["V"])
    perm = np.random.default_rng(1).permutation(n)
    mesh["F"] = perm[mesh["F"]]
    out, say = lines()
    got = tolvane.drop_fragments(mesh, say)
    assert out == ["  Bỏ 1 mảnh lưới rời nhỏ (20 tam giác, 1.0%)"]
    assert got["F"].dtype == np.int64 and len(got["F"]) == 1980
    kept = np.unique(mesh["F"][20:])
    assert np.array_equal(got["V"], mesh["V"][kept])
    assert np.array_equal(kept[got["F"]], mesh["F"][20:])  # faces in order, renumbered
    with pytest.raises(ValueError):
        tolvane.drop_fragments({"V": np.zeros((3, 3)), "F": [[0, 1, 5], [0, 1, 2]]}, say)
    with pytest.raises(KeyError):
        tolvane.drop_fragments({"F": [[0, 1, 2]]}, say)


# ---------------------------------------------------------------- the point file


def test_points_ply_bytes(tmp_path):
    p = tmp_path / "dam_may.ply"
    tolvane.write_points_ply(p, np.zeros((0, 3)), np.zeros((0, 3), np.uint8))
    head = (b"ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x\n"
            b"property float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
            b"property uchar blue\nend_header\n")
    assert p.read_bytes() == head and len(head) == 175
    tolvane.write_points_ply(str(p), np.array([[1.0, 2.0, 3.0]]), np.array([[255, 0, 10]], np.uint8))
    data = p.read_bytes()
    assert len(data) == 190 and data[:175] == head.replace(b"vertex 0", b"vertex 1")
    assert data[175:] == bytes.fromhex("0000803F 00000040 00004040 FF 00 0A".replace(" ", ""))

    rng = np.random.default_rng(2)
    xyz = rng.normal(size=(1_000_000, 3)) * 100
    rgb = rng.integers(0, 256, (1_000_000, 3)).astype(np.uint8)
    tolvane.write_points_ply(p, xyz, rgb)
    assert p.stat().st_size == 15_000_181
    body = np.frombuffer(p.read_bytes()[181:], dtype=[("p", "<f4", 3), ("c", "u1", 3)])
    assert np.array_equal(body["p"], xyz.astype(np.float32)) and np.array_equal(body["c"], rgb)
    assert os.listdir(tmp_path) == ["dam_may.ply"]  # no temporary left behind

    with pytest.raises(ValueError):
        tolvane.write_points_ply(p, xyz[:3], rgb[:2])
    assert p.stat().st_size == 15_000_181
    with pytest.raises(OSError):
        tolvane.write_points_ply(tmp_path / "no" / "x.ply", xyz[:1], rgb[:1])


# ---------------------------------------------------------------- _finish


def sphere_mesh(nu=24, nv=12, r=10.0):
    th = np.linspace(0, np.pi, nv + 1)[1:-1]
    ph = np.linspace(0, 2 * np.pi, nu, endpoint=False)
    P = [[0, 0, r]] + [[r * np.sin(t) * np.cos(p), r * np.sin(t) * np.sin(p), r * np.cos(t)]
                       for t in th for p in ph] + [[0, 0, -r]]
    V = np.array(P)
    F = []
    for j in range(nu):
        F.append([0, 1 + j, 1 + (j + 1) % nu])
    for i in range(nv - 2):
        for j in range(nu):
            a, b = 1 + i * nu + j, 1 + i * nu + (j + 1) % nu
            F += [[a, a + nu, b], [b, a + nu, b + nu]]
    last = len(V) - 1
    for j in range(nu):
        a, b = 1 + (nv - 2) * nu + j, 1 + (nv - 2) * nu + (j + 1) % nu
        F.append([a, last, b])
    F = np.array(F, np.int32)
    rgb = np.clip(128 + 12 * V, 0, 255).astype(np.uint8)
    return {"V": V, "F": F, "rgb": rgb, "normals": (V / r).astype(np.float32)}


def look_at(C):
    z = -C / np.linalg.norm(C)
    x = np.cross(z, [0, 0, 1.0])
    if np.linalg.norm(x) < 1e-6:
        x = np.array([1.0, 0, 0])
    x /= np.linalg.norm(x)
    return np.c_[x, np.cross(z, x), z]


def sphere_views(n=4, w=80, h=60, r=10.0, dist=60.0, f=70.0):
    views, dmaps = {}, {}
    for i in range(n):
        a = 2 * np.pi * i / n
        C = dist * np.array([np.cos(a), np.sin(a), 0.3])
        R = look_at(C)
        u, v = np.meshgrid(np.arange(w), np.arange(h))
        d = np.stack([(u - w / 2) / f, (v - h / 2) / f, np.ones_like(u, float)], -1) @ R.T
        d /= np.linalg.norm(d, axis=-1, keepdims=True)
        b = d @ C
        disc = b * b - (C @ C - r * r)
        t = -b - np.sqrt(np.maximum(disc, 0))
        hit = disc > 0
        X = C + t[..., None] * d
        z = (X - C) @ R[:, 2]
        bgr = np.where(hit[..., None], np.clip(128 + 12 * X[..., ::-1], 0, 255), 40).astype(np.uint8)
        views[i] = types.SimpleNamespace(i=i, w=w, h=h, fx=f, fy=f, cx=w / 2, cy=h / 2, Rcw=R, C=C, bgr=bgr)
        dmaps[i] = np.where(hit, z, 0).astype(np.float32)
    return views, dmaps


INFO = {"cloud": "x/dam_may.ply", "points": 12, "images": 4, "rho": 18.0,
        "region": {"kind": "cầu", "c": [0.0] * 3, "U": np.eye(3).tolist(), "half": [18.0] * 3}, "vox": 0.1}


def photo_record(folder, n=4):
    """The sphere photographed at twice the views' size, as PPM files, and its record."""
    big, _ = sphere_views(n, w=160, h=120, f=140.0)
    paths = []
    for i, v in big.items():
        p = folder / f"anh{i}.ppm"
        p.write_bytes(b"P6\n160 120\n255\n" + np.ascontiguousarray(v.bgr[..., ::-1]).tobytes())
        paths.append(str(p))
    K = np.array([[[140.0, 0, 80], [0, 140, 60], [0, 0, 1]]] * n)
    return types.SimpleNamespace(paths=paths, _wh=np.array([[160.0, 120.0]] * n), f=np.full(n, 140.0), K=K,
                                 R=np.array([v.Rcw for v in big.values()]),
                                 C=np.array([v.C for v in big.values()]), k=None, X=np.zeros((5, 3)))


def run_finish(tmp_path, mesh, *, texture=False, va_lo=False, info=None, progress=None, cancel=None, t0=None,
               size=80, tex_size=160, fen=None):
    views, dmaps = sphere_views()
    xyz = mesh["V"] * 1.001
    rgb = mesh["rgb"]
    fen = types.SimpleNamespace(paths=[]) if fen is None else fen
    return tolvane._finish(mesh, tmp_path, views, dmaps, fen, size, tex_size, texture, xyz, rgb, va_lo,
                           dict(INFO) if info is None else info, progress or (lambda s: None),
                           cancel or (lambda: False), time.time() if t0 is None else t0)


def test_finish_without_texture(tmp_path):
    mesh = sphere_mesh()
    junk = fragments_mesh((3,))
    n = len(mesh["V"])
    mesh2 = {k: np.concatenate([mesh[k], junk[k] + (n if k == "F" else 0)]).astype(mesh[k].dtype)
             for k in ("V", "F", "rgb", "normals")}
    info = dict(INFO, tris="old", seconds=-1)
    out, say = lines()
    before = _glue.service_calls()
    t0 = time.time() - 5.0
    r = run_finish(tmp_path, mesh2, info=info, progress=say, t0=t0)
    assert _glue.service_calls() == before
    assert list(r) == ["cloud", "points", "images", "rho", "region", "vox", "tris", "seconds",
                       "ply", "texture_dir", "patched_faces"]
    assert r["region"] is info["region"] and info["tris"] == "old"
    ply = str(tmp_path / "luoi.ply")
    assert r["ply"] == ply and r["tris"] == len(mesh["F"]) and r["texture_dir"] is None
    assert r["patched_faces"] == 0 and 5.0 <= r["seconds"] < 60
    assert out == ["  Bỏ 1 mảnh lưới rời nhỏ (3 tam giác, 0.6%)",
                   f"Lưới: {len(mesh['F'])} tam giác -> {ply}", f"Xong sau {r['seconds']:.0f}s"]
    assert sorted(os.listdir(tmp_path)) == ["luoi.ply"]
    assert b"element face 528" in (tmp_path / "luoi.ply").read_bytes()[:400]


def test_finish_hole_filling_and_marked_copy(tmp_path, monkeypatch):
    mesh = sphere_mesh()
    F = mesh["F"]
    # The filling adds two faces on vertices coloured as the marking table needs.
    V2 = np.vstack([mesh["V"], [[0, 0, 11], [0, 1, 11], [1, 0, 11]]])
    rgb2 = np.vstack([mesh["rgb"], [[0, 0, 0], [255, 255, 255], [100, 200, 50]]]).astype(np.uint8)
    n = len(mesh["V"])
    F2 = np.vstack([F, [[n, n + 1, n + 2], [n, n + 2, n + 1]]]).astype(np.int32)
    patched = np.r_[np.zeros(len(F), bool), True, True]
    calls, writes = [], []

    def fill(V, Fi, rgb, normals, progress=None):
        calls.append((len(V), len(Fi), normals is not None))
        progress("  vá 1 lỗ")
        return {"filled": True, "V": V2, "F": F2, "rgb": rgb2, "normals": np.zeros((n + 3, 3), np.float32),
                "patched": patched}

    def write_ply(path, V, Fw, rgb, normals):
        writes.append((path, np.array(rgb)))

    monkeypatch.setattr(tosmire, "fill_holes", fill)
    monkeypatch.setattr(meshing, "write_ply", write_ply)
    out, say = lines()
    r = run_finish(tmp_path, mesh, va_lo=True, progress=say)
    assert calls == [(n, len(F), True)]
    assert [w[0] for w in writes] == [str(tmp_path / "luoi.ply"), str(tmp_path / "luoi_danh_dau_va.ply")]
    assert np.array_equal(writes[0][1], rgb2)
    marked = writes[1][1]
    assert marked[n:].tolist() == [[127, 0, 100], [255, 127, 227], [177, 100, 125]]
    assert np.array_equal(marked[:n], rgb2[:n])
    assert r["tris"] == len(F2) and r["patched_faces"] == 2
    assert out[0] == "  vá 1 lỗ" and out[1].startswith(f"Lưới: {len(F2)} tam giác -> ")

    # The texture gets the filled faces' flat colours, rounded float32 means.
    patches = []
    monkeypatch.setattr(texturing, "texture_mesh", lambda *a, **k: patches.append(k["patch"]) or
                        {"pos": np.zeros((0, 3)), "uv": np.zeros((0, 2), np.float32),
                         "page_of_face": np.zeros(0, np.int32), "pages": [], "n_untextured": 0})
    monkeypatch.setattr(texturing, "write_obj", lambda *a, **k: None)
    monkeypatch.setattr(texturing, "viewer_pack", lambda *a, **k: None)
    run_finish(tmp_path, mesh, va_lo=True, texture=True)
    (patch,) = patches
    assert list(patch) == ["mask", "rgb"] and np.array_equal(patch["mask"], patched)
    want = np.rint(rgb2[F2].astype(np.float32).mean(axis=1)).astype(np.uint8)
    assert np.array_equal(patch["rgb"], want) and patch["rgb"][-1].tolist() == [118, 152, 102]

    # Nothing filled: the mesh stays, no marked copy.
    writes.clear()
    monkeypatch.setattr(tosmire, "fill_holes", lambda *a, **k: {"filled": False})
    r = run_finish(tmp_path, mesh, va_lo=True)
    assert len(writes) == 1 and r["patched_faces"] == 0 and r["tris"] == len(F)


def test_finish_fills_a_real_hole(tmp_path):
    mesh = sphere_mesh()
    mesh["F"] = mesh["F"][3:]  # open a hole at the north pole
    r = run_finish(tmp_path, mesh, va_lo=True)
    assert r["patched_faces"] > 0 and r["tris"] == len(mesh["F"]) + r["patched_faces"]
    assert sorted(os.listdir(tmp_path)) == ["luoi.ply", "luoi_danh_dau_va.ply"]


def test_finish_with_texture(tmp_path):
    mesh = sphere_mesh()
    photos = tmp_path / "anh"
    photos.mkdir()
    fen = photo_record(photos)
    out, say = lines()
    before = _glue.service_calls()
    r = run_finish(tmp_path, mesh, texture=True, progress=say, fen=fen)
    assert _glue.service_calls() == before  # decode, texturing and the writers engine to engine
    tdir = str(tmp_path / "luoi_kc")
    assert r["texture_dir"] == tdir
    assert {"luoi.obj", "luoi.mtl", "luoi_view.json", "luoi_view.bin"} <= set(os.listdir(tdir))
    i = out.index("Dán kết cấu ảnh lên lưới…")
    assert out[i - 1].startswith("Lưới: ")
    tex_line = [s for s in out if s.startswith("Kết cấu: ")]
    assert len(tex_line) == 1 and re.fullmatch(rf"Kết cấu: 1 trang atlas, \d+ mặt chưa có ảnh -> {re.escape(tdir)}",
                                                tex_line[0])
    assert out[-1].startswith("Xong sau ")

    # The photographs are sampled at tex_size: charts of four times the area at twice the size.
    def texel_area(folder):
        text = (folder / "luoi_kc" / "luoi.obj").read_text().splitlines()
        vt = np.array([list(map(float, ln.split()[1:3])) for ln in text if ln.startswith("vt ")])
        t = np.array([[int(c.split("/")[1]) - 1 for c in ln.split()[1:]] for ln in text if ln.startswith("f ")])
        a, b, c = vt[t[:, 0]], vt[t[:, 1]], vt[t[:, 2]]
        (ux, uy), (vx, vy) = (b - a).T, (c - a).T
        return 0.5 * np.abs(ux * vy - uy * vx).sum()
    same = tmp_path / "same"
    same.mkdir()
    run_finish(same, mesh, texture=True, fen=fen, tex_size=80)
    assert texel_area(tmp_path) / texel_area(same) == pytest.approx(4.0, rel=0.1)

    # A stop asked for while texturing: the mesh file is already written.
    stop = tmp_path / "stop"
    stop.mkdir()
    with pytest.raises(RuntimeError, match="Da huy dan ket cau."):
        run_finish(stop, mesh, texture=True, cancel=lambda: True, fen=fen)
    assert os.listdir(stop) == ["luoi.ply"]


def test_finish_obeys_a_stand_in_module(tmp_path, monkeypatch):
    import sys
    seen = []
    fake = types.SimpleNamespace(write_ply=lambda path, V, F, rgb, normals: seen.append((path, len(F))))
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", fake)
    r = run_finish(tmp_path, sphere_mesh())
    assert seen == [(str(tmp_path / "luoi.ply"), 528)] and r["tris"] == 528
    assert os.listdir(tmp_path) == []
    # A module that cannot be loaded is loaded only when its step runs.
    monkeypatch.setitem(sys.modules, "velmora.dense.tosmire", None)
    monkeypatch.setitem(sys.modules, "velmora.dense.texturing", None)
    run_finish(tmp_path, sphere_mesh())
    with pytest.raises(ImportError):
        run_finish(tmp_path, sphere_mesh(), va_lo=True)


def test_finish_texture_arguments_and_decimation(tmp_path, monkeypatch):
    got = {}

    def texture_mesh(V, F, views, depth, vrgb, **kw):
        got.update(nF=len(F), views=views, depth=depth, vrgb=vrgb, **kw)
        kw["hires"](2)
        return {"pos": np.zeros((3 * len(F), 3)), "uv": np.zeros((3 * len(F), 2), np.float32),
                "page_of_face": np.zeros(len(F), np.int32), "pages": [np.zeros((8, 8, 3), np.uint8)] * 2,
                "n_untextured": 1234, "n_patched": 5}

    written = []
    monkeypatch.setattr(texturing, "texture_mesh", texture_mesh)
    monkeypatch.setattr(texturing, "write_obj", lambda folder, tex, origin=None: written.append(("obj", origin)))
    monkeypatch.setattr(texturing, "viewer_pack", lambda folder, tex: written.append(("view", tex["n_untextured"])))
    monkeypatch.setattr(tolvane, "decode", lambda fen, i, side: written.append(("decode", i, side)), raising=False)
    simp = []

    def simplify(V, F, target, progress=None):
        simp.append(target)
        return V[:3], np.array([[0, 1, 2]])

    monkeypatch.setattr(meshing, "simplify", simplify)
    monkeypatch.setattr(meshing, "vertex_colors", lambda V, xyz, rgb: np.full((len(V), 3), 7, np.uint8))
    monkeypatch.setattr(meshing, "write_ply", lambda *a: None)

    for m, simplified in ((2_000_000, False), (2_000_001, True)):
        simp.clear()
        written.clear()
        V = np.random.default_rng(3).normal(size=(m + 2, 3))
        mesh = {"V": V, "F": strip(m).astype(np.int32), "rgb": np.zeros((m + 2, 3), np.uint8),
                "normals": np.zeros((m + 2, 3), np.float32)}
        out, say = lines()
        r = run_finish(tmp_path, mesh, texture=True, progress=say, size=1600, tex_size=3200)
        assert r["tris"] == m and f"Lưới: {m:,} tam giác -> " in out[0]
        assert simp == ([2_000_000] if simplified else [])
        assert got["nF"] == (1 if simplified else m)
        assert (got["vrgb"] == 7).all() if simplified else (got["vrgb"] == 0).all()
        assert got["cell"] == 6.0 and got["tol"] == 0.5 and got["hires_scale"] == 2.0 and got["patch"] is None
        assert written == [("decode", 2, 3200), ("obj", (0.0, 0.0, 0.0)), ("view", 1234)]
        assert out[-2] == f"Kết cấu: 2 trang atlas, 1,234 mặt chưa có ảnh, 5 mặt vá lỗ (nội suy) -> {tmp_path / 'luoi_kc'}"
