"""A small LAS writer for the reader's tests: versions 1.0 to 1.4, point formats 0 to 10,
VLRs, EVLRs, WKT and GeoTIFF keys, and deliberately broken headers."""
import struct

import numpy as np

BASE_LEN = {0: 20, 1: 28, 2: 26, 3: 34, 4: 57, 5: 63, 6: 30, 7: 36, 8: 38, 9: 59, 10: 67}
RGB_AT = {2: 20, 3: 28, 5: 28, 7: 30, 8: 30, 10: 30}
HEADER_SIZE = {0: 227, 1: 227, 2: 227, 3: 235, 4: 375}


def points(fmt, n, seed=0, rgb_max=65535):
    """Random point attributes that fit format `fmt`."""
    rng = np.random.default_rng(seed)
    big = fmt >= 6
    nret = rng.integers(1, 16 if big else 8, n).astype(np.uint8)
    ret = np.minimum(rng.integers(0, 16 if big else 8, n), nret).astype(np.uint8)
    return {
        "X": rng.integers(-2**31, 2**31 - 1, n).astype(np.int32),
        "Y": rng.integers(-2**31, 2**31 - 1, n).astype(np.int32),
        "Z": rng.integers(-10**6, 10**6, n).astype(np.int32),
        "intensity": rng.integers(0, 65536, n).astype(np.uint16),
        "ret": ret,
        "nret": nret,
        "cls": rng.integers(0, 256 if big else 32, n).astype(np.uint8),
        "withheld": rng.random(n) < 0.2,
        "synthetic": rng.random(n) < 0.3,
        "overlap": rng.random(n) < 0.3,
        "rgb": rng.integers(0, rgb_max + 1, (n, 3)).astype(np.uint16),
    }


def records(fmt, pts, rec=None, seed=1):
    """The point records as an (n, rec) uint8 array; bytes the reader skips are random."""
    rec = rec or BASE_LEN[fmt]
    n = len(pts["X"])
    rng = np.random.default_rng(seed)
    r = rng.integers(0, 256, (n, max(rec, BASE_LEN[fmt]))).astype(np.uint8)
    r[:, 0:12] = np.column_stack([pts["X"], pts["Y"], pts["Z"]]).astype("<i4").view(np.uint8).reshape(n, 12)
    r[:, 12:14] = pts["intensity"].astype("<u2").view(np.uint8).reshape(n, 2)
    if fmt >= 6:
        r[:, 14] = (pts["ret"] & 15) | (pts["nret"] << 4)
        r[:, 15] = (r[:, 15] & 0xF0) | (pts["synthetic"] * 1) | (pts["withheld"] * 4) | (pts["overlap"] * 8)
        r[:, 16] = pts["cls"]
    else:
        r[:, 14] = (r[:, 14] & 0xC0) | (pts["ret"] & 7) | ((pts["nret"] & 7) << 3)
        r[:, 15] = (pts["cls"] & 31) | (pts["synthetic"] * 32) | (pts["withheld"] * 128)
    if fmt >= 6:
        r[:, 18:20] = 0  # scan angle: keep laspy's scaled angle in range
    if fmt in RGB_AT:
        o = RGB_AT[fmt]
        r[:, o:o + 6] = pts["rgb"].astype("<u2").view(np.uint8).reshape(n, 6)
    for gps in ((20,) if fmt in (1, 3, 4, 5) else (22,) if fmt >= 6 else ()):
        r[:, gps:gps + 8] = np.arange(n, dtype="<f8").view(np.uint8).reshape(n, 8)
    if fmt in (4, 5, 9, 10):  # wave packet descriptor index 0: no waveform
        r[:, {4: 28, 5: 34, 9: 30, 10: 38}[fmt]] = 0
    return np.ascontiguousarray(r[:, :rec])


def vlr(user, rid, payload, ext=False, length=None):
    u = user.encode("latin-1") if isinstance(user, str) else user
    u = u[:16].ljust(16, b"\0")
    length = len(payload) if length is None else length
    if ext:
        return struct.pack("<H16sHQ32s", 0, u, rid, length, b"") + payload
    return struct.pack("<H16sHH32s", 0, u, rid, length, b"") + payload


def wkt_vlr(wkt, ext=False):
    return ("LASF_Projection", 2112, wkt.encode() + b"\0", ext)


def geokeys_payload(keys, extra=()):
    """Key directory with inline entries `keys` {id: value}; `extra` adds raw (id, loc, count, value)."""
    ents = [(k, 0, 1, v) for k, v in keys.items()] + list(extra)
    words = [1, 1, 0, len(ents)]
    for e in ents:
        words += list(e)
    return struct.pack("<%dH" % len(words), *words)


def geokeys_vlr(keys, extra=(), ext=False):
    return ("LASF_Projection", 34735, geokeys_payload(keys, extra), ext)


def write_las(path, fmt=3, version=(1, 2), pts=None, n=None, rec=None, scale=(0.01, 0.01, 0.01),
              offset=(1000.0, 2000.0, 0.0), vlrs=(), bounds=None, raw_fmt=None, legacy=None,
              n64=None, hsize=None, data_offset=None, ev_off=None, nev=None, truncate=None,
              seed=0, tail=b""):
    """Writes a LAS file and returns (path, records). `vlrs` holds (user, id, payload[, ext])
    tuples; extended ones go after the points (LAS 1.4). Overrides build broken headers."""
    if pts is None:
        pts = points(fmt, 25 if n is None else n, seed)
    rec = rec or BASE_LEN[fmt]
    recs = records(fmt, pts, rec, seed + 1)
    count = len(recs)
    minor = version[1] if version[0] == 1 else 4
    hs = HEADER_SIZE[min(minor, 4)] if hsize is None else hsize
    plain = b"".join(vlr(v[0], v[1], v[2]) for v in vlrs if not (len(v) > 3 and v[3]))
    ext = b"".join(vlr(v[0], v[1], v[2], ext=True) for v in vlrs if len(v) > 3 and v[3])
    n_plain = sum(1 for v in vlrs if not (len(v) > 3 and v[3]))
    n_ext = len(vlrs) - n_plain
    hdr_len = max(hs, 227)
    off = hdr_len + len(plain) if data_offset is None else data_offset
    if bounds is None:
        sc, of = np.array(scale), np.array(offset)
        xyz = np.column_stack([pts["X"], pts["Y"], pts["Z"]]) * sc + of if count else np.zeros((1, 3))
        mn, mx = xyz.min(0), xyz.max(0)
        bounds = (mn[0], mx[0], mn[1], mx[1], mn[2], mx[2])
    h = bytearray(375)
    h[0:4] = b"LASF"
    struct.pack_into("<H", h, 6, 0)
    h[24], h[25] = version
    h[26:26 + 7] = b"velmora"
    struct.pack_into("<HII", h, 94, hs, off, n_plain)
    h[104] = fmt if raw_fmt is None else raw_fmt
    struct.pack_into("<H", h, 105, rec)
    leg = (count if (count < 2**32 and (minor < 4 or fmt < 6)) else 0) if legacy is None else legacy
    struct.pack_into("<I", h, 107, leg)
    byret = np.bincount(np.clip(pts["ret"], 1, 15) - 1, minlength=15)[:15] if count else np.zeros(15, int)
    if fmt < 6:
        struct.pack_into("<5I", h, 111, *[int(v) for v in byret[:5]])
    struct.pack_into("<3d", h, 131, *scale)
    struct.pack_into("<3d", h, 155, *offset)
    b = bounds
    struct.pack_into("<6d", h, 179, b[1], b[0], b[3], b[2], b[5], b[4])
    body = off + count * rec
    if minor >= 4 and hs >= 375:
        eo = (body if n_ext else 0) if ev_off is None else ev_off
        struct.pack_into("<QI", h, 235, eo, n_ext if nev is None else nev)
        struct.pack_into("<Q", h, 247, count if n64 is None else n64)
        struct.pack_into("<15Q", h, 255, *[int(v) for v in byret])
    data = bytes(h[:hdr_len]) + plain
    data = data.ljust(off, b"\0")[:off] if data_offset is not None else data
    data += recs.tobytes() + ext + tail
    if truncate is not None:
        data = data[:truncate]
    with open(path, "wb") as f:
        f.write(data)
    return path, recs


def expected(fmt, pts, scale=(0.01, 0.01, 0.01), offset=(1000.0, 2000.0, 0.0), rgb16=True):
    """What the reader must decode from `pts` (all records, withheld included)."""
    xyz = np.column_stack([pts["X"], pts["Y"], pts["Z"]]).astype(np.float64) * np.array(scale) + np.array(offset)
    out = {"xyz": xyz, "intensity": pts["intensity"], "ret": pts["ret"], "nret": pts["nret"],
           "withheld": pts["withheld"]}
    if fmt >= 6:
        out["overlap"] = pts["overlap"]
        out["cls"] = pts["cls"]
    else:
        out["cls"] = pts["cls"] & 31
        out["overlap"] = out["cls"] == 12
    if fmt in RGB_AT:
        out["rgb"] = (pts["rgb"] >> 8).astype(np.uint8) if rgb16 else np.minimum(pts["rgb"], 255).astype(np.uint8)
    return out
