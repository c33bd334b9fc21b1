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
