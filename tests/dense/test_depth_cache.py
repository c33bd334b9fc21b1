"""The depth-run fingerprint against hashlib, and the depth cache archive: its layout as
numpy reads it, the round trip, and every way a stored cache is refused or raises."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import types
import zipfile

import numpy as np
import pytest

from velmora.dense import sorvil as S


def _record(n=3, k=None, paths=None):
    rng = np.random.default_rng(3)
    return types.SimpleNamespace(
        R=np.stack([np.eye(3)] * n), C=rng.normal(size=(n, 3)), f=np.full(n, 1000.0),
        K=np.stack([np.eye(3)] * n), k=k, X=rng.normal(size=(7, 3)),
        paths=paths or [f"/a/b/IMG_{i}.JPG" for i in range(n)])


def _hashlib_key(F, res_m, iters=6, extra="", tex=0.0):
    h = hashlib.sha1()
    for name in ("R", "C", "f", "K", "k", "X"):
        v = getattr(F, name)
        h.update(np.ascontiguousarray(np.zeros(0) if v is None else np.asarray(v, "<f8")).tobytes())
    h.update("|".join(os.path.basename(str(p)).lower() for p in F.paths).encode())
    h.update(f"1|{float(res_m):.4f}|{int(iters)}|{float(tex)!r}|True".encode())
    if extra:
        h.update(("|" + str(extra)).encode())
    return h.hexdigest()


def test_depth_key_matches_hashlib_and_its_invariances():
    F = _record()
    base = S.depth_key(F, 0.2)
    assert base == _hashlib_key(F, 0.2) and len(base) == 40 and set(base) <= set("0123456789abcdef")
    same = [
        S.depth_key(F, 0.20004), S.depth_key(F, 0.2, 6.7), S.depth_key(F, 0.2, extra=None),
        S.depth_key(F, 0.2, 6, ""), S.depth_key(_record(k=np.zeros(0)), 0.2),
        S.depth_key(_record(paths=["/x/img_0.jpg", "/q/Img_1.jpg", "IMG_2.JPG"]), 0.2),
    ]
    assert all(k == base for k in same)
    other = [
        S.depth_key(F, 0.2001), S.depth_key(F, 0.2, extra="lidar.las"), S.depth_key(_record(k=np.ones(2)), 0.2),
        S.depth_key(_record(paths=["IMG_1.JPG", "IMG_0.JPG", "IMG_2.JPG"]), 0.2), S.depth_key(F, 0.2, 7),
    ]
    assert len(set(other) | {base}) == len(other) + 1
    # float32 numbers give the key of the same numbers held as float64.
    F32 = types.SimpleNamespace(**{**vars(F), "C": F.C.astype(np.float32)})
    F64 = types.SimpleNamespace(**{**vars(F), "C": F.C.astype(np.float32).astype(np.float64)})
    assert S.depth_key(F32, 0.2) == S.depth_key(F64, 0.2) == _hashlib_key(F64, 0.2)
    assert S.depth_key(F, 0.25, 3, "Ñ/é") == _hashlib_key(F, 0.25, 3, "Ñ/é")
    # Non-ASCII names lower-cased by the full Unicode mapping, as str.lower() does.
    G = _record(paths=["/p/ÀÉÎ_İ.JPG", "/p/Σ.jpg", "/p/ǅ.jpg"])
    assert S.depth_key(G, 0.2) == _hashlib_key(G, 0.2)


def test_depth_key_follows_the_environment_threshold(tmp_path):
    code = ("import types, numpy as np\nfrom velmora.dense import sorvil as S\n"
            "F = types.SimpleNamespace(R=np.eye(3)[None], C=np.zeros((1, 3)), f=np.ones(1), K=np.eye(3)[None],"
            " k=None, X=np.zeros((1, 3)), paths=['a.jpg'])\nprint(S.depth_key(F, 0.2))")
    keys = {}
    for v in ("0", "0.0", "0.00001", "2"):
        env = {**os.environ, "VELMORA_TEX_THRESHOLD": v}
        keys[v] = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                 check=True, cwd=tmp_path).stdout.strip()
    F = types.SimpleNamespace(R=np.eye(3)[None], C=np.zeros((1, 3)), f=np.ones(1), K=np.eye(3)[None], k=None,
                              X=np.zeros((1, 3)), paths=["a.jpg"])
    assert keys["0"] == keys["0.0"] == _hashlib_key(F, 0.2)
    assert keys["0.00001"] == _hashlib_key(F, 0.2, tex=0.00001) and keys["2"] == _hashlib_key(F, 0.2, tex=2.0)


def _depth_set(lidar=False):
    rng = np.random.default_rng(1)
    ds = S.DepthSet()
    ds.refs = [0, 2]
    ds.maps, ds.masks = {}, {}
    for r, (h, w) in zip(ds.refs, [(10, 10), (6, 9)]):
        d = rng.uniform(10, 20, (h, w)).astype(np.float32)
        c = rng.uniform(0, 2, (h, w)).astype(np.float32)
        ds.maps[r] = (d, None, c.astype(np.float16))
        ds.masks[r] = rng.uniform(size=(h, w)) > 0.5
    ds.srcs_of = {0: [1, 2], 1: [0], 2: [0, 1]}
    ds.devices = ["Pocl ñ"]
    ds.res_m, ds.fennik_zg, ds.seconds = 0.2, 12.5, 3.0
    ds.views = {}
    if lidar:
        ds.lidar = {2: ds.masks[2] & True}
        ds.lidar_info = {"applied": True, "median": float("nan"), "nmad": float("inf"), "why": "é"}
    return ds


def test_save_depth_writes_the_layout_numpy_reads(tmp_path):
    ds = _depth_set(lidar=True)
    Z = np.arange(12, dtype=np.float32).reshape(3, 4)
    dsm = [1.0, 2.0, Z, 0.5, (Z > 3).astype(np.uint8)]
    water = (0.0, 9.0, 1.0, np.full((2, 2), np.nan, np.float32), "ignored")
    target = tmp_path / "cache"  # no .npz ending: used as it stands
    size = S.save_depth(ds, target, "k1", dsm, water)
    assert size == target.stat().st_size and not (tmp_path / "cache.tmp.npz").exists()
    with zipfile.ZipFile(target) as z:
        names = [n[:-4] for n in z.namelist()]
    assert names == ["key", "refs", "res_m", "zg", "devices", "srcs", "d0", "c0", "m0", "d2", "c2", "m2", "l2",
                     "lidar_info", "dsm_x0", "dsm_y1", "dsm_Z", "dsm_res", "dsm_sup",
                     "water_x0", "water_y1", "water_res", "water_L"]
    a = np.load(target, allow_pickle=False)
    assert a["key"].dtype == "<U2" and a["key"].shape == () and a["refs"].dtype == np.int32
    assert a["devices"][()] == json.dumps(["Pocl ñ"]) and "\\u00f1" in a["devices"][()]
    assert json.loads(a["srcs"][()]) == {"0": [1, 2], "1": [0], "2": [0, 1]}
    assert a["lidar_info"][()] == json.dumps(ds.lidar_info)
    assert a["c0"].dtype == np.float16 and (a["c0"] == ds.maps[0][2]).all()
    assert a["d2"].dtype == np.float32 and (a["d2"] == ds.maps[2][0]).all()
    # 100 pixels in 13 bytes, the first pixel the high bit; the unused low bits are zero.
    assert a["m0"].shape == (13,) and (a["m0"] == np.packbits(ds.masks[0].ravel())).all()
    assert a["dsm_Z"].dtype == np.float32 and a["dsm_sup"].dtype == np.uint8 and a["water_res"].dtype == np.float64


def test_save_depth_costs_rounded_half_even(tmp_path):
    vals = np.array([1.00048828125, 65519.0, 65520.0, 1e-8, 3e-8, 2.0 ** -25, 6e-5, -0.0, np.inf,
                     np.nan, 0.333333, 2049.0, 2051.0], np.float32)
    ds = _depth_set()
    ds.refs = [0]
    ds.maps = {0: (np.ones((1, vals.size), np.float32), None, vals[None])}
    ds.masks = {0: np.ones((1, vals.size), bool)}
    S.save_depth(ds, tmp_path / "c.npz", "k")
    got = np.load(tmp_path / "c.npz")["c0"].ravel()
    want = vals.astype(np.float16)
    assert (got.view(np.uint16) == want.view(np.uint16)).all()


def test_save_depth_float16_costs_give_the_file_of_their_float32(tmp_path):
    # Half costs are stored as they are, a signalling NaN made quiet as its float32 would be.
    bits = np.array([0x7C01, 0xFC01, 0x7E00, 0x7C00, 0xFC00, 0x0001, 0x8000, 0x3C00, 0x7BFF, 0x03FF],
                    np.uint16)
    ds = _depth_set()
    for r in ds.refs:
        d, _, c = ds.maps[r]
        c = c.copy()
        c.ravel()[: bits.size] = bits.view(np.float16)
        ds.maps[r] = (d, None, c)
    halves = [(r, ds.maps[r][2]) for r in ds.refs]
    S.save_depth(ds, tmp_path / "h.npz", "k")
    for r, c in halves:
        ds.maps[r] = (ds.maps[r][0], None, c.astype(np.float32))
    S.save_depth(ds, tmp_path / "f.npz", "k")
    assert (tmp_path / "h.npz").read_bytes() == (tmp_path / "f.npz").read_bytes()
    got = np.load(tmp_path / "h.npz")["c0"].ravel()[: bits.size].view(np.uint16)
    assert got.tolist() == [0x7E01, 0xFE01, 0x7E00, 0x7C00, 0xFC00, 0x0001, 0x8000, 0x3C00, 0x7BFF, 0x03FF]


def test_save_depth_any_form_of_a_grid_gives_one_file(tmp_path):
    # Grids read in place or converted first, and costs made into halves piece by piece
    # (a 700 x 800 map's costs span several pieces), all give the file of plain arrays.
    rng = np.random.default_rng(5)
    d = rng.uniform(10, 20, (700, 800)).astype(np.float32)
    c = rng.uniform(0, 2, (700, 800)).astype(np.float32)
    c.ravel()[::997] = np.nan
    m = rng.uniform(size=(700, 800)) > 0.3
    ds = _depth_set()
    ds.refs = [0]
    ds.maps, ds.masks = {0: (d, None, c)}, {0: m}
    S.save_depth(ds, tmp_path / "plain.npz", "k")
    want = (tmp_path / "plain.npz").read_bytes()
    a = np.load(tmp_path / "plain.npz")
    assert (a["c0"].view(np.uint16) == c.astype(np.float16).view(np.uint16)).all()
    assert (np.unpackbits(a["m0"])[: m.size].reshape(m.shape) == m).all()
    wide = np.zeros((700, 1600), np.float32)
    wide[:, ::2] = d
    forms = {
        "mask as 0/255 bytes": (d, c, m.astype(np.uint8) * 255),
        "mask as int8 -1/0": (d, c, -m.astype(np.int8)),
        "mask as float": (d, c, m.astype(np.float64) * 0.5),
        "mask strided": (d, c, np.asfortranarray(m)),
        "half costs": (d, c.astype(np.float16), m),
        "float64 costs": (d, c.astype(np.float64), m),
        "strided depth": (wide[:, ::2], c, m),
        "float64 depth, list mask": (d.astype(np.float64), c, m.tolist()),
    }
    for name, (dd, cc, mm) in forms.items():
        ds.maps, ds.masks = {0: (dd, None, cc)}, {0: mm}
        S.save_depth(ds, tmp_path / "f.npz", "k")
        assert (tmp_path / "f.npz").read_bytes() == want, name


def test_save_depth_checks_before_writing(tmp_path):
    ds = _depth_set()
    p = tmp_path / "c.npz"
    for bad in ([1.0, 2.0, np.zeros((2, 2), np.float32), 0.5], [1, 2, np.zeros((1, 1)), 1, np.zeros((1, 1)), 9]):
        with pytest.raises(ValueError):
            S.save_depth(ds, p, "k", bad)
    with pytest.raises(IndexError):
        S.save_depth(ds, p, "k", None, (0.0, 0.0, 1.0))
    ds.masks = {0: ds.masks[0]}
    with pytest.raises(KeyError):
        S.save_depth(ds, p, "k")
    ds = _depth_set(lidar=True)
    ds.lidar_info = {"x": object()}
    with pytest.raises(TypeError):
        S.save_depth(ds, p, "k")
    assert list(tmp_path.iterdir()) == []


def test_save_depth_lidar_info_none_and_no_lidar(tmp_path):
    ds = _depth_set(lidar=True)
    ds.lidar_info = None
    S.save_depth(ds, tmp_path / "a.npz", "k")
    assert np.load(tmp_path / "a.npz")["lidar_info"][()] == "{}"
    for lid in ({}, None):
        ds.lidar = lid
        S.save_depth(ds, tmp_path / "b.npz", "k")
        names = np.load(tmp_path / "b.npz").files
        assert "lidar_info" not in names and not any(n.startswith("l") for n in names)
    del ds.lidar, ds.lidar_info
    S.save_depth(ds, tmp_path / "c.npz", "k")
    assert np.load(tmp_path / "c.npz").files == ["key", "refs", "res_m", "zg", "devices", "srcs",
                                                 "d0", "c0", "m0", "d2", "c2", "m2"]


# ---------------------------------------------------------------- loading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "photo"))
from _dense_flight import true_record  # noqa: E402


@pytest.fixture(scope="module")
def flight_cache(small_flight, tmp_path_factory):
    """A record of the small flight, a depth set shaped on its working views at 0.6 m (every
    photograph a reference), saved with a DSM and a water grid."""
    F, _ = true_record(small_flight, n_points=500)
    views = S.load_views(F, list(range(len(F.C))), 0.6, progress=lambda s: None)
    rng = np.random.default_rng(5)
    ds = S.DepthSet()
    ds.refs = [i for i in views if i % 2 == 0]
    ds.maps = {r: (rng.uniform(50, 90, (views[r].h, views[r].w)).astype(np.float32), None,
                   rng.uniform(0, 2, (views[r].h, views[r].w)).astype(np.float16)) for r in ds.refs}
    ds.masks = {r: rng.uniform(size=ds.maps[r][0].shape) > 0.3 for r in ds.refs}
    ds.lidar = {ds.refs[1]: ds.masks[ds.refs[1]].copy()}
    ds.lidar_info = {"applied": False, "why": "x", "surface_cells": 3}
    ds.srcs_of = {i: [j for j in views if j != i][:3] for i in views}
    ds.devices, ds.res_m, ds.fennik_zg, ds.seconds, ds.views = ["dev"], 0.6, 1.5, 9.0, views
    dsm = (0.5, 7.0, np.ones((4, 5), np.float32), 2.0, np.ones((4, 5), np.uint8))
    water = (0.0, 1.0, 0.25, np.full((3, 3), 2.0, np.float32))
    p = tmp_path_factory.mktemp("depthcache") / "d.npz"
    S.save_depth(ds, p, "key-1", dsm, water)
    return F, ds, p, dsm, water


def test_load_depth_round_trip(flight_cache):
    F, ds, p, dsm, water = flight_cache
    lines = []
    got, gdsm, gwater = S.load_depth(F, p, "key-1", progress=lines.append)
    assert lines[0] == f"Nạp {len(F.C)} ảnh ở độ phân giải ~0.60 m/điểm ảnh…"
    assert list(vars(got)) == ["views", "refs", "maps", "masks", "srcs_of", "devices", "seconds", "res_m",
                               "fennik_zg", "lidar", "lidar_info"]
    assert got.refs == ds.refs and got.srcs_of == ds.srcs_of and got.devices == ["dev"] and got.seconds == 0.0
    assert got.res_m == 0.6 and got.fennik_zg == 1.5 and sorted(got.views) == list(range(len(F.C)))
    assert all(v.gray is None and v.guide.shape == (v.h // 2, v.w // 2) for v in got.views.values())
    for r in ds.refs:
        d, n, c = got.maps[r]
        assert n is None and c.dtype == np.float16 and (d == ds.maps[r][0]).all() and (c == ds.maps[r][2]).all()
        assert got.masks[r].dtype == bool and (got.masks[r] == ds.masks[r]).all()
    assert list(got.lidar) == [ds.refs[1]] and (got.lidar[ds.refs[1]] == ds.lidar[ds.refs[1]]).all()
    assert got.lidar_info == ds.lidar_info
    assert [type(x) for x in gdsm] == [float, float, np.ndarray, float, np.ndarray] and gdsm[4].dtype == np.uint8
    assert gwater[:3] == (0.0, 1.0, 0.25) and (gwater[3] == water[3]).all()


def _rewrite(src, dst, drop=(), replace=None):
    """A copy of the archive with members left out or replaced by other arrays."""
    a = dict(np.load(src))
    for k in drop:
        del a[k]
    a.update(replace or {})
    np.savez(dst, **a)


def test_load_depth_stale_caches_give_none(flight_cache, tmp_path):
    F, ds, p, _, _ = flight_cache
    lines = []
    # Another key, no file, a folder, a text file: none, and no photograph is read (the
    # record's photographs do not exist).
    G = types.SimpleNamespace(**{k: getattr(F, k) for k in ("R", "C", "f", "K", "k", "X")},
                              paths=[str(tmp_path / f"missing{i}.jpg") for i in range(len(F.C))])
    (tmp_path / "t.npz").write_text("not a zip")
    trunc = tmp_path / "trunc.npz"
    trunc.write_bytes(p.read_bytes()[: p.stat().st_size // 2])
    for path, key in ((p, "key-2"), (tmp_path / "none.npz", "key-1"), (tmp_path, "key-1"), ("", "key-1"),
                      (tmp_path / "t.npz", "key-1"), (trunc, "key-1")):
        assert S.load_depth(G, path, key, progress=lines.append) is None
    assert lines == []
    # Maps that do not fit: a short packed mask, a cost of another shape, a reference that
    # is no photograph; none after the views were reloaded.
    r = ds.refs[1]
    bad = {
        "short_m": dict(replace={f"m{r}": np.zeros(3, np.uint8)}),
        "cost_shape": dict(replace={f"c{r}": np.zeros((2, 2), np.float16)}),
        "ref_range": dict(replace={"refs": np.array(ds.refs + [len(F.C)], np.int32)}),
        "no_d": dict(drop=[f"d{r}"]),
    }
    for name, kw in bad.items():
        q = tmp_path / f"{name}.npz"
        _rewrite(p, q, **kw)
        assert S.load_depth(F, q, "key-1", progress=lambda s: None) is None, name


def test_load_depth_errors_once_open(flight_cache, tmp_path):
    F, ds, p, _, _ = flight_cache
    r = ds.refs[0]
    cases = {"no_c": dict(drop=[f"c{r}"]), "no_srcs": dict(drop=["srcs"]), "no_dsm_res": dict(drop=["dsm_res"]),
             "dsm_shapes": dict(replace={"dsm_sup": np.ones((2, 2), np.uint8)}),
             "bad_json": dict(replace={"srcs": np.array("{1: [")})}
    for name, kw in cases.items():
        q = tmp_path / f"{name}.npz"
        _rewrite(p, q, **kw)
        with pytest.raises((KeyError, ValueError)):
            S.load_depth(F, q, "key-1", progress=lambda s: None)
    # A damaged member (its bytes changed behind the archive's checksum) is an error too.
    q = tmp_path / "crc.npz"
    raw = bytearray(p.read_bytes())
    with zipfile.ZipFile(p) as z:
        info = z.getinfo(f"d{r}.npy")
    at = info.header_offset + 30 + len(info.filename) + len(info.extra) + 200
    raw[at] ^= 0xFF
    q.write_bytes(bytes(raw))
    with pytest.raises(ValueError):
        S.load_depth(F, q, "key-1", progress=lambda s: None)


def test_killed_save_leaves_a_whole_cache(tmp_path):
    p = tmp_path / "c.npz"
    small = _depth_set()
    S.save_depth(small, p, "old")
    code = (
        "import sys, numpy as np\nfrom velmora.dense import sorvil as S\n"
        "ds = S.DepthSet()\nds.refs = list(range(40))\n"
        "ds.maps = {r: (np.ones((600, 800), np.float32), None, np.ones((600, 800), np.float16)) for r in ds.refs}\n"
        "ds.masks = {r: np.ones((600, 800), bool) for r in ds.refs}\n"
        "ds.srcs_of, ds.devices, ds.res_m, ds.fennik_zg = {}, [], 0.2, 0.0\n"
        "print('go', flush=True)\nwhile True:\n    S.save_depth(ds, sys.argv[1], 'new')\n")
    proc = subprocess.Popen([sys.executable, "-c", code, str(p)], stdout=subprocess.PIPE, text=True, cwd=tmp_path)
    assert proc.stdout.readline().strip() == "go"
    import time
    time.sleep(0.3)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    a = np.load(p)
    assert a["key"][()] in ("old", "new")
    if a["key"][()] == "old":
        assert (a["d0"] == small.maps[0][0]).all()
    else:
        assert len(a.files) == 6 + 3 * 40
