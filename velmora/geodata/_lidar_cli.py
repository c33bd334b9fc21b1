"""Argument parser of the LiDAR command line (``velmora-lidar``, ``python -m velmora lidar``)."""
import argparse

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
