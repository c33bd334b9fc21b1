"""The seam optimiser's moves in NumPy and SciPy (maximum_flow, breadth_first_order): the
reference that seams_bench.py times the engine against, and whose labels it must reproduce."""

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import breadth_first_order, maximum_flow

Q, INF, CAP_DIFF, SEAM_LEN, CONS_LAM = 8, 100000000, 80.0, 2.0, 24.0
F = np.float32


def gather(layers, lab, ys, xs):
    n = len(lab)
    out = np.zeros((n, 3), F)
    ok = np.zeros(n, bool)
    for l in np.unique(lab):
        sel = np.nonzero(lab == l)[0]
        L = layers[l]
        yy, xx = ys[sel] - L.r0, xs[sel] - L.c0
        inside = (yy >= 0) & (yy < L.h) & (xx >= 0) & (xx < L.wd)
        s2, y2, x2 = sel[inside], yy[inside], xx[inside]
        good = L.w[y2, x2] > 0
        out[s2[good]] = L.rgb[y2[good], x2[good]]
        ok[s2[good]] = True
    return out, ok


def cdiff(a, oka, b, okb):
    d = np.abs(a - b).mean(axis=1)
    return np.where(oka & okb, d, F(CAP_DIFF)).astype(F)


def capq(v):
    return np.rint(v * F(Q)).astype(np.int64)


def expand(layers, lab, alpha, lam, hc=None, fixed=None):
    A = layers[alpha]
    H, W = lab.shape
    r0, r1 = max(A.r0 - 1, 0), min(A.r0 + A.h + 1, H)
    c0, c1 = max(A.c0 - 1, 0), min(A.c0 + A.wd + 1, W)
    ar0, ac0 = A.r0 - r0, A.c0 - c0
    R, K = r1 - r0, c1 - c0
    inS = np.zeros((R, K), bool)
    wa = np.zeros((R, K), F)
    inS[ar0 : ar0 + A.h, ac0 : ac0 + A.wd] = A.w > 0
    wa[ar0 : ar0 + A.h, ac0 : ac0 + A.wd] = A.w
    if not inS.any():
        return 0
    Lr = lab[r0:r1, c0:c1]
    if not (Lr[inS] != alpha).any():
        return 0
    n_s = int(inS.sum())
    nid = np.full((R, K), -1, np.int64)
    nid[inS] = np.arange(n_s)
    src, snk = n_s, n_s + 1
    nxt = n_s + 2
    rows, cols, caps = [], [], []

    def add(u, v, c, both=False):
        rows.append(u), cols.append(v), caps.append(c)
        if both:
            rows.append(v), cols.append(u), caps.append(c)

    gy, gx = np.nonzero(inS)
    glob_y, glob_x = gy + r0, gx + c0
    lp = Lr[gy, gx]
    wn = np.zeros(n_s, F)
    pn = np.zeros(n_s, F)
    for l in np.unique(lp):
        sel = lp == l
        L = layers[l]
        yy, xx = glob_y[sel] - L.r0, glob_x[sel] - L.c0
        wn[sel] = L.w[yy, xx]
        if L.pen is not None:
            pn[sel] = L.pen[yy, xx]
    d_alpha = F(lam) * (F(1.0) - np.clip(wa[gy, gx], 0, 1))
    d_keep = F(lam) * (F(1.0) - np.clip(wn, 0, 1))
    if A.pen is not None:
        pa = np.zeros((R, K), F)
        pa[ar0 : ar0 + A.h, ac0 : ac0 + A.wd] = A.pen
        d_alpha = d_alpha + F(CONS_LAM) * pa[gy, gx]
    d_keep = d_keep + F(CONS_LAM) * pn
    un_src = d_alpha.astype(F)
    un_snk = d_keep.astype(F)
    un_snk[lp == alpha] = F(INF / Q)
    if fixed is not None:
        fx = fixed[glob_y, glob_x]
        un_src[(fx >= 0) & (fx != alpha)] = F(INF / Q)
        un_snk[fx == alpha] = F(INF / Q)

    for dy, dx in ((0, 1), (1, 0)):
        py, px = np.mgrid[0 : R - dy, 0 : K - dx]
        py, px = py.ravel(), px.ravel()
        qy, qx = py + dy, px + dx
        p_in, q_in = inS[py, px], inS[qy, qx]
        lab_p, lab_q = Lr[py, px], Lr[qy, qx]
        valid = (lab_p >= 0) & (lab_q >= 0) & (p_in | q_in)
        if not valid.any():
            continue
        py, px, qy, qx = py[valid], px[valid], qy[valid], qx[valid]
        p_in, q_in, lab_p, lab_q = p_in[valid], q_in[valid], lab_p[valid], lab_q[valid]
        gpy, gpx, gqy, gqx = py + r0, px + c0, qy + r0, qx + c0
        sl = np.full(len(py), SEAM_LEN, F)
        if hc is not None:
            sl = (sl + (hc[gpy, gpx] + hc[gqy, gqx])).astype(F)
        both = p_in & q_in
        if both.any():
            b = np.nonzero(both)[0]
            same = b[lab_p[b] == lab_q[b]]
            if len(same):
                al = np.full(len(same), alpha, np.int32)
                ca_p, oa_p = gather(layers, al, gpy[same], gpx[same])
                ca_q, oa_q = gather(layers, al, gqy[same], gqx[same])
                cl_p, ol_p = gather(layers, lab_p[same], gpy[same], gpx[same])
                cl_q, ol_q = gather(layers, lab_p[same], gqy[same], gqx[same])
                v = cdiff(ca_p, oa_p, cl_p, ol_p) + cdiff(ca_q, oa_q, cl_q, ol_q) + sl[same]
                add(nid[py[same], px[same]], nid[qy[same], qx[same]], capq(v), both=True)
            diff = b[lab_p[b] != lab_q[b]]
            m = len(diff)
            if m:
                lpd, lqd = lab_p[diff], lab_q[diff]
                Py, Px, Qy, Qx = gpy[diff], gpx[diff], gqy[diff], gqx[diff]
                al = np.full(m, alpha, np.int32)
                a_p, oa_p = gather(layers, al, Py, Px)
                a_q, oa_q = gather(layers, al, Qy, Qx)
                lp_p, olp_p = gather(layers, lpd, Py, Px)
                lp_q, olp_q = gather(layers, lpd, Qy, Qx)
                lq_p, olq_p = gather(layers, lqd, Py, Px)
                lq_q, olq_q = gather(layers, lqd, Qy, Qx)
                sld = sl[diff]
                v_pa = (cdiff(lp_p, olp_p, a_p, oa_p) + cdiff(lp_q, olp_q, a_q, oa_q) + sld) * (lpd != alpha)
                v_aq = (cdiff(a_p, oa_p, lq_p, olq_p) + cdiff(a_q, oa_q, lq_q, olq_q) + sld) * (lqd != alpha)
                v_pq = cdiff(lp_p, olp_p, lq_p, olq_p) + cdiff(lp_q, olp_q, lq_q, olq_q) + sld
                aux = np.arange(nxt, nxt + m)
                nxt += m
                npid, nqid = nid[py[diff], px[diff]], nid[qy[diff], qx[diff]]
                add(npid, aux, capq(v_pa.astype(F)), both=True)
                add(nqid, aux, capq(v_aq.astype(F)), both=True)
                add(aux, np.full(m, snk), capq(v_pq))
        for mine_is_p in (True, False):
            one = np.nonzero(p_in & ~q_in if mine_is_p else q_in & ~p_in)[0]
            if not len(one):
                continue
            if mine_is_p:
                my_y, my_x, lm, lo = gpy[one], gpx[one], lab_p[one], lab_q[one]
                ids = nid[py[one], px[one]]
            else:
                my_y, my_x, lm, lo = gqy[one], gqx[one], lab_q[one], lab_p[one]
                ids = nid[qy[one], qx[one]]
            al = np.full(len(one), alpha, np.int32)
            a_m, oa_m = gather(layers, al, my_y, my_x)
            lo_m, olo_m = gather(layers, lo, my_y, my_x)
            lm_m, olm_m = gather(layers, lm, my_y, my_x)
            slo = sl[one]
            v_sw = ((2 * cdiff(a_m, oa_m, lo_m, olo_m) + slo) * (lo != alpha)).astype(F)
            v_ke = ((2 * cdiff(lm_m, olm_m, lo_m, olo_m) + slo) * (lm != lo)).astype(F)
            un_src[ids] += v_sw
            un_snk[ids] += v_ke

    ids = np.arange(n_s)
    add(np.full(n_s, src), ids, capq(un_src))
    add(ids, np.full(n_s, snk), np.minimum(capq(un_snk), INF))
    n_nodes = nxt
    rr, cc = np.concatenate(rows), np.concatenate(cols)
    vv = np.clip(np.concatenate(caps), 0, INF).astype(np.int32)
    cap = csr_matrix((vv, (rr, cc)), shape=(n_nodes, n_nodes))
    cap.sum_duplicates()
    flow = maximum_flow(cap, src, snk).flow
    resid = (cap - flow).tocsr()
    resid.data[resid.data < 0] = 0
    resid.eliminate_zeros()
    reach = breadth_first_order(resid, src, directed=True, return_predecessors=False)
    on_src = np.zeros(n_nodes, bool)
    on_src[reach] = True
    take = ~on_src[:n_s] & (lp != alpha)
    if not take.any():
        return 0
    lab[glob_y[take], glob_x[take]] = alpha
    return int(take.sum())


def initial_labels(layers, H, W):
    lab = np.full((H, W), -1, np.int32)
    best = np.zeros((H, W), F)
    for i, L in enumerate(layers):
        b = best[L.r0 : L.r0 + L.h, L.c0 : L.c0 + L.wd]
        better = L.w > b
        lab[L.r0 : L.r0 + L.h, L.c0 : L.c0 + L.wd][better] = i
        b[better] = L.w[better]
    return lab


def optimize(layers, H, W, lam=24.0, sweeps=2, on_sweep=None):
    lab = initial_labels(layers, H, W)
    total = max(int((lab >= 0).sum()), 1)
    order = np.argsort(-np.array([(L.w > 0).sum() for L in layers]), kind="stable")
    for s in range(sweeps):
        changed = 0
        for a in order:
            changed += expand(layers, lab, int(a), lam)
        if on_sweep:
            on_sweep(s)
        if changed < 0.002 * total:
            break
    return lab
