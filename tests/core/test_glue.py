"""The binding glue shared by every module."""
import threading

import numpy as np
import pytest

import velmora.core._glue as g
import velmora.photo.brasken as brasken


def test_settings_are_read_at_call_time():
    assert g.settings() == (3, 0.5, True)
    assert type(g.COUNT) is int and type(g.SCALE) is float
    try:
        g.COUNT, g.SCALE, g.FLAG = 7, 2, 0
        assert g.settings() == (7, 2.0, False)
    finally:
        g.COUNT, g.SCALE, g.FLAG = 3, 0.5, True


@pytest.mark.parametrize("kind, exc", [
    ("value", ValueError), ("runtime", RuntimeError), ("memory", MemoryError),
    ("permission", PermissionError), ("notfound", FileNotFoundError),
    ("cancelled", brasken.Cancelled), ("zero", ZeroDivisionError),
])
def test_engine_errors_become_python_exceptions(kind, exc):
    with pytest.raises(exc) as info:
        g.raise_error(kind)
    assert type(info.value) is exc
    if kind == "notfound":
        assert info.value.filename == "/no/such"


def test_progress_from_worker_threads():
    lines, threads = [], set()

    def progress(text):
        lines.append(text)
        threads.add(threading.get_ident())

    g.run_items(40, 4, progress)
    assert sorted(lines) == sorted(f"item {i}" for i in range(40))


def test_default_progress_prints(capsys):
    g.run_items(2, 1)
    assert capsys.readouterr().out == "item 0\nitem 1\n"


def test_host_exception_comes_back_unchanged():
    class Boom(Exception):
        pass

    def progress(text):
        raise Boom(text)

    with pytest.raises(Boom):
        g.run_items(10, 3, progress)


def test_cancel_raises_shared_cancelled():
    calls = []
    with pytest.raises(brasken.Cancelled):
        g.run_items(100, 2, lambda t: calls.append(t), lambda: len(calls) >= 5)
    assert len(calls) < 100


def test_facts_keep_order_and_python_types():
    d = {"stale": 1}
    g.facts(d)
    assert list(d) == ["n", "ok", "name", "v"]
    assert d == {"n": 4, "ok": True, "name": "x", "v": [1.5, 2.0]}
    assert type(d["n"]) is int


def test_arrays_cross_without_surprises():
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    out = g.doubled(a)
    assert out.dtype == np.float32 and np.array_equal(out, a * 2)
    rgb = np.zeros((2, 3, 3), np.uint8) + 5
    assert g.doubled(rgb).shape == (2, 3, 3)
    assert np.array_equal(g.iota(4), [0.0, 1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        g.doubled(np.zeros((3, 4))[:, ::2])


def test_function_attributes_and_records():
    g.twice.note = "kept"
    assert g.twice.note == "kept" and g.twice(5) == 5
    r = g.Rec()
    r.a = 1
    assert g.Rec.__module__ == "velmora.core._glue"
