"""texture_mesh on a synthetic flight as the dense driver runs it: true cameras through
sorvil's working views, occlusion depths from the flight's depth maps, a grid mesh of the
true DSM, and the textured mesh seen from above against the true orthophoto."""
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.dense import sorvil as S
from velmora.dense import texturing as T

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "photo"))
import _gdal  # noqa: E402
from _dense_flight import true_record  # noqa: E402
from _mesh_check import grid_mesh, render_top  # noqa: E402
from _ortho_check import block_shifts, textured_ground  # noqa: E402


def _scene(fl, res_m):
    F, _ = true_record(fl)
    views = S.load_views(F, list(range(len(F.paths))), res_m, progress=lambda s: None)
    depth = {i: np.nan_to_num(fl.view_depth(i, v), nan=0.0).astype(np.float32) for i, v in views.items()}
    x0, y1, Z, cell = fl.true_dsm()
    # The ground under the camera centres and 30 m round them.
    lo, hi = F.C[:, :2].min(0) - 30, F.C[:, :2].max(0) + 30
    c0, c1 = int(max(0, (lo[0] - x0) // cell)), int(min(Z.shape[1], (hi[0] - x0) // cell))
    r0, r1 = int(max(0, (y1 - hi[1]) // cell)), int(min(Z.shape[0], (y1 - lo[1]) // cell))
    V, Fc = grid_mesh(x0 + c0 * cell, y1 - r0 * cell, Z[r0:r1, c0:c1], cell, 0.5)
    return F, views, depth, V, Fc


def _seen_from_above(fl, tex):
    tif = fl.dir / "ortho.tif"
    inf = _gdal.info(tif)
    gt, (W, H) = inf["geoTransform"], inf["size"]
    ox, oy = fl.origin[0], fl.origin[1]
    ours = render_top(tex, gt[0] - ox, gt[3] - oy, gt[1], (H, W))
    truth = np.stack([_gdal.read_band(tif, b) for b in (1, 2, 3)])
    return ours, truth, tif


_GROUND = {}


def _textured_ground(fl, tif):
    """The textured ground of a flight's true orthophoto, worked out once per flight."""
    if str(tif) not in _GROUND:
        _GROUND[str(tif)] = textured_ground(tif, tif, fl.truth)
    return _GROUND[str(tif)]


def _check(fl, tex, mad_max, mask_extra=None):
    ours, truth, tif = _seen_from_above(fl, tex)
    sh = block_shifts(ours, truth)
    assert len(sh) >= 4
    rmse = float(np.sqrt((sh ** 2).sum(1).mean()))
    mask = _textured_ground(fl, tif) & (ours[3] == 255)
    if mask_extra is not None:
        mask &= mask_extra
    d = np.abs(ours[:3].astype(int) - truth.astype(int))[:, mask]
    mad = float(np.median(d))
    return rmse, mad


@pytest.fixture(scope="module")
def plain_flight(simflight_factory):
    return simflight_factory(depth_maps=True, exposure_sigma=0, vignetting=0)


def test_textured_mesh_against_the_true_orthophoto(plain_flight):
    fl = plain_flight
    F, views, depth, V, Fc = _scene(fl, 0.1)
    lines = []
    tex = T.texture_mesh(V, Fc, views, depth, progress=lines.append)
    assert tex["scale"] == 1.0 and tex["n_untextured"] < 0.1 * len(Fc)
    rmse, mad = _check(fl, tex, 6)
    assert rmse <= 0.5, rmse
    assert mad <= 6, mad
    # The same through the loader's views of half the size, textured from the full-size
    # photographs.
    views2 = S.load_views(F, list(range(len(F.paths))), 0.2, progress=lambda s: None)
    assert all(views2[i].w * 2 == v.w for i, v in views.items())
    depth2 = {i: np.nan_to_num(fl.view_depth(i, v), nan=0.0).astype(np.float32) for i, v in views2.items()}
    calls = []

    def hires(i):
        calls.append(i)
        return views[i].bgr

    tex2 = T.texture_mesh(V, Fc, views2, depth2, progress=lines.append, hires=hires,
                          hires_scale=2.0)
    assert tex2["scale"] > 1.9 and len(calls) == len(set(calls)) == tex2["labels_used"]
    rmse, mad = _check(fl, tex2, 6)
    assert rmse <= 0.5, rmse
    assert mad <= 6, mad


def test_colour_factors_even_out_exposure(simflight_factory):
    fl = simflight_factory(depth_maps=True, exposure_sigma=0.15, wb_sigma=0.05, vignetting=0)
    ph = fl.truth["photos"]
    true = np.array([[p["gain"] * w for w in p["wb"]] for p in ph])[:, ::-1]  # R, G, B
    assert (true.std(0) / true.mean(0)).max() > 0.1
    _, views, depth, V, Fc = _scene(fl, 0.1)
    tex = T.texture_mesh(V, Fc, views, depth, progress=lambda t: None)
    ours, truth, tif = _seen_from_above(fl, tex)
    m = _textured_ground(fl, tif) & (ours[3] == 255)
    # Per 12.8 m block the colour over the truth's, per channel: one level for all photos.
    B = 128
    rat = []
    for r in range(0, m.shape[0] - B + 1, B):
        for c in range(0, m.shape[1] - B + 1, B):
            k = m[r:r + B, c:c + B]
            if k.sum() >= 0.3 * B * B:
                rat.append([ours[ch, r:r + B, c:c + B][k].mean() / truth[ch, r:r + B, c:c + B][k].mean() for ch in range(3)])
    rat = np.array(rat)
    assert len(rat) >= 50
    spread = rat.std(0) / rat.mean(0)
    assert spread.max() <= 0.045, spread
    # The photographs' own level is kept, not the truth's.
    level = np.median(rat, 0) / true.mean(0)
    assert np.abs(level - 1).max() <= 0.03, level


def test_moving_cars_hard_canopy_and_changing_water(simflight_factory):
    fl = simflight_factory(depth_maps=True, exposure_sigma=0, vignetting=0, movers=6, canopy_hard=True,
                           real_water=True)
    _, views, depth, V, Fc = _scene(fl, 0.1)
    tex = T.texture_mesh(V, Fc, views, depth, progress=lambda t: None)
    tif = fl.dir / "ortho.tif"
    inf = _gdal.info(tif)
    gt, (W, H) = inf["geoTransform"], inf["size"]
    X, Y = np.meshgrid(gt[0] - fl.origin[0] + (np.arange(W) + 0.5) * gt[1],
                       gt[3] - fl.origin[1] - (np.arange(H) + 0.5) * gt[1])
    # Off the cars (within 4 m of where any photograph saw one) and the forest; the pond is
    # left out of the textured ground already.
    off = np.ones((H, W), bool)
    for i in range(len(fl.truth["photos"])):
        for mv in fl.movers(i):
            off &= np.hypot(X - mv["centre"][0], Y - mv["centre"][1]) > 4.0
    for b in fl.canopy_areas():
        off &= ~((X >= b["xmin"]) & (X <= b["xmax"]) & (Y >= b["ymin"]) & (Y <= b["ymax"]))
    rmse, mad = _check(fl, tex, 8, mask_extra=off)
    assert rmse <= 0.5, rmse
    assert mad <= 8, mad
