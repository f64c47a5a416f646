"""signing.py at its edges: a signed copy written whole or not at all, and
never over the program it was made from, however the two are named.
"""

import pathlib
import tempfile
import unittest

import signing
import signing_options


def scratch(test):
    return pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="signing-test.")))


class SignedCopy(unittest.TestCase):
    def test_a_copy_that_fails_leaves_nothing_beside_the_target(self):
        folder = scratch(self)
        (folder / "out").mkdir()
        # A folder where the signed copy should be: copying it fails.
        (folder / "signed.exe").mkdir()
        with self.assertRaises(signing_options.SigningError):
            signing.write_whole(folder / "signed.exe", folder / "out" / "copy.exe")
        self.assertEqual(list((folder / "out").iterdir()), [])

    def test_a_missing_folder_is_made_and_named_but_never_one_above_it(self):
        # A folder above it missing may be a stick or share not mounted:
        # what is made there lands on the disk beneath.
        folder = scratch(self)
        (folder / "signed.exe").write_bytes(b"MZ signed")
        cases = [("a folder that is there", folder / "here", True, None),
                 ("a folder that is not", folder / "new", False, folder / "new"),
                 ("a folder above it that is not", folder / "unmounted" / "deeper", False, None)]
        for label, target, there, made in cases:
            with self.subTest(label):
                if there:
                    target.mkdir()
                if not there and made is None:
                    with self.assertRaisesRegex(signing_options.SigningError, "the folder %s above it is not there" %
                                                target.parent):
                        signing.write_whole(folder / "signed.exe", target / "copy.exe")
                    self.assertFalse(target.parent.exists())
                    continue
                self.assertEqual(signing.write_whole(folder / "signed.exe", target / "copy.exe"), made)
                self.assertEqual((target / "copy.exe").read_bytes(), b"MZ signed")
                self.assertEqual((target / "copy.exe").stat().st_mode & 0o777, 0o644)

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
                with self.assertRaisesRegex(signing_options.SigningError, "another file than"):
                    signing.check_program(signing_options.Options(), program, out)
        self.assertEqual(program.read_bytes(), b"MZ")


if __name__ == "__main__":
    unittest.main()
