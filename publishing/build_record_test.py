"""build_record.py at its edges: a record's fields read back as they were
made, a record of another format or without a field refused, a commit
named by its full name alone, and which changes to a clone count against
a release (the files the build reads, its tests excepted).
"""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest
import unittest.mock

import build_record

TOOLCHAIN = {"packages": {"cmake": "3.25.1-1", "mingw-w64-common": "10.0.0-3"},
             "architectures": {"cmake": "amd64", "mingw-w64-common": "all"}, "distribution": "bookworm",
             "tools": {"cmake": "cmake version 3.25.1", "ninja": "1.11.1"}}
RECORD = {"commit": "a" * 40, "uncommitted": [], "toolchain": TOOLCHAIN,
          "title": {"output_name": "Vek2demo", "version": "1.0.0.0", "company_name": "Ulk Gamés",
                    "copyright": "Copyright 2026 Ulk Gamés"},
          "files": {"S1.PKG": "1" * 64, "S2.PKG": "2" * 64, "icon": "3" * 64},
          "repository": "https://example.org/launcher.git"}


def scratch(test):
    return pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="build-record-test.")))


class Record(unittest.TestCase):
    def test_made_and_read_back(self):
        data = build_record.make(RECORD)
        self.assertEqual(build_record.parsed(data), dict(RECORD, format=build_record.FORMAT))
        self.assertEqual(build_record.make(json.loads(data)), data, "the same record gives the same bytes")

    def test_a_record_of_another_format_or_without_a_field_is_refused(self):
        made = json.loads(build_record.make(RECORD))
        cases = [
            ("the format before this one", dict(made, format="launcher build record 2"),
             "launcher build record 2"),
            ("no format", {name: value for name, value in made.items() if name != "format"}, "(format)"),
            ("no files", {name: value for name, value in made.items() if name != "files"}, "(files)"),
            ("the title a list", dict(made, title=[]), "(title)"),
            ("no repository's field", {name: value for name, value in made.items() if name != "repository"},
             "(repository)"),
            ("not an object", [made], "(format, files, commit, uncommitted, toolchain, title, repository)"),
        ]
        for label, record, named in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(build_record.RecordError, "not one this tool reads") as refused:
                    build_record.parsed(json.dumps(record).encode())
                self.assertIn(named, str(refused.exception))

    def test_a_record_whose_title_no_build_takes_is_refused_with_why(self):
        # A rebuild takes its texts from the record: one that lacks a text
        # a build needs is named, not met as a failed build.
        title = RECORD["title"]
        cases = [
            ("no output name", {name: value for name, value in title.items() if name != "output_name"},
             "lacks output_name"),
            ("a key no build takes", dict(title, icon="x.ico"), "names icon, which no build takes"),
            ("a version that is a number", dict(title, version=1), "holds version as other than text"),
            ("every optional text", dict(title, product_name="P", file_description="D"), None),
        ]
        for label, changed, named in cases:
            with self.subTest(label):
                data = build_record.make(dict(RECORD, title=changed))
                if named is None:
                    self.assertEqual(build_record.parsed(data)["title"], changed)
                else:
                    with self.assertRaisesRegex(build_record.RecordError, "its build record's title " + named):
                        build_record.parsed(data)

    def test_a_record_names_its_commit_by_its_full_name_alone(self):
        # The name goes to git as an argument: an option in its place must
        # never reach git.
        for commit, taken in (("a" * 40, True), ("a" * 39, False), ("a" * 41, False), ("b" * 64, True),
                              ("A" * 40, False), ("--output=/tmp/x", False), ("HEAD", False), (None, True)):
            with self.subTest(commit=commit):
                data = build_record.make(dict(RECORD, commit=commit))
                if taken:
                    self.assertEqual(build_record.parsed(data)["commit"], commit)
                else:
                    with self.assertRaisesRegex(build_record.RecordError, "which is no commit's name"):
                        build_record.parsed(data)


class Toolchain(unittest.TestCase):
    def test_each_difference_is_named(self):
        def changed(group, name, value):
            toolchain = json.loads(json.dumps(TOOLCHAIN))
            if name is None:
                toolchain[group] = value
            elif value is None:
                del toolchain[group][name]
            else:
                toolchain[group][name] = value
            return toolchain
        cases = [
            ("the same", TOOLCHAIN, []),
            ("a package's version", changed("packages", "cmake", "3.25.1-2"),
             ["package cmake: the record has 3.25.1-1, here 3.25.1-2"]),
            ("a package more here", changed("packages", "ninja-build", "1.11.1-2"),
             ["package ninja-build: the record has nothing, here 1.11.1-2"]),
            ("a tool's version alone", changed("tools", "ninja", "1.11.2"),
             ["tool ninja: the record has 1.11.1, here 1.11.2"]),
            ("an architecture", changed("architectures", "cmake", "arm64"),
             ["architecture of cmake: the record has amd64, here arm64"]),
            ("Debian's release", changed("distribution", None, "trixie"),
             ["distribution: the record has bookworm, here trixie"]),
        ]
        for label, here, expected in cases:
            with self.subTest(label):
                self.assertEqual(build_record.toolchain_differences(TOOLCHAIN, here), expected)


# A compiler that names the files a build reads by paths that hold "..",
# as gcc names its libraries, and one file no package owns.
COMPILER = """#!/bin/sh
case "$1" in
  -print-file-name=libkernel32.a) echo /usr/lib/../bin/dpkg ;;
  -print-file-name=crt2.o) echo "$(dirname "$0")/../built-by-hand/crt2.o" ;;
esac
"""


class ToolchainFiles(unittest.TestCase):
    def test_each_file_read_is_owned_by_its_package_or_named_as_owned_by_none(self):
        folder = scratch(self)
        (folder / "bin").mkdir()
        (folder / "built-by-hand").mkdir()
        (folder / "built-by-hand" / "crt2.o").write_bytes(b"")
        compiler = folder / "bin" / build_record.COMPILER
        compiler.write_text(COMPILER)
        compiler.chmod(0o755)
        path = "%s:%s" % (folder / "bin", os.environ["PATH"])
        with unittest.mock.patch.dict(os.environ, PATH=path):
            toolchain = build_record.facts(folder)["toolchain"]
        # /usr/lib/../bin/dpkg is dpkg's /usr/bin/dpkg.
        self.assertIn("dpkg", toolchain["packages"])
        # So is the compiler, which this test wrote; no file that is not there.
        self.assertEqual(toolchain[build_record.UNOWNED], [str(compiler), str(folder / "built-by-hand" / "crt2.o")])
        rows = [value for _, value in build_record.toolchain_rows({"toolchain": toolchain}, {})]
        self.assertIn("%s, which no package owns" % (folder / "built-by-hand" / "crt2.o"), rows)


class Statement(unittest.TestCase):
    def test_the_statement_names_what_a_rebuilder_needs(self):
        import datetime
        moment = datetime.datetime(2026, 12, 14, tzinfo=datetime.timezone.utc)
        statement = json.loads(build_record.statement(
            dict(RECORD, toolchain=dict(TOOLCHAIN, packages=dict(TOOLCHAIN["packages"], x="1:2.0+b1"),
                                        architectures=dict(TOOLCHAIN["architectures"], x="amd64"))),
            {"T.exe": "4" * 64}, {"T.exe": "5" * 64}, ("T.toml", "6" * 64), moment, moment))
        dependencies = statement["predicate"]["buildDefinition"]["resolvedDependencies"]
        self.assertIn({"name": "sources", "uri": "git+https://example.org/launcher.git",
                       "digest": {"gitCommit": "a" * 40}}, dependencies)
        self.assertIn({"uri": "pkg:deb/debian/mingw-w64-common@10.0.0-3?arch=all&distro=bookworm",
                       "name": "mingw-w64-common"}, dependencies)
        self.assertIn({"uri": "pkg:deb/debian/x@1%3A2.0%2Bb1?arch=amd64&distro=bookworm", "name": "x"},
                      dependencies)
        self.assertEqual(statement["subject"], [{"name": "T.exe", "digest": {"sha256": "4" * 64}}])
        # What the build was given: the release file, and the [title] texts,
        # which shape the program as much as the sources do.
        self.assertEqual(statement["predicate"]["buildDefinition"]["externalParameters"],
                         {"releaseFile": {"name": "T.toml", "digest": {"sha256": "6" * 64}}, "title": RECORD["title"]})


class Sources(unittest.TestCase):
    def test_the_changes_that_count_are_those_to_the_files_the_build_reads(self):
        clone = scratch(self)
        files = ["CMakeLists.txt", "CMakePresets.json", "cmake/flags.cmake", "launcher/launch.cc",
                 "launcher/launch_test.cc", "launcher/locator_fuzzer.cc", "publishing/release.py",
                 "publishing/release_test.py", "docs/design.md", "tests/CMakeLists.txt", "README.md"]
        for name in files:
            (clone / name).parent.mkdir(parents=True, exist_ok=True)
            (clone / name).write_text("committed\n")
        git = ["git", "-C", str(clone), "-c", "user.name=t", "-c", "user.email=t@t"]
        for command in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "sources"]):
            subprocess.run(git + command, check=True)
        self.assertEqual(build_record.facts(clone)["uncommitted"], [])
        counted = ["CMakeLists.txt", "CMakePresets.json", "cmake/flags.cmake", "launcher/launch.cc",
                   "publishing/release.py"]
        for name in files:
            with self.subTest(name):
                (clone / name).write_text("changed\n")
                facts = build_record.facts(clone)
                subprocess.run(git + ["checkout", "-q", "--", name], check=True)
                self.assertEqual(facts["uncommitted"], [name] if name in counted else [])
                self.assertTrue(build_record.COMMIT.fullmatch(facts["commit"]))


if __name__ == "__main__":
    unittest.main()
