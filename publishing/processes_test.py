"""processes.py at its edges: how a child and all below it are ended (asked
first, given time to clear up, then ended for good; one that ignores the
request ended all the same, one that obeys at once not waited for; none
left when end() returns, even under load, or when the tool itself is
killed outright); SIGTERM and SIGHUP stop a tool as Ctrl-C does; a
secret's variable reaches no child.
"""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import processes

TOOLS = pathlib.Path(__file__).resolve().parent


def scratch(test):
    return pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="processes-test.")))


def started(script, folder):
    """A shell running |script| in |folder|, and the time it was started."""
    process = subprocess.Popen(["sh", "-c", script], cwd=folder, stderr=subprocess.DEVNULL)
    # The shell's traps are set before it is asked anything.
    time.sleep(0.3)
    return process


def ended_within(test, seconds, call):
    """Runs |call| in a thread; fails the test when it takes more than
    |seconds| (a hang)."""
    thread = threading.Thread(target=call, daemon=True)
    began = time.monotonic()
    thread.start()
    thread.join(seconds)
    test.assertFalse(thread.is_alive(), "still not done after %d s" % seconds)
    return time.monotonic() - began


class Ending(unittest.TestCase):
    def test_a_child_that_clears_up_is_given_the_time(self):
        folder = scratch(self)
        # A child and a grandchild, each taking 0.5 s to clear up on SIGTERM.
        process = started("trap 'sleep 0.5; echo done > child; exit 0' TERM; "
                          "sh -c \"trap 'sleep 0.5; echo done > grandchild; exit 0' TERM; "
                          "while :; do sleep 0.05; done\" & while :; do sleep 0.05; done", folder)
        ended_within(self, 10, lambda: processes.end(process))
        self.assertEqual(sorted(path.name for path in folder.iterdir()), ["child", "grandchild"])

    def test_a_child_that_ignores_the_request_is_ended_for_good(self):
        folder = scratch(self)
        process = started("trap '' TERM; sleep 60 & wait; sleep 60", folder)
        below = processes.descendants(process.pid)
        took = ended_within(self, 10, lambda: processes.end(process, grace=1))
        self.assertGreaterEqual(took, 0.9, "the grace is given before SIGKILL")
        self.assertEqual(process.returncode, -signal.SIGKILL)
        self.assertFalse([pid for pid in below if processes.alive(pid)])

    def test_every_process_ended_is_gone_when_end_returns_under_load(self):
        # Busy processes on every core delay the kernel's end of a killed
        # one; end() returns only once each it signalled is gone.
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2 * os.cpu_count())]
        try:
            for attempt in range(6):
                with self.subTest(attempt=attempt):
                    process = started("trap '' TERM; sleep 60 & sleep 60 & wait; sleep 60", scratch(self))
                    below = processes.descendants(process.pid)
                    ended_within(self, 20, lambda: processes.end(process, grace=0.2))
                    self.assertFalse([pid for pid in below if processes.alive(pid)])
        finally:
            for loop in busy:
                loop.kill()
                loop.wait()

    def test_a_child_that_obeys_at_once_is_not_waited_for(self):
        process = started("sleep 60", scratch(self))
        took = ended_within(self, 10, lambda: processes.end(process, grace=5))
        self.assertLess(took, 2)

    def test_sigterm_and_sighup_stop_a_tool_as_ctrl_c_does(self):
        tool = textwrap.dedent("""
            import sys, time
            sys.path.insert(0, %r)
            import processes
            processes.stop_on_signals()
            try:
                print("ready", flush=True)
                time.sleep(30)
            except processes.Interrupted as stop:
                print("cleared up after", stop, flush=True)
                sys.exit(130)
            """ % str(TOOLS))
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                process = subprocess.Popen([sys.executable, "-c", tool], stdout=subprocess.PIPE, text=True)
                self.assertEqual(process.stdout.readline().strip(), "ready")
                process.send_signal(number)
                out, _ = process.communicate(timeout=10)
                self.assertEqual((process.returncode, out.strip()), (130, "cleared up after " + number.name))

    def test_a_child_left_behind_ends_with_a_tool_killed_outright(self):
        # The tool is killed with SIGKILL while its child's child runs in
        # a session of its own: neither outlives it.
        folder = scratch(self)
        tool = "import sys; sys.path.insert(0, %r); import processes; processes.run(%r)" % (
            str(TOOLS), ["sh", "-c", "setsid sleep 61 & sleep 62"])
        process = subprocess.Popen([sys.executable, "-c", tool], cwd=folder)
        deadline = time.monotonic() + 10
        while len(processes.descendants(process.pid)) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        below = processes.descendants(process.pid)
        self.assertGreaterEqual(len(below), 4, "supervisor, shell and both sleeps")
        process.kill()
        process.wait()
        deadline = time.monotonic() + 10
        while any(processes.alive(pid) for pid in below) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse([pid for pid in below if processes.alive(pid)])

    def test_what_a_child_started_and_left_running_ends_with_it(self):
        # The child ends well, leaving a process of its own running in a
        # session of its own: run() returns only once that is ended too.
        folder = scratch(self)
        status, out, _ = processes.run(["sh", "-c", "setsid sleep 63 & echo $!"], cwd=folder)
        left = int(out.split()[-1])
        self.assertEqual(status, 0)
        deadline = time.monotonic() + 10
        while processes.alive(left) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(processes.alive(left), "the process the child left, %d, still runs" % left)

    def test_a_withheld_variable_reaches_no_child(self):
        os.environ["PUBLISHER_UNITS_PIN"] = "1234"
        self.addCleanup(os.environ.pop, "PUBLISHER_UNITS_PIN")
        self.assertEqual(processes.run(["sh", "-c", "echo ${PUBLISHER_UNITS_PIN-unset}"])[1], "1234\n")
        processes.withhold("PUBLISHER_UNITS_PIN")
        self.addCleanup(processes.WITHHELD.discard, "PUBLISHER_UNITS_PIN")
        self.assertEqual(processes.run(["sh", "-c", "echo ${PUBLISHER_UNITS_PIN-unset}"])[1], "unset\n")


if __name__ == "__main__":
    unittest.main()
