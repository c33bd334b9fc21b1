"""Technical metrics of a run (stand-in for the platform's metrics log): stage times on a
monotonic clock, labelled rows with a display text and a raw value, and a JSON file.

``DEV`` is on when the environment variable ``VELMORA_DEV`` is "1" (read at import).
"""
import json
import math
import os
import tempfile
import time

__all__ = ["DEV", "DovRel", "num"]

DEV = os.environ.get("VELMORA_DEV", "0") == "1"


def _new_file_mode():
    """The mode a new file of this process gets (0666 less the umask): the temporary file
    is made private, the finished one must not stay so. The mask is read from /proc where
    the kernel tells it, since os.umask can only read it by setting it."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    m = os.umask(0o022)
    os.umask(m)
    return 0o666 & ~m


def num(x, nd=None):
    """A number's display form: `nd` decimals when given; else an integer as it is and a
    float with three significant decimals at most (trailing zeros dropped)."""
    if isinstance(x, bool):
        return str(x)
    if nd is not None:
        return format(float(x), f".{int(nd)}f")
    if isinstance(x, int):
        return str(x)
    f = float(x)
    if not math.isfinite(f):
        return str(f)
    a = abs(f)
    d = 3 if a < 10 else 2 if a < 100 else 1 if a < 1000 else 0
    t = format(f, f".{d}f")
    if "." in t:
        t = t.rstrip("0").rstrip(".")
    return "0" if t in ("-0", "") else t


def _plain(v):
    """A JSON-able copy of a raw value (tuples become lists, numpy scalars numbers)."""
    if isinstance(v, dict):
        return {str(k): _plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return v if math.isfinite(v) else str(v)
    try:
        return _plain(v.item())
    except AttributeError:
        return str(v)


class DovRel:
    """The metrics log of one run: `mode` and its stage names, begun in order by
    `stage(i)`; `put(label, text, value)` records one row; `finish()` closes the
    running stage; `write(path)` stores everything as UTF-8 JSON (atomically)."""

    def __init__(self, mode, stages):
        self.mode = str(mode)
        self.stages = [str(s) for s in stages]
        self.t0 = time.monotonic()
        self.times = [None] * len(self.stages)  # seconds per stage once closed
        self._cur = None
        self._since = None
        self._rows = []
        self.finished = False

    def _close(self, now):
        if self._cur is not None:
            prev = self.times[self._cur] or 0.0
            self.times[self._cur] = prev + (now - self._since)
        self._cur = None

    def stage(self, i):
        i = int(i)
        if not 0 <= i < len(self.stages):
            raise IndexError(f"stage {i} outside 0..{len(self.stages) - 1}")
        now = time.monotonic()
        self._close(now)
        self._cur, self._since = i, now

    def put(self, label, text, value=None):
        self._rows.append((str(label), str(text), value))

    def rows(self):
        """The rows as (label, text) pairs, in the order recorded."""
        return [(label, text) for label, text, _ in self._rows]

    def finish(self):
        self._close(time.monotonic())
        self.finished = True
        self.total = time.monotonic() - self.t0

    def as_dict(self):
        return {
            "mode": self.mode,
            "stages": [{"name": n, "seconds": t} for n, t in zip(self.stages, self.times)],
            "total_seconds": getattr(self, "total", time.monotonic() - self.t0),
            "rows": [{"label": a, "text": b, "value": _plain(c)} for a, b, c in self._rows],
        }

    def write(self, path):
        path = os.fspath(path)
        data = json.dumps(self.as_dict(), ensure_ascii=False, indent=1).encode("utf-8")
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".dev.", suffix=".tmp", dir=folder)
        try:
            os.fchmod(fd, _new_file_mode())
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
