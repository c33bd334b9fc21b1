"""Overlap sampling of velmora.photo.radiometry: boxes, the per-pair count and the pair sequence."""
import numpy as np
import pytest

from velmora.photo import radiometry as R


def item(r0, c0, h, w, value=100.0, ok=None, layers=1):
    rgb = np.full((h, w, 3), value, np.float32)
    rr = np.zeros((h, w, 3) if layers == 3 else (h, w), np.float32)
    return {"r0": r0, "c0": c0, "rgb": rgb, "ok": np.ones((h, w), bool) if ok is None else ok, "rr": rr}


class Recorder:
    """A numpy Generator that records the draws made through it."""

    def __init__(self, seed=0):
        self.g = np.random.default_rng(seed)
        self.calls = []

    def choice(self, *args, **kw):
        self.calls.append((args, kw))
        return self.g.choice(*args, **kw)


def samples(items, n_img=None, per_pair=500, rng=None):
    n_img = len(items) if n_img is None else n_img
    return list(R._pair_samples(items, R._boxes(items), n_img, per_pair, rng or Recorder()))


def test_boxes_and_auto_per_pair():
    a, b = item(0, 0, 10, 10), item(7, 7, 10, 10)  # 3 x 3 overlap
    assert R._boxes([a, None, b]) == [(0, 0, 10, 10), None, (7, 7, 17, 17)]
    assert R.auto_per_pair([a, b], 2) == 500
    assert R.auto_per_pair([a, b], 2, budget=1000) == 500
    c, d = item(8, 0, 10, 10), item(8, 0, 10, 10)  # 2 rows of overlap with a: one pair (c, d)
    assert R.auto_per_pair([a, c, d], 3, budget=300) == 300
    many = [item(0, 0, 10, 10) for _ in range(5)]  # 10 overlapping pairs
    assert R.auto_per_pair(many, 5, budget=1000) == 150
    assert R.auto_per_pair(many, 5, budget=0) == R.auto_per_pair(many, 5, budget=None) == 500
    assert R.auto_per_pair(many, 5, budget=6000) == 500 and R.auto_per_pair(many, 5, budget=3000) == 300
    # entries beyond n_img have boxes but take part in no pair
    assert R.auto_per_pair(many, 1, budget=1000) == 500
    assert R.auto_per_pair([], 0) == 500
    assert samples(many, n_img=1) == [] and samples([], 0) == []
    # two rows of overlap: not examined at all, whatever the masks
    assert samples([a, c]) == []


@pytest.mark.parametrize("common, per_pair, k, draws", [
    (149, 500, None, 0),
    (150, 500, 150, 0),
    (150, 150, 150, 0),
    (500, 500, 500, 0),
    (501, 500, 500, 1),
])
def test_common_cells_and_draws(common, per_pair, k, draws):
    ok = np.zeros((30, 30), bool)
    ok.flat[:common] = True
    rec = Recorder()
    got = samples([item(0, 0, 30, 30, ok=ok), item(0, 0, 30, 30)], per_pair=per_pair, rng=rec)
    assert len(rec.calls) == draws
    if k is None:
        assert got == []
        return
    (i, j, ca, cb, ra, rb), = got
    assert (i, j) == (0, 1) and ca.shape == cb.shape == (k, 3) and ra.shape == rb.shape == (k,)
    assert ca.dtype == np.float32 and ra.dtype == np.float32


def test_draws_go_through_the_callers_generator_in_draw_order():
    h = w = 40
    rgb = (np.arange(h * w, dtype=np.float32).reshape(h, w) % 200 + 20)[..., None].repeat(3, 2)
    a = {"r0": 0, "c0": 0, "rgb": rgb, "ok": np.ones((h, w), bool), "rr": np.zeros((h, w), np.float32)}
    b = item(0, 0, h, w)
    (_, _, ca, _, _, _), = samples([a, b], per_pair=300, rng=np.random.default_rng(11))
    pos = np.random.default_rng(11).choice(h * w, 300, replace=False)
    want = rgb.reshape(-1, 3)[pos]
    keep = (want.min(1) > 8) & (want.max(1) < 247)
    assert np.array_equal(ca, want[keep])


def test_colour_test_is_strict_and_needs_100_good():
    def pair(bad_value, n_bad):
        a = item(0, 0, 20, 20)
        a["rgb"].reshape(-1, 3)[:n_bad, 1] = bad_value
        return samples([a, item(0, 0, 20, 20)])

    # 400 common cells: 301 bad ones leave 99 good, 300 leave 100
    assert pair(8.0, 301) == [] and pair(247.0, 301) == []
    for bad, n_bad, k in ((8.01, 301, 400), (246.99, 301, 400), (8.0, 300, 100), (247.0, 200, 200)):
        (_, _, ca, cb, _, _), = pair(bad, n_bad)
        assert len(ca) == len(cb) == k
    # fewer than 100 per pair can never yield
    assert samples([item(0, 0, 20, 20), item(0, 0, 20, 20)], per_pair=99) == []


def test_pair_order_none_items_and_layers():
    items = [item(0, 0, 20, 20, layers=3), None, item(5, 5, 20, 20), item(0, 5, 20, 20, layers=3)]
    got = samples(items)
    assert [(s[0], s[1]) for s in got] == [(0, 2), (0, 3), (2, 3)]
    i, j, ca, cb, ra, rb = got[0]
    assert ra.shape == (len(ca), 3) and rb.shape == (len(ca),)
    # cells line up: photograph 2's rr carries its own block coordinates
    items[2]["rr"][:] = np.arange(400, dtype=np.float32).reshape(20, 20)
    items[0]["rr"][..., 1] = np.arange(400, dtype=np.float32).reshape(20, 20)
    i, j, ca, cb, ra, rb = samples(items)[0]
    rows, cols = np.divmod(rb.astype(int), 20)
    assert np.array_equal(ra[:, 1].astype(int), (rows + 5) * 20 + cols + 5)


def test_lazy_and_index_errors():
    items = [item(0, 0, 20, 20), {"r0": 0, "c0": 0, "rgb": None}]
    seq = R._pair_samples(items, [(0, 0, 20, 20), (0, 0, 20, 20)], 2, 500, np.random.default_rng(0))
    with pytest.raises(KeyError):
        next(iter(seq))
    short = [item(0, 0, 20, 20), item(0, 0, 20, 20)]
    with pytest.raises(IndexError):
        list(R._pair_samples(short, R._boxes(short)[:1], 2, 500, np.random.default_rng(0)))
    with pytest.raises(IndexError):
        list(R._pair_samples(short, R._boxes(short), 3, 500, np.random.default_rng(0)))
