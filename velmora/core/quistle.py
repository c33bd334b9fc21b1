"""Memory watch: the peak memory this process has used so far."""

import sys

try:
    import resource
except ImportError:  # not on every platform
    resource = None

__all__ = ["peak_mb"]


def peak_mb():
    """Peak resident memory of this process (not of its children) in MB (2**20 bytes), a float.

    0.0 when the platform does not tell.
    """
    if resource is None:
        return 0.0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux and the BSDs count in KiB, macOS in bytes.
    per_mb = 1024.0 * 1024.0 if sys.platform == "darwin" else 1024.0
    return float(peak) / per_mb
