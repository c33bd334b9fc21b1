"""Shared fixtures: synthetic survey flights made by the simflight tool (see tests/_simflight.py)."""

import os

import pytest

import _simflight


@pytest.fixture(scope="session")
def simflight_factory(tmp_path_factory):
    """make(**options) -> Flight: a flight for these options, generated once per test run (shared
    by parallel workers) and cached by its options, e.g. make(photos=6, width=400, height=300)."""
    # one cache per test session: parallel workers share the session's folder
    base = tmp_path_factory.getbasetemp()
    root = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / "simflight-cache"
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
