#!/usr/bin/env python3
"""End-to-end cases: the real launcher under Wine, one case a row, each run
on the PE32 deliverable (win32) and on its x86-64 twin (win64).

    launcher_e2e.py --list
    launcher_e2e.py --root DIR --arch ARCH --builds BUILDS --setup | --cleanup
    launcher_e2e.py --root DIR --arch ARCH --builds BUILDS --case NAME [--launcher EXE]

--list prints NAME:BUILD pairs, BUILD being the build a case runs (ARCH, or
ARCH-trace for a case that reads the debugger output). Every case runs the
launcher in a folder of its own and checks the exit status, the packages,
what the stand-in interpreter received and the packages it found, the
debugger output where asked, and that nothing else was left behind. A case
exits with 77 (skipped) and says why when this machine cannot run it.
"""

import argparse
import collections
import contextlib
import dataclasses
import hashlib
import os
import pathlib
import random
import re
import select
import shutil
import subprocess
import sys
import time

import call_log
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import pe_image
import pefile
import winelab

SKIPPED = 77
DEFAULT_RUNTIME = winelab.RUNTIME_FOLDER
PROBE_FILE = "pe32-probe.txt"
PACKAGE_PATH = "Partition\\Ulk\\Vek2demo\\%s.PKG"
ARCHES = ("win32", "win64")

NOT_WRITTEN = "Package not written: the new file could not be written:"
NO_TEMP_FILE = "Package not written: no temporary file could be made beside it:"
TOO_LONG = "Package not written: its path is too long:"
NOT_REPLACED = "Package not written: the package there could not be replaced:"
# Where Windows refused a call for a package, the report gives its error,
# then what is there.
REFUSED = (NO_TEMP_FILE, NOT_WRITTEN, NOT_REPLACED)
WINDOWS_ERROR = "Windows' error "
KEPT_FACT = "The package there is kept as it was."
NO_PACKAGE_FACT = "There is no package there."

# The diagnostic build's report, saved beside the program.
# The diagnostic build's report file: a new one each run, named by its time.
REPORT_NAME = re.compile(r"launcher-report-\d{8}-\d{6}(-\d+)?\.txt", re.IGNORECASE)
REPORT_BOM = b"\xef\xbb\xbf"
REPORT_TITLE = "Diagnostic report"
NOT_REGISTERED_FACT = ("Open command: none could be read (the runtime is not registered, or its command is not text, "
                       "or is 1024 characters or more).")
OPEN_COMMAND_STORED = "Open command as stored, before its variables are expanded: "
NO_RUNTIME_FOLDER_FACT = "Runtime folder: none; every path is relative to the current folder."
WRITTEN_FACT = "Package written: "
LEFT_FACT = "Package left as it was: it already holds the carried bytes: "
INTERPRETER_FACT = "Interpreter started as: "
STARTED = "Start: the interpreter was started."
START_FAILED = "Start failed: the shell's code "
RUNTIME_GONE_FACT = ("The runtime's folder does not exist: the runtime was uninstalled or moved, but its file type "
                     "is still registered.")
# The last line of a report saved before the start call and not again.
START_UNDER_WAY = ("(Saved before the start call. A report that ends here was not saved again: the program ended "
                   "during the start, inside Windows' shell or a program it loaded there, such as a shell extension "
                   "or an antivirus.)")
# The lines of a report that are facts of the run, not traced texts.
FACTS = ("Open command", "Runtime folder:", RUNTIME_GONE_FACT, WRITTEN_FACT, LEFT_FACT, INTERPRETER_FACT, STARTED,
         START_FAILED, WINDOWS_ERROR, KEPT_FACT, NO_PACKAGE_FACT)
# The report's first lines: the program, its version, the packages it
# carries, the time, Windows, the current folder.
REPORT_HEADER_LINES = 7


class Skip(Exception):
    pass


class WineLostAStart(Exception):
    """Wine, not the launcher, failed to start a program of the case."""


# How many times a case or a round runs again when Wine lost a start in it.
WINE_RETRIES = 3


def again_when_wine_loses_a_start(what, attempt):
    """Runs |attempt|, and again while Wine loses a start in it, at most
    WINE_RETRIES times more; returns how many times Wine lost one. A launch
    the launcher got wrong fails at once."""
    for lost in range(WINE_RETRIES + 1):
        try:
            attempt()
            return lost
        except WineLostAStart as why:
            print("%s: Wine lost a start (%s); run again" % (what, why))
    raise AssertionError("%s: Wine lost a start %d times in a row" % (what, WINE_RETRIES + 1))


def long_folder(length, letters="de"):
    """A runtime folder of exactly |length| characters, C:\\ddd...\\eee...\\,
    with two letters of the Basic Multilingual Plane in place of d and e."""
    folder = "C:\\"
    while len(folder) + 2 * 61 < length:
        folder += letters[0] * 60 + "\\"
    return folder + letters[1] * (length - len(folder) - 1) + "\\"


# Folders that the ANSI code page of the players' Windows here (1252) cannot
# spell: a call through it would name another folder, or none.
GAMES = "C:\\\u0418\u0433\u0440\u044b\\"  # C:\Игры\
JAPANESE = "C:\\\u30b2\u30fc\u30e0\\\u8868\u30bd\\"  # C:\ゲーム\表ソ\
POLISH = "C:\\\u0141a\u0144cut\\"  # C:\Łańcut\
POLISH_BEST_FIT = "C:\\Lancut\\"  # what the code page's best fit makes of it
BEYOND_THE_BMP = "C:\\Vorn \U0001f3ae\\"  # C:\Vorn 🎮\
# A profile named in Cyrillic, and a runtime installed for that user only.
CYRILLIC_LOCAL_APP_DATA = "C:\\users\\\u041f\u0451\u0442\u0440\\AppData\\Local"  # C:\users\Пётр\...


@dataclasses.dataclass
class Case:
    name: str
    # The registered open command, {dir} standing for the runtime folder;
    # None: not registered, and the runtime is the current folder.
    open_command: str = winelab.QUOTED_OPEN_COMMAND
    # The runtime folder; None: a folder of the case's own below
    # DEFAULT_RUNTIME, so that an interpreter still at work from another case
    # never writes into it.
    runtime: str = None
    # How the open command is stored: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
    # REG_BINARY (its bytes) or REG_DWORD (open_command is the number).
    value_type: str = "REG_SZ"
    # False: the runtime's folder is not there at all (uninstalled, still
    # registered); neither are its title folder and interpreter.
    runtime_folder: bool = True
    title_folder: bool = True
    interpreter: bool = True
    # tarvex.exe is there, but is no program (a text), in place of the stand-in.
    interpreter_not_a_program: bool = False
    old_packages: dict = dataclasses.field(default_factory=dict)  # name -> bytes there before
    read_only: tuple = ()  # packages whose old file is read-only
    locked_title_folder: bool = False  # title folder not writable, and root's override dropped
    full_disk: bool = False  # the title folder is a tmpfs with no room left
    held: tuple = ()  # files in the title folder another process holds open during the run
    # Files in the title folder another process holds open during the run,
    # letting them be deleted but keeping writers out: a deleted one goes
    # once it lets go, and its name cannot be created till then.
    held_deletable: tuple = ()
    # Packages another process holds open until a moment after the launcher's
    # temporary file for it appears.
    held_briefly: tuple = ()
    # Name in the title folder -> "read-only file" | "folder"
    leftovers: dict = dataclasses.field(default_factory=dict)
    # Another process has the packages' lock: "abandoned" (a thread of it
    # ended without releasing it) or "held" (it releases it LOCK_HELD_MS
    # after the start).
    lock: str = None
    # The player's current folder is this deep, as Windows names it; the
    # runtime is then not registered.
    deep_cwd: int = 0
    args: tuple = ()
    # Texts expected on the debugger output, in order, {dir} standing for the
    # runtime folder; None: not looked at, and the build without traces runs.
    trace: list = None
    # Packages expected to keep their old bytes (or stay missing).
    kept: tuple = ()
    # Windows' error that the report gives for each package Windows refused.
    windows_error: int = None
    # Another runtime folder, laid out alike with old packages, that the
    # launcher must leave as it is and not start from.
    decoy: str = None
    # The player's %LOCALAPPDATA% for the run.
    local_app_data: str = None
    # Packages there before that hold the carried bytes already.
    current: tuple = ()
    # Whether the launcher can take the runtime folder from the command;
    # else it works relative to its current folder.
    located: bool = True

    def runtime_name(self):
        if self.runtime is None:
            return DEFAULT_RUNTIME + self.name + "\\"
        return self.runtime

    def build(self, arch):
        return arch + "-trace" if self.trace is not None else arch


def traced_for(reason, *names):
    return [text for name in names for text in (reason, "{dir}" + PACKAGE_PATH % name)]


OLD = {"S1": b"old S1 " * 40, "S2": b"old S2"}


NOT_REGISTERED = [NO_TEMP_FILE, PACKAGE_PATH % "S1", NO_TEMP_FILE, PACKAGE_PATH % "S2",
                  "The specified file was not found. "]
# How long the "held" lock is kept, and the least the launcher must wait.
LOCK_HELD_MS = 1500


def expanding_past_the_limit():
    """An expandable open command of 1023 characters, the most a read takes,
    that %ProgramFiles% makes longer than that."""
    head, tail = '"%ProgramFiles%\\', '\\tarvex.exe" "%1"'
    return head + "x" * (1023 - len(head) - len(tail)) + tail


CASES = [
    Case("registered_quoted_path_with_blank"),
    Case("registered_unquoted_path", open_command="{dir}tarvex.exe %1", runtime="C:\\Vorn\\"),
    Case("registered_path_then_open_switch", open_command='"{dir}tarvex.exe" /open "%1"',
         runtime="C:\\Vorn Rt\\"),
    Case("registered_non_ascii_folder", runtime="C:\\Program Files\\Ex\u00e9cutable V\u00f6rn\\"),
    # Letters of other scripts, through the wide calls.
    Case("cyrillic_folder", runtime=GAMES + "\u0412\u043e\u0440\u043d\\", old_packages=OLD),
    Case("japanese_folder_unquoted_with_switch", runtime=JAPANESE, open_command="{dir}tarvex.exe /open %1"),
    Case("letter_beyond_the_bmp", runtime=BEYOND_THE_BMP),
    # The folder the best fit would name is another runtime's: neither
    # written nor started.
    Case("polish_folder_not_its_look_alike", runtime=POLISH, decoy=POLISH_BEST_FIT, old_packages=OLD),
    Case("expandable_command_in_a_cyrillic_profile", open_command='"%LOCALAPPDATA%\\Vorn\\tarvex.exe" "%1"',
         value_type="REG_EXPAND_SZ", runtime=CYRILLIC_LOCAL_APP_DATA + "\\Vorn\\",
         local_app_data=CYRILLIC_LOCAL_APP_DATA, trace=[]),
    Case("stale_temporary_files_in_a_cyrillic_folder", runtime=GAMES + "\u0421\u0442\u0430\u0440\u044b\u0435\\",
         old_packages=OLD, leftovers={"S1.PKG.tmp": "read-only file", "S2.PKG.1f4.tmp": "read-only file"}, trace=[]),
    # A trace names the path as it is.
    Case("cyrillic_title_folder_missing_traced", runtime=GAMES + "\u041d\u0435\u0442\\", title_folder=False,
         trace=traced_for(NO_TEMP_FILE, "S1", "S2"), kept=("S1", "S2"), windows_error=3),
    # The path limit is counted in UTF-16 units (in UTF-8 these paths take
    # twice as many bytes), on the longest temporary name any run may give:
    # one with a process number of 8 hex digits fits below the first folder
    # with nothing to spare, and not below the second, one letter longer.
    Case("cyrillic_path_just_under_the_limit", runtime=long_folder(217, "\u0416\u042f"), old_packages=OLD,
         trace=[]),
    Case("cyrillic_path_just_over_the_limit", runtime=long_folder(218, "\u0416\u042f"), old_packages=OLD,
         trace=traced_for(TOO_LONG, "S1", "S2"), kept=("S1", "S2")),
    # %ProgramFiles% leads where the shell that runs the command finds it,
    # on 64-bit Windows the 64-bit folder, for the PE32 too.
    Case("registered_expandable_command", open_command='"%ProgramFiles%\\Vorn Exp\\tarvex.exe" "%1"',
         runtime="C:\\Program Files\\Vorn Exp\\", value_type="REG_EXPAND_SZ", trace=[]),
    Case("expandable_common_files_in_any_case",
         open_command='"%commonPROGRAMfiles%\\Vorn Common\\tarvex.exe" "%1"',
         runtime="C:\\Program Files\\Common Files\\Vorn Common\\", value_type="REG_EXPAND_SZ", trace=[]),
    Case("expandable_x86_folder_kept", open_command='"%ProgramFiles(x86)%\\Vorn X86\\tarvex.exe" "%1"',
         runtime="C:\\Program Files (x86)\\Vorn X86\\", value_type="REG_EXPAND_SZ", trace=[]),
    # Taken as not registered: relative paths, and nothing to write into.
    Case("expanded_command_too_long_is_not_used", open_command=expanding_past_the_limit(),
         value_type="REG_EXPAND_SZ", title_folder=False, interpreter=False, trace=NOT_REGISTERED, located=False, windows_error=3),
    Case("command_stored_as_binary_is_not_used", value_type="REG_BINARY", title_folder=False, interpreter=False,
         trace=NOT_REGISTERED, located=False, windows_error=3),
    Case("command_stored_as_multi_string_is_not_used", value_type="REG_MULTI_SZ", title_folder=False,
         interpreter=False, trace=NOT_REGISTERED, located=False, windows_error=3),
    # Its four bytes read as text would be a folder, \\\\.
    Case("command_stored_as_number_is_not_used", open_command="0x5c5c5c5c", value_type="REG_DWORD",
         title_folder=False, interpreter=False, trace=NOT_REGISTERED, located=False, windows_error=3),
    Case("not_registered_uses_current_folder", open_command=None),
    Case("old_packages_replaced_exactly",
         old_packages={"S1": bytes(range(256)) * 40, "S2": b"old"}),
    Case("packages_up_to_date_left_alone", current=("S1", "S2"), trace=[]),
    Case("one_package_up_to_date_the_other_replaced", current=("S1",), old_packages={"S2": OLD["S2"]}, trace=[]),
    Case("read_only_package_kept", old_packages={"S1": b"read-only old S1"}, read_only=("S1",), kept=("S1",)),
    Case("title_folder_missing", title_folder=False, kept=("S1", "S2")),
    # Uninstalled but still registered: the report names the one cause.
    Case("runtime_folder_gone_traced", runtime_folder=False, title_folder=False, interpreter=False,
         trace=traced_for(NO_TEMP_FILE, "S1", "S2") + ["The specified file was not found. "], kept=("S1", "S2"),
         windows_error=3),
    Case("title_folder_not_writable", old_packages={"S1": b"old S1"}, locked_title_folder=True,
         trace=traced_for(NO_TEMP_FILE, "S1", "S2"), kept=("S1", "S2"), windows_error=5),
    Case("full_disk_keeps_old_packages", old_packages=OLD, full_disk=True,
         trace=traced_for(NOT_WRITTEN, "S1", "S2"), kept=("S1", "S2"), windows_error=112),
    Case("package_held_open_is_kept", old_packages=OLD, held=("S1.PKG",),
         trace=traced_for(NOT_REPLACED, "S1"), kept=("S1",), windows_error=5),
    # Let go within the launcher's retries.
    Case("package_held_for_a_moment_is_replaced", old_packages=OLD, held_briefly=("S1",), trace=[]),
    Case("lock_abandoned_by_a_crashed_launcher_is_had", old_packages=OLD, lock="abandoned", trace=[]),
    Case("lock_held_for_a_while_is_waited_for", old_packages=OLD, lock="held", trace=[]),
    Case("stale_read_only_temporary_file", old_packages=OLD, leftovers={"S1.PKG.tmp": "read-only file"},
         trace=[]),
    Case("stale_folder_under_temporary_name", old_packages=OLD, leftovers={"S1.PKG.tmp": "folder"}, trace=[]),
    # Passed by, and left as it was found: read-only.
    Case("held_read_only_temporary_file_stays_read_only", old_packages=OLD,
         leftovers={"S1.PKG.tmp": "read-only file"}, held=("S1.PKG.tmp",), trace=[]),
    # Deleted, but its name is still taken while another program has it
    # open: the package goes through a name of the launcher's own, and the
    # leftover is gone once that program lets go.
    Case("stale_temporary_file_deleted_while_held", old_packages=OLD, leftovers={"S1.PKG.tmp": "read-only file"},
         held_deletable=("S1.PKG.tmp",), trace=[]),
    # Another launcher's that crashed without the lock, and one of a process
    # number with the most digits.
    Case("stale_temporary_files_of_other_processes", old_packages=OLD,
         leftovers={"S1.PKG.1f4.tmp": "read-only file", "S2.PKG.ffffffff.tmp": "read-only file"}, trace=[]),
    # The packages' paths pass 260 characters; the interpreter's does not.
    Case("long_runtime_folder_writes_nothing", runtime=long_folder(232), old_packages=OLD,
         trace=traced_for(TOO_LONG, "S1", "S2"), kept=("S1", "S2")),
    # Only the temporary files' paths pass 260 characters.
    Case("long_temporary_path_writes_nothing", runtime=long_folder(227), old_packages=OLD,
         trace=traced_for(TOO_LONG, "S1", "S2"), kept=("S1", "S2")),
    # Short relative paths whose full paths pass 260 characters.
    Case("deep_current_folder_writes_nothing", open_command=None, deep_cwd=236, old_packages=OLD,
         interpreter=False, trace=[TOO_LONG, PACKAGE_PATH % "S1", TOO_LONG, PACKAGE_PATH % "S2",
                                   "The specified file was not found. "], kept=("S1", "S2")),
    Case("no_interpreter_traced", interpreter=False, trace=["The specified file was not found. "]),
    # The one message in the system's code page, not UTF-8: its byte 0xAE
    # reaches the debugger as it is.
    Case("interpreter_not_a_program_traced", interpreter=False, interpreter_not_a_program=True,
         trace=[" The .exe file is invalid (non-Win32\u00ae .exe or error in .exe image)."]),
    Case("no_interpreter_silent_by_default", interpreter=False),
    Case("command_line_ignored", args=("--help", "/open", "a b", "%1", "-DLAUNCHER_TRACE")),
]

# Rounds of launchers started at the same moment, as a player double-clicking
# more than once: (how many, old packages there first), taken in turn for
# CONCURRENT_SECONDS, at most CONCURRENT_MAX_ROUNDS.
CONCURRENT_KINDS = [(2, False), (2, True), (5, False), (5, True)]
CONCURRENT_SECONDS = 30
CONCURRENT_MAX_ROUNDS = 200
CONCURRENT_CASE = "simultaneous_launches"
PLATFORM_CASE = "platform"
# The same tests on the diagnostic build, whose report they check too.
PLATFORM_TRACED_CASE = "platform_traced"
# The diagnostic build's report in a real window on a screen (Xvfb).
REPORT_WINDOW_CASE = "report_window"
# ... and as a player uses it: keys, the clipboard, other windows, screens.
REPORT_WINDOW_USE_CASE = "report_window_use"

# A diagnostic launcher whose start call ends the process, inside the shell.
START_CRASH_CASE = "start_crashes_in_the_shell"

# Launchers killed (SIGKILL, as a crash or the power button ends them) at
# moments spread over their run, half of them while they write: about
# KILL_SECONDS of rounds, at least KILL_MIN_ROUNDS and until a kill came
# while a temporary file was there (KILL_MAX_ROUNDS at most), the title
# folder empty or holding old packages in turn. The launcher carries packages of a few
# megabytes, which widens the moments of writing.
KILL_CASE = "killed_at_any_moment"
KILL_SECONDS = 20
KILL_MIN_ROUNDS = 10
KILL_MAX_ROUNDS = 100

def check(condition, what):
    if not condition:
        raise AssertionError(what)


def expected_package(case, name, carried):
    """The bytes a package should hold after the run, or None for no file."""
    if not case.title_folder:
        return None
    if name in case.kept:
        return case.old_packages.get(name)
    return carried[name]


def check_record(record, prefix, cwd, packages):
    """What one stand-in received: |packages| is {name: bytes or None}."""
    check(record["parameter"] == winelab.START_PARAMETER, "parameter byte for byte, got %r" % record["parameter"])
    check(record["command_line"].endswith(" " + winelab.START_PARAMETER),
          "no quoting added around the parameter: %r" % record["command_line"])
    check(record["current_directory"].lower() == prefix.windows_path(cwd).lower(),
          "working directory is the launcher's: %r" % record["current_directory"])
    check(record["show_window"] == "1", "shown normally (SW_SHOWNORMAL): %r" % record["show_window"])
    for name, data in packages.items():
        key = name + ".PKG"
        want = "missing" if data is None else winelab.package_summary(data)
        check(record[key] == want, "%s complete when started: %s, want %s" % (key, record[key], want))


def program_path(builds, build, name):
    return pathlib.Path(builds).resolve() / build / name


class FullDisk:
    """A 64 KiB tmpfs mounted on |folder|, which fill() then fills up;
    unmounted at the end. Skips when this machine cannot mount one."""

    def __init__(self, folder):
        self.folder = folder

    def __enter__(self):
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", str(self.folder)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            raise Skip("cannot mount a small tmpfs for the full disk: %s" % mounted.stderr.strip())
        return self

    def fill(self):
        with open(self.folder / "filler", "wb", buffering=0) as filler:
            for size in (4096, 1):
                try:
                    while True:
                        filler.write(b"f" * size)
                except OSError:
                    pass

    def __exit__(self, *_):
        # Lazily: Wine may still have the folder open for a moment.
        subprocess.run(["umount", "--lazy", str(self.folder)], check=False)


def unmount_below(root):
    """Detaches whatever an interrupted run left mounted below |root|."""
    root = os.path.realpath(root)
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1].encode().decode("unicode_escape") for line in mounts]
    for point in sorted(points, reverse=True):
        if point.startswith(root + "/"):
            subprocess.run(["umount", "--lazy", point], check=False)


def registry_data(case, runtime_name):
    """The open command as `reg add` takes a value of the case's type."""
    command = case.open_command.format(dir=runtime_name)
    if case.value_type == "REG_BINARY":
        return (command + "\0").encode("cp1252").hex()
    return command


def set_up_runtime(case, prefix, cwd, standin):
    """Registers and lays out the runtime; returns (its Unix folder, its
    Windows name)."""
    if case.open_command is None:
        prefix.remove_association()
        runtime_name = prefix.windows_path(cwd) + "\\"
        runtime = cwd
    else:
        runtime_name = case.runtime_name()
        runtime = prefix.unix_path(runtime_name)
        shutil.rmtree(runtime, ignore_errors=True)
        prefix.set_open_command(registry_data(case, runtime_name), case.value_type)
    if case.runtime_folder:
        winelab.make_runtime(runtime, standin, case.title_folder, case.interpreter)
    if case.interpreter_not_a_program:
        (runtime / "tarvex.exe").write_bytes(b"not a program\r\n")
    return runtime, runtime_name


@dataclasses.dataclass
class Scene:
    """What a case runs in: its folder, the player's current folder, the
    launcher and the packages it carries, the runtime (Unix and Windows)."""
    base: pathlib.Path
    cwd: pathlib.Path
    launcher: pathlib.Path
    carried: dict
    runtime: pathlib.Path
    runtime_name: str
    # The player's current folder as the launcher names it, ending in a
    # separator.
    current_folder: str
    # The folder of a diagnostic build's own copy of the program, where it
    # saves its reports; None for a build without a report.
    report_folder: pathlib.Path = None

    @property
    def reports(self):
        """The report files saved beside the program."""
        return sorted(path for path in self.report_folder.iterdir() if REPORT_NAME.fullmatch(path.name))

    @property
    def report(self):
        """The one report file saved beside the program (a name that is
        none where there is none, or more)."""
        reports = self.reports
        return reports[0] if len(reports) == 1 else self.report_folder / ("%d reports" % len(reports))

    @property
    def title(self):
        return self.runtime.joinpath(*winelab.TITLE_FOLDER)

    def located_runtime_name(self, case):
        """The runtime folder as the launcher names it: "" where it works
        relative to its current folder."""
        return self.runtime_name if case.located else ""


def deep_folder(prefix, folder, length):
    """|folder| with subfolders added until Windows names it with |length|
    characters."""
    while len(prefix.windows_path(folder)) < length:
        room = length - len(prefix.windows_path(folder)) - 1
        folder = folder / ("d" * min(room, 50) if room > 0 else "d")
    return folder


def set_the_scene(case, prefix, arch, builds, launcher=None):
    base = prefix.root / "cases" / case.name
    shutil.rmtree(base, ignore_errors=True)
    cwd = base / "player's folder"
    if case.deep_cwd:
        cwd = deep_folder(prefix, cwd, case.deep_cwd)
    cwd.mkdir(parents=True)
    launcher = pathlib.Path(launcher).resolve() if launcher else program_path(builds, case.build(arch), "launcher.exe")
    report = None
    if case.trace is not None:
        # The report is saved beside the program: a copy of its own, in the case's folder.
        (base / "program").mkdir()
        launcher = pathlib.Path(shutil.copy(launcher, base / "program" / "launcher.exe"))
        report = base / "program"
    carried = pe_image.carried_packages(launcher)
    check(sorted(carried) == list(winelab.PACKAGES), "launcher carries S1 and S2: %s" % sorted(carried))
    runtime, runtime_name = set_up_runtime(case, prefix, cwd, program_path(builds, arch, "standin-tarvex.exe"))
    return Scene(base, cwd, launcher, carried, runtime, runtime_name, prefix.windows_path(cwd) + "\\", report)


def files_left(runtime):
    """What is below the runtime folder, the interpreters' records aside."""
    return {path for path in winelab.files_below(runtime) if not winelab.is_record(path)}


def lay_decoy(case, prefix, arch, builds):
    """The case's decoy runtime, with old packages; returns its Unix folder
    and what is in it, or (None, None)."""
    if case.decoy is None:
        return None, None
    decoy = prefix.unix_path(case.decoy)
    shutil.rmtree(decoy, ignore_errors=True)
    winelab.make_runtime(decoy, program_path(builds, arch, "standin-tarvex.exe"))
    lay_packages(decoy.joinpath(*winelab.TITLE_FOLDER), old=True)
    return decoy, snapshot(decoy)


def snapshot(folder):
    """Every file below |folder| with its bytes."""
    return {path: (folder / path).read_bytes() if (folder / path).is_file() else None
            for path in winelab.files_below(folder)}


def run_case(case, prefix, arch, builds, launcher=None):
    scene = set_the_scene(case, prefix, arch, builds, launcher)
    base, cwd, launcher, title = scene.base, scene.cwd, scene.launcher, scene.title
    decoy, decoy_before = lay_decoy(case, prefix, arch, builds)

    with FullDisk(title) if case.full_disk else contextlib.nullcontext() as full_disk, \
            prefix.volatile_environment("LOCALAPPDATA", case.local_app_data):
        for name, data in case.old_packages.items():
            (title / (name + ".PKG")).write_bytes(data)
        for name in case.current:
            (title / (name + ".PKG")).write_bytes(scene.carried[name])
        for name in case.read_only:
            os.chmod(title / (name + ".PKG"), 0o444)
        for name, kind in case.leftovers.items():
            if kind == "folder":
                (title / name).mkdir()
                (title / name / "inside").write_bytes(b"kept")
            else:
                (title / name).write_bytes(b"half a package")
                os.chmod(title / name, 0o444)
        if full_disk:
            full_disk.fill()
        if case.locked_title_folder:
            os.chmod(title, 0o555)
        holder = program_path(builds, arch, "holder.exe")
        title_name = scene.runtime_name + "Partition\\Ulk\\Vek2demo\\"
        release = prefix.windows_path(base / "release")
        holders = [hold(prefix, holder, base / ("held%d" % number), [title_name + name, READY, release])
                   for number, name in enumerate(case.held)]
        holders += [hold(prefix, holder, base / ("deletable%d" % number),
                         ["--deletable", title_name + name, READY, release])
                    for number, name in enumerate(case.held_deletable)]
        # Each lets go 100 ms after the launcher's temporary file appears.
        holders += [hold(prefix, holder, base / ("briefly%d" % number),
                         [title_name + name + ".PKG", READY, title_name + name + ".PKG.tmp", "100"])
                    for number, name in enumerate(case.held_briefly)]
        if case.lock:
            milliseconds = "0" if case.lock == "abandoned" else str(LOCK_HELD_MS)
            holders.append(hold(prefix, holder, base / "locked", ["--lock", READY, milliseconds, release]))
        started = time.monotonic()
        try:
            status, _, _ = prefix.run([launcher, *case.args], cwd=cwd, unprivileged=case.locked_title_folder,
                                      debug=winelab.RELAY)
        finally:
            (base / "release").touch()
            for process in holders:
                process.wait(timeout=60)
            if case.locked_title_folder:
                os.chmod(title, 0o755)
        # The launcher's end as its own exit call shows it in the relay log,
        # and what it asked of Windows on the way.
        calls = winelab.wait_for_relay_end(prefix.last_log, scene.launcher)
        lost = case.interpreter and call_log.lost_by_wine(calls, scene.located_runtime_name(case),
                                                          scene.current_folder)
        if lost:
            raise WineLostAStart(lost)
        check(status == 1 and winelab.exit_status(calls) == 1,
              "exit status 1, by its own exit(1): %d, %s" % (status, winelab.exit_status(calls)))
        if case.lock == "held":
            waited = time.monotonic() - started
            check(waited >= LOCK_HELD_MS / 2000, "the launcher waited for the lock: it ended after %.2f s" % waited)
        check_outcome(case, prefix, scene, calls)
    if decoy:
        check(snapshot(decoy) == decoy_before, "%s is left as it was, and nothing there was started: %s" % (
            case.decoy, winelab.files_below(decoy)))


READY = object()


def hold(prefix, holder, ready, args):
    """Starts the holder with |args|, READY standing for the Windows name of
    |ready|, the file it makes once it holds what it was given; returns once
    it does."""
    args = [prefix.windows_path(ready) if arg is READY else arg for arg in args]
    process = prefix.start([holder, *args])
    deadline = time.monotonic() + 60
    while not ready.exists():
        check(process.poll() is None and time.monotonic() < deadline, "the holder is ready: %s" % args)
        time.sleep(0.02)
    return process


def check_outcome(case, prefix, scene, calls):
    """What a case's launch, whose own calls are |calls|, left and did."""
    runtime, cwd, carried, title = scene.runtime, scene.cwd, scene.carried, scene.title
    # The interpreter writes its record after the launcher wrote the packages.
    if case.interpreter:
        found = winelab.wait_for_records(runtime, 1)
        check(len(found) == 1, "the interpreter was started once and wrote its record: %d records" % len(found))
        check_record(found[0], prefix, cwd, {name: expected_package(case, name, carried) for name in winelab.PACKAGES})

    # The packages: the carried bytes, or the old file as it was.
    expected_files = set()
    if case.interpreter or case.interpreter_not_a_program:
        expected_files.add("tarvex.exe")
    if case.title_folder:
        expected_files |= {"Partition", "Partition/Ulk", "Partition/Ulk/Vek2demo"}
        if case.full_disk:
            expected_files.add("Partition/Ulk/Vek2demo/filler")
        for name, kind in case.leftovers.items():
            # A stale file is cleared away; a folder, or a file held open, is
            # left as it was.
            if kind == "folder":
                expected_files |= {"Partition/Ulk/Vek2demo/" + name, "Partition/Ulk/Vek2demo/%s/inside" % name}
                check((title / name / "inside").read_bytes() == b"kept", "the folder %s is as it was" % name)
            elif name in case.held:
                expected_files.add("Partition/Ulk/Vek2demo/" + name)
                check((title / name).read_bytes() == b"half a package", "%s is as it was" % name)
                check(not os.stat(title / name).st_mode & 0o222, "%s is still read-only" % name)
        for name in winelab.PACKAGES:
            path = title / (name + ".PKG")
            want = expected_package(case, name, carried)
            got = path.read_bytes() if path.exists() else None
            check(got == want, "%s holds %r..., want %r..." % (path, got and got[:20], want and want[:20]))
            if want is not None:
                expected_files.add("Partition/Ulk/Vek2demo/%s.PKG" % name)

    written = [name for name in winelab.PACKAGES if case.title_folder and name not in case.kept + case.current
               and case.old_packages.get(name) != carried[name]]
    if case.trace is not None:
        traced = winelab.traces(calls)
        want = [text.replace("{dir}", scene.runtime_name) for text in case.trace]
        check(len(traced) == len(want) and all(winelab.same_text(got, text) for got, text in zip(traced, want)),
              "debugger output %r, want %r" % (traced, want))
        check_report(case, prefix, scene, want, written)
    # What it asked of Windows on the way.
    broken = call_log.check(calls, scene.located_runtime_name(case), scene.current_folder,
                            replaced=written, untouched=case.current,
                            report_name=REPORT_NAME if scene.report_folder else None)
    check(not broken, "the calls it made: " + "; ".join(broken))

    check(case.runtime_folder or not runtime.exists(), "no runtime folder is made: %s" % runtime)
    left = files_left(runtime)
    check(left == expected_files, "runtime folder holds only %s: %s" % (sorted(expected_files), sorted(left)))
    if runtime != cwd:
        check(winelab.files_below(cwd) == [], "nothing left in the current folder: %s" % winelab.files_below(cwd))


def report_lines(report):
    """The lines of the report file |report|, which is UTF-8 with a
    byte-order mark and CR LF line ends."""
    data = report.read_bytes() if report.exists() else b""
    check(data.startswith(REPORT_BOM) and data.endswith(b"\r\n"),
          "%s: the report saved, UTF-8 with a byte-order mark, whole lines: %r" % (report, data[:80]))
    return data[len(REPORT_BOM):].decode("utf-8").split("\r\n")[:-1]


def check_report(case, prefix, scene, traced, written):
    """The diagnostic build's report of a case's run: the program, Windows
    and the current folder; every text it traced, in order; what it read,
    where it took the runtime to be, what became of each package, the
    interpreter's path as started and the start's outcome."""
    lines = report_lines(scene.report)
    check(len(scene.reports) == 1 and {path.name for path in scene.report_folder.iterdir()} == {
              "launcher.exe", scene.report.name},
          "only the report is saved beside the program: %s" % sorted(scene.report_folder.iterdir()))
    header = lines[:REPORT_HEADER_LINES]
    bits = "32-bit" if pe_image.machine(scene.launcher) != pe_image.X86_64 else "64-bit"
    version = pe_image.version_block(pefile.PE(str(scene.launcher)))[0]
    carried = ["Package carried: %s.PKG, %d bytes, SHA-256 %s" % (name, len(data), hashlib.sha256(data).hexdigest())
               for name, data in sorted(scene.carried.items())]
    check(len(header) == REPORT_HEADER_LINES and
          header[0] == "Diagnostic report of " + prefix.windows_path(scene.launcher) and
          header[1] == "Version: " + version and header[2:4] == carried and
          header[4].startswith("Time: ") and header[5].startswith("Windows: ") and
          header[5].endswith(", 64-bit Windows, this program is " + bits) and
          header[6] == "Current folder: " + scene.current_folder.rstrip("\\"),
          "the report names the program, its version and packages, the time, Windows and the current folder: "
          "%r, want %s and %s" % (header, version, carried))
    windows_texts = [line for line in lines if line.startswith((WINDOWS_ERROR, START_FAILED))]
    check(not [line for line in windows_texts if "%1" in line],
          "no insert of Windows' texts is left unfilled: %r" % windows_texts)
    body = lines[REPORT_HEADER_LINES:]
    texts = [line for line in body if not line.startswith(FACTS)]
    check(len(texts) == len(traced) and all(winelab.same_text(got, want) for got, want in zip(texts, traced)),
          "the report holds every traced text, in order: %r, want %r" % (texts, traced))
    # Unregistered, the launcher names every path relative to its current folder.
    runtime = scene.located_runtime_name(case) if case.open_command is not None else ""
    facts = [line for line in body if line.startswith(FACTS)]
    want = ["Runtime folder: " + runtime if runtime else NO_RUNTIME_FOLDER_FACT]
    want += [] if case.runtime_folder else [RUNTIME_GONE_FACT]
    want += [(WRITTEN_FACT if name in written else LEFT_FACT) + runtime + PACKAGE_PATH % name
             for name in winelab.PACKAGES if name in written or name in case.current]
    want.append(INTERPRETER_FACT + runtime + "tarvex.exe")
    got = [line for line in facts if not line.startswith(("Open command", STARTED, START_FAILED, WINDOWS_ERROR,
                                                          KEPT_FACT, NO_PACKAGE_FACT))]
    check(got == want, "the report's facts %r, want %r" % (got, want))
    # Each package Windows refused: its error, then whether a package is
    # there, kept as it was.
    refusals = [(body[at + 2:at + 4], body[at + 1]) for at, line in enumerate(body) if line in REFUSED]
    for (cause, path) in refusals:
        name = path.rsplit("\\", 1)[-1][:-len(".PKG")]
        there = KEPT_FACT if case.title_folder and name in case.old_packages else NO_PACKAGE_FACT
        check(len(cause) == 2 and cause[0].startswith("%s%d: " % (WINDOWS_ERROR, case.windows_error)) and
              len(cause[0]) > len("%s%d: " % (WINDOWS_ERROR, case.windows_error)) and cause[1] == there,
              "a package Windows refused: its error %s with its text, then %r: %r" % (case.windows_error, there,
                                                                                      cause))
    check(len(refusals) == len([text for text in traced if text in REFUSED]),
          "each package Windows refused is followed by its cause: %r" % body)
    # The open command: as stored when expandable, then as read, or none.
    opened = [line for line in facts if line.startswith("Open command")]
    data = registry_data(case, scene.runtime_name) if case.open_command else None
    read = ("Open command as read: " + data) if data and case.value_type == "REG_SZ" and runtime else None
    stored = [OPEN_COMMAND_STORED + data] if data and case.value_type == "REG_EXPAND_SZ" else []
    check(opened[:len(stored)] == stored and len(opened) == len(stored) + 1 and
          (opened[-1] == read if read else opened[-1] == NOT_REGISTERED_FACT or
           opened[-1].startswith("Open command as read: ")) and
          (case.open_command is not None or opened[-1] == NOT_REGISTERED_FACT),
          "the report tells the open command as stored and as read: %r" % opened)
    start = [line for line in facts if line.startswith((STARTED, START_FAILED))]
    check(len(start) == 1 and (start[0] == STARTED if case.interpreter else
                               start[0].startswith(START_FAILED) and "; Windows' error " in start[0]),
          "the report tells the start's outcome, a failure with Windows' error beside the shell's code: %r" % start)


@contextlib.contextmanager
def screen(prefix, size=None):
    """An X server of its own (Xvfb), of |size| (width, height; SCREEN by
    default), on which the programs of |prefix| show real windows; yields
    its display. Wine's server is started anew inside and after it, so that
    no program keeps a desktop without a screen in it, nor one on a screen
    gone after it."""
    read, write = os.pipe()
    width, height = size or SCREEN
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height),
                             "-nolisten", "tcp"],
                            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read, "rb") as pipe:
            ready, _, _ = select.select([pipe], [], [], 60)
            number = pipe.readline().strip().decode() if ready else ""
        check(number.isdigit(), "Xvfb started and named its display")
        display = ":" + number
        prefix.restart_server()
        prefix.env["DISPLAY"] = display
        try:
            yield display
        finally:
            prefix.env.pop("DISPLAY", None)
            prefix.restart_server()
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=30)


def screen_image(display):
    """The whole screen of |display|: (a binary PPM, its width, its pixels,
    three bytes each, row by row)."""
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True).stdout
    ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True).stdout
    # A binary PPM: "P6", width, height, the largest value, then the pixels,
    # each of three samples of one byte, or of two (high byte first) where
    # the largest value is above 255.
    fields = ppm.split(maxsplit=4)
    width, height, sample = int(fields[1]), int(fields[2]), 1 if int(fields[3]) < 256 else 2
    return ppm, width, fields[4][-3 * sample * width * height:][::sample]


def screenshot(display, png):
    """The whole screen of |display| saved as |png|; returns the number of
    colours on it."""
    ppm, _, pixels = screen_image(display)
    png.write_bytes(subprocess.run(["pnmtopng"], input=ppm, capture_output=True, check=True).stdout)
    return len({pixels[n:n + 3] for n in range(0, len(pixels), 3)})


def screen_area(display, left, top, right, bottom):
    """The pixels of the screen of |display| from (left, top) to (right,
    bottom), row by row."""
    _, width, pixels = screen_image(display)
    return b"".join(pixels[3 * (width * row + left):3 * (width * row + right)] for row in range(top, bottom))


def windows_read(out):
    """[(visible, (left, top, right, bottom), text)] of the report windows
    report_reader.exe read."""
    data = out.read_bytes().decode("utf-8") if out.exists() else ""
    found = []
    for part in data.split("=== window ")[1:]:
        head, _, rest = part.partition("\n")
        state, *place = head.split()
        found.append((state == "visible", tuple(int(number) for number in place), rest.rsplit("\n===\n", 1)[0]))
    return found


# The screen Xvfb gives the tests' windows.
SCREEN = (1024, 768)
# What the clipboard holds before a copy is asked of the window.
CLIPBOARD_BEFORE = "nothing copied yet"
# How long a test of the window waits for what it checks (a window, a
# focus, a menu, a clipboard's content, a status line) before it fails: a
# loaded machine may take seconds; a test that passes waits no longer than
# the window takes.
WAIT_SECONDS = 45


def x_command(display, command, **options):
    return subprocess.run(command, env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          timeout=30, **options)


def set_clipboard(display, text):
    """|text| on the clipboard of |display|, once it is there: xclip's
    own process takes the selection after xclip returns, and on a loaded
    machine may take it after a copy the test then asks for."""
    # xclip keeps the selection from a process of its own, which holds no pipe of ours.
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text, text=True, timeout=30,
                   env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT_SECONDS
    while x_command(display, ["xclip", "-selection", "clipboard", "-o"]).stdout != text:
        check(time.monotonic() < deadline, "the clipboard holds %r within %d s" % (text, WAIT_SECONDS))
        time.sleep(0.05)


def clipboard(display, changed_within=WAIT_SECONDS):
    """What the clipboard of |display| holds (LF line ends), once it holds
    something other than CLIPBOARD_BEFORE, or |changed_within| seconds
    later."""
    deadline = time.monotonic() + changed_within
    while True:
        held = x_command(display, ["xclip", "-selection", "clipboard", "-o"]).stdout.replace("\r\n", "\n")
        if held not in ("", CLIPBOARD_BEFORE) or time.monotonic() >= deadline:
            return held
        time.sleep(0.1)


def report_window_id(display, what):
    found = x_command(display, ["xdotool", "search", "--name", "^%s$" % REPORT_TITLE]).stdout.split()
    check(found, "%s: the report's window is found on the screen by its title" % what)
    return found[-1]


def unescaped(text):
    """A text as report_reader.exe --state writes it on one line."""
    return re.sub(r"\\(.)", lambda match: {"r": "\r", "n": "\n"}.get(match.group(1), match.group(1)), text)


def window_state(prefix, reader, out):
    """{fact: value} of the report window as report_reader.exe --state reads
    it into |out|, "control" a list of (id, left, top, right, bottom, text
    width, text height), "text" unescaped; {} while there is no window."""
    out.unlink(missing_ok=True)
    status, _, _ = prefix.run([reader, "--state", prefix.windows_path(out)])
    if status != 0:
        return {}
    state = {"control": []}
    for line in out.read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition(" ")
        if key == "control":
            state["control"].append(tuple(int(number) for number in value.split()))
        else:
            state[key] = unescaped(value) if key == "text" else value
    return state


class ReportOnScreen:
    """A diagnostic launcher of |scene| showing its report window on
    |display|, driven by the keys and clicks a player makes and read by
    report_reader.exe. Each wait is for what it checks; one that fails
    keeps its cause: the screen (a screenshot), the window's state and the
    clipboard."""

    def __init__(self, prefix, scene, builds, arch, display, name, env=None):
        self.prefix, self.scene, self.display, self.name = prefix, scene, display, name
        self.reader = program_path(builds, arch + "-trace", "report_reader.exe")
        self.failures = 0
        for report in scene.reports:
            report.unlink()
        self.launcher = prefix.start([scene.launcher], cwd=scene.cwd, env=env)
        self.wait("the diagnostic launcher shows its report window", lambda state: state,
                  alive=lambda: self.launcher.poll() is None)

    def state(self):
        state = window_state(self.prefix, self.reader, self.scene.base / (self.name + "-state.txt"))
        self.check(state.get("answers") != "0", "the window answers messages at any moment", state)
        return state

    def cause(self, state):
        """What the player would see now: a screenshot's path, the state's
        facts, the clipboard."""
        self.failures += 1
        png = self.scene.base / ("%s-failure-%d.png" % (self.name, self.failures))
        screenshot(self.display, png)
        facts = {key: value for key, value in state.items() if key not in ("control", "text")}
        held = x_command(self.display, ["xclip", "-selection", "clipboard", "-o"]).stdout
        return "the screen in %s; the window: %s; the clipboard holds %r" % (png, facts, held[:160])

    def wait(self, what, held, alive=lambda: True):
        """The window's state once |held| is true of it; a failure naming
        |what| if it is not within WAIT_SECONDS, or once |alive| is not."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            state = self.state()
            if held(state):
                return state
            if time.monotonic() >= deadline or not alive():
                self.check(False, "%s, not within %d s (the launcher: %s)" % (what, WAIT_SECONDS,
                                                                              self.launcher.poll()), state)
            time.sleep(0.1)

    def press(self, keys):
        x_command(self.display, ["xdotool", "key", "--clearmodifiers", *keys.split()])

    def click_into(self):
        """The window brought forward as a click on it or on its taskbar
        button brings it."""
        window = report_window_id(self.display, self.name)
        x_command(self.display, ["xdotool", "windowactivate", "--sync", window])
        x_command(self.display, ["xdotool", "windowfocus", "--sync", window])
        self.wait("the window comes to the foreground", lambda state: state.get("foreground") == "1")

    def focus_on(self, keys, control):
        """|keys| pressed, then the focus on |control|."""
        self.press(keys)
        return self.wait("%s moves the focus to control %d" % (keys, control),
                         lambda state: state.get("focus") == str(control))

    def tab_to(self, control):
        """Tab pressed until the focus is on |control|, as a player does
        from wherever it is."""
        state = self.state()
        for _ in range(5):
            if state.get("focus") == str(control):
                return state
            before = state.get("focus")
            self.press("Tab")
            state = self.wait("Tab moves the focus on from control %s" % before,
                              lambda state: state.get("focus") != before)
        self.check(False, "Tab reaches control %d" % control, state)

    def check(self, condition, what, state):
        """A check of the window that keeps the cause of its failure."""
        if not condition:
            check(False, "%s: %s; %s" % (self.name, what, self.cause(state)))

    def copied(self, what, keys, number, text):
        """|keys| pressed (or, where |keys| is a function, it called) with
        something else on the clipboard: then the whole report is there, and
        the status line says the |number|th copy was made."""
        set_clipboard(self.display, CLIPBOARD_BEFORE)
        self.press(keys) if isinstance(keys, str) else keys()
        state = self.wait("%s: the status line says copy %d was made" % (what, number),
                          lambda state: state.get("status", "").startswith(COPIED) and
                          "(copy %d)" % number in state["status"])
        held = clipboard(self.display)
        self.check(held == text, "%s: the whole report is on the clipboard, not %r" % (what, held[:160]), state)

    def ended(self, how):
        status = self.launcher.wait(timeout=60)
        check(status == 1, "%s: %s closes the window and the run ends with status 1: %s" % (self.name, how, status))


def show_report(prefix, scene, builds, arch, display, name):
    """Runs the diagnostic launcher of |scene| on the screen |display|; while
    its report window is up, takes a screenshot, presses Ctrl+C in it and
    reads the clipboard, then reads the window and closes it as the player
    would. Returns (the windows read, colours on the screenshot, what the
    clipboard held, the report file's lines)."""
    out, stop, close = (scene.base / (name + suffix) for suffix in ("-windows.txt", ".stop", ".close"))
    shown = ReportOnScreen(prefix, scene, builds, arch, display, name)
    reading = prefix.start([shown.reader, prefix.windows_path(out), prefix.windows_path(stop), "120",
                            prefix.windows_path(close)])
    deadline = time.monotonic() + WAIT_SECONDS
    while not windows_read(out):
        check(reading.poll() is None and time.monotonic() < deadline,
              "%s: the report window is read (the reader ended: %s)" % (name, reading.poll()))
        time.sleep(0.05)
    colours = screenshot(display, scene.base / (name + ".png"))
    shown.click_into()
    set_clipboard(display, CLIPBOARD_BEFORE)
    shown.press("ctrl+c")
    copied = clipboard(display)
    close.touch()
    status = shown.launcher.wait(timeout=120)
    stop.touch()
    reading.wait(timeout=60)
    check(status == 1, "%s: the diagnostic launcher ends with status 1 once its window is closed: %s" % (
        name, status))
    return windows_read(out), colours, copied if copied != CLIPBOARD_BEFORE else None, report_lines(scene.report)


def run_report_window(prefix, arch, builds):
    """The diagnostic build's report as a player sees it, in a real window on
    a screen: a run that wrote both packages and started the interpreter,
    one whose start fails, and one from a runtime folder of a name so long
    that no line of the report fits the screen's width. The window holds the
    report file's text, where it is saved and how to copy it; it stands
    within the screen; Ctrl+C in it puts the whole text on the clipboard;
    the screenshot shows the window."""
    scene = set_the_scene(Case(REPORT_WINDOW_CASE, trace=[]), prefix, arch, builds)
    long_case = Case(REPORT_WINDOW_CASE + "_long_folder", trace=[], runtime="C:\\Vorn Runtime " + "r" * 195 + "\\")
    with screen(prefix) as display:
        # The interpreter is no program in the second run: Windows tells why
        # beside the shell's code.
        runs = [(scene, "written", [WRITTEN_FACT + scene.runtime_name + PACKAGE_PATH % "S1",
                                    WRITTEN_FACT + scene.runtime_name + PACKAGE_PATH % "S2", STARTED]),
                (scene, "start_failed", [LEFT_FACT + scene.runtime_name + PACKAGE_PATH % "S1",
                                         LEFT_FACT + scene.runtime_name + PACKAGE_PATH % "S2",
                                         START_FAILED + "11; Windows' error 193: ",
                                         " The .exe file is invalid (non-Win32\u00ae .exe or error in .exe image)."]),
                (None, "long_folder", [WRITTEN_FACT + long_case.runtime + PACKAGE_PATH % "S1"])]
        for run_scene, name, lines in runs:
            if name == "long_folder":
                # Registered only now: the runs before find their own runtime.
                run_scene = long_scene = set_the_scene(long_case, prefix, arch, builds)
            if name == "start_failed":
                (run_scene.runtime / "tarvex.exe").write_bytes(b"not a program\r\n")
            windows, colours, copied, report = show_report(prefix, run_scene, builds, arch, display, name)
            check(len(windows) == 1 and windows[0][0], "%s: one report window, shown: %s" % (name, windows))
            shown = windows[0][2].split("\r\n")
            check(shown[:len(report)] == report,
                  "%s: the window shows the report file's text: %r, file %r" % (name, shown, report))
            check(shown[len(report):] == ["", "This report is also saved in: " +
                                          prefix.windows_path(run_scene.report)],
                  "%s: then where it is saved: %r" % (name, shown[len(report):]))
            missing = [line for line in lines if not any(got.startswith(line) for got in report)]
            check(not missing, "%s: the report says %r" % (name, missing))
            check(colours >= 3, "%s: the screenshot shows a window: %d colours" % (name, colours))
            left, top, right, bottom = windows[0][1]
            check(0 <= left < right <= SCREEN[0] and 0 <= top < bottom <= SCREEN[1],
                  "%s: the window stands within the %dx%d screen: %s" % (name, SCREEN[0], SCREEN[1], windows[0][1]))
            check(copied == windows[0][2].replace("\r\n", "\n"),
                  "%s: Ctrl+C puts the whole report on the clipboard: %r" % (name, copied and copied[:300]))
            if name == "written":
                check(len(winelab.wait_for_records(run_scene.runtime, 1)) == 1, "the interpreter was started")
        check(max(len(line) for line in report) > 200, "the long folder's report has lines longer than the window")
    print("the report windows and their screenshots are in %s and %s" % (scene.base, long_scene.base))


# The report window as a player works with it: the controls' numbers, the
# texts it shows, how long another program may hold the clipboard before a
# copy fails, and the screens it must fit.
LABEL_ID, TEXT_ID, STATUS_ID, COPY_ID, OK_ID = 99, 100, 101, 102, 1
COPY_LINE = "Press Ctrl+C (or Copy) to copy all of this text, then paste it into your message to support."
COPIED = "Copied at "
NOT_COPIED = "Not copied at "
COPYING_AGAIN = "Copying again: "
# How often a copy asks a clipboard that another program holds.
CLIPBOARD_TRIES = 40
CLIPBOARD_WAITED_MS = 800
# Held well past the window's 2 s of tries, so that a key that a loaded
# machine delivers late still meets a held clipboard.
CLIPBOARD_HELD_MS = 12000
SMALL_SCREEN = (800, 600)
SCREEN_DPIS = (96, 144, 192)
# The window's preferred size, in dialog units.
WINDOW_UNITS = (420, 290)
# Where Wine keeps the screen's DPI.
DPI_KEYS = ("HKCU\\Control Panel\\Desktop",
            "HKLM\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts")
# The accessibility events a screen reader hears: an object's focus, a
# change of its name, of its value, and of a live region.
EVENT_OBJECT_FOCUS = "8005"
EVENT_OBJECT_NAMECHANGE = "800c"
EVENT_OBJECT_VALUECHANGE = "800e"
EVENT_OBJECT_LIVEREGIONCHANGED = "8019"
# The status line's name for screen readers.
STATUS_NAME = "Copy status"
# How the status line's UI Automation notifications are raised: an action
# completed (NotificationKind 2), only the latest read (NotificationProcessing
# 1), and the activity that names them.
NOTIFIED_AS = (2, 1, "LauncherReportCopy")


def report_text(scene):
    """The window's text as the clipboard gets it: the saved report and the
    line that says where it is."""
    lines = report_lines(scene.report)
    return "\n".join(lines + ["", "This report is also saved in: " + winelab.Prefix.windows_path(scene.report)])


def check_keys(shown):
    """Tab and Shift+Tab go round the text, the status line, Copy and OK, as
    in any Windows dialog; the text takes no typing."""
    state = shown.state()
    shown.check(state["first"] == str(LABEL_ID) and state["focus"] == str(TEXT_ID),
                "the label comes first, for screen readers, and the text has the focus", state)
    shown.check(state["topmost"] == "0" and state["minimize"] == "1",
                "the window is not above every other, and can be minimized", state)
    shown.click_into()
    # A letter typed at the text's end, then Tab: once the focus has moved
    # on, the letter has been taken, or refused.
    shown.press("ctrl+End x")
    state = shown.focus_on("Tab", STATUS_ID)
    shown.check(state["text"] == report_text(shown.scene).replace("\n", "\r\n"),
                "the report's text takes no typing: it ends %r" % state["text"][-80:], state)
    for key, control in [("Tab", COPY_ID), ("Tab", OK_ID), ("Tab", TEXT_ID), ("shift+Tab", OK_ID),
                         ("shift+Tab", COPY_ID)]:
        shown.focus_on(key, control)


def heard(out):
    """[(event, control id, name, value)] a screen reader heard, as
    report_reader.exe --hear wrote them to |out|."""
    lines = out.read_text(encoding="utf-8").splitlines() if out.exists() else []
    found = []
    for line in lines:
        _, event, control, said = line.split(" ", 3)
        name, _, value = said.partition("\t")
        found.append((event, int(control), unescaped(name), unescaped(value)))
    return found


def notification_listener(prefix, builds, arch, out):
    """The variables that have a program started with them load the
    stand-in for UI Automation's core (put in the prefix's system folder
    here), which writes each notification raised to |out|."""
    shutil.copy(program_path(builds, arch + "-trace", "uiautomationcore.dll"), prefix.system_folder(arch))
    out.unlink(missing_ok=True)
    return {"WINEDLLOVERRIDES": prefix.env["WINEDLLOVERRIDES"] + ";uiautomationcore=n",
            "LAUNCHER_TEST_NOTIFIED": prefix.windows_path(out)}


def notifications(out):
    """[(control id, kind, processing, text, activity)] the stand-in for UI
    Automation's core was told, in order."""
    lines = out.read_bytes().decode("utf-16-le").splitlines() if out.exists() else []
    return [(int(control), int(kind), int(processing), text, activity)
            for control, kind, processing, text, activity in (line.split("\t") for line in lines)]


def check_copies(shown, prefix, display, notified):
    """From Copy: Enter copies; a copy waits for a program that holds the
    clipboard a moment, and one held too long is said to have failed, with
    its number and tries, the window answering all the while and the
    clipboard left as it was, until Copy is pressed again; Copy pressed again
    while it waits is said anew; Alt+C and Ctrl+C from OK copy; Ctrl+Insert
    copies the whole report, with or without a selection; the text's and the
    status line's menu copy it too; Enter on Copy copies when a press on it
    dragged off put the focus there. A screen reader, from another program,
    hears each outcome as the value of the line named "Copy status", never
    the line's name changing nor a live region without its setting, and
    meets the text by the label's name and the status line by its own; UI
    Automation's stand-in is notified of each outcome in its words."""
    scene = shown.scene
    text = report_text(scene)
    heard_out, ready, stop = (scene.base / name for name in ("heard.txt", "hearing", "heard.stop"))
    for path in (heard_out, ready, stop):
        path.unlink(missing_ok=True)
    hearer = hold(prefix, shown.reader, ready, ["--hear", prefix.windows_path(heard_out), READY,
                                                prefix.windows_path(stop), str(10 * WAIT_SECONDS)])
    numbers = iter(range(1, 100))

    shown.copied("Enter on the focused Copy", "Return", next(numbers), text)
    check(shown.launcher.poll() is None, "copies: Copy leaves the window open")
    for held_ms in (CLIPBOARD_WAITED_MS, CLIPBOARD_HELD_MS):
        set_clipboard(display, CLIPBOARD_BEFORE)
        held = scene.base / ("clipboard-held-%d" % held_ms)
        holder = hold(prefix, shown.reader, held, ["--hold-clipboard", READY, str(held_ms)])
        number = next(numbers)
        if held_ms == CLIPBOARD_WAITED_MS:
            shown.copied("a clipboard held %d ms is waited for" % held_ms, "Return", number, text)
        else:
            # Pressed twice at once: the second press comes while the first
            # copy waits for the clipboard (keys before the window's timer).
            held_number = number
            shown.press("Return Return")
            state = shown.wait("a clipboard held %d ms: the status line says copy %d failed after %d tries" % (
                held_ms, number, CLIPBOARD_TRIES),
                lambda state: state.get("status", "").startswith(NOT_COPIED) and
                "(copy %d, %d tries)" % (number, CLIPBOARD_TRIES) in state["status"])
            shown.check(clipboard(display, changed_within=0) == CLIPBOARD_BEFORE and holder.poll() is None,
                        "the clipboard held by another program is left as it was", state)
            shown.check(re.search(r"Windows' error \d+: \w", state["status"]),
                        "a copy not made gives Windows' error and its words: %r" % state["status"], state)
        holder.wait(timeout=60)
    shown.copied("Copy pressed again once the clipboard is free", "Return", next(numbers), text)
    shown.focus_on("Tab", OK_ID)
    shown.copied("Alt+C from OK", "alt+c", next(numbers), text)
    shown.copied("Ctrl+C with the focus on OK", "ctrl+c", next(numbers), text)

    shown.tab_to(TEXT_ID)
    shown.press("ctrl+Home")
    shown.wait("ctrl+Home leaves nothing selected", lambda state: state.get("selection") == "0 0")
    shown.copied("Ctrl+Insert with nothing selected", "ctrl+Insert", next(numbers), text)
    shown.press("shift+Right shift+Right shift+Right")
    shown.wait("shift+Right selects three letters", lambda state: state.get("selection") == "0 3")
    shown.copied("Ctrl+Insert with three letters selected", "ctrl+Insert", next(numbers), text)

    def menu_item(keys):
        shown.wait("the menu is open", lambda state: state.get("menu") == "1")
        shown.press(keys)
    controls = {control[0]: control[1:5] for control in shown.state()["control"]}
    left, top, right, bottom = controls[TEXT_ID]
    right_click = ["xdotool", "mousemove", "--sync", str((left + right) // 2), str((top + bottom) // 2), "click", "3"]
    shown.copied("the text's menu, from a right click, its Copy", lambda: (x_command(display, right_click),
                                                                          menu_item("c")), next(numbers), text)
    shown.wait("the menu is closed", lambda state: state.get("menu") == "0")
    shown.tab_to(STATUS_ID)
    shown.copied("the status line's menu, from Shift+F10, its Copy", lambda: (shown.press("shift+F10"),
                                                                             menu_item("c")), next(numbers), text)

    # A press on Copy dragged off it before the release: no copy, the focus
    # on Copy; then Enter presses Copy, not OK.
    made = next(numbers) - 1
    left, top, right, bottom = controls[COPY_ID]
    x, y = (left + right) // 2, (top + bottom) // 2
    x_command(display, ["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1",
                        "mousemove", "--sync", str(x), str(controls[TEXT_ID][1] + 10), "mouseup", "1"])
    state = shown.wait("a press on Copy dragged off it puts the focus on Copy", lambda state: state.get(
        "focus") == str(COPY_ID))
    shown.check("(copy %d)" % made in state.get("status", ""), "a press dragged off Copy copies nothing", state)
    shown.copied("Enter on Copy, focused by a press dragged off it", "Return", made + 1, text)
    check(shown.launcher.poll() is None, "copies: Enter on Copy, however focused, leaves the window open")

    stop.touch()
    hearer.wait(timeout=60)
    events = heard(heard_out)
    of_status = [(event, name, value) for event, control, name, value in events if control == STATUS_ID]
    values = [value for event, name, value in of_status if event == EVENT_OBJECT_VALUECHANGE]
    check(all(name == STATUS_NAME for _, name, _ in of_status),
          "copies: a screen reader hears the status line by its own name, %r: %s" % (STATUS_NAME, of_status))
    check(not [event for event, _, _ in of_status if event in (EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_LIVEREGIONCHANGED)],
          "copies: the status line's name never changes, and it raises no live region's change without the "
          "setting (which Wine refuses to set): %s" % of_status)
    # "Copying again" heard while another program held the clipboard, and
    # read back from the window then: it answered while it asked again.
    check_each_outcome(values, "hears, as the status line's value,", made + 1, held_number)
    focused = {control: name for event, control, name, _ in events if event == EVENT_OBJECT_FOCUS}
    check(focused.get(TEXT_ID) == COPY_LINE and focused.get(STATUS_ID) == STATUS_NAME,
          "copies: on the text a screen reader hears the label's words, on the status line its own name: %s" %
          focused)
    # Wherever the player is, a reader speaks UI Automation's notification
    # of each outcome: its text the status line's, told as an action done,
    # only the latest of them read.
    told = notifications(notified)
    check(told and all(control == STATUS_ID and (kind, processing, activity) == NOTIFIED_AS
                       for control, kind, processing, _, activity in told),
          "copies: every notification comes from the status line, as %s: %s" % (NOTIFIED_AS, told))
    check_each_outcome([text for _, _, _, text, _ in told], "is notified, in the status line's words, of",
                       made + 1, held_number)


def check_each_outcome(said, how, last, held_number):
    """Among the texts |said| a screen reader got (|how|): the outcome of
    each copy up to the |last|, copy |held_number| not made, and Copy
    pressed again while the clipboard was asked."""
    for number in range(1, last + 1):
        outcome = NOT_COPIED if number == held_number else COPIED
        check(any(text.startswith(outcome) and "(copy %d" % number in text for text in said),
              "copies: a screen reader %s copy %d's outcome: %s" % (how, number, said))
    check(any(text.startswith(COPYING_AGAIN) for text in said),
          "copies: a screen reader %s Copy pressed again while the clipboard is asked: %s" % (how, said))


def check_behind_a_title(prefix, scene, builds, arch, display):
    """A title's window that opens over the report covers it (the report is
    not above every window); once the player clicks the report, Ctrl+C
    copies; Enter in the text presses OK."""
    shown = ReportOnScreen(prefix, scene, builds, arch, display, "behind")
    # The title's window, 640x480 at the screen's corner, leaves the
    # report's right side in view on an 800x600 screen.
    title = prefix.start([shown.reader, "--game-window", "120"])
    shown.wait("the title's window comes to the foreground", lambda state: state.get("foreground") == "0")
    # A click into the report's text where the title's window leaves it in view.
    text = next(control for control in shown.state()["control"] if control[0] == TEXT_ID)
    x_command(display, ["xdotool", "mousemove", "--sync", str(text[3] - 30), str(text[2] + 30), "click", "1"])
    shown.wait("a click brings the report forward", lambda state: state.get("foreground") == "1")
    shown.copied("behind: Ctrl+C once the report is clicked", "ctrl+c", 1, report_text(scene))
    shown.press("Return")
    shown.ended("Enter in the text")
    title.kill()
    title.wait(timeout=60)


def set_dpi(prefix, dpi):
    for key in DPI_KEYS:
        status, _, err = prefix.run(["reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"])
        check(status == 0, "the screen's DPI set to %d: %s" % (dpi, err[-300:]))


def check_screen(prefix, scene, builds, arch, display, dpi):
    """On an 800x600 screen at |dpi|, the window fits, each button holds its
    text and grows with the DPI; the window's size is in dialog units, which
    follow the font: where the screen has room, its client area is its
    preferred size in them. Returns the window's width."""
    name = "dpi-%d" % dpi
    shown = ReportOnScreen(prefix, scene, builds, arch, display, name)
    state = shown.state()
    screenshot(display, scene.base / (name + ".png"))
    left, top, right, bottom = (int(number) for number in state["window"].split())
    check(0 <= left < right <= SMALL_SCREEN[0] and 0 <= top < bottom <= SMALL_SCREEN[1],
          "%s: the window stands within the %dx%d screen: %s" % (name, SMALL_SCREEN[0], SMALL_SCREEN[1],
                                                                 state["window"]))
    controls = {control[0]: control[1:] for control in state["control"]}
    for button in (COPY_ID, OK_ID):
        b_left, b_top, b_right, b_bottom, width, height = controls[button]
        check(width + 8 <= b_right - b_left and height + 4 <= b_bottom - b_top and b_left >= left and
              b_right <= right and b_bottom <= bottom,
              "%s: button %d holds its text (%dx%d) within the window: %s" % (name, button, width, height,
                                                                             controls[button]))
    # The buttons are 50x14 dialog units: the window's units in pixels,
    # which follow its font, and with it the screen's DPI.
    ok_left, ok_top, ok_right, ok_bottom, _, _ = controls[OK_ID]
    unit_x, unit_y = (ok_right - ok_left) * 4 / 50, (ok_bottom - ok_top) * 8 / 14
    status_top, status_bottom = controls[STATUS_ID][1], controls[STATUS_ID][3]
    shown.check(0 < status_bottom - status_top < ok_bottom - ok_top,
                "before any copy the status line takes one line of the text, less than a button's height: %d "
                "pixels" % (status_bottom - status_top), state)
    shown.check((ok_bottom - ok_top) * 96 >= 20 * dpi, "the buttons' height follows the DPI: %d pixels" % (
        ok_bottom - ok_top), state)
    # Each side of the window its preferred length in dialog units where the
    # screen has room for it (Xvfb's screen is all work area, less the
    # window's margin of 16 pixels each side), else the room there is; as
    # near as a button's size, rounded to pixels, tells the units.
    preferred = (WINDOW_UNITS[0] * unit_x / 4, WINDOW_UNITS[1] * unit_y / 8)
    client = tuple(int(number) for number in state["client"].split())
    frame = (right - left - client[0], bottom - top - client[1])
    room = (SMALL_SCREEN[0] - 32 - frame[0], SMALL_SCREEN[1] - 32 - frame[1])
    want = tuple(min(preferred[n], room[n]) for n in (0, 1))
    near = (WINDOW_UNITS[0] / 50, WINDOW_UNITS[1] / 14)
    shown.check(all(abs(client[n] - want[n]) <= near[n] for n in (0, 1)),
                "the window's client area is %dx%d pixels, not about %dx%d: %dx%d dialog units of %.1fx%.1f "
                "pixels within the screen" % (*client, *want, *WINDOW_UNITS, unit_x / 4, unit_y / 8), state)
    # The label as a window made at this size draws it, for a resized one.
    label = controls[LABEL_ID][:4]
    made = {"client": client, "label": (label[0] - left, label[1] - top, label[2] - left, label[3] - top),
            "pixels": screen_area(display, *label)}
    shown.press("Escape")
    shown.ended("Escape")
    return right - left, made


def check_resized(prefix, scene, builds, arch, display, made):
    """A window made larger than |made| (check_screen's window at this DPI,
    as made at its size), then made as small by the player: its label
    wrapped anew, drawn as in the window made at that size."""
    shown = ReportOnScreen(prefix, scene, builds, arch, display, "resized")
    width, height = made["client"]
    state = shown.state()
    check(all(now > then for now, then in zip((int(number) for number in state["client"].split()), made["client"])),
          "resized: the window is made larger on the larger screen: %s, then %s" % (state["client"], made["client"]))
    x_command(display, ["xdotool", "windowsize", "--sync", report_window_id(display, "resized"), str(width),
                        str(height)])
    state = shown.wait("resized: the window's client area is %dx%d" % (width, height),
                       lambda state: tuple(int(number) for number in state.get("client", "0 0").split()) ==
                       made["client"])
    left, top = (int(number) for number in state["window"].split()[:2])
    box = made["label"]
    deadline = time.monotonic() + WAIT_SECONDS
    while screen_area(display, left + box[0], top + box[1], left + box[2], top + box[3]) != made["pixels"]:
        shown.check(time.monotonic() < deadline, "the label of a resized window is drawn as in one made at its "
                    "size (wrapped anew, drawn whole)", state)
        time.sleep(0.1)
    shown.press("Escape")
    shown.ended("Escape")


def run_report_window_use(prefix, arch, builds):
    """The report window as a player uses it: on an 800x600 screen at 96,
    144 and 192 DPI (wider at 144 than at 96), and at 192 DPI the keyboard
    as in any Windows dialog, every way to copy, a copy while another
    program holds the clipboard, a screen reader listening, a title's
    window over it; at 192 DPI, a window made on a larger screen and made
    smaller by the player; a window station no one sees; a program path too
    long for the file beside it."""
    scene = set_the_scene(Case(REPORT_WINDOW_CASE + "_use", trace=[]), prefix, arch, builds)
    widths = {}
    try:
        for dpi in SCREEN_DPIS:
            set_dpi(prefix, dpi)
            with screen(prefix, SMALL_SCREEN) as display:
                widths[dpi], made = check_screen(prefix, scene, builds, arch, display, dpi)
                # The player's keys and other programs on the smallest room.
                if dpi == max(SCREEN_DPIS):
                    notified = scene.base / "notified.txt"
                    shown = ReportOnScreen(prefix, scene, builds, arch, display, "keys",
                                           env=notification_listener(prefix, builds, arch, notified))
                    check_keys(shown)
                    check_copies(shown, prefix, display, notified)
                    shown.press("Escape")
                    shown.ended("Escape")
                    check_behind_a_title(prefix, scene, builds, arch, display)
        # Still at the largest DPI, where the label wraps differently on
        # the larger screen.
        with screen(prefix) as display:
            check_resized(prefix, scene, builds, arch, display, made)
    finally:
        set_dpi(prefix, 96)
    check(widths[144] > widths[96], "the window is wider at 144 DPI than at 96 DPI: %s" % widths)

    # Where no one sees a window, the report is saved and the run ends.
    for report in scene.reports:
        report.unlink()
    reader = program_path(builds, arch + "-trace", "report_reader.exe")
    status, _, _ = prefix.run([reader, "--hidden-station", "30", prefix.windows_path(scene.launcher)], timeout=90)
    check(status == 1 and len(report_lines(scene.report)) > REPORT_HEADER_LINES,
          "in a window station no one sees, the run ends with status 1 and its report saved: %s" % status)

    # A program path of 260 characters or more: the report names it, and is
    # saved on the desktop, where the player can open it.
    deep = deep_folder(prefix, scene.base / "deep", 262)
    deep.mkdir(parents=True)
    launcher = pathlib.Path(shutil.copy(scene.launcher, deep / "launcher.exe"))
    with screen(prefix) as display:
        out, stop = scene.base / "deep-windows.txt", scene.base / "deep.stop"
        running = prefix.start([launcher], cwd=scene.cwd)
        reading = prefix.start([reader, prefix.windows_path(out), prefix.windows_path(stop), "120"])
        deadline = time.monotonic() + 120
        while not windows_read(out):
            check(running.poll() is None and time.monotonic() < deadline, "deep: the report window is shown")
            time.sleep(0.05)
        check(running.wait(timeout=60) == 1, "deep: the run ends with status 1")
        stop.touch()
        reading.wait(timeout=60)
    lines = windows_read(out)[0][2].split("\r\n")
    saved = lines[-1][len("This report is also saved in: "):]
    check(lines[0] == "Diagnostic report of " + prefix.windows_path(launcher) and
          lines[-1].startswith("This report is also saved in: C:\\") and "\\Desktop\\" in saved and
          REPORT_NAME.fullmatch(saved.rsplit("\\", 1)[-1]) and not list(deep.glob("launcher-report-*")),
          "deep: a program path of %d characters is named, and the report saved on the desktop: %r, %r" % (
              len(prefix.windows_path(launcher)), lines[0], lines[-1]))
    on_desktop = prefix.unix_path(saved)
    check(report_lines(on_desktop)[0] == lines[0], "deep: the report on the desktop is the run's")
    on_desktop.unlink()
    print("the report windows' screenshots are in %s" % scene.base)


# Below the runtime folder after a launch that wrote both packages.
CLEAN_RUNTIME = {"tarvex.exe", "Partition", "Partition/Ulk", "Partition/Ulk/Vek2demo",
                 "Partition/Ulk/Vek2demo/S1.PKG", "Partition/Ulk/Vek2demo/S2.PKG"}


def lay_packages(title, old):
    """Leaves the title folder with the OLD packages, or with none."""
    for name in winelab.PACKAGES:
        (title / (name + ".PKG")).unlink(missing_ok=True)
        if old:
            (title / (name + ".PKG")).write_bytes(OLD[name])


def check_only_carried(what, runtime, title, carried):
    """Each package is exactly the carried bytes, and nothing but the
    interpreter and the packages is below the runtime folder."""
    for name in winelab.PACKAGES:
        check((title / (name + ".PKG")).read_bytes() == carried[name],
              "%s: %s.PKG is exactly the carried bytes" % (what, name))
    left = files_left(runtime)
    check(left == CLEAN_RUNTIME, "%s: nothing else left: %s" % (what, sorted(left - CLEAN_RUNTIME)))


def run_concurrent(prefix, arch, builds):
    """Rounds of launchers started together on one runtime: after every round
    each package is exactly the carried bytes, no temporary file is left, and
    every interpreter found both packages complete when it started."""
    scene = set_the_scene(Case(CONCURRENT_CASE, trace=[]), prefix, arch, builds)
    cwd, launcher, runtime, title = scene.cwd, scene.launcher, scene.runtime, scene.title
    deadline = time.monotonic() + CONCURRENT_SECONDS
    done = lost = 0
    while done < CONCURRENT_MAX_ROUNDS and (time.monotonic() < deadline or done < len(CONCURRENT_KINDS)):
        count, old = CONCURRENT_KINDS[done % len(CONCURRENT_KINDS)]
        what = "round %d: %d launchers, %s" % (done + 1, count, "old packages there" if old else "empty title folder")

        def one_round():
            winelab.clear_records(runtime)
            lay_packages(title, old)
            launchers = []
            with logs_kept_on_failure(launchers):
                launchers += [prefix.start([launcher], cwd=cwd, debug=winelab.RELAY) for _ in range(count)]
                check_simultaneous_round(what, scene, prefix, launchers)

        lost += again_when_wine_loses_a_start(what, one_round)
        done += 1
    check(winelab.files_below(cwd) == [], "nothing left in the current folder")
    print("%d rounds of simultaneous launches; Wine lost a start in %d of them, each run again" % (done, lost))


def check_simultaneous_round(what, scene, prefix, launchers):
    cwd, launcher, carried, runtime, title = scene.cwd, scene.launcher, scene.carried, scene.runtime, scene.title
    statuses = [process.wait(timeout=120) for process in launchers]
    calls = [winelab.wait_for_relay_end(process.err, launcher) for process in launchers]
    for process, launch in zip(launchers, calls):
        lost = call_log.lost_by_wine(launch, scene.runtime_name, scene.current_folder)
        if lost:
            raise WineLostAStart("%s; Wine's output: %s" % (lost, process.err))
    check(statuses == [1] * len(launchers) and all(winelab.exit_status(launch) == 1 for launch in calls),
          "%s: each launcher ended with status 1, by its own exit(1): %s, %s" % (
              what, statuses, [winelab.exit_status(c) for c in calls]))
    traced = [text for launch in calls for text in winelab.traces(launch)]
    found = winelab.wait_for_records(runtime, len(launchers), seconds=60)
    if len(found) != len(launchers) or traced:
        # Whether each launcher's start call said it started the
        # interpreter, its last calls, and what Wine said of the programs
        # it ran.
        started = [[call.retval for call in launch if call.function == winelab.SHELL_START] for launch in calls]
        last = [[call.name for call in launch[-3:]] for launch in calls]
        said = [line for process in launchers for line in process.err.read_bytes().decode("utf-8", "replace")
                .splitlines() if ":err:" in line or line.startswith("wine:")]
        check(False, "%s: %d interpreters started, want %d; traced: %s; each start call returned %s; each "
              "launcher's last calls: %s; Wine said: %s" % (
                  what, len(found), len(launchers), traced, started, last, said[-10:]))
    for launch in calls:
        broken = call_log.check(launch, scene.runtime_name, scene.current_folder, report_name=REPORT_NAME)
        check(not broken, "%s: the calls a launcher made: %s" % (what, "; ".join(broken)))
    for record in found:
        check_record(record, prefix, cwd, carried)
    check_only_carried(what, runtime, title, carried)


@contextlib.contextmanager
def logs_kept_on_failure(processes):
    """Wine's output of |processes|, a list filled in the block, is named in
    a failure of the block and kept; when the block passes it is removed."""
    try:
        yield
    except AssertionError as failure:
        raise AssertionError("%s (Wine's output: %s)" % (failure, ", ".join(str(p.err) for p in processes))) \
            from None
    for process in processes:
        process.out.unlink(missing_ok=True)
        process.err.unlink(missing_ok=True)


def package_states(title, carried, old):
    """{name: "old" | "new" | "missing"} for each package; raises when one is
    anything else, or missing though the |old| packages were there."""
    states = {}
    for name in winelab.PACKAGES:
        path = title / (name + ".PKG")
        data = path.read_bytes() if path.exists() else None
        states[name] = "missing" if data is None else "old" if data == OLD[name] else \
            "new" if data == carried[name] else None
        if states[name] is None:
            raise AssertionError("%s.PKG is not whole: %d bytes, neither old nor new" % (name, len(data)))
        if old and data is None:
            raise AssertionError("%s.PKG was there and is gone" % name)
    return states


def time_a_run(prefix, launcher, cwd, title):
    """When, in seconds from its start, a run on an empty title folder was
    first and last seen with a temporary file, and when it ended."""
    started = time.monotonic()
    process = prefix.start([launcher], cwd=cwd)
    first = last = None
    while process.poll() is None:
        if any(title.glob("*.tmp")):
            last = time.monotonic() - started
            first = last if first is None else first
        time.sleep(0.001)
    ended = time.monotonic() - started
    check(first is not None, "a temporary file was seen while the launcher wrote")
    lay_packages(title, old=False)
    return first, last, ended


def run_kills(prefix, arch, builds):
    """Kills the launcher at moments over its run, then launches once more:
    right after the kill each package is whole (old, new or missing); after
    the next launch the title folder holds the carried packages and nothing
    else. The next launch runs under the relay log, so that a launch Wine
    lost is told from one the launcher got wrong, and its own exit call
    shows how it ended; a failed round keeps both runs' output."""
    scene = set_the_scene(Case(KILL_CASE), prefix, arch, builds, program_path(builds, arch, "launcher-big.exe"))
    cwd, launcher, carried, runtime, title = scene.cwd, scene.launcher, scene.carried, scene.runtime, scene.title
    first, last, ended = time_a_run(prefix, launcher, cwd, title)
    seed = int(time.time())
    chooser = random.Random(seed)
    deadline = time.monotonic() + KILL_SECONDS
    rounds = mid_write = lost = 0
    outcomes = collections.Counter()
    # Under load fewer rounds fit and a kill may miss the short moments of
    # writing: the rounds go on past the time until one has hit them.
    while rounds < KILL_MAX_ROUNDS and (time.monotonic() < deadline or rounds < KILL_MIN_ROUNDS or mid_write == 0):
        old = rounds % 2 == 1
        lay_packages(title, old)
        # Half the kills anywhere in its run, half while it writes: once its
        # first temporary file is there, within the time a run writes.
        aimed = rounds % 4 >= 2
        delay = chooser.uniform(0, last - first) if aimed else chooser.uniform(0, ended * 1.2)
        what = "round %d (seed %d): killed %.3f s after %s, %s" % (
            rounds + 1, seed, delay, "its first temporary file appeared" if aimed else "it started",
            "old packages there" if old else "empty title folder")
        runs = []
        with logs_kept_on_failure(runs):
            killed = prefix.start([launcher], cwd=cwd)
            runs.append(killed)
            while aimed and killed.poll() is None and not any(title.glob("*.tmp")):
                time.sleep(0.001)
            time.sleep(delay)
            killed.kill()
            killed.wait(timeout=60)
            left = files_left(runtime)
            if any(name.endswith(".tmp") for name in left):
                mid_write += 1
            try:
                outcomes[tuple(sorted(package_states(title, carried, old).items()))] += 1
            except AssertionError as failure:
                raise AssertionError("%s: %s" % (what, failure))

            def next_launch():
                process = prefix.start([launcher], cwd=cwd, debug=winelab.RELAY)
                runs.append(process)
                status = process.wait(timeout=120)
                calls = winelab.wait_for_relay_end(process.err, launcher)
                if not calls:
                    raise WineLostAStart("the next launch's image never ran (status %d)" % status)
                check(status == 1 and winelab.exit_status(calls) == 1,
                      "%s: the next launch ended with status 1, by its own exit(1): %d, %s" % (
                          what, status, winelab.exit_status(calls)))
                broken = call_log.check(calls, scene.runtime_name, scene.current_folder)
                check(not broken, "%s: the calls the next launch made: %s" % (what, "; ".join(broken)))
                check_only_carried(what + ", after the next launch", runtime, title, carried)

            lost += again_when_wine_loses_a_start(what, next_launch)
        rounds += 1
    check(winelab.files_below(cwd) == [], "nothing left in the current folder")
    check(mid_write > 0, "some of the %d kills came while the launcher wrote" % rounds)
    print("%d launchers killed (a run has temporary files from %.3f s to %.3f s and ends at %.3f s), %d of them "
          "while a temporary file was there; the packages right after the kill: %s; Wine lost %d of the next "
          "launches, each run again" % (rounds, first, last, ended, mid_write, dict(outcomes), lost))


def crashing_open_command():
    """An open command of 1023 characters, the most a read takes, of CJK
    letters: Wine's shell overruns a buffer of its own on the interpreter's
    path, and the process ends inside the start call (a page fault in
    shell32), as a shell extension or an antivirus hook may end it."""
    head, tail = '"C:\\', '\\tarvex.exe" "%1"'
    return head + "\u6f22" * (1023 - len(head) - len(tail)) + tail


def run_start_crash(prefix, arch, builds):
    """The diagnostic build whose start call ends its process: the report
    saved before the call is kept, whole up to the start, its last line
    saying so."""
    case = Case(START_CRASH_CASE, open_command=crashing_open_command(), runtime_folder=False, title_folder=False,
                interpreter=False, trace=[])
    scene = set_the_scene(case, prefix, arch, builds)
    status, _, err = prefix.run([scene.launcher], cwd=scene.cwd)
    if status == 1:
        raise Skip("Wine's shell no longer ends the process on this open command: the case cannot be shown here")
    check(b"Unhandled" in err, "the process ended inside the start, by an unhandled exception: status %d, %r" % (
        status, err[-300:]))
    lines = report_lines(scene.report)
    check(len(scene.reports) == 1, "one report is kept beside the program: %s" % scene.reports)
    check(lines[0] == "Diagnostic report of " + prefix.windows_path(scene.launcher) and
          lines[-1] == START_UNDER_WAY and lines[-2].startswith(INTERPRETER_FACT) and
          not [line for line in lines if line.startswith((STARTED, START_FAILED))],
          "the report kept holds the run up to the start, then that the start never returned: %r" % (
              [line[:80] for line in lines],))


def run_platform_tests(prefix, arch, builds, case=PLATFORM_CASE):
    """The Windows platform's own tests (platform-win32_test.exe), of the
    build the case names."""
    scratch = prefix.root / "cases" / case
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    build = arch + "-trace" if case == PLATFORM_TRACED_CASE else arch

    def attempt():
        status, out, err = prefix.run([program_path(builds, build, "platform-win32_test.exe"),
                                       prefix.windows_path(scratch)], cwd=scratch)
        # The tests always print their count, and Wine says why a program
        # it ran died: nothing at all is a start that Wine lost.
        if status != 0 and not out and not err:
            raise WineLostAStart("the platform's tests exited %d and printed nothing" % status)
        print(out.decode("utf-8", "replace"), end="")
        check(status == 0, "the platform's tests exited %d: %s" % (status, err.decode("utf-8", "replace")[-500:]))
    again_when_wine_loses_a_start(case, attempt)


def case_logs(root, case):
    """Where what Wine's programs print in a case goes, and stays."""
    return pathlib.Path(root).resolve() / "cases" / case / "wine-output"


def all_cases():
    return [(case.name, case.build) for case in CASES] + [(CONCURRENT_CASE, lambda arch: arch + "-trace"),
                                                          (PLATFORM_CASE, lambda arch: arch),
                                                          (PLATFORM_TRACED_CASE, lambda arch: arch + "-trace"),
                                                          (REPORT_WINDOW_CASE, lambda arch: arch + "-trace"),
                                                          (REPORT_WINDOW_USE_CASE, lambda arch: arch + "-trace"),
                                                          (START_CRASH_CASE, lambda arch: arch + "-trace"),
                                                          (KILL_CASE, lambda arch: arch)]


def setup(options):
    root = pathlib.Path(options.root)
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)
    prefix = winelab.Prefix(root)
    prefix.create()
    if options.arch == "win32":
        probe = program_path(options.builds, "win32", "bench/bench-empty.exe")
        reason = prefix.runs_pe32(probe)
        (root / PROBE_FILE).write_text(reason)
        print("PE32 programs %s" % ("run here" if not reason else "cannot run here: " + reason))
    return 0


def pe32_cannot_run(root):
    """Why this machine cannot run the PE32 build, or "" when it can."""
    probe = pathlib.Path(root) / PROBE_FILE
    if not probe.exists():
        raise AssertionError("the setup did not probe for PE32 (%s missing)" % probe)
    return probe.read_text()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--root")
    parser.add_argument("--arch", choices=ARCHES)
    parser.add_argument("--builds", help="folder holding the builds of every preset")
    parser.add_argument("--setup", action="store_true")
    parser.add_argument("--cleanup", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--launcher", help="run this program in place of the build's launcher.exe")
    options = parser.parse_args()

    if options.list:
        print(";".join("%s:%s" % (name, build("ARCH")) for name, build in all_cases()), end="")
        return 0
    if options.setup:
        return setup(options)
    if options.cleanup:
        winelab.Prefix(options.root).close()
        return 0
    name = "%s.%s" % (options.arch, options.case)
    try:
        if options.arch == "win32":
            reason = pe32_cannot_run(options.root)
            if reason:
                raise Skip("this machine cannot run the PE32 build: " + reason)
        prefix = winelab.Prefix(options.root, logs=case_logs(options.root, options.case))
        if options.case == CONCURRENT_CASE:
            run_concurrent(prefix, options.arch, options.builds)
        elif options.case in (PLATFORM_CASE, PLATFORM_TRACED_CASE):
            run_platform_tests(prefix, options.arch, options.builds, options.case)
        elif options.case == REPORT_WINDOW_CASE:
            again_when_wine_loses_a_start(name, lambda: run_report_window(prefix, options.arch, options.builds))
        elif options.case == REPORT_WINDOW_USE_CASE:
            run_report_window_use(prefix, options.arch, options.builds)
        elif options.case == START_CRASH_CASE:
            run_start_crash(prefix, options.arch, options.builds)
        elif options.case == KILL_CASE:
            run_kills(prefix, options.arch, options.builds)
        else:
            case = next(c for c in CASES if c.name == options.case)
            again_when_wine_loses_a_start(name, lambda: run_case(case, prefix, options.arch, options.builds,
                                                                 options.launcher))
    except Skip as skip:
        print("SKIPPED %s: %s" % (name, skip))
        return SKIPPED
    except AssertionError as failure:
        print("FAILED %s: %s" % (name, failure))
        print("Wine's output of the case's runs is kept in %s" % case_logs(options.root, options.case))
        return 1
    print("passed %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
