"""The output folder of a release: which it may replace, and how.

- Its rules: a release replaces only an empty folder or one that an
  earlier release from the same release file made (a program, its report,
  its statement and its diagnostic build), never anything else. Which
  release file made it is written in the lock's record, not in what is
  published, which names no path of the publisher's machine.
- Its lock: one release at a time makes a given output folder. The lock
  is a small file beside it (".NAME.release-lock"), held with flock(2)
  for the release's life, so that the kernel lets go of it when the
  release ends in any way, SIGKILL included; it holds the release's
  process number, to name it to another release, the release file the
  output folder's release is made from, and the names of the folders the
  release makes beside the output folder, each written down before it is
  made.
- Its exchange: the new release is put in place in one step, the output
  folder and the new one exchanged (renameat2 with RENAME_EXCHANGE), so
  that at every instant the output folder holds the earlier release whole
  or the new one whole; from the exchange on the release no longer stops
  for a signal (SIGINT, SIGTERM, SIGHUP): it is released. Where the file
  system cannot exchange two folders (exFAT, FAT, network shares, WSL's
  Windows drives, a folder that came with a container's image), the
  earlier release is put aside beside it under a name the lock's record
  holds, then the new one renamed into place; a release killed between
  the two leaves both whole beside it, and the next release puts the
  earlier one back.
- The clean-up of releases that died: the next release that takes the lock
  puts back an earlier release that a dead one had put aside, then removes
  the folders the dead release wrote down, and only those (the temporary
  folders dead releases left are temporary_folder.py's).
"""

import ctypes
import errno
import fcntl
import os
import pathlib
import re
import secrets
import shutil
import signal
import time

import check_image
import disk
import processes
import release_report

# The lock's line that names the release file the release in the output
# folder was made from (its path's bytes in hex, as a path may hold any
# byte but "/" and NUL); releases made before the lock did named it on
# their report's RELEASE_FILE_LABEL line.
MADE_FROM = "release-file "
LOCK_SUFFIX = ".release-lock"
# A folder a release makes beside the output folder: ".NAME.release-PID-HEX".
MADE_BESIDE = ".%s.release-%d-%s"
# The earlier release put aside while the new one is renamed into place,
# and the copy it is made whole in where its folder cannot be renamed.
PUT_ASIDE = "-replaced"
COPYING = "-copying"
# A folder that asks the file system how it renames.
PROBE = "-probe"
# What follows MADE_BESIDE in the name of a folder other than the one the
# new release is written in.
SUFFIXES = (PROBE, PUT_ASIDE, COPYING)
# What renameat2 answers where a file system cannot exchange two folders
# (or, EXDEV, where overlayfs cannot rename a folder of a lower layer).
CANNOT_EXCHANGE = (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.EXDEV)

# Why a file system that lets a folder be written may still refuse to move
# it.
REFUSED_MOVE = (" (a network share refuses to move a folder while a file in it is open in another program: close it, "
                "and release again)")

# How long an earlier release put aside is tried to be put back after a
# failure, and how often.
PUT_BACK_WITHIN = 60
PUT_BACK_PAUSE = 0.5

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


def lock_of(folder):
    folder = pathlib.Path(folder)
    return folder.parent / ("." + folder.name + LOCK_SUFFIX)


def recorded_release_file(record):
    """The release file that the lock's |record| (its lines) names, or None."""
    for line in record[1:]:
        if line.startswith(MADE_FROM):
            try:
                return os.fsdecode(bytes.fromhex(line[len(MADE_FROM):]))
            except ValueError:
                return None
    return None


def made_by(folder, report_path=None):
    """The release file that the release in |folder| was made from, as its
    lock's record names it, or else as its report at |report_path|, where
    given, does (a release made before the lock did); or None."""
    try:
        made_from = recorded_release_file(lock_of(folder).read_bytes().decode(errors="replace").splitlines())
    except OSError:
        made_from = None
    if made_from or report_path is None:
        return made_from
    try:
        text = report_path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    # The path as written, a blank that ends its name included; a report
    # that names the file by its name alone (and its digest) tells no path.
    found = re.search(r"^%s:[ ]*(/.*)$" % release_report.RELEASE_FILE_LABEL, text, re.M)
    return found.group(1) if found else None


def longest_name(name):
    """The longest name a release gives beside the output folder |name|:
    a folder it makes, with the largest process number Linux gives."""
    return MADE_BESIDE % (name, 4194304, "0" * 8) + max(SUFFIXES, key=len)


def name_limit(folder):
    """The longest name, in bytes, that |folder|'s file system allows."""
    try:
        return os.pathconf(disk.existing(folder), "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def mount_points():
    """The folders something is mounted on, as this process's mount table
    (/proc/self/mountinfo) names them: a bind mount on the same disk, as a
    container's volume is, too, which shares its device with its parent
    and so is no mount point to os.path.ismount()."""
    try:
        lines = pathlib.Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        return set()
    # The fifth field, its blanks and other bytes written as octal escapes.
    return {re.sub(r"\\([0-7]{3})", lambda found: chr(int(found.group(1), 8)), line.split(" ")[4])
            for line in lines if len(line.split(" ")) > 4}


def problem(folder, release_file, inputs, sources, builds):
    """Why a release may not replace |folder|, or None. It replaces only an
    empty folder or one that an earlier release made (a program, its report
    and its diagnostic build), never one that holds the sources,
    the release file, an input of the release (|inputs|), or anything
    else, nor one in the sources' build folder (|builds|); it makes the
    folder, never a folder above it that is missing (where a stick or a
    share is not mounted, it would be made on the disk below)."""
    if folder.is_symlink():
        return "[output] folder %s is a symbolic link (to %s): name the folder itself" % (folder, os.readlink(folder))
    # What the path alone says comes first: the folder is wrong wherever it
    # would be made.
    resolved = folder.resolve()
    for path in [pathlib.Path(release_file).resolve(), sources] + [pathlib.Path(path).resolve() for path in inputs]:
        if path == resolved or path.is_relative_to(resolved):
            return "[output] folder %s holds %s, which a release would remove: name a folder of its own" % (
                resolved, path)
    if resolved == builds or resolved.is_relative_to(builds):
        return "[output] folder %s is in the build's folder, which builds remove" % resolved
    missing = next((above for above in reversed(pathlib.Path(os.path.abspath(folder)).parents)
                    if not above.is_dir()), None)
    if missing is not None:
        return ("[output] folder %s: the folder %s above it is not there (a stick or a share not mounted?): a release "
                "makes the output folder itself, never a folder above it, which would be made on the disk below a "
                "stick's or a share's place: mount it, or make %s" % (folder, missing, missing))
    folder = folder.resolve()
    if os.path.ismount(folder) or str(folder) in mount_points():
        return ("[output] folder %s is a mount point (a container's volume, a disk of its own): a release puts a new "
                "folder in the output folder's place, which no folder can take from a mount point: name a folder "
                "inside it (%s)" % (folder, folder / "release"))
    # The names a release gives beside the folder are longer than its own.
    longest = longest_name(folder.name)
    limit = name_limit(folder.parent)
    if len(os.fsencode(longest)) > limit:
        more = len(os.fsencode(longest)) - len(os.fsencode(folder.name))
        return ("[output] folder %s: its name is %d bytes, and a release names folders beside it with up to %d "
                "bytes more, past the %d its file system allows: name it with at most %d bytes" % (
                    folder, len(os.fsencode(folder.name)), more, limit, limit - more))
    if folder.is_file():
        return "[output] folder %s is a file" % folder
    if folder.is_dir():
        found = sorted(entry.name for entry in folder.iterdir())
        programs = [name for name in found if name.endswith(".exe") and not name.endswith(check_image.DIAGNOSTIC_NAME)]
        reports = [name for name in found if name.endswith(release_report.SUFFIX)]
        # An earlier release: its program, its report, and its diagnostic
        # build and its statement where it made them.
        made = [programs[0], programs[0][:-4] + release_report.SUFFIX] if len(programs) == 1 else []
        optional = {made[0][:-4] + check_image.DIAGNOSTIC_NAME,
                    made[0][:-4] + release_report.STATEMENT_SUFFIX} if made else set()
        if found and (not made or sorted(made) != sorted(set(found) - optional) or
                      not all((folder / name).is_file() and not (folder / name).is_symlink() for name in found)):
            return ("[output] folder %s holds what no release made (%s): name an empty folder, or the one an "
                    "earlier release from this release file made" % (folder, ", ".join(found[:5])))
        if found:
            made_from = made_by(folder, folder / reports[0])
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
        self.lock = lock_of(self.folder)
        self.made = []
        self.made_from = None
        try:
            self.handle = os.open(self.lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise FolderError("cannot make the [output] folder's lock: %s; a release writes its lock and the new "
                              "release beside the output folder, in %s: name a folder whose parent you may write" % (
                                  disk.problem(error, self.lock), self.folder.parent))
        try:
            fcntl.flock(self.handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = self.holder()
            os.close(self.handle)
            raise Busy("another release (process %s) is making the [output] folder %s: run this one once it has "
                       "ended" % (holder, self.folder))
        # The lock is ours: the release that wrote there before has ended.
        # What it made beside the output folder is taken over, written down
        # as this release's, an earlier release it had put aside is put
        # back, and the rest removed.
        self.made = [self.folder.parent / name for name in self.record()[1:] if self.made_by_a_release(name)]
        self.made_from = recorded_release_file(self.record())
        self.write_down()
        self.put_back()
        for path in list(self.made):
            self.remove(path)

    def record(self):
        return [line for line in os.pread(self.handle, 1 << 16, 0).decode(errors="replace").splitlines() if line]

    def put_back(self):
        """An earlier release that a release killed while putting a new one
        in place had put aside whole: back in the output folder, unless the
        new one got there (the folder it was written in is then gone)."""
        aside = [path for path in self.made if path.name.endswith(PUT_ASIDE) and path.is_dir()]
        written_in = [path for path in self.made if not path.name.endswith(SUFFIXES)]
        if not aside or (self.folder.exists() and not any(path.is_dir() for path in written_in)):
            return
        try:
            if self.folder.exists():
                # Left part emptied: the earlier release is whole beside it.
                shutil.rmtree(self.folder)
            os.rename(aside[0], self.folder)
        except OSError as error:
            raise FolderError("cannot put the earlier release back in the [output] folder from %s: %s" % (
                aside[0], disk.problem(error, self.folder)))
        self.made.remove(aside[0])
        self.write_down()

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
        # In any case: a stick's or a share's file system may give a name
        # back in another case than it was written.
        return re.fullmatch(re.escape("." + self.folder.name + ".release-") + r"\d+-[0-9a-f]+(%s)?" % "|".join(
            SUFFIXES), name, re.IGNORECASE)

    def write_down(self, quietly=False):
        """The lock's record: this release's number, the release file the
        output folder's release is made from, then the folders this release
        has made beside the output folder and not yet removed. |quietly|:
        where it cannot be written, the earlier record stays, which names
        more than is left (no harm: the next release finds those gone)."""
        made_from = MADE_FROM + os.fsencode(self.made_from).hex() + "\n" if self.made_from else ""
        record = ("%d\n" % os.getpid() + made_from + "".join(path.name + "\n" for path in self.made)).encode()
        # Written over the earlier record, never shorter than it (blank
        # lines fill it out): never empty for another release to read, and
        # never cut, which some file systems refuse (FAT through FUSE).
        try:
            self.record_size = max(len(record), getattr(self, "record_size", 0), os.fstat(self.handle).st_size)
            os.pwrite(self.handle, record.ljust(self.record_size, b"\n"), 0)
        except OSError as error:
            if not quietly:
                raise FolderError("cannot write the [output] folder's lock: %s" % disk.problem(error, self.lock))

    def name_beside(self, suffix=""):
        """A name beside the output folder, of this release's own, written
        down before anything takes it."""
        path = self.folder.parent / ((MADE_BESIDE % (self.folder.name, os.getpid(), secrets.token_hex(4))) + suffix)
        self.made.append(path)
        self.write_down()
        return path

    def make_beside(self, suffix=""):
        """A new empty folder beside the output folder, of this release's own."""
        path = self.name_beside(suffix)
        try:
            path.mkdir()
        except OSError as error:
            raise FolderError("cannot make a folder beside the [output] folder: %s" % disk.problem(error, path))
        return path

    def remove(self, path, quietly=False):
        """Removes |path|, which this release made, and strikes it off the
        record; one that cannot be removed whole stays on it, for the next
        release to remove. |quietly|: a record that cannot be written is
        left for the next release (the release is made, or failed for
        another cause)."""
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            self.made.remove(path)
            self.write_down(quietly)

    def remember(self, release_file):
        """Writes down in the lock's record that the release about to be put
        in the output folder is made from |release_file|. Only an empty
        folder, or one made from the same file, takes a release, so this is
        true whether the release is then put in place or not."""
        self.made_from = str(pathlib.Path(release_file).resolve())
        self.write_down()

    def fresh(self, needed):
        """The folder the new release is written in, beside the output
        folder, after making sure that there is room for |needed| bytes:
        from the disk's free space, or, where its file system tells none,
        by writing as much."""
        room = disk.room_problem(self.folder.parent, needed, "the release")
        if room:
            raise FolderError("[output] folder: %s" % room)
        fresh = self.make_beside()
        if disk.free_bytes(self.folder.parent) is None:
            room = disk.room_by_writing(fresh, needed, "the release")
            if room:
                raise FolderError("[output] folder: %s" % room)
        # The file system asked how it will put the release in place: an
        # exchange of two folders, or else renames, which must keep a
        # folder's files (fusefat's renames lose them).
        probe = self.make_beside(PROBE)
        try:
            (probe / "kept").write_bytes(b"kept\n")
            try:
                rename(fresh, probe, RENAME_EXCHANGE)
                # The file is now under |fresh|'s name, which must be empty.
                (fresh / "kept").unlink()
            except OSError as error:
                if error.errno not in CANNOT_EXCHANGE:
                    raise
                moved = self.name_beside(PROBE)
                os.rename(probe, moved)
                self.made.remove(probe)
                self.write_down()
                probe = moved
                if not (probe / "kept").is_file():
                    raise FolderError("the file system of the [output] folder %s loses a folder's files when the "
                                      "folder is renamed (fusefat does), so a release there could lose the earlier "
                                      "one: mount it with a driver that keeps them (Linux's own vfat, or exfat)" %
                                      self.folder)
        except OSError as error:
            raise FolderError("cannot prepare the [output] folder: %s" % disk.problem(error, self.folder))
        self.remove(probe)
        return fresh

    def exchange(self, fresh, found):
        """Puts |fresh| in the output folder's place in one step, only while
        the output folder still holds what it held when the release began
        (|found|, a listing), its files flushed to the disk first. From
        then on SIGINT, SIGTERM and SIGHUP are held off, and stay so: the
        release is made, whatever comes after. The replaced release is then
        removed, where it can be; what cannot, the next release removes."""
        signal.pthread_sigmask(signal.SIG_BLOCK, processes.STOPS)
        try:
            now = listing(self.folder)
            if now != found:
                changed = sorted(set(now or {}) ^ set(found or {})) or sorted(
                    name for name in now or {} if now[name] != found[name])
                raise FolderError("[output] folder %s changed while the release ran (%s): it is left as it is; "
                                  "run the release again" % (self.folder, ", ".join(changed) or "made or removed"))
            try:
                disk.flush_folder(fresh)
                replaced = self.put_in_place(fresh, now is not None)
            except OSError as error:
                # Why a share refuses a move, only where a share refused one.
                share = getattr(error, "doing", None) == "move" and error.errno in (errno.EACCES, errno.EBUSY) and \
                    disk.file_system(self.folder.parent) in disk.NETWORK_FILE_SYSTEMS
                raise FolderError("cannot put the release in place: %s%s" % (
                    disk.problem(error, error.filename or self.folder), REFUSED_MOVE if share else ""))
        except BaseException:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, processes.STOPS)
            raise
        # Released: nothing below may say otherwise.
        disk.flush_folder(self.folder.parent, files=False, quietly=True)
        if replaced:
            self.remove(replaced, quietly=True)

    def put_in_place(self, fresh, replacing):
        """|fresh| renamed into the output folder's place, exchanged with the
        earlier release (|replacing|) in one step where the file system can;
        returns the folder that then holds the earlier release, or None.
        Where the new release cannot be put in place once the earlier one
        is aside, the earlier one is put back first; where even that fails,
        both stay whole beside the output folder, as the lock's record
        says, for the next release to put back."""
        try:
            disk.doing("move", rename, fresh, self.folder, RENAME_EXCHANGE if replacing else RENAME_NOREPLACE)
            return fresh
        except OSError as error:
            if error.errno not in CANNOT_EXCHANGE:
                raise
        if not replacing:
            disk.doing("move", os.rename, fresh, self.folder)
            return None
        # Put aside whole, under a name written down first; a folder that
        # overlayfs cannot rename (one of a lower layer) is copied aside
        # whole, then removed.
        aside = self.name_beside(PUT_ASIDE)
        try:
            disk.doing("move", os.rename, self.folder, aside)
        except OSError as error:
            if error.errno != errno.EXDEV:
                raise
            copying = self.name_beside(COPYING)
            disk.doing("copy", shutil.copytree, self.folder, copying, symlinks=True)
            disk.doing("move", os.rename, copying, aside)
            self.made.remove(copying)
            self.write_down()
            try:
                disk.doing("remove", shutil.rmtree, self.folder)
            except OSError:
                self.put_back_now(aside)
                raise
        try:
            disk.doing("move", os.rename, fresh, self.folder)
        except OSError:
            self.put_back_now(aside)
            raise
        self.made.remove(fresh)
        self.write_down(quietly=True)
        return aside

    def put_back_now(self, aside):
        """The earlier release, put aside as |aside| by this release, back
        in the output folder after a failure, tried again for a while (a
        share's server may stall a moment); where that fails too, both are
        left as the record says, for the next release."""
        deadline = time.monotonic() + PUT_BACK_WITHIN
        while True:
            try:
                if os.path.lexists(self.folder):
                    # Left part emptied: the earlier release is whole aside.
                    disk.doing("remove", shutil.rmtree, self.folder)
                disk.doing("move", os.rename, aside, self.folder)
                break
            except OSError as error:
                if time.monotonic() >= deadline:
                    raise FolderError("cannot put the release in place, nor the earlier release back (tried for %d "
                                      "s): %s; the earlier release is whole beside the output folder, in %s, and the "
                                      "next release puts it back" % (PUT_BACK_WITHIN, disk.problem(
                                          error, error.filename or self.folder), aside.name))
                time.sleep(PUT_BACK_PAUSE)
        self.made.remove(aside)
        self.write_down(quietly=True)

    def close(self):
        """Removes what this release made beside the output folder and is
        still there, and lets go of the lock; but where an earlier release
        it put aside is still there (a failure it could not undo), all is
        left as the record says, for the next release to put back."""
        pending = [path for path in self.made if path.name.endswith(PUT_ASIDE) and os.path.lexists(path)]
        if not pending:
            for path in list(self.made):
                self.remove(path, quietly=True)
        try:
            os.close(self.handle)
        except OSError as error:
            # A network file system may answer a close with an error: the
            # lock is let go all the same, as the process ends.
            raise FolderError("the [output] folder %s's lock (%s) could not be closed: %s" % (
                self.folder, self.lock.name, error.strerror))


def stops_held_off():
    """The signals that came while the release was being put in place."""
    return signal.sigpending() & set(processes.STOPS)
