"""The folders of a release (release.py alone uses this module): the output
folder, which it may replace and how, and the release's own temporary
folder.

- Its rules: a release replaces only an empty folder or one that an
  earlier release from the same release file made (a program, its report
  and its diagnostic build), never anything else.
- Its lock: one release at a time makes a given output folder. The lock
  is a small file beside it (".NAME.release-lock"), held with flock(2)
  for the release's life, so that the kernel lets go of it when the
  release ends in any way, SIGKILL included; it holds the release's
  process number, to name it to another release, and the names of the
  folders the release makes beside the output folder, each written down
  before it is made.
- Its exchange: the new release is put in place in one step, the output
  folder and the new one exchanged (renameat2 with RENAME_EXCHANGE), so
  that at every instant the output folder holds the earlier release whole
  or the new one whole; from the exchange on the release no longer stops
  for a signal (SIGINT, SIGTERM, SIGHUP): it is released.
- The clean-up of releases that died: the next release that takes the lock
  removes the folders a dead release wrote down, and only those; and the
  temporary folders that dead releases left, each known by a lock that no
  living release holds.
"""

import contextlib
import ctypes
import errno
import fcntl
import os
import pathlib
import re
import secrets
import shutil
import signal
import tempfile

import check_image
import disk

REPORT_SUFFIX = ".release.txt"
# The report's line that names the release file a release was made from.
RELEASE_FILE_LABEL = "release file"
LOCK_SUFFIX = ".release-lock"
# A folder a release makes beside the output folder: ".NAME.release-PID-HEX".
MADE_BESIDE = ".%s.release-%d-%s"
# The lock a release holds in its temporary folder for its life.
ALIVE = ".release-alive"
TEMPORARY_PREFIX = "release."
# Signals that stop a release; held off from the exchange on.
STOPS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2


class FolderError(Exception):
    """Why the output folder cannot be made; nothing of it was changed."""


class Busy(FolderError):
    """Another release is making the same output folder."""


def listing(folder):
    """{name: (size, modified)} of what |folder| holds, or None when it is
    not there."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        return None
    return {entry.name: (entry.lstat().st_size, entry.lstat().st_mtime_ns) for entry in folder.iterdir()}


def made_by(report_path):
    """The release file that the release report at |report_path| names, or None."""
    try:
        text = report_path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    found = re.search(r"^%s:\s*(.+)$" % RELEASE_FILE_LABEL, text, re.M)
    return found.group(1).strip() if found else None


def problem(folder, release_file, inputs, sources, builds):
    """Why a release may not replace |folder|, or None. It replaces only an
    empty folder or one that an earlier release made (a program, its report
    and its diagnostic build), never one that holds the sources,
    the release file, an input of the release (|inputs|), or anything
    else, nor one in the sources' build folder (|builds|)."""
    if folder.is_symlink():
        return "[output] folder %s is a symbolic link (to %s): name the folder itself" % (folder, os.readlink(folder))
    folder = folder.resolve()
    for path in [pathlib.Path(release_file).resolve(), sources] + [pathlib.Path(path).resolve() for path in inputs]:
        if path == folder or path.is_relative_to(folder):
            return "[output] folder %s holds %s, which a release would remove: name a folder of its own" % (
                folder, path)
    if folder == builds or folder.is_relative_to(builds):
        return "[output] folder %s is in the build's folder, which builds remove" % folder
    if folder.is_file():
        return "[output] folder %s is a file" % folder
    if folder.is_dir():
        found = sorted(entry.name for entry in folder.iterdir())
        programs = [name for name in found if name.endswith(".exe") and not name.endswith(check_image.DIAGNOSTIC_NAME)]
        reports = [name for name in found if name.endswith(REPORT_SUFFIX)]
        # An earlier release: its program, its report, and its diagnostic
        # build where it made one.
        made = [programs[0], programs[0][:-4] + REPORT_SUFFIX] if len(programs) == 1 else []
        if found and (not made or sorted(made) != sorted(set(found) - {made[0][:-4] + check_image.DIAGNOSTIC_NAME}) or
                      not all((folder / name).is_file() and not (folder / name).is_symlink() for name in found)):
            return ("[output] folder %s holds what no release made (%s): name an empty folder, or the one an "
                    "earlier release from this release file made" % (folder, ", ".join(found[:5])))
        if found:
            made_from = made_by(folder / reports[0])
            if made_from != str(pathlib.Path(release_file).resolve()):
                return ("[output] folder %s holds a release made from %s, not from this release file: name a "
                        "folder of this release's own" % (folder, made_from or "no release file it names"))
    return None


def rename(source, target, flags):
    """renameat2(2): |source| to |target| in one step, as |flags| say."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), str(source))


class Claim:
    """The output folder |folder| claimed by this release: its lock taken,
    what dead releases left beside it removed, and the folders this
    release makes beside it written down first."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.lock = self.folder.parent / ("." + self.folder.name + LOCK_SUFFIX)
        self.made = []
        try:
            self.folder.parent.mkdir(parents=True, exist_ok=True)
            self.handle = os.open(self.lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise FolderError("cannot make the [output] folder's lock: %s" % disk.problem(error, self.lock))
        try:
            fcntl.flock(self.handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = self.holder()
            os.close(self.handle)
            raise Busy("another release (process %s) is making the [output] folder %s: run this one once it has "
                       "ended" % (holder, self.folder))
        # The lock is ours: the release that wrote there before has ended.
        # What it made beside the output folder is taken over, written down
        # as this release's, and removed.
        self.made = [self.folder.parent / name for name in self.record()[1:] if self.made_by_a_release(name)]
        self.write_down()
        for path in list(self.made):
            self.remove(path)

    def record(self):
        return os.pread(self.handle, 1 << 16, 0).decode(errors="replace").splitlines()

    def holder(self):
        """The number of the release that holds the lock, as the kernel
        tells it (/proc/locks), else as the lock's record does."""
        status = os.fstat(self.handle)
        lock = "%02x:%02x:%d" % (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
        try:
            for line in pathlib.Path("/proc/locks").read_text().splitlines():
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == lock:
                    return fields[4]
        except OSError:
            pass
        return (self.record() or ["unknown"])[0]

    def made_by_a_release(self, name):
        return re.fullmatch(re.escape("." + self.folder.name + ".release-") + r"\d+-[0-9a-f]+(-probe)?", name)

    def write_down(self):
        """The lock's record: this release's number, then the folders it
        has made beside the output folder and not yet removed."""
        record = ("%d\n" % os.getpid() + "".join(path.name + "\n" for path in self.made)).encode()
        try:
            # Written over the earlier record, then cut to its length: never
            # empty, for another release to read.
            os.pwrite(self.handle, record, 0)
            os.ftruncate(self.handle, len(record))
        except OSError as error:
            raise FolderError("cannot write the [output] folder's lock: %s" % disk.problem(error, self.lock))

    def make_beside(self, suffix=""):
        """A new empty folder beside the output folder, of this release's own."""
        path = self.folder.parent / ((MADE_BESIDE % (self.folder.name, os.getpid(), secrets.token_hex(4))) + suffix)
        self.made.append(path)
        self.write_down()
        try:
            path.mkdir()
        except OSError as error:
            raise FolderError("cannot make a folder beside the [output] folder: %s" % disk.problem(error, path))
        return path

    def remove(self, path):
        shutil.rmtree(path, ignore_errors=True)
        self.made.remove(path)
        self.write_down()

    def fresh(self, needed):
        """The folder the new release is written in, beside the output
        folder, after making sure that there is room for |needed| bytes
        and that the file system exchanges two folders in one step."""
        room = disk.room_problem(self.folder.parent, needed, "the release")
        if room:
            raise FolderError("[output] folder: %s" % room)
        fresh = self.make_beside()
        probe = self.make_beside("-probe")
        try:
            rename(fresh, probe, RENAME_EXCHANGE)
        except OSError as error:
            if error.errno in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                raise FolderError("the file system of the [output] folder %s cannot exchange two folders in one "
                                  "step (some network file systems cannot), so a release there could not replace "
                                  "the earlier one whole: name a folder on a local disk" % self.folder)
            raise FolderError("cannot prepare the [output] folder: %s" % disk.problem(error, self.folder))
        self.remove(probe)
        return fresh

    def exchange(self, fresh, found):
        """Puts |fresh| in the output folder's place in one step, only while
        the output folder still holds what it held when the release began
        (|found|, a listing). From then on SIGINT, SIGTERM and SIGHUP are
        held off, and stay so: the release is made, whatever comes after.
        The replaced release is then removed."""
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        try:
            now = listing(self.folder)
            if now != found:
                changed = sorted(set(now or {}) ^ set(found or {})) or sorted(
                    name for name in now or {} if now[name] != found[name])
                raise FolderError("[output] folder %s changed while the release ran (%s): it is left as it is; "
                                  "run the release again" % (self.folder, ", ".join(changed) or "made or removed"))
            try:
                rename(fresh, self.folder, RENAME_EXCHANGE if now is not None else RENAME_NOREPLACE)
            except OSError as error:
                raise FolderError("cannot put the release in place: %s" % disk.problem(error, self.folder))
        except BaseException:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
            raise
        # |fresh| now holds the replaced release, or nothing.
        self.remove(fresh)

    def close(self):
        """Removes what this release made beside the output folder and is
        still there, and lets go of the lock."""
        try:
            for path in list(self.made):
                self.remove(path)
        except FolderError:
            # A disk turned read-only: what is left is written down, for the
            # next release to remove.
            pass
        os.close(self.handle)


def stops_held_off():
    """The signals that came while the release was being put in place."""
    return signal.sigpending() & STOPS


@contextlib.contextmanager
def temporary_folder():
    """A temporary folder of the release's own, for its life, removed at
    its end; it first removes those that releases which died left, each
    known by its lock, which no living release holds."""
    # Named, not found by tempfile's probe, which leaves a file of its own
    # behind when it is stopped.
    base = pathlib.Path(os.environ.get("TMPDIR") or "/tmp")
    for folder in base.glob(TEMPORARY_PREFIX + "*"):
        remove_if_dead(folder)
    # Made and marked as the release's before a stop may come.
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    work = None
    try:
        work = pathlib.Path(tempfile.mkdtemp(prefix=TEMPORARY_PREFIX, dir=base))
        alive = os.open(work / ALIVE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(alive, fcntl.LOCK_EX)
        os.write(alive, b"%d\n" % os.getpid())
    except OSError as error:
        if work:
            shutil.rmtree(work, ignore_errors=True)
        raise FolderError("cannot make a temporary folder: %s" % disk.problem(error, base))
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    try:
        yield work
    finally:
        # Its lock goes last, and only with all the rest: what could not be
        # removed now stays marked, for the next release to remove.
        for entry in work.iterdir():
            if entry.name != ALIVE:
                shutil.rmtree(entry, ignore_errors=True) if entry.is_dir() and not entry.is_symlink() else \
                    entry.unlink(missing_ok=True)
        if [entry.name for entry in work.iterdir()] == [ALIVE]:
            shutil.rmtree(work, ignore_errors=True)
        os.close(alive)


def remove_if_dead(folder):
    """Removes |folder|, a temporary folder of a release, when the release
    died: its lock is then no one's. One whose lock holds no number yet is
    a release starting, and is left alone; so is any other folder."""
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
