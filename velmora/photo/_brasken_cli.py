"""Command line of the fast 2D mosaic (``velmora-brasken``, ``python -m velmora brasken``):
one GeoTIFF mosaic from a folder of drone photographs."""
import argparse
import os
import sys

DESCRIPTION = """\
Ghep anh drone DJI (JPG) thanh GeoTIFF mo duoc trong QGIS.

Cach lam:
  1. Doc GPS / do cao / huong bay / tieu cu trong XMP cua anh DJI -> dat moi anh len ban do.
  2. Tim diem dac trung (SIFT) giua cac anh ke nhau -> hieu chinh vi tri bang binh phuong toi thieu.
  3. Ve ban do theo tung dai 1024 px, ghi thang ra GeoTIFF -> bo nho dung it, khong lam treo may.

Dung CLI:  velmora-brasken thu_muc_anh -o mosaic.tif --downscale 2"""


def progress(p, m):
    """The command line's progress printer: "[ 67.0%] text", flushed at once."""
    sys.stdout.write("[" + format(p, "5.1f") + "%] " + m + "\n")
    sys.stdout.flush()


def build_parser():
    p = argparse.ArgumentParser(prog="velmora-brasken", description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder")
    p.add_argument("-o", "--out", default="mosaic.tif")
    p.add_argument("--downscale", type=float, default=2,
                   help="he so giam do phan giai so voi anh goc (>= 1, vd 2 = 1/2)")
    p.add_argument("--exclude-file", default=None,
                   help="file txt, moi dong la ten 1 anh can bo qua")
    p.add_argument("--more-folders", nargs="*", default=None,
                   help="thu muc anh them (gop nhieu chuyen bay thanh mot bo anh)")
    p.add_argument("--res-cm", type=float, default=None,
                   help="do phan giai dau ra tuyet doi (cm/pixel), bo qua --downscale")
    p.add_argument("--crs", default="native",
                   help="he toa do dau ra: native | wgs84 | vn2000-utm | "
                        "vn2000-tm3:<kinh tuyen truc do>")
    p.add_argument("--limit", type=int, default=0)
    p.add_argument("--align-basemap", action="store_true",
                   help="can chinh theo ban do nen (anh ve tinh); can Internet")
    p.add_argument("--align-url", default=None,
                   help="mau URL o ban do nen dung de can chinh")
    p.add_argument("--no-cog", action="store_true", help="khong chuyen GeoTIFF sang COG")
    p.add_argument("--no-report", action="store_true", help="khong tao bao cao xu ly")
    p.add_argument("--no-seam", action="store_true",
                   help="khong tim duong ghep toi uu (tron mem nhu cu)")
    p.add_argument("--seam-edit", default=None,
                   help="GeoJSON sua duong ghep (vung + thuoc tinh 'anh' = ten anh), "
                        "vd <ten>_duong_ghep.geojson da sua trong QGIS")
    p.add_argument("--crop", type=int, default=0, choices=[0, 2, 3],
                   help="cat ria luc xu ly: 0 = giu tat ca (mac dinh, cat sau trong ung dung), "
                        "2 = nhe (>= 2 anh phu), 3 = chuan (>= 3 anh phu)")
    p.add_argument("--shift-e", type=float, default=0.0,
                   help="dich ban do ve phia Dong (m), am = ve Tay")
    p.add_argument("--shift-n", type=float, default=0.0,
                   help="dich ban do ve phia Bac (m), am = ve Nam")
    p.add_argument("--resume", action="store_true",
                   help="chay tiep lan truoc bi dung (dung diem dac trung da luu trong "
                        "<ten>_dang_xu_ly/)")
    p.add_argument("--no-checkpoint", action="store_true", help="khong luu moc giua chung")
    return p


def read_exclusions(path):
    """The lower-cased names of an exclusion file, one per non-blank line. A leading
    byte-order mark is dropped, as for every text file read here: kept, it would make
    the first name match no photograph."""
    with open(path, encoding="utf-8-sig") as f:
        return {ln.strip().lower() for ln in f if ln.strip()}


def photo_list(brasken, args, out=print):
    files = list(brasken.list_images(args.folder))
    for folder in args.more_folders or []:
        files.extend(brasken.list_images(folder))
    if args.exclude_file:
        names = read_exclusions(args.exclude_file)
        files = [f for f in files if os.path.basename(f).lower() not in names]
        out(f"Bo qua {len(names)} anh theo danh sach loai tru, con {len(files)} anh", flush=True)
    if args.limit:
        files = files[:args.limit]
    return files


def main(argv=None, module=None):
    """Runs the command line; returns the exit status (argparse exits with 2 on bad
    arguments and 0 after --help)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.downscale < 1:
        parser.error("--downscale phai >= 1")
    if module is None:
        from velmora.photo import brasken as module
    files = photo_list(module, args)
    module.run(files, args.out, args.downscale, progress=progress,
               shift=(args.shift_e, args.shift_n), res_cm=args.res_cm, crs_spec=args.crs,
               crop=args.crop, seam=not args.no_seam, cog=not args.no_cog,
               report=not args.no_report, align_basemap=args.align_basemap,
               align_url=args.align_url, seam_edit=args.seam_edit,
               checkpoint=not args.no_checkpoint, resume=args.resume)
    return 0


def cli():
    """The program's entry: the process's arguments, nothing returned."""
    main()


if __name__ == "__main__":
    cli()
