#!/usr/bin/env python3
"""The publisher's tools' own rules, each at its edge, without a build:

- how a child and all below it are ended: asked first, given time to clear
  up, then ended for good; a child that ignores the request is ended all
  the same, one that obeys at once is not waited for; SIGTERM and SIGHUP
  stop a tool as Ctrl-C does;
- a secret's variable reaches no child;
- a signed copy written whole or not at all, and never over the program
  it was made from, however the two are named;
- which output folder a release may replace, and a change to it while a
  release runs seen even when the size stays;
- a PIN or password file that others may read refused before a build;
- a release file saved with a byte-order mark; paths printed without "..";
- the output folder's lock: a second release named by the first's process
  number, what a dead release left beside it removed and nothing else.

    check_publisher_units.py
"""

import json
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

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "publishing"
sys.path.insert(0, str(TOOLS))  # the publisher's tools
import build_record  # noqa: E402
import output_folder  # noqa: E402
import processes  # noqa: E402
import release  # noqa: E402
import signing  # noqa: E402


def scratch(test):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="publisher-units."))
    test.addCleanup(subprocess.run, ["rm", "-rf", str(folder)])
    return folder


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

    def test_a_withheld_variable_reaches_no_child(self):
        os.environ["PUBLISHER_UNITS_PIN"] = "1234"
        self.addCleanup(os.environ.pop, "PUBLISHER_UNITS_PIN")
        self.assertEqual(processes.run(["sh", "-c", "echo ${PUBLISHER_UNITS_PIN-unset}"])[1], "1234\n")
        processes.withhold("PUBLISHER_UNITS_PIN")
        self.addCleanup(processes.WITHHELD.discard, "PUBLISHER_UNITS_PIN")
        self.assertEqual(processes.run(["sh", "-c", "echo ${PUBLISHER_UNITS_PIN-unset}"])[1], "unset\n")


class SignedCopy(unittest.TestCase):
    def test_a_copy_that_fails_leaves_nothing_beside_the_target(self):
        folder = scratch(self)
        (folder / "out").mkdir()
        # A folder where the signed copy should be: copying it fails.
        (folder / "signed.exe").mkdir()
        with self.assertRaises(signing.SigningError):
            signing.write_whole(folder / "signed.exe", folder / "out" / "copy.exe", lambda line: None)
        self.assertEqual(list((folder / "out").iterdir()), [])

    def test_the_copy_is_never_written_over_the_program(self):
        folder = scratch(self)
        program = folder / "build" / "program.exe"
        program.parent.mkdir()
        program.write_bytes(b"MZ")
        (folder / "link").symlink_to(folder / "build")
        names = [("the same path", program), ("through ..", folder / "build" / ".." / "build" / "program.exe"),
                 ("through a link to its folder", folder / "link" / "program.exe")]
        for label, out in names:
            with self.subTest(label):
                with self.assertRaisesRegex(signing.SigningError, "another file than"):
                    signing.check_program(signing.Options(), program, out)
        self.assertEqual(program.read_bytes(), b"MZ")


class Output(unittest.TestCase):
    def release_folder(self, names):
        folder = scratch(self) / "shipped"
        folder.mkdir()
        for name in names:
            (folder / name).write_text(output_folder.RELEASE_FILE_LABEL + ": /x/Title.toml\n")
        return folder

    def test_only_a_program_and_its_report_are_replaced(self):
        rows = [
            ("empty", [], None),
            ("a program and its report", ["T.exe", "T.release.txt"], None),
            ("a program alone", ["T.exe"], "holds what no release made"),
            ("and a third file", ["T.exe", "T.release.txt", "notes.txt"], "holds what no release made"),
            ("and a second program", ["T.exe", "T.release.txt", "U.exe"], "holds what no release made"),
            ("the report of another program", ["T.exe", "U.release.txt"], "holds what no release made"),
            ("a program, its report and its diagnostic build", ["T.exe", "T-diagnostic.exe", "T.release.txt"], None),
            ("another program's diagnostic build", ["T.exe", "U-diagnostic.exe", "T.release.txt"],
             "holds what no release made"),
            ("a diagnostic build and a report", ["T-diagnostic.exe", "T-diagnostic.release.txt"],
             "holds what no release made"),
        ]
        for label, names, refusal in rows:
            with self.subTest(label):
                folder = self.release_folder(names)
                said = output_folder.problem(folder, "/x/Title.toml", [], pathlib.Path("/nowhere"),
                                             pathlib.Path("/nowhere/build"))
                self.assertEqual(said is None, refusal is None, said)
                if refusal:
                    self.assertIn(refusal, said)

    def test_a_change_of_the_same_size_is_seen(self):
        folder = self.release_folder(["T.exe", "T.release.txt"])
        before = output_folder.listing(folder)
        time.sleep(0.01)
        (folder / "T.exe").write_text(output_folder.RELEASE_FILE_LABEL + ": /y/Title.toml\n")
        self.assertNotEqual(output_folder.listing(folder), before)

    def test_a_second_release_is_named_by_the_first(self):
        folder = scratch(self) / "shipped"
        first = output_folder.Claim(folder)
        self.addCleanup(first.close)
        with self.assertRaisesRegex(output_folder.Busy, r"another release \(process %d\)" % os.getpid()):
            output_folder.Claim(folder)

    def test_a_folder_whose_parent_may_not_be_written_is_refused_with_the_way_out(self):
        parent = scratch(self) / "locked"
        parent.mkdir()
        parent.chmod(0o555)
        claim = "import sys; sys.path.insert(0, %r); import output_folder; output_folder.Claim(%r)" % (
            str(TOOLS), str(parent / "shipped"))
        # Root may write anywhere: the power to is dropped for the claim.
        done = subprocess.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search", sys.executable, "-c",
                               claim], capture_output=True, text=True)
        self.assertIn("a release writes its lock and the new release beside the output folder, in %s: name a "
                      "folder whose parent you may write" % parent, done.stderr)

    def test_a_name_the_release_cannot_extend_within_the_limit_is_refused(self):
        parent = scratch(self)
        for length, refused in ((220, False), (221, True)):
            with self.subTest(length=length):
                folder = parent / ("n" * length)
                said = output_folder.problem(folder, parent / "title.toml", [], TOOLS, TOOLS / "build")
                self.assertEqual(said is not None, refused, said)
                if refused:
                    self.assertIn("its name is 221 bytes, and a release names folders beside it with up to 35 bytes "
                                  "more, past the 255 its file system allows: name it with at most 220 bytes", said)

    def test_the_release_file_an_output_folder_was_made_from_is_read_from_its_lock(self):
        parent = scratch(self)
        this = parent / "title.toml"
        # Any byte but "/" and NUL may be in a path, a line end too.
        odd = pathlib.Path(os.fsdecode(bytes(parent) + b"/odd\n\xff.toml"))
        for recorded, report_names, refused in ((this, None, None), (odd, None, None),
                                                (parent / "other.toml", None, "other.toml"),
                                                (None, this, None),
                                                (None, None, "no release file it names")):
            given = odd if recorded == odd else this
            with self.subTest(recorded=recorded, report_names=report_names):
                folder = parent / ("shipped-%d" % len(list(parent.iterdir())))
                folder.mkdir()
                (folder / "Vek2demo.exe").write_bytes(b"MZ")
                (folder / "Vek2demo.release.txt").write_text(
                    "release file:      %s\n" % report_names if report_names else "release file:      title.toml\n")
                if recorded:
                    claim = output_folder.Claim(folder)
                    claim.remember(recorded)
                    claim.close()
                    # A later release's record keeps it until it puts a release in place.
                    claim = output_folder.Claim(folder)
                    claim.make_beside()
                    claim.close()
                said = output_folder.problem(folder, given, [], TOOLS, TOOLS / "build")
                if refused:
                    self.assertIn("holds a release made from", said)
                    self.assertIn(refused, said)
                else:
                    self.assertIsNone(said)

    def test_the_lock_is_kept_where_a_file_may_not_be_cut(self):
        # FAT through FUSE refuses ftruncate(2) (EPERM): the record is
        # written over, never cut, and read back without what it overwrote.
        folder = scratch(self) / "shipped"

        def refused(*args):
            raise PermissionError(1, "Operation not permitted")
        real, os.ftruncate = os.ftruncate, refused
        self.addCleanup(setattr, os, "ftruncate", real)
        claim = output_folder.Claim(folder)
        self.addCleanup(claim.close)
        first, second = claim.make_beside(), claim.make_beside("-probe")
        claim.remove(first)
        self.assertEqual(claim.record(), [str(os.getpid()), second.name])
        claim.remove(second)
        self.assertEqual(claim.record(), [str(os.getpid())])

    def test_what_a_dead_release_left_beside_it_goes_and_nothing_else(self):
        parent = scratch(self)
        folder = parent / "shipped"
        lock = parent / ".shipped.release-lock"
        left = [".shipped.release-4242-0a1b2c3d", ".shipped.release-4242-0a1b2c3d-probe"]
        kept = [".shipped.old", ".shipped.release-mine", "elsewhere"]
        for name in left + kept:
            (parent / name).mkdir()
        # The record of a release killed outright, and a name of the
        # publisher's written in by hand.
        lock.write_text("4242\n" + "".join(name + "\n" for name in left + kept))
        claim = output_folder.Claim(folder)
        claim.close()
        self.assertEqual(sorted(path.name for path in parent.iterdir()), sorted(kept + [lock.name]))


class BuildRecord(unittest.TestCase):
    def test_a_record_names_its_commit_by_its_full_name_alone(self):
        # The name goes to git as an argument: an option in its place must
        # never reach git.
        record = {"format": build_record.FORMAT, "uncommitted": [], "toolchain": {}, "title": {}, "files": {}}
        for commit, taken in (("a" * 40, True), ("a" * 39, False), ("a" * 41, False), ("b" * 64, True),
                              ("A" * 40, False), ("--output=/tmp/x", False), ("HEAD", False), (None, True)):
            with self.subTest(commit=commit):
                data = json.dumps(dict(record, commit=commit)).encode()
                if taken:
                    self.assertEqual(build_record.parsed(data)["commit"], commit)
                else:
                    with self.assertRaisesRegex(build_record.RecordError, "which is no commit's name"):
                        build_record.parsed(data)


class ReleaseFile(unittest.TestCase):
    def sections(self, folder):
        (folder / "token.so").write_text("")
        return textwrap.dedent("""\
            [title]
            packages = "packages"
            icon = "title.ico"
            output_name = "Vek2demo"
            version = "1.0.0.0"
            company_name = "Ulk"
            copyright = "Ulk"

            [signing]
            pkcs11_module = "token.so"
            key = "pkcs11:token=t;object=k;type=private"
            cert_file = "cert.pem"
            timestamps = ["http://127.0.0.1:9"]
            """)

    def test_saved_with_a_byte_order_mark_or_line_ends_of_windows(self):
        folder = scratch(self)
        text = self.sections(folder)
        for label, data in (("a byte-order mark", b"\xef\xbb\xbf" + text.encode()),
                            ("CRLF", text.replace("\n", "\r\n").encode()),
                            ("both", b"\xef\xbb\xbf" + text.replace("\n", "\r\n").encode())):
            with self.subTest(label):
                (folder / "Title.toml").write_bytes(data)
                self.assertEqual(release.read_release_file(folder / "Title.toml")["title"]["output_name"],
                                 "Vek2demo")

    def test_a_byte_that_is_not_utf8_is_named_where_it_is_in_the_file(self):
        folder = scratch(self)
        for label, data in (("without a mark", b'[title]\ncompany_name = "Ulk Gam\xe9s"\n'),
                            ("after a mark", b'\xef\xbb\xbf[title]\ncompany_name = "Ulk Gam\xe9s"\n')):
            with self.subTest(label):
                (folder / "Title.toml").write_bytes(data)
                with self.assertRaisesRegex(release.ReleaseError, r"byte %d\)" % data.index(b"\xe9")):
                    release.read_release_file(folder / "Title.toml")

    def test_paths_are_read_without_dot_dot(self):
        folder = scratch(self)
        (folder / "sub").mkdir()
        (folder / "Title.toml").write_text(self.sections(folder) + '\n[output]\nfolder = "sub/../shipped"\n')
        settings = release.read_release_file(folder / "Title.toml")
        self.assertEqual(settings["output"]["folder"], str(folder.resolve() / "shipped"))

    def test_a_secret_file_others_may_read_is_refused_before_a_build(self):
        folder = scratch(self)
        for name in ("pin_file", "password_file"):
            for mode, refused in ((0o600, False), (0o640, True), (0o604, True)):
                with self.subTest(name=name, mode=oct(mode)):
                    secret = folder / ("secret-%o" % mode)
                    secret.write_text("1234")
                    secret.chmod(mode)
                    said = release.secret_problems({name: str(secret)})
                    self.assertEqual(bool(said), refused, said)
                    if refused:
                        self.assertIn("may be read by others (mode %o)" % mode, said[0])


if __name__ == "__main__":
    unittest.main()
