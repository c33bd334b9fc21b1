"""Colour blocks with known gains, vignetting, gammas and tilt planes, cut from one texture."""
import numpy as np

A_TRUE, B_TRUE = -0.3, -0.05


def layout(rows=3, cols=4, h=120, w=150, step_r=80, step_c=100):
    return [(r * step_r, c * step_c, h, w) for r in range(rows) for c in range(cols)]


def radius_layers(h, w):
    """rr, x, y of a block whose optical centre is its middle."""
    cy, cx = (h - 1) / 2, (w - 1) / 2
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    rr = ((x - cx) ** 2 + (y - cy) ** 2) / (cx ** 2 + cy ** 2)
    return np.stack([rr, (x - cx) / cx, (y - cy) / cy], axis=2).astype(np.float32)


def observe(truth_bgr, gain, gamma, plane, a=A_TRUE, b=B_TRUE, layers=3, noise=0.0, seed=0):
    """What a photograph records of the ground colours so that its correction with the given
    parameters gives the ground colours back."""
    h, w, _ = truth_bgr.shape
    L3 = radius_layers(h, w).astype(np.float64)
    rr, x, y = L3[..., 0], L3[..., 1], L3[..., 2]
    V = np.exp(a * rr + b * rr ** 2)
    P = np.exp(plane[0] * x + plane[1] * y)
    Lp = truth_bgr.astype(np.float64) * (V * P)[..., None] / np.asarray(gain, np.float64)
    lum = Lp.mean(axis=2, keepdims=True) / 255.0
    c = Lp * lum ** (1.0 / gamma - 1.0)
    if noise:
        c *= np.exp(np.random.default_rng(seed).normal(0, noise, c.shape))
    rrl = L3 if layers == 3 else L3[..., 0]
    return c.astype(np.float32), rrl.astype(np.float32)


def make_items(texture, params, boxes=None, layers=3, noise=0.0, a=A_TRUE, b=B_TRUE):
    boxes = boxes or layout()
    items = []
    for k, ((r0, c0, h, w), p) in enumerate(zip(boxes, params)):
        rgb, rr = observe(texture[r0:r0 + h, c0:c0 + w], p["gain"], p["gamma"], p["plane"], a=a, b=b,
                          layers=layers, noise=noise, seed=k)
        items.append({"r0": r0, "c0": c0, "rgb": rgb, "ok": np.ones((h, w), bool), "rr": rr})
    return items


def truth_params(n=12, planes=True, gammas=True, seed=3):
    g = np.random.default_rng(seed)
    # gammas balanced within corners, edges and the middle of a 3 by 4 layout, so that their
    # row-weighted mean is about 1 (the solver anchors it there)
    d = [0.15, 0.12, -0.12, -0.15, 0.05, 0.03, -0.03, -0.05, 0.10, 0.08, -0.08, -0.10]
    out = []
    for k in range(n):
        out.append({
            "gain": g.uniform(0.8, 1.2, 3),
            "gamma": 1.0 + d[k] if gammas else 1.0,
            "plane": g.uniform(-0.1, 0.1, 2) if planes else np.zeros(2),
        })
    return out
