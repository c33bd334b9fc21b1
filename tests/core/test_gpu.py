"""The OpenCL tile engine of the dense sweep: device listing, the sweep with and without
engines, paged grey images and the failure paths (the device here is PoCL's CPU device)."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.core import _glue
from velmora.core import gpu
from velmora.photo import lumarch as L

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "photo"))
from _dense_flight import sweep_dsm, true_record  # noqa: E402

DEVICES = gpu.available()
needs_device = pytest.mark.skipif(not DEVICES, reason="no OpenCL device")


def test_available_without_a_driver_is_empty(tmp_path):
    for d in DEVICES:
        assert isinstance(d.name, str) and d.name.strip()
    env = dict(os.environ, OCL_ICD_VENDORS=str(tmp_path), OCL_ICD_FILENAMES="")
    out = subprocess.run([sys.executable, "-c", "from velmora.core import gpu; print(gpu.available())"],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


@pytest.fixture(scope="module")
def rec(simflight_factory):
    F, _truth = true_record(simflight_factory(photos=40, width=600, height=450))
    gray = L.prepare_gray(F, 0.25)[0]
    return F, gray, sweep_dsm(F)


@pytest.fixture
def settings():
    names = ["USE_GPU", "WORKERS", "COST_MODE", "SGM", "SGM8", "DENSE_TILE"]
    old = {n: getattr(L, n) for n in names}
    old_gpu = (gpu.MEM_BUDGET, gpu.FAULT, gpu.DenseGPU)
    yield L
    for n, v in old.items():
        setattr(L, n, v)
    gpu.MEM_BUDGET, gpu.FAULT, gpu.DenseGPU = old_gpu


def _run(F, gray, dsm0, use_gpu):
    L.USE_GPU = use_gpu
    lines = []
    d, conf = L.dense_dsm(F, dsm0, lines.append, gray)
    return d[2], conf, lines


def _split(lines, name):
    split = [l for l in lines if l.startswith("  Phan chia o: ")]
    assert len(split) == 1, lines
    parts = dict(p.rsplit(" ", 1) for p in split[0][len("  Phan chia o: "):].split(", "))
    assert set(parts) <= {"CPU", name}
    return {k: int(v) for k, v in parts.items()}


@needs_device
@pytest.mark.parametrize("mode", [{}, {"COST_MODE": "var", "SGM8": True}, {"SGM": False}])
def test_sweep_with_the_engine_gives_the_cpu_surface(rec, settings, mode):
    F, gray, dsm0 = rec
    for k, v in mode.items():
        setattr(L, k, v)
    # One CPU thread beside the engine's, so the engine takes tiles.
    L.WORKERS = 2
    ref, ref_conf, ref_lines = _run(F, gray, dsm0, False)
    calls = _glue.service_calls()
    Z, conf, lines = _run(F, gray, dsm0, True)
    # The engine is our own type: no call of it goes through the interpreter.
    assert _glue.service_calls() == calls
    name = DEVICES[0].name.strip()
    per = _split(lines, name)
    assert per.get(name, 0) >= 1
    ok = np.isfinite(ref) & np.isfinite(Z)
    assert np.median(np.abs(Z[ok] - ref[ok])) <= 1e-3
    assert (conf == ref_conf).mean() > 0.999
    assert not any("GPU" in l for l in lines)
    assert not any("Phan chia" in l for l in ref_lines)


@needs_device
def test_a_plain_sweep_stays_in_the_engine_and_a_host_s_steps_are_counted(rec, settings, monkeypatch):
    F, _gray, dsm0 = rec
    L.USE_GPU, L.WORKERS, L.DENSE_TILE = True, 2, 32
    name = DEVICES[0].name.strip()

    def run():
        lines = []
        before = _glue.service_calls()
        d, conf = L.dense_dsm(F, dsm0, lines.append)  # the grey images made by the module
        return _glue.service_calls() - before, d[2], conf, lines

    calls, Z, conf, lines = run()
    assert calls == 0 and _split(lines, name).get(name, 0) >= 1
    # The host's device list and grey images: each called once, counted, and obeyed.
    seen = []
    own_list, own_gray = gpu.available, L.prepare_gray
    monkeypatch.setattr(gpu, "available", lambda: seen.append("available") or own_list())
    monkeypatch.setattr(L, "prepare_gray", lambda *a: seen.append("gray") or own_gray(*a))
    calls2, Z2, conf2, lines2 = run()
    assert calls2 == 2 and sorted(seen) == ["available", "gray"]
    assert _split(lines2, name).get(name, 0) >= 1
    ok = np.isfinite(Z) & np.isfinite(Z2)
    assert np.median(np.abs(Z[ok] - Z2[ok])) <= 1e-3 and (conf == conf2).mean() > 0.999
    # A host's list without devices leaves the sweep to the processor.
    monkeypatch.setattr(gpu, "available", lambda: [])
    calls3, _Z, _conf, lines3 = run()
    assert calls3 == 2 and not any("Phan chia" in l for l in lines3)


def _levels():
    return np.arange(-L.DENSE_ZR, L.DENSE_ZR + L.DENSE_DZ / 2, L.DENSE_DZ)


@needs_device
def test_paged_engine_leaves_crowded_tiles_to_the_cpu(rec, settings):
    F, gray, dsm0 = rec
    ref, ref_conf, _ = _run(F, gray, dsm0, False)
    img = max(g[0].nbytes for g in gray.values() if g is not None)
    gpu.MEM_BUDGET = 4 * img + img // 2
    e = gpu.DenseGPU(DEVICES[0], F, gray, _levels())
    assert e.paged and e.nslots == 4
    # A tile over five photographs is refused with an error, never an empty answer.
    views = [i for i, g in gray.items() if g is not None][:5]
    x0, y1, Z0, res, _ = dsm0
    pz = np.asarray(Z0[:32, :32], float)
    with pytest.raises(RuntimeError, match="needs 5 photographs"):
        e.tile_volume(views, x0 + res / 2, y1 - res / 2, res, pz, 32, 32, 0.1, 0.6, 3)
    vol = e.tile_volume(views[:4], x0 + res / 2, y1 - res / 2, res, pz, 32, 32, 0.1, 0.6, 3)
    assert vol.shape == (len(_levels()), 32, 32) and vol.dtype == np.float32
    del e
    # In the sweep, tiles over more photographs run on the CPU in the engine's thread
    # and count for the engine, which goes on with later tiles.
    L.WORKERS = 2
    Z, conf, lines = _run(F, gray, dsm0, True)
    name = DEVICES[0].name.strip()
    assert _split(lines, name).get(name, 0) >= 1
    assert not any(" loi (" in l for l in lines)
    assert np.array_equal(np.isfinite(Z), np.isfinite(ref))
    ok = np.isfinite(ref)
    assert np.median(np.abs(Z[ok] - ref[ok])) <= 1e-3 and (conf == ref_conf).mean() > 0.999


@needs_device
def test_engine_failures_move_the_work_to_the_cpu(rec, settings, monkeypatch):
    F, gray, dsm0 = rec
    # A range that every 3D point lies within: no tile sweeps beyond it on the processor,
    # so the engine's thread takes its tiles on the device.
    monkeypatch.setattr(L, "DENSE_ZR", 40.0)
    ref, ref_conf, _ = _run(F, gray, dsm0, False)
    name = DEVICES[0].name.strip()
    # The program does not build: the creation line, CPU threads only.
    gpu.FAULT = "build"
    with pytest.raises(RuntimeError, match="OpenCL program build failed"):
        gpu.DenseGPU(DEVICES[0], F, gray, _levels())
    Z, conf, lines = _run(F, gray, dsm0, True)
    made = [l for l in lines if l.startswith("  GPU ")]
    assert made == [f"  GPU {name}: khong dung duoc (OpenCL program build failed (-11): injected build failure"
                    "), chuyen sang CPU"]
    assert not any("Phan chia" in l for l in lines)
    assert np.array_equal(Z, ref, equal_nan=True) and np.array_equal(conf, ref_conf)
    # The device refuses a launch inside tile_volume: the tile goes back to the CPU and
    # the engine stops; the surface is the CPU's.
    gpu.FAULT = "tile"
    L.WORKERS = 2
    Z, conf, lines = _run(F, gray, dsm0, True)
    failed = [l for l in lines if " loi (" in l]
    assert failed == [f"  GPU {name} loi (OpenCL clEnqueueReadBuffer failed (-30)), chuyen o nay sang CPU"]
    assert name not in _split(lines, name)
    assert np.array_equal(Z, ref, equal_nan=True) and np.array_equal(conf, ref_conf)


@needs_device
def test_tile_volume_inputs_and_a_python_subclass(rec, settings):
    F, gray, dsm0 = rec
    e = gpu.DenseGPU(DEVICES[0], F, gray, _levels())
    assert not e.paged
    x0, y1, Z0, res, _ = dsm0
    pz = np.asarray(Z0[:16, :24], float)
    views = [i for i, g in gray.items() if g is not None][:3]
    with pytest.raises(ValueError):
        e.tile_volume(views, x0, y1, res, pz, 24, 16, 0.1, 0.6, 3)
    bad = next((i for i, g in gray.items() if g is None), len(F.C))
    with pytest.raises(ValueError):
        e.tile_volume(views + [bad], x0, y1, res, pz, 16, 24, 0.1, 0.6, 3)
    # Cameras that see the cells from less than 1 m leave fewer than two views: the
    # fallback volume, in both cost modes.
    high = np.full((16, 24), float(np.min(F.C[views, 2])) + 0.5)
    for var in (False, True):
        vol = e.tile_volume(views, x0, y1, res, high, 16, 24, 0.1, 0.6, 3, var=var)
        assert vol.shape == (len(_levels()), 16, 24) and np.all(vol == 2.0)
    # A subclass is called through Python, its methods as it defines them.
    class Counting(gpu.DenseGPU):
        calls = 0

        def tile_volume(self, *a, **kw):
            Counting.calls += 1
            return super().tile_volume(*a, **kw)

    gpu.DenseGPU = Counting
    L.WORKERS = 2
    # Tiles whose sparse points stand beyond the swept range run on the processor even in
    # the engine's lane; small tiles give that lane regular ones whatever the threads' race.
    L.DENSE_TILE = 32
    calls = _glue.service_calls()
    Z, _conf, lines = _run(F, gray, dsm0, True)
    assert Counting.calls >= 1 and _glue.service_calls() - calls == Counting.calls


@needs_device
def test_device_aggregation_is_the_cpu_aggregation_on_flight_tiles(rec):
    """20 tiles of the flight: the device's SGM (4 and 8 directions) against lumarch's
    `sgm_aggregate` of the device's own box-filtered costs."""
    F, gray, dsm0 = rec
    e = gpu.DenseGPU(DEVICES[0], F, gray, _levels())
    x0, y1, Z0, res, _ = dsm0
    rows, cols = Z0.shape
    usable = [i for i, g in gray.items() if g is not None]
    rng = np.random.default_rng(1)
    worst, same, cells = 0.0, 0, 0
    for k in range(20):
        h, w = int(rng.integers(24, 65)), int(rng.integers(24, 65))
        r0, c0 = int(rng.integers(0, rows - h)), int(rng.integers(0, cols - w))
        xc, yc = x0 + (c0 + 0.5) * res, y1 - (r0 + 0.5) * res
        views = [i for i in usable if np.hypot(F.C[i, 0] - xc, F.C[i, 1] - yc) < 60]
        pz = np.asarray(Z0[r0:r0 + h, c0:c0 + w], float)
        var, eight = k % 2 == 1, k % 4 >= 2
        raw = e.tile_volume(views, xc, yc, res, pz, h, w, 0.1, 0.6, 3, sgm=False, var=var)
        got = e.tile_volume(views, xc, yc, res, pz, h, w, 0.1, 0.6, 3, sgm=True, var=var, eight=eight)
        ref = L.sgm_aggregate(raw, 0.1, 0.6, eight)
        # Tiles seen by enough photographs to match: most cells find a clear level.
        assert (raw.min(0) < 0.8).mean() > 0.5
        worst = max(worst, float(np.abs(got - ref).max()))
        same += int((got.argmin(0) == ref.argmin(0)).sum())
        cells += h * w
    assert worst <= 1e-4 and same >= 0.999 * cells
