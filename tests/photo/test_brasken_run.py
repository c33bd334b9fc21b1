"""The fast 2D mosaic driver brasken.run end to end on small synthetic flights: the
georeferenced COG against the true orthophoto, the block's global scale and yaw
corrections, opposite-direction pairs, checkpoint and resume, cancellation, base-map
alignment without a server and the output coordinate system."""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _gdal  # noqa: E402

from velmora.photo import brasken

FLAT = dict(relief=0, buildings=0, trees=0, tilt_sigma=0, gnss=2, width=800, height=600)


def _run(photos, out, **kw):
    lines = []
    kw.setdefault("progress", lambda p, m: lines.append((p, m)))
    res = brasken.run([str(p) for p in photos], out, **kw)
    return res, lines


def _texts(lines):
    return [m for _, m in lines]


def phase_shift(a, b):
    """(dx, dy) of b against a by phase correlation with a parabolic peak."""
    w = np.outer(np.hanning(a.shape[0]), np.hanning(a.shape[1]))
    A = np.fft.fft2((a - a.mean()) * w)
    B = np.fft.fft2((b - b.mean()) * w)
    R = A * np.conj(B)
    r = np.fft.ifft2(R / (np.abs(R) + 1e-12)).real
    iy, ix = np.unravel_index(np.argmax(r), r.shape)

    def sub(v, i):
        c, m, p = v[i % len(v)], v[(i - 1) % len(v)], v[(i + 1) % len(v)]
        den = m - 2 * c + p
        return 0.0 if den == 0 else 0.5 * (m - p) / den

    dy, dx = iy + sub(r[:, ix], iy), ix + sub(r[iy, :], ix)
    return (dx - r.shape[1] if dx > r.shape[1] / 2 else dx,
            dy - r.shape[0] if dy > r.shape[0] / 2 else dy)


def offsets(mosaic, truth):
    """Window centres and offsets (pixels) of the mosaic against the true orthophoto on
    the mosaic's grid, on 128-pixel windows that the mosaic covers whole."""
    inf = _gdal.info(str(mosaic))
    W, H = inf["size"]
    gt = inf["geoTransform"]
    with tempfile.TemporaryDirectory() as td:
        t = td + "/t.tif"
        subprocess.run(["gdalwarp", "-q", "-te", repr(gt[0]), repr(gt[3] + H * gt[5]),
                        repr(gt[0] + W * gt[1]), repr(gt[3]), "-ts", str(W), str(H),
                        "-r", "average", str(truth), t], check=True)
        tg = sum(_gdal.read_band(t, b).astype(float) for b in (1, 2, 3)) / 3
    mg = sum(_gdal.read_band(str(mosaic), b).astype(float) for b in (1, 2, 3)) / 3
    al = _gdal.read_band(str(mosaic), 4)
    rows = []
    for y in range(0, H - 127, 64):
        for x in range(0, W - 127, 64):
            if (al[y:y + 128, x:x + 128] == 255).all():
                rows.append((x + 64, y + 64) + phase_shift(mg[y:y + 128, x:x + 128],
                                                           tg[y:y + 128, x:x + 128]))
    return np.array(rows), gt[1]


def similarity_fit(sh):
    """Rotation (degrees) of the offsets' best linear field, and the RMSE left after it."""
    X = np.c_[np.ones(len(sh)), sh[:, 0] - sh[:, 0].mean(), sh[:, 1] - sh[:, 1].mean()]
    cx = np.linalg.lstsq(X, sh[:, 2], rcond=None)[0]
    cy = np.linalg.lstsq(X, sh[:, 3], rcond=None)[0]
    rest = np.c_[sh[:, 2] - X @ cx, sh[:, 3] - X @ cy]
    return np.degrees((cx[2] - cy[1]) / 2), np.sqrt((rest ** 2).sum(1).mean())


@pytest.fixture(scope="module")
def flat40(simflight_factory):
    return simflight_factory(photos=40, **FLAT)


@pytest.fixture(scope="module")
def flat40_run(flat40, tmp_path_factory):
    out = tmp_path_factory.mktemp("flat40") / "ket qua" / "mosaic.tif"
    res, lines = _run(flat40.photos, out)
    return out, res, lines


def rmse_after_mean(sh):
    """RMSE (pixels) of the window offsets once their mean is removed."""
    r = sh[:, 2:] - sh[:, 2:].mean(0)
    return np.sqrt((r ** 2).sum(1).mean())


@pytest.fixture(scope="module")
def small20(simflight_factory):
    return simflight_factory(photos=20, width=400, height=300)


def test_flat_flight_cog_against_the_truth(flat40, flat40_run):
    out, res, lines = flat40_run
    assert res is out
    assert lines[-1] == (100, f"Xong: {out}")
    inf = _gdal.info(str(out))
    assert "32648" in json.dumps(inf["coordinateSystem"])
    assert [b["colorInterpretation"] for b in inf["bands"]] == ["Red", "Green", "Blue", "Alpha"]
    assert all(b["block"] == [512, 512] for b in inf["bands"])
    assert inf["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"] == "COG"
    assert inf["bands"][0]["overviews"]
    names = sorted(os.listdir(out.parent))
    assert names == sorted(["mosaic.tif", "mosaic_duong_ghep.geojson", "mosaic_do_phu.tif",
                            "mosaic_bao_cao.html", "mosaic_dev.json"])
    # The report and the metrics log, written through private temporary files, end with the
    # mode of the rasters beside them.
    modes = {n: (out.parent / n).stat().st_mode & 0o777 for n in names}
    assert len(set(modes.values())) == 1, modes
    assert brasken.INFO["match"]["rms1"] <= 0.15
    assert len(brasken.INFO["match"]["worst"]) == 3
    assert isinstance(brasken.INFO["match"]["worst"][0], tuple)
    sh, cell = offsets(out, flat40.dir / "ortho.tif")
    assert len(sh) >= 50
    mean = sh[:, 2:].mean(0)
    assert np.hypot(*mean) * cell <= 0.6
    # Locally the mosaic matches the truth within a fraction of a pixel. The recorded yaws
    # hold no common error, so no rotation is applied and the block is not turned.
    rot, rest = similarity_fit(sh)
    assert rest <= 0.5
    assert abs(rot) <= 0.1
    assert not any(t.startswith("  Xoay toan cuc ") for t in _texts(lines))
    dev = json.loads((out.parent / "mosaic_dev.json").read_text(encoding="utf-8"))
    labels = [r["label"] for r in dev["rows"]]
    assert labels[:4] == ["ảnh", "GSD", "bỏ méo DewarpData", "điểm đặc trưng"]
    assert labels.index("cặp khớp") < labels.index("sai số khớp") < labels.index("bản đồ")
    assert [s["name"] for s in dev["stages"]] == list(brasken.DEV_STAGES)
    html = (out.parent / "mosaic_bao_cao.html").read_text(encoding="utf-8")
    assert "2D nhanh" in html and ">40<" in html and "data:image/png;base64," in html


def test_flat_flight_within_a_pixel_of_the_truth(flat40, flat40_run):
    # 2 m GPS noise on 40 photos: the block's scale and turn from the noisy shifts stay
    # within their noise, so neither is "corrected".
    sh, cell = offsets(flat40_run[0], flat40.dir / "ortho.tif")
    assert rmse_after_mean(sh) <= 1.0
    assert not any("toan cuc" in t for t in _texts(flat40_run[2]))


def test_principal_point_offset_turns_and_scales_nothing(simflight_factory, tmp_path):
    # Lines flown north and south with the lens's principal point off centre (simflight's
    # default) and exact positions: nothing to correct, and the mosaic lies on the truth.
    f = simflight_factory(photos=40, **dict(FLAT, gnss=None))
    out = tmp_path / "m.tif"
    _, lines = _run(f.photos, out, seam=False, report=False)
    assert not any("toan cuc" in t for t in _texts(lines))
    sh, cell = offsets(out, f.dir / "ortho.tif")
    assert len(sh) >= 50
    assert np.hypot(*sh[:, 2:].mean(0)) * cell <= 0.6
    assert rmse_after_mean(sh) <= 1.0
    assert abs(similarity_fit(sh)[0]) <= 0.1


def test_global_scale_and_yaw_corrections(simflight_factory, tmp_path):
    f = simflight_factory(photos=40, yaw_bias=2, alt_bias=3, **dict(FLAT, gnss=0.5))
    _, lines = _run(f.photos, tmp_path / "m.tif", seam=False, cog=False, report=False)
    texts = _texts(lines)
    scale = [t for t in texts if t.startswith("  Ti le toan cuc lech ")]
    yaw = [t for t in texts if t.startswith("  Xoay toan cuc ")]
    assert len(scale) == 1 and len(yaw) == 1
    assert all(p == 66 for p, t in lines if "toan cuc" in t)
    # The corrected GSD against the true one (flat ground at the take-off height).
    photos = [p for p in f.truth["photos"] if p["group"] == "nadir"]
    true_alt = np.mean([p["C"][2] for p in photos])
    rec_alt = np.mean([p["recorded"]["rel_alt"] for p in photos])
    factor = float(scale[0].rsplit("x", 1)[1])
    assert factor == pytest.approx(true_alt / rec_alt, rel=0.003)
    # The corrected yaws against the true ones, on average over the block.
    corr = float(yaw[0].split("hieu chinh yaw ")[1].split()[0])
    err = [(p["recorded"]["yaw"] + corr - p["yaw"] + 180) % 360 - 180 for p in photos]
    assert abs(np.mean(err)) <= 0.2


def test_opposite_lines_with_crab(simflight_factory, tmp_path):
    f = simflight_factory(photos=30, yaw_crab=3, **FLAT)
    _, lines = _run(f.photos, tmp_path / "m.tif", seam=False, cog=False, report=False)
    opp = brasken.INFO["opp_rot"]
    assert abs(abs(opp["median_deg"]) - 6.0) <= 0.5
    assert opp["accepted"] >= 0.8 * opp["candidates"] > 0
    assert any(t.startswith("  Cap hai tuyen nguoc chieu xoay nhat quan ") for t in _texts(lines))


def test_cancel_resume_and_clean_up(small20, tmp_path):
    photos = small20.photos
    ref = tmp_path / "ref" / "m.tif"
    _run(photos, ref)
    out = tmp_path / "run" / "m.tif"
    ckdir = tmp_path / "run" / "m_dang_xu_ly"
    seen = []

    def progress(p, m):
        seen.append(m)

    def cancel():
        return sum(m.startswith("Tim diem dac trung") for m in seen) >= 8

    with pytest.raises(brasken.Cancelled):
        brasken.run([str(p) for p in photos], out, progress=progress, cancel=cancel)
    assert not out.exists() and ckdir.is_dir()
    _, lines = _run(photos, out, resume=True)
    assert "  Chay tiep: dung lai diem dac trung da luu cua 8/20 anh" in _texts(lines)
    assert out.read_bytes() == ref.read_bytes()
    assert not ckdir.exists()

    # A stop while the tiles are drawn leaves no mosaic, and the checkpoint stays.
    seen.clear()
    with pytest.raises(brasken.Cancelled):
        brasken.run([str(p) for p in photos], out, progress=progress,
                    cancel=lambda: any(m.startswith("  Ve ") for m in seen))
    assert not out.exists() and ckdir.is_dir()
    assert "tile_workers" in brasken.INFO


def test_no_drone_photo_and_a_stop_at_once(tmp_path):
    junk = tmp_path / "a.jpg"
    junk.write_bytes(b"\xff\xd8\xff\xd9")
    lines = []
    with pytest.raises(RuntimeError, match="Khong co anh nao co GPS/XMP cua DJI."):
        brasken.run([str(junk)], tmp_path / "m.tif", progress=lambda p, m: lines.append((p, m)))
    assert lines[0] == (0, "Doc thong tin GPS cua 1 anh...")
    assert lines[1] == (0, "  Bo qua (khong co du lieu GPS DJI): a.jpg")
    brasken.INFO["match"] = "stale"
    brasken.INFO["keep"] = 1
    lines.clear()
    with pytest.raises(brasken.Cancelled):
        brasken.run([str(junk)], tmp_path / "m.tif", progress=lambda p, m: lines.append(m),
                    cancel=lambda: True)
    assert lines == [] and "match" not in brasken.INFO and brasken.INFO["keep"] == 1
    with pytest.raises(TypeError):
        brasken.run([str(junk)], tmp_path / "m.tif", colour=True)


def test_align_without_server_then_wgs84(small20, tmp_path):
    out = tmp_path / "m.tif"
    # A file where the checkpoint folder would go: the run goes on without a checkpoint.
    (tmp_path / "m_dang_xu_ly").write_text("x")
    _, lines = _run(small20.photos, out, align_basemap=True,
                    align_url="http://127.0.0.1:9/{z}/{x}/{y}.png", crs_spec="wgs84", cog=False)
    texts = _texts(lines)
    assert "Căn chỉnh theo bản đồ nền (ảnh vệ tinh)…" in texts
    assert any(t.startswith("  Không căn chỉnh được theo bản đồ nền: ") for t in texts)
    assert "  Đã chuyển sang: WGS 84 (EPSG:4326)" in texts
    assert lines[-1][1] == f"Xong: {out}"
    for p in (out, tmp_path / "m_do_phu.tif"):
        assert "4326" in json.dumps(_gdal.info(str(p))["coordinateSystem"])
    assert (tmp_path / "m_dang_xu_ly").read_text() == "x"
    conv = [p for p, t in lines if t.startswith("  Chuyen ")]
    assert conv and all(97.0 <= p < 99.5 for p in conv)


def test_a_plain_run_stays_in_the_engine_and_a_host_s_steps_are_obeyed(small20, tmp_path,
                                                                       monkeypatch):
    from velmora.core import _glue
    from velmora.photo import morvex
    from velmora.products import report

    before = _glue.service_calls()
    plain = tmp_path / "plain" / "m.tif"
    _run(small20.photos, plain)
    assert _glue.service_calls() == before
    # The metrics file is json.dumps(..., ensure_ascii=False, indent=1) text.
    dev = (plain.parent / "m_dev.json").read_text(encoding="utf-8")
    assert json.dumps(json.loads(dev), ensure_ascii=False, indent=1) == dev

    # A host's report writer gets the report and writes the very same page (run time and
    # memory aside); each replaced step is one counted call.
    seen = {}
    python_write = report.write

    def write(path, rep):
        seen["rep"] = rep
        return python_write(path, rep)

    monkeypatch.setattr(report, "write", write)
    hosted = tmp_path / "hosted" / "m.tif"
    before = _glue.service_calls()
    _run(small20.photos, hosted)
    assert _glue.service_calls() - before == 1
    assert hosted.read_bytes() == plain.read_bytes()
    assert seen["rep"]["n_images"] == 20 and seen["rep"]["files"][0] == ("Ảnh trực giao", str(hosted))

    def page(p):
        t = (p.parent / "m_bao_cao.html").read_text(encoding="utf-8").replace(str(p.parent), "D")
        for lab in ("Thời gian (giây)", "RAM đỉnh (MB)"):
            a = t.index(f"<th>{lab}</th><td>") + len(lab) + 13
            t = t[:a] + t[t.index("<", a):]
        return t

    assert page(hosted) == page(plain)

    # A host's alignment is called with the mosaic and its coverage file, and its answer
    # is reported.
    monkeypatch.setattr(report, "write", python_write)

    def align(out, others, url=None, progress=None):
        seen["align"] = (out, others, url)
        progress("  host line")
        return {"applied": False, "reason": "host <says> no"}

    monkeypatch.setattr(morvex, "align", align)
    before = _glue.service_calls()
    aligned = tmp_path / "aligned" / "m.tif"
    _, lines = _run(small20.photos, aligned, align_basemap=True, seam=False, cog=False)
    assert _glue.service_calls() - before == 1
    assert seen["align"] == (str(aligned), [str(tmp_path / "aligned" / "m_do_phu.tif")],
                             morvex.DEFAULT_URL)
    assert (96, "host line") in lines
    html = (aligned.parent / "m_bao_cao.html").read_text(encoding="utf-8")
    assert all(f"<li>{l.replace('<', '&lt;').replace('>', '&gt;')}</li>" in html
               for l in morvex.summary({"applied": False, "reason": "host <says> no"}))


def test_a_host_s_memory_figures_set_the_cache_budget_and_the_tile_workers(small20, tmp_path,
                                                                         monkeypatch):
    from velmora.core import _glue, paths

    # The cache budget and the free memory the tile workers are sized by: one read each.
    calls = []
    monkeypatch.setattr(paths, "total_ram", lambda: calls.append(1) or (None, None))
    before = _glue.service_calls()
    _run(small20.photos, tmp_path / "a" / "m.tif", seam=False, cog=False, report=False)
    assert len(calls) == 2 and _glue.service_calls() - before == 2
    for bad in ((1, 2, 3), (1,)):
        monkeypatch.setattr(paths, "total_ram", lambda: bad)
        with pytest.raises(ValueError, match=r"total_ram must give \(total, free\)"):
            _run(small20.photos, tmp_path / "b" / "m.tif", seam=False, cog=False, report=False)


def test_feature_records_are_the_checkpoint_module_s(small20, tmp_path):
    from velmora.core import resume

    photos = [str(p) for p in small20.photos]
    out = tmp_path / "m.tif"
    ckdir = tmp_path / "m_dang_xu_ly"
    seen = []
    with pytest.raises(brasken.Cancelled):
        brasken.run(photos, out, progress=lambda p, m: seen.append(m),
                    cancel=lambda: sum(m.startswith("Tim diem dac trung") for m in seen) >= 3)
    ck = resume.Checkpoint(ckdir)
    # The engine's records read back through the checkpoint module, and records that
    # module writes are taken by the engine.
    for p in photos[:3]:
        fp = resume.feature_file(ck, p, 3000, ("2d", brasken.FEATURE_SIDE))
        pts, des, mean = resume.load_features(fp, with_mean=True)
        assert pts.dtype == np.float32 and pts.shape[1] == 2
        assert des.dtype == np.float32 and des.shape == (len(pts), 128)
        assert type(mean) is float and mean > 0
        resume.save_features(fp, pts, des, mean=mean)
    assert resume.load_features(resume.feature_file(ck, photos[3], 3000,
                                                    ("2d", brasken.FEATURE_SIDE))) is False
    _, lines = _run(photos, out, resume=True, seam=False, cog=False, report=False)
    assert "  Chay tiep: dung lai diem dac trung da luu cua 3/20 anh" in _texts(lines)


def test_cressin_constants_shape_the_crop(small20, tmp_path, monkeypatch):
    # The same photos twice, the second time with coarser coverage blocks: the share the
    # crop cuts follows the host's cressin constant, as in the orthophoto's driver.
    from velmora.photo import cressin

    runs = []
    for block in (cressin.BLOCK_M, 4.0 * cressin.BLOCK_M):
        monkeypatch.setattr(cressin, "BLOCK_M", block)
        out = tmp_path / str(block) / "m.tif"
        _run(small20.photos, out, crop=2, seam=False, cog=False, report=False)
        runs.append(brasken.INFO["crop_lost"])
    assert runs[0] != runs[1]
