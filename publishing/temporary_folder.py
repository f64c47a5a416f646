"""The temporary folder of a publisher's tool (a release, a rebuild to
verify): one of its own for its life, removed at its end however it ends;
what a tool killed outright left is removed by the next.

Each folder holds a lock (".release-alive") that its tool holds with
flock(2) for its life, so the kernel lets go of it when the tool ends in
any way, SIGKILL included: a folder whose lock no living tool holds is a
dead tool's, and goes.
"""

import contextlib
import fcntl
import os
import pathlib
import shutil
import signal
import tempfile

import disk
import processes

# The lock a tool holds in its temporary folder for its life.
ALIVE = ".release-alive"
PREFIX = "release."


class TemporaryFolderError(Exception):
    """Why the temporary folder cannot be made."""


def base():
    """The folder in which a tool makes its temporary one: TMPDIR, made
    absolute (a relative one is relative to the folder the tool runs in,
    not to those its children run in), else /tmp."""
    return pathlib.Path(os.path.abspath(os.environ.get("TMPDIR") or "/tmp"))


@contextlib.contextmanager
def temporary_folder():
    """A temporary folder of the tool's own, for its life, removed at its
    end; it first removes those that tools which died left, each known by
    its lock, which no living tool holds."""
    # Named, not found by tempfile's probe, which leaves a file of its own
    # behind when it is stopped.
    folder = base()
    for found in folder.glob(PREFIX + "*"):
        remove_if_dead(found)
    # Made and marked as the tool's before a stop may come.
    before = signal.pthread_sigmask(signal.SIG_BLOCK, processes.STOPS)
    work = None
    try:
        work = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX, dir=folder))
        alive = os.open(work / ALIVE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(alive, fcntl.LOCK_EX)
        os.write(alive, b"%d\n" % os.getpid())
    except OSError as error:
        if work:
            shutil.rmtree(work, ignore_errors=True)
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        raise TemporaryFolderError("cannot make a temporary folder: %s" % disk.problem(error, folder))
    try:
        # A stop that came while the folder was made is raised here, where
        # the folder goes with the rest.
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        yield work
    finally:
        # Its lock goes last, and only with all the rest: what could not be
        # removed now stays marked, for the next tool to remove. A folder
        # someone else removed meanwhile has nothing left to remove.
        try:
            for entry in work.iterdir():
                if entry.name != ALIVE:
                    shutil.rmtree(entry, ignore_errors=True) if entry.is_dir() and not entry.is_symlink() else \
                        entry.unlink(missing_ok=True)
            if [entry.name for entry in work.iterdir()] == [ALIVE]:
                shutil.rmtree(work, ignore_errors=True)
        except FileNotFoundError:
            pass
        finally:
            os.close(alive)


def remove_if_dead(folder):
    """Removes |folder|, a temporary folder of a tool, when the tool died:
    its lock is then no one's. One whose lock holds no number yet is a
    tool starting, and is left alone; so is any other folder."""
    try:
        alive = os.open(folder / ALIVE, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.flock(alive, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.fstat(alive).st_size > 0:
            shutil.rmtree(folder, ignore_errors=True)
    except BlockingIOError:
        pass
    finally:
        os.close(alive)
