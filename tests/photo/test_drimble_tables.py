"""Control-point tables, image-mark tables and the ODM ground-control list."""
import math

import pytest

from velmora.photo import drimble


def _write(tmp_path, data, name="t.csv"):
    p = tmp_path / name
    p.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    return p


# (file bytes, expected points as (name, x, y, z or None for NaN, kind))
READ_CASES = [
    ("bom", b"\xef\xbb\xbfname,x,y,z\nP1,1,2,3\n", [("P1", 1.0, 2.0, 3.0, "drimble")]),
    ("invalid utf-8 name", b"P\xff1,1,2,3\n", [("P\ufffd1", 1.0, 2.0, 3.0, "drimble")]),
    ("comments and note", "# c\n\n   \n  # x\nP1,1,2,3 # note\n", [("P1", 1.0, 2.0, None, "drimble")]),
    ("three fields skipped, empty z", "P1,1,2\nP2,1,2,\n", [("P2", 1.0, 2.0, None, "drimble")]),
    ("semicolon, decimal comma", "name;x;y;z\nP1;105,5;21,25;3\n", [("P1", 105.5, 21.25, 3.0, "drimble")]),
    ("delimiter tie -> comma", "P1;105,55;21,33;10,5\n", []),
    ("tab with decimal commas", "P1\t1,5\t2,5\t3,5\n", []),
    ("spaces only", "P1 105.5 21.3 10\n", []),
    ("nan x accepted, thousands dropped", "A,nan,2,3\nB,\"1,234.5\",2,3\n", [("A", math.nan, 2.0, 3.0, "drimble")]),
    ("kinds", "A,1,2,3, KT \nB,1,2,3,CheckPoint\nC,1,2,3,KIỂM TRA\nD,1,2,3,\nE,1,2,3,ck\n"
              "F,1,2,3,kie\u0302\u0309m tra\n",
     [("A", 1, 2, 3, "check"), ("B", 1, 2, 3, "check"), ("C", 1, 2, 3, "check"),
      ("D", 1, 2, 3, "drimble"), ("E", 1, 2, 3, "drimble"), ("F", 1, 2, 3, "drimble")]),
    ("quoted field runs on", 'P1,"1\n.5",2,3\n', [("P1", 1.5, 2.0, 3.0, "drimble")]),
    ("numeric header is a point", "name,1,2,z\n", [("name", 1.0, 2.0, None, "drimble")]),
]


@pytest.mark.parametrize("data,want", [c[1:] for c in READ_CASES], ids=[c[0] for c in READ_CASES])
def test_read_drimble_cases(tmp_path, data, want):
    got = drimble.read_drimble(_write(tmp_path, data))
    assert [list(p) for p in got] == [["name", "x", "y", "z", "kind"]] * len(got)
    assert len(got) == len(want)
    for p, (name, x, y, z, kind) in zip(got, want):
        assert p["name"] == name and p["kind"] == kind
        for key, v in (("x", x), ("y", y), ("z", z)):
            if v is None or (isinstance(v, float) and math.isnan(v)):
                assert math.isnan(p[key])
            else:
                assert p[key] == v


@pytest.mark.parametrize("data", ["P1,1,2,3\nP1 ,4,5,6\n", "P1,1,2,3\nP1,4,5,6,check\n"])
def test_duplicate_names_raise_after_reading(tmp_path, data):
    with pytest.raises(ValueError, match=r"^Ten diem DRIMBLE bi trung nhau\.$"):
        drimble.read_drimble(_write(tmp_path, data))


def test_case_differing_names_do_not_collide(tmp_path):
    assert len(drimble.read_drimble(_write(tmp_path, "p1,1,2,3\nP1,1,2,3\n"))) == 2


def test_lines_rows_and_num_helpers(tmp_path):
    p = _write(tmp_path, "\ufeffa;b\r\n# x\n\x0bc,\"d,e\"\u2028 f ")
    assert drimble._lines(p) == ["a;b", "c,\"d,e\"", " f "]
    assert drimble._rows(p) == [["a", "b"], ['c,"d,e"'], [" f "]]
    assert [drimble._num(s) for s in (" 1,5 ", "0x10", "1e400", "abc", 7)] == [1.5, None, math.inf, None, 7.0]
    assert math.isnan(drimble._num("NaN"))


def test_read_marks_and_missing_file(tmp_path):
    p = _write(tmp_path, "image,drimble,px,py\n f/IMG_1.JPG , G1 ,10,20.5\nIMG_2.JPG,G1,x,1\n")
    assert drimble.read_marks(p) == [("f/IMG_1.JPG", "G1", 10.0, 20.5)]
    with pytest.raises(FileNotFoundError):
        drimble.read_marks(tmp_path / "missing.csv")
    with pytest.raises(IsADirectoryError):
        drimble.read_drimble(tmp_path)


SNIFF_CASES = [
    ("", "drimble"),
    ("# only\n", "drimble"),
    ("epsg:32648\nfoo\n", "odm"),
    ("+proj=utm +zone=48\n", "odm"),
    ("WGS84 UTM 48N\n", "odm"),
    ("a.jpg,G,1,2\nb.JPG,G,1,2\nc.png,G,1,2\nd.tif,G,1,2\nP,1,2,3\n", "marks"),
    ("a.jpg,G,1,2\nb.JPG,G,1,2\nc.png,G,1,2\nP,1,2,3\n", "drimble"),
    ("a,G,1,2\nb,G,1,2\n", "drimble"),
    ("P1,105.8,21.0,12\n", "drimble"),
]


@pytest.mark.parametrize("data,want", SNIFF_CASES)
def test_sniff(tmp_path, data, want):
    assert drimble.sniff(_write(tmp_path, data)) == want


def test_write_and_read_back(tmp_path):
    pts = [{"name": "A,1", "x": 12.0, "y": 1e-05, "z": math.nan, "kind": "check"},
           {"name": 'q"t', "x": 587000.125, "y": 1e16, "z": -3, "kind": "drimble"}]
    p = tmp_path / "g.csv"
    drimble.write_drimble(p, pts)
    raw = p.read_bytes()
    assert raw == b'name,x,y,z,type\r\n"A,1",12.0,1e-05,nan,check\r\n"q""t",587000.125,1e+16,-3.0,drimble\r\n'
    back = drimble.read_drimble(p)
    assert [b["name"] for b in back] == ["A,1", 'q"t'] and back[1]["y"] == 1e16 and math.isnan(back[0]["z"])
    m = tmp_path / "m.csv"
    drimble.write_marks(m, [("IMG_1.JPG", "A", 511.5, 0.125, "extra"), ["x.jpg", "B", math.nan, 2]])
    assert m.read_bytes() == b"image,drimble,px,py\r\nIMG_1.JPG,A,511.50,0.12\r\nx.jpg,B,nan,2.00\r\n"
    with pytest.raises(KeyError):
        drimble.write_drimble(tmp_path / "bad.csv", [{"name": "A", "x": 1, "y": 2, "z": 3}])
    with pytest.raises(ValueError):
        drimble.write_marks(tmp_path / "bad.csv", [("a", "b", "1.5", 2)])
    with pytest.raises(FileNotFoundError):
        drimble.write_marks(tmp_path / "no" / "m.csv", [])
    assert sorted(x.name for x in tmp_path.iterdir()) == ["g.csv", "m.csv"]


ODM = """EPSG:32648
# comment
587000.0\t2322000.0\t10.0\t100\t200\tD:\\flight\\IMG_1.JPG\tA
587000.0\t2322000.0\t10.0\t110\t210\tsub/IMG_2.JPG\tB
587000,5 2322000 - 1 2 IMG_3.JPG
587000.5 2322000 - 3 4 IMG_4.JPG
1 2 3 4 5
1 2 3 x 5 IMG_5.JPG
587100 2322100 10 5 6 IMG_5.JPG C extra fields
"""


def test_odm_list_points_marks_and_label(tmp_path):
    pts, marks, spec = drimble.read_odm_list(_write(tmp_path, ODM, "gcp_list.txt"))
    assert spec == "epsg:32648"
    assert [(p["name"], p["x"], p["kind"]) for p in pts] == [("A", 587000.0, "drimble"), ("2", 587000.5, "drimble"),
                                                             ("C", 587100.0, "drimble")]
    assert math.isnan(pts[1]["z"])
    assert marks == [("IMG_1.JPG", "A", 100.0, 200.0), ("IMG_2.JPG", "A", 110.0, 210.0),
                     ("IMG_3.JPG", "2", 1.0, 2.0), ("IMG_4.JPG", "2", 3.0, 4.0), ("IMG_5.JPG", "C", 5.0, 6.0)]


def test_odm_name_clash_renumbers_and_marks_follow_their_lines(tmp_path):
    # two points named "A" (heights 0.01 apart) and an unnamed point that would be "2"
    data = "WGS84 UTM 49N\n1 2 10.00 1 1 a.jpg A\n1 2 10.01 2 2 b.jpg A\n5 6 7 3 3 c.jpg 2\n1 2 10.00 4 4 d.jpg\n"
    pts, marks, spec = drimble.read_odm_list(_write(tmp_path, data))
    assert spec == "epsg:32649"
    assert [p["name"] for p in pts] == ["1", "2", "3"]
    assert [m[1] for m in marks] == ["1", "2", "3", "1"]


@pytest.mark.parametrize("header,want", [("epsg:4326", "wgs84"), ("EPSG: 32648", "epsg:32648"), ("EPSG:", "epsg:"),
                                         ("WGS84 UTM", "utm"), ("+PROJ=utm +zone=48  +datum=WGS84",
                                                                "+PROJ=utm +zone=48  +datum=WGS84"),
                                         ("WGS84", None), ("1 2 3 4 5 a.jpg", None)])
def test_odm_header_labels(tmp_path, header, want):
    assert drimble.read_odm_list(_write(tmp_path, header + "\n"))[2] == want


def test_odm_without_lines_is_an_index_error(tmp_path):
    with pytest.raises(IndexError):
        drimble.read_odm_list(_write(tmp_path, "# nothing\n"))
