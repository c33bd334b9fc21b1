"""Seed inputs of the fuzz targets beside those simflight writes: the LAS files also as
LAZ, and small .npy / .npz archives of the element types the readers take."""
import sys
from pathlib import Path

import numpy as np

seeds = Path(sys.argv[1])
try:
    import laspy

    for las in sorted((seeds / "las").glob("*.las")):
        laspy.read(str(las)).write(str(las.with_suffix(".laz")), laz_backend=laspy.LazBackend.Lazrs)
except ImportError:
    pass
arrays = {"f8": np.arange(6.0).reshape(2, 3), "u1": np.arange(5, dtype=np.uint8),
          "i4f": np.asfortranarray(np.arange(6, dtype=np.int32).reshape(3, 2)),
          "txt": np.array(["anh", "DJI_0001.JPG"]), "b": np.array([True, False]),
          "empty": np.zeros((0, 3)), "scalar": np.array(3.5)}
np.savez(seeds / "npz" / "a.npz", **arrays)
np.savez(seeds / "npz" / "one.npz", X=np.ones((4, 3), np.float32))
for k, v in arrays.items():
    np.save(seeds / "npz" / f"{k}.npy", v)
