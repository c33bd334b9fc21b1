"""Shared fixtures: synthetic survey flights made by the simflight tool (see tests/_simflight.py)
and the reconstructions that several test files make of the same flight."""

import hashlib
import os
import pickle

import pytest

import _simflight


def _session_folder(tmp_path_factory, name):
    """A folder of the whole test session: parallel workers share it."""
    base = tmp_path_factory.getbasetemp()
    return (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / name


@pytest.fixture(scope="session")
def simflight_factory(tmp_path_factory):
    """make(**options) -> Flight: a flight for these options, generated once per test run (shared
    by parallel workers) and cached by its options, e.g. make(photos=6, width=400, height=300)."""
    root = _session_folder(tmp_path_factory, "simflight-cache")
    made = {}

    def make(**options):
        args = _simflight.flight_args(**options)
        key = tuple(args)
        if key not in made:
            made[key] = _simflight.cached_flight(root, args)
        return made[key]

    return make


@pytest.fixture(scope="session")
def small_flight(simflight_factory):
    """The default small RTK flight: 20 nadir photos of 1200 by 900 at 80 m, 8 markers."""
    return simflight_factory()


@pytest.fixture(scope="session")
def fennik_factory(tmp_path_factory):
    """run(flight, seed=0) -> dict: what ``fennik.run_fennik`` returns for the flight's photos
    with that seed and no other option, computed once per test run (shared by parallel workers
    through a pickle guarded by a file lock). Each call gives a fresh copy, so a test may change
    it; the run is deterministic, so the copy is what the test's own run would return."""
    root = _session_folder(tmp_path_factory, "fennik-cache")

    def run(flight, seed=0):
        files = [str(p) for p in flight.photos]
        key = hashlib.sha1("\0".join(files + [str(seed)]).encode()).hexdigest()[:16]
        path = root / f"run-{key}.pickle"

        def make():
            from velmora.photo import fennik

            rec = fennik.run_fennik(files, progress=lambda s: None, seed=seed)
            tmp = path.with_suffix(f".part{os.getpid()}")
            tmp.write_bytes(pickle.dumps(rec))
            tmp.rename(path)

        _simflight.made_once(root, f"run-{key}", path.exists, make)
        return pickle.loads(path.read_bytes())

    return run
