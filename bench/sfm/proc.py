"""Child processes of the benchmark: the same CPUs and priority for every tool, and the
resource use of each child on its own (wait4 gives the rusage of exactly that process)."""
from __future__ import annotations

import os
import subprocess
import time
from dataclasses import dataclass, field

# run_fennik lowers its own priority to nice 5 before any heavy work; the peer runs at the same
# priority, so a busy machine slows both alike.
NICE = 5


def cpu_set(threads: int) -> list[int]:
    """The first `threads` CPUs this process may run on (all of them for 0)."""
    cpus = sorted(os.sched_getaffinity(0))
    if threads <= 0 or threads >= len(cpus):
        return cpus
    return cpus[:threads]


@dataclass
class ChildRun:
    cmd: list[str]
    returncode: int
    wall_s: float
    user_s: float
    sys_s: float
    maxrss_mib: float
    log: str = ""
    extra: dict = field(default_factory=dict)

    def as_dict(self) -> dict:
        return {
            "cmd": self.cmd,
            "returncode": self.returncode,
            "wall_s": self.wall_s,
            "user_s": self.user_s,
            "sys_s": self.sys_s,
            "maxrss_mib": self.maxrss_mib,
        }


def run_child(cmd: list[str], cpus: list[int], log_path: str, env: dict | None = None,
              cwd: str | None = None, timeout: float | None = None) -> ChildRun:
    """Runs `cmd` pinned to `cpus` at nice NICE, its output (both streams) to `log_path`.
    Peak memory is the child's own maximum resident set (ru_maxrss), not a running maximum
    over every child the benchmark started."""

    def pre():
        os.sched_setaffinity(0, cpus)
        cur = os.nice(0)
        if cur < NICE:
            os.nice(NICE - cur)

    with open(log_path, "wb") as log:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env, cwd=cwd, preexec_fn=pre)
        deadline = None if timeout is None else t0 + timeout
        timed_out = False
        while True:
            pid, status, ru = os.wait4(p.pid, 0 if deadline is None else os.WNOHANG)
            if pid == p.pid:
                break
            if time.perf_counter() > deadline:
                p.kill()
                pid, status, ru = os.wait4(p.pid, 0)
                timed_out = True
                break
            time.sleep(0.2)
        wall = time.perf_counter() - t0
    # Reaped here, so Popen must not wait for it again.
    p.returncode = os.waitstatus_to_exitcode(status)
    with open(log_path, "r", errors="replace") as f:
        text = f.read()
    if timed_out:
        text += f"\n[benchmark: stopped after the time limit of {timeout:.0f} s]\n"
    return ChildRun(cmd=[str(c) for c in cmd], returncode=p.returncode, wall_s=wall, user_s=ru.ru_utime,
                    sys_s=ru.ru_stime, maxrss_mib=ru.ru_maxrss / 1024.0, log=text,
                    extra={"timed_out": True} if timed_out else {})
