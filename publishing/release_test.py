"""release.py: its steps are the ones the publisher's page lists, in the
page's order and under the page's names, so that a check added to one
cannot be missing from the other; and a step's failure is told with its
words before the cause.
"""

import pathlib
import re
import unittest

import release
import signing_options

PAGE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "releasing.md"


def named_on_the_page():
    """(the checks before the build, the steps after them) as the page
    names them, in bold."""
    text = PAGE.read_text(encoding="utf-8")
    section = text.split("### The checks before the build", 1)[1].split("\n### ", 1)[0]
    checks, after = section.split("Then the release itself", 1)

    def bold(text):
        return [" ".join(found.split()) for found in re.findall(r"\*\*(.+?)\*\*", text, re.S)]
    return bold(checks), bold(after.split("\n\n", 1)[0])


class Steps(unittest.TestCase):
    def test_the_page_lists_the_checks_and_the_steps_of_the_code(self):
        checks, after = named_on_the_page()
        self.assertEqual(checks, [step.name for step in release.CHECKS])
        self.assertEqual(after, [step.name for step in release.STEPS[len(release.CHECKS):]])
        self.assertEqual(len({step.name for step in release.STEPS}), len(release.STEPS), "each name once")

    def test_a_failure_is_told_with_its_step_words_before_its_cause(self):
        class Made:
            path = pathlib.Path("/nowhere/Title.toml")
        cases = [
            ("a token's failure at the key", release.Step("the key", None, "signing failed"),
             signing_options.SigningError("the token refused the PIN (wrong PIN) (--pin-file)"),
             "signing failed: the token refused the PIN (wrong PIN) ([signing] pin_file)"),
            # A disk's failure is told with the step's name: a full disk is
            # no failed signature.
            ("a full disk under the report", release.Step("the report and its statement", None,
                                                          "cannot write the release report"),
             OSError(28, "No space left on device", "/out/T.release.txt"),
             "the report and its statement: no space left on the disk of /out/T.release.txt"),
            ("a full disk under the signature", release.Step("the signature", None, "signing failed"),
             signing_options.WriteError("cannot write the signed copy: no space left on the disk of /out"),
             "the signature: cannot write the signed copy: no space left on the disk of /out"),
            ("a cause that names its subject", release.Step("x", None),
             release.output_folder.FolderError("[output] folder /out changed while the release ran"),
             "[output] folder /out changed while the release ran"),
            ("a cause of several lines", release.Step("x", None, "signing failed"),
             signing_options.SigningError("one\ntwo"), "signing failed:\none\ntwo"),
        ]
        for label, step, error, told in cases:
            with self.subTest(label):
                self.assertEqual(release.told(step, error, Made()), told)


if __name__ == "__main__":
    unittest.main()
