"""orthorectify end to end on a small synthetic flight: the orthophoto against the truth,
its side files, the run facts, the surface sources and the host's tuples, the resume of
the preparation and of the tiles, the seam edit and the command line."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.core import resume
from velmora.photo import brasken
from velmora.photo import lumarch as L

import _gdal
import _ortho_check as oc


@pytest.fixture(scope="module")
def rec(small_flight, fennik_factory, tmp_path_factory):
    """The flight's reconstruction as the command line stores and loads it."""
    from velmora.photo import fennik

    d = tmp_path_factory.mktemp("ortho")
    res = fennik_factory(small_flight, seed=0)
    arch = fennik.save_archive(res, str(d / "fennik.npz"))
    return L.load_fennik(arch), Path(arch), small_flight


def _lines():
    out = []
    return out, out.append


class _CancelAt:
    """A cancel that answers true from its `at`-th call on."""

    def __init__(self, at):
        self.at, self.calls = at, 0

    def __call__(self):
        self.calls += 1
        return self.calls >= self.at


def _bands(path):
    return np.stack([_gdal.read_band(path, b) for b in (1, 2, 3, 4)])


@pytest.fixture(scope="module")
def run(rec, tmp_path_factory):
    """One full run with every side file, at the flight's ground resolution."""
    F, _, flight = rec
    d = tmp_path_factory.mktemp("run")
    lines, say = _lines()
    out = str(d / "ortho.tif")
    got = L.orthorectify(F, out, 0.1, progress=say, dsm_path=str(d / "dsm.tif"),
                         seam_geojson=str(d / "seams.geojson"), rim="none")
    return got, out, d, lines, dict(L.INFO), flight


def test_orthophoto_lands_on_the_truth(run):
    got, out, d, lines, info, flight = run
    assert got is not None and got == out
    ours = oc.on_grid(out, flight.dir / "ortho.tif")
    truth = np.stack([_gdal.read_band(flight.dir / "ortho.tif", b) for b in (1, 2, 3)])
    s = oc.block_shifts(ours, truth)
    m = np.hypot(s[:, 0], s[:, 1])
    assert len(s) >= 15
    # one output pixel is one ground sampling distance here
    assert np.sqrt((m ** 2).mean()) <= 1.0 and np.percentile(m, 95) <= 2.0
    cb = info["color_balance"]
    assert cb["diff_after"] < cb["diff_before"] and cb["images"] >= 2
    assert any(line.startswith("  Can mau: ") for line in lines)
    assert any(l.startswith("  o ") for l in lines)


def test_default_rim_lands_on_the_truth_where_reliable(rec, tmp_path):
    """rim "smooth" pulls the single-strip cells toward a wide smooth surface, so only the
    blocks the reliability file rates reliable keep the positional bounds."""
    F, _, flight = rec
    out, rel = tmp_path / "o.tif", tmp_path / "rel.tif"
    L.orthorectify(F, str(out), 0.1, progress=lambda s: None, rel_path=str(rel))
    assert L.INFO["rim_mode"] == "smooth"
    T = flight.dir / "ortho.tif"
    ours = oc.on_grid(out, T)
    truth = np.stack([_gdal.read_band(T, b) for b in (1, 2, 3)])
    s, c = oc.block_shifts(ours, truth, centres=True)
    r = oc.at_pixels(rel, _gdal.info(T)["geoTransform"], flight.truth["origin"], c)
    m = np.hypot(s[:, 0], s[:, 1])[(r >= 50) & (r <= 100)]
    assert len(m) >= 10
    assert np.sqrt((m ** 2).mean()) <= 1.0 and np.percentile(m, 95) <= 2.0


def test_files_and_their_profiles(run):
    _, out, d, _, info, flight = run
    o = _gdal.info(out)
    assert [b["colorInterpretation"] for b in o["bands"]] == ["Red", "Green", "Blue", "Alpha"]
    assert all(b["block"] == [512, 512] and b["type"] == "Byte" for b in o["bands"])
    md = o["metadata"]["IMAGE_STRUCTURE"]
    assert md["COMPRESSION"] == "DEFLATE" and md.get("PREDICTOR") == "2"
    wkt = o["coordinateSystem"]["wkt"].replace("\n", "").replace(" ", "")
    assert wkt.endswith(f'ID["EPSG",{flight.truth["epsg"]}]]')
    dsm = _gdal.info(d / "dsm.tif")
    assert dsm["bands"][0]["noDataValue"] == -9999 and dsm["bands"][0]["type"] == "Float32"
    z = _gdal.read_band(d / "dsm.tif")
    assert (z == -9999).any() and np.isfinite(z).all()
    med, nmad, n = oc.dsm_errors(d / "dsm.tif", flight.dir / "dsm.tif")
    assert n > 10000 and abs(med) <= 0.2 and nmad <= 0.3
    # textured ground five cells or more from any wall, off the pond: within 2 GSD
    tex = oc.textured_ground(d / "dsm.tif", flight.dir / "ortho.tif", flight.truth, wall_band=2.5,
                             min_std=10.0)
    med, nmad, n = oc.dsm_errors_on(d / "dsm.tif", flight.dir / "dsm.tif", tex)
    assert n > 10000 and abs(med) <= 0.2 and nmad <= 0.2
    # the corners lie on the flight's map grid: inside the true orthophoto's extent
    t = _gdal.info(flight.dir / "ortho.tif")
    tg, (tw, th) = t["geoTransform"], t["size"]
    for g, (w, h) in ((o["geoTransform"], o["size"]), (dsm["geoTransform"], dsm["size"])):
        assert tg[0] <= g[0] and g[0] + w * g[1] <= tg[0] + tw * tg[1]
        assert tg[3] >= g[3] and g[3] + h * g[5] >= tg[3] + th * tg[5]
    assert info["cov_path"] == str(Path(out).with_name("ortho_do_phu.tif"))
    assert info["seam_geojson"] == str(d / "seams.geojson") and "rel_path" not in info
    gj = json.loads((d / "seams.geojson").read_text())
    assert gj["name"] == "duong_ghep" and len(gj["features"]) >= 2


def test_rim_crop_with_the_reliability_file(rec, tmp_path):
    """rim "crop": the reliability file shares the DSM's corner, and the single-strip rim
    is cut from the orthophoto and the DSM at the end."""
    F, _, _ = rec
    lines, say = _lines()
    out, dsm_p, rel_p = tmp_path / "o.tif", tmp_path / "dsm.tif", tmp_path / "rel.tif"
    L.orthorectify(F, str(out), 0.5, progress=say, dense=False, rim="crop", dsm_path=str(dsm_p),
                   rel_path=str(rel_p))
    dsm, rel = _gdal.info(dsm_p), _gdal.info(rel_p)
    assert rel["bands"][0]["noDataValue"] == 255 and rel["bands"][0]["type"] == "Byte"
    assert dsm["geoTransform"][0] == rel["geoTransform"][0]
    assert dsm["geoTransform"][3] == rel["geoTransform"][3]
    assert L.INFO["rel_path"] == str(rel_p) and L.INFO["rim_mode"] == "crop"
    low = L.INFO["rim_low"]
    assert 0.01 <= low <= 0.98
    assert f"  Cat bo vung ria chi co anh cua mot dai bay ({low * 100:.0f}% dien tich)" in lines
    r = _gdal.read_band(rel_p)
    alpha = _gdal.read_band(out, 4)
    assert (r[r != 255] < 50).any() and 0 < (alpha == 0).mean() < 1


def test_run_facts_of_a_new_run(rec, tmp_path):
    """Stale keys go at the start (rel_path too: this run writes none), the kept ones stay,
    and a cancel at the first seam photograph ends the run as a cancellation."""
    F, _, _ = rec
    L.INFO.clear()
    for k in ["seam_geojson", "seam_edit", "dsm_conf", "crop_lost", "cov_path", "water", "lowtex",
              "tile_workers", "color_balance"]:
        L.INFO[k] = "old"
    L.INFO.update(rim_mode="crop", seam_f=7, rel_path="/elsewhere/rel.tif")
    lines, say = _lines()
    n_cams = len(F.C)
    dsm = L.build_dsm(F.X)
    with pytest.raises(brasken.Cancelled):
        L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=say, cancel=_CancelAt(1),
                       dsm_override=dsm, rim="none")
    assert not any("dung cach tron mem" in line for line in lines)
    assert lines[0] == "Dung DSM dung san tu ban do do sau SORVIL (o 0.5 m)"
    assert "seam_f" in L.INFO and L.INFO["seam_cell_m"] == 0.5 * L.INFO["seam_f"]
    for k in ["seam_geojson", "seam_edit", "dsm_conf", "crop_lost", "cov_path", "color_balance",
              "tile_workers", "rel_path"]:
        assert k not in L.INFO, k
    assert L.INFO["rim_mode"] == "none" and n_cams >= 6
    # an unknown keyword fails before anything
    L.INFO["seam_edit"] = "kept"
    with pytest.raises(TypeError):
        L.orthorectify(F, str(tmp_path / "o.tif"), colour=False)
    assert L.INFO["seam_edit"] == "kept"


@pytest.mark.parametrize("bad,what", [
    (lambda d: d[:4], "dsm_override"),
    (lambda d: (d[0], d[1], d[2][None], d[3], d[4]), "dsm_override"),
    (lambda d: (d[0], d[1], d[2], d[3], d[4][:-1]), "dsm_override"),
    (lambda d: (d[0], d[1], d[2], 0.0, d[4]), "dsm_override"),
    (lambda d: (d[0], d[1], d[2].astype(np.float64), d[3], d[4]), "dsm_override"),
])
def test_host_surfaces_are_checked(rec, tmp_path, bad, what):
    F, _, _ = rec
    dsm = L.build_dsm(F.X)
    with pytest.raises(ValueError):
        L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=lambda s: None, dsm_override=bad(dsm))
    with pytest.raises(ValueError):
        L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=lambda s: None,
                       dsm_ready=(bad(dsm), 0.5))
    assert not (tmp_path / "o.tif").exists()


def test_occluder_grids_are_checked(rec, tmp_path):
    F, _, _ = rec
    for occ in ({0: (np.zeros((2, 3, 4), np.float32), 0.25)}, {0: (np.zeros((3, 4), np.float64), 0.25)},
                {0: (np.zeros((3, 4), np.float32), 0.0)}):
        with pytest.raises(ValueError):
            L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=lambda s: None, occluders=occ)


def _write_dsm(path, Z, x0, y1, res, srs, nodata):
    _gdal.write_tif(path, Z[None].astype(np.float32), res=res, origin=(x0, y1), nodata=nodata, srs=srs,
                    co=("COMPRESS=DEFLATE",))


def test_stored_dsm_in_another_crs_or_with_nan_nodata(rec, run, tmp_path):
    """A stored DSM is refused unless it lies on the reconstruction's grid system; NaN
    cells of a NaN-nodata file are not supported (they come out as -9999)."""
    F, _, _ = rec
    _, _, d, _, _, _ = run
    z = _gdal.read_band(d / "dsm.tif")
    g = _gdal.info(d / "dsm.tif")["geoTransform"]
    geo = tmp_path / "dsm_4326.tif"
    subprocess.run(["gdalwarp", "-q", "-t_srs", "EPSG:4326", str(d / "dsm.tif"), str(geo)], check=True)
    with pytest.raises(ValueError, match="dsm_4326.tif"):
        L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=lambda s: None, dsm_in=str(geo))
    nanf = tmp_path / "dsm_nan.tif"
    zn = np.where(z == -9999, np.nan, z).astype(np.float32)
    zn[:5, :] = np.nan
    _write_dsm(nanf, zn, g[0], g[3], g[1], f"EPSG:{int(F.epsg)}", float("nan"))
    out_dsm = tmp_path / "again.tif"
    lines, say = _lines()
    with pytest.raises(brasken.Cancelled):
        L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=say, dsm_in=str(nanf),
                       dsm_path=str(out_dsm), cancel=_CancelAt(1), rim="none")
    assert f"Dung lai DSM da luu: {nanf}" in lines
    back = _gdal.read_band(out_dsm)
    assert (back[:5] == -9999).all() and np.isfinite(back).all()
    empty = tmp_path / "dsm_empty.tif"
    _write_dsm(empty, np.full((20, 20), -9999, np.float32), g[0], g[3], g[1], f"EPSG:{int(F.epsg)}", -9999)
    with pytest.raises(ValueError, match="dsm_empty.tif"):
        L.orthorectify(F, str(tmp_path / "o.tif"), 0.5, progress=lambda s: None, dsm_in=str(empty))


def test_the_runs_dsm_handed_back(rec, run, tmp_path):
    """The DSM file of a run, handed back as the stored DSM, gives the same DSM file and the
    same orthophoto: its grid (the corner read back through the easting drifts by picometres,
    which must not add a column) and its pixels."""
    F, _, _ = rec
    _, out, d, _, _, _ = run
    again, dsm2 = tmp_path / "o.tif", tmp_path / "dsm.tif"
    L.orthorectify(F, str(again), 0.1, progress=lambda s: None, dsm_in=str(d / "dsm.tif"),
                   dsm_path=str(dsm2), rim="none")
    assert np.array_equal(_gdal.read_band(dsm2), _gdal.read_band(d / "dsm.tif"))
    a, b = _gdal.info(again), _gdal.info(out)
    assert (a["geoTransform"], a["size"]) == (b["geoTransform"], b["size"])
    assert np.array_equal(_bands(again), _bands(out))


def test_resume_after_a_cancel_gives_the_same_files(rec, tmp_path, monkeypatch):
    """Cancelled after two tiles were stored, then resumed with the same fingerprint: the
    orthophoto and the coverage file equal an uninterrupted run's; a deleted DSM file and
    the tiles are taken up again."""
    F, _, _ = rec
    monkeypatch.setattr(L, "TILE", 256)
    monkeypatch.setattr(L, "TILE_CK_S", 0.0)
    kw = dict(res=0.2, progress=lambda s: None, rim="none", crop=2)
    ref = tmp_path / "ref" / "o.tif"
    ref.parent.mkdir()
    L.orthorectify(F, str(ref), dsm_path=str(ref.with_name("dsm.tif")), **kw)
    out = tmp_path / "run" / "o.tif"
    out.parent.mkdir()

    class Ck(resume.Checkpoint):
        stored = 0

        def partial(self, stage, done, total):
            super().partial(stage, done, total)
            if stage == "ortho":
                Ck.stored = done

    ck = Ck(tmp_path / "run" / "o_dang_xu_ly")
    with pytest.raises(brasken.Cancelled):
        L.orthorectify(F, str(out), dsm_path=str(out.with_name("dsm.tif")),
                       cancel=lambda: Ck.stored >= 2, ck=ck, ck_key="k1", **kw)
    assert out.exists() and Ck.stored == 2
    os.remove(out.with_name("dsm.tif"))
    lines, say = _lines()
    kw2 = dict(kw, progress=say)
    ck2 = resume.Checkpoint(tmp_path / "run" / "o_dang_xu_ly")
    L.orthorectify(F, str(out), dsm_path=str(out.with_name("dsm.tif")), ck=ck2, ck_key="k1", **kw2)
    assert "Chay tiep: dung lai ban do do cao da xu ly, can mau va duong ghep cua lan truoc" in lines
    assert any(l.startswith("Chay tiep: 2/") for l in lines), lines
    assert np.array_equal(_bands(out), _bands(ref))
    for b in (1, 2, 3):
        assert np.array_equal(_gdal.read_band(out.with_name("o_do_phu.tif"), b),
                              _gdal.read_band(ref.with_name("o_do_phu.tif"), b))
    assert out.with_name("dsm.tif").exists()
    cov = _gdal.info(out.with_name("o_do_phu.tif"))
    assert cov["metadata"][""]["crop_run"] == "2" and 0 < L.INFO["crop_lost"] < 1


def test_a_tile_archive_that_cannot_be_written_leaves_the_run_going(rec, tmp_path, monkeypatch):
    F, _, _ = rec
    monkeypatch.setattr(L, "TILE_CK_S", 0.0)
    real = resume.save_npz
    failed = []

    def save_npz(path, **arrays):
        if Path(path).name == "nan_o.npz":
            failed.append(path)
            raise OSError(28, "No space left on device")
        return real(path, **arrays)

    monkeypatch.setattr(resume, "save_npz", save_npz)
    out = tmp_path / "o.tif"
    kw = dict(res=0.5, progress=lambda s: None, rim="none", dense=False)
    L.orthorectify(F, str(out), ck=resume.Checkpoint(tmp_path / "ck"), ck_key="k", **kw)
    assert failed and out.exists()
    # Any other error of the store still ends the run.
    monkeypatch.setattr(resume, "save_npz", lambda path, **a: (_ for _ in ()).throw(ValueError("no")))
    with pytest.raises(ValueError, match="no"):
        L.orthorectify(F, str(tmp_path / "o2.tif"), ck=resume.Checkpoint(tmp_path / "ck2"),
                       ck_key="k", **kw)


def test_resume_with_a_damaged_preparation_archive(rec, tmp_path):
    F, _, _ = rec
    out = tmp_path / "o.tif"
    folder = tmp_path / "o_dang_xu_ly"
    kw = dict(res=0.5, progress=lambda s: None, rim="none", dense=False)
    L.orthorectify(F, str(out), ck=resume.Checkpoint(folder), ck_key="k", **kw)
    first = _bands(out)
    (folder / "nan_chuan_bi.npz").write_bytes(b"PK\x03\x04 not an archive")
    (folder / "nan_o.npz").unlink()
    lines, say = _lines()
    L.orthorectify(F, str(out), ck=resume.Checkpoint(folder), ck_key="k", **dict(kw, progress=say))
    assert not any(l.startswith("Chay tiep: dung lai ban do do cao da xu ly") for l in lines)
    assert np.array_equal(_bands(out), first)


def test_seam_edit_in_place_of_the_seam_file_is_kept(rec, tmp_path):
    """The user edits the exported seam file in place and names it as the edit: the edit
    is read from a kept copy, not lost under the new export."""
    F, _, _ = rec
    gj = tmp_path / "seams.geojson"
    kw = dict(res=0.5, progress=lambda s: None, rim="none", dense=False)
    L.orthorectify(F, str(tmp_path / "o.tif"), seam_geojson=str(gj), **kw)
    data = json.loads(gj.read_text())
    one = data["features"][0]["properties"]["anh"]
    for f in data["features"]:
        f["properties"]["anh"] = one
        f["properties"].pop("so", None)
    gj.write_text(json.dumps(data))
    lines, say = _lines()
    L.orthorectify(F, str(tmp_path / "o.tif"), seam_geojson=str(gj), seam_edit=str(gj),
                   **dict(kw, progress=say))
    assert L.INFO["seam_edit"]["regions"] == len(data["features"]) and L.INFO["seam_edit"]["cells"] > 0
    assert any(l.startswith("  Sua duong ghep theo tep: ") for l in lines)
    kept = tmp_path / "seams_sua.geojson"
    assert json.loads(kept.read_text()) == data


def test_command_line(rec, tmp_path):
    _, arch, _ = rec
    exe = Path(sys.executable).with_name("velmora-lumarch")
    r = subprocess.run([str(exe), str(arch), "-o", "o.tif", "--dsm", "d.tif", "--res", "0.5", "--no-dense"],
                       cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    last = r.stdout.strip().splitlines()[-1]
    assert last.startswith("Xong trong ") and " (CPU " in last and last.endswith(" MB")
    assert "s) -> o.tif; RAM dinh " in last
    assert (tmp_path / "o.tif").exists() and (tmp_path / "d.tif").exists()
    r = subprocess.run([sys.executable, "-m", "velmora", "lumarch"], cwd=tmp_path, capture_output=True,
                       text=True)
    assert r.returncode == 2 and "fennik" in r.stderr


def test_tile_threads_follow_the_measured_tile_memory(rec, tmp_path, monkeypatch):
    """Eight tile threads asked for: the count is what the measured per-tile memory lets
    into 0.6 of the free memory beside the image cache's growth. Less free memory gives
    fewer tiles at once, down to one with almost none, never an error, and the same
    orthophoto every time."""
    from velmora.core import paths

    F, _, _ = rec
    monkeypatch.setattr(L, "TILE", 256)
    monkeypatch.setattr(L, "TILE_WORKERS", 8)
    total = 2_000_000_000

    def one(free, name):
        monkeypatch.setattr(paths, "total_ram", lambda: (total, free))
        lines, say = _lines()
        out = tmp_path / name
        L.orthorectify(F, str(out), 0.2, progress=say, rim="none", dense=False)
        nt = int(next(l for l in lines if l.startswith("  o ")).split("/")[1])
        line = next((l for l in lines if l.startswith("  Nan ")), None)
        mb = float(line.split("~")[1].split()[0]) if line else None
        return L.INFO["tile_workers"], nt, mb, line, out.read_bytes()

    nw, nt, mb, line, ref = one(64_000_000_000, "big.tif")
    cap = min(8, nt)
    assert nw == cap > 2
    # The estimate holds at least the tile's own grids (a float colour sum, a weight sum,
    # the best weight, the count and the output bands over the padded tile).
    px = (256 + 2 * L.MB_PAD) ** 2
    assert mb * 2 ** 20 >= px * 25 and "RAM trong 59.6 GB)" in line
    # Room for about three tiles beside the cache's budget: fewer threads.
    budget = 600_000_000  # the smallest image-cache budget, that of 2 GB of memory
    nw_mid, _, mb_mid, _, mid = one(int((budget + 3.5 * mb * 2 ** 20) / 0.6), "mid.tif")
    assert 1 < nw_mid < cap and abs(mb_mid - mb) <= 0.25 * mb
    nw_low, _, _, line_low, low = one(1, "low.tif")
    assert nw_low == 1 and line_low is None
    assert mid == ref and low == ref



def test_the_tile_estimate_holds_the_largest_photograph(rec, tmp_path, monkeypatch):
    """Beside its grids a tile thread holds the photograph it samples, which the cache may
    have dropped meanwhile: on tiles far smaller than a photograph decoded at full size the
    estimate is the largest photograph the measured tile reads, plus its small grids."""
    from velmora.core import paths

    F, _, _ = rec
    monkeypatch.setattr(L, "TILE", 64)
    monkeypatch.setattr(L, "MB_PAD", 8)
    monkeypatch.setattr(L, "TILE_WORKERS", 8)
    monkeypatch.setattr(paths, "total_ram", lambda: (2_000_000_000, 64_000_000_000))
    res = 0.1
    cache = L.ImageCache(F, res, budget=2 ** 30)
    decoded = [cache._decode(i) for i in range(len(F.C))]
    assert {k for _, k in decoded} == {1}  # at this cell every photograph is decoded whole
    photo = max(img.nbytes for img, _ in decoded)
    lines, say = _lines()
    L.orthorectify(F, str(tmp_path / "o.tif"), res, progress=say, rim="none", dense=False)
    line = next(l for l in lines if l.startswith("  Nan "))
    mb = float(line.split("~")[1].split()[0])
    grids = (64 + 2 * 8) ** 2 * 400  # far above the padded tile's grids
    assert photo - 2 ** 19 <= mb * 2 ** 20 <= photo + grids + 2 ** 19


_KILLED_RUN = """
import sys
from velmora.core import resume
from velmora.photo import lumarch as L
L.TILE, L.TILE_CK_S = 256, 0.0
F = L.load_fennik(sys.argv[1])
L.orthorectify(F, sys.argv[2], 0.2, progress=lambda s: None, rim="none", dense=False,
               ck=resume.Checkpoint(sys.argv[3]), ck_key="kill")
"""


def test_resume_after_kill_9(rec, tmp_path, monkeypatch):
    """A run killed ten times at random moments, each time resumed with the same
    fingerprint, ends with the orthophoto and coverage file an uninterrupted run writes."""
    import random
    import signal
    import time as _time

    F, arch, _ = rec
    monkeypatch.setattr(L, "TILE", 256)
    monkeypatch.setattr(L, "TILE_CK_S", 0.0)
    ref = tmp_path / "ref.tif"
    L.orthorectify(F, str(ref), 0.2, progress=lambda s: None, rim="none", dense=False)
    out, folder = tmp_path / "o.tif", tmp_path / "o_dang_xu_ly"
    script = tmp_path / "run.py"
    script.write_text(_KILLED_RUN)
    rnd = random.Random(3)
    for _ in range(10):
        p = subprocess.Popen([sys.executable, str(script), str(arch), str(out), str(folder)], cwd=tmp_path)
        _time.sleep(rnd.uniform(1.0, 4.0))
        if p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
        p.wait()
    L.orthorectify(F, str(out), 0.2, progress=lambda s: None, rim="none", dense=False,
                   ck=resume.Checkpoint(folder), ck_key="kill")
    assert np.array_equal(_bands(out), _bands(ref))
    for b in (1, 2, 3):
        assert np.array_equal(_gdal.read_band(out.with_name("o_do_phu.tif"), b),
                              _gdal.read_band(ref.with_name("ref_do_phu.tif"), b))


@pytest.fixture(scope="module")
def seams_02(rec, tmp_path_factory):
    """The run facts of a 0.2 m run without the dense surface or a rim, with the seams' height
    cost at 60 and their consensus off (the modules' defaults): the one run both seam tests
    below would otherwise make each."""
    F, _, _ = rec
    from velmora.photo import seams

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(L, "SEAM_HCOST", 60.0)
        mp.setattr(seams, "CONS", False)
        L.orthorectify(F, str(tmp_path_factory.mktemp("seams") / "o.tif"), 0.2, progress=lambda s: None,
                       rim="none", dense=False)
        return dict(L.INFO)


def test_height_cost_keeps_seams_off_high_objects(rec, seams_02, tmp_path, monkeypatch):
    """Among buildings and trees the seams cross high objects less with the height cost than
    without it."""
    from velmora.photo import seams

    F, _, _ = rec
    over = {}
    for hc in (60.0, 0.0):
        if hc == 60.0:
            info = seams_02
        else:
            monkeypatch.setattr(L, "SEAM_HCOST", hc)
            monkeypatch.setattr(seams, "CONS", False)
            L.orthorectify(F, str(tmp_path / "o.tif"), 0.2, progress=lambda s: None, rim="none", dense=False)
            info = L.INFO
        over[hc] = info["seam_over_high"]
        assert ("seam_hcost_scale" in info) == (hc > 0)
    assert L.INFO["high_frac"] < L.SEAM_HIGH_OFF
    assert over[60.0] < 0.5 * over[0.0]


def test_consensus_switch_reaches_the_seams(rec, seams_02, tmp_path, monkeypatch):
    """The seams module's consensus switch, read at each run, makes the driver compute the
    penalty on the seam grid and record the share of cells it could compare."""
    from velmora.photo import seams

    F, _, _ = rec
    got = {}
    monkeypatch.setattr(L, "SEAM_HCOST", 60.0)
    for on in (True, False):
        monkeypatch.setattr(seams, "CONS", on)
        if on:
            L.orthorectify(F, str(tmp_path / "o.tif"), 0.2, progress=lambda s: None, rim="none",
                           dense=False)
        got[on] = (L.INFO if on else seams_02).get("seam_consensus")
    assert got[False] is None
    assert 0.0 < got[True] <= 1.0
