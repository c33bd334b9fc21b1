"""Minimal JPEG headers with chosen EXIF tags, for the header readers: SOI, an Exif APP1 block
(little-endian TIFF: IFD0 with the orientation and a pointer to the Exif sub-directory), a
baseline frame header of the given size and EOI. Decoders reject them; header readers do not
need pixels."""

import struct

SHORT, LONG, RATIONAL = 3, 4, 5


def _ifd(entries, start):
    """One directory at offset `start`: entries (tag, type, value) with value an int or, for a
    RATIONAL, a (numerator, denominator) pair. Returns its bytes, values stored after it."""
    entries = sorted(entries)
    head = struct.pack("<H", len(entries))
    extra = b""
    data_at = start + 2 + 12 * len(entries) + 4
    body = b""
    for tag, typ, value in entries:
        if typ == RATIONAL:
            off = data_at + len(extra)
            extra += struct.pack("<II", *value)
            body += struct.pack("<HHII", tag, typ, 1, off)
        elif typ == SHORT:
            body += struct.pack("<HHIHH", tag, typ, 1, value, 0)
        else:
            body += struct.pack("<HHII", tag, typ, 1, value)
    return head + body + struct.pack("<I", 0) + extra


def exif_block(exif: dict, orientation: int | None = None) -> bytes:
    """The TIFF structure of an EXIF block. `exif` maps a tag of the Exif sub-directory to an
    int (SHORT) or a (numerator, denominator) pair (RATIONAL)."""
    ifd0 = []
    if orientation is not None:
        ifd0.append((274, SHORT, orientation))
    n0 = len(ifd0) + 1
    sub_at = 8 + 2 + 12 * n0 + 4
    ifd0.append((34665, LONG, sub_at))
    sub = [(tag, RATIONAL if isinstance(v, tuple) else SHORT, v) for tag, v in exif.items()]
    first = _ifd(ifd0, 8)
    assert len(first) == sub_at - 8
    return b"II*\x00" + struct.pack("<I", 8) + first + _ifd(sub, sub_at)


def jpeg_header(width: int, height: int, exif: dict | None = None,
                orientation: int | None = None) -> bytes:
    out = b"\xff\xd8"
    if exif is not None or orientation is not None:
        blk = b"Exif\x00\x00" + exif_block(exif or {}, orientation)
        out += b"\xff\xe1" + struct.pack(">H", len(blk) + 2) + blk
    sof = struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00"
    out += b"\xff\xc0" + struct.pack(">H", len(sof) + 2) + sof
    return out + b"\xff\xd9"
