"""Writing and reading GeoTIFFs through GDAL's command-line tools, for the raster tests
(the package's Python environment has no GDAL binding)."""
import json
import subprocess
import tempfile
from pathlib import Path

import numpy as np

_ENVI_TYPES = {np.dtype("uint8"): 1, np.dtype("int16"): 2, np.dtype("int32"): 3,
               np.dtype("float32"): 4, np.dtype("float64"): 5, np.dtype("uint16"): 12}


def _run(*args):
    res = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {res.stderr}")
    return res.stdout


def write_tif(path, bands, *, res=0.1, origin=(500000.0, 2000000.0), nodata=None, srs="EPSG:32648",
              co=("TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE"),
              alpha=False, of="GTiff", tags=()):
    """`bands`: (B, H, W) array. North-up, upper-left corner at `origin`, square pixels `res`."""
    bands = np.ascontiguousarray(bands)
    B, H, W = bands.shape
    with tempfile.TemporaryDirectory() as td:
        raw = Path(td) / "in.bin"
        bands.tofile(raw)
        (Path(td) / "in.hdr").write_text(
            f"ENVI\nsamples = {W}\nlines = {H}\nbands = {B}\nheader offset = 0\n"
            f"file type = ENVI Standard\ndata type = {_ENVI_TYPES[bands.dtype]}\n"
            f"interleave = bsq\nbyte order = 0\n")
        x0, y0 = origin
        args = ["gdal_translate", "-q", "-of", of, "-a_srs", srs,
                "-a_ullr", repr(x0), repr(y0), repr(x0 + W * res), repr(y0 - H * res)]
        if nodata is not None:
            args += ["-a_nodata", repr(nodata)]
        if alpha:
            args += ["-colorinterp", "red,green,blue,alpha"]
        for c in co:
            args += ["-co", c]
        for t in tags:
            args += ["-mo", t]
        _run(*args, raw, path)
    return Path(path)


def read_band(path, band=1):
    """Band `band` as an (H, W) array of the file's own type."""
    with tempfile.TemporaryDirectory() as td:
        out = Path(td) / "out.bin"
        _run("gdal_translate", "-q", "-of", "ENVI", "-b", band, path, out)
        hdr = (Path(td) / "out.hdr").read_text()
        fields = {k.strip(): v.strip() for k, v in
                  (line.split("=", 1) for line in hdr.splitlines() if "=" in line)}
        field = lambda name: int(fields[name])
        dtype = {v: k for k, v in _ENVI_TYPES.items()}[field("data type")]
        return np.fromfile(out, dtype=dtype).reshape(field("lines"), field("samples"))


def info(path, *extra):
    return json.loads(_run("gdalinfo", "-json", *extra, path))


def tags(path):
    return info(path).get("metadata", {}).get("", {})
