"""Structure-from-motion benchmark: velmora's run_fennik against COLMAP on synthetic flights of
20, 60 and 150 photos of 4000x3000 (the harness is in bench/sfm/; --quick checks it on 12 photos
of 1200x900; --help lists the options)."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sfm.harness import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
