#!/usr/bin/env python3
"""The publisher's options on builds of their own: odd texts come back from
the built image exactly, a changed icon rebuilds the program, and mistakes
stop configuring with a message that says which value and why. Also checks
that the publisher's own build holds the program alone.

    check_release_options.py SOURCE_DIR RELEASE_BUILD_DIR WORK_DIR
"""

import pathlib
import shutil
import struct
import subprocess
import sys

import pefile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import check_image
import pe_image
from findings import Findings

ODD = {
    "LAUNCHER_COMPANY_NAME": 'Éditions "Vorn" \\ Fils & Cie, l\'été',
    "LAUNCHER_PRODUCT_NAME": "Vek2demo \u00ae",
    "LAUNCHER_FILE_DESCRIPTION": "Starts Vek2demo; 100% \\\\server\\share",
    "LAUNCHER_COPYRIGHT": "\u00a9 2026 Société \"Ulk\"",
    "LAUNCHER_VERSION": "0010.0000.4.000002",  # 10.0.4.2
    "LAUNCHER_OUTPUT_NAME": "Vek2demo Launcher",
}


# The most both packages may hold together (cmake/resources.cmake).
MAX_PACKAGE_BYTES = 1900 * 1024 * 1024


def icon(colour):
    """A 16x16 icon of one colour, 32 bits a pixel, as an .ico file."""
    header = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 16 * 16 * 4 + 16 * 4, 0, 0, 0, 0)
    image = header + bytes(colour) * (16 * 16) + bytes(16 * 4)
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 22) + image


def configure(source, build, values):
    command = ["cmake", "--preset", "release", "-B", str(build)]
    command += ["-D%s=%s" % (name, value) for name, value in values.items()]
    return subprocess.run(command, cwd=source, capture_output=True, text=True)


def check_options(source, values):
    """The publisher's option checks run alone, on |values|."""
    command = ["cmake"] + ["-D%s=%s" % (name, value) for name, value in values.items()]
    return subprocess.run(command + ["-P", str(source / "cmake" / "release_options.cmake")], capture_output=True,
                          text=True)


def packages_of(folder, total):
    """A folder of packages |total| bytes together, S1.PKG sparse."""
    folder.mkdir()
    with open(folder / "S1.PKG", "wb") as sparse:
        sparse.truncate(total - 1)
    (folder / "S2.PKG").write_bytes(b"S")
    return folder


def build_launcher(build):
    built = subprocess.run(["cmake", "--build", str(build), "--target", "launcher"], capture_output=True, text=True)
    if built.returncode != 0:
        raise SystemExit("building %s failed:\n%s" % (build, built.stdout[-2000:]))


def main():
    source, release, work = (pathlib.Path(arg).resolve() for arg in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    expect = findings.expect

    # The publisher's build: the program and nothing the tests need.
    extras = [name for name in ("standin-tarvex.exe", "holder.exe", "bench") if (release / name).exists()]
    expect(not extras, "the release build holds no test programs: %s" % extras)

    # Odd texts, another icon, another name.
    odd_icon = work / "title icon.ico"
    odd_icon.write_bytes(icon((0x20, 0x40, 0xC0, 0xFF)))
    odd = work / "odd"
    configured = configure(source, odd, dict(ODD, LAUNCHER_ICON=odd_icon))
    if configured.returncode != 0:
        raise SystemExit("configuring with odd texts failed:\n%s" % configured.stderr)
    build_launcher(odd)
    config = check_image.configured(odd)
    expect(all(config[name] == value for name, value in ODD.items()), "the cache holds the texts as given")
    image_path = odd / (ODD["LAUNCHER_OUTPUT_NAME"] + ".exe")
    expect(image_path.exists(), "the program is named %s" % image_path.name)
    if image_path.exists():
        for problem in check_image.problems(image_path, "i386", config, accept_placeholders=True):
            findings.add("odd texts: " + problem)
        texts = pe_image.version_block(pefile.PE(str(image_path)))[2]
        expect(texts.get("CompanyName") == ODD["LAUNCHER_COMPANY_NAME"],
               "the company name comes back exactly: %r" % texts.get("CompanyName"))

        # A changed icon rebuilds the program.
        odd_icon.write_bytes(icon((0x10, 0xA0, 0x30, 0xFF)))
        build_launcher(odd)
        group = pe_image.first_icon_group(pefile.PE(str(image_path)))
        expect(group == pe_image.icon_file_images(odd_icon), "a changed icon is carried after the rebuild")

    # The image check a publisher runs: the placeholders named, each; a
    # diagnostic build refused, placeholders accepted or not.
    release_image = release / "launcher.exe"
    found = check_image.problems(release_image, "i386", check_image.configured(release))
    for placeholder in ("placeholder S1.PKG", "placeholder S2.PKG", "placeholder icon",
                        "CompanyName is the project's placeholder", "LegalCopyright is the project's placeholder"):
        expect(any(placeholder in problem for problem in found),
               "the image check names the %s of a build with the placeholders: %s" % (placeholder, found))
    expect(not check_image.problems(release_image, "i386", check_image.configured(release), accept_placeholders=True),
           "the same build passes when the placeholders are accepted")
    trace = release.parent / "win32-trace"
    found = check_image.problems(trace / "launcher.exe", "i386", check_image.configured(trace), accept_placeholders=True)
    expect(any("a diagnostic build" in problem for problem in found),
           "the image check refuses a diagnostic build, placeholders accepted or not: %s" % found)

    # Mistakes stop configuring, saying which value and why: a few through a
    # real configuration, then every case at its edge through the same
    # checks run alone, as release.py runs them first.
    not_icon = work / "not an icon.ico"
    not_icon.write_text("just text")
    # An icon file's header that counts no image, and one that counts one.
    no_image = work / "no image.ico"
    no_image.write_bytes(bytes([0, 0, 1, 0, 0, 0]))
    no_packages = work / "no packages"
    no_packages.mkdir()
    empty_package = work / "empty package"
    empty_package.mkdir()
    (empty_package / "S1.PKG").write_bytes(b"")
    (empty_package / "S2.PKG").write_bytes(b"S2")
    # Packages of exactly the limit together, and one byte more; sparse.
    at_limit, too_large = packages_of(work / "at the limit", MAX_PACKAGE_BYTES), \
        packages_of(work / "too large", MAX_PACKAGE_BYTES + 1)
    too_large_said = "are %d bytes together: the launcher can carry at most %d bytes" % (
        MAX_PACKAGE_BYTES + 1, MAX_PACKAGE_BYTES)
    configured_mistakes = [
        ("version number too large", {"LAUNCHER_VERSION": "1.4.0.65536"}, "65536 is more than 65535"),
        ("packages too large to carry", {"LAUNCHER_PAYLOAD_DIR": too_large}, too_large_said),
        ("name with a control character", {"LAUNCHER_OUTPUT_NAME": "Vek2\x01demo"},
         "holds a control character (code 1)"),
        ("name ending in .exe", {"LAUNCHER_OUTPUT_NAME": "Vek2demo.exe"}, "ends in .exe, which the build adds"),
        ("text with a line break", {"LAUNCHER_PRODUCT_NAME": "Vek2\ndemo"}, "LAUNCHER_PRODUCT_NAME must be one line"),
    ]
    for number, (label, values, message) in enumerate(configured_mistakes):
        result = configure(source, work / ("mistake%d" % number), values)
        said = " ".join(result.stderr.split())
        expect(result.returncode != 0 and message in said, "configuring, %s: stops saying %r; got %r" % (
            label, message, said))

    devices = ["CON", "PRN", "AUX", "NUL"] + ["COM%d" % n for n in range(1, 10)] + ["LPT%d" % n for n in range(1, 10)]
    mistakes = [
        ("three-part version", {"LAUNCHER_VERSION": "1.4.0"}, "is not four numbers"),
        ("version number too large", {"LAUNCHER_VERSION": "1.4.0.65536"}, "65536 is more than 65535"),
        ("version with a letter", {"LAUNCHER_VERSION": "1.4.0.2b"}, "is not four numbers"),
        ("version with text before its numbers", {"LAUNCHER_VERSION": "v1.4.0.2"}, "is not four numbers"),
        ("version too large behind leading zeros", {"LAUNCHER_VERSION": "1.4.0.000065536"},
         "65536 is more than 65535"),
        ("version of six digits", {"LAUNCHER_VERSION": "1.4.0.100000"}, "100000 is more than 65535"),
        ("package missing", {"LAUNCHER_PAYLOAD_DIR": no_packages},
         "Payload S1.PKG not found: %s" % (no_packages / "S1.PKG")),
        ("package empty", {"LAUNCHER_PAYLOAD_DIR": empty_package},
         "Payload S1.PKG is empty: %s" % (empty_package / "S1.PKG")),
        ("packages one byte over the limit", {"LAUNCHER_PAYLOAD_DIR": too_large}, too_large_said),
        ("icon that is not one", {"LAUNCHER_ICON": not_icon}, "%s is not an icon file" % not_icon),
        ("icon file holding no image", {"LAUNCHER_ICON": no_image}, "a count of images other than 0"),
        ("icon missing", {"LAUNCHER_ICON": work / "missing.ico"}, "%s is not a file" % (work / "missing.ico")),
        ("name with a separator", {"LAUNCHER_OUTPUT_NAME": "bin/launcher"}, "is not a Windows file name"),
        ("name ending in a dot", {"LAUNCHER_OUTPUT_NAME": "Vek2demo."}, "is not a Windows file name"),
        ("name ending in .EXE", {"LAUNCHER_OUTPUT_NAME": "Vek2demo.EXE"}, "give 'Vek2demo'"),
        ("text with a lone carriage return", {"LAUNCHER_COPYRIGHT": "2026\rUlk"}, "LAUNCHER_COPYRIGHT must be one line"),
    ] + [
        # A control character anywhere in the name, the first letter included.
        ("name with control character %d at %s" % (code, where), {"LAUNCHER_OUTPUT_NAME": name},
         "holds a control character (code %d)" % code)
        for code in (1, 27, 31)
        for where, name in (("the start", chr(code) + "Vek2demo"), ("the middle", "Vek2" + chr(code) + "demo"),
                            ("the end", "Vek2demo" + chr(code)))
    ] + [
        # Every device name, with an extension or none, in any case.
        ("name Windows reserves: %s" % name, {"LAUNCHER_OUTPUT_NAME": name},
         "'%s' is a name Windows reserves for a device" % name)
        for device in devices for name in (device, device.lower() + ".demo")
    ] + [
        # Names Windows takes for an installer's, in any case, inside a word too.
        ("program named as a setup", {"LAUNCHER_OUTPUT_NAME": "Vek2demo Setup"},
         "LAUNCHER_OUTPUT_NAME 'Vek2demo Setup' holds \"setup\""),
        ("product named as an updater", {"LAUNCHER_PRODUCT_NAME": "Vek2demo UPDATER"}, "holds \"update\""),
        ("description with install in a word", {"LAUNCHER_FILE_DESCRIPTION": "Reinstaller"}, "holds \"install\""),
        ("company with patch in a word", {"LAUNCHER_COMPANY_NAME": "Dispatch Games"}, "holds \"patch\""),
        ("copyright with upgrade", {"LAUNCHER_COPYRIGHT": "Upgrade Ltd"}, "Choose another word"),
    ]
    for label, values, message in mistakes:
        result = check_options(source, values)
        said = " ".join(result.stderr.split())
        expect(result.returncode != 0 and message in said, "%s: stops saying %r; got %r" % (label, message, said))

    # Just inside each edge: taken.
    accepted = [
        ("packages of exactly the limit", {"LAUNCHER_PAYLOAD_DIR": at_limit}),
        ("the largest version numbers", {"LAUNCHER_VERSION": "65535.65535.65535.65535"}),
        ("leading zeros", {"LAUNCHER_VERSION": "0010.0000.000065535.0"}),
        ("names that only begin like a device's", {"LAUNCHER_OUTPUT_NAME": "Console"}),
        ("a device name inside a longer one", {"LAUNCHER_OUTPUT_NAME": "LPT10 Vek2demo"}),
        ("a name with .exe inside it", {"LAUNCHER_OUTPUT_NAME": "Vek2.exe demo"}),
        ("a text with a tab", {"LAUNCHER_COPYRIGHT": "2026\tUlk"}),
    ]
    for label, values in accepted:
        result = check_options(source, values)
        expect(result.returncode == 0, "%s: taken; got %r" % (label, " ".join(result.stderr.split())))

    return findings.report("odd texts come back exactly, a changed icon rebuilds, %d mistakes refused, %d "
                           "values at the edge taken" % (len(configured_mistakes) + len(mistakes), len(accepted)))


if __name__ == "__main__":
    sys.exit(main())
