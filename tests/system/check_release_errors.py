#!/usr/bin/env python3
"""The last step of a release, putting the new release in place
(output_folder.Claim: the lock's record, the files flushed, the exchange
or the renames, the earlier release removed, the clean-up), with each of
its calls failed once, in turn, with each error file systems give there:
EACCES, EBUSY, EIO, ENOSPC, EXDEV. A call is each rename, rename with
exchange, rmdir, unlink, open and fsync it makes, counted on a run that
fails nothing. It runs in this process, on the code a release runs,
where file systems differ:

- a local disk, which exchanges two folders in one step;
- one that cannot (as exFAT, FAT and shares answer renameat2: EINVAL);
- a folder of overlayfs's lower layer, which can be neither exchanged
  nor renamed (EXDEV), and is copied aside;
- an exFAT stick's image (exfat-fuse);
- a Windows share (Samba through smbnetfs).

After each, an oracle checks that the output folder holds the earlier
release whole or the new one whole; that a step that failed says so with
the real error's words, and one that did not failed with the new release
in place; and that the next release's claim leaves nothing beside the
output folder but its lock, the folder as it was.

    check_release_errors.py WORK_DIR
"""

import contextlib
import errno
import functools
import os
import pathlib
import shutil
import signal
import sys

import file_systems
from findings import Case, Findings, run_cases

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import disk  # noqa: E402
import output_folder  # noqa: E402
import processes  # noqa: E402

# The calls failed, and the errors each is failed with.
CALLS = ((os, "rename"), (output_folder, "rename"), (os, "rmdir"), (os, "unlink"), (os, "open"), (os, "fsync"))
ERRORS = (errno.EACCES, errno.EBUSY, errno.EIO, errno.ENOSPC, errno.EXDEV)
NAME = "Vek2demo"
FILES = (NAME + ".exe", NAME + "-diagnostic.exe", NAME + ".release.txt", NAME + ".intoto.json")


class Faults:
    """Each call of CALLS counted while |counting|, and the |failing|th
    (a number, or several) failed with |error| (0: none)."""

    def __init__(self):
        self.counting, self.failing, self.error, self.calls = False, 0, 0, []

    def wrap(self, owner, name):
        real = getattr(owner, name)

        @functools.wraps(real)
        def call(*args, **kwargs):
            if self.counting:
                self.calls.append("%s %s" % (name, args[0] if args else ""))
                if len(self.calls) in (self.failing if isinstance(self.failing, tuple) else (self.failing,)):
                    raise OSError(self.error, os.strerror(self.error), str(args[0]) if args else None)
            return real(*args, **kwargs)
        setattr(owner, name, call)

    @contextlib.contextmanager
    def during(self, failing=0, error=0):
        self.counting, self.failing, self.error, self.calls = True, failing, error, []
        try:
            yield
        finally:
            self.counting = False


@contextlib.contextmanager
def answering(owner, name, answer):
    """|owner|.|name| answering as |answer|(real, *args) for the block: a
    file system that renames otherwise."""
    real = getattr(owner, name)
    setattr(owner, name, lambda *args, **kwargs: answer(real, *args, **kwargs))
    try:
        yield
    finally:
        setattr(owner, name, real)


def no_exchange(real, source, target, flags):
    if flags & output_folder.RENAME_EXCHANGE:
        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL), str(source))
    return real(source, target, flags)


def lower_layer(folder):
    """os.rename as overlayfs answers it for |folder|, a folder of its lower
    layer: EXDEV, until the folder is made anew."""
    def answer(real, source, target, *args, **kwargs):
        if pathlib.Path(source) == folder and (folder / ".lower").exists():
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), str(source))
        return real(source, target, *args, **kwargs)
    return answer


def release_of(folder, marker):
    """A release's files in |folder|, each holding |marker|."""
    folder.mkdir()
    for name in FILES:
        (folder / name).write_text("%s of the %s release\n" % (name, marker))


def state(folder):
    """"earlier" or "new" where |folder| holds that release whole; else
    what it holds."""
    for marker in ("earlier", "new"):
        if folder.is_dir() and sorted(path.name for path in folder.iterdir() if path.name != ".lower") == \
                sorted(FILES) and all((folder / name).read_text() == "%s of the %s release\n" % (name, marker)
                                      for name in FILES):
            return marker
    return sorted(path.name for path in folder.iterdir()) if folder.is_dir() else "nothing"


def beside(folder):
    return sorted(path.name for path in folder.parent.iterdir()
                  if path.name.startswith(".") and path.name != "." + folder.name + output_folder.LOCK_SUFFIX)


# The words each error is told with (disk.problem()).
TOLD = {errno.EACCES: "permission denied", errno.EBUSY: "Device or resource busy", errno.EIO: "Input/output error",
        errno.ENOSPC: "no space left", errno.EXDEV: "Invalid cross-device link"}
# What a call that failed is said to have been doing, where the error has
# no words of its own (an I/O error): never "write" for a read (an open is
# a folder's read, or part of a folder's removal).
DOING = {"open": ("cannot read", "cannot remove"), "fsync": ("cannot flush",), "rename": ("cannot move",)}


def put_in_place(parent, faults, failing=0, error=0, lower=False, closed_unfailed=False):
    """The new release put in place over the earlier one in |parent|, the
    |failing|th call failed with |error| (with |closed_unfailed|, none
    failed once the release ends and clears up): (what the step said: None
    where it succeeded; the calls it made)."""
    shutil.rmtree(parent, ignore_errors=True)
    parent.mkdir()
    folder = parent / "shipped"
    release_of(folder, "earlier")
    if lower:
        (folder / ".lower").write_text("")
    claim = output_folder.Claim(folder)
    fresh = claim.make_beside()
    for name in FILES:
        (fresh / name).write_text("%s of the new release\n" % name)
    found = output_folder.listing(folder)
    said = None
    with faults.during(failing, error):
        try:
            claim.remember(parent / "title.toml")
            claim.exchange(fresh, found)
        except output_folder.FolderError as refused:
            said = str(refused)
        finally:
            if not closed_unfailed:
                claim.close()
            # Held off from the exchange on, in a release to its end.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, processes.STOPS)
        calls = list(faults.calls)
    if closed_unfailed:
        claim.close()
    return said, calls


def sweep(parent, expect, faults, lower=False, errors=ERRORS, share=False):
    """Each call of the last step in |parent| failed with each of |errors|;
    |share|: on a network share, where a move refused may be a file held
    open, and only there is that said."""
    said, calls = put_in_place(parent, faults, lower=lower)
    folder = parent / "shipped"
    expect(said is None and state(folder) == "new" and beside(folder) == [],
           "the step failing nothing puts the new release in place: %s %s %s" % (said, state(folder), beside(folder)))
    # Each of the new release's files, and its folder, flushed to the disk
    # before the first move: a power cut after it finds them whole.
    first_move = next(number for number, what in enumerate(calls) if what.startswith("rename"))
    flushed = {calls[number - 1].split(" ", 1)[1] for number, what in enumerate(calls[:first_move])
               if number and what.startswith("fsync") and calls[number - 1].startswith("open")}
    fresh = {name for name in flushed if "/.shipped.release-" in name}
    expect(len(fresh) == len(FILES) + 1,
           "the new release's %d files and its folder are flushed before it moves: %s" % (len(FILES), sorted(fresh)))
    for number, what in enumerate(calls, 1):
        for error in errors:
            label = "%s failed with %s (call %d)" % (what, errno.errorcode[error], number)
            said, _ = put_in_place(parent, faults, number, error, lower)
            now = state(folder)
            expect(now == ("new" if said is None else "earlier"),
                   "%s: the new release in place where it says so, else the earlier one whole: %s, holds %s, beside "
                   "it %s" % (label, said, now, beside(folder)))
            expect(said is None or TOLD[error] in said or os.strerror(error) in said,
                   "%s: the real error is told: %s" % (label, said))
            call = what.split()[0]
            expect(said is None or error != errno.EIO or call not in DOING or any(
                words in said for words in DOING[call]),
                   "%s: told as what the call was doing (%s): %s" % (label, DOING.get(call), said))
            hinted = said is not None and output_folder.REFUSED_MOVE.strip() in said
            expect(hinted == (said is not None and share and call == "rename" and error in (errno.EACCES, errno.EBUSY)),
                   "%s: a file held open is spoken of only where a share refused a move: %s" % (label, said))
            # The next release's claim mends what this one could not.
            output_folder.Claim(folder).close()
            expect(beside(folder) == [] and state(folder) == now,
                   "%s: after the next release's claim, nothing beside the output folder, which holds %s: %s, %s" % (
                       label, now, beside(folder), state(folder)))
    return len(calls)


class Lab:
    def __init__(self, work):
        self.work = work
        self.faults = Faults()
        for owner, name in CALLS:
            self.faults.wrap(owner, name)
        self.counted = {}


def on_a_local_disk(lab, expect):
    lab.counted["local disk"] = sweep(lab.work / "local", expect, lab.faults)


def where_two_folders_cannot_be_exchanged(lab, expect):
    with answering(output_folder, "rename", no_exchange):
        lab.counted["no exchange"] = sweep(lab.work / "no-exchange", expect, lab.faults)


def over_a_folder_of_a_lower_layer(lab, expect):
    folder = lab.work / "overlay" / "shipped"
    with answering(output_folder, "rename", no_exchange), answering(os, "rename", lower_layer(folder)):
        lab.counted["overlay"] = sweep(lab.work / "overlay", expect, lab.faults, lower=True)


def a_share_that_stalls_between_the_renames(lab, expect):
    # Where two folders cannot be exchanged: the new release's rename
    # refused, and the earlier release's put-back refused once more, as a
    # share's server that stalls a moment answers. The put-back is tried
    # again, and the earlier release is in place, nothing left aside.
    parent = lab.work / "stalls"
    with answering(output_folder, "rename", no_exchange):
        _, calls = put_in_place(parent, lab.faults)
        moves = [number for number, what in enumerate(calls, 1) if what.startswith("rename")]
        # The earlier release put aside, the new one moved in: that move,
        # and the first put-back after it, fail.
        said, _ = put_in_place(parent, lab.faults, (moves[1], moves[1] + 1), errno.EIO)
        folder = parent / "shipped"
        expect(said and "cannot put the release in place: cannot move" in said and "nor the earlier release back"
               not in said and state(folder) == "earlier" and beside(folder) == [],
               "a put-back refused a moment is tried again: %s; holds %s, beside it %s" % (
                   said, state(folder), beside(folder)))


def a_put_back_refused_for_good(lab, expect):
    # The new release's move and every put-back refused, past the time the
    # put-back is tried for: the earlier release stays whole aside, as the
    # lock's record says, the release's clean-up leaves it there, and the
    # next release's claim puts it back.
    parent = lab.work / "refused-for-good"
    within = output_folder.PUT_BACK_WITHIN
    output_folder.PUT_BACK_WITHIN = 1
    try:
        with answering(output_folder, "rename", no_exchange):
            _, calls = put_in_place(parent, lab.faults)
            moves = [number for number, what in enumerate(calls, 1) if what.startswith("rename")]
            said, _ = put_in_place(parent, lab.faults, tuple(range(moves[1], moves[1] + 1000)), errno.EIO,
                                   closed_unfailed=True)
    finally:
        output_folder.PUT_BACK_WITHIN = within
    folder = parent / "shipped"
    aside = [name for name in beside(folder) if name.endswith(output_folder.PUT_ASIDE)]
    expect(said and "nor the earlier release back" in said and not folder.exists() and len(aside) == 1 and
           state(parent / aside[0]) == "earlier",
           "a put-back refused for good leaves the earlier release whole beside the output folder: %s; beside it %s" %
           (said, beside(folder)))
    output_folder.Claim(folder).close()
    expect(state(folder) == "earlier" and beside(folder) == [],
           "the next release's claim puts it back: holds %s, beside it %s" % (state(folder), beside(folder)))


def on_an_exfat_stick(lab, expect):
    with file_systems.stick(lab.work / "exfat-stick", "exfat") as mounted:
        lab.counted["exFAT"] = sweep(mounted / "work", expect, lab.faults)


def on_a_windows_share(lab, expect):
    # A share answers EXDEV only across shares, which a release never
    # renames between.
    with file_systems.samba_share(lab.work / "samba") as share:
        expect(disk.free_bytes(share) is None, "the share tells no size, which is unknown, not none")
        lab.counted["Samba"] = sweep(share / "work", expect, lab.faults,
                                     errors=[error for error in ERRORS if error != errno.EXDEV], share=True)


CASES = [
    Case("on a local disk", on_a_local_disk),
    Case("where two folders cannot be exchanged", where_two_folders_cannot_be_exchanged),
    Case("over a folder of overlayfs's lower layer", over_a_folder_of_a_lower_layer),
    Case("a share that stalls between the renames", a_share_that_stalls_between_the_renames),
    Case("a put-back refused for good", a_put_back_refused_for_good),
    Case("on an exFAT stick", on_an_exfat_stick),
    Case("on a Windows share", on_a_windows_share),
]


def main():
    work = pathlib.Path(sys.argv[1]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    lab = Lab(work)
    run_cases(CASES, lab, findings)
    return findings.report("the last step with each of its calls failed with each error: %s; the earlier release "
                           "or the new one whole every time, the error told, nothing left after the next release" %
                           ", ".join("%s %d calls" % item for item in lab.counted.items()))


if __name__ == "__main__":
    sys.exit(main())
