#!/usr/bin/python3
"""Reads a built launcher and checks what a player's Windows will see: the
image format and machine, the GUI subsystem, what Windows XP SP1 needs to
load it (the header's versions, each import listed in
windows_xp_sp1_imports.txt, delay-loaded ones too, and by name), imports from
Windows' own DLLs only, the calls that narrow its DLL search to the system folder, no
manifest, the two packages carried as resources PKG/S1 and PKG/S2 in French
(France), byte for byte the files the build embedded, the configured icon as
the first icon group, and the configured version block.

    check_image.py BUILD_DIR {i386|amd64} [MAX_OVERHEAD] [--accept-placeholders]
    check_image.py --floor IMAGE {i386|amd64}

--for-players checks only that IMAGE is no diagnostic build and carries
none of the placeholders, from the image alone, as sign.sh asks before it
signs. --floor checks only what Windows XP SP1 needs, of any image: the header's
versions, and every import, ordinary or delay-loaded, on the list and from
Windows' own DLLs; an import by number is refused. What to
expect is read from the build's CMakeCache.txt. A diagnostic build is
refused; so are the repository's placeholder packages, icon and version
texts, unless --accept-placeholders is given (as the tests, which build
them, do). With MAX_OVERHEAD,
the image less all its resources may be at most that many bytes larger than
the empty program of the same build (bench/bench-empty.exe).
"""

import sys

# A clone stays as it was cloned: no byte-code caches in it.
sys.dont_write_bytecode = True

import pathlib  # noqa: E402

try:
    import pefile
except ImportError:
    sys.exit("check_image.py needs pefile: run it with Debian's /usr/bin/python3 after scripts/setup.sh "
             "(or apt-get install python3-pefile).")

import build_record
import pe_image

MACHINES = {"i386": (0x14C, 0x10B), "amd64": (0x8664, 0x20B)}  # machine, optional-header magic
# The oldest Windows each build must load on: Windows XP (5.1) for the PE32,
# Windows XP x64 (5.2) for the twin. A loader refuses an image whose
# operating-system or subsystem version is above its own.
FLOOR_VERSIONS = {"i386": (5, 1), "amd64": (5, 2)}
# Every function the program may import, as Windows XP SP1 has it.
FLOOR_IMPORTS = pathlib.Path(__file__).with_name("windows_xp_sp1_imports.txt")
WINDOWS_GUI = 2
FRENCH_FRANCE = 0x040C
RT_MANIFEST = 24
# What the program calls to narrow the search for the DLLs it loads at run
# time to the system folder (the first, looked up, from Windows 8 on; the
# second everywhere, for what it starts too).
DLL_SEARCH_CALLS = (b"SetDefaultDllDirectories", b"SetDllDirectoryW")
# The DLLs the program imports, every Windows' own: anything else
# (libgcc_s_dw2-1.dll, libstdc++-6.dll, libwinpthread-1.dll) would be
# missing on a player's machine.
WINDOWS_DLLS = {"kernel32.dll", "advapi32.dll", "shell32.dll", "msvcrt.dll", "ole32.dll", "user32.dll", "gdi32.dll"}
# What the repository carries in place of the title's own: a publisher's
# build with any of it is refused unless asked to accept it (the tests,
# which build these placeholders).
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
PLACEHOLDER_FILES = {"S1.PKG": "launcher/resources/S1.PKG", "S2.PKG": "launcher/resources/S2.PKG",
                     "icon": "launcher/resources/launcher.ico"}
PLACEHOLDER_TEXTS = {"CompanyName": "The launcher project", "LegalCopyright": "Copyright 2026 The launcher project"}
# The debugger's output calls and the report's window, which only a
# diagnostic build imports.
TRACE_CALLS = (b"OutputDebugStringA", b"OutputDebugStringW", b"CreateWindowExW")
# A diagnostic build goes out only under its own name, NAME-diagnostic.exe
# (its OriginalFilename), never under the release's.
DIAGNOSTIC_SUFFIX = "-diagnostic"
DIAGNOSTIC_NAME = DIAGNOSTIC_SUFFIX + ".exe"
VERSION_TEXTS = {"CompanyName": "LAUNCHER_COMPANY_NAME", "FileDescription": "LAUNCHER_FILE_DESCRIPTION",
                 "LegalCopyright": "LAUNCHER_COPYRIGHT", "ProductName": "LAUNCHER_PRODUCT_NAME",
                 "FileVersion": "LAUNCHER_VERSION", "ProductVersion": "LAUNCHER_VERSION"}


def configured(build_dir):
    """The build's cache: {name: value}."""
    values = {}
    for line in (pathlib.Path(build_dir) / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        name, sep, value = line.partition("=")
        if sep and not line.startswith(("//", "#")):
            values[name.partition(":")[0]] = value
    return values


def floor_imports():
    """{(dll, function)} from FLOOR_IMPORTS, the DLL in lower case."""
    allowed = set()
    for line in FLOOR_IMPORTS.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            dll, function = line.split()
            allowed.add((dll.lower(), function))
    return allowed


def imports(image):
    """Every function |image| imports, from the ordinary import table and
    the delay-load one alike: a list of (dll, name or None, ordinal, how),
    |how| "imports" or "delay-loads". A delayed import is loaded at its
    first call, so Windows checks it only then: a check that read the
    ordinary table alone would pass it. Read once an image: each check
    asks again, and pefile would parse the tables anew each time."""
    if hasattr(image, "launcher_imports"):
        return image.launcher_imports
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                                              pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]])
    found = []
    for table, how in (("DIRECTORY_ENTRY_IMPORT", "imports"), ("DIRECTORY_ENTRY_DELAY_IMPORT", "delay-loads")):
        for entry in getattr(image, table, []):
            for imported in entry.imports:
                name = imported.name.decode() if imported.name else None
                found.append((entry.dll.decode(), name, imported.ordinal, how))
    image.launcher_imports = found
    return found


def below_the_floor(image, machine):
    """What keeps |image| from loading on the oldest Windows of |machine|:
    its header's versions, and each import Windows XP SP1 lacks, delayed or
    not. An import by number is refused: the list names functions, and a
    number means another function, or none, in another version of the DLL."""
    found = []
    floor = FLOOR_VERSIONS[machine]
    header = image.OPTIONAL_HEADER
    for what, version in (("operating-system", (header.MajorOperatingSystemVersion,
                                                 header.MinorOperatingSystemVersion)),
                          ("subsystem", (header.MajorSubsystemVersion, header.MinorSubsystemVersion))):
        if version > floor:
            option = "os" if what == "operating-system" else "subsystem"
            found.append("%s version %d.%d is above %d.%d: Windows XP would refuse to load it (link with "
                         "-Wl,--major-%s-version=%d,--minor-%s-version=%d)" % (
                             (what,) + version + floor + (option, floor[0], option, floor[1])))
    allowed = floor_imports()
    for dll, name, ordinal, how in imports(image):
        if name is None:
            found.append("%s ordinal %d from %s by number, not by name: %s lists functions by name, so it cannot "
                         "be checked, and a number may name another function in another Windows" % (
                             how, ordinal, dll, FLOOR_IMPORTS.name))
        elif (dll.lower(), name) not in allowed:
            found.append("%s %s from %s, which is not in %s: Windows XP SP1 may lack it" % (
                how, name, dll, FLOOR_IMPORTS.name))
    return found


def foreign_dlls(image):
    """Each DLL |image| imports or delay-loads that is not Windows' own, as a
    problem: a player's machine would not have it."""
    foreign = sorted({dll for dll, _, _, _ in imports(image) if dll.lower() not in WINDOWS_DLLS})
    return ["imports DLLs that Windows does not have: %s" % ", ".join(foreign)] if foreign else []


def is_diagnostic(image, config=None):
    imported = {name.encode() for _, name, _, _ in imports(image) if name}
    return bool(config and config.get("LAUNCHER_TRACE", "OFF").upper() in ("ON", "TRUE", "1", "YES")) or \
        bool(imported & set(TRACE_CALLS))


def diagnostic_build(image, config, names=()):
    """A diagnostic build under a release's name, as a problem; or none. One
    goes out only named NAME-diagnostic.exe, its original name, and so
    named in each of |names| (its file, the copy to write), as release.py
    makes it beside the release."""
    if not is_diagnostic(image, config):
        return []
    block = pe_image.version_block(image)
    original = block[2].get("OriginalFilename", "") if block else ""
    if original.endswith(DIAGNOSTIC_NAME) and all(name == original for name in names):
        return []
    return ["a diagnostic build (LAUNCHER_TRACE=ON), which shows a report of its run, named %s: it goes out only "
            "under a name of its own, NAME%s, as release.py makes it; for the release, configure again with "
            "--fresh and without -DLAUNCHER_TRACE=ON" % (", ".join(names) or original or "as no program",
                                                         DIAGNOSTIC_NAME)]


def placeholders(image):
    """The repository's placeholders that |image| carries in place of the
    title's own packages, icon and texts, each as a problem: read from the
    image alone, so that a signing tool given only the program finds them."""
    found = []
    carried = pe_image.packages(image)
    options = {"S1.PKG": "LAUNCHER_PAYLOAD_DIR=/path/to/packages", "S2.PKG": "LAUNCHER_PAYLOAD_DIR=/path/to/packages",
               "icon": "LAUNCHER_ICON=/path/to/title.ico"}
    for what, placeholder in PLACEHOLDER_FILES.items():
        if what == "icon":
            same = pe_image.first_icon_group(image) == pe_image.icon_file_images(SOURCE_DIR / placeholder)
        else:
            same = carried.get(what[:-len(".PKG")]) == (SOURCE_DIR / placeholder).read_bytes()
        if same:
            found.append("carries the project's placeholder %s (%s), not the title's: configure again with -D%s" % (
                what, placeholder, options[what]))
    block = pe_image.version_block(image)
    texts = block[2] if block else {}
    for key, placeholder in PLACEHOLDER_TEXTS.items():
        if texts.get(key) == placeholder:
            variable = VERSION_TEXTS[key]
            found.append("its %s is the project's placeholder %r: configure again with -D%s=..." % (
                key, placeholder, variable))
    return found


def not_for_players(image, config=None, accept_placeholders=False, names=()):
    """What makes |image| a build that no player should get: a diagnostic
    build under any name but its own (|names|: the names it goes by), always;
    the project's placeholders, unless accepted. Every tool that signs or
    checks a release asks this."""
    found = diagnostic_build(image, config or {}, names)
    return found if accept_placeholders else found + placeholders(image)


def for_players(image_path, accept_placeholders=False, copy_name=None):
    """not_for_players() of the program at |image_path|, which may be no
    program at all, to be copied as |copy_name|."""
    names = (pathlib.Path(image_path).name,) + ((copy_name,) if copy_name else ())
    try:
        return not_for_players(pe_image.read(image_path), accept_placeholders=accept_placeholders, names=names)
    except (OSError, pefile.PEFormatError) as error:
        return ["not a Windows program: %s" % error]


def problems(image_path, machine, config, accept_placeholders=False):
    image = pe_image.read(image_path)
    found = below_the_floor(image, machine) + not_for_players(image, config, accept_placeholders,
                                                              (pathlib.Path(image_path).name,))
    want_machine, want_magic = MACHINES[machine]
    if image.FILE_HEADER.Machine != want_machine or image.OPTIONAL_HEADER.Magic != want_magic:
        found.append("machine 0x%x, magic 0x%x: not %s" % (image.FILE_HEADER.Machine,
                                                          image.OPTIONAL_HEADER.Magic, machine))
    if image.OPTIONAL_HEADER.Subsystem != WINDOWS_GUI:
        found.append("subsystem %d, not the Windows GUI" % image.OPTIONAL_HEADER.Subsystem)

    found += foreign_dlls(image)
    imported_calls = {name.encode() for _, name, _, how in imports(image) if name and how == "imports"}
    data = bytes(image.__data__)
    missing = [call.decode() for call in DLL_SEARCH_CALLS if call + b"\0" not in data]
    if missing or b"GetProcAddress" not in imported_calls:
        found.append("does not narrow the DLL search to the system folder: it does not name %s" % (
            ", ".join(missing) or "anything (no GetProcAddress)"))

    resources = pe_image.resources(image)
    # Without a manifest, Windows Vista and later virtualize the PE32's
    # writes below Program Files as they do the runtime's: with one, the
    # packages would go where the runtime does not look.
    manifests = [key for key in resources if key[0] == RT_MANIFEST]
    if manifests:
        found.append("carries a manifest (RT_MANIFEST %s), which turns off the virtualization of its writes" % (
            manifests,))
    for name in ("S1", "S2"):
        key = ("PKG", name, FRENCH_FRANCE)
        payload = (pathlib.Path(config["LAUNCHER_PAYLOAD_DIR"]) / (name + ".PKG")).read_bytes()
        if key not in resources:
            found.append("no resource PKG/%s in language 0x%04x (has: %s)" % (name, FRENCH_FRANCE, sorted(
                resources, key=str)))
        elif resources[key] != payload:
            found.append("resource PKG/%s differs from %s.PKG" % (name, name))

    # A release's build carries its record, byte for byte the one it was given.
    record = config.get("LAUNCHER_BUILD_RECORD")
    if record and resources.get((build_record.RESOURCE_TYPE, build_record.RESOURCE_NAME, FRENCH_FRANCE)) != \
            pathlib.Path(record).read_bytes():
        found.append("resource %s/%s is not the build record %s" % (build_record.RESOURCE_TYPE,
                                                                    build_record.RESOURCE_NAME, record))

    icon = pe_image.first_icon_group(image)
    want_icon = pe_image.icon_file_images(config["LAUNCHER_ICON"])
    if icon != want_icon:
        found.append("the first icon group is not %s: %s" % (config["LAUNCHER_ICON"], icon and [
            (w, h, bits, len(data or b"")) for w, h, bits, data in icon]))

    block = pe_image.version_block(image)
    if block is None:
        found.append("no version block")
    else:
        file_version, product_version, texts = block
        want = {key: config[variable] for key, variable in VERSION_TEXTS.items()}
        # A diagnostic build says so in its description (CMakeLists.txt).
        if is_diagnostic(image, config):
            want["FileDescription"] += config.get("LAUNCHER_DIAGNOSTIC_DESCRIPTION", "")
        want["OriginalFilename"] = config["LAUNCHER_OUTPUT_NAME"] + ".exe"
        want["InternalName"] = config["LAUNCHER_OUTPUT_NAME"]
        numbers = ".".join(str(int(n)) for n in config["LAUNCHER_VERSION"].split("."))
        if (file_version, product_version) != (numbers, numbers):
            found.append("version numbers %s and %s, want %s" % (file_version, product_version, numbers))
        if texts != want:
            found.append("version texts %r, want %r" % (texts, want))
    return found


USAGE = ("usage: check_image.py BUILD_DIR {i386|amd64} [MAX_OVERHEAD] [--accept-placeholders]\n"
         "       check_image.py --floor IMAGE {i386|amd64}\n"
         "       check_image.py --for-players IMAGE [--accept-placeholders]")
ACCEPT_PLACEHOLDERS = "--accept-placeholders"
# The preset that builds each machine's program.
PRESET_OF = {"i386": "release", "amd64": "win64"}


def arguments(argv):
    """(build folder, machine, overhead or None, whether the placeholders
    are accepted), or None when they are off."""
    accept = ACCEPT_PLACEHOLDERS in argv
    argv = [arg for arg in argv if arg != ACCEPT_PLACEHOLDERS]
    if len(argv) not in (2, 3) or argv[1] not in MACHINES or (len(argv) == 3 and not argv[2].isdigit()):
        return None
    return pathlib.Path(argv[0]), argv[1], int(argv[2]) if len(argv) == 3 else None, accept


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--floor" and sys.argv[3] in MACHINES:
        image = pe_image.read(sys.argv[2])
        found = below_the_floor(image, sys.argv[3]) + foreign_dlls(image)
        for problem in found:
            print("%s: %s" % (sys.argv[2], problem))
        if not found:
            print("%s: loads on the oldest Windows for %s" % (sys.argv[2], sys.argv[3]))
        return 1 if found else 0
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--for-players" and sys.argv[3:] in ([], [ACCEPT_PLACEHOLDERS]):
        found = for_players(sys.argv[2], accept_placeholders=len(sys.argv) == 4)
        for problem in found:
            print("%s: %s" % (sys.argv[2], problem))
        return 1 if found else 0
    parsed = arguments(sys.argv[1:])
    if parsed is None:
        print(USAGE, file=sys.stderr)
        return 2
    build_dir, machine, max_overhead, accept_placeholders = parsed
    preset = PRESET_OF[machine]
    build_first = "cmake --preset %s && cmake --build --preset %s" % (preset, preset)
    if not (build_dir / "CMakeCache.txt").is_file():
        print("%s holds no build: configure and build it first (%s)." % (build_dir, build_first), file=sys.stderr)
        return 2
    config = configured(build_dir)
    image_path = build_dir / (config["LAUNCHER_OUTPUT_NAME"] + ".exe")
    if not image_path.is_file():
        print("%s is configured but %s is not built yet: build it first (cmake --build %s)." % (
            build_dir, image_path.name, build_dir), file=sys.stderr)
        return 2
    found = problems(image_path, machine, config, accept_placeholders)
    if max_overhead is not None:
        sizes = pe_image.size_overhead(image_path, pathlib.Path(build_dir) / "bench" / "bench-empty.exe")
        print("%s: %d bytes, resources %d, empty program %d: overhead %d" % (
            image_path, sizes["launcher"], sizes["resources"], sizes["empty"], sizes["overhead"]))
        if sizes["overhead"] > max_overhead:
            found.append("overhead over an empty program is %d bytes, more than %d" % (sizes["overhead"], max_overhead))
    for problem in found:
        print("%s: %s" % (image_path, problem))
    if not found:
        print("%s: %s, GUI, Windows DLLs only, both packages, icon and version block as configured" % (
            image_path, machine))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
