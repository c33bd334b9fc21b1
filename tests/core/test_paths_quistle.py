"""Memory facts: physical memory of the machine and peak memory of the process."""

import os
import sys

import numpy as np
import pytest

from velmora.core import paths, quistle


def test_total_ram_reports_two_byte_counts():
    total, free = paths.total_ram()
    assert type(total) is int and type(free) is int
    assert 0 < free <= total
    if os.path.exists("/proc/meminfo"):
        with open("/proc/meminfo") as f:
            kb = {ln.split(":")[0]: int(ln.split()[1]) for ln in f if ln[:8] == "MemTotal"}
        assert total == kb["MemTotal"] * 1024


@pytest.mark.parametrize("text,want", [
    ("MemTotal:       16384 kB\nMemFree: 10 kB\nMemAvailable:    8192 kB\n",
     (16384 * 1024, 8192 * 1024)),
    ("MemTotal: 4096 kB\nMemFree: 1024 kB\n", (4096 * 1024, None)),
    ("MemTotal: x kB\nMemAvailable:\n", (None, None)),
    ("", (None, None)),
])
def test_meminfo_lines(tmp_path, text, want):
    p = tmp_path / "meminfo"
    p.write_text(text)
    assert paths._meminfo(str(p)) == want


def test_total_ram_falls_back_and_may_not_know(tmp_path, monkeypatch):
    monkeypatch.setattr(paths, "_MEMINFO", str(tmp_path / "absent"))
    monkeypatch.setattr(paths, "_CGROUP2", str(tmp_path / "absent"))
    monkeypatch.setattr(paths, "_CGROUP1", str(tmp_path / "absent"))
    total, free = paths.total_ram()
    if hasattr(os, "sysconf") and "SC_PHYS_PAGES" in os.sysconf_names:
        assert total == os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

    def unknown(name):
        raise ValueError(name)

    monkeypatch.setattr(os, "sysconf", unknown)
    assert paths.total_ram() == (None, None)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_peak_mb_is_the_process_high_water_mark():
    block = np.ones(80 * 2 ** 20 // 8)  # touch 80 MB
    peak = quistle.peak_mb()
    with open("/proc/self/status") as f:
        hwm_kb = next(int(ln.split()[1]) for ln in f if ln.startswith("VmHWM:"))
    assert type(peak) is float
    assert peak >= 80 and abs(peak - hwm_kb / 1024) < 16
    del block
