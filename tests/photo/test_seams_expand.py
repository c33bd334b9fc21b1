"""One expansion move checked against an independent pricing of every keep/take choice."""

import itertools

import numpy as np
import pytest

from velmora.photo import seams

F = np.float32
Q, INF, CAP_DIFF, SEAM_LEN, CONS_LAM = 8, 100000000, F(80.0), F(2.0), F(24.0)


def cap(v):
    return int(min(max(np.rint(F(v) * F(Q)), 0), INF))


def sample(L, y, x):
    yy, xx = y - L.r0, x - L.c0
    if 0 <= yy < L.h and 0 <= xx < L.wd and L.w[yy, xx] > 0:
        return L.rgb[yy, xx].astype(F), True
    return np.zeros(3, F), False


def diff(layers, a, b, y, x):
    ca, oa = sample(layers[a], y, x)
    cb, ob = sample(layers[b], y, x)
    if not (oa and ob):
        return CAP_DIFF
    d = np.abs(ca - cb)
    return F(F(F(d[0] + d[1]) + d[2]) / F(3))


def price(layers, lab, alpha, lam, hc, fixed):
    """Cells of the move, their terminal capacities and the pair terms, from the cost model."""
    A = layers[alpha]
    H, W = lab.shape
    nodes = [(y, x) for y in range(A.r0, A.r0 + A.h) for x in range(A.c0, A.c0 + A.wd) if A.w[y - A.r0, x - A.c0] > 0]
    if not nodes or all(lab[y, x] == alpha for y, x in nodes):
        return None
    idx = {c: i for i, c in enumerate(nodes)}
    lamf = F(lam)
    src, snk = [], []
    for y, x in nodes:
        l = lab[y, x]
        L = layers[l]
        wn = L.w[y - L.r0, x - L.c0]
        pn = L.pen[y - L.r0, x - L.c0] if L.pen is not None else F(0)
        da = lamf * (F(1) - np.clip(A.w[y - A.r0, x - A.c0], F(0), F(1)))
        if A.pen is not None:
            da = F(da + CONS_LAM * A.pen[y - A.r0, x - A.c0])
        dk = F(lamf * (F(1) - np.clip(wn, F(0), F(1))) + CONS_LAM * pn)
        if l == alpha:
            dk = F(12500000.0)
        if fixed is not None and fixed[y, x] >= 0:
            if fixed[y, x] != alpha:
                da = F(12500000.0)
            else:
                dk = F(12500000.0)
        src.append(F(da))
        snk.append(F(dk))
    same, dif = [], []
    r0, r1 = max(A.r0 - 1, 0), min(A.r0 + A.h + 1, H)
    c0, c1 = max(A.c0 - 1, 0), min(A.c0 + A.wd + 1, W)
    for dy, dx in ((0, 1), (1, 0)):
        border = []
        for py in range(r0, r1 - dy):
            for px in range(c0, c1 - dx):
                p, q = (py, px), (py + dy, px + dx)
                lp, lq = lab[p], lab[q]
                if lp < 0 or lq < 0 or (p not in idx and q not in idx):
                    continue
                sl = SEAM_LEN
                if hc is not None:
                    sl = F(sl + (hc[p] + hc[q]))
                if p in idx and q in idx:
                    if lp == lq:
                        v = F(F(diff(layers, alpha, lp, *p) + diff(layers, alpha, lp, *q)) + sl)
                        same.append((idx[p], idx[q], cap(v)))
                    else:
                        v_pa = F(F(diff(layers, lp, alpha, *p) + diff(layers, lp, alpha, *q)) + sl) * F(lp != alpha)
                        v_aq = F(F(diff(layers, alpha, lq, *p) + diff(layers, alpha, lq, *q)) + sl) * F(lq != alpha)
                        v_pq = F(F(diff(layers, lp, lq, *p) + diff(layers, lp, lq, *q)) + sl)
                        dif.append((idx[p], idx[q], cap(v_pa), cap(v_aq), cap(v_pq)))
                else:
                    border.append((p, q, lp, lq, sl))
        for mine_is_p in (True, False):
            for p, q, lp, lq, sl in border:
                if (p in idx) != mine_is_p:
                    continue
                m, lm, lo = (p, lp, lq) if mine_is_p else (q, lq, lp)
                i = idx[m]
                src[i] = F(src[i] + F(F(2) * diff(layers, alpha, lo, *m) + sl) * F(lo != alpha))
                snk[i] = F(snk[i] + F(F(2) * diff(layers, lm, lo, *m) + sl) * F(lm != lo))
    return nodes, [cap(v) for v in src], [cap(v) for v in snk], same, dif


def oracle(layers, lab, alpha, lam, hc, fixed):
    """Cells that the move must change: the union of the take-sets of all cheapest choices."""
    priced = price(layers, lab, alpha, lam, hc, fixed)
    if priced is None:
        return set()
    nodes, src, snk, same, dif = priced
    n = len(nodes)
    X = (np.arange(2**n)[:, None] >> np.arange(n)) & 1  # 1 = takes alpha
    cost = (X * np.array(src, np.int64) + (1 - X) * np.array(snk, np.int64)).sum(1)
    for i, j, c in same:
        cost += c * (X[:, i] != X[:, j])
    for i, j, pa, aq, pq in dif:
        xi, xj = X[:, i], X[:, j]
        cost += np.select(
            [(xi == 0) & (xj == 0), (xi == 1) & (xj == 0), (xi == 0) & (xj == 1)],
            [min(pq, pa + aq), min(aq, pa + pq), min(pa, aq + pq)],
            0,
        )
    take = X[cost == cost.min()].any(0)
    return {nodes[i] for i in range(n) if take[i] and lab[nodes[i]] != alpha}


def random_problem(rng):
    H, W = int(rng.integers(2, 7)), int(rng.integers(2, 7))
    n = int(rng.integers(2, 5))
    layers = []
    for k in range(n):
        # the expanding layer's box stays small enough to enumerate
        hmax, wmax = (min(H, 3), min(W, 4)) if k == 0 else (H, W)
        h, wd = int(rng.integers(1, hmax + 1)), int(rng.integers(1, wmax + 1))
        r0, c0 = int(rng.integers(0, H - h + 1)), int(rng.integers(0, W - wd + 1))
        w = rng.choice([0.0, 0.2, 0.5, 0.9, 1.0, 1.3], size=(h, wd), p=[0.15, 0.2, 0.2, 0.2, 0.15, 0.1])
        rgb = rng.integers(0, 256, size=(h, wd, 3)).astype(np.float32)
        if rng.random() < 0.5:  # near-equal colours make ties and small differences
            rgb = np.float32(100) + rng.integers(0, 3, size=(h, wd, 3))
        L = seams.Layer(r0, c0, rgb, w)
        if rng.random() < 0.3:
            L.pen = rng.choice([0.0, 0.25, 1.0], size=(h, wd)).astype(np.float32)
        layers.append(L)
    lab = seams.initial_labels(layers, H, W)
    # any labelling that keeps the invariant: each cell shows a layer with data there
    for y, x in itertools.product(range(H), range(W)):
        cands = [k for k, L in enumerate(layers) if 0 <= y - L.r0 < L.h and 0 <= x - L.c0 < L.wd and L.w[y - L.r0, x - L.c0] > 0]
        if cands and rng.random() < 0.6:
            lab[y, x] = rng.choice(cands)
    hc = rng.choice([0.0, 0.0, 1.5, 7.0], size=(H, W)).astype(np.float32) if rng.random() < 0.4 else None
    fixed = None
    if rng.random() < 0.3:
        fixed = seams.apply_fixed(rng.integers(-1, n, size=(H, W)), layers)
    return layers, lab, 0, float(rng.choice([24.0, 3.0, 0.5])), hc, fixed


def test_expand_matches_enumeration_of_cuts():
    rng = np.random.default_rng(7)
    checked = 0
    for _ in range(400):
        layers, lab, alpha, lam, hc, fixed = random_problem(rng)
        want = oracle(layers, lab, alpha, lam, hc, fixed)
        before = lab.copy()
        n = seams._expand(layers, lab, alpha, lam, hc, fixed)
        got = {tuple(c) for c in np.argwhere(lab != before)}
        assert got == want and n == len(want)
        assert np.all(lab[lab != before] == alpha)
        checked += bool(want)
    assert checked > 50  # the draws exercise moves that change cells


def test_expand_writes_into_the_callers_grid_only():
    L = seams.Layer(0, 0, np.full((2, 2, 3), 100.0), np.ones((2, 2)))
    M = seams.Layer(0, 0, np.full((2, 2, 3), 100.0), np.full((2, 2), 0.1))
    lab = np.ones((2, 2), np.int32)
    assert seams._expand([L, M], lab, 0, 24.0) == 4 and (lab == 0).all()
    for bad in (np.ones((2, 2), np.int64), np.ones((2, 4), np.int32)[:, ::2], [[1, 1], [1, 1]]):
        with pytest.raises(TypeError):
            seams._expand([L, M], bad, 0, 24.0)


def test_gather_and_cdiff():
    L = seams.Layer(2, 3, np.arange(24, dtype=np.float32).reshape(2, 4, 3), [[1, 0, 0.001, 1], [1, 1, 1, 1]])
    ys = np.array([1, 2, 2, 2, 3, 4, 2, 2])
    xs = np.array([3, 3, 4, 5, 6, 3, 2, 7])
    out, ok = seams._gather([L], np.zeros(8, np.int32), ys, xs)
    # above the box, inside (w 1, w 0, w 0.001), last cell, below, left, right: never wrapped
    assert ok.tolist() == [False, True, False, True, True, False, False, False]
    assert out[1].tolist() == [0, 1, 2] and out[4].tolist() == [21, 22, 23] and not out[~ok].any()
    e, eok = seams._gather([L], np.zeros(0, np.int32), np.zeros(0, int), np.zeros(0, int))
    assert e.shape == (0, 3) and e.dtype == np.float32 and eok.shape == (0,) and eok.dtype == bool
    a = np.array([[10, 20, 30], [0, 0, 0], [5, 5, 5], [1, 2, 3]], np.float32)
    b = np.array([[40, 20, 0], [255, 255, 255], [5, 5, 5], [1, 2, 4]], np.float32)
    d = seams._cdiff(a, np.array([1, 1, 0, 1], bool), b, np.array([1, 1, 1, 1], bool))
    assert d.dtype == np.float32
    assert d.tolist() == [20.0, 255.0, 80.0, float(np.float32(1) / np.float32(3))]
    assert seams._cdiff(np.zeros((0, 3)), np.zeros(0, bool), np.zeros((0, 3)), np.zeros(0, bool)).shape == (0,)


def test_inputs_that_would_read_outside_a_box_are_refused():
    L = seams.Layer(0, 0, np.full((2, 2, 3), 100.0), np.ones((2, 2)))
    M = seams.Layer(1, 1, np.full((1, 1, 3), 100.0), np.ones((1, 1)))
    with pytest.raises(ValueError):
        seams.initial_labels([seams.Layer(1, 0, np.zeros((2, 2, 3)), np.ones((2, 2)))], 2, 2)
    with pytest.raises(ValueError):  # cell (0, 0) labelled with a layer that does not reach it
        seams._expand([L, M], np.ones((2, 2), np.int32), 0, 24.0)
    bad = seams.Layer(0, 0, np.zeros((2, 3, 3)), np.ones((2, 2)))
    with pytest.raises(ValueError):
        seams.optimize([bad], 2, 2)
    with pytest.raises(ValueError):
        seams.optimize([L], 2, 2, hcost=np.zeros((3, 3)))
