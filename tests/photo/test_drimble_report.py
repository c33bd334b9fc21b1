"""Summary lines and the JSON, CSV and HTML report files."""
import csv
import io
import json
import math

import pytest

from velmora.photo import drimble


def _report(**over):
    rep = {
        "crs": "utm", "how": "tinh tien + xoay yaw + ty le", "scale": 1.0, "yaw_deg": -0.0004,
        "shift": [0.1234, -2.5, 0.0], "n_drimble": 3,
        "drimble": {"n": 3, "E": 0.0123, "N": 0.02, "H": 0.0235, "Z": 0.05, "T": 0.055},
        "check": None,
        "rows": [
            {"name": "A&B<1>", "kind": "drimble", "n_img": 4, "dE": 0.0, "dN": -0.0004, "dZ": 0.012, "dH": 0.0004,
             "d3": 0.012, "px": 0.456, "note": "", "per": [["IMG_1.JPG", 0.5]], "loo_h": 0.02, "loo_z": 0.01},
            {"name": "=HYPERLINK(\"http://x\")", "kind": "check", "n_img": 0, "note": "-chua, danh dau"},
            {"name": "P'3", "kind": "drimble", "n_img": 2, "dE": math.nan, "dN": 1.0, "dZ": 1.0, "dH": 1.0,
             "d3": 1.0, "px": 1.0},
        ],
        "warnings": ["Khong co diem kiem tra: <x>"],
        "loo": {"n": 3, "H_med": 0.0123, "H_max": 0.05, "worst": "A&B<1>"},
    }
    rep.update(over)
    return rep


def test_summary_lines():
    lines = drimble.summary_text(_report())
    assert lines == [
        "Hệ tọa độ DRIMBLE: utm; phép khớp: tinh tien + xoay yaw + ty le; 3 DRIMBLE",
        "Mô hình lệch so với DRIMBLE: dịch (+0.12, -2.50, +0.00) m, yaw -0.000°, tỷ lệ 1.00000",
        "DRIMBLE (sai số dư sau khớp): n=3  RMSE ngang 2.4 cm (E 1.2, N 2.0), cao 5.0 cm, 3D 5.5 cm",
        "Bỏ-một-điểm-rồi-chấm (DRIMBLE): n=3, trung vị 1.2 cm, lớn nhất 5.0 cm (A&B<1>) — số đo gần hơn sai số dư "
        "vì điểm không tham gia khớp",
        "Cảnh báo: Khong co diem kiem tra: <x>",
    ]
    short = drimble.summary_text(_report(loo={}, warnings=[], drimble={}, check=_report()["drimble"]))
    assert short[-1].startswith("Điểm kiểm tra (độc lập): n=3") and len(short) == 3
    with pytest.raises(KeyError):
        drimble.summary_text({"crs": "utm"})


def test_write_report_files(tmp_path):
    rep = _report()
    html = drimble.write_report(rep, tmp_path / "out" / "a" / "bao_cao.old")
    assert str(html) == str(tmp_path / "out" / "a" / "bao_cao.html")
    folder = tmp_path / "out" / "a"
    assert sorted(p.name for p in folder.iterdir()) == ["bao_cao.csv", "bao_cao.html", "bao_cao.json"]
    js = (folder / "bao_cao.json").read_text(encoding="utf-8")
    assert js == json.dumps(rep, indent=1, ensure_ascii=False) and "NaN" in js
    raw = (folder / "bao_cao.csv").read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf") and raw.count(b"\r\n") == 4
    rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
    assert rows[0] == ["Điểm", "Loại", "Số ảnh", "dE (m)", "dN (m)", "dZ (m)", "Ngang (m)", "3D (m)",
                       "Chiếu lại (px)", "Ghi chú"]
    assert rows[1] == ["A&B<1>", "DRIMBLE", "4", "0.000", "-0.000", "0.012", "0.000", "0.012", "0.46", ""]
    # text a spreadsheet would run as a formula is neutralised; numbers are left alone
    assert rows[2] == ["'=HYPERLINK(\"http://x\")", "Kiểm tra", "0", "", "", "", "", "", "", "'-chua, danh dau"]
    assert rows[3][:4] == ["P'3", "DRIMBLE", "2", "nan"]
    page = html.read_text(encoding="utf-8")
    assert "\n" not in page and page.startswith("<!doctype html><meta charset='utf-8'><title>Báo cáo DRIMBLE</title>")
    assert "<li>Cảnh báo: Khong co diem kiem tra: &lt;x&gt;</li>" in page
    assert ("<tr><td>A&amp;B&lt;1&gt;</td><td>DRIMBLE</td><td>4</td><td>+0.000</td><td>-0.000</td><td>+0.012</td>"
            "<td>0.000</td><td>0.012</td><td>0.46</td><td></td></tr>") in page
    assert "<td>=HYPERLINK(&quot;http://x&quot;)</td><td>Kiểm tra</td><td>0</td><td colspan=6></td>" in page
    assert "<td>P&#x27;3</td>" in page
    assert page.endswith("phản ánh sai số thật.</small></p>")


def test_write_report_names_and_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert str(drimble.write_report(_report(rows=[]), "ket_qua.html")) == "ket_qua.html"
    assert (tmp_path / "ket_qua.csv").read_bytes().count(b"\r\n") == 1
    with pytest.raises(ValueError):
        drimble.write_report(_report(), ".")
    with pytest.raises(TypeError):
        drimble.write_report(_report(crs=object()), "x")
