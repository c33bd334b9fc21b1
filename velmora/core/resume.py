"""Placeholder for the checkpoint module: importable, stores nothing.

The real stand-in (checkpoint folders and fingerprints) replaces this file.
"""


def feature_file(ck, path, nfeat, side):
    return None


def load_features(fp):
    return False


def save_features(fp, pts, des):
    return None


def load_matches(ck, key):
    return None


def save_matches(ck, key, matches, tried):
    return None
