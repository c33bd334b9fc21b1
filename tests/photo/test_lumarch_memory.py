"""Memory status, the image-cache budget and the removal of an old output file."""
import os
import time

import pytest

from velmora.core import paths
from velmora.photo import lumarch as L


@pytest.mark.parametrize("figures, status, budget", [
    ((8589934592, 1000), (8589934592, 1000), 2576980377),
    ((1073741824, 5), (1073741824, 5), 600000000),
    ((2000000000, 5), (2000000000, 5), 600000000),
    ((10000000000, 5), (10000000000, 5), 3000000000),
    ((17179869184, 5), (17179869184, 5), 3000000000),
    ((0, 5), (0, 5), 600000000),
    ((None, None), (None, 2000000000), 1200000000),
    ((None, 5000), (None, 5000), 1200000000),
])
def test_status_and_budget_follow_total_ram_at_call_time(monkeypatch, figures, status, budget):
    monkeypatch.setattr(paths, "total_ram", lambda: figures)
    assert L._mem_status() == status
    got = L._ram_budget()
    assert got == budget and type(got) is int


def test_three_figures_fail_to_unpack(monkeypatch):
    monkeypatch.setattr(paths, "total_ram", lambda: (1, 2, 3))
    for fn in (L._mem_status, L._ram_budget):
        with pytest.raises(ValueError, match="unpack"):
            fn()


@pytest.fixture
def locked(monkeypatch):
    """os.remove refusing the first `refusals[0]` attempts with a permission error; the
    pauses are recorded instead of slept."""
    real = os.remove
    state = {"refusals": 0, "calls": 0, "sleeps": []}

    def remove(p):
        state["calls"] += 1
        if state["calls"] <= state["refusals"]:
            raise PermissionError(13, "Permission denied", str(p))
        real(p)

    monkeypatch.setattr(os, "remove", remove)
    monkeypatch.setattr(time, "sleep", lambda s: state["sleeps"].append(s))
    return state


def test_remove_output_retries_a_locked_file(tmp_path, locked):
    f = tmp_path / "sub" / "ortho.tif"
    f.parent.mkdir()
    f.write_bytes(b"x")
    locked["refusals"] = 2
    L.remove_output(f)
    assert not f.exists() and locked["calls"] == 3 and locked["sleeps"] == [1.0, 1.0]
    # Nothing to remove: success at once.
    L.remove_output(str(f))
    assert locked["sleeps"] == [1.0, 1.0]


def test_remove_output_gives_up_with_the_users_message(tmp_path, locked):
    f = tmp_path / "ortho.tif"
    f.write_bytes(b"x")
    locked["refusals"] = 100
    with pytest.raises(PermissionError) as e:
        L.remove_output(f)
    assert str(e.value) == (
        "Không ghi đè được 'ortho.tif' vì file đang được chương trình khác mở (QGIS, ArcGIS, "
        "trình xem ảnh, Explorer xem trước...). Hãy đóng nó rồi chạy lại, hoặc đổi tên kết quả.")
    assert e.value.__cause__ is None and e.value.__context__ is None
    assert locked["calls"] == 6 and len(locked["sleeps"]) == 5 and f.exists()
    locked["calls"], locked["sleeps"][:] = 0, []
    with pytest.raises(PermissionError):
        L.remove_output(f, 1)
    assert locked["calls"] == 1 and locked["sleeps"] == []
    L.remove_output(f, tries=0)
    assert locked["calls"] == 1 and f.exists()


def test_remove_output_raises_other_errors_at_once(tmp_path, locked):
    d = tmp_path / "folder"
    d.mkdir()
    with pytest.raises(OSError) as e:
        L.remove_output(d)
    assert not isinstance(e.value, PermissionError) and locked["sleeps"] == []


def test_cgroup_limit_lowers_the_figures(tmp_path, monkeypatch):
    v2, v1 = tmp_path / "v2", tmp_path / "v1"
    v2.mkdir()
    v1.mkdir()
    monkeypatch.setattr(paths, "_CGROUP2", str(v2))
    monkeypatch.setattr(paths, "_CGROUP1", str(v1))
    monkeypatch.setattr(paths, "_meminfo", lambda: (64 << 30, 40 << 30))
    assert paths.total_ram() == (64 << 30, 40 << 30)
    (v1 / "memory.limit_in_bytes").write_text("9223372036854771712\n")  # no limit
    (v1 / "memory.usage_in_bytes").write_text("1000\n")
    assert paths.total_ram() == (64 << 30, 40 << 30)
    (v1 / "memory.limit_in_bytes").write_text(str(8 << 30))
    assert paths.total_ram() == (8 << 30, (8 << 30) - 1000)
    (v2 / "memory.max").write_text("max\n")
    (v2 / "memory.current").write_text("5\n")
    assert paths.total_ram() == (64 << 30, 40 << 30)
    (v2 / "memory.max").write_text(str(4 << 30))
    (v2 / "memory.current").write_text(str(1 << 30))
    assert paths.total_ram() == (4 << 30, 3 << 30)
    (v2 / "memory.current").write_text(str(5 << 30))
    assert paths.total_ram() == (4 << 30, 0)
