#!/usr/bin/env python3
"""A release (publishing/release.py) stopped on its way, as a publisher's
Ctrl-C or a cancelled CI job stops it, in a fresh copy of the sources, with
a key on a token (SoftHSM2) whose PIN comes from the environment:

- Ctrl-C (SIGINT to release.py alone) while building, while a stalled
  timestamp server is waited for (from a thread of the release's own, no
  child), and while the token signs: the release ends within seconds with
  one line and no traceback, every process it started has ended, nothing
  is left in the temporary folder, and the output folder is as it was;
- SIGKILL of release.py and of every process it started, while a stalled
  server is waited for: no clean-up runs, and still no file anywhere holds
  the PIN (the temporary folder, the build's folder, the output folder, the
  publisher's folder).

    check_release_interrupts.py SOURCE_DIR WORK_DIR
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import check_release_file
import check_release_options
import signing_lab
from findings import Findings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import processes  # noqa: E402

PIN = r"71%2\\q\n9 $x"
# How long a stopped release may take to end, its children included.
ENDS_WITHIN = 15
# Wraps osslsigncode: records each call, and, where SLOW_SIGNING is set,
# takes 60 s before a signature, as a token that waits for its button, so
# that one can be stopped in the middle.
SLOW_SHIM = """#!/bin/sh
printf '%s\\n' "$*" >>"{log}"
if [ "$1" = sign ] && [ -n "$SLOW_SIGNING" ]; then sleep 60; fi
exec {real} "$@"
"""


def files_holding(folders, secret):
    return [path for folder in folders if folder.exists() for path in folder.rglob("*")
            if path.is_file() and not path.is_symlink() and secret.encode() in path.read_bytes()]


def main():
    work, checkout = check_release_file.fresh_copy(sys.argv[1:3])
    findings = Findings()
    expect = findings.expect
    title = work / "title"
    (title / "packages").mkdir(parents=True)
    (title / "packages" / "S1.PKG").write_bytes(b"the title's first package " * 100)
    (title / "packages" / "S2.PKG").write_bytes(b"the title's second package")
    (title / "title.ico").write_bytes(check_release_options.icon((0x20, 0x80, 0x40, 0xFF)))
    chain = signing_lab.make_chain(title / "pki", days=30)
    token = signing_lab.Token(work / "token", chain["leaf_key"], chain["leaf"], PIN)
    shims, calls = signing_lab.recording_shims(work / "shims", ("osslsigncode",), SLOW_SHIM)
    temporary = work / "tmp"
    temporary.mkdir()
    env = dict(token.env, PATH="%s:%s" % (shims, os.environ["PATH"]), TITLE_PIN=PIN, TMPDIR=str(temporary))
    shipped = title / "shipped"

    # The stalled server answers the check before the build, then stalls.
    with signing_lab.timestamp_server(work / "tsa") as tsa_url, \
            signing_lab.timestamp_server(work / "tsa", stalls_signing=work / "held") as stalled_url:
        shutil.copy(work / "tsa" / "tsa.pem", title / "pki" / "timestamps.pem")
        sections = {
            "title": {"packages": "packages", "icon": "title.ico", "output_name": "Vek2demo",
                      "version": "2.0.0.0", "company_name": "Ulk Games", "copyright": "Copyright 2026 Ulk Games"},
            "signing": {"pkcs11_module": signing_lab.SOFTHSM_MODULE, "key": token.uri("private"),
                        "cert_file": "pki/leaf.pem", "chain_file": "pki/intermediate.pem", "pin_env": "TITLE_PIN",
                        "timestamps": [stalled_url, tsa_url], "timestamp_timeout": 60,
                        "ca_file": "pki/root.pem", "tsa_ca_file": "pki/timestamps.pem"},
            "output": {"folder": "shipped"},
        }
        answering = check_release_file.with_changes(sections, "signing", timestamps=[tsa_url])
        release_file = check_release_file.release_file(title / "Vek2demo.toml", answering)
        command = [sys.executable, str(checkout / "publishing" / "release.py"), str(release_file)]
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        expect(done.returncode == 0 and check_release_file.folder_state(shipped),
               "a first release is made: %s" % done.stderr[-2000:])
        before = check_release_file.folder_state(shipped)

        def started(what, extra_env=(), settings=sections):
            check_release_file.release_file(release_file, settings)
            calls.unlink(missing_ok=True)
            (work / "held").unlink(missing_ok=True)
            process = subprocess.Popen(command, env=dict(env, **dict(extra_env)), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, start_new_session=True)
            return process

        def wait_for(process, what, condition, seconds=300):
            deadline = time.monotonic() + seconds
            while not condition():
                if process.poll() is not None or time.monotonic() > deadline:
                    return False
                time.sleep(0.05)
            return True

        def called(text):
            return lambda: calls.exists() and text in calls.read_text()

        def children(process, seen):
            """Whether |process| has children now, kept in |seen|."""
            def running():
                seen[:] = processes.descendants(process.pid)
                return bool(seen)
            return running

        # (what, the environment, the release file, the moment, whether a
        # child of the release runs then).
        moments = [
            ("while building", (), sections, lambda: any(temporary.glob("release.*/build/build.ninja")), True),
            ("while a stalled timestamp server is waited for", (), sections, (work / "held").exists, False),
            ("while the token signs", (("SLOW_SIGNING", "1"),), answering, called("sign "), True),
        ]
        for what, extra_env, settings, moment, child in moments:
            process = started(what, extra_env, settings)
            below = []
            reached = wait_for(process, what, lambda: moment() and (not child or children(process, below)()))
            expect(reached, "%s: the release got there (it ended with %s)" % (what, process.poll()))
            if not reached:
                process.kill()
                process.communicate()
                continue
            stopped_at = time.monotonic()
            process.send_signal(signal.SIGINT)
            try:
                out, err = process.communicate(timeout=ENDS_WITHIN)
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
                expect(False, "%s: the release did not end within %d s of Ctrl-C" % (what, ENDS_WITHIN))
            took = time.monotonic() - stopped_at
            lines = err.strip().splitlines()
            expect(process.returncode == 130 and len(lines) == 1 and lines[0].startswith("release.py: stopped") and
                   "Traceback" not in err,
                   "%s: Ctrl-C ends it with one line, exit 130: %d %r" % (what, process.returncode, err[-1500:]))
            alive = [pid for pid in below if processes.alive(pid)]
            expect(not alive and (below or not child), "%s: every process it started has ended (%d started, alive: "
                   "%s)" % (what, len(below), alive))
            left = list(temporary.iterdir())
            expect(not left, "%s: nothing left in the temporary folder: %s" % (what, left))
            expect(check_release_file.folder_state(shipped) == before, "%s: the output folder is as it was" % what)
            print("%s: ended %.1f s after Ctrl-C, %d processes ended with it" % (what, took, len(below)))

        # SIGKILL of everything: no clean-up runs at all.
        process = started("killed")
        if wait_for(process, "killed", (work / "held").exists):
            everything = [process.pid] + processes.descendants(process.pid)
            for pid in everything:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.communicate()
            holding = files_holding([temporary, checkout / "build", title], PIN)
            expect(not holding, "killed with every process it started: no file holds the PIN: %s" % holding)
            expect(check_release_file.folder_state(shipped) == before, "killed: the output folder is as it was")
        else:
            expect(False, "the release to kill got to its timestamp server (it ended with %s)" % process.poll())
        for pid in signing_lab.processes_with(str(shims)):
            os.kill(pid, signal.SIGKILL)

    return findings.report("a release stopped while building, while a stalled server is waited for and while the "
                           "token signs ends whole; killed, it leaves no PIN anywhere")


if __name__ == "__main__":
    sys.exit(main())
