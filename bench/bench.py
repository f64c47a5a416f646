#!/usr/bin/env python3
"""Measures the launcher: its size against an empty program; its time from
start to exit under Wine against a bare program that makes only the same
platform calls, and against the empty program, for the PE32 deliverable and
its x86-64 twin; and, inside one process, the launcher's own work against
the bare calls. Prints one report of tables.

    bench.py BUILDS_DIR [ROUNDS]

Whole programs are timed inside Windows by bench-run.exe, from process
creation to exit, in a new random order each round and after a random pause,
so that a slow moment of the machine, or of Wine, falls on all alike; the
runner then waits for what the program started (the interpreter) and for
nothing else. This is a measurement, not a test.
"""

import datetime
import os
import pathlib
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "system"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "publishing"))
import call_log  # noqa: E402
import pe_image  # noqa: E402
import winelab  # noqa: E402

BUILDS = {"win32": "PE32", "win64": "x86-64"}
PROGRAMS = {"launcher": "launcher.exe", "bare calls": "bench/bench-bare.exe", "empty WinMain": "bench/bench-empty.exe"}


def machine():
    model = "unknown processor"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.partition(":")[2].strip()
            break
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    return "%s, %d cores, %s, %s" % (model, os.cpu_count(), platform.system() + " " + platform.release(), wine)


# How many times a run is made again when Wine lost a start in it, as in the
# tests (tests/system/launcher_e2e.py).
WINE_RETRIES = 3


class WineLostAStart(Exception):
    """Wine, not the program measured, failed to start a process."""


def timed_run(prefix, builds, build, name, cwd, runtime):
    """Milliseconds from start to exit of one run of the program |name|.
    Raises WineLostAStart when Wine lost the program's start or the
    interpreter's; stops the benchmark, saying why, when the program itself
    went wrong."""
    program = PROGRAMS[name]
    runner = builds / build / "bench" / "bench-run.exe"
    winelab.clear_records(runtime)
    status, out, _ = prefix.run([runner, prefix.windows_path(builds / build / program)], cwd=cwd)
    said = out.decode("utf-8", "replace").strip()
    fields = said.split()
    if said.startswith("not started") or (status != 0 and not said):
        raise WineLostAStart("%s %s: the runner could not start it (%s, status %d)" % (build, name, said, status))
    if status != 0 or len(fields) != 2 or fields[1] != "1":
        raise SystemExit("%s %s: %s (runner status %d); Wine's output is kept in %s" % (
            build, name, said or "no output", status, prefix.last_log))
    if name != "empty WinMain" and not winelab.records(runtime):
        why_no_interpreter(prefix, builds, build, name, cwd, runtime)
    return int(fields[0]) / 1000


def why_no_interpreter(prefix, builds, build, name, cwd, runtime):
    """A run of |name| started no interpreter: runs it again under the relay
    log and tells, as the tests do, whether Wine lost the start (raises
    WineLostAStart) or the launcher did not ask for it (stops the benchmark)."""
    program = builds / build / PROGRAMS[name]
    if name != "launcher":
        raise WineLostAStart("%s %s: no interpreter was started, by the calls alone" % (build, name))
    winelab.clear_records(runtime)
    prefix.run([program], cwd=cwd, debug=winelab.RELAY)
    calls = winelab.wait_for_relay_end(prefix.last_log, program)
    runtime_name = winelab.RUNTIME_FOLDER
    current_folder = prefix.windows_path(cwd) + "\\"
    lost = call_log.lost_by_wine(calls, runtime_name, current_folder)
    broken = call_log.check(calls, runtime_name, current_folder)
    if lost or (not broken and winelab.wait_for_records(runtime, 1, seconds=10)):
        raise WineLostAStart("%s launcher: no interpreter was started; run again under the relay log, %s" % (
            build, lost or "it started one"))
    raise SystemExit("%s launcher: no interpreter was started, nor when run again under the relay log (%s); its "
                     "log is kept in %s" % (build, "the calls it made: " + "; ".join(broken) if broken else
                                            "its calls kept every rule: is the runtime's tarvex.exe there?",
                                            prefix.last_log))


def measured(prefix, builds, build, name, cwd, runtime, lost):
    """timed_run, again while Wine loses a start in it, at most WINE_RETRIES
    times more; each loss is told and counted in |lost|."""
    for _ in range(WINE_RETRIES + 1):
        try:
            return timed_run(prefix, builds, build, name, cwd, runtime)
        except WineLostAStart as why:
            lost.append(str(why))
            print("Wine lost a start: %s; run again" % why, file=sys.stderr)
    raise SystemExit("%s %s: Wine lost a start %d times in a row: %s" % (build, name, WINE_RETRIES + 1, lost[-1]))


def main():
    builds = pathlib.Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    sizes = pe_image.size_overhead(builds / "win32" / "launcher.exe", builds / "win32" / "bench" / "bench-empty.exe")

    root = builds / "bench-run"
    shutil.rmtree(root, ignore_errors=True)
    prefix = winelab.Prefix(root)
    print("Preparing a Wine prefix in %s ..." % prefix.path, file=sys.stderr)
    prefix.create()
    runs = [(build, name) for build in BUILDS for name in PROGRAMS]
    times = {run: [] for run in runs}
    in_process = {}
    lost = []
    try:
        # The bare calls name this runtime folder themselves (bench/CMakeLists.txt).
        runtime = prefix.install_runtime(builds / "win64" / "standin-tarvex.exe")
        player = root / "player"
        player.mkdir()
        shuffle = random.Random(1)
        for round_number in range(-2, rounds):  # two rounds to warm up, not counted
            shuffle.shuffle(runs)
            for build, name in runs:
                # Wine's own timing comes in steps; a random pause keeps the
                # runs from falling into step with it.
                time.sleep(shuffle.uniform(0, 0.1))
                elapsed = measured(prefix, builds, build, name, player, runtime, lost)
                if round_number >= 0:
                    times[(build, name)].append(elapsed)
        for build in BUILDS:
            status, out, err = prefix.run([builds / build / "bench" / "bench-in-process.exe", str(4 * rounds + 1)],
                                          cwd=player, timeout=600)
            if status != 0:
                raise SystemExit("bench-in-process (%s) failed with status %d: %s; Wine's output is kept in %s" % (
                    build, status, err.decode("utf-8", "replace")[-300:], prefix.last_log))
            in_process[build] = out.decode().replace("\r\n", "\n").strip()
    finally:
        prefix.close()

    median = {run: statistics.median(values) for run, values in times.items()}
    print("launcher benchmark, %s" % datetime.date.today().isoformat())
    print("machine: %s" % machine())
    print("starts Wine lost, each run made again: %d" % len(lost))
    print()
    print("| size (PE32 deliverable) | bytes |")
    print("| --- | ---: |")
    print("| launcher.exe | %d |" % sizes["launcher"])
    print("| its resources: packages, icon, version block | %d |" % sizes["resources"])
    print("| empty WinMain, same compiler and flags | %d |" % sizes["empty"])
    print("| overhead: launcher - resources - empty | %d |" % sizes["overhead"])
    print()
    print("| start to exit under Wine, %d interleaved runs | median ms | min ms | max ms |" % rounds)
    print("| --- | ---: | ---: | ---: |")
    for build, label in BUILDS.items():
        for name in PROGRAMS:
            values = times[(build, name)]
            print("| %s %s | %.1f | %.1f | %.1f |" % (label, name, median[(build, name)], min(values), max(values)))
    print()
    print("| ratio of medians | %s |" % " | ".join(BUILDS.values()))
    print("| --- |%s" % (" ---: |" * len(BUILDS)))
    for top, bottom in (("launcher", "bare calls"), ("launcher", "empty WinMain"), ("bare calls", "empty WinMain")):
        ratios = ["%.3f" % (median[(build, top)] / median[(build, bottom)]) for build in BUILDS]
        print("| %s / %s | %s |" % (top, bottom, " | ".join(ratios)))
    for build, label in BUILDS.items():
        print()
        print("%s, the launcher's sequence and the bare calls timed inside one process:" % label)
        print()
        print(in_process[build])
    return 0


if __name__ == "__main__":
    sys.exit(main())
