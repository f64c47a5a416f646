#!/usr/bin/python3
"""Runs publishing/release.py as its command line does, and stops it at one
step of its way with a signal sent to itself, as a publisher's Ctrl-C, a
cancelled CI job or the OOM killer would stop it there:

    release_stopped_at.py SCRIPTS_DIR STEP SIGNAL RELEASE_FILE

A step is each call that writes, renames or removes a file or folder, or
starts a child (before it, and once it runs), counted in the order the
release makes them; a call made inside another counted one (the files
shutil.rmtree removes, say) is part of it, but for a child that runs. STEP 0 stops nowhere: the run
then prints, after the release's own output, the number of steps it made
and what each was, on stderr, one a line, after the line "steps:".
"""

import functools
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, sys.argv[1])
import output_folder  # noqa: E402
import processes  # noqa: E402
import release  # noqa: E402

STOP_AT = int(sys.argv[2])
SIGNAL = signal.Signals[sys.argv[3]]
steps = []
inside = threading.local()


def step(what):
    steps.append(what)
    if len(steps) == STOP_AT:
        os.kill(os.getpid(), SIGNAL)


def counted(owner, name, describe, after=False):
    """Makes each call of |owner|.|name| a step, before it (or, with
    |after|, once it returned: then also inside another step)."""
    real = getattr(owner, name)

    @functools.wraps(real)
    def call(*args, **kwargs):
        if getattr(inside, "depth", 0) and not after:
            return real(*args, **kwargs)
        depth = getattr(inside, "depth", 0)
        inside.depth = depth + 1
        try:
            if not after:
                step(describe(*args))
            result = real(*args, **kwargs)
        finally:
            inside.depth = depth
        if after:
            step(describe(*args))
        return result
    setattr(owner, name, call)


def first(*args):
    return str(args[0]) if args else ""


for owner, name in ((os, "mkdir"), (os, "rename"), (os, "replace"), (os, "unlink"), (os, "rmdir"), (os, "pwrite"),
                    (os, "ftruncate"), (os, "chmod"), (shutil, "copyfile"), (shutil, "rmtree"),
                    (tempfile, "mkdtemp"), (tempfile, "mkstemp"), (output_folder, "rename")):
    counted(owner, name, lambda *args, name=name: "%s %s" % (name, first(*args)))
counted(pathlib.Path, "write_text", lambda path, *rest: "write_text %s" % path)
counted(processes, "run", lambda command, *rest, **options: "start %s" % command[0])
counted(subprocess, "Popen", lambda *args, **options: "running %s" % " ".join(map(str, args[0][8:10])), after=True)

status = release.main(sys.argv[4:])
if STOP_AT == 0:
    print("steps:\n" + "\n".join(steps), file=sys.stderr)
sys.exit(status)
