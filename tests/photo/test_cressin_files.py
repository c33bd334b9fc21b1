"""Coverage side files of velmora.photo.cressin: paths, save/load, result-view info, note."""
import json
import os
from pathlib import Path

import numpy as np
import pytest
from affine import Affine

from velmora.photo import cressin
from _gdal import info, read_band, tags, write_tif

RES = 0.125  # k = 4: blocks of 16 pixels
ORIGIN = (500000.0, 2000000.0)


def test_side_paths():
    assert cressin.coverage_path("/d/site.tif") == Path("/d/site_do_phu.tif")
    assert cressin.backup_dir(Path("/d/site.tif")) == Path("/d/site_truoc_cat")
    assert cressin.coverage_path("a.b.tif") == Path("a.b_do_phu.tif")
    assert cressin.coverage_path("x/site") == Path("x/site_do_phu.tif")


def ortho(tmp_path, name="site.tif", H=16, W=16):
    b = np.full((4, H, W), 200, np.uint8)
    return write_tif(tmp_path / name, b, res=RES, origin=ORIGIN, alpha=True)


def coverage_with_shares():
    """A 2 x 2 block grid whose shares at 1, 2, 3 photographs are, block by block:
    (1, .75, .5), (.5, .25, 0), (.25, .25, .25), untouched."""
    cov = cressin.Coverage(8, 8, RES, *ORIGIN)
    t = np.zeros((4, 4), np.uint8)
    t.ravel()[:16] = [3] * 8 + [2] * 4 + [1] * 4
    cov.add(0, 0, t)
    u = np.zeros((4, 4), np.uint8)
    u.ravel()[:8] = [2] * 4 + [1] * 4
    cov.add(0, 4, u)
    cov.add(4, 0, np.array([[3] * 4, [0] * 4, [0] * 4, [0] * 4], np.uint8))
    return cov


def test_save_and_load_round_trip(tmp_path):
    o = ortho(tmp_path)
    cov = coverage_with_shares()
    out = cressin.save_coverage(cov, o, crop_run=2)
    assert out == str(tmp_path / "site_do_phu.tif") and isinstance(out, str)
    meta = info(out)
    assert meta["size"] == [2, 2] and len(meta["bands"]) == 3
    assert meta["bands"][0]["type"] == "Byte"
    assert meta["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "DEFLATE"
    assert meta["bands"][0]["block"][0] == 2  # strips, not tiles
    assert "UTM zone 48N" in meta["coordinateSystem"]["wkt"]
    assert meta["geoTransform"] == [ORIGIN[0], 0.5, 0.0, ORIGIN[1], 0.0, -0.5]
    np.testing.assert_array_equal(read_band(out, 1), [[250, 125], [62, 0]])
    np.testing.assert_array_equal(read_band(out, 2), [[188, 62], [62, 0]])
    np.testing.assert_array_equal(read_band(out, 3), [[125, 0], [62, 0]])
    t = tags(out)
    assert set(t) - {"AREA_OR_POINT"} == {"crop_run", "lost2", "use2", "lost3", "use3"}
    assert t["crop_run"] == "2" and t["use2"] == "2" and t["use3"] == "3"
    assert all(len(t[k].split(".")[1]) == 5 for k in ("lost2", "lost3"))
    frac, T, cell, tg = cressin.load_coverage(o)
    assert list(frac) == [1, 2, 3] and frac[1].dtype == np.float32
    assert frac[1][0, 0] == 1.0 and frac[1][0, 1] == 0.5
    assert frac[3][1, 0] == np.float32(62 / 250) and frac[2][0, 0] == np.float32(188 / 250)
    for b in (1, 2, 3):
        assert np.abs(frac[b] - cov.fracs()[b]).max() <= 1 / 250
    assert T == Affine(0.5, 0, ORIGIN[0], 0, -0.5, ORIGIN[1]) and cell == 0.5
    assert tg == t
    assert not list(tmp_path.glob("*.tmp"))


@pytest.mark.parametrize("tag_list,want", [
    ((), {"lost": {2: 0.0, 3: 0.0}, "use": {2: 2, 3: 3}, "crop_run": 0, "level": 0}),
    (("lost2=0.12346", "use2=1", "lost3=0.5", "use3=3", "crop_run=3"),
     {"lost": {2: 0.12346, 3: 0.5}, "use": {2: 1, 3: 3}, "crop_run": 3, "level": 0}),
])
def test_coverage_info_from_tags(tmp_path, tag_list, want):
    write_tif(tmp_path / "o_do_phu.tif", np.zeros((3, 2, 2), np.uint8), tags=tag_list, co=())
    got = cressin.coverage_info(tmp_path / "o.tif")
    assert got == want and list(got) == ["lost", "use", "crop_run", "level"]


@pytest.mark.parametrize("state,level", [
    ('{"level": 3, "use": 3, "lost": 0.1, "files": []}', 3), ("{not json", 0), (b"\xff\xfe", 0),
    ('{"level": null}', 0), ("[3]", 0), ('{"level": "2"}', 2), ('{"use": 2}', 0),
    ('{"level": 2.7}', 2),
])
def test_coverage_info_level_from_state_file(tmp_path, state, level):
    write_tif(tmp_path / "o_do_phu.tif", np.zeros((3, 2, 2), np.uint8), co=())
    d = tmp_path / "o_truoc_cat"
    d.mkdir()
    (d / "trang_thai.json").write_bytes(state if isinstance(state, bytes) else state.encode())
    assert cressin.coverage_info(tmp_path / "o.tif")["level"] == level


def test_unreadable_coverage_gives_none(tmp_path):
    o = tmp_path / "o.tif"
    assert cressin.coverage_info(o) is None and cressin.load_coverage(o) is None
    (tmp_path / "o_do_phu.tif").mkdir()
    assert cressin.coverage_info(o) is None and cressin.load_coverage(o) is None
    p = tmp_path / "p_do_phu.tif"
    p.write_text("not a raster")
    assert cressin.coverage_info(tmp_path / "p.tif") is None
    assert cressin.load_coverage(tmp_path / "p.tif") is None
    write_tif(tmp_path / "q_do_phu.tif", np.zeros((3, 2, 2), np.uint8), tags=("use2=2.0",), co=())
    assert cressin.coverage_info(tmp_path / "q.tif") is None
    assert cressin.weak_note(tmp_path / "q.tif") is None


@pytest.mark.parametrize("lost2,crop_run,pct", [("0.00999", "0", None), ("0.01000", "0", "1"),
                                                ("0.12500", "0", "12"), ("0.37500", "0", "38"),
                                                ("0.37500", "2", None)])
def test_weak_note(tmp_path, lost2, crop_run, pct):
    write_tif(tmp_path / "o_do_phu.tif", np.zeros((3, 2, 2), np.uint8),
              tags=(f"lost2={lost2}", f"crop_run={crop_run}"), co=())
    note = cressin.weak_note(tmp_path / "o.tif")
    if pct is None:
        assert note is None
    else:
        assert note == (
            f"Vùng ít ảnh: khoảng {pct}% diện tích chỉ có 1 ảnh phủ hoặc không dựng được điểm 3D "
            "(rìa vùng bay, khe giữa các dải); độ cao ở đó là lấp ước lượng nên ảnh có thể méo, "
            "lệch vị trí hoặc nhòe. Đã giữ lại tất cả; muốn bỏ thì dùng “Cắt vùng ít ảnh phủ…” "
            "trong Velmora (cắt lại hoặc bỏ cắt được bất cứ lúc nào).")


def test_save_clears_only_the_recrop_files(tmp_path):
    o = ortho(tmp_path)
    d = tmp_path / "site_truoc_cat"
    d.mkdir()
    for n in ("trang_thai.json", "0_site.tif", "1_dsm.tif", "1_dsm.tif.tmp", "ghi_chu.txt"):
        (d / n).write_text("x")
    outside = tmp_path / "keep.txt"
    outside.write_text("mine")
    (d / "2_link.tif").symlink_to(outside)
    assert cressin.save_coverage(coverage_with_shares(), o) is not None
    assert sorted(p.name for p in d.iterdir()) == ["2_link.tif", "ghi_chu.txt"]
    assert outside.read_text() == "mine"
    (d / "ghi_chu.txt").unlink()
    (d / "2_link.tif").unlink()
    (d / "0_site.tif").write_text("x")
    assert cressin.save_coverage(coverage_with_shares(), o) is not None
    assert not d.exists()  # emptied: the folder goes too


def test_save_failures_give_none(tmp_path):
    d = tmp_path / "gone_truoc_cat"
    d.mkdir()
    (d / "0_gone.tif").write_text("x")
    assert cressin.save_coverage(coverage_with_shares(), tmp_path / "gone.tif") is None
    assert not (tmp_path / "gone_do_phu.tif").exists() and not d.exists()
    o = ortho(tmp_path)
    assert cressin.save_coverage(object(), o) is None
    assert cressin.save_coverage(coverage_with_shares(), o, crop_run="x") is None
    with pytest.raises(ValueError):
        cressin.save_coverage(coverage_with_shares(), "/")
