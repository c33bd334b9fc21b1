"""The true depth maps of a synthetic flight without lens distortion, as sorvil's views:
each map a pinhole depth map at a quarter of the photo's size (samples at 4 j + 1.5)."""
import numpy as np

from velmora.dense import sorvil as S

FLIGHT = dict(dist=(0, 0, 0, 0, 0), depth_maps=True, photos=12, width=800, height=600)


def true_views(fl):
    """({i: View}, {i: float32 true depth map}) for the photos of fl, in order."""
    views, exact = {}, {}
    for i, ph in enumerate(fl.photos):
        e = fl.entry(ph)
        K = np.array(e["K"], float)
        d = fl.depth(ph).astype(np.float32)
        h, w = d.shape
        v = S.View()
        v.i, v.w, v.h = i, w, h
        v.fx = v.fy = K[0, 0] / 4
        v.cx, v.cy = (K[0, 2] - 1.5) / 4, (K[1, 2] - 1.5) / 4
        v.Rcw = np.array(e["R"], float)
        v.C = np.array(e["C"], float)
        v.bgr = np.ascontiguousarray(fl.image(ph)[1::4, 1::4][:h, :w, ::-1])
        views[i], exact[i] = v, d
    return views, exact
