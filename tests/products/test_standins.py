"""The platform stand-ins the 2D mosaic uses: metrics log, report writer, COG conversion,
output coordinate conversion."""
import json
import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "photo"))
import _gdal  # noqa: E402

from velmora.core import dovrel
from velmora.geodata import pelsor
from velmora.products import products, report


def _rgba(path, W=600, H=520):
    y, x = np.mgrid[0:H, 0:W]
    b = np.stack([(x % 256), (y % 256), ((x + y) % 256), np.full((H, W), 255)]).astype(np.uint8)
    b[3, :40, :40] = 0
    _gdal.write_tif(path, b, res=0.1, origin=(588000.0, 2330000.0), alpha=True)
    return b


def test_dovrel_stages_rows_and_file(tmp_path):
    dv = dovrel.DovRel("2d", ["a", "b"])
    dv.stage(0)
    dv.put("ảnh", "3 (1 RTK)", {"images": 3, "worst": [("x.jpg", np.float64(0.5))]})
    dv.stage(1)
    dv.finish()
    assert dv.rows() == [("ảnh", "3 (1 RTK)")]
    with pytest.raises(IndexError):
        dv.stage(2)
    p = tmp_path / "m_dev.json"
    dv.write(str(p))
    d = json.loads(p.read_text(encoding="utf-8"))
    assert d["mode"] == "2d" and [s["name"] for s in d["stages"]] == ["a", "b"]
    assert all(s["seconds"] is not None and s["seconds"] >= 0 for s in d["stages"])
    assert d["rows"][0]["value"] == {"images": 3, "worst": [["x.jpg", 0.5]]}
    assert [f for f in os.listdir(tmp_path)] == ["m_dev.json"]
    with pytest.raises(OSError):
        dv.write(str(tmp_path / "missing" / "x.json"))
    assert dovrel.num(5.0, 1) == "5.0" and dovrel.num(12) == "12"
    assert dovrel.num(0.1234) == "0.123" and dovrel.num(250.0) == "250"


def test_report_escapes_every_text_and_embeds_the_thumbnail(tmp_path):
    tif = tmp_path / "a<b>.tif"
    _rgba(str(tif))
    gj = tmp_path / "seam.geojson"
    from pyproj import Transformer
    tf = Transformer.from_crs(32648, 4326, always_xy=True)
    line = [list(tf.transform(588001.0, 2329999.0)), list(tf.transform(588050.0, 2329960.0))]
    gj.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "LineString", "coordinates": line}}]}),
        encoding="utf-8")
    rep = {"name": "a<b>", "mode": "2D nhanh", "n_images": 7, "ortho": str(tif),
           "crs": "WGS 84 / UTM zone 48N (EPSG:32648)", "crop": "x & y", "seam": "Có",
           "seconds": 1.5, "ram_mb": 10.0, "notes": ["<script>alert(1)</script>"],
           "match": {"rms0": 1.0, "rms1": 0.1, "worst": [("<i>.jpg", 0.2)]},
           "files": [("Ảnh trực giao", str(tif)), ("Đường ghép", str(gj))], "dev": None}
    out = tmp_path / "r.html"
    report.write(out, rep)
    text = out.read_text(encoding="utf-8")
    assert "<script>" not in text and "&lt;script&gt;" in text
    assert "a&lt;b&gt;" in text and "&lt;i&gt;.jpg" in text and "x &amp; y" in text
    assert "data:image/png;base64," in text
    # The seam line from (10, 10) to (500, 400) mosaic pixels, at the thumbnail's scale.
    pts = text.split('<polyline points="')[1].split('"')[0].split()
    (x0, y0), (x1, y1) = [tuple(map(float, p.split(","))) for p in pts]
    assert (x0, y0) == pytest.approx((10.0, 10.0), abs=0.2)
    assert (x1, y1) == pytest.approx((500.0, 400.0), abs=0.2)
    assert ">7<" in text
    assert sorted(os.listdir(tmp_path)) == sorted(["a<b>.tif", "seam.geojson", "r.html"])


@pytest.mark.parametrize("mask", [0o022, 0o027])
def test_metrics_log_and_report_get_the_umask_mode(tmp_path, mask):
    # Written through a private temporary name, they must still end with the mode every
    # new file of the process gets (the rasters beside them).
    old = os.umask(mask)
    try:
        dv = dovrel.DovRel("2d", ["a"])
        dv.finish()
        dv.write(str(tmp_path / "m_dev.json"))
        tif = tmp_path / "m.tif"
        _rgba(str(tif), 64, 48)
        report.write(tmp_path / "r.html", {
            "name": "m", "mode": "2D nhanh", "n_images": 1, "ortho": str(tif), "crs": "x",
            "crop": "", "seam": "", "seconds": 1.0, "ram_mb": 1.0, "notes": [], "match": None,
            "files": [], "dev": None})
        plain = tmp_path / "plain.txt"
        plain.write_text("x")
    finally:
        os.umask(old)
    want = 0o666 & ~mask
    assert (plain.stat().st_mode & 0o777) == want
    for f in ("m_dev.json", "r.html"):
        assert ((tmp_path / f).stat().st_mode & 0o777) == want, f


def test_to_cog_in_place_and_refusal_leaves_the_file(tmp_path):
    tif = tmp_path / "m.tif"
    bands = _rgba(str(tif), 1100, 700)
    lines = []
    assert products.to_cog(str(tif), "AVERAGE", lines.append) is True
    inf = _gdal.info(str(tif))
    assert inf["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"] == "COG"
    assert inf["bands"][0]["block"] == [512, 512]
    assert inf["bands"][0]["overviews"]
    assert np.array_equal(_gdal.read_band(str(tif), 1), bands[0])
    bad = tmp_path / "bad.tif"
    bad.write_bytes(b"not a tiff")
    assert products.to_cog(str(bad), "AVERAGE", lines.append) is False
    assert bad.read_bytes() == b"not a tiff"
    assert sorted(os.listdir(tmp_path)) == ["bad.tif", "m.tif"]


@pytest.mark.parametrize("tmp_setting", ["ZSTD", "LZW", "NONE"])
def test_to_cog_bytes_do_not_follow_the_temporary_overviews(tmp_path, monkeypatch, tmp_setting):
    # The overviews pass through a temporary file on the way: however the process has it
    # compressed, the COG is the same file.
    a, b = tmp_path / "a.tif", tmp_path / "b.tif"
    _rgba(str(a), 2100, 1300)
    shutil.copyfile(a, b)
    assert products.to_cog(str(a), "AVERAGE", None) is True
    monkeypatch.setenv("COG_TMP_COMPRESSION", tmp_setting)
    assert products.to_cog(str(b), "AVERAGE", None) is True
    assert a.read_bytes() == b.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["a.tif", "b.tif"]


def test_finalize_outputs_wgs84_and_failure_keeps_originals(tmp_path):
    tif = tmp_path / "m.tif"
    _rgba(str(tif))
    cov = tmp_path / "c.tif"
    _gdal.write_tif(str(cov), np.full((1, 20, 20), 3, np.uint8), res=3.0, origin=(588000.0, 2330000.0))
    seen = []
    lab = pelsor.finalize_outputs([str(tif), None, str(cov)], "wgs84", (105.8, 21.0),
                                  lambda pc, m: seen.append((pc, m)))
    assert lab == "WGS 84 (EPSG:4326)"
    for p in (tif, cov):
        assert "4326" in json.dumps(_gdal.info(str(p))["coordinateSystem"])
    assert _gdal.info(str(tif))["bands"][3]["colorInterpretation"] == "Alpha"
    assert seen[0][0] == 0.0 and seen[-1] == (100.0, "")
    with pytest.raises(ValueError):
        pelsor.finalize_outputs([str(tif)], "mars", (105.8, 21.0), None)
    before = tif.read_bytes()
    bad = tmp_path / "bad.tif"
    bad.write_bytes(b"junk")
    with pytest.raises(Exception):
        pelsor.finalize_outputs([str(bad)], "wgs84", (105.8, 21.0), None)
    assert tif.read_bytes() == before and bad.read_bytes() == b"junk"
    assert sorted(os.listdir(tmp_path)) == ["bad.tif", "c.tif", "m.tif"]


def test_describe():
    assert pelsor.describe("EPSG:32648") == "WGS 84 / UTM zone 48N (EPSG:32648)"
    assert pelsor.describe(None) == "không rõ"
    crs, _ = pelsor.target_crs("vn2000-utm", 105.8, 21.0)
    assert pelsor.describe(crs).endswith("(EPSG:3405)")
