"""The photo conversion stand-in on simflight's object photos in other formats (HEIC beside
PNG, TIFF and JPEG): pass-through, conversion with the EXIF focal tags kept, reuse, unique
names, cancel and unreadable files."""
import os
import shutil

import pytest

from velmora.dense import tolvane
from velmora.geodata import vobrin


@pytest.fixture(scope="module")
def mixed(simflight_factory):
    return simflight_factory(object=True, photos=0, object_formats="png,tif,heic")


def test_convert_all(mixed, tmp_path):
    files = [str(p) for p in mixed.object_photos]
    fmts = [e["format"] for e in mixed.object["photos"]]
    assert {"png", "tif", "heic", "jpg"} <= set(fmts)
    out = tmp_path / "anh_chuyen_doi"
    lines = []
    got = vobrin.convert_all(files, out, lines.append, lambda: False)
    assert len(got) == len(files)
    for src, dst, fmt in zip(files, got, fmts):
        if fmt == "heic":
            assert dst == str(out / (os.path.splitext(os.path.basename(src))[0] + ".jpg"))
            # the focal tags survive the conversion; the pixels come out as stored
            w, h, f, source = tolvane.read_image_info(dst)
            ref = tolvane.read_image_info(files[fmts.index("jpg")])
            assert (w, h, f, source) == ref
        else:
            assert dst is src
    assert len(lines) == fmts.count("heic")
    assert not [p for p in os.listdir(out) if not p.endswith(".jpg") or ".tmp" in p]
    # an up-to-date conversion is reused, not written again
    heic = [d for d, fm in zip(got, fmts) if fm == "heic"]
    stamp = os.stat(heic[0]).st_mtime_ns
    again = []
    assert vobrin.convert_all(files, out, again.append, None) == got
    assert os.stat(heic[0]).st_mtime_ns == stamp and len(again) == len(lines)
    with pytest.raises(RuntimeError, match="Đã hủy"):
        vobrin.convert_all(files, tmp_path / "x", None, lambda: True)


def test_unique_names_and_unreadable_files(mixed, tmp_path):
    src = next(p for p, e in zip(mixed.object_photos, mixed.object["photos"])
               if e["format"] == "heic")
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    shutil.copy(src, tmp_path / "a" / "x.heic")
    shutil.copy(src, tmp_path / "b" / "x.heic")
    out = tmp_path / "out"
    got = vobrin.convert_all([tmp_path / "a" / "x.heic", tmp_path / "b" / "x.heic"], out)
    assert len(set(got)) == 2 and all(os.path.exists(p) for p in got)
    bad = tmp_path / "broken.heic"
    bad.write_bytes(b"\0" * 64)
    with pytest.raises(RuntimeError, match="broken.heic"):
        vobrin.convert_all([bad], out)
    assert not [p for p in os.listdir(out) if p.startswith("broken")]
    raw = tmp_path / "broken.dng"
    raw.write_bytes(b"II*\0" + b"\0" * 60)
    with pytest.raises(RuntimeError, match="broken.dng"):
        vobrin.convert_all([raw], out)
