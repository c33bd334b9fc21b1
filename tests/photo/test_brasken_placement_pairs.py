"""Pair selection, pair matching in map metres, the opposite-direction filter and the
pair-graph groups of the fast 2D mode."""

import math

import numpy as np
import pytest

from velmora.photo import brasken as b


# ---------------------------------------------------------------- select_pairs

def partners(xy, i, neighbors=8, sectors=8, reach=100.0):
    """The partners photograph i chooses: only i reaches anybody."""
    r = np.zeros(len(xy))
    r[i] = reach
    return sorted(j for p in b.select_pairs(np.asarray(xy, float), r, neighbors, sectors) for j in p if j != i)


FIVE_SECTORS = [[0, 0], [1, 0], [0, 2], [-3, 0], [0, -4], [-5, 5]]   # E, N, W, S, NW

SELECT = [
    ("empty", np.zeros((0, 2)), [], {}, []),
    ("single", [[0, 0]], [5.0], {}, []),
    ("far", [[0, 0], [10, 0], [0, 10]], [5.0, 5.0, 5.0], {}, []),
    ("at-reach", [[0, 0], [10, 0]], [10.0, 10.0], {}, []),
    ("reach-of-j", [[0, 0], [10, 0]], [10.0, 10.5], {}, [(0, 1)]),
    ("same-spot", [[3, 3], [3, 3]], [0.5, 0.0], {}, [(0, 1)]),
    ("nan", [[0, 0], [np.nan, 0], [1, 0]], [5.0, 5.0, 5.0], {}, [(0, 2)]),
    ("nan-reach", [[0, 0], [1, 0]], [np.nan, np.nan], {}, []),
    ("none-wanted", [[0, 0], [1, 0], [0, 1]], [5.0] * 3, {"neighbors": 0}, []),
    ("two-of-five", FIVE_SECTORS, [10.0] + [0.0] * 5, {"neighbors": 2}, [(0, 1), (0, 2)]),
    ("tie-goes-low", [[0, 0], [2, 0], [2, 0]], [5.0, 0.0, 0.0], {"neighbors": 1}, [(0, 1)]),
    # Due west at a +0 northing difference is sector 0, shared with a point just south of
    # west, so the next sector pick is the point east (not the second western one).
    ("due-west", [[0, 0], [-1, 0], [-1.2, -1e-9], [1.5, 0]], [10.0, 0, 0, 0], {"neighbors": 2},
     [(0, 1), (0, 3)]),
    ("due-west-neg-zero", [[0, 0], [-1, -0.0], [-1.2, -1e-9], [1.5, 0]], [10.0, 0, 0, 0],
     {"neighbors": 2}, [(0, 1), (0, 3)]),
]


@pytest.mark.parametrize("name,xy,reach,kw,want", SELECT, ids=[s[0] for s in SELECT])
def test_select_pairs(name, xy, reach, kw, want):
    got = b.select_pairs(np.asarray(xy, float), np.asarray(reach, float), **kw)
    assert got == want and all(type(i) is int and type(j) is int for i, j in got)


def test_sector_picks_come_before_nearer_photographs():
    # Along a strip the eight nearest are all in two sectors; the sectors bring in the
    # photographs of the next strips although they are farther away.
    strip = [[x * 5.0, y * 40.0] for y in range(3) for x in range(10)]
    i = 14  # middle strip
    got = partners(strip, i)
    assert len(got) == 8
    assert {j // 10 for j in got} == {0, 1, 2}
    # one direction only: the nearest, then the next nearest
    assert partners([[0, 0], [3, 0], [1, 0], [2, 0]], 0, neighbors=2) == [2, 3]


def test_select_pairs_result_is_sorted_unique_and_each_photo_keeps_its_count():
    rng = np.random.default_rng(4)
    xy = rng.uniform(0, 300, (60, 2))
    pairs = b.select_pairs(xy, np.full(60, 120.0), neighbors=5)
    assert pairs == sorted(set(pairs)) and all(i < j for i, j in pairs)
    for i in (0, 17, 59):
        assert len(partners(xy, i, neighbors=5, reach=120.0)) == 5
    # the default partner count was bound at load
    assert b.select_pairs(xy, np.full(60, 120.0)) == b.select_pairs(xy, np.full(60, 120.0), 8, 8)


# ---------------------------------------------------------------- match_pair_similarity

def turn(p, deg, about=(50.0, 50.0)):
    a = math.radians(deg)
    R = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    return (p - about) @ R.T + about


def pair(k_true, rot=0.0, scale=1.0, shift=(0.0, 0.0), bad=0, distract=60, seed=0):
    """Photograph a places k_true + bad ground points exactly; photograph b places the
    k_true first ones through the inverse of a similarity (rot degrees, scale, shift) and
    the `bad` ones anywhere. Descriptors match one to one; distractors match nothing."""
    rng = np.random.default_rng(seed)
    k = k_true + bad
    ground = rng.uniform(0, 100, (k, 2))
    des = rng.normal(0, 1, (k, 128)).astype(np.float32)
    bw = turn((ground - shift - 50.0) / scale + 50.0, -rot)
    bw[k_true:] = rng.uniform(0, 100, (bad, 2))
    a_des = np.vstack([des, rng.normal(0, 1, (distract, 128)).astype(np.float32)])
    b_des = np.vstack([des + rng.normal(0, 0.05, des.shape).astype(np.float32),
                       rng.normal(0, 1, (distract, 128)).astype(np.float32)])
    a_world = np.vstack([ground, rng.uniform(0, 100, (distract, 2))])
    b_world = np.vstack([bw, rng.uniform(0, 100, (distract, 2))])
    return a_world, a_des, b_world, b_des


def match(args, rng=None, **kw):
    return b.match_pair_similarity(*args[:2], *args[2:], None, rng or np.random.default_rng(0), **kw)


@pytest.mark.parametrize("k,bad,accepted", [(19, 0, False), (20, 0, True), (14, 10, False), (15, 10, True)])
def test_pair_needs_20_matches_and_15_inliers(k, bad, accepted):
    r = match(pair(k, bad=bad, rot=1.0))
    assert (r is not None) == accepted
    if accepted:
        assert r[2] == k and r[0].shape == (k, 2) and abs(r[3] - 1.0) < 1e-3


def test_rotation_and_scale_limits():
    args = pair(60, rot=4.01)
    assert match(args) is None                       # default limit 4 degrees
    r = match(args, max_rot=20.0)
    assert r[3] == pytest.approx(4.01, abs=1e-4)
    # The limit itself passes: the very same fit is repeatable, so compare at its angle.
    assert match(args, max_rot=abs(r[3])) is not None
    assert match(args, max_rot=math.nextafter(abs(r[3]), 0.0)) is None
    assert match(pair(60, rot=-12.0), max_rot=20.0)[3] == pytest.approx(-12.0, abs=1e-4)
    assert match(pair(60, scale=0.95)) is None
    assert match(pair(60, scale=1.03)) is not None


def test_tie_points_and_the_caller_generator():
    args = pair(40, shift=(0.0, 0.0))
    rng = np.random.default_rng(7)
    before = rng.bit_generator.state
    r = match(args, rng)
    assert rng.bit_generator.state == before and r[2] == 40 and r[0].shape == (40, 2)
    # each row is one correspondence: a's and b's placements of the same ground point
    rows_a = {tuple(p) for p in args[0][:40]}
    assert all(tuple(p) in rows_a for p in r[0])
    np.testing.assert_allclose(r[0], r[1], atol=1e-9)
    r300 = match(pair(300), rng)
    assert rng.bit_generator.state != before and r300[2] == 300 and r300[0].shape == (50, 2)
    assert len({tuple(p) for p in r300[0]}) == 50


def test_pure_shift_and_settings_read_at_call(monkeypatch):
    # b places every ground point 3 m east of a: the fit moves b 3 m west.
    a_world, a_des, b_world, b_des = pair(80)
    r = b.match_pair_similarity(a_world, a_des, b_world + [3.0, 0.0], b_des, None, np.random.default_rng(0))
    assert r[3] == pytest.approx(0.0, abs=1e-6) and r[4] == pytest.approx(3.0, abs=1e-5)
    np.testing.assert_allclose(r[0] - r[1], np.tile([-3.0, 0.0], (50, 1)), atol=1e-9)
    monkeypatch.setattr(b, "PTS_PER_PAIR", 30)
    assert match(pair(80))[0].shape == (30, 2)
    monkeypatch.setattr(b, "MAX_REL_SCALE", 0.01)
    assert match(pair(60, scale=1.03)) is None
    monkeypatch.setattr(b, "MAX_REL_ROT_DEG", 1.0)   # bound as the default at load
    assert match(pair(60, rot=3.0)) is not None


def test_tiny_train_sets_give_no_pair():
    a_world, a_des, b_world, b_des = pair(30)
    for k in (0, 1):
        assert b.match_pair_similarity(a_world, a_des, b_world[:k], b_des[:k], None, None) is None
    assert b.match_pair_similarity(a_world[:0], a_des[:0], b_world, b_des, None, None) is None


# ---------------------------------------------------------------- filter_opposite

def cand(i, rot):
    return (i, i + 1, (np.zeros((15, 2)), np.zeros((15, 2)), 15, rot, 1.0))


OPPOSITE = [
    ("none", [], None, None, [], 0.0),
    ("median", [(0, 6.0), (0, 6.5), (0, 7.0), (0, 15.0)], [1, -1], None, [0, 1, 2], 6.75),
    ("signed", [(1, -6.5), (0, 6.0), (0, 7.0)], [1, -1, 1], None, [0, 1, 2], 6.5),
    ("single", [(0, 17.0)], [1, 1], None, [0], 17.0),
    ("split", [(0, 5.0), (0, 10.0)], [1, 1], None, [], 7.5),
    ("at-tol", [(0, 1.0), (0, 2.0), (0, 3.0)], [1], 1.0, [0, 1, 2], 2.0),
    ("tol-zero", [(0, 1.0), (0, 2.0), (0, 3.0)], [1], 0.0, [1], 2.0),
    ("explicit", [(0, 6.0), (0, 10.0), (0, 8.0)], [1], 2.5, [0, 1, 2], 8.0),
]


@pytest.mark.parametrize("name,cands,dirs,tol,kept,med", OPPOSITE, ids=[o[0] for o in OPPOSITE])
def test_filter_opposite(name, cands, dirs, tol, kept, med):
    cs = [cand(i, r) for i, r in cands]
    got, m = b.filter_opposite(cs, None if dirs is None else np.array(dirs), tol)
    assert m == med and type(m) is float
    assert len(got) == len(kept) and all(g is cs[k] for g, k in zip(got, kept))


def test_filter_opposite_reads_its_tolerance_at_call(monkeypatch):
    cs = [cand(0, 6.0), cand(0, 9.5), cand(0, 7.0)]
    assert len(b.filter_opposite(cs, [1])[0]) == 2
    monkeypatch.setattr(b, "OPP_ROT_TOL", 2.5)
    assert len(b.filter_opposite(cs, [1])[0]) == 3


# ---------------------------------------------------------------- match_components

COMPONENTS = [
    (4, [], [0, 1, 2, 3]),
    (0, [], []),
    (5, [(0, 2), (1, 3)], [0, 1, 0, 1, 2]),
    (5, [(3, 4), (0, 4)], [0, 1, 2, 0, 0]),
    (4, [(1, 2), (2, 1), (1, 2)], [0, 1, 1, 2]),
    (6, [(k, k + 1) for k in range(5)], [0] * 6),
]


@pytest.mark.parametrize("n,edges,want", COMPONENTS)
def test_match_components(n, edges, want):
    entries = [(i, j, None, None, 20) for i, j in edges]
    got = b.match_components(n, entries)
    assert got.dtype == np.int64 and got.tolist() == want
    with pytest.raises(IndexError):
        b.match_components(3, [(0, 3, None, None, 1)])
