"""sorvil.mesh_with_fallback against a stand-in mesh module put in sys.modules."""
import sys
import types

import pytest

from velmora.dense import sorvil as S


class Fail(Exception):
    pass


@pytest.fixture
def meshing(monkeypatch):
    m = types.ModuleType("velmora.dense.meshing")
    m.SMOOTH_GPU_BYTES = 2 * 2**30
    m.fits = True
    m.fail = []  # errors of the next builds, in order (None: success)
    m.calls = []

    def smooth_fits(devs):
        m.calls.append(("fits", devs))
        return m.fits

    def build_mesh(views, depth, xyz, rgb, vox, **kw):
        m.calls.append(("build", (views, depth, xyz, rgb, vox), kw))
        e = m.fail.pop(0) if m.fail else None
        if e is not None:
            raise e
        return {"mesh": len(m.calls)}

    m.smooth_fits, m.build_mesh = smooth_fits, build_mesh
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", m)
    return m


ARGS = ("views", "depth", "xyz", "rgb", 0.25)


def run(m, smooth, cancel=lambda: False, **kw):
    lines = []
    out = S.mesh_with_fallback(*ARGS, smooth, ["dev"], lines.append, cancel, "weights", dsm="dsm")
    return out, lines


def test_smooth_off_builds_once_without_asking_devices(meshing):
    out, lines = run(meshing, False)
    assert out == ({"mesh": 1}, False, None) and lines == []
    (_, args, kw), = meshing.calls
    assert args == ARGS and kw["smooth"] is False and kw["dsm"] == "dsm" and kw["weight_maps"] == "weights"


def test_smooth_fits(meshing):
    out, lines = run(meshing, True)
    assert out == ({"mesh": 2}, True, None) and lines == []
    assert meshing.calls[0] == ("fits", ["dev"]) and meshing.calls[1][2]["smooth"] is True


def test_smooth_does_not_fit(meshing):
    meshing.fits = False
    out, lines = run(meshing, True)
    reason = "không GPU nào có từ 3.3 GB bộ nhớ trở lên"
    assert out == ({"mesh": 2}, False, reason)
    assert lines == ["  Bỏ qua làm mịn và lấp lỗ: " + reason + "; dựng lưới theo cách thường"]
    assert meshing.calls[1][2]["smooth"] is False and meshing.calls[1][2]["dsm"] == "dsm"
    # a failure of that build is not answered with another
    meshing.fail = [Fail("x")]
    with pytest.raises(Fail):
        run(meshing, True)


@pytest.mark.parametrize("message", ["é" * 200, ""])
def test_smoothing_failure_rebuilds_plainly(meshing, message):
    meshing.fail = [Fail(message)]
    out, lines = run(meshing, True)
    text = message[:80]
    assert out == ({"mesh": 3}, False, "lỗi khi làm mịn trên GPU (" + text + ")")
    assert lines == ["  Lỗi khi làm mịn trên GPU (" + text + "); dựng lại lưới theo cách thường (không lấp lỗ)"]
    kw = meshing.calls[2][2]
    assert kw["smooth"] is False and "dsm" not in kw and kw["weight_maps"] == "weights"


def test_failures_that_reach_the_caller(meshing):
    # cancelled during smoothing
    meshing.fail = [Fail("gpu")]
    asked = []
    with pytest.raises(Fail):
        run(meshing, True, cancel=lambda: asked.append(1) or True)
    assert asked == [1] and len(meshing.calls) == 2
    # the fallback build's own failure
    meshing.fail = [Fail("a"), Fail("b")]
    with pytest.raises(Fail, match="b"):
        run(meshing, True)
    # a request to stop the process is never caught, and cancel is not asked
    for e in (KeyboardInterrupt(), SystemExit(3)):
        meshing.fail = [e]
        asked.clear()
        with pytest.raises(type(e)):
            run(meshing, True, cancel=lambda: asked.append(1) or False)
        assert asked == []
    # smooth_fits' own failure
    meshing.smooth_fits = lambda devs: 1 / 0
    with pytest.raises(ZeroDivisionError):
        run(meshing, True)


def test_defaults_and_import_at_call_time(meshing, monkeypatch, capsys):
    meshing.fits = False
    out = S.mesh_with_fallback(*ARGS, True, [])
    assert out[1] is False and "Bỏ qua" in capsys.readouterr().out
    assert meshing.calls[-1][2]["cancel"]() is False and meshing.calls[-1][2]["dsm"] is None
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", None)
    with pytest.raises(ImportError):
        S.mesh_with_fallback(*ARGS, False, [])
