"""The engine's base utilities held against numpy and the interpreter itself."""
import io
import math
import random
import struct
import zipfile

import numpy as np
import pytest

from velmora.core import _base as b


def sample_arrays():
    rng = np.random.default_rng(5)
    return {
        "f8": rng.normal(size=(3, 4)),
        "f4": rng.normal(size=7).astype(np.float32),
        "i1": np.array([-128, 0, 127], np.int8),
        "i2": np.array([-32768, 32767], np.int16),
        "i4": rng.integers(-2**31, 2**31 - 1, size=(2, 2, 2), dtype=np.int32),
        "i8": np.array([-2**63, 2**63 - 1], np.int64),
        "u1": np.arange(256, dtype=np.uint8).reshape(16, 16),
        "u2": np.array([65535], np.uint16),
        "u4": np.array([2**32 - 1], np.uint32),
        "u8": np.array([2**64 - 1, 0], np.uint64),
        "b1": np.array([[True, False], [False, True]]),
        "scalar": np.float64(-0.0),
        "empty": np.zeros((0, 3), np.float32),
        "names": np.array(["IMG_0001.JPG", "ảnh ở Huế", ""]),
        "fortran": np.asfortranarray(np.arange(24, dtype=np.int64).reshape(2, 3, 4)),
        "nonfinite": np.array([np.nan, np.inf, -np.inf, 5e-324]),
        "thư mục/khóa": np.arange(3),
    }


def assert_same(got, want):
    assert list(got) == list(want)
    for k in want:
        w = np.asarray(want[k])
        assert got[k].dtype == w.dtype, k
        assert got[k].shape == w.shape, k
        assert np.array_equal(got[k], w, equal_nan=w.dtype.kind == "f"), k


@pytest.mark.parametrize("force_zip64", [False, True])
def test_npz_written_by_engine_loads_in_numpy(tmp_path, force_zip64):
    arrays = sample_arrays()
    path = tmp_path / "a.npz"
    b.write_npz(str(path), arrays, force_zip64)
    with np.load(path, allow_pickle=False) as z:
        assert_same({k: z[k] for k in z.files}, arrays)
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        assert all(i.compress_type == zipfile.ZIP_STORED for i in zf.infolist())
    assert [p.name for p in tmp_path.iterdir()] == ["a.npz"]
    b.write_npz(str(path), {}, force_zip64)
    with np.load(path) as z:
        assert z.files == []
    assert b.read_npz(str(path)) == {}


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
def test_npz_written_by_numpy_reads_in_engine(tmp_path, save):
    arrays = sample_arrays()
    path = tmp_path / "n.npz"
    save(path, **arrays)
    got = b.read_npz(str(path))
    assert_same(got, arrays)
    assert got["fortran"].flags.c_contiguous and got["fortran"].flags.writeable


def test_npy_header_versions_in_a_zip(tmp_path):
    arrays = {"v1": np.arange(5.0), "v2": np.array(["x", "yz"]), "v3": np.eye(3, dtype=np.float32)}
    path = tmp_path / "v.npz"
    with zipfile.ZipFile(path, "w") as zf:
        for (key, arr), version in zip(arrays.items(), [(1, 0), (2, 0), (3, 0)]):
            buf = io.BytesIO()
            np.lib.format.write_array(buf, arr, version=version, allow_pickle=False)
            zf.writestr(key + ".npy", buf.getvalue())
    assert_same(b.read_npz(str(path)), arrays)


def test_many_members_need_zip64(tmp_path):
    arrays = {f"m{i}": np.array([i], np.int32) for i in range(70000)}
    path = tmp_path / "many.npz"
    b.write_npz(str(path), arrays)
    with np.load(path) as z:
        assert len(z.files) == 70000
        assert z["m69999"][0] == 69999 and z["m0"][0] == 0
    got = b.read_npz(str(path))
    assert list(got) == list(arrays)


def test_object_arrays_are_refused(tmp_path):
    path = tmp_path / "obj.npz"
    np.savez(path, ok=np.arange(2), obj=np.array([{"a": 1}, None], dtype=object))
    with pytest.raises(ValueError, match="allow_pickle=False"):
        b.read_npz(str(path))
    with pytest.raises(ValueError):
        b.write_npz(str(tmp_path / "out.npz"), {"obj": np.array([1, "x"], dtype=object)})
    assert not (tmp_path / "out.npz").exists()


def test_bad_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        b.read_npz(str(tmp_path / "missing.npz"))
    (tmp_path / "junk.npz").write_bytes(b"PK\x03\x04 not really")
    with pytest.raises(ValueError):
        b.read_npz(str(tmp_path / "junk.npz"))
    with zipfile.ZipFile(tmp_path / "foreign.npz", "w") as zf:
        zf.writestr("readme.txt", "hello")
    with pytest.raises(ValueError):
        b.read_npz(str(tmp_path / "foreign.npz"))
    np.savez(tmp_path / "be.npz", x=np.arange(3, dtype=">f8"))
    with pytest.raises(ValueError):
        b.read_npz(str(tmp_path / "be.npz"))


def test_write_replaces_target(tmp_path):
    path = tmp_path / "t.npz"
    b.write_npz(str(path), {"a": np.arange(3)})
    b.write_npz(str(path), {"b": np.ones(2)})
    with np.load(path) as z:
        assert z.files == ["b"]
    with pytest.raises(OSError):
        b.write_npz(str(tmp_path / "nodir" / "t.npz"), {"a": np.arange(3)})


# ---------------------------------------------------------------- formatting

TRICKY = [0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 2.675, 1e16, 1e15, 9999999999999998.0,
          1e-5, 1e-4, 0.1 + 0.2, 1 / 3, 123456789012345.0, 1234567890123456.0, 1e22, 1e-7,
          5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, math.inf, -math.inf, math.nan,
          -1234567.891, 9876543210.5, 1234.5, 0.999999, 9.9999995, 99.5, 100.0, -0.001, 0.05]
FORMATS = ["", ".1f", "+.2f", ".3g", "g", ",", ",.0f", ">5.1f", "5.1f", "d", "+d", ".2%", "e",
         ".0f", ".2f", ".17g", "G", "E", "F", "%", "#.3g", "#.0f", "010.2f", "012,.1f",
         "^12.3f", "*<12g", "=+12.3e", " .2f", "z.1f", "_.2f", "20,", ".3", "#", "015,",
         "-^+15,.2f", ".30f", "n", "<08", "0>10.1f", ".2fx", ".f", "x", "c"]
INTS = [0, 1, -1, 42, -42, 255, 1000, 123456789, -9876543210, 2**53 + 1, 2**63 - 1, -2**63]


def random_floats(n, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        k = rnd.random()
        if k < 0.4:
            out.append(struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0])
        elif k < 0.7:
            out.append(rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-25, 25))
        else:
            out.append(rnd.randint(-10**7, 10**7) / rnd.choice([1, 2, 8, 10, 100, 1000]))
    return out


def python_or_error(fn):
    try:
        return fn()
    except (ValueError, OverflowError) as e:
        return (type(e), str(e))


def engine_or_error(fn):
    try:
        return fn()
    except (ValueError, OverflowError) as e:
        return (type(e), str(e))


def test_repr_matches_python():
    for x in TRICKY + random_floats(3000, 11):
        assert b.py_repr(x) == repr(x), x


def test_float_format_matches_python():
    for x in TRICKY + random_floats(300, 12):
        for fmt in FORMATS:
            want = python_or_error(lambda: format(x, fmt))
            assert engine_or_error(lambda: b.py_format(x, fmt)) == want, (x, fmt)


def test_int_format_matches_python():
    formats = FORMATS + ["x", "#X", "#010x", "_b", "#o", "_", "=+8d", ".1%", "z", ".2d"]
    for x in INTS:
        for fmt in formats:
            want = python_or_error(lambda: format(x, fmt))
            assert engine_or_error(lambda: b.py_format(x, fmt)) == want, (x, fmt)


def test_round_matches_python():
    for x in TRICKY + random_floats(500, 13):
        if math.isfinite(x) and abs(x) < 2.0**63:
            assert engine_or_error(lambda: b.round_half_even(x)) == round(x), x
        for nd in (0, 1, 2, 3, -1, -2, 7, 300, 324, -308, -309):
            want = python_or_error(lambda: round(x, nd))
            got = engine_or_error(lambda: b.round_half_even(x, nd))
            if isinstance(want, float) and math.isnan(want):
                assert math.isnan(got)
            else:
                assert repr(got) == repr(want), (x, nd)
    with pytest.raises(ValueError):
        b.round_half_even(math.nan)
    with pytest.raises(OverflowError):
        b.round_half_even(math.inf)


# ---------------------------------------------------------------- statistics

def stat_samples():
    rng = np.random.default_rng(3)
    yield np.array([1.0])
    yield np.array([2.0, 1.0])
    yield np.array([1.0, np.inf])
    yield np.array([-np.inf, np.inf, 0.0])
    yield np.array([3.0, np.nan, 1.0])
    yield rng.normal(size=1001)
    yield rng.normal(size=1000) * 1e300
    yield rng.integers(0, 5, size=64).astype(float)  # many ties
    yield rng.exponential(size=37)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_median_and_percentile_match_numpy(dtype):
    qs = [0, 0.5, 2.5, 10, 25, 33.3, 50, 66.6, 75, 90, 97.5, 99.99, 100]
    with np.errstate(all="ignore"):
        for v in stat_samples():
            v = v.astype(dtype)
            want = float(np.median(v))
            got = b.median(v)
            assert got == want or (math.isnan(got) and math.isnan(want)), v
            for q in qs:
                want = float(np.percentile(v, q))
                got = b.percentile(v, q)
                assert got == want or (math.isnan(got) and math.isnan(want)), (v, q)
            want_list = np.percentile(v, qs).tolist()
            got_list = b.percentile(v, qs)
            assert np.array_equal(got_list, want_list, equal_nan=True)


def test_percentile_errors_like_numpy():
    v = np.arange(3.0)
    for q in (-1.0, 100.5, math.nan):
        with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
            b.percentile(v, q)
    with pytest.raises(IndexError):
        b.percentile(np.zeros(0), 50.0)
    assert math.isnan(b.median(np.zeros(0)))
