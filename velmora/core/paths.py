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


_CGROUP2 = "/sys/fs/cgroup"
_CGROUP1 = "/sys/fs/cgroup/memory"


def _read_int(path):
    """The integer in a one-line control file; None for "max", a missing file or junk."""
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            text = f.read().strip()
    except OSError:
        return None
    try:
        return int(text)
    except ValueError:
        return None


def _cgroup(v2=None, v1=None):
    """(limit, used) of this process's memory cgroup: the unified hierarchy's memory.max
    and memory.current, else the first hierarchy's limit and usage. A limit of "max" or
    the first hierarchy's "no limit" figure (beyond any real machine) is None."""
    v2 = _CGROUP2 if v2 is None else v2
    v1 = _CGROUP1 if v1 is None else v1
    limit = _read_int(os.path.join(v2, "memory.max"))
    if limit is not None or os.path.exists(os.path.join(v2, "memory.max")):
        return limit, _read_int(os.path.join(v2, "memory.current"))
    limit = _read_int(os.path.join(v1, "memory.limit_in_bytes"))
    if limit is not None and limit >= 1 << 60:
        limit = None
    return limit, _read_int(os.path.join(v1, "memory.usage_in_bytes"))


def _smaller(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return min(a, b)


def total_ram():
    """Return (total, free) physical memory in bytes; either is None when it cannot be read.

    Free is the memory available to new work (the kernel's MemAvailable, which counts
    reclaimable page cache), not merely the unused pages. In a container the kernel's
    report speaks of the whole machine, so a memory cgroup limit lowers both figures:
    the total to the limit, the free memory to what the limit still leaves.
    """
    total, free = _meminfo()
    if total is None:
        total = _sysconf("SC_PHYS_PAGES")
    if free is None:
        free = _sysconf("SC_AVPHYS_PAGES")
    limit, used = _cgroup()
    if limit is not None:
        total = _smaller(total, limit)
        if used is not None:
            free = _smaller(free, max(limit - used, 0))
    return total, free
