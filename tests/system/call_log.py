"""What the launcher asks of Windows, checked from the calls its own image
makes (Wine's relay log, winelab.relay_calls): the order of its work and
the arguments of each call, where the outcome under Wine cannot show them
(Wine's loader does not model the DLL search, nor its disk durability, nor
error boxes).

check() returns the broken rules as texts, none when all held.
"""

import winelab

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
QUIET_ERROR_MODE = 0x8001  # SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX
GENERIC_WRITE = 0x40000000
GENERIC_ALL = 0x10000000
SHARE_READ_AND_WRITE = 0x3
OPEN_EXISTING = 3
SH_DENYNO = 0x40  # the C library's sharing: others may read and write
MOVE_OVER_WRITTEN_THROUGH = 0x9  # MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
SW_SHOWNORMAL = 1
# The shell completes the start before it returns, the launcher ending right
# after it, and shows no error box of its own.
START_MASK = 0x500  # SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI
SINGLE_THREADED_APARTMENT = 0x6  # COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE
S_OK, S_FALSE = 0, 1
# What Wine's shell answers for a process it could not create and has no
# other name for, as when Wine itself fails to make one (now and then under
# load, with STATUS_INTERNAL_ERROR).
ERROR_BAD_FORMAT = 11
WAIT_OBJECT_0, WAIT_ABANDONED = 0, 0x80
INVALID_HANDLES = (0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF)  # INVALID_HANDLE_VALUE, 32- and 64-bit
SYSTEM_DPI_AWARE = (0xFFFFFFFE, 0xFFFFFFFFFFFFFFFE)  # DPI_AWARENESS_CONTEXT_SYSTEM_AWARE, (HANDLE)-2
PACKAGE_LOCK = "Global\\launcher.Ulk.Vek2demo.packages"
TITLE_FOLDER = "Partition\\Ulk\\Vek2demo\\"

# Calls that reach only Windows' core and the C library, which load no DLL.
CORE_DLLS = ("KERNEL32", "ntdll", "msvcrt")
# Calls through the code page: a path or the open command must never take them.
ANSI_CALLS = {"RegOpenKeyExA", "RegQueryValueExA", "RegQueryValueA", "ExpandEnvironmentStringsA",
              "GetFullPathNameA", "CreateFileA", "MoveFileExA", "MoveFileA", "DeleteFileA", "GetFileAttributesA",
              "SetFileAttributesA", "FindFirstFileA", "FindNextFileA", "ShellExecuteA", "ShellExecuteExA", "fopen", "_fsopen",
              "SetDllDirectoryA"}
REGISTRY_WRITES = ("RegCreateKey", "RegSetValue", "RegSetKeyValue", "RegDeleteKey", "RegDeleteValue", "RegDeleteTree",
                   "RegSaveKey", "RegRestoreKey", "RegRenameKey")


# GetTokenInformation's question whether the process's writes are
# virtualized: the token's answer, which holds for the whole process.
TOKEN_VIRTUALIZATION_ENABLED = 24


def first(calls, matches, after=-1):
    """The position of the first call after |after| that |matches|, or None."""
    return next((n for n, call in enumerate(calls) if n > after and matches(call)), None)


def last(calls, matches, before=None):
    found = [n for n, call in enumerate(calls[:before]) if matches(call)]
    return found[-1] if found else None


def named(name, test=lambda call: True):
    return lambda call: call.name == name and test(call)


def returned(call):
    """What the call returned, as a number; None when the log has no return."""
    return None if call.retval is None else int(call.retval, 16)


def is_write_open(call):
    return call.name in ("_wfsopen", "_wfopen") and any(c in (call.texts[1] or "") for c in "wa+")


def writes_a_file(call):
    """The paths a call may change a file or folder through."""
    if is_write_open(call):
        return [call.texts[0]]
    if call.name == "CreateFileW" and (call.flags(1) & (GENERIC_WRITE | GENERIC_ALL) or call.flags(4) != OPEN_EXISTING):
        return [call.texts[0]]
    if call.name in ("MoveFileExW", "MoveFileW", "ReplaceFileW"):
        return call.texts[:2]
    if call.name in ("DeleteFileW", "SetFileAttributesW", "CreateDirectoryW", "RemoveDirectoryW"):
        return [call.texts[0]]
    return []


def starts_the_interpreter(call, runtime_name, current_folder):
    """Whether the shell's start |call| (winelab.SHELL_START) names the
    runtime's interpreter."""
    return winelab.same_text(absolute(call.texts[3], current_folder),
                             absolute(runtime_name, current_folder) + "tarvex.exe")


def absolute(path, current_folder):
    """|path| made absolute from the launcher's current folder."""
    return path if len(path) > 2 and path[1] == ":" else current_folder + path


def check(calls, runtime_name, current_folder, replaced=(), untouched=(), report_name=None):
    """The rules every launch keeps, and those of the packages named in
    |replaced| (written anew) and |untouched| (already up to date).
    |runtime_name| is the runtime folder as the launcher names it (its
    packages' paths start with it), |current_folder| the launcher's current
    folder, both ending in a separator. |report_name|, for a diagnostic
    build, is the pattern (a compiled regular expression) of its report's
    file name, which it may write wherever it saves it."""
    broken = []

    def rule(held, what):
        if not held:
            broken.append(what)

    # The DLL search narrowed before anything that can load a DLL.
    loads = first(calls, lambda c: c.name.startswith("LoadLibrary") or c.function.split(".")[0] not in CORE_DLLS)
    loads = len(calls) if loads is None else loads
    narrowed = first(calls, named("SetDefaultDllDirectories", lambda c: c.flags(0) == LOAD_LIBRARY_SEARCH_SYSTEM32))
    rule(narrowed is not None and narrowed < loads,
         "SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) before the first call that can load a DLL")
    current_out = first(calls, named("SetDllDirectoryW", lambda c: c.texts[0] == ""))
    rule(current_out is not None and current_out < loads, 'SetDllDirectoryW("") before the first call that can load a DLL')

    # Error boxes off on the launcher's own thread before its work; the
    # process's mode, which the interpreter inherits, never touched.
    quiet = first(calls, named("SetThreadErrorMode", lambda c: c.flags(0) & QUIET_ERROR_MODE == QUIET_ERROR_MODE))
    registry = first(calls, lambda c: c.function.startswith("advapi32."))
    rule(quiet is not None and (registry is None or quiet < registry),
         "SetThreadErrorMode with the critical-error and open-file boxes off, before the registry is read")
    rule(first(calls, named("SetErrorMode")) is None, "the process's error mode left as the player's (no SetErrorMode)")

    # Paths and the open command only through the wide calls.
    ansi = sorted({call.name for call in calls if call.name in ANSI_CALLS})
    rule(not ansi, "no call through the code page: %s" % ansi)

    # Nothing written but in the title folder, nothing in the registry.
    title = absolute(runtime_name, current_folder) + TITLE_FOLDER
    def is_report(path):
        return report_name is not None and report_name.fullmatch(path.replace("/", "\\").rsplit("\\", 1)[-1])

    outside = [path for call in calls for path in writes_a_file(call)
               if path is None or not (winelab.starts_with(absolute(path, current_folder).lower(), title.lower())
                                       or is_report(path))]
    rule(not outside, "no file written outside the title folder: %s" % outside)
    registry_writes = sorted({call.name for call in calls if call.name.startswith(REGISTRY_WRITES)})
    rule(not registry_writes, "nothing written to the registry: %s" % registry_writes)

    # The lock, by its machine-wide name (the user's launchers in every
    # session take turns) and not owned at its making (a launcher that made
    # it would then own it twice and release it once), taken before the
    # first write and released before the start.
    start = first(calls, named("ShellExecuteExW"))
    created = first(calls, named("CreateMutexA", lambda c: c.texts[2] == PACKAGE_LOCK))
    mutexes = [call.texts[2] for call in calls if call.name.startswith("CreateMutex")]
    rule(created is not None and calls[created].flags(1) == 0 and mutexes == [PACKAGE_LOCK],
         "the lock made once, as %s, not initially owned: %s" % (PACKAGE_LOCK, mutexes))
    had = first(calls, named("WaitForSingleObject", lambda c: returned(c) in (WAIT_OBJECT_0, WAIT_ABANDONED)),
                -1 if created is None else created)
    writes = [n for n, call in enumerate(calls)
              if any(path is None or not is_report(path) for path in writes_a_file(call))]
    if created is not None and had is not None:
        released = first(calls, named("ReleaseMutex"), had)
        rule(not writes or had < writes[0], "the lock had before the first write")
        rule(released is not None and start is not None and (not writes or writes[-1] < released) and released < start,
             "the lock released after the last write and before the start")

    # A diagnostic build asks where Windows put each file it wrote (the
    # player's VirtualStore, under User Account Control; Wine never
    # redirects) of the file itself: the final path of a handle opened on it,
    # the report's before it is kept. Never from the process's token, which
    # says the same of a folder Windows does not redirect.
    if report_name is not None:
        reports = [n for n, call in enumerate(calls) if call.name == "CreateFileW" and call.flags(1) & GENERIC_WRITE
                   and is_report(call.texts[0]) and returned(call) not in INVALID_HANDLES]
        rule(not reports or final_path_asked(calls, reports[0]),
             "the saved report's final path asked of its handle (GetFinalPathNameByHandleW) before it is closed")
        for name in replaced:
            target = title + name + ".PKG"
            opened = [n for n, call in enumerate(calls) if call.name == "CreateFileW" and
                      winelab.same_text(absolute(call.texts[0], current_folder), target) and
                      returned(call) not in INVALID_HANDLES]
            rule(any(final_path_asked(calls, n) for n in opened),
                 "%s.PKG, written, asked where Windows put it (GetFinalPathNameByHandleW on a handle of its own)" % name)
        token = first(calls, named("GetTokenInformation", lambda c: c.flags(1) == TOKEN_VIRTUALIZATION_ENABLED))
        rule(token is None, "where writes go not judged from the token (GetTokenInformation(TokenVirtualizationEnabled))")

        # Its window drawn at the screen's DPI, not stretched: the process
        # made aware of the system's DPI before anything outside Windows'
        # core, COM (whose window ole32 makes), the shell and the window
        # above all, as Windows takes it only then (Wine has made every
        # process aware already, and refuses; Windows 10 does not).
        aware = first(calls, named("SetProcessDpiAwarenessContext", lambda c: c.arg(0) in SYSTEM_DPI_AWARE))
        before = first(calls, lambda c: c.function.split(".")[0] not in CORE_DLLS and
                       c.name != "SetProcessDpiAwarenessContext")
        rule(aware is not None and (before is None or aware < before),
             "SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE) before any call outside Windows' "
             "core: %s first" % (calls[before].function if before is not None else None))

    # The start: one ShellExecuteExW, which the shell saw with the mask, no
    # owner, no verb, the parameter as it stands, no directory, shown
    # normally. No other start call.
    starts = [call for call in calls if call.name.startswith(("ShellExecute", "CreateProcess", "WinExec"))]
    rule([call.name for call in starts] == ["ShellExecuteExW"],
         "one start call, ShellExecuteExW: %s" % [call.name for call in starts])
    seen = [call for call in calls if call.function == winelab.SHELL_START]
    rule(len(seen) == 1, "the shell saw one start, not %d" % len(seen))
    for call in seen:
        rule(call.flags(0) == START_MASK and call.arg(1) == 0 and call.texts[2] is None and
             starts_the_interpreter(call, runtime_name, current_folder) and
             call.texts[4] == winelab.START_PARAMETER and call.texts[5] is None and call.flags(6) == SW_SHOWNORMAL,
             "the shell started with SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI, no owner, no verb, the interpreter, "
             "the parameter, no directory, SW_SHOWNORMAL: %s" % call.args)

    # COM, which the shell may need, in a single-threaded apartment on the
    # launcher's own thread for the start call, and left as it was found.
    entered = [n for n, call in enumerate(calls) if call.name.startswith(("CoInitialize", "OleInitialize"))]
    rule(len(entered) == 1 and start is not None and entered[0] < start and
         calls[entered[0]].name == "CoInitializeEx" and calls[entered[0]].arg(0) == 0 and
         calls[entered[0]].flags(1) == SINGLE_THREADED_APARTMENT,
         "CoInitializeEx(null, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) once, before the start: %s" % (
             [calls[n].name + str(calls[n].args) for n in entered]))
    if len(entered) == 1:
        left = [n for n, call in enumerate(calls) if call.name == "CoUninitialize"]
        want = 1 if returned(calls[entered[0]]) in (S_OK, S_FALSE) else 0
        rule(len(left) == want and all(start is not None and n > start for n in left),
             "CoUninitialize %d time(s), after the start, as CoInitializeEx returned %s: %d" % (
                 want, calls[entered[0]].retval, len(left)))

    for name in replaced:
        broken += replaced_package(calls, title + name + ".PKG", current_folder)
    for name in untouched:
        target = (title + name + ".PKG").lower()
        # A flush would need the temporary file opened for writing first.
        touching = [call.name for call in calls for path in writes_a_file(call)
                    if winelab.starts_with(path.lower(), target)]
        rule(not touching, "%s.PKG, up to date, gets no write, flush or move: %s" % (name, touching))
    return broken


def final_path_asked(calls, opened):
    """Whether the handle CreateFileW returned at |opened| was asked its
    final path before it was closed."""
    handle = returned(calls[opened])
    closed = first(calls, named("CloseHandle", lambda c: c.arg(0) == handle), opened)
    asked = first(calls, named("GetFinalPathNameByHandleW", lambda c: c.arg(0) == handle), opened)
    return asked is not None and (closed is None or asked < closed)


def replaced_package(calls, target, current_folder):
    """The rules of a package written anew: its temporary file opened with
    read and write sharing, written, flushed through a handle of its own
    path, and only then moved over the package, the move written through.
    |target| is the package's absolute path."""
    move = last(calls, named("MoveFileExW", lambda c: winelab.same_text(absolute(c.texts[1], current_folder), target)
                             and returned(c)))
    if move is None:
        return ["%s: moved into place by MoveFileExW" % target]
    broken = []
    temp = calls[move].texts[0]
    if calls[move].flags(2) != MOVE_OVER_WRITTEN_THROUGH:
        broken.append("%s: moved with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, not %s" % (
            target, calls[move].args[2]))
    opened = last(calls, named("_wfsopen", lambda c: c.texts[0] == temp and "w" in c.texts[1]), move)
    if opened is None or calls[opened].flags(2) != SH_DENYNO:
        return broken + ["%s: written through _wfsopen(temp, \"wb\", _SH_DENYNO)" % temp]
    stream = returned(calls[opened])
    wrote = last(calls, named("fwrite", lambda c: c.arg(3) == stream), move)
    closed = last(calls, named("fclose", lambda c: c.arg(0) == stream), move)
    if wrote is None or wrote < opened or closed is None or closed < wrote:
        broken.append("%s: the bytes written to the temporary file, and it closed, before the move" % target)
    handle = last(calls, named("CreateFileW", lambda c: c.texts[0] == temp and c.flags(1) & GENERIC_WRITE and
                               c.flags(2) == SHARE_READ_AND_WRITE), move)
    if handle is None or (closed is not None and handle < closed):
        return broken + ["%s: the closed temporary file opened for its flush, sharing reading and writing" % target]
    flushed = first(calls, named("FlushFileBuffers", lambda c: c.arg(0) == returned(calls[handle])), handle)
    if flushed is None or flushed > move:
        broken.append("%s: FlushFileBuffers through that handle before the move" % target)
    return broken


def lost_by_wine(calls, runtime_name, current_folder):
    """Why Wine, not the launcher, lost a launch whose interpreter is a
    program: the launcher's image never ran, or it asked for the start of
    the right file and Wine could not make the process. None when the
    launch went as the launcher made it go. |calls|, |runtime_name| and
    |current_folder| as for check()."""
    if not calls:
        return "the launcher's image never ran"
    starts = [call for call in calls if call.function == winelab.SHELL_START]
    if len(starts) == 1 and returned(starts[0]) == ERROR_BAD_FORMAT and \
            starts_the_interpreter(starts[0], runtime_name, current_folder):
        return "Wine could not make the interpreter's process: its shell ended the start with ERROR_BAD_FORMAT"
    return None
