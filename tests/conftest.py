"""Shared fixtures: synthetic survey flights made by the simflight tool (see tests/_simflight.py)
and the reconstructions that several test files make of the same flight."""

import hashlib
import os
import pickle
from pathlib import Path

import pytest

import _simflight


# The files whose tests take longest (seconds of one run on two workers, flights rendered
# from scratch), heaviest first: every file of ten seconds or more. They are started first,
# heaviest first, so that the parallel workers end on short files together instead of one
# worker finishing a long file while the other sits idle; the other files follow in their
# usual order.
HEAVY_FILES = {
    "dense/test_tolvane_reconstruct.py": 432,
    "photo/test_lumarch_ortho.py": 345,
    "photo/test_fennik_headings.py": 244,
    "dense/test_texturing_flight.py": 226,
    "photo/test_fennik_realworld.py": 209,
    "dense/test_dense_driver.py": 177,
    "photo/test_brasken_run.py": 175,
    "photo/test_brasken_headings.py": 153,
    "photo/test_brasken_placement_flight.py": 151,
    "photo/test_morvex_align.py": 146,
    "dense/test_sorvil.py": 143,
    "dense/test_kelvash.py": 128,
    "dense/test_depth_run.py": 117,
    "photo/test_fennik_lidar.py": 112,
    "dense/test_tolvane_run.py": 108,
    "photo/test_fennik_control.py": 105,
    "photo/test_lumarch_dense.py": 104,
    "dense/test_meshing_flight.py": 74,
    "dense/test_tolvane_hull_run.py": 68,
    "photo/test_lumarch_ortho_services.py": 66,
    "dense/test_tolvane_pyramid.py": 55,
    "photo/test_fennik_focal.py": 49,
    "tools/test_simflight.py": 44,
    "photo/test_radiometry_flight.py": 44,
    "photo/test_fennik_run.py": 43,
    "geodata/test_vobrin.py": 38,
    "tools/test_simflight_faults.py": 37,
    "tools/test_simflight_object.py": 37,
    "core/test_gpu.py": 35,
    "photo/test_fennik_features_matching.py": 32,
    "photo/test_cressin_recrop.py": 29,
    "photo/test_fennik_canopy.py": 26,
    "dense/test_meshing.py": 19,
    "photo/test_lumarch_ortho_movers.py": 19,
    "photo/test_brasken_load.py": 15,
    "photo/test_fennik_dem.py": 15,
    "dense/test_depth_cache.py": 14,
    "core/test_adaptive.py": 14,
    "photo/test_fennik_hard_ground.py": 13,
    "photo/test_lumarch_cache.py": 13,
    "photo/test_brasken_flight.py": 13,
    "photo/test_lumarch_extend.py": 12,
    "photo/test_brasken_mosaic.py": 12,
    "photo/test_reliability.py": 12,
    "photo/test_lumarch_images.py": 12,
}


def pytest_configure(config):
    # pytest-xdist would hand out the files with the most tests first; keep the order below.
    if hasattr(config.option, "loadscopereorder"):
        config.option.loadscopereorder = False


def pytest_collection_modifyitems(config, items):
    """The heavy files first, heaviest first; each file's tests stay together and in order."""
    here = Path(__file__).resolve().parent

    def weight(item):
        try:
            name = Path(item.path).resolve().relative_to(here).as_posix()
        except ValueError:
            return 0
        return HEAVY_FILES.get(name, 0)

    items.sort(key=lambda item: -weight(item))


def _session_folder(tmp_path_factory, name):
    """A folder of the whole test session: parallel workers share it."""
    base = tmp_path_factory.getbasetemp()
    return (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / name


# Flights are kept between test runs under this folder, one subfolder per build of the
# simflight tool (the others are removed when a run starts). VELMORA_TEST_FLIGHTS names
# another folder; an empty value keeps them in the run's temporary folder only.
FLIGHTS_DEFAULT = Path(__file__).resolve().parents[1] / "build" / "test-flights"


def _flights_base():
    where = os.environ.get("VELMORA_TEST_FLIGHTS", str(FLIGHTS_DEFAULT))
    return Path(where) if where else None


def pytest_sessionstart(session):
    """The controller (or a run without workers) removes the flights of other builds of the tool."""
    base = _flights_base()
    if base is None or os.environ.get("PYTEST_XDIST_WORKER"):
        return
    try:
        current = _simflight.tool_digest()
    except FileNotFoundError:
        return
    _simflight.drop_other_builds(base, current)


@pytest.fixture(scope="session")
def simflight_factory(tmp_path_factory):
    """make(**options) -> Flight: a flight for these options, generated once for the installed
    simflight (kept between runs, see FLIGHTS_DEFAULT; shared by parallel workers) and cached by
    its options, e.g. make(photos=6, width=400, height=300). The flights share one photo cache,
    so those that differ only in their metadata faults or side files render their photos once."""
    base = _flights_base()
    root = base / _simflight.tool_digest() if base else _session_folder(tmp_path_factory, "simflight-cache")
    made = {}

    def make(**options):
        args = _simflight.flight_args(**options)
        key = tuple(args)
        if key not in made:
            made[key] = _simflight.cached_flight(root, args, photo_cache=root / "photos")
        return made[key]

    return make


@pytest.fixture(scope="session")
def small_flight(simflight_factory):
    """The default small RTK flight: 20 nadir photos of 1200 by 900 at 80 m, 8 markers."""
    return simflight_factory()


@pytest.fixture(scope="session")
def shared_result(tmp_path_factory):
    """get(name, key, make) -> what ``make()`` returns, computed once per test run for that name
    and key (a tuple of strings and numbers that determines the result: flight folders, the
    call's arguments) and shared by parallel workers through a pickle guarded by a file lock.
    Each call gives a fresh copy, so a test may change it. Only for deterministic calls whose
    result the tests look at, never for tests whose subject is the run itself (its progress,
    cancellation, resume or timing): those must run it."""
    root = _session_folder(tmp_path_factory, "shared-results")

    def get(name, key, make):
        digest = hashlib.sha1(repr((name, tuple(key))).encode()).hexdigest()[:16]
        path = root / f"{name}-{digest}.pickle"

        def compute():
            tmp = path.with_suffix(f".part{os.getpid()}")
            tmp.write_bytes(pickle.dumps(make()))
            tmp.rename(path)

        _simflight.made_once(root, f"{name}-{digest}", path.exists, compute)
        return pickle.loads(path.read_bytes())

    return get


@pytest.fixture(scope="session")
def fennik_factory(shared_result):
    """run(flight, seed=0) -> dict: what ``fennik.run_fennik`` returns for the flight's photos
    with that seed and no other option, computed once per test run (see shared_result). Each
    call gives a fresh copy, so a test may change it; the run is deterministic, so the copy is
    what the test's own run would return."""

    def run(flight, seed=0):
        files = [str(p) for p in flight.photos]

        def make():
            from velmora.photo import fennik

            return fennik.run_fennik(files, progress=lambda s: None, seed=seed)

        return shared_result("fennik-run", (*files, seed), make)

    return run
