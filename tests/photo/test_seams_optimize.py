"""Layers, the module switches and the label optimiser, on small grids and on the true orthophoto
of a synthetic flight cut into overlapping photographs."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
from scipy import ndimage

import _simflight
from velmora.photo import seams


@pytest.mark.parametrize("value, want", [(None, False), ("0", False), ("1", True), ("00", True), ("yes", True), ("", True)])
def test_cons_switch_from_environment(value, want):
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_SEAM_CONSENSUS"}
    if value is not None:
        env["VELMORA_SEAM_CONSENSUS"] = value
    code = "from velmora.photo import seams; print(seams.CONS)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tempfile.gettempdir())
    assert out.stdout.strip() == str(want), out.stderr


def test_layer_holds_float32_copies():
    rgb = np.full((2, 3, 3), 7, np.uint8)
    w = np.array([[0, 1, 2], [3, 4, 255]], np.uint8)
    L = seams.Layer(4, 5, rgb, w=w)
    assert (L.r0, L.c0, L.h, L.wd, L.pen) == (4, 5, 2, 3, None)
    assert L.rgb.dtype == np.float32 and L.w.dtype == np.float32 and L.w[1, 2] == 255
    rgb[:] = 0
    w[:] = 0
    assert L.rgb[0, 0, 0] == 7 and L.w[1, 2] == 255
    f = np.ones((2, 2), np.float32)
    assert seams.Layer(0, 0, np.zeros((2, 2, 3)), f).w is not f
    assert seams.Layer(0, 0, np.zeros((5,)), f).rgb.shape == (5,)  # rgb shape is not checked
    with pytest.raises(Exception):
        seams.Layer(0, 0, np.zeros((2, 2, 3)), np.ones((2, 2, 1)))
    L.anything = 1  # a plain record
    assert type(L).__bases__ == (object,)


def flat(r0, c0, h, wd, w, colour=100.0):
    return seams.Layer(r0, c0, np.full((h, wd, 3), colour, np.float32), np.full((h, wd), w, np.float32))


def test_start_labels_and_forced_labels():
    layers = [flat(0, 0, 3, 3, 0.5), flat(0, 1, 3, 3, 0.5), flat(1, 0, 2, 2, 0.0), flat(0, 0, 1, 1, 0.9)]
    lab = seams.initial_labels(layers, 3, 5)
    want = np.array([[3, 0, 0, 1, -1], [0, 0, 0, 1, -1], [0, 0, 0, 1, -1]], np.int32)
    assert lab.dtype == np.int32 and (lab == want).all()  # ties go to the earlier layer
    fixed = np.full((3, 5), -5)
    fixed[0, 0] = 2  # no data there
    fixed[0, 1] = 7  # no such layer
    fixed[0, 2] = 1  # has data: taken
    fixed[0, 4] = 0  # outside layer 0's box
    fx = seams.apply_fixed(fixed, layers)
    assert fx.dtype == np.int32 and fx[0].tolist() == [-1, -1, 1, -5, -1]
    assert fixed[0, 0] == 2  # the caller's grid is untouched
    out = seams.optimize(layers, 3, 5, fixed=fixed, sweeps=0)
    assert out[0].tolist() == [3, 0, 1, 1, -1]


def test_no_layers_and_no_sweeps_call_nothing():
    calls = []
    lab = seams.optimize([], 2, 3, progress=calls.append, cancel=lambda: calls.append("c"))
    assert (lab == -1).all() and lab.shape == (2, 3) and calls == []
    seams.optimize([flat(0, 0, 2, 2, 1.0)], 2, 2, sweeps=0, progress=calls.append, cancel=lambda: calls.append("c"))
    assert calls == []


def test_progress_reports_and_cancel():
    layers = [flat(0, k, 1, 1, 1.0) for k in range(12)]
    seen = []
    seams.optimize(layers, 1, 12, progress=seen.append)
    # the first sweep changes nothing, so the second never runs
    assert seen == [1 / 24, 6 / 24, 11 / 24, 12 / 24]
    calls = []

    def cancel():
        calls.append(1)
        return len(calls) == 3

    progress = []
    with pytest.raises(RuntimeError, match="^cancelled$") as err:
        seams.optimize(layers, 1, 12, progress=progress.append, cancel=cancel)
    assert type(err.value) is RuntimeError
    assert len(calls) == 3 and progress == [1 / 24]


@pytest.mark.parametrize("moved, sweeps_run", [(1, 1), (2, 2)])
def test_a_sweep_below_two_per_mille_ends_the_run(moved, sweeps_run):
    # 1000 labelled cells; layer 1 wins exactly `moved` cells through the penalty on layer 0
    base = flat(0, 0, 20, 50, 1.0)
    base.pen = np.zeros((20, 50), np.float32)
    layers = [base]
    for k in range(moved):
        y, x = 5 + 6 * k, 10 + 20 * k
        base.pen[y, x] = 1.0
        layers.append(flat(y, x, 1, 1, 1.0))
    seen = []
    lab = seams.optimize(layers, 20, 50, progress=seen.append)
    assert (lab != 0).sum() == moved
    assert len(seen) == 2 * sweeps_run and seen[-1] == sweeps_run / 2  # after the first and the last move


# ---------------------------------------------------------------- on a true orthophoto


def grid_from(flight, cell=1.0):
    """The flight's true orthophoto and surface on a seam grid of `cell` metres."""
    with tempfile.TemporaryDirectory() as d:
        rgb_path, z_path = Path(d) / "o.ppm", Path(d) / "z.bin"
        subprocess.run(["gdal_translate", "-q", "-tr", str(cell), str(cell), "-r", "average", "-of", "PNM",
                        str(flight.dir / "ortho.tif"), str(rgb_path)], check=True)
        rgb = _simflight.read_ppm(rgb_path).astype(np.float32)
        subprocess.run(["gdal_translate", "-q", "-tr", str(cell), str(cell), "-r", "average", "-of", "ENVI",
                        "-ot", "Float32", str(flight.dir / "dsm.tif"), str(z_path)], check=True)
        z = np.fromfile(z_path, np.float32)
    H, W = rgb.shape[:2]
    z = z[: H * W].reshape(H, W) if z.size >= H * W else np.zeros((H, W), np.float32)
    return rgb, z


def three_layers(rgb, car=None, mid=None):
    """Three overlapping photographs with their own exposure; the first is preferred on the
    left, the second on the right, the third is weak everywhere. With `mid` the preference
    switches within a few columns of that column."""
    H, W = rgb.shape[:2]
    boxes = [(0, 0, H, int(W * 0.65)), (0, int(W * 0.35), H, W - int(W * 0.35)), (0, 0, H, W)]
    gains = [0.92, 1.06, 1.0]
    layers = []
    for k, (r0, c0, h, wd) in enumerate(boxes):
        x = np.arange(c0, c0 + wd, dtype=np.float32) / W
        if mid is None:
            w = {0: 1.2 - x, 1: 0.2 + x, 2: np.full_like(x, 0.3)}[k]
        else:
            t = (x * W - mid) / 10
            w = {0: np.clip(0.5 - t, 0.05, 1), 1: np.clip(0.5 + t, 0.05, 1), 2: np.full_like(x, 0.05)}[k]
        col = np.clip(rgb[r0 : r0 + h, c0 : c0 + wd] * gains[k], 0, 255)
        if car is not None and k == car[0]:
            y0, x0 = car[1], car[2] - c0
            col[y0 : y0 + 10, x0 : x0 + 10] = (250, 30, 30)
        layers.append(seams.Layer(r0, c0, col, np.broadcast_to(w, (h, wd))))
    return layers


@pytest.fixture(scope="module")
def scene(small_flight):
    rgb, _ = grid_from(small_flight)
    return rgb, building_cells(small_flight, rgb.shape[:2])


def building_cells(flight, shape, cell=1.0):
    """One boolean mask per building of the flight's truth, on the seam grid."""
    area = flight.truth["area"]
    r, c = np.mgrid[0 : shape[0], 0 : shape[1]]
    x, y = area["xmin"] + (c + 0.5) * cell, area["ymax"] - (r + 0.5) * cell
    masks = []
    for b in flight.truth["buildings"]:
        a = np.radians(b["angle_deg"])
        dx, dy = x - b["centre"][0], y - b["centre"][1]
        u, v = dx * np.cos(a) + dy * np.sin(a), -dx * np.sin(a) + dy * np.cos(a)
        m = (np.abs(u) <= b["half_size"][0]) & (np.abs(v) <= b["half_size"][1])
        if m.sum() >= 15:
            masks.append(m)
    return masks


def test_height_cost_keeps_seams_off_buildings(scene):
    rgb, buildings = scene
    H, W = rgb.shape[:2]
    # the preference switches across the middle of the building nearest the grid's centre
    centre = min(buildings, key=lambda m: abs(np.nonzero(m)[1].mean() - W / 2))
    layers = three_layers(rgb, mid=np.nonzero(centre)[1].mean())
    plain = seams.optimize(layers, H, W)
    above = np.any(buildings, axis=0)
    hcost = np.where(above, 500.0, 0.0).astype(np.float32)
    lab = seams.optimize(layers, H, W, hcost=hcost)
    assert any(len(np.unique(plain[m])) > 1 for m in buildings)  # without it a seam runs over one
    assert all(len(np.unique(lab[m])) == 1 for m in buildings)
    assert (hcost == np.where(above, 500.0, 0.0)).all()


def test_moved_car_is_avoided_under_consensus(scene):
    rgb, _ = scene
    H, W = rgb.shape[:2]
    y, x = H // 3, int(W * 0.37)  # seen by all three, where the first photograph is preferred
    layers = three_layers(rgb, car=(0, y, x))
    car = (slice(y, y + 10), slice(x, x + 10))
    plain = seams.optimize(layers, H, W)
    assert (plain[car] == 0).all()
    share = seams.consensus_penalty(layers, H, W)
    assert 0.2 < share <= 1.0
    assert (layers[0].pen[car[0], car[1]] == 1.0).all()
    assert layers[1].pen.max() < 1.0 and layers[2].pen[car[0], slice(x - layers[2].c0, x - layers[2].c0 + 10)].max() == 0.0
    lab = seams.optimize(layers, H, W)
    assert not (lab[car] == 0).any()


def test_forced_cells_keep_their_label(scene):
    rgb, _ = scene
    H, W = rgb.shape[:2]
    layers = three_layers(rgb)
    fixed = np.full((H, W), -1, np.int64)
    fixed[10:30, 5:25] = 2  # the weak photograph
    fixed[40:50, -20:-5] = 0  # outside layer 0: left free
    keep = fixed.copy()
    lab = seams.optimize(layers, H, W, fixed=fixed)
    assert (lab[10:30, 5:25] == 2).all()
    assert not (lab[40:50, -20:-5] == 0).any()
    assert (fixed == keep).all()
