"""Command line of the orthophoto step (``velmora-lumarch``, ``python -m velmora lumarch``):
loads a stored reconstruction and writes its true orthophoto."""
import argparse
import sys
import time

DESCRIPTION = """\
Buoc 2 cua chuoi orthophoto 3D: tu diem 3D cua ban dung camera dung mat DSM, roi nan anh truc giao that (true orthophoto).

Y tuong:
  - DSM: noi suy tam giac (Delaunay) tu diem 3D thua, lam tron nhe.
  - Moi o cua anh truc giao co toa do (E, N, Z); chieu nguoc ve tung camera bang pose da bundle adjustment.
  - Chon anh theo goc nhin gan thang dung nhat (it nghieng nhat), tron mem o dai hep (softmax theo tan goc).
  - Xuat GeoTIFF co CRS UTM.

Chay thu: velmora-lumarch fennik.npz -o ortho.tif --res 0.1"""


def progress(m):
    """The command line's progress callable: one line, shown at once."""
    sys.stdout.write(f"{m}\n")
    sys.stdout.flush()


def build_parser():
    ap = argparse.ArgumentParser(prog="velmora-lumarch", description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("fennik")
    ap.add_argument("-o", "--out", default="ortho.tif")
    ap.add_argument("--res", type=float, default=0.1)
    ap.add_argument("--no-dense", action="store_true", help="chi dung DSM thua tu diem Fennik")
    ap.add_argument("--dsm", default=None, help="xuat DSM (GeoTIFF, do cao so voi muc cat canh)")
    return ap


def main(argv=None, module=None):
    """Runs the command line; returns 0 (argparse exits with 2 on bad arguments). Errors of
    the run are raised to the caller."""
    a = build_parser().parse_args(argv)
    if module is None:
        from velmora.photo import lumarch as module
    from velmora.core import quistle

    t0 = time.time()
    s = module.load_fennik(a.fennik)
    module.orthorectify(s, a.out, a.res, progress=progress, dense=not a.no_dense,
                        dsm_path=a.dsm)
    print(f"Xong trong {time.time() - t0:.0f}s (CPU {time.process_time():.0f}s) -> {a.out}; "
          f"RAM dinh {quistle.peak_mb():.0f} MB")
    return 0
