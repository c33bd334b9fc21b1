"""Hole filling velmora.dense.tosmire: holes of a sphere filled on the sphere with rim colours,
the result's layout, long loops left open with a line, and inputs that must not crash."""

import numpy as np
import pytest

from velmora.dense import tosmire
from _mesh_check import uv_sphere


def open_cap(V, F, rings):
    """The sphere without the faces of its first `rings` rings at the top: one boundary loop of
    `nseg` edges; unused vertices stay."""
    z_cut = np.sort(np.unique(np.round(V[:, 2], 9)))[::-1][rings]
    keep = ~(V[F][:, :, 2] > z_cut + 1e-9).any(1)
    return F[keep]


def boundary_edges(F):
    e = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]])
    _, cnt = np.unique(np.sort(e, 1), axis=0, return_counts=True)
    return int((cnt == 1).sum())


@pytest.mark.parametrize("nseg, nring, rings", [(12, 12, 1), (60, 60, 5), (300, 300, 25)])
def test_sphere_holes_filled_on_the_sphere(nseg, nring, rings):
    V, F = uv_sphere(nseg, nring, dtype=np.int64)
    Fh = open_cap(V, F, rings)
    assert boundary_edges(Fh) == nseg
    rng = np.random.default_rng(nseg)
    rgb = rng.integers(40, 200, (len(V), 3)).astype(np.uint8)
    lines = []
    r = tosmire.fill_holes(V, Fh, rgb, None, progress=lines.append)
    assert list(r) == ["filled", "V", "F", "rgb", "normals", "patched"] and r["filled"]
    V2, F2, p = r["V"], r["F"], r["patched"]
    assert V2.dtype == np.float64 and F2.dtype == np.int64 and r["rgb"].dtype == np.uint8
    assert r["normals"].dtype == np.float32 and r["normals"].shape == V2.shape
    assert boundary_edges(F2) == 0
    # old faces first, in their order, and `patched` marks exactly the new ones
    assert np.array_equal(F2[: len(Fh)], Fh)
    assert p.dtype == bool and len(p) == len(F2)
    assert not p[: len(Fh)].any() and p[len(Fh):].all()
    new = np.arange(len(V), len(V2))
    assert np.array_equal(V2[: len(V)], V)
    assert np.abs(np.linalg.norm(V2[new], axis=1) - 10).max() <= 0.1 if len(new) else True
    rim = np.unique(Fh[np.isin(Fh, F2[p]).any(1)])
    rim = np.intersect1d(rim, np.unique(F2[p]))
    lo, hi = rgb[rim].min(0), rgb[rim].max(0)
    assert ((r["rgb"][new] >= lo) & (r["rgb"][new] <= hi)).all()
    assert np.array_equal(r["rgb"][: len(V)], rgb)
    # normals of the patch point out of the sphere
    used = np.unique(F2[p])
    assert (np.einsum("ij,ij->i", r["normals"][used], V2[used]) > 0).all()


def test_long_loop_left_open_with_a_line():
    n = 3000
    ph = np.arange(n) * 2 * np.pi / n
    V = np.concatenate([np.stack([np.cos(ph), np.sin(ph), np.zeros(n)], 1),
                        np.stack([np.cos(ph), np.sin(ph), np.full(n, 0.01)], 1)]) * 10
    j = np.arange(n)
    F = np.concatenate([np.stack([j, (j + 1) % n, j + n], 1), np.stack([(j + 1) % n, (j + 1) % n + n, j + n], 1)])
    lines = []
    r = tosmire.fill_holes(V, F, np.zeros((2 * n, 3), np.uint8), np.zeros((2 * n, 3), np.float32),
                           progress=lines.append)
    assert r == {"filled": False}
    assert len(lines) == 2 and all("3,000 edges" in l for l in lines)


def tetra(offset=0.0):
    V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], float) + offset
    F = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
    return V, F


def test_inputs_that_must_not_crash():
    V, F = tetra()
    c = np.zeros((4, 3), np.uint8)
    assert tosmire.fill_holes(V, F, c, None, progress=None) == {"filled": False}  # closed
    assert tosmire.fill_holes(np.zeros((0, 3)), np.zeros((0, 3), np.int64), np.zeros((0, 3), np.uint8),
                              None, progress=None) == {"filled": False}
    # two open tetrahedra sharing one vertex (non-manifold there), a face repeated
    V2 = np.concatenate([V, V[1:] + [0, 0, -1.5]])
    V2[4:] = V2[4:] * [1, 1, -1]
    F2 = np.concatenate([F[:3], [[0, 4, 5], [0, 5, 6], [0, 5, 6], [4, 6, 5]]])
    r = tosmire.fill_holes(V2, F2, np.zeros((7, 3), np.uint8), None, progress=lambda s: None)
    assert isinstance(r["filled"], bool)
    for bad in ([[0, 1, 4]], [[0, -1, 2]]):
        with pytest.raises(ValueError, match="vertex"):
            tosmire.fill_holes(V, np.array(bad), c, None, progress=None)
    with pytest.raises(ValueError):
        tosmire.fill_holes(V, F[:, :2], c, None, progress=None)
