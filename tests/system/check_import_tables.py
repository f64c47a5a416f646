#!/usr/bin/python3
"""The image check sees every import, not only the ordinary table's named
ones: it refuses a function delay-loaded from a DLL Windows does not have,
and one imported by number, each from a small program of the win32 build's
fixtures.

    check_import_tables.py FIXTURES_DIR SCRATCH_DIR

GNU ld, which builds these, leaves the delay-load directory of the header
empty (Windows' delay-load helper finds its descriptor without it); the
linkers of Microsoft and LLVM fill it in. The test fills it in on a copy, as
they would, and checks both images.
"""

import pathlib
import re
import struct
import subprocess
import sys

import pefile

from findings import Findings

CHECK_IMAGE = pathlib.Path(__file__).resolve().parents[2] / "publishing" / "check_image.py"
DELAY_IMPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]
DELAY_DESCRIPTOR_SIZE = 32  # ImgDelayDescr: eight 32-bit fields
DELAYED_DLL = b"title.dll"  # as tests/fixtures/xp_floor/delay_load.def names it

# (image, what the floor check must say of it)
CASES = (
    ("floor-delay-load-directory.exe",
     [r"delay-loads TitleFunction from title\.dll, which is not in windows_xp_sp1_imports\.txt",
      r"imports DLLs that Windows does not have: (.*, )?title\.dll"]),
    # As GNU ld leaves it: the delay-load helper's own imports give it away.
    ("floor-delay-load.exe", [r"imports RaiseException from KERNEL32\.dll, which is not in"]),
    ("floor-by-ordinal.exe", [r"imports ordinal 680 from SHELL32\.dll by number, not by name"]),
)


def with_delay_directory(built, copy):
    """Writes |built| to |copy| with the delay-load directory pointing at its
    one descriptor, as other linkers write it. The descriptor is found by
    its first two fields: attributes 1 (addresses as RVAs), then the RVA of
    the DLL's name."""
    image = pefile.PE(str(built))
    data = image.get_memory_mapped_image()
    name = data.index(DELAYED_DLL + b"\0")
    descriptor = data.index(struct.pack("<II", 1, name))
    directory = image.OPTIONAL_HEADER.DATA_DIRECTORY[DELAY_IMPORT_DIRECTORY]
    directory.VirtualAddress = descriptor
    directory.Size = DELAY_DESCRIPTOR_SIZE
    image.write(str(copy))


def main():
    if len(sys.argv) != 3:
        print("usage: check_import_tables.py FIXTURES_DIR SCRATCH_DIR", file=sys.stderr)
        return 2
    fixtures, scratch = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    scratch.mkdir(parents=True, exist_ok=True)
    with_delay_directory(fixtures / "floor-delay-load.exe", scratch / "floor-delay-load-directory.exe")
    findings = Findings()
    for name, expected in CASES:
        image = scratch / name if (scratch / name).exists() else fixtures / name
        run = subprocess.run([sys.executable, str(CHECK_IMAGE), "--floor", str(image), "i386"],
                             capture_output=True, text=True)
        findings.expect(run.returncode == 1, "%s: the floor check exited %d, not 1:\n%s" % (
            name, run.returncode, run.stdout + run.stderr))
        for pattern in expected:
            findings.expect(re.search(pattern, run.stdout), "%s: the floor check did not say /%s/:\n%s" % (
                name, pattern, run.stdout + run.stderr))
    return findings.report("the floor check refuses a delay-loaded import and one by number")


if __name__ == "__main__":
    sys.exit(main())
