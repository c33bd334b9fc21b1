"""A depth run as the dense driver makes it, for the tests and benchmarks until the driver
exists: working views, sources, depth range and the OpenCL engine's depth maps; the
edge-preserving smoothing of the depths (diameter 9, colour sigma 1.0, space sigma 5.0)
and float16 costs; the two-way check, the geometric filter and the grey release; a
DepthSet of refs, maps, masks, views and res_m."""
import numpy as np

from velmora.dense import sorvil as S


def bilateral(d, diameter=9, sigma_color=1.0, sigma_space=5.0):
    """The image library's bilateral filter on a float32 depth image: a round window of
    radius diameter // 2, space weight exp(-r^2 / 2 sigma_space^2), colour weight
    exp(-delta^2 / 2 sigma_color^2), edges replicated by reflection (101)."""
    r = diameter // 2
    p = np.pad(d.astype(np.float64), r, mode="reflect")
    num = np.zeros(d.shape)
    den = np.zeros(d.shape)
    h, w = d.shape
    for dy in range(-r, r + 1):
        for dx in range(-r, r + 1):
            if dx * dx + dy * dy > r * r:
                continue
            q = p[r + dy:r + dy + h, r + dx:r + dx + w]
            wt = np.exp(-(dx * dx + dy * dy) / (2 * sigma_space ** 2)) * np.exp(-((q - d) ** 2) / (2 * sigma_color ** 2))
            num += wt * q
            den += wt
    return (num / den).astype(np.float32)


def depth_run(device, fennik, refs, res_m=0.2, n_src=4):
    """DepthSet of a run over the photographs `refs` (every one a reference and a source)."""
    views = S.load_views(fennik, refs, res_m, progress=lambda s: None)
    zmed = float(np.median(fennik.X[:, 2]))
    srcs = {r: [j for j in S.pick_sources(views, r, zmed)][:n_src] for r in views}
    engine = S.Engine(device, views)
    maps = {}
    for r in views:
        dmin, dmax = S.depth_range(fennik, views[r])
        d, n, c = engine.depth_map(r, srcs[r], dmin, dmax)
        sm = np.where(d > 0, bilateral(d), 0.0).astype(np.float32)
        maps[r] = (sm, None, np.asarray(c).astype(np.float16))
    maps = S.lr_check(maps, views, srcs)
    masks = S.geometric_filter({k: (d, None, c.astype(np.float32)) for k, (d, _, c) in maps.items()}, views, srcs)
    S._release_gray(views)
    ds = S.DepthSet()
    ds.refs, ds.maps, ds.masks, ds.views, ds.res_m = list(views), maps, masks, views, res_m
    return ds, srcs
