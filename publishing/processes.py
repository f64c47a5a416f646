"""The processes a publisher's tool starts, and how they end.

Every child runs under a small supervisor: this file, run as a program
(`processes.py --supervise`). The supervisor

- stays in the tool's process group, so that a kill of that group (a
  closed terminal, a cancelled CI job) reaches it and all below it;
- ends with the tool, even when the tool is killed with SIGKILL and runs
  no clean-up: Linux tells it that its parent died (PR_SET_PDEATHSIG), and
  it then ends the command and every process below it;
- adopts what the command leaves behind (PR_SET_CHILD_SUBREAPER), so that
  a process that left its parent, its group or its session is still found
  below it, and ended.

Each process is first asked to end (SIGTERM) and given time to clear up
after itself, then ended for good (SIGKILL). It is signalled through a
pidfd opened while it was known to be below the process being ended,
never by a number that may have been reaped and given to another. The
environment variables that hold a secret (withhold()) are taken out of
every child's environment. Linux only: it reads /proc.
"""

import ctypes
import os
import select
import signal
import sys
import time

# prctl(2) options.
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# The variables no child gets to see.
WITHHELD = set()
# What stops a tool, and asks the supervisor to end what it runs: the
# parent's death, Ctrl-C in a terminal, the tool, a closed terminal. The one
# list: the tools hold these off where a stop must wait (a folder being
# made, a release being put in place).
STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class Interrupted(Exception):
    """The publisher, or the system, asked the tool to stop."""


def stop_on_signals():
    """From now on SIGTERM and SIGHUP stop the tool as Ctrl-C does, with
    Interrupted."""
    def stop(number, frame):
        raise Interrupted(signal.Signals(number).name)
    # Ctrl-C (SIGINT) is Python's KeyboardInterrupt already.
    for number in STOPS:
        if number != signal.SIGINT:
            signal.signal(number, stop)


def withhold(name):
    """Keeps the environment variable |name|, which holds a secret, out of
    every child's environment from now on."""
    WITHHELD.add(name)


def child_environment(env=None):
    """|env| (or this process's environment) without the withheld variables."""
    return {name: value for name, value in (os.environ if env is None else env).items() if name not in WITHHELD}


def run(command, cwd=None, timeout=None, pass_fds=(), env=None):
    """Runs |command| under a supervisor and returns (exit status, what it
    printed, what it said on stderr), the status None when |timeout|
    seconds ran out first (it is then ended). Stopped by Ctrl-C or a
    signal, it ends the command and every process below it before it lets
    the stop go on."""
    # Here, not at the top: the supervisor, which runs this module for each
    # child, starts its command without it, and starts sooner.
    import subprocess
    supervisor = [sys.executable, "-I", "-S", os.path.realpath(__file__), "--supervise", str(os.getpid()),
                  ",".join(str(fd) for fd in pass_fds), "--"]
    # A stop waits until the supervisor is known, so that it is ended too.
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        process = subprocess.Popen(supervisor + [str(part) for part in command], cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                                   pass_fds=pass_fds, env=child_environment(env))
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(process)
        out, err = process.communicate()
        return None, out, err
    except BaseException:
        end(process)
        raise
    return process.returncode, out, err


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name: [state,
    parent, ...]."""
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()


def parents():
    """{pid: parent pid} of every process."""
    found = {}
    # The supervisor runs this module for each child: os alone, not
    # pathlib, keeps its start short.
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                found[int(name)] = int(stat_fields(int(name))[1])
            except (OSError, IndexError, ValueError):
                continue
    return found


def descendants(pid):
    """Every process below |pid|: also those that left its process group
    or its session."""
    children = {}
    for child, parent in parents().items():
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    """Whether |pid| is a process that has not ended (a zombie has)."""
    try:
        return stat_fields(pid)[0] != "Z"
    except (OSError, IndexError):
        return False


def pidfds_below(pid, itself):
    """Pidfds of every process below |pid| (and of |pid| itself, with
    |itself|), each opened while the process was still below it: a number
    reaped meanwhile and given to another process is never among them."""
    opened = {}
    for number in ([pid] if itself else []) + descendants(pid):
        try:
            opened[number] = os.pidfd_open(number)
        except OSError:
            continue
    # Opened first, then looked at again: a process the pidfd names is still
    # the one found below |pid| only if it is still found there.
    still = set(descendants(pid)) | ({pid} if itself else set())
    for number in [number for number in opened if number not in still]:
        os.close(opened.pop(number))
    return opened


def running(pidfd):
    """Whether the process of |pidfd| has not ended."""
    return not select.select([pidfd], [], [], 0)[0]


# How long end() waits for the processes it killed to be gone.
KILLED_WITHIN = 10


def end(process, grace=5):
    """Ends |process| (a subprocess.Popen, or a Child) and every process below it:
    asked first (SIGTERM), given |grace| seconds in all to clear up after
    themselves, then for good (SIGKILL); returns once each is gone (or
    KILLED_WITHIN seconds later, for one the kernel cannot end)."""
    everyone = pidfds_below(process.pid, itself=True)

    def signal_all(number):
        for pidfd in everyone.values():
            try:
                signal.pidfd_send_signal(pidfd, number)
            except (ProcessLookupError, PermissionError):
                pass

    try:
        signal_all(signal.SIGTERM)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        # The others may still be clearing up.
        while time.monotonic() < deadline and any(running(pidfd) for number, pidfd in everyone.items()
                                                  if number != process.pid):
            time.sleep(0.05)
        # And any started meanwhile, for good, looked for by |process|'s
        # number only while it is not reaped: until then it is still its own.
        if process.returncode is None:
            for number, pidfd in pidfds_below(process.pid, itself=False).items():
                if number in everyone:
                    os.close(pidfd)
                else:
                    everyone[number] = pidfd
        signal_all(signal.SIGKILL)
        process.wait()
        # A killed process is gone only once the kernel has ended it: until
        # then it may still write. Each is waited for, within a bound.
        gone_by = time.monotonic() + KILLED_WITHIN
        for pidfd in everyone.values():
            left = gone_by - time.monotonic()
            if left > 0:
                select.select([pidfd], [], [], left)
    finally:
        for pidfd in everyone.values():
            os.close(pidfd)


class Child:
    """A child of the supervisor, the command or one it adopted, as far as
    end() needs one: its exit status as subprocess gives it (minus the
    signal's number for one a signal ended; 0 for one reaped elsewhere)."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self, block=False):
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
                if pid == self.pid:
                    self.returncode = os.waitstatus_to_exitcode(status)
            except ChildProcessError:
                self.returncode = 0
        return self.returncode

    def wait(self):
        return self.poll(block=True)


class Stop(Exception):
    """The supervisor is asked to end what it runs."""


def supervise(parent, fds, command):
    """The supervisor: runs |command| and returns its exit status (128 and a
    signal's number for a command that a signal ended); ends it, and all
    below it, when |parent| dies or the supervisor is asked to stop."""
    libc = ctypes.CDLL(None, use_errno=True)

    def stop(number, frame):
        # Asked once is enough: the ending is not itself interrupted.
        for number in STOPS:
            signal.signal(number, signal.SIG_IGN)
        raise Stop()

    for number in STOPS:
        signal.signal(number, stop)
    # Started while the tool held its stops off: taken again here.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
    child = None
    status = 128 + signal.SIGTERM
    try:
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            # The tool died before the supervisor could be told of it.
            return status
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        try:
            # SIGPIPE and SIGXFSZ as a program expects them, not as Python
            # set them; the descriptors in |fds| are inherited.
            child = Child(os.posix_spawnp(command[0], command, os.environ,
                                          setsigdef=(signal.SIGPIPE, signal.SIGXFSZ)))
        except OSError as error:
            print("processes.py: cannot run %s: %s" % (command[0], error.strerror), file=sys.stderr)
            return 127
        status = child.wait()
        status = 128 - status if status < 0 else status
    except Stop:
        if child is not None and child.poll() is None:
            end(child)
    # What the command left running, adopted: ended too.
    while True:
        try:
            for number in [number for number, parent_number in parents().items() if parent_number == os.getpid()]:
                end(Child(number))
            break
        except Stop:
            continue
    return status


if __name__ == "__main__" and sys.argv[1:2] == ["--supervise"]:
    separator = sys.argv.index("--")
    sys.exit(supervise(int(sys.argv[2]), [int(fd) for fd in sys.argv[3].split(",") if fd],
                       sys.argv[separator + 1:]))
