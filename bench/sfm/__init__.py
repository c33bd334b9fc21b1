"""Structure-from-motion benchmark: velmora's run_fennik against COLMAP on synthetic flights.

Run through bench/sfm_bench.py (and so by `make bench`); see harness.py for the options.
"""
