#!/usr/bin/env python3
"""Releases (publishing/release.py) against real faults, in a fresh copy of
the sources, with a key on a token whose PIN comes from the environment:

- two releases started together: the same release file twice, two release
  files naming one output folder, two naming two folders; each ends well,
  or is refused with a line that names the other by its process number;
  never a traceback; each program released carries its own release's
  packages; six titles released at once with one key on one token: all
  released;
- an output folder on a file system of its own (a tmpfs): released there;
  then made read-only, or too small, refused before anything is built; and
  filled while signing, named as full; the earlier release whole each time;
- a temporary folder too small for the build, refused before it; one that
  fills while signing, named as full, never blamed on a server;
- a wrong PIN answered before the build, the PIN tried once;
- release.py alone killed while building, another release started at
  once: it succeeds, no process of the killed one is left, and its
  temporary folder is removed;
- packages, an icon, an output folder and a release file named with ";",
  "\\", "$", "#", a leading "-" or a trailing blank: released twice, the
  program carrying those files; sources or a temporary folder whose path
  CMake would read otherwise, refused before anything runs;
- a release file saved with a byte-order mark and CRLF line ends, released
  twice through a symbolic link to it;
- no child of any release sees the PIN's variable, and every child's
  TMPDIR is inside its release's temporary folder.

The build of each set of inputs is made once, by the first release that
needs it, and later releases of the same inputs take it (built_once.py);
the release killed while building builds for real.

    check_release_faults.py SOURCE_DIR WORK_DIR
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import built_once
import check_release_file
import check_release_options
import check_signing
import file_systems
import signing_lab
from findings import Case, Findings, run_cases

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import pe_image  # noqa: E402
import pkcs11_token  # noqa: E402
import pefile  # noqa: E402
import processes  # noqa: E402
import signing_options  # noqa: E402

PIN = r"4%4\\t\n2 $y"
PIN_VARIABLE = "TITLE_PIN"
# Records each call (the tool, its TMPDIR, whether it sees the PIN's
# variable, its arguments on one line); where FILL_ON is among its
# arguments ("-h": the signature), fills the file system of FILL_PATH
# first, once.
SHIM = """#!/bin/sh
printf '%s\\t%s\\t%s\\t%s\\n' "{tool}" "$TMPDIR" "${{{pin}+PIN-SEEN}}" "$(printf '%s' "$*" | tr '\\n\\t' '  ')" >>"{log}"
if [ -n "$FILL_ON" ] && [ ! -e "$FILL_DONE" ]; then
  case " $* " in *" $FILL_ON "*) touch "$FILL_DONE"; dd if=/dev/zero of="$FILL_PATH/fill" bs=1M >/dev/null 2>&1;; esac
fi
exec {real} "$@"
"""


# Holds POSIX locks on the files given, as the library of a token held by
# another program does, until it is ended; says "held" once it does.
HOLD_FILES = """
import fcntl, sys, time
files = [open(path, "r+b") for path in sys.argv[1:]]
for file in files:
    fcntl.lockf(file, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""
# Holds a lock as a process holding the one-session token's session does
# (signing_lab.one_session_module), until it is ended; says "held".
HOLD_SESSION = """
import fcntl, sys, time
lock = open(sys.argv[1], "a")
fcntl.flock(lock, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""
# cmake as a release calls it, that at the build first says so (a file
# {signal}) and goes on only once the test says it may ({go}): the moment
# between the key's check and the signature, caught on purpose.
BUILD_WAITS = """#!/bin/sh
if [ "$1" = --build ] && [ ! -e "{signal}" ]; then
  touch "{signal}"
  while [ ! -e "{go}" ]; do sleep 0.05; done
fi
exec {real} "$@"
"""
# osslsigncode as a slow token makes it: 3 s for each signature made with
# the key, none for a timestamp added.
SLOW_SIGNATURE = """#!/bin/sh
[ "$1" = sign ] && sleep 3
exec {real} "$@"
"""


def packages_of(program):
    return {key[1]: data for key, data in check_signing.resources(program).items() if key[0] == "PKG"}


def release_whole(folder):
    return check_release_file.release_state(folder)[0] == "whole"


def beside(folder):
    """What is beside |folder| of its releases', their lock aside."""
    return sorted(path.name for path in folder.parent.iterdir()
                  if path.name.startswith("." + folder.name + ".") and not path.name.endswith(".release-lock"))


class Publisher:
    """A publisher's folder: packages, icon, certificates, release files."""

    def __init__(self, work, checkout, sections, env, log):
        self.work, self.checkout, self.sections, self.env, self.log = work, checkout, sections, env, log
        self.title = work / "title"
        self.temporary = work / "tmp"
        self.temporary.mkdir()

    def release_file(self, name, folder, packages="packages", **changes):
        settings = check_release_file.with_changes(self.sections, "output", folder=str(folder))
        settings = check_release_file.with_changes(settings, "title", packages=packages)
        settings = check_release_file.with_changes(settings, "signing", **changes) if changes else settings
        return check_release_file.release_file(self.title / name, settings)

    def packages(self, name, marker):
        folder = self.title / name
        folder.mkdir(exist_ok=True)
        (folder / "S1.PKG").write_bytes(marker * 500)
        (folder / "S2.PKG").write_bytes(marker)
        return name

    def start(self, release_file, **env):
        return subprocess.Popen(["/usr/bin/python3", self.checkout / "publishing" / "release.py", release_file],
                                env=dict(self.env, **dict(dict(TMPDIR=str(self.temporary)), **env)), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def stopped_at(self, release_file, step, signal_name, **env):
        """A release stopped before its |step| with |signal_name|."""
        return check_release_file.stopped_at(self.checkout, step, signal_name, release_file,
                                             dict(self.env, TMPDIR=str(self.temporary), **env))

    def release(self, release_file, **env):
        process = self.start(release_file, **env)
        out, err = process.communicate()
        return process.returncode, out, err

    def calls(self):
        return [line.split("\t") for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def builds(self):
        """The calls of cmake that configured or built (a release asks each
        tool its version before anything else)."""
        return [call for call in self.calls() if call[0] == "cmake" and call[3] != "--version"]


def two_releases_started_together(publisher, expect):
    # Two releases started together, in three ways, twice each.
    ways = [
        ("the same release file twice", [("same.toml", "out-same", publisher.packages_a)] * 2),
        ("two release files naming one folder", [("one-a.toml", "out-one", publisher.packages_a),
                                                 ("one-b.toml", "out-one", publisher.packages_b)]),
        ("two release files naming two folders", [("two-a.toml", "out-two-a", publisher.packages_a),
                                                  ("two-b.toml", "out-two-b", publisher.packages_b)]),
    ]
    for label, pair in ways:
        for round_number in range(2):
            files = [publisher.release_file(name, folder, packages) for name, folder, packages in pair]
            started = [publisher.start(path) for path in files]
            ended = [(process.pid,) + process.communicate() + (process.returncode,) for process in started]
            for index, (pid, out, err, status) in enumerate(ended):
                other = ended[1 - index][0]
                what = "%s, round %d, release %d" % (label, round_number + 1, index + 1)
                refused_by_other = "another release (process %d) is making the [output] folder" % other in err
                other_file_made_it = "holds a release made from" in err and pair[0][0] != pair[1][0]
                expect("Traceback" not in err and (status == 0 or (status == 1 and (
                    refused_by_other or other_file_made_it))),
                    "%s: ends well or names the other release: %d %r" % (what, status, err[-1500:]))
                if status == 0:
                    shipped = publisher.title / pair[index][1] / "Vek2demo.exe"
                    marker = pair[index][2][-1].upper().encode()
                    expect(shipped.is_file() and packages_of(shipped) == {"S1": marker * 500, "S2": marker},
                           "%s: the released program carries its own release's packages" % what)
            if pair[0][1] != pair[1][1]:
                expect([entry[3] for entry in ended] == [0, 0], "%s: both are released: %s" % (
                    label, [entry[2][-300:] for entry in ended]))
            else:
                expect(any(entry[3] == 0 for entry in ended), "%s: one is released" % label)


def six_titles_from_one_token(publisher, expect):
    # Six titles released at once with one key on one token, as a studio
    # with one HSM does, beside a busy loop on every core: they take turns
    # at the token, no timestamp server is failed by the load or the turns,
    # and all release.
    titles = [publisher.release_file("studio-%d.toml" % number, "out-studio-%d" % number,
                                     publisher.packages("packages-studio-%d" % number, b"%d" % number))
              for number in range(6)]
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count())]
    try:
        started = [publisher.start(path) for path in titles]
        ended = [process.communicate() + (process.returncode,) for process in started]
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    for number, (out, err, status) in enumerate(ended):
        shipped = publisher.title / ("out-studio-%d" % number) / "Vek2demo.exe"
        expect(status == 0 and packages_of(shipped) == {"S1": b"%d" % number * 500, "S2": b"%d" % number},
               "title %d of six released at once from one token is released with its packages: %d %r" % (
                   number, status, err[-1500:]))


def an_output_folder_of_its_own(publisher, expect):
    # An output folder on a file system of its own: released there.
    small = publisher.work / "small"
    with file_systems.tmpfs(small, "16m"):
        output = small / "shipped"
        status, out, err = publisher.release(publisher.release_file("small.toml", output, publisher.packages_a))
        expect(status == 0 and (output / "Vek2demo.exe").is_file(),
               "released into a folder on a file system of its own: %s" % err[-1500:])
        before = check_release_file.folder_state(output)

        def refused_before_building(what, messages, **extra_env):
            publisher.log.unlink(missing_ok=True)
            status, out, err = publisher.release(publisher.title / "small.toml", **extra_env)
            said = " ".join(err.split())
            expect(status == 1 and all(message in said for message in messages) and "Traceback" not in err,
                   "%s: refused saying %r: %d %r" % (what, messages, status, said[-1500:]))
            expect(not publisher.builds(),
                   "%s: refused before anything is built" % what)
            expect(check_release_file.folder_state(output) == before,
                   "%s: the earlier release is whole" % what)

        # The mount point itself, as a container's volume is: refused before
        # anything is built, with the way out.
        publisher.log.unlink(missing_ok=True)
        status, out, err = publisher.release(publisher.release_file("volume.toml", small, publisher.packages_a))
        said = " ".join(err.split())
        expect(status == 1 and "[output] folder %s is a mount point" % small in said and
               "name a folder inside it (%s/release)" % small in said and not publisher.builds() and
               check_release_file.folder_state(output) == before,
               "an output folder that is a mount point is refused before the build, with the way out: %r" % said)
        signing_lab.must(signing_lab.run(["mount", "-o", "remount,ro", small]), "make it read-only")
        refused_before_building("a read-only output folder", ["%s/" % small, "is on a read-only file system"])
        signing_lab.must(signing_lab.run(["mount", "-o", "remount,rw,size=2m", small]), "make it small")
        refused_before_building("an output folder too small", ["no space left for the release in %s" % small])
        # Filled while signing: the release says so, and keeps the earlier one.
        signing_lab.must(signing_lab.run(["mount", "-o", "remount,size=16m", small]), "make it larger")
        fill = dict(FILL_ON="-h", FILL_DONE=str(publisher.work / "filled-output"), FILL_PATH=str(small))
        status, out, err = publisher.release(publisher.title / "small.toml", **fill)
        said = " ".join(err.split())
        expect(status == 1 and "the signature: " in said and "no space left on the disk of %s" % output.parent in said
               and "timestamp server" not in said and "signing failed" not in said and "Traceback" not in err,
               "an output folder that fills while signing is named as full, at that step: %d %r" % (status,
                                                                                                 said[-1500:]))
        expect(check_release_file.folder_state(output) == before,
               "an output folder that fills while signing: the earlier release is whole")
        (small / "fill").unlink()
        expect(sorted(path.name for path in small.iterdir()) == [".shipped.release-lock", "shipped"],
               "nothing of a failed release beside the output folder: %s" % list(small.iterdir()))

    # A container's volume: a folder of the same disk bind-mounted, which
    # shares its device with its parent. Refused before the build, with the
    # way out.
    volume, mounted = publisher.work / "volume", publisher.work / "container-volume"
    volume.mkdir()
    mounted.mkdir()
    signing_lab.must(signing_lab.run(["mount", "--bind", volume, mounted]), "bind-mount a volume")
    try:
        publisher.log.unlink(missing_ok=True)
        status, out, err = publisher.release(publisher.release_file("bound.toml", mounted, publisher.packages_a))
        said = " ".join(err.split())
        expect(status == 1 and "[output] folder %s is a mount point" % mounted in said and
               "name a folder inside it (%s/release)" % mounted in said and not publisher.builds() and
               not list(volume.iterdir()),
               "a bind-mounted volume as the output folder is refused before the build, with the way out: %r" % said)
    finally:
        signing_lab.run(["umount", "-l", mounted])

    # A stick not mounted: its place an empty folder. The release never
    # makes a folder above the output folder, which would land on the disk
    # beneath; it names the missing one.
    place = publisher.work / "stick-place"
    place.mkdir()
    publisher.log.unlink(missing_ok=True)
    status, out, err = publisher.release(publisher.release_file("unmounted.toml", place / "Game" / "Release",
                                                                publisher.packages_a))
    said = " ".join(err.split())
    expect(status == 1 and "the folder %s above it is not there (a stick or a share not mounted?)" % (
        place / "Game") in said and not publisher.builds() and not list(place.iterdir()),
           "an output folder below a stick not mounted is refused before the build, nothing made: %r" % said)


def a_small_temporary_folder(publisher, expect):
    # A temporary folder too small for the build, and one that fills
    # while signing.
    small_temporary = publisher.work / "small-tmp"
    for size, fill, message in (
            ("32m", {}, "no space left for the build in"),
            ("200m", dict(FILL_ON="-h", FILL_DONE=str(publisher.work / "filled-temporary"), FILL_PATH="$TMPDIR"),
             "the signed copy could not be written: no space left on the disk of")):
        with file_systems.tmpfs(small_temporary, size):
            publisher.log.unlink(missing_ok=True)
            if fill:
                fill["FILL_PATH"] = "%s" % small_temporary
            status, out, err = publisher.release(publisher.release_file("tmp.toml", "out-tmp", publisher.packages_a),
                                                 TMPDIR=str(small_temporary), **fill)
            said = " ".join(err.split())
            expect(status == 1 and message in said and str(small_temporary) in said and
                   "timestamp server" not in said and "signing failed" not in said and "Traceback" not in err,
                   "a temporary folder of %s%s: %r" % (size, " that fills while signing" if fill else "",
                                                        said[-1500:]))
            if not fill:
                expect(not publisher.builds(),
                       "a temporary folder too small: refused before anything is built")
            (small_temporary / "fill").unlink(missing_ok=True)
            left = [path.name for path in small_temporary.iterdir()]
            expect(not left, "nothing left in the small temporary folder: %s" % left)


def where_two_folders_cannot_be_exchanged(publisher, expect):
    # An output folder on a file system that cannot exchange two folders
    # (a preloaded library answers as exFAT, FAT or a share does):
    # released twice; then killed between putting the earlier release
    # aside and the new one in place, which the next release mends.
    refusing = signing_lab.no_exchange(publisher.work / "no-exchange")
    plain = publisher.title / "out-plain"
    plain_file = publisher.release_file("plain.toml", plain, publisher.packages_a)
    for attempt in (1, 2):
        status, out, err = publisher.release(plain_file, **refusing)
        expect(status == 0 and release_whole(plain) and beside(plain) == [],
               "released twice where two folders cannot be exchanged, %d: %s %r" % (
                   attempt, beside(plain), err[-1500:]))
    steps = check_release_file.steps_of(publisher.stopped_at(plain_file, 0, "SIGINT", **refusing))
    aside = [number for number, what in enumerate(steps, 1) if what == "rename %s" % plain]
    building = next(number for number, what in enumerate(steps, 1) if what.startswith("running cmake"))
    expect(len(aside) == 1, "the earlier release is put aside in one step: %s" % steps)
    before = check_release_file.folder_state(plain)
    for step, state in ((aside[0], "the earlier release in place"),
                        (aside[0] + 1, "no release in place, the earlier one whole beside it")):
        done = publisher.stopped_at(plain_file, step, "SIGKILL", **refusing)
        put_aside = [path for path in beside(plain) if path.endswith("-replaced")]
        expect(done.returncode == -9 and (
            check_release_file.folder_state(plain) == before if step == aside[0] else
            not plain.exists() and len(put_aside) == 1 and
            check_release_file.folder_state(plain.parent / put_aside[0]) == before),
            "killed before step %d (%s): %s; beside it %s" % (step, steps[step - 1], state, beside(plain)))
        if step == aside[0] + 1:
            # Another release file's release: it puts the earlier release
            # back, then finds it not its own, and is refused.
            other = publisher.release_file("other-plain.toml", plain, publisher.packages_b)
            status, out, err = publisher.release(other, **refusing)
            expect(status == 1 and "holds a release made from %s, not from this release file" % plain_file in err
                   and check_release_file.folder_state(plain) == before and beside(plain) == [],
                   "after a kill between the renames, another release file's release puts the earlier one back and "
                   "is refused: %d %s %r" % (status, beside(plain), err[-1500:]))
        # The next release puts the earlier one back before it builds:
        # stopped there, it leaves that release in place.
        done = publisher.stopped_at(plain_file, building, "SIGINT", **refusing)
        expect(done.returncode == 130 and check_release_file.folder_state(plain) == before and
               beside(plain) == [],
               "a release after a kill before step %d, stopped once it builds, leaves the earlier release in "
               "place: %s %r" % (step, beside(plain), done.stderr[-1500:]))
        status, out, err = publisher.release(plain_file, **refusing)
        expect(status == 0 and release_whole(plain) and beside(plain) == [],
               "the next release after a kill before step %d releases: %s %r" % (
                   step, beside(plain), err[-1500:]))
        before = check_release_file.folder_state(plain)


def usb_sticks(publisher, expect):
    # A USB stick: exFAT, through exfat-fuse, which cannot exchange two
    # folders; released there twice. FAT through fusefat, whose renames
    # lose a folder's files: refused before the build, with the cause.
    with file_systems.stick(publisher.work / "exfat-stick", "exfat") as mounted:
        on_stick = publisher.release_file("exfat.toml", mounted / "Release", publisher.packages_a)
        for attempt in (1, 2):
            status, out, err = publisher.release(on_stick)
            expect(status == 0 and release_whole(mounted / "Release") and beside(mounted / "Release") == [],
                   "released to an exFAT stick, %d: %s %r" % (attempt, beside(mounted / "Release"), err[-1500:]))
    with file_systems.stick(publisher.work / "fat-stick", "vfat") as mounted:
        publisher.log.unlink(missing_ok=True)
        status, out, err = publisher.release(publisher.release_file("fat.toml", mounted / "Release",
                                                                    publisher.packages_a))
        said = " ".join(err.split())
        expect(status == 1 and "loses a folder's files when the folder is renamed (fusefat does)" in said and
               not publisher.builds() and
               sorted(path.name for path in mounted.iterdir()) == [".Release.release-lock"],
               "a FAT stick through fusefat is refused before the build, with the cause: %r, left %s" % (
                   said[-800:], sorted(path.name for path in mounted.iterdir())))


def an_overlay_folder(publisher, expect):
    # An output folder that came in a lower layer of overlayfs, as one
    # in a container's image: it cannot be renamed, only copied aside.
    lower, merged = publisher.work / "lower", publisher.work / "merged"
    lower.mkdir()
    layered_file = publisher.release_file("layered.toml", lower / "shipped", publisher.packages_a)
    status, out, err = publisher.release(layered_file)
    expect(status == 0, "a release in the folder that becomes the lower layer: %r" % err[-1500:])
    for folder in (merged, publisher.work / "upper", publisher.work / "overlay-work"):
        folder.mkdir()
    signing_lab.must(signing_lab.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,"
                                      "workdir=%s" % (lower, publisher.work / "upper",
                                                      publisher.work / "overlay-work"), merged]),
                     "mount an overlay")
    try:
        layered_file = publisher.release_file("layered.toml", merged / "shipped", publisher.packages_b)
        for attempt in (1, 2):
            status, out, err = publisher.release(layered_file)
            expect(status == 0 and release_whole(merged / "shipped") and
                   packages_of(merged / "shipped" / "Vek2demo.exe")["S2"] == b"B" and
                   beside(merged / "shipped") == [],
                   "released over a folder of overlayfs's lower layer, %d: %s %r" % (
                       attempt, beside(merged / "shipped"), err[-1500:]))
    finally:
        signing_lab.run(["umount", "-l", merged])


def a_wrong_pin(publisher, expect):
    # A wrong PIN: answered before the build, tried once.
    publisher.log.unlink(missing_ok=True)
    status, out, err = publisher.release(publisher.release_file("pin.toml", "out-pin", publisher.packages_a),
                                         **{PIN_VARIABLE: "not the PIN"})
    tries = [call for call in publisher.calls() if "-passin" in call[3] or "-readpass" in call[3]]
    expect(status == 1 and "the token refused the PIN" in err and len(tries) == 1 and
           not publisher.builds(),
           "a wrong PIN is answered before the build, tried once: %d %r, %d tries" % (status, err[-500:],
                                                                                      len(tries)))


def a_windows_share(publisher, expect):
    # A Windows share (Samba, through smbnetfs), which cannot exchange two
    # folders, tells no size, and refuses to move a folder while a file in
    # it is open: released there twice; with a file of the earlier release
    # open in another program, refused naming that, the earlier release
    # whole; then released again.
    with file_systems.samba_share(publisher.work / "samba") as share:
        output = share / "Release"
        path = publisher.release_file("share.toml", output, publisher.packages_a)
        for attempt in (1, 2):
            status, out, err = publisher.release(path)
            expect(status == 0 and release_whole(output) and beside(output) == [],
                   "released to a Windows share, %d: %s %r" % (attempt, beside(output), err[-1500:]))
        before = check_release_file.folder_state(output)
        with open(output / "Vek2demo.exe", "rb"):
            status, out, err = publisher.release(path)
        said = " ".join(err.split())
        expect(status == 1 and "a network share refuses to move a folder while a file in it is open" in said and
               check_release_file.folder_state(output) == before and beside(output) == [],
               "a release while a file of the earlier one is open is refused, the earlier whole: %s %r" % (
                   beside(output), said[-1500:]))
        status, out, err = publisher.release(path)
        expect(status == 0 and release_whole(output) and beside(output) == [],
               "released to the share once the file is closed: %s %r" % (beside(output), err[-1500:]))
    # A share too full for the release, whose file system tells no size:
    # found before the build, by writing as much as the release needs.
    backing = publisher.work / "full-samba"
    (backing / "shared").mkdir(parents=True)
    big = publisher.packages("packages-big", b"B")
    (publisher.title / big / "S1.PKG").write_bytes(b"B" * (3 << 20))
    with file_systems.tmpfs(backing / "shared", "8m"), file_systems.samba_share(backing) as share:
        publisher.log.unlink(missing_ok=True)
        status, out, err = publisher.release(publisher.release_file("full-share.toml", share / "Release", big))
        said = " ".join(err.split())
        expect(status == 1 and "judged by writing as much as it needs" in said and "no space left" in said and
               not publisher.builds() and sorted(path.name for path in (backing / "shared").iterdir()) == [
                   ".Release.release-lock"],
               "a share too full for the release is found before the build, by writing: %r, left %s" % (
                   said[-1500:], sorted(path.name for path in (backing / "shared").iterdir())))


def sources_as_publishers_hold_them(publisher, expect):
    # A clone of another user, which git refuses: named in git's words
    # with the mend, never as no clone, and allow_uncommitted not offered.
    # A clone made with core.autocrlf=true: its release.py runs as it is.
    others = publisher.work / "another user clone"
    signing_lab.must(signing_lab.run(["cp", "-a", publisher.checkout, others]), "copy the clone")
    signing_lab.must(signing_lab.run(["chown", "-R", "nobody", others]), "give the copy to another user")
    path = publisher.release_file("sources.toml", "out-sources", publisher.packages_a)
    publisher.log.unlink(missing_ok=True)
    done = subprocess.run(["/usr/bin/python3", others / "publishing" / "release.py", path],
                          env=dict(publisher.env, TMPDIR=str(publisher.temporary)), capture_output=True, text=True)
    said = " ".join(done.stderr.split())
    expect(done.returncode == 1 and "git refuses the clone at %s, which another user owns" % others in said and
           "detected dubious ownership" in said and "safe.directory" in said and "allow_uncommitted" not in said
           and "not a git clone" not in said and not publisher.builds(),
           "a clone of another user is named as git names it, with the mend: %r" % said[-1500:])
    # The mend for where HOME is not set, as in CI, as the message gives it.
    mend = dict(GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="safe.directory", GIT_CONFIG_VALUE_0=str(others))
    expect("export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='%s'" % others in said,
           "the mend for where HOME is not set is given: %r" % said[-1500:])
    environment = {name: value for name, value in publisher.env.items() if name != "HOME"}
    done = subprocess.run(["/usr/bin/python3", others / "publishing" / "release.py", path],
                          env=dict(environment, TMPDIR=str(publisher.temporary), **mend), capture_output=True,
                          text=True)
    expect(done.returncode == 0 and release_whole(publisher.title / "out-sources"),
           "a clone of another user marked safe as the message says, HOME not set, releases: %r" % (
               done.stderr[-1500:]))
    crlf = publisher.work / "crlf clone"
    signing_lab.must(signing_lab.run(["git", "clone", "-q", "-c", "core.autocrlf=true", publisher.checkout, crlf]),
                     "clone with CRLF")
    done = subprocess.run([crlf / "publishing" / "release.py", path],
                          env=dict(publisher.env, TMPDIR=str(publisher.temporary)), capture_output=True, text=True)
    expect(done.returncode == 0 and release_whole(publisher.title / "out-sources"),
           "released from a clone made with core.autocrlf=true: %r" % done.stderr[-1500:])


def a_pin_file_saved_by_notepad(publisher, expect):
    # A PIN file saved with a byte-order mark and Windows' line end: the
    # token gets the PIN the publisher meant. One of two lines is refused
    # before any login, telling what the file holds and not the PIN.
    notepad = signing_lab.private_file(publisher.work / "notepad.pin", "")
    notepad.write_bytes(b"\xef\xbb\xbf" + PIN.encode() + b"\r\n")
    path = publisher.release_file("notepad-pin.toml", "out-notepad-pin", publisher.packages_a, pin_env=None,
                                  pin_file=str(notepad))
    status, out, err = publisher.release(path)
    expect(status == 0 and release_whole(publisher.title / "out-notepad-pin"),
           "released with a PIN file saved by Notepad: %r" % err[-1500:])
    # Notepad's "Unicode" (UTF-16, little and big endian): the PIN meant.
    for encoding in ("utf-16-le", "utf-16-be"):
        notepad.write_bytes(("\ufeff" + PIN + "\r\n").encode(encoding))
        status, out, err = publisher.release(path)
        expect(status == 0 and release_whole(publisher.title / "out-notepad-pin"),
               "released with a PIN file saved by Notepad as %s: %r" % (encoding, err[-1500:]))
    # Refused before any login, telling what the file holds and not the PIN:
    # two lines, and a letter saved as ANSI (Windows-1252), which a token
    # would take as a wrong PIN, spending one of its few tries.
    for label, content, said in (
            ("two lines", PIN.encode() + b"\r\n" + PIN.encode() + b"\r\n",
             "holds 2 lines, where a secret is one line"),
            ("saved as ANSI", ("é" + PIN + "\r\n").encode("cp1252"),
             "is not UTF-8 text (byte 1 is not UTF-8, as in a file saved as ANSI): save it as UTF-8")):
        notepad.write_bytes(content)
        publisher.log.unlink(missing_ok=True)
        status, out, err = publisher.release(path)
        tries = [call for call in publisher.calls() if "-passin" in call[3] or "-readpass" in call[3]]
        expect(status == 1 and said in " ".join(err.split()) and not tries and PIN not in err,
               "a PIN file of %s is refused before any login: %d tries %r" % (label, len(tries), err[-1500:]))
    # A PIN's variable ending in CR LF, as a secret pasted into CI may: the
    # PIN meant, as a file's CR LF is.
    path = publisher.release_file("crlf-pin.toml", "out-crlf-pin", publisher.packages_a)
    status, out, err = publisher.release(path, **{PIN_VARIABLE: PIN + "\r\n"})
    expect(status == 0 and release_whole(publisher.title / "out-crlf-pin"),
           "released with a PIN's variable ending in CR LF: %r" % err[-1500:])


def holding(script, *arguments):
    """Another program holding the token, once it says it does."""
    holder = subprocess.Popen([sys.executable, "-c", script] + [str(argument) for argument in arguments],
                              stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    return holder


def told(process, words):
    """What |process| says on stderr up to the line that holds |words| (or
    to its end): the test waits on what the release says, not on a time."""
    said = ""
    while process.poll() is None or said == "":
        line = process.stderr.readline()
        said += line
        if words in line or not line:
            break
    return said


def let_go_once_told(release, holder, words):
    """Ends |holder| once |release| has said |words|, and returns what the
    release said: up to those words, and its stderr to its end."""
    waited = told(release, words)
    holder.kill()
    holder.wait()
    out, err = release.communicate()
    return waited + err


def a_token_that_waits(publisher, expect):
    # A token another program holds (its files locked, as SoftHSM2's
    # library locks them), then a token that serves one session at a time,
    # held by another program while the release checks the key and while
    # it signs, and past the wait; a turn another release holds past the
    # wait: each waited for, said so, gone on with once the other lets go,
    # or named as the token's within the bound. A slow token (3 s a
    # signature, a server given 2 s) is never blamed on the server.
    files = sorted(path for path in (publisher.token.folder / "tokens").rglob("*") if path.is_file())
    path = publisher.release_file("waits.toml", "out-waits", publisher.packages_a, token_wait=3)
    holder = holding(HOLD_FILES, *files)
    publisher.log.unlink(missing_ok=True)
    started = time.monotonic()
    status, out, err = publisher.release(path)
    took = time.monotonic() - started
    holder.kill()
    holder.wait()
    said = " ".join(err.split())
    expect(status == 1 and "did not answer within 3 s" in said and "another program holds it" in said and
           "the timestamp server " not in said and "Engine" not in said and took < 30 and not publisher.builds(),
           "a token held by another program past the wait is named as busy, within the bound (%.1f s): %r" % (
               took, said[-1500:]))
    path = publisher.release_file("waits.toml", "out-waits", publisher.packages_a, token_wait=120)
    holder = holding(HOLD_FILES, *files)
    release = publisher.start(path)
    said = let_go_once_told(release, holder, "has not answered for 5 s")
    expect(release.returncode == 0 and "has not answered for 5 s" in said and
           release_whole(publisher.title / "out-waits"),
           "a token held a while is waited for, said so, and gone on with once let go: %r" % said[-1500:])

    # A token that serves one session at a time (as many USB tokens do),
    # whose session another program holds: while the key is checked...
    module, session_lock = signing_lab.one_session_module(publisher.work / "one-session")
    one_session = dict(pkcs11_module=str(module))
    path = publisher.release_file("one-session.toml", "out-one-session", publisher.packages_a, token_wait=120,
                                  **one_session)
    holder = holding(HOLD_SESSION, session_lock)
    release = publisher.start(path)
    said = let_go_once_told(release, holder, "is busy while its key was checked")
    expect(release.returncode == 0 and "another program holds the one session it serves at a time" in said and
           release_whole(publisher.title / "out-one-session"),
           "a one-session token held while the key is checked is waited for, said so, and gone on with once let "
           "go: %d %r" % (release.returncode, said[-1500:]))
    # ... past the wait: named as busy, not as a certificate or key missing.
    path = publisher.release_file("one-session.toml", "out-one-session", publisher.packages_a, token_wait=3,
                                  **one_session)
    holder = holding(HOLD_SESSION, session_lock)
    publisher.log.unlink(missing_ok=True)
    status, out, err = publisher.release(path)
    holder.kill()
    holder.wait()
    said = " ".join(err.split())
    expect(status == 1 and "did not answer within 3 s while its key was checked (the token's, not a timestamp "
           "server's): its session is held by another program (CKR_SESSION_COUNT)" in said and
           "no certificate" not in said and not publisher.builds(),
           "a one-session token held past the wait is named as busy, before the build: %r" % said[-1500:])
    # ... and while it signs, caught between the key's check and the
    # signature by a wrapper of cmake that waits at the build.
    signal_file, go = publisher.work / "build-reached", publisher.work / "build-may-go"
    waits, _ = signing_lab.recording_shims(publisher.work / "build-waits", ["cmake"], shim=BUILD_WAITS,
                                           path=publisher.env["PATH"], signal=signal_file, go=go)
    path = publisher.release_file("one-session.toml", "out-one-session", publisher.packages_a, token_wait=120,
                                  **one_session)
    release = publisher.start(path, PATH="%s:%s" % (waits, publisher.env["PATH"]))
    while not signal_file.exists() and release.poll() is None:
        time.sleep(0.05)
    holder = holding(HOLD_SESSION, session_lock)
    go.touch()
    said = let_go_once_told(release, holder, "is busy at the signature")
    expect(release.returncode == 0 and "is busy at the signature" in said and
           release_whole(publisher.title / "out-one-session"),
           "a one-session token held while the release signs is waited for, said so, and gone on with once let "
           "go: %d %r" % (release.returncode, said[-1500:]))

    # The turn at the token held by another release past the wait.
    options = signing_options.Options(**dict(publisher.sections["signing"], token_wait=3))
    saved = dict(os.environ)
    os.environ.update(publisher.token.env)
    try:
        with pkcs11_token.Token(options).turn():
            path = publisher.release_file("waits.toml", "out-waits", publisher.packages_a, token_wait=3)
            status, out, err = publisher.release(path)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    said = " ".join(err.split())
    expect(status == 1 and "waiting for the token" in said and "still in use by another release or signing on "
           "this machine after 3 s" in said,
           "a turn held past the wait is named: %r" % said[-1500:])

    slow, _ = signing_lab.recording_shims(publisher.work / "slow-token", ["osslsigncode"], shim=SLOW_SIGNATURE,
                                          path=publisher.env["PATH"])
    path = publisher.release_file("waits.toml", "out-waits", publisher.packages_a, timestamp_timeout=2)
    status, out, err = publisher.release(path, PATH="%s:%s" % (slow, publisher.env["PATH"]))
    answered = re.search(r"answered in ([0-9.]+) s", out)
    expect(status == 0 and answered and float(answered.group(1)) < 2,
           "a slow token is not the server's time: %s %r" % (answered and answered.group(0), err[-1500:]))


# close(2) as a network file system may answer it for the release's lock
# (the descriptor a release holds it with, read and write): the descriptor
# is let go, and the call says EIO.
LOCK_CLOSE_FAILS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int close(int fd) {
  static int (*real_close)(int);
  char link[64], path[4096];
  if (!real_close)
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    if (strstr(path, ".release-lock") && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
      real_close(fd);
      errno = EIO;
      return -1;
    }
  }
  return real_close(fd);
}
"""
# cmake as a release calls it, that removes the release's temporary
# folder before it builds: another program clearing /tmp.
TEMPORARY_FOLDER_REMOVED = """#!/bin/sh
[ "$1" = --build ] && rm -rf "$(dirname "$2")"
exec {real} "$@"
"""


def what_comes_after_the_release(publisher, expect):
    # Once the release is in place, what fails after it is told as such:
    # released, then what failed, exit 3, never a traceback. Before it,
    # what the release leaves is told after its cause.
    path = publisher.release_file("after.toml", "out-after", publisher.packages_a)
    full = publisher.work / "full-stdout"
    with file_systems.tmpfs(full, "64k"):
        signing_lab.run(["dd", "if=/dev/zero", "of=%s" % (full / "fill"), "bs=4k"])
        with open(full / "report.txt", "w") as report:
            done = subprocess.run(["/usr/bin/python3", publisher.checkout / "publishing" / "release.py", path],
                                  env=dict(publisher.env, TMPDIR=str(publisher.temporary)), stdout=report,
                                  stderr=subprocess.PIPE, text=True)
    said = " ".join(done.stderr.split())
    expect(done.returncode == 3 and "released in %s; then its report and these lines could not be written to "
           "standard output: No space left on device" % (publisher.title / "out-after") in said and "Traceback" not in said and
           "Exception" not in said and release_whole(publisher.title / "out-after"),
           "a release whose report cannot be written out is released, and says so: %d %r" % (done.returncode,
                                                                                          said[-1500:]))
    folder = publisher.work / "lock-close-fails"
    folder.mkdir()
    (folder / "fails.c").write_text(LOCK_CLOSE_FAILS)
    signing_lab.must(signing_lab.run(["cc", "-shared", "-fPIC", "-o", folder / "fails.so", folder / "fails.c",
                                      "-ldl"]), "build the close that fails")
    status, out, err = publisher.release(path, LD_PRELOAD=str(folder / "fails.so"))
    said = " ".join(err.split())
    expect(status == 3 and "released in %s; then the [output] folder %s's lock (.out-after.release-lock) could not "
           "be closed: Input/output error" % (publisher.title / "out-after", publisher.title / "out-after") in said and
           "Traceback" not in said and release_whole(publisher.title / "out-after") and "Released:" in out,
           "a release whose lock's close fails is released, and says so: %d %r" % (status, said[-1500:]))
    removing, _ = signing_lab.recording_shims(publisher.work / "temporary-removed", ["cmake"],
                                              shim=TEMPORARY_FOLDER_REMOVED, path=publisher.building_path)
    before = check_release_file.folder_state(publisher.title / "out-after")
    status, out, err = publisher.release(path, PATH="%s:%s" % (removing, publisher.building_path))
    said = " ".join(err.split())
    expect(status == 1 and said.startswith("release.py: building failed") and "Traceback" not in said and
           "nothing was released" in said and check_release_file.folder_state(publisher.title / "out-after") ==
           before, "a temporary folder removed during the build is told as the build's failure: %d %r" % (
               status, said[-1500:]))


def killed_while_building(publisher, expect):
    # release.py alone killed while building; another started at once.
    killed_file = publisher.release_file("killed.toml", "out-killed", publisher.packages_a)
    # Built for real: the wrapper that takes an earlier build is not on its PATH.
    first = publisher.start(killed_file, PATH=publisher.building_path)
    deadline = time.monotonic() + 60
    below = []
    # Building: the build configured, and a child of the release running.
    while not (any(publisher.temporary.glob("release.*/build/build.ninja")) and below) and \
            time.monotonic() < deadline:
        time.sleep(0.02)
        below = processes.descendants(first.pid)
    first.send_signal(signal.SIGKILL)
    first.communicate()
    status, out, err = publisher.release(killed_file)
    expect(below and status == 0, "a release started at once after one killed while building succeeds "
           "(%d processes were below the killed one): %d %r" % (len(below), status, err[-1500:]))
    time.sleep(3)
    alive = [pid for pid in below if processes.alive(pid)]
    expect(not alive, "no process of the killed release is left: %s" % alive)
    left = [path.name for path in publisher.temporary.iterdir()]
    expect(not left, "the killed release's temporary folder was removed by the next: %s" % left)


def odd_names(publisher, expect):
    # Names that CMake or a shell would read otherwise (a list's ";",
    # "\\", "$", "#", a leading "-", a trailing blank), in the packages'
    # folder, the icon, the output folder and the release file's own
    # name: released twice, the program carrying those very files.
    for odd in ("-a;b", "back\\slash", "$HOME #1", "trail "):
        packages = publisher.packages("Paquets %s" % odd, odd.encode())
        icon = publisher.title / ("icon %s.ico" % odd)
        icon.write_bytes(check_release_options.icon((0x10, len(odd), 0x90, 0xFF)))
        odd_file = check_release_file.release_file(publisher.title / ("%s.toml" % odd), check_release_file.with_changes(
            publisher.sections, "title", packages=packages, icon=icon.name) | {"output": {"folder": "out %s" % odd}})
        for attempt in (1, 2):
            status, out, err = publisher.release(odd_file)
            shipped = publisher.title / ("out %s" % odd) / "Vek2demo.exe"
            carried = status == 0 and shipped.is_file() and packages_of(shipped) == {
                "S1": odd.encode() * 500, "S2": odd.encode()} and pe_image.first_icon_group(
                pefile.PE(str(shipped))) == pe_image.icon_file_images(icon)
            expect(carried and check_release_file.made_from(publisher.title / ("out %s" % odd)) == str(odd_file) and
                   "release file:      %s, SHA-256 " % odd_file.name in out,
                   "released with %r in every name, %d, carrying those packages and that icon: %d %r" % (
                       odd, attempt, status, err[-1500:]))
    # The folders the build lies in may not hold what CMake reads
    # otherwise: refused before anything runs, with the way out.
    odd_sources = publisher.work / "sources;x"
    shutil.copytree(publisher.checkout, odd_sources, ignore=shutil.ignore_patterns("build"))
    odd_temporary = publisher.work / "tmp\\x"
    odd_temporary.mkdir()
    # The resource compiler hands paths to a shell: a quote or a "$" too.
    quoted_sources = publisher.work / "publisher's sources"
    shutil.copytree(publisher.checkout, quoted_sources, ignore=shutil.ignore_patterns("build"))
    dollar_temporary = publisher.work / "tmp $x"
    dollar_temporary.mkdir()
    plain_file = publisher.release_file("plain-names.toml", "out-plain-names", publisher.packages_a)
    for what, command, extra_env, message in (
            ("the sources' folder", [odd_sources / "publishing" / "release.py", plain_file], {},
             "the sources' folder %s holds ';'" % odd_sources),
            ("the temporary folder", [publisher.checkout / "publishing" / "release.py", plain_file],
             {"TMPDIR": str(odd_temporary)}, "the temporary folder %s holds '\\\\'" % odd_temporary),
            ("the sources' folder with a quote", [quoted_sources / "publishing" / "release.py", plain_file], {},
             "the sources' folder %s holds \"'\"" % quoted_sources),
            ("the temporary folder with a dollar", [publisher.checkout / "publishing" / "release.py", plain_file],
             {"TMPDIR": str(dollar_temporary)}, "the temporary folder %s holds '$'" % dollar_temporary)):
        publisher.log.unlink(missing_ok=True)
        done = subprocess.run(["/usr/bin/python3"] + command, env=dict(dict(publisher.env, TMPDIR=str(
            publisher.temporary)), **extra_env), capture_output=True, text=True)
        said = " ".join(done.stderr.split())
        expect(done.returncode == 1 and message in said and not publisher.calls() and
               not (publisher.title / "out-plain-names").exists(),
               "%s with a name CMake reads otherwise is refused before anything runs: %d %r" % (
                   what, done.returncode, said[-800:]))


def saved_by_notepad(publisher, expect):
    # Saved as Notepad once saved UTF-8: a byte-order mark, CRLF.
    path = publisher.release_file("notepad.toml", "out-notepad", publisher.packages_a)
    path.write_bytes(b"\xef\xbb\xbf" + path.read_text().replace("\n", "\r\n").encode())
    status, out, err = publisher.release(path)
    expect(status == 0, "a release file with a byte-order mark and CRLF line ends: %r" % err[-1500:])
    # Through a symbolic link to the release file, twice: the second
    # replaces the first, which the report says was made from its target.
    link = publisher.work / "link.toml"
    link.symlink_to(path)
    for attempt in (1, 2):
        status, out, err = publisher.release(link)
        expect(status == 0 and check_release_file.made_from(publisher.title / "out-notepad") == str(path),
               "released through a symbolic link to the release file, %d: %r" % (attempt, err[-1500:]))


def every_child(publisher, expect):
    # Every child: no PIN variable, TMPDIR its release's own; the first
    # child of a release, the shell that asks for the record's facts, and
    # the token's tool among them.
    calls = publisher.calls()
    seen = [call for call in calls if call[2]]
    expect({call[0] for call in calls} >= {"sh", "pkcs11-tool", "openssl", "osslsigncode", "cmake"} and not seen,
           "no child sees the PIN's variable: %s (of %s)" % (seen[:3], sorted({call[0] for call in calls})))
    outside = [call[:2] for call in calls if not re.fullmatch(r".*/release\.[^/]+/tmp", call[1])]
    expect(not outside, "every child's TMPDIR is its release's own: %s" % outside[:3])


CASES = [
    Case("two releases started together", two_releases_started_together),
    Case("six titles from one token", six_titles_from_one_token),
    Case("an output folder on a file system of its own", an_output_folder_of_its_own),
    Case("a small temporary folder", a_small_temporary_folder),
    Case("where two folders cannot be exchanged", where_two_folders_cannot_be_exchanged),
    Case("USB sticks", usb_sticks),
    Case("an output folder of overlayfs's lower layer", an_overlay_folder),
    Case("a wrong PIN", a_wrong_pin),
    Case("a Windows share", a_windows_share),
    Case("sources as publishers hold them", sources_as_publishers_hold_them),
    Case("a PIN file saved by Notepad", a_pin_file_saved_by_notepad),
    Case("a token that waits", a_token_that_waits),
    Case("what comes after the release is in place", what_comes_after_the_release),
    Case("release.py alone killed while building", killed_while_building),
    Case("names CMake or a shell would read otherwise", odd_names),
    Case("a release file saved by Notepad", saved_by_notepad),
    # Last: what every child of every release above saw.
    Case("every child", every_child),
]


def main():
    work, checkout = check_release_file.fresh_copy(sys.argv[1:3])
    findings = Findings()
    title = work / "title"
    title.mkdir()
    (title / "title.ico").write_bytes(check_release_options.icon((0x70, 0x30, 0x20, 0xFF)))
    chain = signing_lab.make_chain(title / "pki", days=30)
    token = signing_lab.Token(work / "token", chain["leaf_key"], chain["leaf"], PIN)
    # The build of each set of inputs is made once (built_once.py), under
    # the wrappers that record each call.
    plain = dict(token.env, **{PIN_VARIABLE: PIN})
    env = built_once.environment(work / "built-once", plain)
    # Every child a release starts by its name: the shell that asks for
    # the record's facts, and the token's tool, too.
    watched = ("cmake", "openssl", "osslsigncode", "sh", "pkcs11-tool")
    shims, log = signing_lab.recording_shims(work / "shims", watched, SHIM,
                                             path=env["PATH"], pin=PIN_VARIABLE)
    env["PATH"] = "%s:%s" % (shims, env["PATH"])
    # The same wrappers recording into the same log, over the real cmake: a
    # release that builds for real.
    building, _ = signing_lab.recording_shims(work / "shims-building", watched, SHIM,
                                              path=plain["PATH"], pin=PIN_VARIABLE, log=log)

    with signing_lab.timestamp_server(work / "tsa") as tsa_url:
        shutil.copy(work / "tsa" / "tsa.pem", title / "pki" / "timestamps.pem")
        sections = signing_lab.token_sections(token, [tsa_url], PIN_VARIABLE, "4.0.0.0")
        publisher = Publisher(work, checkout, sections, env, log)
        publisher.token = token
        publisher.building_path = "%s:%s" % (building, plain["PATH"])
        publisher.packages_a = publisher.packages("packages-a", b"A")
        publisher.packages_b = publisher.packages("packages-b", b"B")
        run_cases(CASES, publisher, findings)
    return findings.report("releases side by side three ways, on full and read-only disks, with a wrong PIN, after "
                           "a kill and from Notepad's file end well or are named")


if __name__ == "__main__":
    sys.exit(main())
