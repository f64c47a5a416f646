"""What a disk lets a publisher's tool do, said with its path: whether a
folder can be written and has room, and what a failed write means
("read-only", "no space left"), so that a full or read-only disk is
named as such and never blamed on anything else."""

import errno
import os
import pathlib

MIB = 1 << 20


def existing(path):
    """|path|, or the nearest folder above it that exists."""
    path = pathlib.Path(path)
    while not path.exists() and path != path.parent:
        path = path.parent
    return path


def free_bytes(path):
    """The bytes an unprivileged writer may still write on |path|'s disk;
    None where its file system tells no size (some network and FUSE file
    systems report 0 blocks): room there is judged by writing."""
    status = os.statvfs(existing(path))
    return status.f_bavail * status.f_frsize if status.f_blocks else None


def set_mode(path, mode):
    """chmod(2) |path| to |mode|, where its file system keeps modes. FAT
    and exFAT keep none (the mount's options give every file the same):
    there the call is refused (ENOSYS, EOPNOTSUPP, or EPERM to the file's
    owner), and the file keeps the mode the mount gives it."""
    try:
        os.chmod(path, mode)
    except OSError as error:
        if not (error.errno in (errno.ENOSYS, errno.EOPNOTSUPP) or
                (error.errno == errno.EPERM and os.stat(path).st_uid == os.geteuid())):
            raise


# What fsync(2) answers where a file system keeps no such promise (some
# FUSE file systems): nothing to flush there.
CANNOT_FLUSH = (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP)


def flush_folder(folder, files=True, quietly=False):
    """Writes |folder|'s files (with |files|) and the folder itself through
    to the disk, so that a power cut after it finds them whole. |quietly|:
    a failure is let pass (what was to be done is done)."""
    folder = pathlib.Path(folder)
    try:
        paths = [path for path in folder.iterdir() if path.is_file() and not path.is_symlink()] if files else []
        for path in paths + [folder]:
            handle = doing("read", os.open, path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(handle)
            except OSError as error:
                if error.errno not in CANNOT_FLUSH:
                    error.filename, error.doing = str(path), "flush"
                    raise
            finally:
                os.close(handle)
    except OSError:
        if not quietly:
            raise


def read_only(path):
    return bool(os.statvfs(existing(path)).f_flag & os.ST_RDONLY)


def problem(error, path, doing=None):
    """What the OSError |error| at |path| means, in a sentence that names the
    path: of what it was |doing| ("write", "read", "move", "flush", ...;
    where None, what the error says it was doing, else "write")."""
    doing = doing or getattr(error, "doing", None) or "write"
    if error.errno == errno.EROFS:
        return "%s is on a read-only file system" % path
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        return "no space left on the disk of %s" % path
    if error.errno in (errno.EACCES, errno.EPERM):
        return "%s may not be %s (permission denied)" % (path, PAST.get(doing, doing + "d"))
    return "cannot %s %s: %s" % (doing, path, error.strerror or error)


# The past participle of what a tool was doing, for problem().
PAST = {"write": "written", "read": "read", "move": "moved", "flush": "flushed", "remove": "removed",
        "close": "closed"}


def doing(what, call, *arguments, **keywords):
    """|call|(*|arguments|, **|keywords|), an OSError it raises told as met
    while doing |what| (problem())."""
    try:
        return call(*arguments, **keywords)
    except OSError as error:
        error.doing = getattr(error, "doing", None) or what
        raise


# The file systems of network shares, as the mount table names them.
NETWORK_FILE_SYSTEMS = ("cifs", "smb3", "smbfs", "nfs", "nfs4", "9p", "afs", "ceph", "glusterfs", "fuse.smbnetfs",
                        "fuse.sshfs")


def file_system(path):
    """The type of the file system |path| lies on, as this process's mount
    table (/proc/self/mountinfo) names it ("ext4", "fuse.smbnetfs"), or
    ""."""
    import re
    target, found = os.path.realpath(existing(path)), ("", "")
    try:
        with open("/proc/self/mountinfo") as table:
            for line in table:
                fields = line.split(" ")
                point = re.sub(r"\\([0-7]{3})", lambda octal: chr(int(octal.group(1), 8)), fields[4])
                kind = fields[fields.index("-") + 1] if "-" in fields else ""
                inside = target == point or target.startswith(point.rstrip("/") + "/")
                if inside and len(point) >= len(found[0]):
                    found = (point, kind)
    except (OSError, IndexError, ValueError):
        return ""
    return found[1]


def room_problem(folder, needed, what):
    """Why |what| (|needed| bytes) cannot be written in |folder|, or None:
    a read-only file system, or too little room."""
    if read_only(folder):
        return "%s, where %s goes, is on a read-only file system" % (folder, what)
    free = free_bytes(folder)
    if free is not None and free < needed:
        return "no space left for %s in %s: %.1f MiB free, about %.1f MiB needed" % (
            what, folder, free / MIB, needed / MIB)
    return None


def room_by_writing(folder, needed, what):
    """Why |what| (|needed| bytes) cannot be written in |folder|, on a file
    system that tells no size (a share, some FUSE ones): a file of that
    size written there, flushed (a share's server may refuse only then),
    and removed; or None."""
    probe = pathlib.Path(folder) / ".room"
    block = bytes(MIB)
    try:
        with open(probe, "wb") as file:
            left = needed
            while left > 0:
                file.write(block[:min(left, MIB)])
                left -= MIB
            file.flush()
            os.fsync(file.fileno())
    except OSError as error:
        return "%s, judged by writing as much as it needs (%.1f MiB), since its file system tells no size: %s" % (
            what, needed / MIB, problem(error, folder))
    finally:
        try:
            probe.unlink(missing_ok=True)
        except OSError:
            pass
    return None


def full_or_read_only(folder):
    """After a write in |folder| failed: "read-only" or "no space left"
    with its path, where that is why; else None."""
    if read_only(folder):
        return "%s is on a read-only file system" % folder
    free = free_bytes(folder)
    if free is not None and free < MIB:
        return "no space left on the disk of %s (%d KiB free)" % (folder, free // 1024)
    return None


def refuse_if_full(folder, error, what):
    """After a write in |folder| failed: |error|("|what|: read-only" or "no
    space left", with its path) where that is why, so that a full or
    read-only disk is never blamed on anything else."""
    full = full_or_read_only(folder)
    if full:
        raise error("%s: %s" % (what, full))
