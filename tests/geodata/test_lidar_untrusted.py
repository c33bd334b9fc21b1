"""Compressed files whose fields lie: every one gives LasError naming the file, fast and
within a bounded memory, never a crash of the interpreter."""
import json
import resource
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import lasfix
from velmora.geodata import lidar

REGRESSIONS = Path(__file__).resolve().parent.parent / "data" / "fuzz-regressions"


def _laz(tmp_path, name, fmt, version, n, extra_vlrs=()):
    laspy = pytest.importorskip("laspy")
    if not laspy.LazBackend.detect_available():
        pytest.skip("no LAZ backend")
    pts = lasfix.points(fmt, n, seed=5, rgb_max=255)
    src, _ = lasfix.write_las(tmp_path / f"{name}.las", fmt=fmt, version=version, pts=pts, vlrs=list(extra_vlrs))
    out = tmp_path / f"{name}.laz"
    laspy.read(str(src)).write(str(out), laz_backend=laspy.LazBackend.Lazrs)
    return src, out


def _layout(data):
    """Offsets of a LAZ file: point data, the LASzip record's payload, first chunk."""
    hsize, offset, nvlr = struct.unpack_from("<H", data, 94)[0], *struct.unpack_from("<II", data, 96)
    pos, laszip = hsize, None
    for _ in range(nvlr):
        rid, length = struct.unpack_from("<HH", data, pos + 18)
        if data[pos + 2:pos + 16] == b"laszip encoded" and rid == 22204:
            laszip = pos + 54
        pos += 54 + length
    return offset, laszip


def _edit(data, at, raw):
    d = bytearray(data)
    d[at:at + len(raw)] = raw
    return bytes(d)


def _cases(layered, pointwise):
    """(name, file bytes, text the message holds) for each lie the decoder would trust."""
    d = layered.read_bytes()
    offset, lz = _layout(d)
    rec = struct.unpack_from("<H", d, 105)[0]
    first_layer = offset + 8 + rec + 4
    table = struct.unpack_from("<q", d, offset)[0]
    p = pointwise.read_bytes()
    p_offset, p_lz = _layout(p)
    return [
        # a layer size of 4 GB: the decoder allocated it and aborted the interpreter
        ("layer size", _edit(d, first_layer + 3, b"\xff"), "cac lop cua khoi 0"),
        ("chunk point count", _edit(d, offset + 8 + rec + 3, b"\x7f"), "khoi 0 ghi"),
        ("no LASzip record", _edit(d, lz - 52, b"Laszip"), "khong co VLR LasZip"),
        ("LASzip record id byte above 127", _edit(d, lz - 50, b"\xe9"), "khong co VLR LasZip"),
        ("no items", _edit(d, lz + 32, b"\0\0"), "khong co muc"),
        ("item count beyond the record", _edit(d, lz + 32, b"\x09\0"), "ghi 9 muc"),
        ("item size", _edit(d, lz + 36, b"\x1f\0"), "kieu 10 dai 31 byte"),
        ("zero chunk size", _edit(d, lz + 12, b"\0\0\0\0"), "bang 0"),
        ("chunk table beyond the end", _edit(d, offset, struct.pack("<q", len(d) + 100)), "nam ngoai tep"),
        ("chunk count", _edit(d, table + 4, struct.pack("<I", 0xFFFFFFF0)), "bang khoi ghi"),
        ("point count beyond the chunks", _edit(d, 247, struct.pack("<Q", 2**40)), "khong du cho"),
        ("point-wise records cut", p[:p_offset + 60] + p[-8:], "hong"),
        ("point-wise item sizes", _edit(p, p_lz + 36, b"\x15\0"), "kieu 6 dai 21 byte"),
        # the compression bit on a plain file: numpy's buffer error before
        ("plain file with the compression bit", None, "khong co VLR LasZip"),
    ]


_PROBE = r"""
import json, sys, time
from velmora.geodata import lidar
out = []
for path in sys.argv[1:]:
    t0 = time.time()
    try:
        s = lidar.survey(path, progress=lambda m: None)
        res = ["ok", ""]
    except lidar.LasError as e:
        res = ["LasError", str(e)]
    except BaseException as e:
        res = [type(e).__name__, str(e)]
    out.append(res + [time.time() - t0])
    print(json.dumps(out[-1]), flush=True)
"""


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, 4_000_000_000))


def test_lying_laz_fields_give_las_error_fast_within_bounded_memory(tmp_path):
    _, layered = _laz(tmp_path, "a", 7, (1, 4), 3000)
    _, pointwise = _laz(tmp_path, "b", 3, (1, 2), 600)
    cases = _cases(layered, pointwise)
    paths = []
    for i, (name, data, _) in enumerate(cases):
        p = tmp_path / f"case{i}.laz"
        if data is None:
            lasfix.write_las(p, fmt=3, n=20, raw_fmt=3 | 128)
        else:
            p.write_bytes(data)
        paths.append(str(p))
    kept = sorted(REGRESSIONS.glob("las-*.laz"))
    r = subprocess.run([sys.executable, "-c", _PROBE, *paths, *map(str, kept)], capture_output=True,
                       text=True, timeout=120, preexec_fn=_limit_memory, cwd=tmp_path)
    got = [json.loads(line) for line in r.stdout.splitlines()]
    assert r.returncode == 0 and len(got) == len(paths) + len(kept), r.stderr[-2000:]
    for (name, _, text), path, (kind, msg, seconds) in zip(cases + [(k.name, None, None) for k in kept],
                                                           paths + kept, got):
        # a kept input may also be read: it once crashed the decoder, it must not now
        assert kind == "LasError" or (text is None and kind == "ok"), (name, kind, msg)
        assert kind == "ok" or (Path(path).name in msg and (text or "") in msg), (name, msg)
        assert seconds < 5, (name, seconds)


def test_laz_reads_records_our_header_reader_takes(tmp_path):
    # a record user id with a byte above 127 (laspy's UnicodeDecodeError): the header
    # reader takes it, and the LAZ path parses no header of its own
    src, laz = _laz(tmp_path, "c", 7, (1, 4), 500, extra_vlrs=[("AZB", 9, b"x")])
    d = bytearray(laz.read_bytes())
    d[d.index(b"AZB\0") + 1] = 0xE9  # laspy could not decode this user id
    laz.write_bytes(bytes(d))
    a, z = lidar.LasFile(src), lidar.LasFile(laz)
    assert "A\ufffdB" in [v[0] for v in z.vlrs]
    got = np.concatenate([c["xyz"] for c in z.chunks(keep_withheld=True)])
    np.testing.assert_array_equal(got, np.concatenate([c["xyz"] for c in a.chunks(keep_withheld=True)]))


class _Panic(BaseException):
    """Stands for pyo3's PanicException: a BaseException, past every `except Exception`."""


def test_every_decoder_error_becomes_las_error(tmp_path, monkeypatch):
    lazrs = pytest.importorskip("lazrs")
    _, laz = _laz(tmp_path, "d", 7, (1, 4), 300)

    def failing(exc):
        class Decoder:
            def __init__(self, source, record):
                pass

            def decompress_many(self, out):
                raise exc
        return Decoder

    for exc in (_Panic("called `Option::unwrap()` on a `None` value"), lazrs.LazrsError("bad data"),
                UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), MemoryError()):
        for kind in ("LasZipDecompressor", "ParLasZipDecompressor"):
            monkeypatch.setattr(lazrs, kind, failing(exc), raising=False)
        with pytest.raises(lidar.LasError, match=r"^Tep LAZ d\.laz hong: loi giai nen \(") as e:
            next(lidar.LasFile(laz).chunks())
        assert e.value.__cause__ is exc
    for kind in ("LasZipDecompressor", "ParLasZipDecompressor"):
        monkeypatch.setattr(lazrs, kind, failing(KeyboardInterrupt()), raising=False)
    with pytest.raises(KeyboardInterrupt):
        next(lidar.LasFile(laz).chunks())


def test_command_line_names_the_file_in_its_one_line(tmp_path):
    p, _ = lasfix.write_las(tmp_path / "f11.las", fmt=0, n=2, raw_fmt=11)
    r = subprocess.run([sys.executable, "-m", "velmora", "lidar", str(p)], capture_output=True, text=True,
                       cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"velmora-lidar: {p}: Dang diem LAS 11 khong ho tro.\n"
