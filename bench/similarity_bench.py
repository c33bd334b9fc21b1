"""Similarity adjustment and pair matching of the fast 2D mode, timed.

    .venv/bin/python bench/similarity_bench.py            # 1 000, 5 000 and 20 000 photographs
    .venv/bin/python bench/similarity_bench.py --quick    # 500 and 2 000

First, `solve_similarity` (weak, 5 reweighting iterations) and `refine_similarity`
(3 rounds) on synthetic blocks of n photographs 60 m apart, 50 tie points per pair, as one
group (8 partners each) and as n/4 groups of four (the pairs inside each group), side by
side with the textbook SciPy formulation: per-tie-point normal blocks, `splu` of the
sparse matrix and a dense Woodbury update through 4m condition columns. Every case runs
in a child process of its own; peak memory is the growth of the child's resident set
during the call. A SciPy case whose dense columns alone would pass --max-gb is skipped, and one
whose solve takes longer than --slow seconds has its refinement estimated as three solves.

Then `match_pair_similarity` pairs per second against the knn search alone (the
same call on a pair that shares only 19 descriptors, so the ratio test ends it).
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np


# ---------------------------------------------------------------- synthetic blocks

def block(n, groups, seed=0, k=50):
    from velmora.photo import brasken as b

    rng = np.random.default_rng(seed)
    cols = int(math.ceil(math.sqrt(n)))
    idx = np.arange(n)
    centres = np.c_[(idx % cols) * 60.0, (idx // cols) * 60.0]
    if groups == 1:
        pairs = np.array(b.select_pairs(centres, np.full(n, 130.0)), dtype=np.int64)
    else:
        cell = (idx % cols) // 2 + ((idx // cols) // 2) * cols
        pairs = np.array([(i, j) for i in range(n) for j in range(i + 1, min(n, i + cols + 2))
                          if cell[i] == cell[j]], dtype=np.int64)
    d = rng.uniform(-3, 3, (n, 2))
    th = np.radians(rng.uniform(-2, 2, n))
    sg = rng.uniform(-0.01, 0.01, n)
    I, J = pairs[:, 0], pairs[:, 1]
    ground = (centres[I] + centres[J])[:, None, :] / 2 + rng.uniform(-25, 25, (len(pairs), k, 2))

    def placed(p):
        c = centres[p][:, None, :]
        co, si = np.cos(th[p])[:, None], np.sin(th[p])[:, None]
        v = ground - d[p][:, None, :] - c
        rot = np.stack([co * v[..., 0] + si * v[..., 1], -si * v[..., 0] + co * v[..., 1]], -1)
        return c + rot / (1 + sg[p])[:, None, None] + rng.normal(0, 0.05, ground.shape)

    QA, QB = placed(I), placed(J)
    matches = [(int(i), int(j), QA[q], QB[q], 200) for q, (i, j) in enumerate(pairs)]
    comp = b.match_components(n, matches)
    return centres, matches, comp


# ---------------------------------------------------------------- the SciPy formulation

def scipy_solve(centres, matches, n, pos_sigma, comp, weak=False, yaw_sigma_deg=1.5, R0=100.0,
                huber=1.5, iters=5):
    import scipy.sparse as sp
    from scipy.sparse.linalg import splu

    I = np.concatenate([np.full(len(m[2]), m[0]) for m in matches])
    J = np.concatenate([np.full(len(m[2]), m[1]) for m in matches])
    QA = np.concatenate([m[2] for m in matches])
    QB = np.concatenate([m[3] for m in matches])
    W0 = np.concatenate([np.full(len(m[2]), math.sqrt(min(m[4], 100) / 100.0)) for m in matches])
    ra, rb, dq = (QA - centres[I]) / R0, (QB - centres[J]) / R0, QA - QB

    def blocks(r):
        B = np.zeros((len(r), 2, 4))
        B[:, 0, 0] = B[:, 1, 1] = 1.0
        B[:, 0, 2], B[:, 0, 3], B[:, 1, 2], B[:, 1, 3] = -r[:, 1], r[:, 0], r[:, 0], r[:, 1]
        return B

    BI, BJ = blocks(ra), -blocks(rb)
    f = 6.0 if weak else 1.0
    sig = np.full(n, 50.0) if weak else np.asarray(pos_sigma, float)
    prior = np.zeros(4 * n)
    prior[0::4] = prior[1::4] = 1.0 / sig
    prior[2::4] = 1.0 / (np.radians(yaw_sigma_deg * f) * R0)
    prior[3::4] = 1.0 / (0.05 * f * R0)
    G2 = np.array([9.0, 9.0, 9.0 if weak else 0.0025, 9.0])
    starts = np.r_[0, np.flatnonzero((I[1:] != I[:-1]) | (J[1:] != J[:-1])) + 1]
    Ip, Jp = I[starts], J[starts]
    HII = np.einsum("kai,kaj->kij", BI, BI)
    HIJ = np.einsum("kai,kaj->kij", BI, BJ)
    HJJ = np.einsum("kai,kaj->kij", BJ, BJ)
    gI, gJ = np.einsum("kai,ka->ki", BI, dq), np.einsum("kai,ka->ki", BJ, dq)
    a_, b_ = np.meshgrid(np.arange(4), np.arange(4), indexing="ij")
    rI = (4 * Ip[:, None, None] + a_).ravel()
    cI = (4 * Ip[:, None, None] + b_).ravel()
    rJ = (4 * Jp[:, None, None] + a_).ravel()
    cJ = (4 * Jp[:, None, None] + b_).ravel()
    rows_all, cols_all = np.r_[rI, rI, rJ, rJ], np.r_[cI, cJ, cI, cJ]
    sizes = np.bincount(comp)
    multi = np.flatnonzero(sizes >= 2)
    single = sizes[comp] == 1
    diag_extra = prior ** 2
    diag_extra += np.repeat(single, 4) * np.tile(G2, n)
    m = len(multi)
    cols_u = np.zeros((4 * n, 4 * m)) if m else None
    for q, lab in enumerate(multi):
        for i in np.flatnonzero(comp == lab):
            cols_u[4 * i:4 * i + 4, 4 * q:4 * q + 4] = np.eye(4)
    d_u = np.tile(G2, m)
    red = lambda a: np.add.reduceat(a, starts, axis=0)

    def solve(w):
        w2 = w ** 2
        Hii, Hij, Hjj = red(w2[:, None, None] * HII), red(w2[:, None, None] * HIJ), red(w2[:, None, None] * HJJ)
        vals = np.r_[Hii.ravel(), Hij.ravel(), Hij.transpose(0, 2, 1).ravel(), Hjj.ravel()]
        Hs = sp.csc_matrix((vals, (rows_all, cols_all)), shape=(4 * n, 4 * n)) + sp.diags(diag_extra)
        g = np.zeros((n, 4))
        np.add.at(g, Ip, red(-w2[:, None] * gI))
        np.add.at(g, Jp, red(-w2[:, None] * gJ))
        lu = splu(sp.csc_matrix(Hs))
        y = lu.solve(g.ravel())
        if m:
            Z = lu.solve(cols_u)
            S = np.diag(1.0 / d_u) + cols_u.T @ Z
            y = y - Z @ np.linalg.solve(S, cols_u.T @ y)
        return y.reshape(n, 4)

    w = W0.copy()
    for _ in range(iters):
        x = solve(w)
        e = np.einsum("kai,ki->ka", BI, x[I]) + np.einsum("kai,ki->ka", BJ, x[J]) + dq
        res = np.hypot(e[:, 0], e[:, 1])
        w = W0 * np.sqrt(np.minimum(1.0, huber / np.maximum(res, 1e-9)))
    img, cnt = np.zeros(n), np.zeros(n)
    np.add.at(img, I, res ** 2), np.add.at(img, J, res ** 2)
    np.add.at(cnt, I, 1), np.add.at(cnt, J, 1)
    return (x[:, :2], x[:, 2] / R0, x[:, 3] / R0, math.sqrt(np.mean(np.sum(dq ** 2, 1))),
            math.sqrt(np.mean(res ** 2)), np.sqrt(img / np.maximum(cnt, 1)))


def scipy_refine(centres, matches, n, pos_sigma, comp, yaw_sigma_deg, rounds=3):
    d_tot, th_tot, s_tot, mt, rms0 = np.zeros((n, 2)), np.zeros(n), np.ones(n), matches, None
    for _ in range(rounds):
        d, th, sg, r0, r1, img = scipy_solve(centres, mt, n, pos_sigma, comp, weak=False,
                                             yaw_sigma_deg=yaw_sigma_deg)
        rms0 = r0 if rms0 is None else rms0
        sr, co, si = 1.0 + sg, np.cos(th), np.sin(th)

        def apply(i, q):
            R = np.array([[co[i], -si[i]], [si[i], co[i]]])
            return centres[i] + (sr[i] * (q - centres[i])) @ R.T + d[i]

        mt = [(i, j, apply(i, qa), apply(j, qb), x) for i, j, qa, qb, x in mt]
        d_tot = np.stack([(sr[k] * np.array([[co[k], -si[k]], [si[k], co[k]]])) @ d_tot[k] + d[k] for k in range(n)])
        th_tot, s_tot = th_tot + th, s_tot * sr
    return d_tot, th_tot, s_tot - 1.0, rms0, r1, img


# ---------------------------------------------------------------- one case in a child

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def child(impl, n, groups, slow_s):
    from velmora.photo import brasken as b

    centres, matches, comp = block(n, groups)
    pos = np.full(n, 5.0)
    solve = b.solve_similarity if impl == "velmora" else scipy_solve
    refine = b.refine_similarity if impl == "velmora" else scipy_refine
    out = {"impl": impl, "n": n, "groups": int(comp.max()) + 1, "pairs": len(matches)}
    base = rss_mb()
    t = time.perf_counter()
    fit = solve(centres, matches, n, pos, comp, weak=True)
    out["solve_s"] = time.perf_counter() - t
    if impl == "scipy" and out["solve_s"] > slow_s:
        # Three rounds of the same solve: estimated rather than waited for.
        out["refine_s"] = 3 * out["solve_s"]
        out["refine_estimated"] = True
    else:
        t = time.perf_counter()
        fit = refine(centres, matches, n, pos, comp, 5.0)
        out["refine_s"] = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["peak_mb"] = max(0.0, peak - base)
    out["rms_last"] = fit[4]
    print(json.dumps(out))


def run_case(impl, n, groups, slow_s):
    r = subprocess.run([sys.executable, __file__, "--child", impl, str(n), str(groups), str(slow_s)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return {"impl": impl, "n": n, "error": (r.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(r.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- matching

def matching(pairs, k=3000, shared=600, seed=0):
    from velmora.photo import brasken as b

    rng = np.random.default_rng(seed)
    ground = rng.uniform(0, 100, (shared, 2))
    common = rng.normal(0, 1, (shared, 128)).astype(np.float32)

    def photo(shift):
        des = np.vstack([common + rng.normal(0, 0.05, common.shape).astype(np.float32),
                         rng.normal(0, 1, (k - shared, 128)).astype(np.float32)])
        return np.vstack([ground + shift, rng.uniform(0, 100, (k - shared, 2))]), des

    aw, ad = photo(0.0)
    bw, bd = photo(np.array([1.0, -0.5]))
    # The same search with 19 shared descriptors only: the ratio test ends the call.
    nd = bd.copy()
    nd[19:shared] = rng.normal(0, 1, (shared - 19, 128)).astype(np.float32)
    gen = np.random.default_rng(0)
    t = time.perf_counter()
    for _ in range(pairs):
        assert b.match_pair_similarity(aw, ad, bw, bd, None, gen) is not None
    full = time.perf_counter() - t
    t = time.perf_counter()
    for _ in range(pairs):
        assert b.match_pair_similarity(aw, ad, bw, nd, None, gen) is None
    floor = time.perf_counter() - t
    return {"features": k, "pairs_per_s": pairs / full, "knn_only_pairs_per_s": pairs / floor,
            "knn_share": floor / full}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small blocks only")
    ap.add_argument("--sizes", type=int, nargs="*")
    ap.add_argument("--max-gb", type=float, default=4.0,
                    help="skip a SciPy case whose dense condition columns need more")
    ap.add_argument("--slow", type=float, default=60.0,
                    help="a SciPy solve slower than this many seconds has its refinement estimated")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    a, _ = ap.parse_known_args(argv)
    if a.child:
        child(a.child[0], int(a.child[1]), int(a.child[2]), float(a.child[3]))
        return 0
    sizes = a.sizes or ([500, 2000] if a.quick else [1000, 5000, 20000])
    rows = []
    for n in sizes:
        for groups in (1, max(1, n // 4)):
            v = run_case("velmora", n, groups, a.slow)
            dense_gb = (4 * n) * (4 * groups) * 8 * 3 / 2 ** 30   # cols_u, Z and a product
            per_tie_gb = n * 8 * 50 * 80 * 8 / 2 ** 30
            if max(dense_gb, per_tie_gb) > a.max_gb:
                s = {"impl": "scipy", "n": n, "skipped": f"needs about {max(dense_gb, per_tie_gb):.1f} GB"}
            else:
                s = run_case("scipy", n, groups, a.slow)
            row = {"n": n, "groups": v.get("groups", groups), "velmora": v, "scipy": s}
            if "solve_s" in v and "solve_s" in s:
                row["speedup_solve"] = s["solve_s"] / v["solve_s"]
                row["speedup_refine"] = s["refine_s"] / v["refine_s"]
            rows.append(row)
            print(json.dumps(row), flush=True)
    print(json.dumps({"matching": matching(10 if a.quick else 40)}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
