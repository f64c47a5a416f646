#!/usr/bin/env python3
"""Builds the launcher twice and checks that both images are byte for byte
the same: no timestamp, build path, source path or host name in them.
With a preset of the tests, from the same checkout and payloads, in two
build folders of different names and depths; with "title", as a publisher
builds it, from two fresh copies of the sources in different folders, with
the same publisher's packages, icon and texts.

    check_reproducible.py PRESET SOURCE_DIR WORK_DIR
"""

import pathlib
import shutil
import subprocess
import sys

import check_release_options


def build(preset, source, folder):
    shutil.rmtree(folder, ignore_errors=True)
    for command in (["cmake", "--preset", preset, "-B", str(folder)],
                    ["cmake", "--build", str(folder), "--target", "launcher"]):
        subprocess.run(command, cwd=source, check=True, stdout=subprocess.DEVNULL)
    return (folder / "launcher.exe").read_bytes()


def build_title(source, copy, inputs):
    """The publisher's build of a fresh copy of |source| at |copy|."""
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns(".git", "build"))
    options = ["-D%s=%s" % (name, value) for name, value in check_release_options.ODD.items()]
    options += ["-DLAUNCHER_PAYLOAD_DIR=%s" % inputs, "-DLAUNCHER_ICON=%s" % (inputs / "title.ico")]
    for command in (["cmake", "--preset", "title", "--fresh", *options], ["cmake", "--build", "--preset", "title"]):
        subprocess.run(command, cwd=copy, check=True, stdout=subprocess.DEVNULL)
    return (copy / "build" / "title" / (check_release_options.ODD["LAUNCHER_OUTPUT_NAME"] + ".exe")).read_bytes()


def main():
    preset, source, work = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3]).resolve()
    if preset == "title":
        inputs = work / "publisher's inputs"
        shutil.rmtree(inputs, ignore_errors=True)
        inputs.mkdir(parents=True)
        (inputs / "S1.PKG").write_bytes(bytes(range(256)) * 100)
        (inputs / "S2.PKG").write_bytes(b"the second package")
        (inputs / "title.ico").write_bytes(check_release_options.icon((0x80, 0x20, 0x20, 0xFF)))
        first = build_title(source, work / "one", inputs)
        second = build_title(source, work / "another" / "copy of the sources", inputs)
    else:
        first = build(preset, source, work / "a")
        second = build(preset, source, work / "another" / "build folder with a longer name")
    if first != second:
        offset = next(i for i, (x, y) in enumerate(zip(first, second)) if x != y) if len(first) == len(second) \
            else min(len(first), len(second))
        print("%s: the two builds differ (%d and %d bytes), first at offset 0x%x" % (
            preset, len(first), len(second), offset))
        return 1
    print("%s: two builds in different folders are byte-identical (%d bytes)" % (preset, len(first)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
