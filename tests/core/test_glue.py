"""The binding glue shared by every module."""
import math
import sys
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
    ("overflow", OverflowError),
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


# Texts as odd as a host may set: blanks of every kind, underscores, signs, other bases,
# exponents, special floats, digits of other scripts, quotes and escapes in the repr, a
# byte that is not UTF-8 (os.environ shows it as a lone surrogate), and long texts whose
# repr int() cuts.
ODD_TEXTS = ["7", " 6 ", "\t5\n", "1_000", "+5", "-007", "0_0", "-0", "", " ", "x", "0x10",
             "1e3", "1.5", "5.", ".5", ".", "nan", "-nan", "inf", "-Infinity", "1e400", "-1e-400",
             "1_0e1_0", "1__0", "_1", "1_", "+_1", "1e_5", "1._5", "1 2", "- 5", "++5",
             "١٢", "１２", "\U0001d7ce\U0001d7cf", "\xa012\u3000", "\x855", "\x1c5", "²", "é",
             "\u200b5", "\u2028", "\ue000", "it's", 'a"b', "it's \"q\"", "\\", "5\x01", "\udcff",
             "x" * 300, "'" * 300, "é" * 250, "9" * 4301, "9223372036854775807",
             "-9223372036854775808"]


def _python_result(conv, text):
    try:
        return conv(text)
    except ValueError as e:
        return ("ValueError", str(e))


def _glue_result(rule, text, monkeypatch):
    monkeypatch.setenv("VELMORA_GLUE_TEST", text)
    try:
        return g.env(rule, "VELMORA_GLUE_TEST", 0)
    except ValueError as e:
        return ("ValueError", str(e))


@pytest.mark.parametrize("text", ODD_TEXTS)
def test_environment_numerals_as_the_interpreter(text, monkeypatch):
    # The value Python's int()/float() gives, or its ValueError with the same text.
    want_int, want_float = _python_result(int, text), _python_result(float, text)
    got_int, got_float = _glue_result("int", text, monkeypatch), _glue_result("float", text, monkeypatch)
    assert got_int == want_int and type(got_int) is type(want_int)
    if isinstance(want_float, float) and want_float != want_float:
        assert got_float != got_float and math.copysign(1, got_float) == math.copysign(1, want_float)
    else:
        assert got_float == want_float and type(got_float) is type(want_float)
        if isinstance(want_float, float):
            assert math.copysign(1, got_float) == math.copysign(1, want_float)


def test_environment_rules_of_switches_and_limits(monkeypatch):
    for text, switch, exact1 in [("0", False, False), ("1", True, True), ("", True, False),
                                 ("00", True, False), (" 1", True, False), ("false", True, False)]:
        monkeypatch.setenv("VELMORA_GLUE_TEST", text)
        assert g.env("switch", "VELMORA_GLUE_TEST", False) is switch
        assert g.env("exact1", "VELMORA_GLUE_TEST", True) is exact1
    monkeypatch.delenv("VELMORA_GLUE_TEST", raising=False)
    assert g.env("switch", "VELMORA_GLUE_TEST", False) is False
    assert g.env("exact1", "VELMORA_GLUE_TEST", True) is True
    assert g.env("int", "VELMORA_GLUE_TEST", -3) == -3
    assert g.env("float", "VELMORA_GLUE_TEST", 2.5) == 2.5
    # An int beyond 64 bits cannot be held: the interpreter's own OverflowError.
    monkeypatch.setenv("VELMORA_GLUE_TEST", "9223372036854775808")
    with pytest.raises(OverflowError, match="^Python int too large to convert to C long$"):
        g.env("int", "VELMORA_GLUE_TEST", 0)
    # int()'s digit limit is the interpreter's current one.
    monkeypatch.setenv("VELMORA_GLUE_TEST", "1" * 700)
    old = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(640)
        with pytest.raises(ValueError) as info:
            g.env("int", "VELMORA_GLUE_TEST", 0)
        with pytest.raises(ValueError) as want:
            int("1" * 700)
        assert str(info.value) == str(want.value)
    finally:
        sys.set_int_max_str_digits(old)
