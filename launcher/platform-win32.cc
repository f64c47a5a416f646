// Every Win32 call the launcher makes, and its entry point.

// The launcher's own headers come before windows.h, whose macros rename many
// Win32 names (ReplaceFile stands for ReplaceFileA): a method of Platform
// that shares such a name would then not be the one overridden below, and
// `override` stops the build. Every call that takes or gives a path or the
// open command is a wide one.
#include "launch.h"
#include "literals.h"
#include "locator.h"
#include "platform-win32.h"
#include "platform.h"
#ifdef LAUNCHER_TRACE
#include "report-win32.h"
#endif

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <share.h>
#include <stdio.h>
#include <string.h>

namespace {

// The system's boxes the launcher keeps away: a critical error (no disk in
// the drive) and a file not found.
constexpr UINT kQuietErrorMode = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

// A refusal that another process's open handle causes, and that goes away
// when it closes the file.
FileResult FileResultOfLastError() {
  switch (GetLastError()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
      return kFileBusy;
    default:
      return kFileFailed;
  }
}

}  // namespace

// Written once for both Windows files.
#include "shared-win32.h"

namespace {

// What the shell leaves in hInstApp when a start says nothing of its own:
// above the error codes, so never taken for one.
HINSTANCE const kNoStartCode = reinterpret_cast<HINSTANCE>(33);

// A failed start whose hInstApp carries no code, and whose error has no
// code of its own either: a code that has no message.
constexpr uintptr_t kStartFailedWithoutCode = 1;

// The shell's own code for each extended error that Microsoft documents for
// a failed ShellExecuteExW, and for ERROR_BAD_FORMAT, the same code in both.
// A table, not a switch: the smaller code.
struct StartErrorCode {
  unsigned short error;
  unsigned char code;
};
constexpr StartErrorCode kStartErrorCodes[] = {
    {ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
    {ERROR_PATH_NOT_FOUND, SE_ERR_PNF},
    {ERROR_ACCESS_DENIED, SE_ERR_ACCESSDENIED},
    {ERROR_NOT_ENOUGH_MEMORY, SE_ERR_OOM},
    {ERROR_OUTOFMEMORY, SE_ERR_OOM},
    {ERROR_BAD_FORMAT, ERROR_BAD_FORMAT},
    {ERROR_SHARING_VIOLATION, SE_ERR_SHARE},
    {ERROR_DDE_FAIL, SE_ERR_DDEFAIL},
    {ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
    {ERROR_DLL_NOT_FOUND, SE_ERR_DLLNOTFOUND},
};

uintptr_t StartCodeOfError(DWORD error) {
  for (const StartErrorCode& known : kStartErrorCodes) {
    if (known.error == error)
      return known.code;
  }
  return kStartFailedWithoutCode;
}

// The start result as ShellExecuteW gives it: hInstApp, above 32 when the
// program started, else the shell's code for why not; where a failure left
// no code there, the code of its extended error.
uintptr_t StartResult(BOOL started, HINSTANCE instance, DWORD error) {
  uintptr_t code = reinterpret_cast<uintptr_t>(instance);
  if (started)
    return code > SE_ERR_DLLNOTFOUND ? code : reinterpret_cast<uintptr_t>(kNoStartCode);
  return code <= SE_ERR_DLLNOTFOUND ? code : StartCodeOfError(error);
}

// A path of the launcher's in UTF-16: never more units than UTF-8 bytes.
struct WidePath {
  wchar_t text[kPathSize];
};

class Win32Platform final : public Platform {
 public:
  int ReadClassesRootText(const char* subkey, char* buffer, size_t* byte_count) override {
    // RegQueryValueW would not tell an expandable string from a plain one,
    // so the key is opened and closed here, within the one read.
    WidePath wide_subkey;
    HKEY key;
    if (!ToWide(subkey, wide_subkey.text, kPathSize) ||
        RegOpenKeyExW(HKEY_CLASSES_ROOT, wide_subkey.text, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return 0;
    // One unit more than is read, for a NUL of our own: a value may be
    // stored without one.
    wchar_t value[kOpenCommandUnits + 1];
    DWORD type = REG_NONE;
    DWORD size = kOpenCommandUnits * sizeof(wchar_t);
    LONG status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
      return 0;
    size_t units = size / sizeof(wchar_t);
    if (units > 0 && value[units - 1] == L'\0')
      --units;
    if (units >= kOpenCommandUnits)
      return 0;
    value[units] = L'\0';
    size_t stored = ToUtf8(value, buffer, *byte_count);
    if (stored == 0)
      return 0;
    if (type == REG_EXPAND_SZ) {
      ReportFact(kFactOpenCommandStored, buffer);
      UseNativeFolderVariables(buffer);
      stored = Expand(buffer, *byte_count);
      if (stored == 0)
        return 0;
    }
    *byte_count = stored;
    return 1;
  }

  int FindPayload(const char* type, const char* name, const void** bytes, size_t* size) override {
    // A null module is the program's own image.
    HRSRC found = FindResourceA(nullptr, name, type);
    if (!found)
      return 0;
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (!loaded)
      return 0;
    const void* locked = LockResource(loaded);
    if (!locked)
      return 0;
    *bytes = locked;
    *size = SizeofResource(nullptr, found);
    return 1;
  }

  int FileCallsTakePath(const char* path) override {
    // The file calls without the \\?\ prefix take MAX_PATH UTF-16 units with
    // the NUL, counted on the path made absolute; the C library's may take
    // more.
    WidePath wide;
    wchar_t full[MAX_PATH];
    if (!ToWide(path, wide.text, kPathSize))
      return 0;
    DWORD length = GetFullPathNameW(wide.text, MAX_PATH, full, nullptr);
    return length != 0 && length < MAX_PATH;
  }

  FILE* OpenStream(const char* path, const char* mode) override {
    WidePath wide;
    wchar_t wide_mode[4];
    if (!ToWide(path, wide.text, kPathSize) || !ToWide(mode, wide_mode, 4))
      return nullptr;
    // Shared for reading and writing, as the C library's fopen does: a
    // scanner may look at the new file while it is written.
    return _wfsopen(wide.text, wide_mode, _SH_DENYNO);
  }

  int IsReadOnlyFile(const char* path) override {
    WidePath wide;
    if (!ToWide(path, wide.text, kPathSize))
      return 0;
    DWORD attributes = GetFileAttributesW(wide.text);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  }

  FileResult FlushFileToDisk(const char* path) override {
    // The system's cache belongs to the file, not to a handle: flushing
    // through a handle of our own takes the bytes the C library wrote.
    WidePath wide;
    if (!ToWide(path, wide.text, kPathSize))
      return kFileFailed;
    HANDLE file = CreateFileW(wide.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return FileResultOfLastError();
    BOOL flushed = FlushFileBuffers(file);
    return CloseHandle(file) && flushed ? kFileDone : kFileFailed;
  }

  FileResult MoveFileOver(const char* from, const char* to) override {
    // The C library's rename refuses an existing target on Windows.
    // MOVEFILE_WRITE_THROUGH is documented for a move that Windows makes as
    // a copy and a delete: the call then returns once the copy is flushed.
    // A rename within one folder, as here, changes only the file system's
    // own records, which NTFS keeps in its journal.
    WidePath wide_from;
    WidePath wide_to;
    if (!ToWide(from, wide_from.text, kPathSize) || !ToWide(to, wide_to.text, kPathSize))
      return kFileFailed;
    if (MoveFileExW(wide_from.text, wide_to.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return kFileDone;
    return FileResultOfLastError();
  }

  FileResult RemoveFile(const char* path) override {
    WidePath wide;
    if (!ToWide(path, wide.text, kPathSize))
      return kFileFailed;
    DWORD attributes = GetFileAttributesW(wide.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kFileDone : kFileFailed;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return kFileFailed;
    int was_read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (was_read_only && !SetFileAttributesW(wide.text, attributes & ~FILE_ATTRIBUTE_READONLY))
      return FileResultOfLastError();
    if (DeleteFileW(wide.text))
      return kFileDone;
    FileResult result = FileResultOfLastError();
    // Not deleted: leave it marked as it was found.
    if (was_read_only)
      SetFileAttributesW(wide.text, attributes);
    return result;
  }

  int ListFilesStartingWith(const char* path, FileVisitor visit, void* context) override {
    char pattern[kPathSize];
    size_t length = strlen(path);
    if (length + 2 > sizeof pattern)
      return 0;
    memcpy(pattern, path, length);
    memcpy(pattern + length, "*", 2);
    WidePath wide_pattern;
    if (!ToWide(pattern, wide_pattern.text, kPathSize))
      return 0;
    // The names found are in the folder of |path|: what precedes its last
    // separator, or a drive's colon.
    size_t folder_length = length;
    while (folder_length > 0 && path[folder_length - 1] != '\\' && path[folder_length - 1] != '/' &&
           path[folder_length - 1] != ':')
      --folder_length;

    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide_pattern.text, &found);
    if (search == INVALID_HANDLE_VALUE)
      return GetLastError() == ERROR_FILE_NOT_FOUND;
    char file[kPathSize];
    do {
      // Compared in UTF-8, as the launcher names its files; a name that
      // is not valid UTF-16 is none of them.
      memcpy(file, path, folder_length);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
          ToUtf8(found.cFileName, file + folder_length, sizeof file - folder_length) == 0)
        continue;
      // A short 8.3 name may match where the long one does not.
      if (strncmp(file, path, length) == 0)
        visit(file, context);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return 1;
  }

  void Pause(unsigned milliseconds) override { Sleep(milliseconds); }

  unsigned long ProcessNumber() override { return GetCurrentProcessId(); }

  int AcquirePackages(unsigned milliseconds) override {
    package_lock_ = CreateMutexA(nullptr, FALSE, kPackageLockName);
    if (!package_lock_)
      return 0;
    // An abandoned lock is ours all the same: its holder ended without
    // releasing it, and whatever it left is cleared away by the next writer.
    DWORD waited = WaitForSingleObject(package_lock_, milliseconds);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
      return 1;
    CloseHandle(package_lock_);
    package_lock_ = nullptr;
    return 0;
  }

  void ReleasePackages() override {
    ReleaseMutex(package_lock_);
    CloseHandle(package_lock_);
    package_lock_ = nullptr;
  }

  uintptr_t StartProgram(const char* path, const char* parameter) override {
    WidePath wide_path;
    WidePath wide_parameter;
    if (!ToWide(path, wide_path.text, kPathSize) || !ToWide(parameter, wide_parameter.text, kPathSize))
      return ERROR_FILE_NOT_FOUND;
#ifdef LAUNCHER_TRACE
    // A shell extension or a hook in the start may end the process: the
    // report so far is kept first.
    SaveReportBeforeStart();
#endif
    // The interpreter inherits the process's error mode: the player's.
    if (error_boxes_suppressed_) {
      SetErrorMode(player_error_mode_);
      error_boxes_suppressed_ = false;
    }
    // The shell may hand the start to extensions that COM activates, some
    // of which need a single-threaded apartment; outside one, it may start
    // the program from a thread of its own, where this thread's error mode
    // does not hold. Started all the same when this thread cannot have one
    // (it is in another apartment already).
    HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // No owner window, the default verb, the current directory. The
    // launcher has no message loop and ends right after the call, so the
    // shell finishes the start before it returns; and it shows no error box
    // of its own.
    SHELLEXECUTEINFOW start = {};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    start.lpFile = wide_path.text;
    start.lpParameters = wide_parameter.text;
    start.nShow = SW_SHOWNORMAL;
    start.hInstApp = kNoStartCode;
    BOOL started = ShellExecuteExW(&start);
    DWORD error = started ? ERROR_SUCCESS : GetLastError();
    // Every successful call, the one that found COM already there too, is
    // undone by one of its own.
    if (SUCCEEDED(apartment))
      CoUninitialize();
    uintptr_t result = StartResult(started, start.hInstApp, error);
#ifdef LAUNCHER_TRACE
    ReportStart(started, result, error, path);
#endif
    return result;
  }

  void TraceMessage(const char* text) override {
#ifdef LAUNCHER_TRACE
    // A path in any script reaches the debugger whole through the wide
    // call; a text that is not UTF-8 (a start-failure message of the
    // system's code page) goes as its bytes.
    WidePath wide;
    if (ToWide(text, wide.text, kPathSize))
      OutputDebugStringW(wide.text);
    else
      OutputDebugStringA(text);
    ReportTrace(text);
#else
    (void)text;
#endif
  }

#ifdef LAUNCHER_REPORT
  void TraceFailure(const char* reason, const char* path) override {
    // Windows' error of the call refused just before, taken first.
    DWORD error = GetLastError();
    TraceMessage(reason);
    TraceMessage(path);
    ReportRefusal(error, path);
  }

  void ReportFact(const char* label, const char* value) override { ReportFactLine(label, value); }

  int WrittenElsewhere(const char* path, char* where, size_t size) override {
    return ::WrittenElsewhere(path, where, size);
  }

  int FolderIsMissing(const char* path) override { return ::FolderIsMissing(path); }
#endif

  // The player's process error mode, changed only where Windows has no
  // thread error mode, and then given back before the start.
  void QuietProcessErrorMode() {
    player_error_mode_ = SetErrorMode(kQuietErrorMode);
    SetErrorMode(player_error_mode_ | kQuietErrorMode);
    error_boxes_suppressed_ = true;
  }

 private:
  // An expandable open command is run by the shell, which on 64-bit Windows
  // is a 64-bit program: where a 32-bit program's %ProgramFiles% would lead
  // elsewhere, it is read under the name that gives the 64-bit folder.
  static void UseNativeFolderVariables(char* command) {
    for (const VariableRename& rename : kNativeFolderVariables) {
      if (GetEnvironmentVariableA(rename.native_name, nullptr, 0) != 0)
        RenameVariableReferences(command, rename.name, rename.native_name);
    }
  }

  // Expands the environment variables of the UTF-8 text in |buffer|, as the
  // shell does when it runs the command, and puts the result back if it is
  // shorter than kOpenCommandUnits and fits in |size| bytes. Returns the
  // bytes stored, the NUL included, or 0.
  static size_t Expand(char* buffer, size_t size) {
    wchar_t command[kOpenCommandUnits];
    wchar_t expanded[kOpenCommandUnits + 1];
    if (!ToWide(buffer, command, kOpenCommandUnits))
      return 0;
    // The call is handed one unit less than there is, and the last one is
    // the end of the text whatever the call did.
    expanded[kOpenCommandUnits] = L'\0';
    DWORD needed = ExpandEnvironmentStringsW(command, expanded, kOpenCommandUnits);
    if (needed == 0 || needed > kOpenCommandUnits)
      return 0;
    return ToUtf8(expanded, buffer, size);
  }

  HANDLE package_lock_ = nullptr;
  UINT player_error_mode_ = 0;
  bool error_boxes_suppressed_ = false;
};

template <typename Call>
Call LookUpInKernel32(const char* name) {
  return LookUpIn<Call>("kernel32.dll", name);
}

// Windows looks for the DLLs a program loads at run time (the shell's, when
// it starts the interpreter) in the program's own folder first, and in the
// current one: a DLL of a system name lying beside the launcher, say in the
// Downloads folder, would be loaded. Only the system folder is searched from
// here on (Windows 8, or 7 with its update). The DLL directory "" takes the
// current folder out of the search on older Windows too, and, unlike the
// default directories, is inherited by the interpreter the launcher starts.
void SearchDllsInSystemFolderOnly() {
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  if (auto set_default_directories = LookUpInKernel32<SetDefaultDllDirectoriesCall>("SetDefaultDllDirectories"))
    set_default_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

// No "There is no disk in the drive" or similar box from the system while
// the launcher works, whatever the runtime folder lies on: on Windows 7 and
// later through this thread's own error mode, for the whole run, the start
// call included, so the process's mode, which the interpreter inherits,
// stays the player's. Returns 0 where Windows has no thread error mode.
int QuietThreadErrorMode() {
  using SetThreadErrorModeCall = BOOL(WINAPI*)(DWORD, DWORD*);
  auto set_thread_mode = LookUpInKernel32<SetThreadErrorModeCall>("SetThreadErrorMode");
  DWORD player = 0;
  return set_thread_mode && set_thread_mode(kQuietErrorMode, &player) &&
         set_thread_mode(player | kQuietErrorMode, nullptr);
}

Win32Platform system_platform;

}  // namespace

Platform& SystemPlatform() { return system_platform; }

void PrepareProcess() {
  SearchDllsInSystemFolderOnly();
  if (!QuietThreadErrorMode())
    system_platform.QuietProcessErrorMode();
}

void QuietProcessErrorMode() { system_platform.QuietProcessErrorMode(); }

// The launcher takes no command line and has no window of its own.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  PrepareProcess();
#ifdef LAUNCHER_TRACE
  BeAwareOfTheSystemsDpi();
  BeginReport();
  int status = RunLauncher(system_platform);
  // The interpreter has been started already: the window waits for the
  // player alone.
  ShowReport(FinishReport());
  return status;
#else
  return RunLauncher(system_platform);
#endif
}
