"""temporary_folder.py: a tool's temporary folder goes with it; what a tool
killed outright left goes with the next, and nothing else does.
"""

import fcntl
import os
import pathlib
import tempfile
import unittest

import temporary_folder


class TemporaryFolder(unittest.TestCase):
    def setUp(self):
        self.base = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory(prefix="temporary-folder-test.")))
        self.addCleanup(os.environ.__setitem__, "TMPDIR", os.environ.get("TMPDIR", "/tmp"))
        os.environ["TMPDIR"] = str(self.base)

    def left(self, name, number, held):
        """A folder as a tool left it: its lock with |number| written, held
        by a living tool where |held|."""
        folder = self.base / name
        folder.mkdir()
        (folder / "build").mkdir()
        alive = os.open(folder / temporary_folder.ALIVE, os.O_RDWR | os.O_CREAT, 0o600)
        os.write(alive, number)
        if held:
            # Another open file description: its lock is another holder's.
            fcntl.flock(alive, fcntl.LOCK_EX)
            self.addCleanup(os.close, alive)
        else:
            os.close(alive)
        return folder

    def test_what_a_dead_tool_left_goes_and_nothing_else(self):
        cases = [
            ("a dead tool's", "release.dead", b"4242\n", False, False),
            ("a living tool's", "release.living", b"4243\n", True, True),
            ("a tool's that is starting, its number not written yet", "release.starting", b"", False, True),
        ]
        folders = {label: (self.left(name, number, held), kept) for label, name, number, held, kept in cases}
        (self.base / "release.notes").mkdir()
        with temporary_folder.temporary_folder() as work:
            (work / "build").mkdir()
            (work / "signed.exe").write_bytes(b"MZ")
        for label, (folder, kept) in folders.items():
            with self.subTest(label):
                self.assertEqual(folder.exists(), kept)
        self.assertFalse(work.exists(), "the tool's own folder goes with it")
        self.assertTrue((self.base / "release.notes").is_dir(), "a folder without a tool's lock is left alone")


if __name__ == "__main__":
    unittest.main()
