"""Command line of the control-point check (``velmora-drimble``, ``python -m velmora drimble``):
evaluates a stored reconstruction against control points without changing it."""
import argparse
import sys


def progress(m):
    """One line, shown at once."""
    sys.stdout.write(f"{m}\n")
    sys.stdout.flush()


def build_parser(module):
    p = argparse.ArgumentParser(prog="velmora-drimble", description=module.__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("fennik")
    p.add_argument("--drimble", required=True)
    p.add_argument("--marks", required=True)
    p.add_argument("--crs", default="auto")
    p.add_argument("--report", default="bao_cao_drimble")
    return p


def main(argv=None, module=None):
    if module is None:
        from velmora.photo import drimble as module
    args = build_parser(module).parse_args(argv)
    rec = module.load_fennik_npz(args.fennik)
    drimbles = module.read_drimble(args.drimble)
    marks = module.read_marks(args.marks)
    rep = module.evaluate(rec, drimbles, marks, args.crs, progress=progress, apply=False)
    for line in module.summary_text(rep):
        progress(line)
    html = module.write_report(rep, args.report)
    progress("Bao cao: " + str(html))
    return 0
