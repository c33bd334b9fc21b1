"""velmora's side: run_fennik in a child process, its stages timed from its progress lines."""
from __future__ import annotations

import json
import re
import sys
from pathlib import Path

import numpy as np

from . import proc
from .velmora_child import NOT_BUILT

NAME = "velmora"

# The headline that closes each stage. Features include the metadata, the cameras and the
# candidate pairs (announced together); the reconstruction is everything after the matches:
# tracks, the staged bundle adjustment, the outlier filter, the rescue, the final points.
MARKS = [
    ("features", re.compile(r"^\d+ cap ung vien\s*$")),
    ("matching", re.compile(r"^\d+/\d+ cap khop duoc\s*$")),
    ("tracks", re.compile(r"^\d+ track \(>=2 anh\)\s*$")),
]


def stage_times(lines: list, run_s: float, complete: bool = True) -> dict:
    """Stage durations (s) and the peak memory reached by each stage's end (MiB). For a run
    that stopped early (complete false) only the stages it finished."""
    ends = {}
    for t, hwm, text in lines:
        for name, rx in MARKS:
            if name not in ends and rx.match(text):
                ends[name] = (t, hwm)
    st: dict = {}
    prev = 0.0
    for name in ("features", "matching"):
        if name in ends:
            st[name] = {"wall_s": ends[name][0] - prev, "peak_so_far_mib": ends[name][1]}
            prev = ends[name][0]
        else:
            st[name] = None
    if "matching" in ends and complete:
        st["reconstruction"] = {"wall_s": run_s - ends["matching"][0]}
        if "tracks" in ends:
            st["reconstruction"]["tracks_s"] = ends["tracks"][0] - ends["matching"][0]
            st["reconstruction"]["solve_s"] = run_s - ends["tracks"][0]
    else:
        st["reconstruction"] = None
    return st


def timeline(lines: list) -> list:
    """The time taken to reach each headline (not indented) from the one before."""
    out, prev = [], 0.0
    for t, hwm, text in lines:
        if text[:1] not in (" ", "\t"):
            out.append({"until": text[:100], "wall_s": t - prev, "at_s": t, "peak_so_far_mib": hwm})
            prev = t
    return out


def _pairs(lines: list) -> dict:
    for t, _, text in lines:
        m = re.match(r"^(\d+)/(\d+) cap khop duoc", text)
        if m:
            return {"pairs_verified": int(m.group(1)), "pairs_tried": int(m.group(2))}
    return {}


_CORRECTED = re.compile(r"^  Sua huong ban dau cua (.*): metadata")
_AGAIN = re.compile(r"^  Trich lai dac trung cua (\d+)/")
_CENTRES = "  Canh bao: tam camera sau giai chum lech khoi vi tri ghi"


def _headings(lines: list) -> dict:
    """The photos whose recorded heading the run corrected, and how many photos of poor
    texture it extracted again."""
    fixed, again = [], 0
    for _, _, text in lines:
        m = _CORRECTED.match(text)
        if m:
            fixed.append(Path(m.group(1)).name)
        m = _AGAIN.match(text)
        if m:
            again += int(m.group(1))
    return {"headings_corrected": fixed, "extracted_again": again,
            "centres_warned": any(t.startswith(_CENTRES) for _, _, t in lines)}


def run(flight_dir: Path, work: Path, cpus: list[int], opts) -> dict:
    work.mkdir(parents=True, exist_ok=True)
    for f in ("result.npz", "run.json", "error.txt"):
        (work / f).unlink(missing_ok=True)
    cmd = [sys.executable, "-u", str(Path(__file__).with_name("velmora_child.py")),
           "--images", str(flight_dir / "images"), "--out", str(work), "--seed", str(opts.seed)]
    if opts.max_points is not None:
        cmd += ["--max-points", str(opts.max_points)]
    r = proc.run_child(cmd, cpus, str(work / "run.log"), timeout=opts.timeout)
    out: dict = {"tool": NAME, "process": r.as_dict() | r.extra}
    meta_p = work / "run.json"
    if r.returncode == NOT_BUILT:
        said = [ln for ln in r.log.splitlines() if ln.startswith("velmora: run_fennik is not built yet")]
        out["not_built"] = said[-1] if said else "velmora: run_fennik is not built yet"
        if meta_p.exists():  # it stopped at a step not built yet: the stages before are timed
            meta = json.loads(meta_p.read_text())
            out["partial"] = True
            out["stages"] = stage_times(meta["lines"], meta["run_s"], complete=False)
            out["timeline"] = timeline(meta["lines"])
            out["stopped_after_s"] = meta["run_s"]
            out.update(_pairs(meta["lines"]))
        return out
    if not meta_p.exists():
        out["error"] = f"the run ended without a result (exit {r.returncode}); log: {work / 'run.log'}"
        out["log_tail"] = r.log[-2000:]
        return out
    meta = json.loads(meta_p.read_text())
    out["run_s"] = meta["run_s"]
    out["stages"] = stage_times(meta["lines"], meta["run_s"])
    out["timeline"] = timeline(meta["lines"])
    out["reg_min_obs"] = meta["reg_min_obs"]
    for key in ("epsg", "sf", "err_med", "err_rms", "n_points", "n_tracks_ba", "thr_adaptive",
                "centre_sigmas"):
        if key in meta:
            out[key] = meta[key]
    out.update(_pairs(meta["lines"]))
    out.update(_headings(meta["lines"]))
    if r.returncode != 0 or not (work / "result.npz").exists():
        err = (work / "error.txt").read_text().strip() if (work / "error.txt").exists() else ""
        out["error"] = f"run_fennik failed (exit {r.returncode}): {err}; log: {work / 'run.log'}"
        out["log_tail"] = r.log[-2000:]
        return out
    with np.load(work / "result.npz", allow_pickle=False) as z:
        out["model"] = {k: z[k] for k in z.files}
    return out
