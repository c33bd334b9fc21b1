"""Machine facts that the memory budgets are computed from."""

import os

__all__ = ["total_ram"]

_MEMINFO = "/proc/meminfo"


def _meminfo(path=None):
    """The MemTotal and MemAvailable lines of the kernel's memory report, in bytes."""
    total = free = None
    path = _MEMINFO if path is None else path
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name not in ("MemTotal", "MemAvailable"):
                    continue
                parts = rest.split()
                try:
                    value = int(parts[0])
                except (IndexError, ValueError):
                    continue
                unit = parts[1].lower() if len(parts) > 1 else "b"
                value *= {"kb": 1024, "mb": 1024 ** 2, "gb": 1024 ** 3}.get(unit, 1)
                if name == "MemTotal":
                    total = value
                else:
                    free = value
    except OSError:
        pass
    return total, free


def _sysconf(name):
    try:
        pages = os.sysconf(name)
        size = os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None
    if pages <= 0 or size <= 0:
        return None
    return pages * size


def total_ram():
    """Return (total, free) physical memory in bytes; either is None when it cannot be read.

    Free is the memory available to new work (the kernel's MemAvailable, which counts
    reclaimable page cache), not merely the unused pages.
    """
    total, free = _meminfo()
    if total is None:
        total = _sysconf("SC_PHYS_PAGES")
    if free is None:
        free = _sysconf("SC_AVPHYS_PAGES")
    return total, free
