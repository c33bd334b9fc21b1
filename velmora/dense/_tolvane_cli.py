"""Command line of the object mode (``velmora-tolvane``, ``python -m velmora tolvane``):
the mesh pipeline ``tolvane.run`` on a folder of photographs, or with ``--hull`` the
visual hull ``tolvane.run_hull`` on an archive an earlier run stored. It parses and
dispatches; every line the user sees comes from the driver through ``cli_progress``."""
import argparse
import sys


def cli_progress(text):
    """One progress line on the standard output, shown at once (also through a pipe)."""
    sys.stdout.write(f"{text}\n")
    sys.stdout.flush()


def build_parser(description):
    p = argparse.ArgumentParser(prog="velmora-tolvane", description=description,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder")
    p.add_argument("-o", "--out", default="vat_the")
    p.add_argument("--size", type=int, default=1600, help="canh dai anh dung tinh do sau (px)")
    p.add_argument("--roi", type=float, default=None,
                   help="ban kinh vung giu lai quanh vat the, theo ty le khoang cach camera "
                        "(mac dinh: tu suy tu diem Fennik)")
    p.add_argument("--roi-shape", default="hop", choices=["hop", "elip", "cau"],
                   help="vung tu suy (khi khong nhap --roi): hop theo tam nhin, elip theo hinh "
                        "dang diem Fennik, hoac cau nhu cu")
    p.add_argument("--iters", type=int, default=6)
    p.add_argument("--no-smooth", action="store_true")
    p.add_argument("--no-texture", action="store_true")
    p.add_argument("--mesher", default="kin", choices=["kin", "tsdf"],
                   help="kin: luoi kin Delaunay + cat do thi (bit lo); tsdf: chi phan do duoc")
    p.add_argument("--legacy", action="store_true",
                   help="do sau 1 muc ti le nhu ban dau (khong da ti le, khong noi long bo loc)")
    p.add_argument("--fennik-in", default=None,
                   help="dung lai fennik.npz da luu, bo qua buoc Fennik")
    p.add_argument("--hull", action="store_true",
                   help="dung khoi tu hinh bong (visual hull); can --fennik-in")
    p.add_argument("--ncc", type=float, default=0.5,
                   help="(hull) nguong khop nen: cao hon -> nhieu diem duoc coi la vat the")
    p.add_argument("--std", type=float, default=3.0,
                   help="(hull) do lech chuan cuc bo toi thieu de coi la tham co hoa van")
    p.add_argument("--tol-views", type=int, default=1,
                   help="(hull) so anh ngoai le toi da khi cat voxel")
    return p


def main(argv=None, module=None):
    """Parses `argv` (the process's arguments when None) and runs one driver, looked up on
    the module when it is called; returns 0. Bad arguments end in argparse's exit 2;
    a driver's error is not caught."""
    if module is None:
        from velmora.dense import tolvane as module
    args = build_parser(module.__doc__).parse_args(argv)
    if args.hull:
        # The archive path goes as given, also when it is missing: the driver's load
        # reports it.
        module.run_hull(args.out, args.fennik_in, args.size, args.roi if args.roi else 0.3,
                        ncc_thr=args.ncc, std_thr=args.std, tol_views=args.tol_views,
                        progress=cli_progress)
        return 0
    module.run(args.folder, args.out, args.size, args.roi, args.iters, not args.no_smooth,
               not args.no_texture, progress=cli_progress, multiscale=not args.legacy,
               fennik_in=args.fennik_in, mesher=args.mesher, roi_shape=args.roi_shape)
    return 0
