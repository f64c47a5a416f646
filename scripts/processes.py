"""The processes a publisher's tool starts: each in a process group of its
own, bounded where asked, and ended whole, every process below it too,
when the tool is stopped (Ctrl-C, a signal) or the bound runs out, so that
nothing it started runs on after it, and each is first given time to clear
up after itself. Linux only: it reads /proc."""

import os
import pathlib
import signal
import subprocess
import time


class Interrupted(Exception):
    """The publisher, or the system, asked the tool to stop."""


def stop_on_signals():
    """From now on SIGTERM and SIGHUP stop the tool as Ctrl-C does, with
    Interrupted."""
    def stop(number, frame):
        raise Interrupted(signal.Signals(number).name)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)


def run(command, cwd=None, timeout=None, pass_fds=(), env=None):
    """Runs |command| in a process group of its own and returns
    (exit status, what it printed, what it said on stderr), the status None
    when |timeout| seconds ran out first (it is then ended). Stopped by
    Ctrl-C or a signal, it ends the whole group and every process below
    the command before it lets the stop go on."""
    process = subprocess.Popen([str(part) for part in command], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                               start_new_session=True, pass_fds=pass_fds, env=env)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(process)
        out, err = process.communicate()
        return None, out, err
    except BaseException:
        end(process)
        raise
    return process.returncode, out, err


def descendants(pid):
    """Every process below |pid|: also those that left its process group,
    as `timeout` does for the command it bounds."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    """Whether |pid| is a process that has not ended (a zombie has)."""
    try:
        return pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end(process, grace=5):
    """Ends |process|, every process of its group and every process below
    it: asked first (SIGTERM), given |grace| seconds in all to clear up
    after themselves, then for good (SIGKILL)."""
    everyone = [process.pid] + descendants(process.pid)

    def signal_all(number):
        for pid in everyone:
            try:
                os.kill(pid, number)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            os.killpg(process.pid, number)
        except (ProcessLookupError, PermissionError):
            pass

    signal_all(signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.05)
    # The others may still be clearing up.
    while time.monotonic() < deadline and any(alive(pid) for pid in everyone[1:]):
        time.sleep(0.05)
    signal_all(signal.SIGKILL)
    process.wait()
