"""Placeholder for the memory-watch module; the real stand-in replaces this file."""


def peak_mb():
    return 0.0
