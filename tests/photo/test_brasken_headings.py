"""The fast 2D mosaic against wrong recorded headings: a flight line or single photos whose
recorded yaw is off are found from the pairs' similarities and corrected before the pairs
are accepted, so the mosaic lies on the truth; faults are combined with unknown lenses,
uncalibrated focal lengths and plain GNSS, on 4:3 and 16:9 frames."""
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _gdal  # noqa: E402
from _simflight import repeat  # noqa: E402
from test_brasken_run import _run, _texts, offsets  # noqa: E402

from velmora.photo import brasken

# Low relief and no buildings: the 2D mode's own ground. Four lines of six.
GROUND = dict(photos=24, lines=4, relief=2, buildings=0, trees=20, gnss=2)
FIX = re.compile(r"  Sua huong (\S+): yaw ghi (-?[0-9.]+) do lech ([0-9.]+) do so voi anh lan can "
                 r"\((\d+) cap\) -> (-?[0-9.]+) do")


def _yaw_faults(fl):
    return {Path(e["file"]).name: e["recorded"]["faults"]["yaw"] for e in fl.truth["photos"]
            if e["recorded"]["faults"]["yaw"] != 0}


def _true_yaws(fl):
    return {Path(e["file"]).name: e["yaw"] for e in fl.truth["photos"]}


def _local_offsets(out, fl):
    """Window offsets (pixels) of the mosaic against the true orthophoto once the block's
    common GNSS error (a shift, turn and scale of the whole block) is fitted out."""
    sh, cell = offsets(out, fl.dir / "ortho.tif")
    assert len(sh) >= 20
    X = np.c_[np.ones(len(sh)), sh[:, :2] - sh[:, :2].mean(0)]
    return np.hypot(*(sh[:, 2:] - X @ np.linalg.lstsq(X, sh[:, 2:], rcond=None)[0]).T)


# fault options, and whether the photos carry their lens data (the 2D mode cannot estimate
# a lens: without it the mosaic is only as good as the same flight without heading faults)
CASES = {
    "inner-line-180": (dict(yaw_error="2:180"), True),
    "gnss-3-16:9-singles": (dict(attitude_outliers="3:90", gnss=3, height=450, seed=3), True),
    "first-line-180-16:9-no-lens": (dict(yaw_error="1:180", no_dewarp=True, height=450), False),
    "outer-line-and-singles-uncalibrated": (dict(yaw_error="4:180", attitude_outliers="3:90",
                                                 no_calibration=True, seed=2), False),
}


@pytest.mark.parametrize("fault,lens", CASES.values(), ids=CASES.keys())
def test_wrong_headings_are_corrected_and_the_mosaic_lies_on_the_truth(simflight_factory,
                                                                       tmp_path, fault, lens):
    opts = {**GROUND, "width": 800, "height": 600, **fault}
    fl = simflight_factory(**opts)
    wrong = _yaw_faults(fl)
    out = tmp_path / "m.tif"
    _, lines = _run(fl.photos, out, seam=False, cog=False, res_cm=20)
    texts = _texts(lines)
    fixed = {m.group(1): m for m in map(FIX.fullmatch, texts) if m}
    assert fixed.keys() == wrong.keys(), texts
    true_yaw = _true_yaws(fl)
    for name, m in fixed.items():
        err = (float(m.group(5)) - true_yaw[name] + 180) % 360 - 180
        assert abs(err) < 3.0, (name, m.group(0))
    assert brasken.INFO["headings"]["corrected"] == len(wrong)
    assert lines[-1] == (100, f"Xong: {out}")
    dev = json.loads((out.parent / "m_dev.json").read_text(encoding="utf-8"))
    row = [r for r in dev["rows"] if r["label"] == "hướng ảnh sửa"]
    assert row and row[0]["text"].startswith(f"{len(wrong)} ảnh"), dev["rows"]
    # At 0.2 m no photo is drawn turned over its neighbours (that leaves windows tens of
    # pixels off): within a pixel at the median and two at p90 where the lens is known,
    # and as good as the same flight without the heading faults where it is not.
    d = _local_offsets(out, fl)
    if lens:
        assert np.median(d) <= 1.0 and np.percentile(d, 90) <= 2.0, np.sort(d)[-10:]
    else:
        clean = simflight_factory(**{k: v for k, v in opts.items()
                                     if k not in ("yaw_error", "attitude_outliers")})
        ref = tmp_path / "ref.tif"
        _run(clean.photos, ref, seam=False, cog=False, report=False, res_cm=20)
        d0 = _local_offsets(ref, clean)
        assert np.median(d) <= np.median(d0) + 0.5, (np.median(d), np.median(d0))
        assert np.percentile(d, 90) <= np.percentile(d0, 90) + 1.0


def test_a_flight_without_faults_is_not_touched(simflight_factory, tmp_path):
    # Opposite lines with a crab of 3 degrees (6 between neighbours) are no heading fault.
    fl = simflight_factory(**dict(GROUND, width=800, height=600, yaw_crab=3))
    _, lines = _run(fl.photos, tmp_path / "m.tif", seam=False, cog=False, report=False)
    assert not any(t.startswith("  Sua huong ") or t.startswith("  Huong ghi ")
                   for t in _texts(lines))
    assert "headings" not in brasken.INFO


def _record_yaw(path, deg):
    """Rewrites the recorded gimbal and flight yaw in the photo's XMP segment."""
    b = path.read_bytes()
    at = b.index(b"http://ns.adobe.com/xap/1.0/\x00") - 4
    size = int.from_bytes(b[at + 2:at + 4], "big")
    body = re.sub(rb'(GimbalYawDegree|FlightYawDegree)="[^"]*"',
                  lambda m: m.group(1) + b'="%+.2f"' % deg, b[at + 4:at + 2 + size])
    path.write_bytes(b[:at + 2] + (len(body) + 2).to_bytes(2, "big") + body + b[at + 2 + size:])


def test_a_heading_no_pairs_can_decide_is_named_and_left_out(simflight_factory, tmp_path):
    # One line at 60 % forward overlap: the last photo meets at most two others, too few
    # pairs to decide its turn, so it is left out rather than drawn turned over them.
    fl = simflight_factory(**dict(GROUND, photos=4, lines=1, forward_overlap=0.6, width=640,
                                  height=480))
    photos = []
    for p in fl.photos:
        q = tmp_path / p.name
        q.write_bytes(p.read_bytes())
        photos.append(q)
    last = photos[-1]
    _record_yaw(last, (_true_yaws(fl)[last.name] + 90 + 180) % 360 - 180)
    out = tmp_path / "m.tif"
    _, lines = _run(photos, out, seam=False, cog=False, report=False, res_cm=20)
    texts = _texts(lines)
    assert not any(FIX.fullmatch(t) for t in texts), texts
    assert any(t.startswith(f"  Bo qua {last.name}: huong ghi khong khop") for t in texts), texts
    assert brasken.INFO["headings"]["unresolved"] == [last.name]
    assert brasken.INFO["headings"]["corrected"] == 0
    assert lines[-1] == (100, f"Xong: {out}")
    # The photos left in lie on the truth, and the ground only the left-out photo saw is
    # not drawn: 0.3 of its frame beyond its centre, where its neighbour no longer reaches.
    d = _local_offsets(out, fl)
    assert np.median(d) <= 1.0, np.sort(d)[-10:]
    c3, c4 = (np.asarray(fl.entry(p.name)["C_utm"][:2]) for p in photos[-2:])
    e, n = c4 + 0.75 * (c4 - c3)
    gt = _gdal.info(str(out))["geoTransform"]
    col, row = int((e - gt[0]) / gt[1]), int((n - gt[3]) / gt[5])
    alpha = _gdal.read_band(str(out), 4)
    assert not (0 <= row < alpha.shape[0] and 0 <= col < alpha.shape[1]) or alpha[row, col] == 0
