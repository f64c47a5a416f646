"""Runs the launcher under Wine against the stand-in runtime.

Shared by the demo and the end-to-end tests: a throwaway Wine prefix, the
runtime's registry association, a runtime folder with the stand-in
interpreter, one launcher run, and the stand-in's record of what it got.
Everything Wine starts writes to files, never to our pipes: wineserver and
the programs it starts outlive the call and would hold a pipe open.
"""

import contextlib
import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import urllib.parse
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import pe_image


OPEN_COMMAND_KEY = r"HKCR\vorn_file\shell\open\command"
# Where the runtime is installed unless a case says otherwise, and the open
# command it registers; {dir} stands for its folder.
RUNTIME_FOLDER = r"C:\Program Files\Vorn Runtime" + "\\"
QUOTED_OPEN_COMMAND = '"{dir}tarvex.exe" "%1"'
TITLE_FOLDER = ("Partition", "Ulk", "Vek2demo")
PACKAGES = ("S1", "S2")
# Runs a command without root's power to ignore file permissions.
DROP_FILE_OVERRIDES = ("setpriv", "--bounding-set=-dac_override,-dac_read_search")
# Each started stand-in writes tarvex-record.<process number>.<n>.txt.
RECORD_PATTERN = "tarvex-record.*.txt"
START_PARAMETER = ("$ULK/VEK2DEMO/DEMO.vorn$%5fload+%22ulk%2fvek2demo%2fs1%2epkg%22"
                   "%0d%0ago%0d%0amain%0d%0a")
# Wine's relay channel logs the Windows calls of these programs only, the
# launcher's own image: not those of the DLLs it calls, nor those of the
# programs it starts.
RELAY_FROM = ("launcher.exe", "launcher-big.exe")
DEBUG_KEY = r"HKCU\Software\Wine\Debug"
# The module channel names each process's program file, which tells the
# launcher's lines from those of the programs it starts or Wine starts. The
# exec channel prints what the shell's start call was handed, which the
# relay log shows only as the address of a structure (ShellExecuteExW).
RELAY = "-all,+relay,+module,+exec"
# `wine` runs a PE32 program as the process it starts, but an x86-64 one
# through Wine's 32-bit start.exe, which starts it as a process of its own:
# when that start fails (as it does now and then under load), start.exe ends
# with status 1, the launcher's own status; and a signal reaches start.exe,
# not the program. Wine's 64-bit loader runs an x86-64 program as the process
# started here.
WINE = "wine"
WINE64 = shutil.which("wine64") or "/usr/lib/wine/wine64"


def package_summary(data):
    """Size and CRC-32, as the stand-in records them."""
    return "%d %08x" % (len(data), zlib.crc32(data))


class Prefix:
    """A Wine prefix of its own below |root|, with a wineserver kept alive;
    what Wine's programs print goes to files in |logs| (default: root/logs)."""

    def __init__(self, root, logs=None):
        self.root = pathlib.Path(root).resolve()
        self.path = self.root / "prefix"
        self.logs = pathlib.Path(logs).resolve() if logs else self.root / "logs"
        self.env = dict(os.environ, WINEPREFIX=str(self.path), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)
        self._runs = 0

    def create(self):
        self.logs.mkdir(parents=True, exist_ok=True)
        # Keeps the server up between runs, and lets it go a minute after the last.
        self._quiet(["wineserver", "-p60"])
        if not (self.path / "system.reg").exists():
            self._quiet(["wineboot", "-i"], timeout=300)
        self._quiet(["wineserver", "-w"], timeout=300)
        self._quiet(["wineserver", "-p60"])
        # Wine reads the include list only where no exclude list is set, and
        # a new prefix has one: without it, the log would hold every call
        # between Wine's own DLLs too, some 28 MB a launch.
        self.run(["reg", "add", DEBUG_KEY, "/v", "RelayFromInclude", "/t", "REG_SZ", "/d", ";".join(RELAY_FROM), "/f"])
        self.run(["reg", "delete", DEBUG_KEY, "/v", "RelayFromExclude", "/f"])

    def close(self):
        self._quiet(["wineserver", "-k"])

    def restart_server(self):
        """Ends Wine's server and every program of the prefix, and starts
        the server anew, kept up between runs as after create()."""
        self._quiet(["wineserver", "-k"])
        self._quiet(["wineserver", "-p60"])

    def system_folder(self, arch):
        """The Unix path of the folder Windows' own DLLs are in for a
        program of |arch| (win32's is SysWOW64 in a 64-bit prefix)."""
        windows = self.path / "drive_c" / "windows"
        return windows / "syswow64" if arch == "win32" and (windows / "syswow64").is_dir() else windows / "system32"

    def unix_path(self, windows_path):
        """The Unix path of a folder on the prefix's C: drive."""
        assert windows_path[:3].upper() == "C:\\"
        return self.path.joinpath("drive_c", *[p for p in windows_path[3:].split("\\") if p])

    def install_runtime(self, standin):
        """The runtime in RUNTIME_FOLDER, registered with the quoted command;
        returns its Unix path."""
        runtime = make_runtime(self.unix_path(RUNTIME_FOLDER), standin)
        self.set_open_command(QUOTED_OPEN_COMMAND.format(dir=RUNTIME_FOLDER))
        return runtime

    @staticmethod
    def windows_path(unix_path):
        """How Wine's Z: drive names a Unix path."""
        return "Z:" + str(unix_path).replace("/", "\\")

    def set_open_command(self, value, value_type="REG_SZ"):
        rc, _, _ = self.run(["reg", "add", OPEN_COMMAND_KEY, "/ve", "/t", value_type, "/d", value, "/f"])
        if rc != 0:
            raise RuntimeError("could not register the open command")

    @contextlib.contextmanager
    def volatile_environment(self, name, value):
        """The user's environment variable |name| is |value| in the programs
        started meanwhile (Wine sets it from the registry, not from Unix);
        None leaves it as it is."""
        if value is None:
            yield
            return
        key = r"HKCU\Volatile Environment"
        _, out, _ = self.run(["reg", "query", key, "/v", name])
        before = out.decode("utf-8", "replace").split("REG_SZ", 1)[1].strip()
        self.run(["reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"])
        try:
            yield
        finally:
            self.run(["reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", before, "/f"])

    def remove_association(self):
        self.run(["reg", "delete", r"HKCR\vorn_file", "/f"])

    def run(self, args, cwd=None, debug=None, unprivileged=False, timeout=120):
        """Runs `wine ARGS...`; returns (status, stdout, stderr) as bytes.

        |unprivileged| drops root's power to ignore file permissions, for
        Wine and for a wineserver of its own (the server opens the files).
        """
        if unprivileged:
            self._quiet(["wineserver", "-k"])
        process = self.start(args, cwd, debug, DROP_FILE_OVERRIDES if unprivileged else ())
        try:
            rc = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        if unprivileged:
            # Let what it started finish, then bring back a normal server.
            self._quiet(["wineserver", "-w"])
            self._quiet(["wineserver", "-p60"])
        self.last_log = process.err
        return rc, process.out.read_bytes(), process.err.read_bytes()

    def start(self, args, cwd=None, debug=None, wrapper=(), env=None):
        """Starts `wine ARGS...` (an x86-64 program with Wine's 64-bit
        loader), behind the command |wrapper| if any, with the variables
        |env| too, without waiting; returns the Popen, whose `out` and `err`
        attributes name the files its output goes to."""
        self._runs += 1
        self.logs.mkdir(parents=True, exist_ok=True)
        out = self.logs / ("run%d.out" % self._runs)
        err = self.logs / ("run%d.err" % self._runs)
        env = dict(self.env, **(env or {}))
        if debug:
            env["WINEDEBUG"] = debug
        command = list(wrapper) + [loader_for(args[0])] + [str(a) for a in args]
        with open(out, "wb") as o, open(err, "wb") as e:
            process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        process.out, process.err = out, err
        return process

    def runs_pe32(self, program):
        """Whether this machine runs 32-bit Windows programs: "" when
        |program|, a PE32 that exits with status 1, does so; else why not."""
        try:
            rc, out, err = self.run([program], timeout=120)
        except subprocess.TimeoutExpired:
            return "a PE32 program did not end within 120 s"
        if rc == 1:
            return ""
        said = (out + err).decode("utf-8", "replace").strip().splitlines()[-3:]
        return "a PE32 program exited with %d instead of 1 (%s)" % (rc, " / ".join(said) or "no output")

    def _quiet(self, args, timeout=60):
        self.logs.mkdir(parents=True, exist_ok=True)
        with open(self.logs / "wine-setup.log", "ab") as log:
            subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           timeout=timeout, check=False)


def loader_for(program):
    """The Wine loader that runs |program| as the process it starts."""
    path = pathlib.Path(str(program))
    if path.suffix.lower() == ".exe" and path.is_file() and pe_image.machine(path) == pe_image.X86_64:
        return WINE64
    return WINE


def make_runtime(folder, standin, title_folder=True, interpreter=True):
    """A runtime folder: the stand-in as tarvex.exe and an empty title folder."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if interpreter:
        shutil.copyfile(standin, folder / "tarvex.exe")
    if title_folder:
        folder.joinpath(*TITLE_FOLDER).mkdir(parents=True, exist_ok=True)
    return folder


def read_record(path):
    """A stand-in's record as {key: text}."""
    record = {}
    for line in pathlib.Path(path).read_bytes().decode("utf-8").split("\n"):
        key, sep, value = line.partition("=")
        if sep:
            record[key] = value
    return record


def records(folder):
    """The records of every stand-in started so far in |folder|."""
    return [read_record(path) for path in sorted(pathlib.Path(folder).glob(RECORD_PATTERN))]


def clear_records(folder):
    for path in pathlib.Path(folder).glob(RECORD_PATTERN):
        path.unlink()


def wait_for_records(folder, count, seconds=30.0):
    """The records in |folder| once there are |count| of them, or those there
    are when |seconds| have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(list(pathlib.Path(folder).glob(RECORD_PATTERN))) < count:
        time.sleep(0.05)
    return records(folder)


def wait_for_record(folder, seconds=30.0):
    """The one stand-in's record in |folder|, or None if none came."""
    found = wait_for_records(folder, 1, seconds)
    return found[0] if found else None


def is_record(relative_path):
    """A stand-in's record, or one it is still writing."""
    return pathlib.PurePosixPath(relative_path).match("tarvex-record.*")


def files_below(folder):
    """Every file and folder below |folder|, as relative POSIX paths."""
    folder = pathlib.Path(folder)
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*"))


def decode_parameter_lines(parameter):
    """The start parameter's script name and its percent-encoded lines."""
    _, script, encoded = parameter.split("$", 2)
    return script, urllib.parse.unquote_plus(encoded, encoding="cp1252").split("\r\n")[:-1]


@dataclasses.dataclass
class RelayCall:
    """One Windows call the program made, as the relay channel logged it:
    the DLL and function (KERNEL32.CreateFileW), the arguments as Wine
    printed them, and the text arguments decoded (None where an argument is
    no text)."""
    function: str
    args: list
    texts: list
    retval: str = None

    def arg(self, n):
        """Argument |n| as a number: a pointer or a handle."""
        return int(self.args[n].split()[0], 16)

    def flags(self, n):
        """Argument |n| as a 32-bit number (a DWORD, an int): on x86-64 the
        log shows the whole register, whose upper half is not the
        argument's."""
        return self.arg(n) & 0xFFFFFFFF

    @property
    def name(self):
        return self.function.partition(".")[2]


RELAY_LINE = re.compile(r"^([0-9a-f]+):Call ([\w.]+)\((.*)\) ret=([0-9a-f]+)$")
RELAY_MAIN_EXE = re.compile(r'^([0-9a-f]+):trace:module:get_load_order got main exe .* for L"(.*)"$')
RELAY_RETURN = re.compile(r"^([0-9a-f]+):Ret  ([\w.]+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
# The shell's start as Wine's exec channel prints it, each field of the
# SHELLEXECUTEINFOW structure it was handed, then the code it ends with.
EXEC_TEXT = r'(\(null\)|L"(?:[^"\\]|\\.)*"(?:\.\.\.)?)'  # a long text cut short: "..."
EXEC_START = re.compile(r"mask=(0x[0-9a-f]+) hwnd=([0-9a-f]+) verb=%s file=%s parm=%s dir=%s show=(0x[0-9a-f]+) "
                        r"class=.*$" % ((EXEC_TEXT,) * 4))
# A line that Wine began for a thread, and the thread's number. Another
# trace made while a line was being formatted (the module channel's, on
# x86-64) breaks into it: the rest of the line then follows on a line of its
# own, with no number, after the other trace's lines of the same thread.
THREAD_LINE = re.compile(r"^([0-9a-f]+):")
EXEC_RETURN = re.compile(r"^([0-9a-f]+):trace:exec:SHELL_execute retval (\d+)$")
# The name such a start takes among the calls: the fields as its arguments
# (mask, owner, verb, file, parameters, directory, show), the code as its return.
SHELL_START = "exec.SHELL_execute"
RELAY_TEXT = re.compile(r'^(?:[0-9a-f]+ )?(L?)"(.*)"$')
RELAY_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|[0-9a-fA-F]{4}|.)")
RELAY_ESCAPED = {"n": "\n", "r": "\r", "t": "\t"}


def _split_args(text):
    """The arguments of a logged call: commas outside quotes part them."""
    args, current, quoted, escaped = [], "", False, False
    for c in text:
        if escaped:
            escaped = False
        elif c == "\\" and quoted:
            escaped = True
        elif c == '"':
            quoted = not quoted
        elif c == "," and not quoted:
            args.append(current)
            current = ""
            continue
        current += c
    return args + [current] if current or args else args


def _relay_text(arg):
    """A text argument as the program passed it: a wide one decoded from
    UTF-16, a narrow one from the bytes in Windows-1252; None for another
    argument. Wine cuts a long text short ("..."): it then ends in \u2026."""
    cut = arg.endswith('"...')
    match = RELAY_TEXT.match(arg[:-3] if cut else arg)
    if not match:
        return None
    wide, body = match.groups()
    units = []

    def unescape(escape):
        code = escape.group(1)
        if len(code) == 4 and wide:
            units.append(int(code, 16))
        elif len(code) == 3 and code[0] == "x" and not wide:
            units.append(int(code[1:], 16))
        else:
            units.extend(ord(c) for c in RELAY_ESCAPED.get(code, code))
        return ""

    at = 0
    for escape in RELAY_ESCAPE.finditer(body):
        units.extend(ord(c) for c in body[at:escape.start()])
        unescape(escape)
        at = escape.end()
    units.extend(ord(c) for c in body[at:])
    if wide:
        text = b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "surrogatepass")
    else:
        text = bytes(units).decode("cp1252", "replace")
    return text + ("\u2026" if cut else "")


def relay_calls(stderr, image):
    """The Windows calls that the code of |image| made, in order, from a run
    under RELAY; the image is the program's file, and a call is its when the
    call returns into it."""
    first, end = pe_image.address_range(image)
    name = pathlib.PurePath(image).name.lower()
    calls = []
    # A call of the image's returns before the image makes another on its
    # thread: the next return of that function to that place is its own.
    waiting = {}
    # The program runs on one thread: of those that loaded a program file of
    # its name, the first that calls out of its image. The programs it or
    # Wine starts log to the same output, and may be loaded at the same place.
    loaded_it = set()
    program = None
    line_thread = None
    for line in stderr.decode("utf-8", "replace").splitlines():
        match = THREAD_LINE.match(line)
        line_thread = match.group(1) if match else line_thread
        match = RELAY_MAIN_EXE.match(line)
        if match:
            if match.group(2).replace("\\\\", "\\").rpartition("\\")[2].lower() == name:
                loaded_it.add(match.group(1))
            continue
        match = RELAY_LINE.match(line)
        if match and first <= int(match.group(4), 16) < end and match.group(1) == (program or match.group(1)) \
                and match.group(1) in loaded_it:
            thread, function, args, back = match.groups()
            program = thread
            args = [arg.strip() for arg in _split_args(args)]
            calls.append(RelayCall(function, args, [_relay_text(arg) for arg in args]))
            waiting[(thread, function, back)] = calls[-1]
            continue
        match = RELAY_RETURN.match(line)
        if match:
            thread, function, retval, back = match.groups()
            call = waiting.pop((thread, function, back), None)
            if call:
                call.retval = retval
            continue
        # The shell's start, on the program's own thread.
        match = EXEC_START.search(line)
        if match and line_thread == program:
            args = list(match.groups())
            calls.append(RelayCall(SHELL_START, args, [_relay_text(arg) for arg in args]))
            waiting[(program, SHELL_START)] = calls[-1]
            continue
        match = EXEC_RETURN.match(line)
        if match and match.group(1) == program:
            call = waiting.pop((program, SHELL_START), None)
            if call:
                call.retval = "%x" % int(match.group(2))
    return calls


def same_text(logged, text):
    """Whether a text as the relay log shows it is |text|, or its start when
    the log cut it short."""
    return logged == text or (logged.endswith("\u2026") and text.startswith(logged[:-1]))


def starts_with(logged, start):
    """Whether a text as the relay log shows it starts with |start|, as far
    as the log shows it when it cut it short."""
    if logged.endswith("\u2026"):
        logged = logged[:-1]
        return logged.startswith(start) or start.startswith(logged)
    return logged.startswith(start)


def exit_status(calls):
    """The status the program ended with by its own exit call among |calls|,
    or None when it has made none (yet)."""
    ends = [call for call in calls if call.name in ("exit", "ExitProcess")]
    return ends[0].flags(0) if ends else None


def wait_for_relay_end(log, image, seconds=60.0):
    """The calls of |image| from the relay log in the file |log|, once it
    shows the program's own exit call, or as they are after |seconds|: the
    exit call is the program's own word on how it ended."""
    deadline = time.monotonic() + seconds
    while True:
        calls = relay_calls(pathlib.Path(log).read_bytes(), image)
        if exit_status(calls) is not None or time.monotonic() > deadline:
            return calls
        time.sleep(0.05)


def traces(calls):
    """The texts handed to OutputDebugStringA or ...W among |calls|."""
    return [call.texts[0] for call in calls if call.name.startswith("OutputDebugString")]
