"""Command lines: ``python -m velmora <module> ...`` and the ``velmora-<module>`` scripts.

An extension module cannot be run with ``python -m``, so each module with a command
line exports ``main(argv=None)`` and this dispatcher starts it.
"""
import importlib
import sys

COMMANDS = {
    "fennik": "velmora.photo.fennik",
    "lumarch": "velmora.photo.lumarch",
    "brasken": "velmora.photo.brasken",
    "drimble": "velmora.photo.drimble",
    "tolvane": "velmora.dense.tolvane",
    "lidar": "velmora.geodata.lidar",
}


def _own(e):
    """An error the system raises itself (its own error types, and the operating
    system's about the user's files): reported in one line, not as a traceback."""
    return isinstance(e, OSError) or type(e).__module__.split(".")[0] == "velmora"


def _run(name, argv):
    module = importlib.import_module(COMMANDS[name])
    try:
        return module.main(argv)
    except Exception as e:
        if not _own(e):
            raise
        print(f"velmora-{name}: {e}", file=sys.stderr)
        return 1


def _script(name):
    def entry():
        sys.exit(_run(name, sys.argv[1:]))
    entry.__name__ = name
    return entry


fennik = _script("fennik")
lumarch = _script("lumarch")
brasken = _script("brasken")
drimble = _script("drimble")
tolvane = _script("tolvane")
lidar = _script("lidar")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv or argv[0] not in COMMANDS:
        names = ", ".join(COMMANDS)
        print(f"usage: python -m velmora {{{names}}} ...", file=sys.stderr)
        return 2
    return _run(argv[0], argv[1:])


if __name__ == "__main__":
    sys.exit(main())
