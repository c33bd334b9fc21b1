"""Argument parser of the LiDAR command line (``velmora-lidar``, ``python -m velmora lidar``)."""
import argparse
import os

# The command line's progress callable: a command-line run prints only the summary.
quiet = lambda m: None  # noqa: E731


def build_parser():
    p = argparse.ArgumentParser(prog="velmora-lidar", description="Doc / kiem tra tep LAS LiDAR")
    p.add_argument("las")
    p.add_argument("--epsg", type=int, default=None,
                   help="EPSG dich (vd UTM cua Fennik) de tinh hop bao / mat do theo met")
    p.add_argument("--crs", default=None,
                   help="he toa do cua tep khi tep khong ghi (vd EPSG:3405)")
    return p


def main(argv=None):
    """Surveys one file and prints its summary; returns 0. A reading error names the
    file (prefixed when the reader's own message does not)."""
    from velmora.geodata import lidar

    args = build_parser().parse_args(argv)
    try:
        res = lidar.survey(args.las, args.epsg, args.crs, quiet)
    except lidar.LasError as e:
        name = str(args.las)
        if name in str(e) or os.path.basename(name) in str(e):
            raise
        raise lidar.LasError(f"{name}: {e}") from e
    print(lidar.describe(res))
    return 0
