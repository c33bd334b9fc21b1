"""The demo: a synthetic drone flight taken through as much of the chain as is built."""
import shutil
import subprocess
import sys
import time
from pathlib import Path

import velmora.photo.brasken as brasken

OUT = Path(__file__).resolve().parent.parent / "demo-out"
# A block of five strips of seven photographs: the inner ground is seen from at least two
# strips, as on a real survey, so that the orthophoto's figures measure the engine and not
# only the treatment of ground at the block's rim.
FLIGHT = ["--photos", "35", "--lines", "5"]


def main():
    flight = OUT / "flight-5x7"
    tool = shutil.which("simflight", path=str(Path(sys.executable).parent))
    if tool is None:
        print("simflight is not built; nothing to run the demo on")
        return 1
    if not (flight / "truth.json").exists():
        print(f"Generating the synthetic flight in {flight} ...")
        t0 = time.time()
        subprocess.run([tool, "--out", str(flight), *FLIGHT], check=True)
        print(f"  done in {time.time() - t0:.1f} s")
    photos = brasken.list_images(flight / "images")
    print(f"{len(photos)} photographs in {flight}")
    if hasattr(brasken, "read_meta"):
        metas = [m for m in (brasken.read_meta(p) for p in photos) if m is not None]
        print(f"{len(metas)} photographs carry drone metadata")
    try:
        import velmora.photo.fennik as fennik
    except ImportError:
        fennik = None
    if fennik is not None and hasattr(fennik, "run_fennik"):
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from demo_sfm import reconstruct
        reconstruct(fennik, photos, flight, OUT)
        archive = OUT / "fennik.npz"
        if archive.exists():
            import velmora.photo.lumarch as lumarch
            from demo_dsm import surface
            surface(lumarch, archive, flight)
            if hasattr(lumarch, "orthorectify"):
                from demo_ortho import orthophoto
                orthophoto(lumarch, archive, flight, OUT)
                from demo_dense import dense
                dense(lumarch, archive, flight, OUT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
