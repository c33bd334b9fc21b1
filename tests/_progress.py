"""Progress printers for tests that look at a run only up to a certain line."""
from velmora.photo import brasken


def stop_at(lines, done):
    """A progress callable that keeps every line in `lines` and cancels the run (raising
    brasken.Cancelled) right after the first line for which `done(line)` is true."""
    def progress(line):
        lines.append(line)
        if done(line):
            raise brasken.Cancelled(line)
    return progress


def tracks_counted(line):
    """The line fennik prints once its tracks are built, before any solve."""
    return line.endswith(" track (>=2 anh)")


def first_stage(line):
    """The first bundle stage's line: a run says whether it resumes before it."""
    return line.startswith("giai doan ")
