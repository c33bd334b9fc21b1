"""The fast 2D placement on real features of synthetic flights over flat ground, each
photograph exactly a similarity of the ground."""

import math

import numpy as np
import pytest
from pyproj import Transformer

from velmora.photo import brasken as b

FLIGHT = dict(photos=30, relief=0, buildings=0, trees=0, gnss=2, tilt_sigma=0)


def place(f):
    """What the 2D driver does up to the final adjustment, on the flight's photographs."""
    to_map = Transformer.from_crs("EPSG:4326", f"EPSG:{f.truth['epsg']}", always_xy=True)
    metas, world, des = [], [], []
    for p in f.photos:
        m = b.read_meta(p)
        m.E, m.N = to_map.transform(m.lon, m.lat)
        pts, d, _ = b.compute_features(m, None)
        L, t = b.transform_for(m, m.E, m.N)
        metas.append(m)
        world.append(pts.astype(np.float64) @ L.T + t)
        des.append(d)
    n = len(metas)
    xy = np.array([[m.E, m.N] for m in metas])
    reach = np.array([0.9 * max(m.h, m.w) * m.gsd for m in metas])
    dirs = np.array([1 if math.cos(math.radians(m.yaw - metas[0].yaw)) >= 0 else -1 for m in metas])
    rng = np.random.default_rng(0)
    direct, cands = [], []
    for i, j in b.select_pairs(xy, reach):
        opp = dirs[i] != dirs[j]
        r = b.match_pair_similarity(world[i], des[i], world[j], des[j], None, rng,
                                    max_rot=b.OPP_ROT_DEG if opp else b.MAX_REL_ROT_DEG)
        if r is None:
            continue
        if opp and abs(r[3]) > b.MAX_REL_ROT_DEG:
            cands.append((i, j, r))
        else:
            direct.append((i, j, r[0], r[1], r[2], r[3]))
    return metas, xy, dirs, direct, cands


@pytest.fixture(scope="module")
def flat(simflight_factory):
    f = simflight_factory(**FLIGHT)
    return f, place(f)


@pytest.fixture(scope="module")
def crabbed(simflight_factory):
    f = simflight_factory(**FLIGHT, yaw_crab=3)
    return f, place(f)


def test_refined_placement_of_a_flat_flight(flat):
    f, (metas, xy, dirs, direct, cands) = flat
    n = len(metas)
    matches = [m[:5] for m in direct]
    assert not cands and len(matches) > 2 * n
    comp = b.match_components(n, matches)
    assert set(comp.tolist()) == {0}
    rel = np.median([abs(m[5]) for m in direct])
    yaw_sigma = float(np.clip(2.5 * rel, b.YAW_SIGMA_DEG, 15.0))
    pos = np.array([m.pos_sigma for m in metas])
    fit = b.refine_similarity(xy, matches, n, pos, comp, yaw_sigma)
    assert fit[3] > 1.0 and fit[4] <= 0.15
    truth = f.truth["photos"]
    yaw_err = [(m.yaw - math.degrees(th) - e["yaw"] + 180) % 360 - 180 for m, th, e in zip(metas, fit[1], truth)]
    assert abs(np.median(yaw_err)) <= 0.2
    fx = f.truth["camera"]["K"][0][0]
    gsd_err = [m.gsd * (1 + sg) / (e["C"][2] / fx) - 1 for m, sg, e in zip(metas, fit[2], truth)]
    assert np.max(np.abs(gsd_err)) <= 0.003


def test_opposite_strips_agree_on_the_heading_bias(flat, crabbed):
    _, (_, _, dirs, _, cands) = crabbed
    assert len(cands) >= 5
    kept, med = b.filter_opposite(cands, dirs)
    assert abs(abs(med) - 6.0) <= 0.5
    assert len(kept) >= 0.8 * len(cands)
    _, (_, _, _, direct, none) = flat
    assert not none and all(abs(m[5]) < b.MAX_REL_ROT_DEG for m in direct)
