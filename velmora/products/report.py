"""The processing report of a mosaic: one self-contained HTML file in UTF-8.

A thumbnail of the mosaic (PNG, embedded), the seam lines drawn over it as inline SVG,
the report's figures in a table and its notes. Every text taken from the report is
escaped, so file names and error texts holding "<" or "&" show as written. The file is
written under a temporary name beside its target and renamed over it when complete.
"""
import base64
import html
import json
import math
import os
import tempfile

from velmora.core.dovrel import _new_file_mode

__all__ = ["write", "render"]

_LABELS = [
    ("name", "Tên"),
    ("mode", "Chế độ"),
    ("n_images", "Số ảnh"),
    ("ortho", "Ảnh trực giao"),
    ("crs", "Hệ tọa độ"),
    ("crop", "Cắt rìa"),
    ("seam", "Đường ghép tối ưu"),
    ("seconds", "Thời gian (giây)"),
    ("ram_mb", "RAM đỉnh (MB)"),
]


def _e(v):
    return html.escape("" if v is None else str(v), quote=True)


def _fmt(v):
    if isinstance(v, float):
        return f"{v:.1f}" if math.isfinite(v) else str(v)
    return "" if v is None else str(v)


def _thumb(path):
    """(PNG bytes, w, h, source w, source h, geotransform) or None."""
    try:
        from velmora.products import products
        return products._thumbnail(path, 800)
    except Exception:  # an unreadable mosaic still gets a report
        return None


def _seam_svg(geojson, th):
    """Polyline elements of the seam file's lines (GeoJSON longitude and latitude) in
    thumbnail pixels; nothing when the file is absent or unreadable or the mosaic has no
    coordinate system."""
    if not geojson or th is None:
        return ""
    try:
        with open(geojson, encoding="utf-8-sig") as f:
            gj = json.load(f)
    except (OSError, ValueError):
        return ""
    _, w, h, sw, sh, g, wkt = th
    if not g[1] or not g[5] or not wkt:
        return ""
    try:
        from pyproj import CRS, Transformer
        tf = Transformer.from_crs(4326, CRS.from_wkt(wkt), always_xy=True)
    except Exception:
        return ""
    sx, sy = w / sw, h / sh

    def px(p):
        x, y = tf.transform(float(p[0]), float(p[1]))
        return f"{(x - g[0]) / g[1] * sx:.1f},{(y - g[3]) / g[5] * sy:.1f}"

    out = []
    for ft in gj.get("features", []) or []:
        geom = (ft or {}).get("geometry") or {}
        kind, cs = geom.get("type"), geom.get("coordinates") or []
        lines = {"LineString": [cs], "MultiLineString": cs, "Polygon": cs,
                 "MultiPolygon": [r for poly in cs for r in poly]}.get(kind, [])
        for ln in lines:
            try:
                pts = " ".join(px(p) for p in ln)
            except (TypeError, IndexError, ValueError):
                continue
            out.append(f'<polyline points="{_e(pts)}" fill="none" stroke="#ff2020" '
                       'stroke-width="1"/>')
    return "".join(out)


def render(report):
    """The HTML text of a report dictionary."""
    r = dict(report)
    files = r.get("files") or []
    ortho = r.get("ortho")
    th = _thumb(ortho) if ortho else None
    seam_file = next((p for lab, p in files[1:2]), None)
    parts = ["<!DOCTYPE html>", '<html lang="vi"><head><meta charset="utf-8">',
             f"<title>Báo cáo xử lý {_e(r.get('name'))}</title>",
             "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
             "td,th{border:1px solid #999;padding:3px 8px;text-align:left}"
             ".pic{position:relative;display:inline-block}.pic svg{position:absolute;left:0;top:0}"
             "</style></head><body>",
             f"<h1>Báo cáo xử lý: {_e(r.get('name'))}</h1>"]
    if th is not None:
        png, w, h = th[0], th[1], th[2]
        b64 = base64.b64encode(png).decode("ascii")
        parts.append(f'<div class="pic"><img id="thumb" width="{w}" height="{h}" alt="mosaic" '
                     f'src="data:image/png;base64,{b64}">'
                     f'<svg width="{w}" height="{h}" viewBox="0 0 {w} {h}">'
                     f"{_seam_svg(seam_file, th)}</svg></div>")
    parts.append("<h2>Thông số</h2><table>")
    for key, lab in _LABELS:
        if key in r:
            parts.append(f"<tr><th>{_e(lab)}</th><td>{_e(_fmt(r[key]))}</td></tr>")
    m = r.get("match")
    if isinstance(m, dict):
        parts.append(f"<tr><th>Sai số khớp (m)</th><td>{_e(_fmt(m.get('rms0')))} → "
                     f"{_e(_fmt(m.get('rms1')))}</td></tr>")
        worst = ", ".join(f"{n} ({float(v):.2f} m)" for n, v in (m.get("worst") or []))
        parts.append(f"<tr><th>Ảnh kém nhất</th><td>{_e(worst)}</td></tr>")
    parts.append("</table>")
    notes = r.get("notes") or []
    if notes:
        parts.append("<h2>Ghi chú</h2><ul>")
        parts.extend(f"<li>{_e(n)}</li>" for n in notes)
        parts.append("</ul>")
    if files:
        parts.append("<h2>Tệp kết quả</h2><ul>")
        for lab, p in files:
            parts.append(f"<li>{_e(lab)}: {_e(p if p is not None else '—')}</li>")
        parts.append("</ul>")
    dev = r.get("dev")
    if dev:
        parts.append("<h2>Chỉ số kỹ thuật</h2><table>")
        for row in dev:
            cells = "".join(f"<td>{_e(c)}</td>" for c in (row if isinstance(row, (list, tuple))
                                                          else [row]))
            parts.append(f"<tr>{cells}</tr>")
        parts.append("</table>")
    parts.append("</body></html>")
    return "\n".join(parts)


def write(path, report):
    """Writes the report's HTML at `path` (UTF-8), atomically."""
    path = os.fspath(path)
    data = render(report).encode("utf-8")
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".bao_cao.", suffix=".tmp", dir=folder)
    try:
        os.fchmod(fd, _new_file_mode())
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return path
