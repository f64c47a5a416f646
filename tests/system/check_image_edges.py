#!/usr/bin/env python3
"""The image check at its edges, on copies of the built programs with one
header or resource field changed, each just inside and just outside what it
takes:

- the oldest Windows: a PE32 may say 5.1 and not 5.2, the x86-64 twin 5.2
  and not 6.0, in its operating-system and in its subsystem version each;
- the icon: an image with no icon group is refused;
- the version block: the product version is held to the configuration as
  the file version is;
- a carried package of the configured size but another byte, and a
  program that does not name one of the calls that narrow the DLL search,
  are refused.

    check_image_edges.py WIN32_BUILD_DIR WIN64_BUILD_DIR WORK_DIR
"""

import pathlib
import shutil
import sys

import pefile

from findings import Findings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import check_image  # noqa: E402

RT_GROUP_ICON = 14
UNUSED_TYPE = 0x7FFF


def changed(built, copy, change):
    """|built| written to |copy| after |change|(pefile.PE) edits it; the
    copy read back."""
    image = pefile.PE(str(built))
    change(image)
    image.write(str(copy))
    image.close()
    return pefile.PE(str(copy))


def set_versions(field, version):
    """A change that sets the header's |field| version ("OperatingSystem" or
    "Subsystem") to |version|."""
    def change(image):
        setattr(image.OPTIONAL_HEADER, "Major%sVersion" % field, version[0])
        setattr(image.OPTIONAL_HEADER, "Minor%sVersion" % field, version[1])
    return change


def without_icon_group(image):
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == RT_GROUP_ICON:
            kind.struct.Name = UNUSED_TYPE


def version_bumped(part):
    """A change that adds 1 to the last number of the |part| version
    ("File" or "Product") in the fixed block."""
    def change(image):
        fixed = image.VS_FIXEDFILEINFO[0]
        setattr(fixed, "%sVersionLS" % part, getattr(fixed, "%sVersionLS" % part) + 1)
    return change


def package_byte_changed(image):
    """The carried S1's middle byte flipped: the same size, other bytes."""
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if str(kind.name) == "PKG":
            for entry in kind.directory.entries:
                if str(entry.name) == "S1":
                    data = entry.directory.entries[0].data.struct
                    offset = image.get_offset_from_rva(data.OffsetToData) + data.Size // 2
                    image.set_bytes_at_offset(offset, bytes([image.__data__[offset] ^ 0x01]))


def name_blanked(name):
    """A change that overwrites the text |name| in the image (a function
    the program looks up by name) with one of the same length."""
    def change(image):
        offset = image.__data__.find(name + b"\0")
        image.set_bytes_at_offset(offset, b"X" * len(name))
    return change


def main():
    win32, win64, work = (pathlib.Path(arg).resolve() for arg in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    expect = findings.expect

    # The floor, just inside and just outside, for each field of each build.
    floors = [("i386", win32, (5, 1), (5, 2)), ("amd64", win64, (5, 2), (6, 0))]
    for machine, build, inside, outside in floors:
        for field, said in (("OperatingSystem", "operating-system"), ("Subsystem", "subsystem")):
            for version, refused in ((inside, False), (outside, True)):
                copy = work / ("%s-%s-%d.%d.exe" % (machine, field, *version))
                found = check_image.below_the_floor(changed(build / "launcher.exe", copy, set_versions(field, version)),
                                                    machine)
                named = any(problem.startswith("%s version %d.%d is above" % (said, *version)) for problem in found)
                expect(named == refused, "%s, %s version %d.%d: %s; got %s" % (
                    machine, said, version[0], version[1], "refused" if refused else "taken", found))

    # The icon group and the version numbers, against the win32 build's
    # configuration.
    config = check_image.configured(win32)
    for label, change, said in (("no icon group", without_icon_group, "the first icon group is not"),
                                ("the product version one higher", version_bumped("Product"), "version numbers"),
                                ("the file version one higher", version_bumped("File"), "version numbers"),
                                ("a package of the same size with another byte", package_byte_changed,
                                 "resource PKG/S1 differs from S1.PKG"),
                                ("SetDefaultDllDirectories not looked up", name_blanked(b"SetDefaultDllDirectories"),
                                 "does not narrow the DLL search to the system folder: it does not name "
                                 "SetDefaultDllDirectories"),
                                ("SetDllDirectoryW not imported", name_blanked(b"SetDllDirectoryW"),
                                 "it does not name SetDllDirectoryW")):
        copy = work / (label.replace(" ", "-") + ".exe")
        changed(win32 / "launcher.exe", copy, change).close()
        found = check_image.problems(copy, "i386", config, accept_placeholders=True)
        expect(any(said in problem for problem in found), "%s: refused saying %r; got %s" % (label, said, found))
    untouched = check_image.problems(win32 / "launcher.exe", "i386", config, accept_placeholders=True)
    expect(not untouched, "the build itself passes: %s" % untouched)

    return findings.report("the image check takes each floor and refuses one step above it, refuses an image "
                           "without an icon group, and holds both version numbers to the configuration")


if __name__ == "__main__":
    sys.exit(main())
