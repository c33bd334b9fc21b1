"""The 2D mosaic's report in a real browser: headless Chromium renders the page of a test
flight; its screenshot shows the mosaic's thumbnail pixel for pixel and its text the
photo count."""
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "photo"))
import _gdal  # noqa: E402

from velmora.photo import brasken
from velmora.products import products

CHROMIUM = shutil.which("chromium")


def _chromium(*args):
    return subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                           "--hide-scrollbars", "--force-device-scale-factor=1", *args],
                          capture_output=True, text=True, timeout=120, check=True)


def _rgb(path):
    return np.stack([_gdal.read_band(str(path), b) for b in (1, 2, 3)], -1).astype(float)


@pytest.mark.skipif(CHROMIUM is None, reason="scripts/setup installs chromium")
def test_report_renders_in_chromium(simflight_factory, tmp_path):
    f = simflight_factory(photos=20, width=400, height=300)
    out = tmp_path / "m.tif"
    brasken.run([str(p) for p in f.photos], out, progress=lambda p, m: None, cog=False)
    page = tmp_path / "m_bao_cao.html"
    shot = tmp_path / "shot.png"
    _chromium("--window-size=1200,1400", f"--screenshot={shot}", page.as_uri())
    png, w, h = products._thumbnail(str(out), 800)[:3]
    thumb_file = tmp_path / "thumb.png"
    thumb_file.write_bytes(png)
    thumb = _rgb(thumb_file)
    alpha = _gdal.read_band(str(thumb_file), 4) == 255
    screen = _rgb(shot)
    # The thumbnail's position: where a patch of its middle matches exactly.
    cy, cx = h // 2, w // 2
    patch = thumb[cy - 8:cy + 8, cx - 8:cx + 8]
    best = None
    for y in range(0, min(300, screen.shape[0] - h)):  # below the title, at the left
        row = screen[y + cy - 8:y + cy + 8]
        for x in range(0, min(120, screen.shape[1] - w)):
            d = np.abs(row[:, x + cx - 8:x + cx + 8] - patch).mean()
            if best is None or d < best[0]:
                best = (d, x, y)
            if d == 0:
                break
        if best[0] == 0:
            break
    _, x0, y0 = best
    seen = screen[y0:y0 + h, x0:x0 + w]
    # Seam lines are drawn over the picture: most opaque pixels show it unchanged.
    same = (np.abs(seen - thumb).max(-1) <= 2) & alpha
    assert same.sum() >= 0.8 * alpha.sum()
    dom = _chromium("--dump-dom", page.as_uri()).stdout
    assert "<td>20</td>" in dom and "<polyline" in dom
