"""The photograph cache: the reduction rule, the byte budget and its eviction order,
prefetching, unreadable photographs, concurrent use and the decoded images themselves."""
import threading

import numpy as np
import pytest

from velmora.core import paths
from velmora.photo import brasken as g
from velmora.photo import lumarch as L


def _record(n=3, height=128.0, f=4096.0, paths_=None):
    fen = L.Fennik()
    fen.paths = list(paths_) if paths_ is not None else ["/nowhere/%d.jpg" % i for i in range(n)]
    n = len(fen.paths)
    fen.C = np.tile([0.0, 0.0, height], (n, 1))
    fen.f = np.full(n, f)
    fen.K = np.tile(np.eye(3), (n, 1, 1))
    fen.X = np.zeros((0, 3))
    return fen


@pytest.mark.parametrize("res, k", [(0.0625, 2), (0.0624, 1), (0.125, 4), (0.25, 8),
                                    (0.2499, 4), (5.0, 8)])
def test_reduction_against_the_ground_sampling_distance(res, k):
    # 128 m above the ground, f 4096 px: a ground pixel of 0.03125 m.
    assert L.ImageCache(_record(1), res, budget=10)._decode(0) == (None, k)


def test_low_cameras_count_as_one_metre_up():
    for h in (0.5, -3.0):
        # gsd 1 / 4096: res 2 / 4096 is a ratio of exactly 2.
        assert L.ImageCache(_record(1, height=h), 2 / 4096, budget=10)._decode(0)[1] == 2


def test_budget_default_and_unreadable_photographs(monkeypatch):
    monkeypatch.setattr(paths, "total_ram", lambda: (None, None))
    for b in (None, 0):
        assert L.ImageCache(_record(), 0.1, b).budget == 1200000000
    c = L.ImageCache(_record(), 0.1, 7)
    assert c.budget == 7 and c.bytes == 0 and c.zg == 0.0
    first = c.get(1)
    assert first == (None, 2) and c.bytes == 0
    assert c.get(1) is first and list(c.store) == [1]
    assert c.meta(1) is None and list(c.metas) == [1]


def _pair(s, v=0):
    return (np.full(s, v, np.uint8), 1)


@pytest.mark.parametrize("budget, kept", [(2.5, [1, 2]), (1.5, [1, 2]), (1, [1, 2]), (3, [0, 1, 2])])
def test_eviction_by_bytes_keeps_the_two_newest(budget, kept):
    s = 100
    c = L.ImageCache(_record(), 0.1, budget * s)
    c._put(0, _pair(s))
    c._put(1, _pair(s))
    assert list(c.store) == [0, 1] and c.bytes == 2 * s  # two pairs stay even over budget
    c._put(2, _pair(s))
    assert list(c.store) == kept and c.bytes == len(kept) * s


def test_put_of_a_stored_index_changes_nothing_and_get_refreshes():
    c = L.ImageCache(_record(), 0.1, 10 ** 6)
    a, b = _pair(10, 1), _pair(20, 2)
    c._put(0, a)
    c._put(1, b)
    c._put(0, _pair(99))
    assert list(c.store) == [0, 1] and c.store[0] is a and c.bytes == 30
    assert c.get(0) is a and list(c.store) == [1, 0]
    assert c.get(0)[0] is a[0]  # shared, never copied


def test_prefetch_reorders_and_decodes_two_or_more(monkeypatch):
    c = L.ImageCache(_record(5), 0.1, 10 ** 6)
    for i in (0, 1, 2):
        c._put(i, _pair(5, i))
    decoded = []
    real = L.ImageCache._decode
    monkeypatch.setattr(L.ImageCache, "_decode", lambda self, i: decoded.append(i) or real(self, i))
    c.prefetch([])
    c.prefetch([2, 0])
    assert list(c.store) == [1, 2, 0] and decoded == []
    c.prefetch([1, 3, 2])  # one missing: left to get
    assert list(c.store) == [0, 1, 2]
    c.prefetch([4, 0, 3])
    assert list(c.store) == [1, 2, 0, 4, 3]
    assert c.store[4] == (None, 2) and c.store[3] == (None, 2)


def test_prefetch_error_after_the_earlier_results(monkeypatch):
    c = L.ImageCache(_record(4), 0.1, 10 ** 6)

    def meta(path):
        if path.endswith("2.jpg"):
            raise RuntimeError("bad metadata")
        return None

    monkeypatch.setattr(g, "read_meta", meta)
    with pytest.raises(RuntimeError, match="bad metadata"):
        c.prefetch([0, 1, 2, 3])
    assert list(c.store) == []  # metadata are read before any decoding
    monkeypatch.setattr(g, "read_meta", lambda p: None)
    c2 = L.ImageCache(_record(4), 0.1, 10 ** 6)
    monkeypatch.setattr(L, "radial_undistort", lambda img, fen, i: img)
    c2.prefetch([0, 1, 2, 3])
    assert list(c2.store) == [0, 1, 2, 3]


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(photos=6, rotate_photo=3)


def _flight_record(flight):
    fen = _record(paths_=[str(p) for p in flight.photos])
    idx = [flight.index(p) for p in flight.photos]
    fen.C = np.array([flight.C(i) for i in idx])
    fen.f = np.array([flight.K(i)[0, 0] for i in idx])
    fen.K = np.array([flight.K(i) for i in idx])
    return fen


def _res_for(fen, i, ratio):
    return ratio * max(fen.C[i][2], 1.0) / fen.f[i]


def test_dewarped_reduced_decode_matches_the_full_photo_reduced(flight):
    fen = _flight_record(flight)
    assert g.read_meta(fen.paths[0]).dewarp
    full, k1 = L.ImageCache(fen, _res_for(fen, 0, 1.0), 1)._decode(0)
    small, k4 = L.ImageCache(fen, _res_for(fen, 0, 4.5), 1)._decode(0)
    assert (k1, k4) == (1, 4) and full.dtype == np.uint8 and full.shape[2] == 3
    H, W = small.shape[:2]
    assert (H, W) == (full.shape[0] // 4, full.shape[1] // 4)
    ref = full[:H * 4, :W * 4].reshape(H, 4, W, 4, 3).astype(float).mean(axis=(1, 3))
    inner = (slice(4, -4), slice(4, -4))  # the black rim differs by a pixel at most
    mse = np.mean((small[inner].astype(float) - ref[inner]) ** 2)
    # Bilinear resampling of the reduced image softens this flight's fine texture a little
    # differently from resampling at full size (about 34 dB; the plain reduced decode
    # alone agrees to 50 dB); maps built for the full size would be far off.
    assert 10 * np.log10(255 ** 2 / mse) >= 33


def test_rotated_photo_decodes_on_the_grid_of_image_sizes(flight):
    fen = _flight_record(flight)
    wh = L.image_sizes(fen)
    c = L.ImageCache(fen, _res_for(fen, 2, 2.0), 10 ** 9)
    img, k = c.get(2)
    # Stored 900 x 1200 with orientation 6: delivered upright, as image_sizes says.
    assert k == 2 and wh[2].tolist() == [1200.0, 900.0]
    assert img.shape == (450, 600, 3)


def test_threads_mixing_get_and_prefetch_keep_the_byte_count(flight):
    fen = _flight_record(flight)
    c = L.ImageCache(fen, _res_for(fen, 0, 8.5), 3 * 150 * 113 * 3)
    errors = []

    def run(seed):
        rng = np.random.default_rng(seed)
        try:
            for _ in range(12):
                if rng.uniform() < 0.5:
                    c.get(int(rng.integers(6)))
                else:
                    c.prefetch([int(x) for x in rng.permutation(6)[:3]])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    store = c.store
    assert c.bytes == sum(v[0].nbytes for v in store.values() if v[0] is not None)
    assert len(store) <= 2 or c.bytes <= c.budget



def test_prefetch_error_while_storing_joins_its_pool(flight, monkeypatch):
    fen = _flight_record(flight)
    c = L.ImageCache(fen, _res_for(fen, 0, 8.5), 10 ** 9)
    for i in range(4):
        c.metas[i] = None
    monkeypatch.setattr(L, "radial_undistort", lambda img, fen, i: "not an image")
    with pytest.raises(AttributeError):
        c.prefetch([0, 1, 2, 3])
    assert list(c.store) == [] and c.bytes == 0
