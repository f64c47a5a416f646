#!/usr/bin/env python3
"""What a launch costs against the size of the packages, from kilobytes to
the most the launcher can carry: the PE32 launcher built with packages of
each size, timed under Wine from start to exit (bench-run.exe) on a first
launch (the title folder empty: write, read back, flush, move) and on a
repeat launch (the packages already there: read and compare), beside the
floor for the same bytes: writing them once and flushing them, and reading
them once in large blocks (bench-floor.exe), and beside the same launcher
with nothing to do (the runtime not registered, no title folder): what
loading an image of that size costs, before any work.
Prints one table of medians in milliseconds. A measurement, not a test.

    package_sizes.py BUILDS_DIR [ROUNDS]
"""

import pathlib
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "system"))
import winelab  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parent.parent
MiB = 1024 * 1024


def limit():
    """The most the packages may hold together (cmake/resources.cmake)."""
    text = (SOURCE / "cmake" / "resources.cmake").read_text()
    return int(re.search(r"set\(LAUNCHER_MAX_PACKAGE_BYTES (\d+)\)", text).group(1))


def sizes():
    return [16 * 1024, MiB, 16 * MiB, 256 * MiB, limit()]


def label(size):
    return "%d KiB" % (size // 1024) if size < MiB else "%d MiB" % (size // MiB)


def build(builds, size):
    """A release launcher whose packages hold |size| bytes together (S2 of
    1 KiB, S1 the rest), built once; returns its path."""
    folder = builds / "bench-sizes" / ("%d" % size)
    program = folder / "build" / "launcher.exe"
    if program.exists():
        return program
    packages = folder / "packages"
    packages.mkdir(parents=True, exist_ok=True)
    # Bytes of no pattern, so that no layer below can take a short cut.
    block = bytes(range(256)) * 4096
    with open(packages / "S1.PKG", "wb") as s1:
        left = size - 1024
        while left > 0:
            s1.write(block[:min(left, len(block))])
            left -= len(block)
    (packages / "S2.PKG").write_bytes(block[:1024])
    for command in (["cmake", "--preset", "release", "-B", folder / "build", "-DLAUNCHER_PAYLOAD_DIR=%s" % packages],
                    ["cmake", "--build", folder / "build", "--target", "launcher"]):
        done = subprocess.run([str(part) for part in command], cwd=SOURCE, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit("building the launcher with %s of packages failed: %s" % (label(size), done.stdout[-800:]))
    return program


def timed(prefix, builds, program, *arguments, cwd):
    """Milliseconds from start to exit of |program| with |arguments|."""
    runner = builds / "win32" / "bench" / "bench-run.exe"
    status, out, _ = prefix.run([runner, program, *arguments], cwd=cwd, timeout=1200)
    fields = out.decode("utf-8", "replace").split()
    if status != 0 or len(fields) != 2 or fields[1] != "1":
        raise SystemExit("%s %s: %s (runner status %d); Wine's output is kept in %s" % (
            program, " ".join(arguments), " ".join(fields) or "no output", status, prefix.last_log))
    return int(fields[0]) / 1000


def main():
    builds = pathlib.Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    root = builds / "bench-sizes-run"
    shutil.rmtree(root, ignore_errors=True)
    prefix = winelab.Prefix(root)
    print("Building a launcher for each size, and a Wine prefix in %s ..." % prefix.path, file=sys.stderr)
    programs = {size: build(builds, size) for size in sizes()}
    prefix.create()
    floor = prefix.windows_path(builds / "win32" / "bench" / "bench-floor.exe")
    rows = []
    try:
        runtime = prefix.install_runtime(builds / "win32" / "standin-tarvex.exe")
        title = runtime.joinpath(*winelab.TITLE_FOLDER)
        player = root / "player"
        player.mkdir()
        scratch = prefix.windows_path(root / "floor.bin")
        for size, program in programs.items():
            print("%s ..." % label(size), file=sys.stderr)
            launcher = prefix.windows_path(program)
            times = {"first": [], "write floor": [], "repeat": [], "read floor": [], "idle": []}
            for _ in range(rounds):
                for name in winelab.PACKAGES:
                    (title / (name + ".PKG")).unlink(missing_ok=True)
                times["first"].append(timed(prefix, builds, launcher, cwd=player))
                times["repeat"].append(timed(prefix, builds, launcher, cwd=player))
                times["write floor"].append(timed(prefix, builds, floor, "write", scratch, str(size), cwd=player))
                times["read floor"].append(timed(prefix, builds, floor, "read",
                                                 prefix.windows_path(title / "S1.PKG"), cwd=player))
                prefix.remove_association()
                times["idle"].append(timed(prefix, builds, launcher, cwd=player))
                prefix.set_open_command(winelab.QUOTED_OPEN_COMMAND.format(dir=winelab.RUNTIME_FOLDER))
                winelab.clear_records(runtime)
            rows.append((size, {name: statistics.median(values) for name, values in times.items()}))
        (root / "floor.bin").unlink(missing_ok=True)
    finally:
        prefix.close()

    print("| packages | launcher, nothing to do | first launch | its work | floor: write, flush | repeat launch "
          "| its work | floor: read |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for size, median in rows:
        print("| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f |" % (
            label(size), median["idle"], median["first"], median["first"] - median["idle"], median["write floor"],
            median["repeat"], median["repeat"] - median["idle"], median["read floor"]))
    print()
    print("Medians of %d runs, in milliseconds from process creation to exit under Wine; a launch's work is its "
          "time less that of the launcher with nothing to do." % rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
