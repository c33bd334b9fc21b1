"""Checkpoints: a folder per run in which long steps keep what they finished, so that a
stopped run can go on where it stopped.

The folder holds a small JSON file with the state of each stage, and NumPy archives:
one per photograph for its features (named by a hash of the photograph's path and the
detector settings, never by the photograph's own name), one for the pair matches, and
whatever the steps themselves store through `Checkpoint.path`. Every stored record
carries the fingerprint of what it was made from; a reader whose fingerprint differs, or
whose file is damaged, gets nothing back and the step is simply recomputed. Archives
hold plain arrays only and are never read with pickles allowed. Every file is written
under a temporary name and renamed over its target, so a stop never leaves a half-written
file under a finished name.
"""

import errno
import hashlib
import json
import math
import os
import re
import secrets
import shutil
import threading
import zipfile
from pathlib import Path

import numpy as np

__all__ = [
    "Checkpoint",
    "FeatureFile",
    "dir_for",
    "digest",
    "file_key",
    "save_npz",
    "load_npz",
    "feature_file",
    "load_features",
    "save_features",
    "load_matches",
    "save_matches",
    "clear",
    "remove_stale_temporaries",
]

DIR_SUFFIX = "_dang_xu_ly"  # checkpoint folder beside the output: "<stem>_dang_xu_ly"
STATE_FILE = "trang_thai.json"  # stage state; its presence marks a folder as ours
FEATURE_DIR = "dac_trung"  # one archive per photograph and detector setting
MATCH_FILE = "khop_cap.npz"  # pair matches of the latest match key

_STATE_FORMAT = "velmora-checkpoint"
_STATE_VERSION = 1
_FEATURE_KIND = "features-1"
_MATCH_KIND = "matches-1"


# ---------------------------------------------------------------------------------------
# Fingerprints


def _canon(v):
    """A JSON-able form of a plain value that tells apart every pair of unequal values,
    types included (1, 1.0, True and "1" all differ), and is the same in every process."""
    if v is None:
        return ["n"]
    if isinstance(v, (bool, np.bool_)):
        return ["b", bool(v)]
    if isinstance(v, (int, np.integer)):
        return ["i", str(int(v))]
    if isinstance(v, (float, np.floating)):
        f = float(v)
        if math.isnan(f):
            return ["f", "nan"]
        if f == 0.0:
            f = 0.0  # -0.0 == 0.0
        return ["f", f.hex()]
    if isinstance(v, str):
        return ["s", v]
    if isinstance(v, (bytes, bytearray)):
        return ["y", bytes(v).hex()]
    if isinstance(v, list):
        return ["l", [_canon(x) for x in v]]
    if isinstance(v, tuple):
        return ["t", [_canon(x) for x in v]]
    if isinstance(v, dict):
        items = [[_canon(k), _canon(x)] for k, x in v.items()]
        items.sort(key=lambda kv: json.dumps(kv[0], separators=(",", ":")))
        return ["d", items]
    if isinstance(v, np.ndarray):
        if v.dtype.hasobject:
            raise TypeError("digest: arrays of Python objects have no fingerprint")
        data = np.ascontiguousarray(v).tobytes()
        return ["a", v.dtype.str, list(v.shape), hashlib.sha256(data).hexdigest()]
    if isinstance(v, os.PathLike):
        return ["p", os.fsdecode(os.fspath(v))]
    raise TypeError(f"digest: no fingerprint for a value of type {type(v).__name__}")


def digest(*values):
    """Fingerprint text of plain values (texts, numbers, booleans, None, lists, tuples,
    nested; also dictionaries, arrays and paths): equal for equal values, different for
    different ones."""
    text = json.dumps(["velmora-digest-1", [_canon(v) for v in values]],
                      ensure_ascii=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def file_key(path):
    """A value standing for one file in `digest`: its absolute path text, its size and
    its modification time in nanoseconds, so an edited or replaced file gets a new key."""
    text = os.path.abspath(os.fsdecode(os.fspath(path)))
    st = os.stat(text)
    return (text, int(st.st_size), int(st.st_mtime_ns))


# ---------------------------------------------------------------------------------------
# Files written whole


def _atomic_write(target, write):
    """Call write(file) on a fresh temporary file beside `target`, then rename it over
    `target`. On any failure the temporary file is removed and `target` is untouched."""
    target = Path(target)
    tmp = target.with_name(f".{target.name}.{os.getpid()}.{secrets.token_hex(6)}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    fd = os.open(tmp, flags, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# Temporary files of ours, with the writer's process id: ".<name>.<pid>.<hex>.tmp" from
# `_atomic_write` and "<name>.npz.<pid>.<n>.tmp" from the engine's archive writer.
_TMP_NAME = re.compile(r"^(?:\..+\.(\d+)\.[0-9a-f]{12}|.+\.npz\.(\d+)\.\d+)\.tmp$")


def _runs(pid):
    if pid <= 0:
        return True  # not a process id of a writer: leave the file alone
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return pid < 2**31  # another user's live process; an impossible id is none
    return True


def remove_stale_temporaries(folder):
    """Remove the temporary files of ours in `folder` whose writer no longer runs (a
    process killed while it wrote), so that they do not pile up from run to run.
    Files of other naming, and those of live processes, are left. Returns the names
    removed."""
    removed = []
    try:
        entries = list(os.scandir(os.fspath(folder)))
    except OSError:
        return removed
    for e in entries:
        m = _TMP_NAME.match(e.name)
        if not m or not e.is_file(follow_symlinks=False):
            continue
        if _runs(int(m.group(1) or m.group(2))):
            continue
        try:
            os.unlink(e.path)
            removed.append(e.name)
        except OSError:
            pass
    return removed


def save_npz(path, /, **arrays):
    """Write the named arrays as one uncompressed .npz archive at `path`, replacing any
    earlier one. Arrays of Python objects are refused (ValueError) before anything is
    written."""
    entries = {}
    for name, value in arrays.items():
        a = np.asarray(value)
        if a.dtype.hasobject:
            raise ValueError(f"save_npz: entry {name!r} holds Python objects; "
                             "archives keep plain arrays only")
        entries[name] = a

    def write(f):
        with zipfile.ZipFile(f, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as zf:
            for name, a in entries.items():
                with zf.open(name + ".npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, a, allow_pickle=False)

    _atomic_write(path, write)


def load_npz(path):
    """The arrays of the archive at `path` as a new dictionary by name, or None when there
    is no archive there or it cannot be read whole (damaged, truncated, not an archive,
    or holding pickled objects)."""
    if path is None:
        return None
    try:
        with open(path, "rb") as f:
            z = np.load(f, allow_pickle=False)
            if not isinstance(z, np.lib.npyio.NpzFile):
                return None
            with z:
                out = {name: z[name] for name in z.files}
    except MemoryError:
        raise
    except Exception:
        return None
    if not all(isinstance(a, np.ndarray) for a in out.values()):
        return None  # a zip member that is not an array
    return out


# ---------------------------------------------------------------------------------------
# Folders


def dir_for(out_path):
    """The checkpoint folder of an output file: beside it, named from its stem with
    "_dang_xu_ly" appended. Nothing is created here."""
    p = Path(os.fspath(out_path))
    if not p.name:
        raise ValueError(f"dir_for: no file name in {os.fspath(out_path)!r}")
    return p.with_name(p.stem + DIR_SUFFIX)


def _is_ours(folder):
    return (folder / STATE_FILE).is_file() and not (folder / STATE_FILE).is_symlink()


def _empty(folder):
    """Remove everything inside `folder`, the state file last, so that a folder whose
    removal was interrupted is still known as a checkpoint folder."""
    for child in folder.iterdir():
        if child.name == STATE_FILE:
            continue
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()
    try:
        (folder / STATE_FILE).unlink()
    except FileNotFoundError:
        pass


def clear(folder):
    """Remove a checkpoint folder with everything in it. None (or an inactive checkpoint)
    does nothing; so does a folder that this module did not make, which is left as it is.
    Returns True when a folder was removed."""
    if isinstance(folder, Checkpoint):
        return folder.clear()
    if folder is None:
        return False
    d = Path(os.fspath(folder))
    if not _is_ours(d):
        return False
    _empty(d)
    if d.is_symlink():
        d.unlink()
    else:
        d.rmdir()
    return True


def _key_text(key):
    return None if key is None else str(key)


def _read_state(folder):
    try:
        with open(folder / STATE_FILE, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(data, dict) or data.get("format") != _STATE_FORMAT:
        return {}
    stages = data.get("stages")
    if not isinstance(stages, dict):
        return {}
    return {name: rec for name, rec in stages.items() if isinstance(rec, dict)}


class Checkpoint:
    """The checkpoint of one run.

    `folder` is where it keeps its files (None for no folder). `active` false, or no
    folder, gives an inactive checkpoint: it keeps nothing and offers nothing. An active
    checkpoint creates its folder; with `resume` false it first empties a folder left by
    an earlier run, so that nothing stored before is offered. A folder that exists, is
    not empty and was not made by this module is refused with FileExistsError, so a
    mistaken folder is never emptied or removed later.

    Stage state (`partial`, `done`, `is_done`) is kept in the folder's JSON state file,
    rewritten whole on every change. The methods may be called from several threads.
    """

    def __init__(self, folder, resume=True, active=True):
        self._lock = threading.RLock()
        self._dir = None if folder is None else Path(os.fspath(folder))
        self._resume = bool(resume)
        self._active = bool(active) and self._dir is not None
        self._stages = {}
        if self._active:
            self._open()

    def _open(self):
        d = self._dir
        if d.is_dir():
            if _is_ours(d):
                if self._resume:
                    for folder in (d, d / FEATURE_DIR):
                        remove_stale_temporaries(folder)
                    self._stages = _read_state(d)
                    return
                _empty(d)
            elif any(True for _ in d.iterdir()):
                raise FileExistsError(errno.EEXIST,
                                      "folder is not empty and is not a checkpoint folder",
                                      str(d))
        elif d.exists() or d.is_symlink():
            raise NotADirectoryError(errno.ENOTDIR, "not a folder", str(d))
        else:
            d.mkdir(parents=True, exist_ok=True)
        self._write_state(self._stages)

    # attributes ---------------------------------------------------------------------

    @property
    def active(self):
        """True when this checkpoint keeps a folder and records progress."""
        return self._active

    @property
    def dir(self):
        """The checkpoint folder as a Path (join file names with /), or None."""
        return self._dir

    @property
    def resume(self):
        """Whether this run was asked to take over what an earlier run stored."""
        return self._resume

    def __repr__(self):
        return (f"Checkpoint({None if self._dir is None else str(self._dir)!r}, "
                f"resume={self._resume}, active={self._active})")

    # files --------------------------------------------------------------------------

    def path(self, name):
        """Full path of the file `name` in the checkpoint folder. `name` must be a plain
        file name: no folder separators, not "." or ".."."""
        if self._dir is None:
            raise ValueError("checkpoint without a folder has no file paths")
        name = os.fsdecode(os.fspath(name))
        seps = {"/", os.sep} | ({os.altsep} if os.altsep else set())
        if (not name or name in (".", "..") or "\0" in name
                or any(s in name for s in seps)):
            raise ValueError(f"not a plain file name: {name!r}")
        return self._dir / name

    # stage state --------------------------------------------------------------------

    def _write_state(self, stages):
        data = {"format": _STATE_FORMAT, "version": _STATE_VERSION, "stages": stages}
        text = json.dumps(data, ensure_ascii=False, indent=1).encode("utf-8")
        _atomic_write(self._dir / STATE_FILE, lambda f: f.write(text))

    def _set(self, stage, rec):
        if not isinstance(stage, str):
            raise TypeError(f"stage name must be a text, not {type(stage).__name__}")
        with self._lock:
            stages = dict(self._stages)
            stages[stage] = rec
            self._write_state(stages)  # memory changes only once the file is written
            self._stages = stages

    def partial(self, stage, done, total):
        """Record that `done` of `total` units of `stage` are finished (the stage is then
        not done). Nothing happens on an inactive checkpoint."""
        if not self._active:
            return
        self._set(stage, {"done": False, "key": None, "units": int(done), "total": int(total)})

    def done(self, stage, key=None):
        """Record that `stage` is finished, for the fingerprint `key` when given. Nothing
        happens on an inactive checkpoint."""
        if not self._active:
            return
        with self._lock:
            old = self._stages.get(stage, {})
            self._set(stage, {"done": True, "key": _key_text(key),
                              "units": old.get("units"), "total": old.get("total")})

    def is_done(self, stage, key=None):
        """True when `stage` was recorded finished (under `key` when one is given)."""
        if not self._active:
            return False
        rec = self._stages.get(stage)
        if not rec or rec.get("done") is not True:
            return False
        return key is None or rec.get("key") == _key_text(key)

    def state(self, stage):
        """A copy of the stored record of `stage` ("done", "key", "units", "total"), or
        None."""
        rec = self._stages.get(stage)
        return None if rec is None else dict(rec)

    def clear(self):
        """Remove the folder with everything in it; the checkpoint becomes inactive."""
        with self._lock:
            removed = clear(self._dir) if self._active else False
            self._stages = {}
            self._active = False
        return removed


def _usable(ck):
    return ck is not None and bool(getattr(ck, "active", False)) \
        and getattr(ck, "dir", None) is not None


# ---------------------------------------------------------------------------------------
# Features


class FeatureFile:
    """Where one photograph's features for one detector setting are stored, with the
    fingerprint the stored record must carry."""

    __slots__ = ("path", "key")

    def __init__(self, path, key):
        self.path = Path(path)
        self.key = key

    def __fspath__(self):
        return os.fspath(self.path)

    def __repr__(self):
        return f"FeatureFile({str(self.path)!r})"


def feature_file(ck, path, nfeat, side):
    """The FeatureFile of photograph `path` for the feature count `nfeat` and the image
    side `side` (any plain value), or None when nothing is to be stored: no checkpoint,
    an inactive one, or a photograph that cannot be found."""
    if not _usable(ck):
        return None
    try:
        fk = file_key(path)
    except OSError:
        return None
    name = digest("feature-file", fk[0], nfeat, side) + ".npz"
    return FeatureFile(Path(ck.dir) / FEATURE_DIR / name, digest(_FEATURE_KIND, fk, nfeat, side))


def load_features(handle, with_mean=False):
    """The stored (keypoints, descriptors), or (keypoints, descriptors, mean) with
    `with_mean`, exactly as saved; False when there is no usable record (no handle, no
    file, a damaged file, or one stored for another version of the photograph or other
    settings)."""
    if handle is None:
        return False
    if not isinstance(handle, FeatureFile):
        raise TypeError("load_features takes what feature_file returned")
    z = load_npz(handle.path)
    if z is None:
        return False
    try:
        if str(z["kind"][()]) != _FEATURE_KIND or str(z["key"][()]) != handle.key:
            return False
    except (KeyError, IndexError, TypeError, ValueError):
        return False
    kps = z.get("pts")
    desc = z.get("des")
    if not with_mean:
        return kps, desc
    mean = z.get("mean")
    if mean is not None and mean.ndim == 0:
        mean = mean.item() if bool(z.get("mean_py", False)) else mean[()]
    return kps, desc, mean


def save_features(handle, kps, desc, mean=None):
    """Store keypoints, descriptors and the optional mean under `handle` (any of them may
    be None). A None handle stores nothing. May raise OSError."""
    if handle is None:
        return
    if not isinstance(handle, FeatureFile):
        raise TypeError("save_features takes what feature_file returned")
    entries = {"kind": np.array(_FEATURE_KIND), "key": np.array(handle.key)}
    if kps is not None:
        entries["pts"] = kps
    if desc is not None:
        entries["des"] = desc
    if mean is not None:
        entries["mean"] = mean
        entries["mean_py"] = np.array(type(mean) in (float, int, bool))
    # The checkpoint folder itself is never re-created here: a removed folder means the
    # run's checkpoint is gone, and the save fails with OSError.
    handle.path.parent.mkdir(exist_ok=True)
    save_npz(handle.path, **entries)


# ---------------------------------------------------------------------------------------
# Matches


def _pair(pr):
    i, j = pr
    return (int(i), int(j))


def save_matches(ck, key, matches, tried):
    """Store the matches so far (a dictionary from image pair (i, j) to an integer index
    array, or None) and the set of pairs already tried, under the fingerprint `key`.
    Nothing happens without an active checkpoint. May raise OSError."""
    if not _usable(ck):
        return
    if not key:
        raise ValueError("save_matches needs a match key")
    pairs, arrays = [], []
    for pr, v in matches.items():
        pairs.append(_pair(pr))
        arrays.append(None if v is None else np.asarray(v))
    present = [a for a in arrays if a is not None]
    ndims = {a.ndim for a in present}
    if len(ndims) > 1:
        raise ValueError("save_matches: index arrays of different dimensions")
    ndim = ndims.pop() if ndims else 2
    if present:
        if any(a.dtype.kind not in "iub" for a in present):
            raise ValueError("save_matches: index arrays must hold integers")
        dtype = np.result_type(*present)
    else:
        dtype = np.dtype(np.int64)
    shapes = np.zeros((len(arrays), ndim), np.int64)
    offsets = np.zeros(len(arrays) + 1, np.int64)
    for n, a in enumerate(arrays):
        if a is not None:
            shapes[n] = a.shape
            offsets[n + 1] = offsets[n] + a.size
        else:
            offsets[n + 1] = offsets[n]
    data = np.concatenate([a.ravel() for a in present]).astype(dtype, copy=False) \
        if present else np.zeros(0, dtype)
    done = sorted(_pair(pr) for pr in tried)
    save_npz(Path(ck.dir) / MATCH_FILE,
             kind=np.array(_MATCH_KIND), key=np.array(str(key)),
             pairs=np.array(pairs, np.int64).reshape(-1, 2),
             none=np.array([a is None for a in arrays], bool),
             shapes=shapes, offsets=offsets, data=data,
             tried=np.array(done, np.int64).reshape(-1, 2))


def load_matches(ck, key):
    """(matches, tried) as last stored by `save_matches` under `key`: a dictionary from
    (i, j) to index array in the stored order and a set of (i, j); None when nothing
    usable is stored for `key` or there is no active checkpoint."""
    if not _usable(ck) or not key:
        return None
    z = load_npz(Path(ck.dir) / MATCH_FILE)
    if z is None:
        return None
    try:
        if str(z["kind"][()]) != _MATCH_KIND or str(z["key"][()]) != str(key):
            return None
        pairs, none = z["pairs"], z["none"]
        shapes, offsets, data, tried = z["shapes"], z["offsets"], z["data"], z["tried"]
        n = len(pairs)
        if (pairs.ndim != 2 or pairs.shape[1] != 2 or none.shape != (n,)
                or shapes.ndim != 2 or shapes.shape[0] != n or offsets.shape != (n + 1,)
                or data.ndim != 1 or offsets[0] != 0 or offsets[-1] != data.size
                or np.any(np.diff(offsets) < 0) or np.any(shapes < 0)
                or tried.ndim != 2 or tried.shape[1] != 2
                or pairs.dtype.kind not in "iu" or tried.dtype.kind not in "iu"):
            return None
        out = {}
        for idx, (i, j) in enumerate(pairs.tolist()):
            if none[idx]:
                out[(i, j)] = None
                continue
            shape = tuple(int(s) for s in shapes[idx])
            lo, hi = int(offsets[idx]), int(offsets[idx + 1])
            if math.prod(shape) != hi - lo:
                return None
            out[(i, j)] = data[lo:hi].reshape(shape)
        done = {(i, j) for i, j in tried.tolist()}
    except (KeyError, IndexError, TypeError, ValueError):
        return None
    return out, done
