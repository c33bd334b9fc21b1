"""The demo's dense step without an OpenCL device: one line, nothing read or written."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))


def test_no_device_skips_the_dense_step(monkeypatch, tmp_path, capsys):
    import demo_dense
    from velmora.core import gpu
    from velmora.photo import lumarch

    monkeypatch.setattr(gpu, "available", lambda: [])
    # No archive nor flight exists: the step must stop before reading either.
    demo_dense.dense(lumarch, tmp_path / "fennik.npz", tmp_path / "flight", tmp_path)
    assert capsys.readouterr().out.splitlines() == [
        "No OpenCL device: the dense step (depth maps, cloud, mesh, depth orthophoto) is skipped"]
    assert list(tmp_path.iterdir()) == []
