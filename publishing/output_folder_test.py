"""output_folder.py at its edges: which output folder a release may
replace (and a change to it while a release runs seen even when the size
stays); the lock (a second release named by the first's process number, a
folder whose parent may not be written refused with the way out, the
record written over where a file may not be cut, the release file read
from it); what a dead release left beside it removed, and nothing else.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

import output_folder
import release_report

TOOLS = pathlib.Path(__file__).resolve().parent


def scratch(test):
    return pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="output-folder-test.")))


class Output(unittest.TestCase):
    def release_folder(self, names):
        folder = scratch(self) / "shipped"
        folder.mkdir()
        for name in names:
            (folder / name).write_text(release_report.RELEASE_FILE_LABEL + ": /x/Title.toml\n")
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
        (folder / "T.exe").write_text(release_report.RELEASE_FILE_LABEL + ": /y/Title.toml\n")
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

    def test_what_a_dead_release_left_is_found_in_any_case(self):
        # A stick's or a share's file system may give a name back in another
        # case than it was written.
        parent = scratch(self)
        (parent / ".SHIPPED.release-4242-0a1b2c3d").mkdir()
        (parent / ".shipped.release-lock").write_text("4242\n.SHIPPED.release-4242-0a1b2c3d\n")
        output_folder.Claim(parent / "shipped").close()
        self.assertEqual(sorted(path.name for path in parent.iterdir()), [".shipped.release-lock"])

    def test_an_earlier_release_put_aside_is_put_back_first(self):
        # (what the output folder holds, whether the new release's folder is
        # still beside it, what the output folder must hold once claimed).
        cases = [
            ("no output folder, the new one not yet in place", None, True, "earlier"),
            ("the output folder part emptied, the new one not in place", ["Vek2demo.exe"], True, "earlier"),
            ("the new release in place", "new", False, "new"),
        ]
        for label, holds, new_beside, expected in cases:
            with self.subTest(label):
                parent = scratch(self)
                folder = parent / "shipped"
                aside, fresh = ".shipped.release-4242-0a1b2c3d-replaced", ".shipped.release-4242-1a1b2c3d"
                (parent / aside).mkdir()
                (parent / aside / "Vek2demo.exe").write_text("earlier")
                (parent / aside / "Vek2demo.release.txt").write_text("earlier")
                if holds == "new":
                    folder.mkdir()
                    (folder / "Vek2demo.exe").write_text("new")
                elif holds:
                    folder.mkdir()
                    (folder / holds[0]).write_text("earlier")
                if new_beside:
                    (parent / fresh).mkdir()
                    (parent / fresh / "Vek2demo.exe").write_text("new")
                (parent / ".shipped.release-lock").write_text("4242\n%s\n%s\n" % (fresh, aside))
                output_folder.Claim(folder).close()
                self.assertEqual((folder / "Vek2demo.exe").read_text(), expected)
                self.assertEqual(sorted(path.name for path in parent.iterdir()), [".shipped.release-lock",
                                                                                   "shipped"])

    def test_a_mount_point_is_refused_with_the_way_out(self):
        said = output_folder.problem(pathlib.Path("/proc"), "/x/Title.toml", [], TOOLS, TOOLS / "build")
        self.assertIn("[output] folder /proc is a mount point", said)
        self.assertIn("name a folder inside it (/proc/release)", said)

    def test_a_bind_mount_on_the_same_disk_is_a_mount_point_too(self):
        # A container's volume: a folder of the same disk mounted on another,
        # which os.path.ismount() does not see.
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        volume, inside = scratch(self) / "volume", scratch(self) / "container-volume"
        volume.mkdir()
        inside.mkdir()
        subprocess.run(["mount", "--bind", str(volume), str(inside)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(inside)])
        self.assertFalse(os.path.ismount(inside))
        said = output_folder.problem(inside, "/x/Title.toml", [], TOOLS, TOOLS / "build")
        self.assertIn("[output] folder %s is a mount point" % inside, said)
        self.assertIn("name a folder inside it (%s/release)" % inside, said)
        self.assertIsNone(output_folder.problem(inside / "release", "/x/Title.toml", [], TOOLS, TOOLS / "build"))

    def test_a_folder_above_the_output_folder_is_never_made(self):
        # A stick or share not mounted: its place is an empty folder, and
        # what would be made below it lands on the disk beneath.
        place = scratch(self) / "stick"
        place.mkdir()
        cases = [("the output folder missing", place / "Release", None),
                 ("a folder above it missing, just above", place / "Game" / "Release", place / "Game"),
                 ("two folders above it missing", place / "Game" / "1.0" / "Release", place / "Game")]
        for label, folder, missing in cases:
            with self.subTest(label):
                said = output_folder.problem(folder, "/x/Title.toml", [], TOOLS, TOOLS / "build")
                if missing is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn("the folder %s above it is not there (a stick or a share not mounted?)" % missing,
                                  said)
                self.assertEqual(list(place.iterdir()), [])

    def test_what_the_path_alone_says_comes_before_a_missing_folder_above(self):
        # A build folder not made yet: the folder is wrong wherever it
        # would be, and that is the cause named.
        sources = scratch(self) / "checkout"
        sources.mkdir()
        outside = scratch(self) / "t.toml"
        inside = sources / "none" / "yet"
        cases = [("in the build's folder", sources / "build" / "title" / "shipped", outside,
                  "is in the build's folder"),
                 ("holding the release file", inside, inside / "t.toml", "holds %s" % (inside / "t.toml"))]
        for label, folder, release_file, refusal in cases:
            with self.subTest(label):
                said = output_folder.problem(folder, release_file, [], sources, sources / "build")
                self.assertIn(refusal, said)
                self.assertNotIn("above it is not there", said)

    def test_a_folder_that_cannot_be_removed_stays_on_the_record(self):
        parent = scratch(self)
        claim = output_folder.Claim(parent / "shipped")
        self.addCleanup(claim.close)
        made = claim.make_beside()
        # A file system that lets the folder's files go, and not the folder.
        with unittest.mock.patch.object(output_folder.shutil, "rmtree", lambda path, ignore_errors: None):
            claim.remove(made)
        self.assertIn(made.name, claim.record())
        claim.remove(made)
        self.assertNotIn(made.name, claim.record())


if __name__ == "__main__":
    unittest.main()
