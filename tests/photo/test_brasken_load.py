"""brasken's module load: constants, environment rules, priority, listing, seam grid."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import velmora.photo.brasken as brasken


UNSET = object()


def run_fresh(code, env=None, cpu_count=UNSET):
    """Runs `code` in a new interpreter (an extension module loads once per process)."""
    prelude = ""
    if cpu_count is not UNSET:
        prelude = f"import os\nos.cpu_count = lambda: {cpu_count!r}\n"
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          env=full_env, capture_output=True, text=True, cwd="/")


LOAD = """
import json, velmora.photo.brasken as b
print(json.dumps([b.TILE_WORKERS, b.COLOR_BALANCE, b.MULTIBAND]))
"""


@pytest.mark.parametrize("env, cpus, want", [
    ({}, 16, [4, True, True]),
    ({}, 2, [1, True, True]),
    ({}, None, [1, True, True]),
    ({"VELMORA_TILE_WORKERS": "0"}, 16, [4, True, True]),
    ({"VELMORA_TILE_WORKERS": "3"}, 16, [3, True, True]),
    ({"VELMORA_TILE_WORKERS": " 6 "}, 2, [6, True, True]),
    ({"VELMORA_TILE_WORKERS": "-2"}, 8, [-2, True, True]),
    ({"VELMORA_COLORBAL": "0", "VELMORA_MULTIBAND": "0"}, 8, [4, False, False]),
    ({"VELMORA_COLORBAL": "false", "VELMORA_MULTIBAND": "00"}, 8, [4, True, True]),
    ({"VELMORA_COLORBAL": "", "VELMORA_MULTIBAND": "1"}, 8, [4, True, True]),
])
def test_environment_settings(env, cpus, want):
    r = run_fresh(LOAD, env, cpus)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == want


@pytest.mark.parametrize("value", ["", "two", "1.5", "0x10", "it's", "\udcff"])
def test_bad_tile_workers_fails_the_load(value):
    # The interpreter's own int() error, text for text.
    r = run_fresh(LOAD, {"VELMORA_TILE_WORKERS": value})
    assert r.returncode != 0
    with pytest.raises(ValueError) as want:
        int(value)
    assert r.stderr.strip().splitlines()[-1] == f"ValueError: {want.value}"


def test_tile_workers_beyond_64_bits_fails_the_load():
    r = run_fresh(LOAD, {"VELMORA_TILE_WORKERS": "9" * 20})
    assert r.returncode != 0
    assert r.stderr.strip().splitlines()[-1] == "OverflowError: Python int too large to convert to C long"


def test_constants_have_their_kinds():
    assert brasken.FEATURE_SIDE == 1600 and type(brasken.FEATURE_SIDE) is int
    assert type(brasken.NEG) is float and brasken.NEG == -1e9
    assert type(brasken.SEAM_BUDGET_BYTES) is int and brasken.SEAM_BUDGET_BYTES == 419430400
    assert brasken.DEV_STAGES == ["Đọc GPS", "Tìm điểm đặc trưng", "Khớp và hiệu chỉnh",
                                  "Ghép ảnh", "Hoàn tất"]
    # the run facts start empty at load (other tests in this process may have run the mosaic)
    r = run_fresh("import velmora.photo.brasken as b; print(b.INFO == {} and b._MAPS == {})")
    assert r.returncode == 0 and r.stdout.split() == ["True"], r.stderr
    assert type(brasken.INFO) is dict and type(brasken._MAPS) is dict
    assert brasken.cressin.__name__ == "velmora.photo.cressin"


def test_cancelled_and_meta_are_plain_classes():
    c = brasken.Cancelled
    assert c.__bases__ == (Exception,) and c.__doc__ is None
    assert str(c()) == ""
    m = brasken.Meta()
    m.anything = 1
    assert brasken.Meta.__bases__ == (object,) and brasken.Meta.__doc__ is None
    # a plain, non-reentrant lock
    lock = brasken._MAPS_LOCK
    assert lock.acquire() and not lock.acquire(blocking=False)
    lock.release()


@pytest.mark.parametrize("start, want", [(0, 5), (2, 5), (7, 7)])
def test_lower_priority(start, want):
    r = run_fresh(f"""
        import os
        os.nice({start})
        import velmora.photo.brasken as b
        print(b.lower_priority(), os.nice(0))
    """)
    assert r.returncode == 0, r.stderr
    # the child starts at this process's niceness, which a mosaic run here may have raised
    base = os.nice(0)
    assert r.stdout.split() == ["None", str(max(want, base + start))]


def test_list_images(tmp_path):
    names = ["IMG_1.JPG", "IMG_2.Jpeg", "a.b.jpg", "IMG_3.jpe", "IMG_4.tif", "notes.txt",
             ".jpg", "DJI_0100.JPG", "DJI_0010.JPG", "IMG_10.jpg", "IMG_9.jpg", "Z.jpg", "a.jpg"]
    for n in names:
        (tmp_path / n).write_bytes(b"x")
    (tmp_path / "x.jpg").mkdir()
    (tmp_path / "x.jpg" / "inner.jpg").write_bytes(b"x")
    (tmp_path / "link.jpg").symlink_to(tmp_path / "a.jpg")
    got = brasken.list_images(tmp_path)
    want = sorted(["IMG_1.JPG", "IMG_2.Jpeg", "a.b.jpg", "DJI_0100.JPG", "DJI_0010.JPG",
                   "IMG_10.jpg", "IMG_9.jpg", "Z.jpg", "a.jpg", "link.jpg"])
    assert got == [str(tmp_path / n) for n in want]
    assert got.index(str(tmp_path / "DJI_0010.JPG")) < got.index(str(tmp_path / "DJI_0100.JPG"))
    assert got.index(str(tmp_path / "IMG_10.jpg")) < got.index(str(tmp_path / "IMG_9.jpg"))
    assert brasken.list_images(str(tmp_path / "x.jpg")) == [str(tmp_path / "x.jpg" / "inner.jpg")]


def test_list_images_errors(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    assert brasken.list_images(empty) == []
    with pytest.raises(FileNotFoundError):
        brasken.list_images(tmp_path / "missing")
    (tmp_path / "f.jpg").write_bytes(b"x")
    with pytest.raises(NotADirectoryError):
        brasken.list_images(tmp_path / "f.jpg")


@pytest.mark.parametrize("args, want", [
    ((100.0, 200, 0.05, 20000, 15000), 8),
    ((100.0, 1000, 0.05, 20000, 15000), 11),
    ((10.0, 50, 0.5, 3000, 2000), 2),
    ((100.0, 200, 0.05, 50000, 9000), 13),
    ((120.0, 10000, 0.03, 60000, 60000), 63),
    ((100.0, 0, 0.05, 20000, 15000), brasken.seam_factor(100.0, 1, 0.05, 20000, 15000)),
])
def test_seam_factor(args, want):
    got = brasken.seam_factor(*args)
    assert got == want and type(got) is int


def test_seam_factor_reads_constants_at_call_time():
    old = brasken.SEAM_MAX_GRID
    try:
        brasken.SEAM_MAX_GRID = 1000
        assert brasken.seam_factor(foot_m=10.0, n_img=50, res=0.5, W=3000, H=2000) == 3
    finally:
        brasken.SEAM_MAX_GRID = old
    with pytest.raises(ZeroDivisionError):
        brasken.seam_factor(100.0, 10, 0.0, 100, 100)
