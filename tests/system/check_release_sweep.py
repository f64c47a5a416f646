#!/usr/bin/env python3
"""A release (publishing/release.py) stopped at each step of its way, with
SIGINT (Ctrl-C), SIGTERM (a cancelled CI job) and SIGKILL (no clean-up at
all), in a fresh copy of the sources, with a key on a token whose PIN comes
from the environment and an earlier release in the output folder. A step is
each call that writes, renames or removes a file or folder, or starts a
child, before it and once the child runs (release_stopped_at.py counts
them on a run that is not stopped). After each stop an oracle checks:

- the output folder holds the earlier release whole or the new one whole
  (the program and its report, the report naming that program's SHA-256),
  never a mix, a part, or nothing;
- the last line is true of it: "nothing was released" only while the
  earlier release is in place, "Released:" only with the new one; no
  traceback, and no other end;
- no file holds the PIN, in the temporary folder, the build's, the
  publisher's folder;
- no process of the release is left a few seconds later;
- a release that ended itself (stopped, or released) left the temporary
  folder empty and nothing beside the output folder but its lock;
- after a kill, which runs no clean-up, the next release, not stopped,
  succeeds, and leaves the temporary folder empty and nothing beside the
  output folder but its lock.

Each lane then makes one more release, not stopped, after all its stops.

The first release builds for real, and so does each release stopped while
CMake runs; every other release takes its build, the same options'
program and cache, from that first one (built_once.py), and runs each of
its own steps as it would: a stop lands on the same steps, at a third of
the cost.

Then the same on a file system that cannot exchange two folders (a
preloaded library answers renameat2 as exFAT, FAT or a network share
does), from the step that puts the new release in place on, where the
two ways part.

Four lanes run side by side, each with a title folder (the same title), a
temporary folder and a token of its own. SoftHSM2, the stand-in token,
rewrites its token file in place at a login, so a kill in the middle of
one can leave it unreadable (CKR_TOKEN_NOT_RECOGNIZED), which a token or
HSM of a vendor's does not do: each lane's token is put back as it was
before each stop, and the summary says how often a stop had broken it.

    check_release_sweep.py SOURCE_DIR WORK_DIR
"""

import concurrent.futures
import os
import pathlib
import shutil
import sys
import time

import built_once
import check_release_file
import check_release_options
import signing_lab
from findings import Findings

PIN = r"5%1\\s\n9 $z"
SIGNALS = ("SIGINT", "SIGTERM", "SIGKILL")
LANES = 4
# How long the processes of a stopped release may take to end.
ENDS_WITHIN = 10


class Lane:
    """A title folder, a temporary folder, an output folder and a token of
    their own (a serial number of its own: releases of other lanes do not
    wait for it). Its releases use a copy of |token|, put back after each
    stop."""

    def __init__(self, work, number, sections, env, token):
        self.token = work / ("token-%d" % number)
        self.pristine = token.folder / "tokens"
        token_env = token.copy(self.token)
        self.broken = 0
        self.title = work / ("title-%d" % number)
        (self.title / "packages").mkdir(parents=True)
        # The same title in each lane: one build serves them all.
        (self.title / "packages" / "S1.PKG").write_bytes(b"the title's first package " * 200)
        (self.title / "packages" / "S2.PKG").write_bytes(b"the title's second package")
        (self.title / "title.ico").write_bytes(check_release_options.icon((0x40, 0x20, 0x80, 0xFF)))
        shutil.copytree(work / "pki", self.title / "pki")
        self.temporary = work / ("tmp-%d" % number)
        self.temporary.mkdir()
        self.release_file = check_release_file.release_file(self.title / "Vek2demo.toml", sections)
        self.shipped = self.title / "shipped"
        self.env = dict(env, TMPDIR=str(self.temporary), **token_env)
        self.built_once_env = built_once.environment(work / "built-once", self.env)

    def restore_token(self):
        """Puts the lane's token back as it was, counting it when a stop had
        left SoftHSM2's token file unreadable."""
        if not list((self.token / "tokens").glob("*/token.object")):
            self.broken += 1
        shutil.rmtree(self.token / "tokens")
        shutil.copytree(self.pristine, self.token / "tokens")

    def run(self, checkout, step, signal_name, build=False):
        """A release stopped at |step|: it takes its build from one made
        before with the same options, or makes it and keeps it for the
        next; with |build|, it builds for real."""
        return check_release_file.stopped_at(checkout, step, signal_name, self.release_file,
                                             self.env if build else self.built_once_env)

    def leftovers(self):
        """What a release left that it should not have: in the temporary
        folder, and beside the output folder (its lock aside)."""
        return [path.name for path in self.temporary.iterdir()] + [
            path.name for path in self.title.iterdir() if path.name.startswith(".shipped") and
            path.name != ".shipped.release-lock"]


def judge(lane, checkout, step, what, signal_name, expect):
    """Stops a release of |lane| at |step| with |signal_name|, and checks
    what it left."""
    label = "%s at step %d (%s)" % (signal_name, step, what)
    before = check_release_file.release_state(lane.shipped)
    # A stop while CMake runs stops a real build.
    done = lane.run(checkout, step, signal_name, build=what.startswith("running cmake"))
    state = check_release_file.release_state(lane.shipped)
    lines = done.stderr.strip().splitlines()
    if state[0] == "nothing":
        # Where two folders cannot be exchanged, killed between putting the
        # earlier release aside and the new one in place.
        aside = list(lane.title.glob(".shipped.release-*-replaced"))
        expect(done.returncode == -9 and len(aside) == 1 and
               check_release_file.release_state(aside[0]) == before,
               "%s: no output folder only with the earlier release whole beside it: %s" % (
                   label, [path.name for path in lane.title.iterdir()]))
    else:
        expect(state[0] == "whole", "%s: the output folder is a release whole: %s" % (label, state))
    expect(state == before or done.returncode in (0, -9), "%s: only a release that got through changes the output "
           "folder (exit %d)" % (label, done.returncode))
    if done.returncode == 130:
        expect(lines and lines[-1].startswith("release.py: stopped; nothing was released") and state == before,
               "%s: 'nothing was released' only with the earlier release in place: %r" % (label, lines[-1:]))
    elif done.returncode == 0:
        expect("Released: %s" % (lane.shipped / "Vek2demo.exe") in done.stdout and state != before,
               "%s: 'Released' only with the new release in place: %r" % (label, done.stdout[-300:]))
    else:
        expect(done.returncode == -9, "%s: ends stopped (130), released (0) or killed, not %d: %r" % (
            label, done.returncode, done.stderr[-1500:]))
    expect("Traceback" not in done.stderr, "%s: no traceback: %s" % (label, done.stderr[-1500:]))
    # Every process of the lane's release has the lane's temporary folder
    # in its TMPDIR: the build, which gets no other variable of the
    # release's, too.
    held = "TMPDIR=%s" % lane.temporary
    deadline = time.monotonic() + ENDS_WITHIN
    while signing_lab.processes_with(held, "environ") and time.monotonic() < deadline:
        time.sleep(0.1)
    left = signing_lab.processes_with(held, "environ")
    expect(not left, "%s: no process of the release is left after %d s: %s" % (label, ENDS_WITHIN, [
        pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()[:100] for pid in left if os.path.exists("/proc/%d" % pid)]))
    holding = [path for folder in (lane.temporary, lane.title, checkout / "build") if folder.exists()
               for path in folder.rglob("*") if path.is_file() and PIN.encode() in path.read_bytes()]
    expect(not holding, "%s: no file holds the PIN: %s" % (label, holding))
    lane.restore_token()
    if done.returncode != -9:
        # A release that ended itself, stopped or released, cleared up after
        # itself: it leaves nothing for the next release to finish or undo.
        expect(not lane.leftovers(), "%s: a release that ended itself leaves nothing behind: %s" % (
            label, lane.leftovers()))
        return
    # The next release, not stopped, clears what the killed one left and
    # succeeds.
    after = lane.run(checkout, 0, "SIGINT")
    made = check_release_file.release_state(lane.shipped)[0]
    expect(after.returncode == 0 and made == "whole" and not lane.leftovers(),
           "%s: the next release succeeds and leaves nothing behind: exit %d, %s, left %s: %s" % (
               label, after.returncode, made, lane.leftovers(), after.stderr[-1500:]))


def main():
    work, checkout = check_release_file.fresh_copy(sys.argv[1:3])
    findings = Findings()
    expect = findings.expect
    chain = signing_lab.make_chain(work / "pki", days=30)
    with signing_lab.timestamp_server(work / "tsa") as tsa_url:
        shutil.copy(work / "tsa" / "tsa.pem", work / "pki" / "timestamps.pem")
        lanes = []
        for number in range(LANES):
            token = signing_lab.Token(work / ("pristine-token-%d" % number), chain["leaf_key"], chain["leaf"], PIN)
            sections = dict(signing_lab.token_sections(token, [tsa_url], "TITLE_PIN", "3.0.0.0"),
                            output={"folder": "shipped"})
            env = dict(token.env, TITLE_PIN=PIN)
            lanes.append(Lane(work, number, sections, env, token))
        # The steps of a release that is not stopped; an earlier release
        # is then in each output folder.
        steps = []
        for lane in lanes:
            # The second replaces the first, as every release in the sweep does.
            for _ in range(2):
                done = lane.run(checkout, 0, "SIGINT")
                expect(done.returncode == 0 and check_release_file.release_state(lane.shipped)[0] == "whole",
                       "a release that is not stopped is made: %s" % done.stderr[-2000:])
            steps = check_release_file.steps_of(done)
        expect(len(steps) > 20 and any(line.startswith("rename ") for line in steps) and
               any(line.startswith("running cmake") for line in steps),
               "the release's steps were counted, its renames and children among them: %s" % steps)
        if findings.failures:
            return findings.report("")
        cases = [(step, steps[step - 1], signal_name) for step in range(1, len(steps) + 1) for signal_name in SIGNALS]
        started = time.monotonic()

        def lane_work(lane, share):
            for step, what, signal_name in share:
                judge(lane, checkout, step, what, signal_name, expect)

        def sweep(cases):
            with concurrent.futures.ThreadPoolExecutor(LANES) as pool:
                for future in [pool.submit(lane_work, lane, cases[number::LANES])
                               for number, lane in enumerate(lanes)]:
                    future.result()
        sweep(cases)

        # Then on a file system that cannot exchange two folders (a
        # preloaded library answers as exFAT, FAT or a share does): the
        # steps from the one that puts the new release in place on, where
        # the two ways part, each stopped with each signal.
        refusing = signing_lab.no_exchange(work / "no-exchange")
        for lane in lanes:
            lane.env = dict(lane.env, **refusing)
            lane.built_once_env = dict(lane.built_once_env, **refusing)
        done = lanes[0].run(checkout, 0, "SIGINT")
        other_way = check_release_file.steps_of(done)
        placed = max(number for number, what in enumerate(other_way) if what.startswith("chmod "))
        expect(done.returncode == 0 and any(what == "rename %s" % lanes[0].shipped for what in other_way[placed:]),
               "a release where two folders cannot be exchanged puts the earlier one aside: %s" % other_way[placed:])
        if findings.failures:
            return findings.report("")
        other_cases = [(step, other_way[step - 1], signal_name) for step in range(placed + 1, len(other_way) + 1)
                       for signal_name in SIGNALS]
        sweep(other_cases)
        for lane in lanes:
            done = lane.run(checkout, 0, "SIGINT")
            expect(done.returncode == 0 and check_release_file.release_state(lane.shipped)[0] == "whole" and
                   not lane.leftovers(), "after all its stops, a lane's next release is made and leaves nothing "
                   "behind: %s %r" % (lane.leftovers(), done.stderr[-1500:]))
    return findings.report("a release stopped at each of its %d steps with %s (%d stops), and where two folders "
                           "cannot be exchanged at each of its %d steps from the one that puts it in place (%d "
                           "stops), in %.0f s: the output folder always one release whole, the last line true of it, "
                           "no PIN on disk, no process left, nothing left by a release that ended itself, the next "
                           "release made after a kill and after all stops; SoftHSM2's token file was left unreadable "
                           "by %d stops" % (
                               len(steps), ", ".join(SIGNALS), len(cases), len(other_way) - placed,
                               len(other_cases), time.monotonic() - started, sum(lane.broken for lane in lanes)))


if __name__ == "__main__":
    sys.exit(main())
