"""velmora: a photogrammetry engine for survey-drone photographs."""
__version__ = "0.1.0"
