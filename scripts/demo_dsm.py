"""The demo's surface step: the sparse DSM from the reconstruction's points, refined by the
dense height sweep, each compared with the flight's true DSM."""
import json
import subprocess
import time

import numpy as np


def _true_dsm(flight, origin):
    tif = flight / "dsm.tif"
    info = json.loads(subprocess.run(["gdalinfo", "-json", str(tif)], capture_output=True,
                                     text=True, check=True).stdout)
    gt, (w, h) = info["geoTransform"], info["size"]
    raw = flight / "dsm-local.f32"
    if not raw.exists():
        subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-ot", "Float32", str(tif), str(raw)],
                       check=True)
    Z = np.fromfile(raw, dtype="<f4").reshape(h, w)
    return (gt[0] - origin[0], gt[3] - origin[1], Z, gt[1], np.ones(Z.shape, np.uint8))


def _errors(lumarch, truth, dsm):
    x0, y1, Z, res, sup = dsm
    gx, gy = np.meshgrid(x0 + (np.arange(Z.shape[1]) + 0.5) * res,
                         y1 - (np.arange(Z.shape[0]) + 0.5) * res)
    zt, inside = lumarch.sample_dsm(truth, gx.ravel(), gy.ravel())
    zt, inside = zt.reshape(Z.shape), inside.reshape(Z.shape)
    d = np.abs(Z - zt)[(sup > 0) & inside & np.isfinite(Z)]
    return float(np.median(d)), float(np.percentile(d, 90)), d.size


def surface(lumarch, archive, flight):
    F = lumarch.load_fennik(str(archive))
    truth = _true_dsm(flight, F.origin)
    t0 = time.time()
    dsm0 = lumarch.build_dsm(F.X, margin=2.0, res=0.5)
    med, p90, n = _errors(lumarch, truth, dsm0)
    print(f"Sparse DSM in {time.time() - t0:.1f} s: {n} trusted cells of 0.5 m, "
          f"|dZ| against the truth median {med:.2f} m, 90th percentile {p90:.2f} m")
    t0 = time.time()
    gray = lumarch.prepare_gray(F, 0.25)[0]
    dense, _ = lumarch.dense_dsm(F, dsm0, lambda line: None, gray)
    med, p90, n = _errors(lumarch, truth, dense)
    print(f"Dense DSM in {time.time() - t0:.1f} s: {n} cells, "
          f"|dZ| against the truth median {med:.2f} m, 90th percentile {p90:.2f} m")
