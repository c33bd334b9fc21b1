"""Command line of the reconstruction (``velmora-fennik``, ``python -m velmora fennik``):
reconstructs the photographs of one folder and writes the archive "fennik.npz"."""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

DESCRIPTION = """\
Buoc 1 cua chuoi orthophoto 3D: dung camera 3D tu anh drone bang structure from motion + bundle adjustment.

Y tuong (tu kien thuc trac dia anh pho bien, khong dung ma cua phan mem nao):
  1. Vi tri / huong ban dau tu GPS-RTK + yaw trong metadata DJI (he toa do cuc bo ENU, met).
  2. Diem dac trung SIFT -> khop cap anh (loc bang ma tran co ban) -> chuoi diem (track) xuyen nhieu anh.
  3. Tam giac hoa diem 3D tu pose ban dau, roi bundle adjustment: giai chung pose 6 bac tu do cua moi camera,
     tieu cu chung va toa do diem, co prior theo chat luong GPS (RTK -> vi tri gan nhu co dinh).
  4. Loc ngoai le theo sai so chieu lai, giai lai.

Chay thu: velmora-fennik thu_muc_anh --limit 30 --out fennik.npz"""


def progress(m):
    """The command line's progress callable: one line, shown at once."""
    sys.stdout.write(f"{m}\n")
    sys.stdout.flush()


def _count(text):
    """A photograph count: a whole number, not below 0 (0 stands for all)."""
    n = int(text)
    if n < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return n


def build_parser():
    p = argparse.ArgumentParser(prog="velmora-fennik", description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder")
    p.add_argument("--limit", type=_count, default=0)
    p.add_argument("--step", type=int, default=1)
    p.add_argument("--out", default="fennik.npz")
    p.add_argument("--classic", action="store_true",
                   help="khong loc thich nghi / tam giac hoa lai")
    return p


def select(paths, step, limit):
    """Every step-th photograph from the first, then the first `limit` of those (0: all)."""
    sel = list(paths)[::step]
    if limit:
        sel = sel[:limit]
    return sel


def summary(res, seconds, written, peak_mb, centres=None):
    """The three closing lines of a run; `centres` is the engine's centre_agreement of the
    result (the block's median offset from the recorded positions in sigmas, ...), named
    on the second line when it could be judged."""
    z = np.asarray(res["X"], float).reshape(-1, 3)[:, 2]
    p5, p50, p95 = (np.percentile(z, [5, 50, 95]) if z.size else (float("nan"),) * 3)
    cz = float(np.mean(np.asarray(res["C"], float).reshape(-1, 3)[:, 2]))
    lens = np.linalg.norm(np.asarray(res["dC"], float).reshape(-1, 3), axis=1)
    dw = np.abs(np.asarray(res["dw"], float))
    agree = ""
    if centres is not None and np.isfinite(centres[0]):
        agree = f"; tam lech vi tri ghi {centres[0]:.2f} sigma"
    return [
        f"Do cao diem 3D (so voi muc cat canh): phan vi 5/50/95 = {p5:.1f} / {p50:.1f} / "
        f"{p95:.1f} m; camera cao {cz:.1f} m",
        f"Hieu chinh vi tri camera: TB {lens.mean():.2f} m, max {lens.max():.2f} m; "
        f"hieu chinh xoay TB {dw.mean():.2f} do; he so tieu cu {float(res['sf']) * 100:+.2f}%{agree}",
        # the file actually written: ".npz" is appended when --out lacks it
        f"Xong trong {seconds:.0f}s -> {written}; RAM dinh {float(peak_mb):.0f} MB",
    ]


def output_problem(out):
    """Why the archive for `--out` could not be written, or None: checked before any
    photograph is read, so a long run never ends on an unwritable output. The folder
    the archive goes to must take a new file (tried with a temporary file of our own)."""
    if os.path.isdir(out):
        return f"--out la mot thu muc: {out}"
    target = out if out.endswith(".npz") else out + ".npz"
    if os.path.isdir(target):
        return f"--out la mot thu muc: {target}"
    folder = os.path.dirname(target) or "."
    try:
        fd, probe = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.{os.getpid()}.",
                                     suffix=".tmp", dir=folder)
    except OSError as e:
        return f"khong ghi duoc {target}: {e.strerror or e}"
    os.close(fd)
    os.unlink(probe)
    return None


def main(argv=None, module=None):
    """Runs the command line; returns the exit status (argparse exits with 2 on bad
    arguments and 0 after --help)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.step == 0:
        parser.error("argument --step: must not be 0")
    if module is None:
        from velmora.photo import fennik as module
    from velmora.core import quistle, resume
    from velmora.photo import brasken
    from velmora.photo import fennik as engine

    problem = output_problem(args.out)
    if problem:
        print(f"{parser.prog}: {problem}", file=sys.stderr)
        return 1
    resume.remove_stale_temporaries(os.path.dirname(os.path.abspath(args.out)))
    try:
        files = select(brasken.list_images(args.folder), args.step, args.limit)
        t0 = time.time()
        res = module.run_fennik(files, progress=progress, robust=not args.classic)
        written = module.save_archive(res, args.out)
    except Exception as e:  # the message goes to the error output, no archive is left
        print(f"{parser.prog}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    centres = engine.centre_agreement(res)
    for line in summary(res, time.time() - t0, written, quistle.peak_mb(), centres):
        print(line)
    return 0
