"""The similarity adjustment of the fast 2D mode: solve, refinement, transforms, global error."""

import math

import numpy as np
import pytest

from velmora.photo import brasken as b


# ---------------------------------------------------------------- a dense oracle

def blocks(r):
    B = np.zeros((len(r), 2, 4))
    B[:, 0, 0] = B[:, 1, 1] = 1.0
    B[:, 0, 2], B[:, 0, 3] = -r[:, 1], r[:, 0]
    B[:, 1, 2], B[:, 1, 3] = r[:, 0], r[:, 1]
    return B


def spd_solve(A, g):
    """Cholesky by plain array operations: LAPACK's threads crawl on a busy machine."""
    L = np.array(A, float)
    m = len(L)
    for k in range(m):
        L[k, k] = math.sqrt(L[k, k])
        L[k + 1:, k] /= L[k, k]
        L[k + 1:, k + 1:] -= np.outer(L[k + 1:, k], L[k + 1:, k])
    y = np.array(g, float)
    for k in range(m):
        y[k] = (y[k] - L[k, :k] @ y[:k]) / L[k, k]
    for k in reversed(range(m)):
        y[k] = (y[k] - L[k + 1:, k] @ y[k + 1:]) / L[k, k]
    return y


def dense_solve(centres, matches, n, pos_sigma, comp, weak=False, yaw_sigma_deg=1.5, R0=100.0,
                huber=1.5, iters=5, scale_sigma=0.05):
    """The adjustment's objective written out densely: tie points, priors, one squared sum
    per group and parameter type, reweighted as stated."""
    I = np.concatenate([np.full(len(m[2]), m[0]) for m in matches]).astype(int)
    J = np.concatenate([np.full(len(m[2]), m[1]) for m in matches]).astype(int)
    QA = np.concatenate([np.asarray(m[2], float).reshape(-1, 2) for m in matches])
    QB = np.concatenate([np.asarray(m[3], float).reshape(-1, 2) for m in matches])
    W0 = np.concatenate([np.full(len(m[2]), math.sqrt(min(m[4], 100) / 100.0)) for m in matches])
    K = len(I)
    BI = blocks((QA - centres[I]) / R0)
    BJ = -blocks((QB - centres[J]) / R0)
    dq = QA - QB
    Jac = np.zeros((2 * K, 4 * n))
    for k in range(K):
        Jac[2 * k:2 * k + 2, 4 * I[k]:4 * I[k] + 4] += BI[k]
        Jac[2 * k:2 * k + 2, 4 * J[k]:4 * J[k] + 4] += BJ[k]
    f = 6.0 if weak else 1.0
    sig = np.full(n, 50.0) if weak else np.asarray(pos_sigma, float)
    ysig = np.radians(yaw_sigma_deg * f) * R0
    ssig = scale_sigma * f * R0
    prior = np.zeros(4 * n)
    prior[0::4] = prior[1::4] = 1.0 / sig
    prior[2::4], prior[3::4] = 1.0 / ysig, 1.0 / ssig
    G2 = [9.0, 9.0, 9.0 if weak else 0.0025, 9.0]
    C = np.diag(prior ** 2)
    for lab in np.unique(comp):
        members = np.flatnonzero(np.asarray(comp) == lab)
        for t in range(4):
            u = np.zeros(4 * n)
            u[4 * members + t] = 1.0
            C += G2[t] * np.outer(u, u)
    w = W0.copy()
    for _ in range(iters):
        w2 = np.repeat(w ** 2, 2)
        A = np.einsum("ki,k,kj->ij", Jac, w2, Jac) + C
        g = -np.einsum("ki,k->i", Jac, w2 * dq.ravel())
        x = spd_solve(A, g).reshape(n, 4)
        e = (Jac @ x.ravel()).reshape(K, 2) + dq
        res = np.hypot(e[:, 0], e[:, 1])
        w = W0 * np.sqrt(np.minimum(1.0, huber / np.maximum(res, 1e-9)))
    img = np.zeros(n)
    cnt = np.zeros(n)
    np.add.at(img, I, res ** 2)
    np.add.at(img, J, res ** 2)
    np.add.at(cnt, I, 1)
    np.add.at(cnt, J, 1)
    return (x[:, :2], x[:, 2] / R0, x[:, 3] / R0, math.sqrt(np.mean(np.sum(dq ** 2, axis=1))),
            math.sqrt(np.mean(res ** 2)), np.sqrt(img / np.maximum(cnt, 1)))


def close(got, want, rtol=1e-9):
    want = np.asarray(want, float)
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * max(np.abs(want).max(), 1e-300))


def random_problem(rng, n, edges, spread=3.0, k=(4, 12)):
    centres = rng.uniform(0, 400, (n, 2))
    matches = []
    for i, j, inl in edges:
        kk = int(rng.integers(*k))
        ground = (centres[i] + centres[j]) / 2 + rng.normal(0, 20, (kk, 2))
        qa = ground + rng.normal(0, spread, (1, 2)) + rng.normal(0, 0.5, (kk, 2))
        qb = ground + rng.normal(0, spread, (1, 2)) + rng.normal(0, 0.5, (kk, 2))
        matches.append((i, j, qa, qb, inl))
    return centres, matches


def chain(a, b, inl=60):
    return [(i, i + 1, inl) for i in range(a, b - 1)]


PROBLEMS = {
    # a pair twice, not adjacent, and once reversed; an unmatched photograph; a zero-weight pair
    "runs": (8, [(0, 1, 40), (1, 2, 300), (0, 1, 25), (2, 0, 50), (1, 0, 80), (3, 4, 0),
                 (4, 5, 70), (5, 6, 90)], None),
    # a block larger than the dense limit, plus two small blocks
    "large": (40, chain(0, 30) + [(0, 10, 50), (5, 25, 30), (29, 3, 100)] + chain(31, 35) + [(36, 37, 20)],
              None),
    # labels that are not the pair graph's groups: split, merged, non-consecutive
    "labels": (12, chain(0, 6) + [(6, 7, 50), (8, 9, 40)],
               [7, 7, 3, 3, 3, 100, 7, 42, 42, 5, 42, 9]),
}


@pytest.mark.parametrize("name", sorted(PROBLEMS))
@pytest.mark.parametrize("weak", [False, True])
@pytest.mark.parametrize("iters", [1, 5])
def test_solve_matches_a_dense_solve_of_the_objective(name, weak, iters):
    n, edges, labels = PROBLEMS[name]
    rng = np.random.default_rng(hash(name) % 1000)
    centres, matches = random_problem(rng, n, edges)
    comp = b.match_components(n, matches) if labels is None else np.array(labels)
    pos = rng.uniform(0.5, 8.0, n)
    got = b.solve_similarity(centres, matches, n, pos, comp, weak=weak, iters=iters)
    want = dense_solve(centres, matches, n, pos, comp, weak=weak, iters=iters)
    for g, w in zip(got, want):
        close(g, w)


def test_duplicated_pair_equals_one_match_and_isolated_photo_stays():
    rng = np.random.default_rng(3)
    centres, matches = random_problem(rng, 4, [(0, 1, 60), (1, 2, 60)])
    i, j, qa, qb, inl = matches[0]
    split = [(i, j, qa[:3], qb[:3], inl), matches[1], (j, i, qb[3:], qa[3:], inl)]
    merged = [matches[0], matches[1]]
    comp = np.array([0, 0, 0, 3])
    pos = np.full(4, 2.0)
    a = b.solve_similarity(centres, split, 4, pos, comp)
    c = b.solve_similarity(centres, merged, 4, pos, comp)
    for x, y in zip(a[:3], c[:3]):
        close(x, y, 1e-10)
    assert a[0][3].tolist() == [0.0, 0.0] and a[1][3] == 0.0 and a[2][3] == 0.0 and a[5][3] == 0.0


def test_inlier_counts_from_100_up_weigh_the_same():
    centres = np.array([[0.0, 0.0], [50.0, 0.0]])
    qa = np.array([[20.0, 5.0], [25.0, -5.0], [30.0, 0.0]])
    qb = qa + [[0.0, 0.0], [0.0, 0.0], [4.0, 0.0]]
    comp = np.array([0, 0])
    f1 = b.solve_similarity(centres, [(0, 1, qa, qb, 100)], 2, [1.0, 1.0], comp)
    f4 = b.solve_similarity(centres, [(0, 1, qa, qb, 400)], 2, [1.0, 1.0], comp)
    for x, y in zip(f1, f4):
        np.testing.assert_array_equal(x, y)
    assert f1[3] == pytest.approx(math.sqrt(16.0 / 3))


ERRORS = [
    ("empty", lambda c, m: dict(matches=[]), ValueError, "at least one"),
    ("four", lambda c, m: dict(matches=[m[0][:4]]), ValueError, "five values"),
    ("rows", lambda c, m: dict(matches=[(0, 1, m[0][2], m[0][3][:-1], 50)]), ValueError, "differ in rows"),
    ("iters", lambda c, m: dict(iters=0), ValueError, "iters"),
    ("index", lambda c, m: dict(matches=[(0, 5, m[0][2], m[0][3], 50)]), IndexError, "outside"),
    ("nan-tie", lambda c, m: dict(matches=[m[0], (1, 2, m[1][2], np.where(m[1][3] > -1e9, np.nan, 0), 50)]),
     ValueError, "photograph 2"),
    ("nan-centre", lambda c, m: dict(centres=np.where(np.arange(3)[:, None] == 1, np.nan, c)),
     ValueError, "photograph 1 has a non-finite centre"),
    ("nan-sigma", lambda c, m: dict(pos_sigma=[1.0, 1.0, np.inf]), ValueError, "photograph 2"),
]


@pytest.mark.parametrize("name,change,exc,text", ERRORS, ids=[e[0] for e in ERRORS])
def test_solve_refuses_bad_input_before_solving(name, change, exc, text):
    rng = np.random.default_rng(5)
    centres, matches = random_problem(rng, 3, [(0, 1, 50), (1, 2, 50)])
    args = dict(centres=centres, matches=matches, n=3, pos_sigma=[1.0, 1.0, 1.0], comp=[0, 0, 0])
    args.update(change(centres, matches))
    with pytest.raises(exc, match=text):
        b.solve_similarity(**args)
    if name in ("empty", "four", "rows"):
        with pytest.raises(exc, match=text):
            b.refine_similarity(**args, yaw_sigma_deg=1.5)


def test_weak_mode_reads_no_position_sigma_and_defaults_bound_at_load(monkeypatch):
    rng = np.random.default_rng(8)
    centres, matches = random_problem(rng, 3, [(0, 1, 50), (1, 2, 50)])
    weak = b.solve_similarity(centres, matches, 3, None, [0, 0, 0], weak=True)
    close(weak[0], dense_solve(centres, matches, 3, None, [0, 0, 0], weak=True)[0])
    ref = b.solve_similarity(centres, matches, 3, [2, 2, 2], [0, 0, 0])
    monkeypatch.setattr(b, "YAW_SIGMA_DEG", 7.0)   # a default bound when defined
    np.testing.assert_array_equal(b.solve_similarity(centres, matches, 3, [2, 2, 2], [0, 0, 0])[1], ref[1])
    monkeypatch.setattr(b, "SCALE_SIGMA", 0.2)     # read at every call
    close(b.solve_similarity(centres, matches, 3, [2, 2, 2], [0, 0, 0])[2],
          dense_solve(centres, matches, 3, [2, 2, 2], [0, 0, 0], scale_sigma=0.2)[2])


# ---------------------------------------------------------------- a synthetic block

def similarity(c, d, th, sg, p):
    R = np.array([[math.cos(th), -math.sin(th)], [math.sin(th), math.cos(th)]])
    return c + (1 + sg) * (p - c) @ R.T + d


def synthetic_block(rows, cols, d, th, sg, seed=0, k=50, noise=0.05, outliers=0.05, foot=110.0):
    """Photographs `spacing` 60 m apart; each places the common ground points through the
    inverse of its own similarity (d, th, sg), with noise and gross outliers."""
    rng = np.random.default_rng(seed)
    gy, gx = np.mgrid[0:rows, 0:cols]
    centres = np.c_[gx.ravel() * 60.0, gy.ravel() * 60.0] + 1000.0
    n = len(centres)
    pairs = b.select_pairs(centres, np.full(n, 0.9 * foot))
    matches = []
    for i, j in pairs:
        # Uniform over the overlap of the two square footprints.
        lo = np.maximum(centres[i], centres[j]) - foot / 2
        hi = np.minimum(centres[i], centres[j]) + foot / 2
        ground = rng.uniform(lo, hi, (k, 2))
        place = []
        for p in (i, j):
            R = np.array([[math.cos(th[p]), math.sin(th[p])], [-math.sin(th[p]), math.cos(th[p])]])
            place.append(centres[p] + ((ground - d[p] - centres[p]) @ R.T) / (1 + sg[p])
                         + rng.normal(0, noise, (k, 2)))
        bad = rng.random(k) < outliers
        place[0][bad] += rng.uniform(5, 20, (bad.sum(), 2)) * rng.choice([-1, 1], (bad.sum(), 2))
        matches.append((i, j, place[0], place[1], 200))
    return centres, matches, pairs


def random_similarities(n, seed):
    rng = np.random.default_rng(seed)
    d = rng.uniform(-3, 3, (n, 2))
    th = np.radians(rng.uniform(-3, 3, n))
    sg = rng.uniform(-0.01, 0.01, n)
    return d - d.mean(0), th - th.mean(), sg - sg.mean()


def without_global(centres, d):
    """d less its best common similarity pattern (p - mean) A: what the gauge and the
    priors cannot tell from a turn or scaling of the whole block."""
    c = centres - centres.mean(0)
    A, *_ = np.linalg.lstsq(c, d, rcond=None)
    a, w = (A[0, 0] + A[1, 1]) / 2, (A[0, 1] - A[1, 0]) / 2
    return d - c @ np.array([[a, w], [-w, a]])


def block_truth(seed):
    d, th, sg = random_similarities(80, seed)
    gy, gx = np.mgrid[0:8, 0:10]
    d = without_global(np.c_[gx.ravel(), gy.ravel()] * 60.0, d)
    return d - d.mean(0), th, sg


def errors(fit, d, th, sg):
    """Largest errors of shift, rotation (degrees) and scale, up to the gauge's means."""
    ed, et, es = fit[0] - d, fit[1] - th, fit[2] - sg
    return (np.abs(ed - ed.mean(0)).max(), np.degrees(np.abs(et - et.mean()).max()),
            np.abs(es - es.mean()).max())


def test_refinement_composes_rounds_into_each_photographs_similarity():
    d, th, sg = block_truth(1)
    centres, matches, _ = synthetic_block(8, 10, d, th, sg, seed=2, noise=0.0, outliers=0.0, foot=200.0)
    kept = [(qa.copy(), qb.copy()) for _, _, qa, qb, _ in matches]
    comp = b.match_components(80, matches)
    one = errors(b.refine_similarity(centres, matches, 80, np.full(80, 5.0), comp, 5.0, rounds=1), d, th, sg)
    fit = b.refine_similarity(centres, matches, 80, np.full(80, 5.0), comp, 5.0)
    ed, et, es = errors(fit, d, th, sg)
    assert ed < 0.05 and et < 0.01 and es < 1e-4
    assert one[1] > 10 * et  # a turn of degrees needs more than one linear step
    # Each photograph's total similarity applied to the caller's tie points gives the
    # points the rounds end with: the placements agree.
    gap = [np.hypot(*(similarity(centres[i], fit[0][i], fit[1][i], fit[2][i], qa)
                      - similarity(centres[j], fit[0][j], fit[1][j], fit[2][j], qb)).T)
           for i, j, qa, qb, _ in matches]
    assert np.max(np.concatenate(gap)) < 1e-3
    assert fit[3] > 1.0 and fit[4] < 1e-3
    for (_, _, qa, qb, _), (a, c) in zip(matches, kept):
        np.testing.assert_array_equal(qa, a)
        np.testing.assert_array_equal(qb, c)


def test_refinement_with_noise_and_gross_outliers():
    d, th, sg = block_truth(3)
    centres, matches, _ = synthetic_block(8, 10, d, th, sg, seed=4, foot=200.0)
    fit = b.refine_similarity(centres, matches, 80, np.full(80, 5.0), b.match_components(80, matches), 5.0)
    ed, et, es = errors(fit, d, th, sg)
    # Huber weights bound each outlier's pull but do not remove it.
    assert ed < 0.2 and et < 0.06 and es < 1.5e-3


def test_one_round_is_one_solve():
    rng = np.random.default_rng(9)
    centres, matches = random_problem(rng, 6, chain(0, 6))
    pos, comp = np.full(6, 3.0), np.zeros(6, int)
    r = b.refine_similarity(centres, matches, 6, pos, comp, 2.0, rounds=1)
    s1 = b.solve_similarity(centres, matches, 6, pos, comp, weak=False, yaw_sigma_deg=2.0)
    for k in (0, 1, 3, 4, 5):
        np.testing.assert_array_equal(r[k], s1[k])
    np.testing.assert_array_equal(r[2], (1.0 + s1[2]) - 1.0)
    with pytest.raises(ValueError, match="rounds"):
        b.refine_similarity(centres, matches, 6, pos, comp, 2.0, rounds=0)


@pytest.mark.parametrize("kind,expect", [("scale", (0.01, 0.0)), ("turn", (0.0, math.radians(0.5)))])
def test_weak_solve_shows_a_common_scale_or_turn(kind, expect):
    n = 80
    th = np.full(n, -math.radians(0.5)) if kind == "turn" else np.zeros(n)
    sg = np.full(n, 1 / 1.01 - 1) if kind == "scale" else np.zeros(n)
    centres, matches, _ = synthetic_block(8, 10, np.zeros((n, 2)), th, sg, seed=4)
    comp = b.match_components(n, matches)
    fit = b.solve_similarity(centres, matches, n, None, comp, weak=True)
    a, w = b.global_similarity_error(centres, fit[0])
    target = max(abs(expect[0]), abs(expect[1]))
    assert abs(a - expect[0]) <= 0.05 * target and abs(w - expect[1]) <= 0.05 * target


def test_corridor_gives_only_a_scale():
    n = 12
    sg = np.full(n, 1 / 1.01 - 1)
    centres, matches, _ = synthetic_block(1, n, np.zeros((n, 2)), np.zeros(n), sg, seed=5, outliers=0.0)
    fit = b.solve_similarity(centres, matches, n, None, b.match_components(n, matches), weak=True)
    a, w = b.global_similarity_error(centres, fit[0])
    assert w is None and a == pytest.approx(0.01, rel=0.05)


# ---------------------------------------------------------------- transforms

def meta(yaw=30.0, gsd=0.02, w=4000, h=3000, E=500.0, N=800.0):
    m = b.Meta()
    m.yaw, m.gsd, m.w, m.h, m.E, m.N = yaw, gsd, w, h, E, N
    return m


def test_transform_refined_is_the_first_guess_moved_turned_and_scaled():
    m = meta()
    L0, t0 = b.transform_for(m, m.E, m.N)
    L, t = b.transform_refined(m, (0, 0), 0.0, 0.0)
    close(L, L0, 1e-15), close(t, t0, 1e-15)
    L, t = b.transform_refined(m, [1.5, -2.0], 0.0, 0.0)
    Ls, ts = b.transform_for(m, m.E, m.N, 1.5, -2.0)
    close(L, Ls, 1e-15), close(t, ts, 1e-12)
    th, sg = 0.3, 0.02
    L, t = b.transform_refined(m, np.array([3.0, 4.0]), th, sg)
    close(L @ [m.w / 2, m.h / 2] + t, [m.E + 3.0, m.N + 4.0], 1e-12)
    turned = meta(yaw=m.yaw - math.degrees(th), gsd=m.gsd * (1 + sg))
    close(L, b.transform_for(turned, m.E, m.N)[0], 1e-12)
    # yaw 0 has its top edge north; a quarter turn counterclockwise faces it west.
    L, _ = b.transform_refined(meta(yaw=0.0), (0, 0), math.pi / 2, 0.0)
    up = L @ [0.0, -1.0]
    close(up / np.hypot(*up), [-1.0, 0.0], 1e-12)


def test_rotate_matches_turns_about_each_photographs_centre():
    centres = np.array([[0.0, 0.0], [10.0, 5.0]])
    fifth = object()
    qa = np.array([[1.0, 0.0], [0.0, 0.0], [3.0, -2.0]])
    qb = np.array([[10.0, 5.0], [12.0, 5.0], [7.0, 1.0]])
    mt = [(0, 1, qa, qb, fifth), (1, 0, np.zeros((0, 2)), np.zeros((0, 2)), 7)]
    ang = 0.4
    out = b.rotate_matches(mt, centres, ang)
    assert out[0][4] is fifth and out[0][0] is mt[0][0] and len(out) == 2
    close(out[0][2][0], [math.cos(ang), math.sin(ang)], 1e-15)   # north of east
    assert out[0][2][1].tolist() == [0.0, 0.0] and out[0][3][0].tolist() == [10.0, 5.0]
    assert out[1][2].shape == (0, 2) and out[1][3].shape == (0, 2)
    back = b.rotate_matches(out, centres, -ang)
    close(back[0][2], qa, 1e-14), close(back[0][3], qb, 1e-14)
    close(b.rotate_matches(mt, centres, 2 * math.pi)[0][3], qb, 1e-14)
    np.testing.assert_array_equal(b.rotate_matches(mt, centres, 0.0)[0][2], qa)
    assert qa[0].tolist() == [1.0, 0.0]
    assert b.rotate_matches([], centres, 1.0) == []
    with pytest.raises(ValueError, match="five values"):
        b.rotate_matches([(0, 1, qa, qb)], centres, 1.0)
    with pytest.raises(IndexError):
        b.rotate_matches([(0, 2, qa, qb, 1)], centres, 1.0)


# ---------------------------------------------------------------- global error

def grid(k, step):
    y, x = np.mgrid[0:k, 0:k]
    return np.c_[x.ravel(), y.ravel()] * float(step) + [300.0, -200.0]


def line(n, sd, across=0.0):
    t = np.linspace(-1, 1, n)
    t = t / t.std() * sd
    return np.c_[t, across * np.resize([1.0, -1.0], n)] @ np.array([[0.6, 0.8], [-0.8, 0.6]]) + 50.0


def pattern(c, a, w):
    c = c - c.mean(0)
    return c @ np.array([[a, w], [-w, a]])


GLOBAL = [
    ("five", grid(3, 100)[:5], lambda c: pattern(c, 0.01, 0.0), None),
    ("grid100", grid(4, 100), lambda c: pattern(c, 0.01, -0.02), (0.01, -0.02)),
    ("outward", grid(4, 100), lambda c: 0.01 * (c - c.mean(0)), (0.01, 0.0)),
    ("turn", grid(4, 30), lambda c: pattern(c, 0.0, 0.01), (0.0, 0.01)),
    ("grid15", grid(4, 15), lambda c: pattern(c, 0.01, 0.0), None),
    ("line", line(8, 30.5), lambda c: pattern(c, 0.03, 0.05), (0.03, None)),
    ("short-line", line(8, 29.5), lambda c: pattern(c, 0.03, 0.0), None),
    ("compact", line(10, 40.0, across=19.0), lambda c: pattern(c, -0.05, 0.0), (-0.05, None)),
    ("wide-corridor", line(10, 800.0, across=150.0), lambda c: pattern(c, 0.01, 0.0), (0.01, None)),
    ("too-large", grid(4, 100), lambda c: pattern(c, 0.25, 0.0), None),
    ("too-turned", grid(4, 100), lambda c: pattern(c, 0.0, -0.21), None),
    ("zero", grid(4, 100), lambda c: np.zeros_like(c), (0.0, 0.0)),
    ("zero-line", line(8, 40.0), lambda c: np.zeros_like(c), (0.0, None)),
    ("nan", grid(4, 100), lambda c: np.full_like(c, np.nan), None),
]


@pytest.mark.parametrize("name,centres,shifts,want", GLOBAL, ids=[g[0] for g in GLOBAL])
def test_global_similarity_error(name, centres, shifts, want):
    got = b.global_similarity_error(centres, shifts(centres))
    if want is None:
        assert got is None
        return
    assert got[0] == pytest.approx(want[0], abs=1e-12)
    if want[1] is None:
        assert got[1] is None
    else:
        assert got[1] == pytest.approx(want[1], abs=1e-12)
