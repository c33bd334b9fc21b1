"""orthorectify's replaceable steps: a plain run never enters the interpreter between its
steps, a host's step is obeyed (and the very same orthophoto comes out when the host's
steps are the module's own), and cressin's constants shape the coverage and the crop."""
from pathlib import Path

import numpy as np
import pytest

from velmora.core import _glue, paths
from velmora.photo import cressin, reliability
from velmora.photo import lumarch as L

import _gdal


@pytest.fixture(scope="module")
def rec(small_flight, fennik_factory, tmp_path_factory):
    from velmora.photo import fennik

    d = tmp_path_factory.mktemp("services")
    res = fennik_factory(small_flight, seed=0)
    return L.load_fennik(fennik.save_archive(res, str(d / "fennik.npz")))


def _run(F, d, **kw):
    d.mkdir(parents=True, exist_ok=True)
    out = d / "o.tif"
    L.orthorectify(F, str(out), 0.2, progress=lambda s: None, crop=2, dsm_path=str(d / "dsm.tif"),
                   **kw)
    return out


def _files(d):
    """Every band of the orthophoto, the DSM and the coverage file."""
    got = {}
    for name, bands in (("o.tif", 4), ("dsm.tif", 1), ("o_do_phu.tif", 3)):
        for b in range(1, bands + 1):
            got[name, b] = _gdal.read_band(d / name, b)
    return got


@pytest.fixture(scope="module")
def plain(rec, tmp_path_factory):
    d = tmp_path_factory.mktemp("plain")
    before = _glue.service_calls()
    _run(rec, d)
    return _glue.service_calls() - before, _files(d), dict(L.INFO), d


def test_a_plain_run_never_enters_the_interpreter_between_steps(plain):
    calls, files, info, _ = plain
    assert calls == 0
    assert info["dsm_conf"] > 0 and 0 < info["crop_lost"] < 1 and files["o.tif", 4].any()


def test_a_plain_run_sweeps_on_the_opencl_device_without_the_interpreter(rec, tmp_path):
    from velmora.core import gpu

    if not gpu.available():
        pytest.skip("no OpenCL device")
    lines = []
    before = _glue.service_calls()
    L.orthorectify(rec, str(tmp_path / "o.tif"), 0.2, progress=lines.append, crop=2)
    assert _glue.service_calls() == before
    # The tile split is reported only when a device's engine was opened for the sweep.
    assert len([l for l in lines if l.startswith("  Phan chia o: ")]) == 1


def _passing(monkeypatch, owner, name, seen):
    real = getattr(owner, name)

    def step(*args, **kwargs):
        seen.append(name)
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, step)


def test_a_host_s_steps_are_obeyed_and_counted(rec, plain, tmp_path, monkeypatch):
    # Every replaceable step handed back to the host as a pass-through of the module's
    # own: each is called through the interpreter, and the outputs are the plain run's.
    seen = []
    for name in ("dem_prior", "prepare_gray", "dense_dsm", "image_means", "texture_map",
                 "fennik_noise", "flatten_lowtex", "_view_boxes", "oblique_info", "sample_dsm",
                 "image_sizes", "extend_dsm", "remove_output", "_mem_status", "ImageCache",
                 "_load_prep", "_save_prep", "_load_tiles", "ground_z", "radial_undistort"):
        _passing(monkeypatch, L, name, seen)
    for name in ("read_meta", "undist_maps", "lower_priority"):
        _passing(monkeypatch, L.g, name, seen)
    for name in ("compute", "stats", "regularize"):
        _passing(monkeypatch, reliability, name, seen)
    _passing(monkeypatch, paths, "total_ram", seen)
    before = _glue.service_calls()
    _run(rec, tmp_path)
    calls = _glue.service_calls() - before
    for name in ("prepare_gray", "dense_dsm", "texture_map", "flatten_lowtex", "compute",
                 "extend_dsm", "oblique_info", "ImageCache", "lower_priority", "read_meta"):
        assert name in seen, name
    assert calls >= 12
    got = _files(tmp_path)
    for k, want in plain[1].items():
        assert np.array_equal(got[k], want, equal_nan=True), k


def test_a_replaced_sweep_gets_the_run_s_grey_images(rec, tmp_path, monkeypatch):
    real, seen = L.dense_dsm, []

    def dense_dsm(fennik, dsm0, progress=None, gray=None):
        seen.append(gray)
        x0, y1, Z, res, sup = real(fennik, dsm0, progress, gray)[0]
        return (x0, y1, Z + np.float32(1), res, sup), np.ones(Z.shape, bool)

    monkeypatch.setattr(L, "dense_dsm", dense_dsm)
    before = _glue.service_calls()
    _run(rec, tmp_path)
    assert _glue.service_calls() - before >= 2  # the grey images and the sweep
    assert len(seen) == 1 and len(seen[0]) == len(rec.paths)
    assert L.INFO["dsm_conf"] == 1.0


def test_cressin_constants_shape_the_coverage_and_the_crop(rec, plain, tmp_path, monkeypatch):
    # The same stored surface (the plain run's) twice, the second time with coarser coverage
    # blocks.
    src = plain[3]
    runs = []
    for block in (cressin.BLOCK_M, 4.0):
        monkeypatch.setattr(cressin, "BLOCK_M", block)
        d = tmp_path / str(block)
        _run(rec, d, dsm_in=str(src / "dsm.tif"))
        runs.append((_gdal.read_band(d / "o_do_phu.tif", 1).shape, L.INFO["crop_lost"]))
    (fine, lost_fine), (coarse, lost_coarse) = runs
    assert coarse[0] < fine[0] and coarse[1] < fine[1]
    assert lost_fine != lost_coarse


def test_grey_images_are_decoded_in_the_engine_unless_the_host_replaced_a_decoding_step(
        rec, monkeypatch):
    before = _glue.service_calls()
    own, own_means = L.prepare_gray(rec, L.DSM_RES / 2)
    assert _glue.service_calls() == before
    seen = []
    _passing(monkeypatch, L.g, "read_meta", seen)
    hosted, hosted_means = L.prepare_gray(rec, L.DSM_RES / 2)
    assert len(seen) == len(rec.paths) and _glue.service_calls() > before
    assert np.array_equal(own_means, hosted_means)
    assert own.keys() == hosted.keys() and any(e is not None for e in own.values())
    for i, e in own.items():
        assert (e is None) == (hosted[i] is None), i
        if e is not None:
            assert np.array_equal(e[0], hosted[i][0]) and e[1] == hosted[i][1], i
