"""Small JPEG files for the photo tests, written byte by byte.

`encode_grey` writes a real baseline greyscale JPEG of an image that is flat within
each 8 by 8 block (only DC coefficients are coded, so the decoder gives back the block
levels exactly). `header_only` writes a file whose frame header claims any size, for
readers that never decode pixels. `app1_xmp` and `app1_exif` build the metadata
segments; `exif_tiff` lays out a TIFF block from tag tables.
"""
import struct

import numpy as np

# Standard luminance DC table (code lengths 1..16, then the symbols).
_DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
_DC_VALS = list(range(12))
# An AC table holding only end-of-block (symbol 0x00, a 1-bit code).
_AC_BITS = [1] + [0] * 15
_AC_VALS = [0x00]


def _segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def _huff_codes(bits, vals):
    codes, code, k = {}, 0, 0
    for length, n in enumerate(bits, start=1):
        for _ in range(n):
            codes[vals[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def _scan(levels):
    """Entropy-coded data of the blocks (rows, cols) of DC levels 0..255."""
    dc = _huff_codes(_DC_BITS, _DC_VALS)
    eob = _huff_codes(_AC_BITS, _AC_VALS)[0]
    out = []
    prev = 0
    for v in levels.ravel():
        val = int(v) - 128  # flat block: DC coefficient 8 (v - 128), quantised by 8
        diff = val - prev
        prev = val
        cat = 0 if diff == 0 else int(abs(diff)).bit_length()
        code, length = dc[cat]
        out.append(format(code, "0%db" % length))
        if cat:
            bits = diff if diff > 0 else diff + (1 << cat) - 1
            out.append(format(bits, "0%db" % cat))
        out.append(format(eob[0], "0%db" % eob[1]))
    s = "".join(out)
    s += "1" * (-len(s) % 8)
    data = int(s, 2).to_bytes(len(s) // 8, "big") if s else b""
    return data.replace(b"\xff", b"\xff\x00")


def _frame(w, h, segments, levels):
    dqt = _segment(0xDB, bytes([0]) + bytes([8] + [16] * 63))
    sof = _segment(0xC0, struct.pack(">BHHB", 8, h, w, 1) + bytes([1, 0x11, 0]))
    dht = _segment(0xC4, bytes([0x00] + _DC_BITS + _DC_VALS) +
                   bytes([0x10] + _AC_BITS + _AC_VALS))
    sos = _segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
    return (b"\xff\xd8" + b"".join(segments) + dqt + sof + dht + sos + _scan(levels)
            + b"\xff\xd9")


def encode_grey(img, segments=()):
    """A decodable JPEG of the uint8 image `img` (h, w); each 8x8 block is coded by its
    mean, so images made of flat 8x8 blocks come back exactly."""
    img = np.asarray(img, dtype=np.float64)
    h, w = img.shape
    bh, bw = -(-h // 8), -(-w // 8)
    pad = np.pad(img, ((0, bh * 8 - h), (0, bw * 8 - w)), mode="edge")
    levels = np.rint(pad.reshape(bh, 8, bw, 8).mean(axis=(1, 3))).astype(int)
    return _frame(w, h, segments, np.clip(levels, 0, 255))


def header_only(w, h, segments=()):
    """A JPEG whose frame header says w by h; the coded data are one grey block."""
    return _frame(w, h, segments, np.full((1, 1), 128))


def app1_xmp(attrs, prefix="drone-dji", extra=""):
    """An XMP APP1 segment with the attributes `attrs` (name -> text) under `prefix`."""
    body = "".join(' %s:%s="%s"' % (prefix, k, v) for k, v in attrs.items())
    packet = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>'
              '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><rdf:Description'
              + body + '>' + extra + '</rdf:Description></rdf:RDF></x:xmpmeta>'
              '<?xpacket end="w"?>')
    return _segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + packet.encode("latin-1"))


# TIFF field types: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED.
_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}


def _pack_values(typ, vals, end):
    if typ == 2:
        return vals.encode("ascii") + b"\x00"
    if typ in (1, 7):
        return bytes(vals)
    if typ == 3:
        return b"".join(struct.pack(end + "H", v) for v in vals)
    if typ == 4:
        return b"".join(struct.pack(end + "I", v) for v in vals)
    if typ == 5:
        return b"".join(struct.pack(end + "II", n, d) for n, d in vals)
    raise ValueError(typ)


def exif_tiff(main, exif=None, gps=None, big_endian=False):
    """A TIFF block: `main`, `exif` and `gps` map tag -> (type, values). The Exif and
    GPS sub-directories are linked from the main one (tags 34665 and 34853)."""
    end = ">" if big_endian else "<"
    main = dict(main)
    subs = []
    if exif is not None:
        main[34665] = (4, [0])
        subs.append((34665, exif))
    if gps is not None:
        main[34853] = (4, [0])
        subs.append((34853, gps))

    def ifd_size(tags):
        data = sum(len(_pack_values(t, v, end)) for t, v in tags.values()
                   if len(_pack_values(t, v, end)) > 4)
        return 2 + 12 * len(tags) + 4 + data

    # Offsets: header 8, main directory, then each sub-directory.
    offs = {}
    pos = 8 + ifd_size(main)
    for tag, tags in subs:
        offs[tag] = pos
        pos += ifd_size(tags)
    for tag in offs:
        main[tag] = (4, [offs[tag]])

    def ifd(tags, start):
        entries, data = [], b""
        data_pos = start + 2 + 12 * len(tags) + 4
        for tag in sorted(tags):
            typ, vals = tags[tag]
            raw = _pack_values(typ, vals, end)
            count = len(raw) // _SIZES[typ]
            if len(raw) <= 4:
                field = raw.ljust(4, b"\x00")
            else:
                field = struct.pack(end + "I", data_pos + len(data))
                data += raw
            entries.append(struct.pack(end + "HHI", tag, typ, count) + field)
        return struct.pack(end + "H", len(tags)) + b"".join(entries) + b"\x00" * 4 + data

    head = (b"MM\x00\x2a" if big_endian else b"II\x2a\x00") + struct.pack(end + "I", 8)
    out = head + ifd(main, 8)
    for tag, tags in subs:
        out += ifd(tags, offs[tag])
    return out


def app1_exif(tiff):
    return _segment(0xE1, b"Exif\x00\x00" + tiff)


def gps_tags(lat, lon, lat_ref="N", lon_ref="E", alt=None, alt_ref=None):
    """GPS directory tags for decimal degrees (written as whole degrees, minutes and
    seconds in thousandths)."""
    def dms(v):
        d = int(v)
        m = int((v - d) * 60)
        s = round(((v - d) * 60 - m) * 60 * 1000)
        return [(d, 1), (m, 1), (s, 1000)]
    tags = {1: (2, lat_ref), 2: (5, dms(lat)), 3: (2, lon_ref), 4: (5, dms(lon))}
    if alt is not None:
        tags[6] = (5, [(round(alt * 100), 100)])
    if alt_ref is not None:
        tags[5] = (1, [alt_ref])
    return tags
