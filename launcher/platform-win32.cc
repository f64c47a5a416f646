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

// The launcher's texts are UTF-8; Windows takes paths whole only through its
// wide calls (the ANSI ones would best-fit a letter the code page lacks into
// '?' or a look-alike). Neither conversion guesses: an invalid sequence
// fails it, as does a result that does not fit in |size| units or bytes.
int ToWide(const char* text, wchar_t* wide, size_t size) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, static_cast<int>(size)) != 0;
}

// Returns the bytes written, the NUL included, or 0. Windows before Vista
// knows no WC_ERR_INVALID_CHARS; there a lone surrogate is encoded as it
// is, and leads to its own name or to none, never to another.
size_t ToUtf8(const wchar_t* wide, char* text, size_t size) {
  int written =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text, static_cast<int>(size), nullptr, nullptr);
  if (written == 0 && GetLastError() == ERROR_INVALID_FLAGS)
    written = WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, static_cast<int>(size), nullptr, nullptr);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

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

#ifdef LAUNCHER_TRACE
// The diagnostic build's report: every traced text and every fact of the
// run, one a line, kept here, then saved in a file and shown in a message
// box, whose whole text Windows copies on Ctrl+C. A static buffer, cut short
// with a last line of its own when a run says more than it holds.
constexpr size_t kReportUnits = 32 * 1024;
constexpr size_t kReportNoteUnits = 2 * kPathSize;
wchar_t report_text[kReportUnits + kReportNoteUnits];
size_t report_length = 0;
bool report_cut_short = false;

void ReportWide(const wchar_t* text, size_t limit = kReportUnits) {
  size_t length = wcslen(text);
  if (report_cut_short || report_length + length >= limit) {
    report_cut_short = true;
    return;
  }
  memcpy(report_text + report_length, text, length * sizeof(wchar_t));
  report_length += length;
  report_text[report_length] = L'\0';
}

// A text of the launcher's: UTF-8, or a start-failure message in the
// system's Windows-1252, as the traces carry them.
void ReportText(const char* text, size_t limit = kReportUnits) {
  WidePath wide;
  if (ToWide(text, wide.text, kPathSize) ||
      MultiByteToWideChar(1252, 0, text, -1, wide.text, static_cast<int>(kPathSize)) != 0)
    ReportWide(wide.text, limit);
}

void ReportNumber(unsigned long number, size_t limit = kReportUnits) {
  wchar_t digits[12];
  wchar_t* first = digits + 11;
  *first = L'\0';
  do {
    *--first = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0);
  ReportWide(first, limit);
}

void ReportTwoDigits(unsigned number) {
  if (number < 10)
    ReportWide(L"0");
  ReportNumber(number);
}

void ReportLineEnd(size_t limit = kReportUnits) {
  // Kept in room of its own, so that the cut-short line always fits.
  ReportWide(L"\r\n", limit);
}
#endif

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
    ReportStart(started, result, error);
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
    ReportText(text);
    ReportLineEnd();
#else
    (void)text;
#endif
  }

#ifdef LAUNCHER_REPORT
  void ReportFact(const char* label, const char* value) override {
    ReportText(label);
    if (*value) {
      ReportWide(L" ");
      ReportText(value);
    }
    ReportLineEnd();
  }
#endif

  // The player's process error mode, changed only where Windows has no
  // thread error mode, and then given back before the start.
  void QuietProcessErrorMode() {
    player_error_mode_ = SetErrorMode(kQuietErrorMode);
    SetErrorMode(player_error_mode_ | kQuietErrorMode);
    error_boxes_suppressed_ = true;
  }

 private:
  // The start's outcome as the shell gave it, with the extended error
  // beside its code: the code alone cannot tell a start the player refused
  // at Windows' prompt (1223) from a file the player may not run (5).
  static void ReportStart(BOOL started, uintptr_t result, DWORD error) {
#ifdef LAUNCHER_TRACE
    if (started) {
      ReportText(kFactStarted);
    } else {
      ReportText(kFactStartFailed);
      ReportWide(L" ");
      ReportNumber(static_cast<unsigned long>(result));
      ReportText(kReportWindowsError);
      ReportWide(L" ");
      ReportNumber(error);
      wchar_t said[512];
      DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                    said, sizeof said / sizeof said[0], nullptr);
      while (length > 0 && (said[length - 1] == L'\r' || said[length - 1] == L'\n' || said[length - 1] == L' '))
        --length;
      if (length > 0) {
        said[length] = L'\0';
        ReportWide(L": ");
        ReportWide(said);
      }
    }
    ReportLineEnd();
#else
    (void)started;
    (void)result;
    (void)error;
#endif
  }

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

// A function of a DLL the process has loaded that older Windows lack, or null.
template <typename Call>
Call LookUpIn(const char* dll, const char* name) {
  HMODULE module = GetModuleHandleA(dll);
  // Through a plain function pointer type, which any function pointer may be cast to.
  using AnyCall = void (*)();
  return module ? reinterpret_cast<Call>(reinterpret_cast<AnyCall>(GetProcAddress(module, name))) : nullptr;
}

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

#ifdef LAUNCHER_TRACE
// Windows' own version (GetVersionEx says 6.2 to a program without a
// manifest from Windows 8.1 on), its service pack, and whether Windows and
// this program are 64-bit.
void ReportWindows() {
  ReportText(kFactWindows);
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  auto get_version = LookUpIn<RtlGetVersionCall>("ntdll.dll", "RtlGetVersion");
  if (get_version && get_version(&version) == 0) {
    ReportWide(L" ");
    ReportNumber(version.dwMajorVersion);
    ReportWide(L".");
    ReportNumber(version.dwMinorVersion);
    ReportWide(L" ");
    ReportText(kReportBuild);
    ReportWide(L" ");
    ReportNumber(version.dwBuildNumber);
    if (version.szCSDVersion[0]) {
      ReportText(kReportServicePack);
      ReportWide(L" ");
      version.szCSDVersion[sizeof version.szCSDVersion / sizeof version.szCSDVersion[0] - 1] = L'\0';
      ReportWide(version.szCSDVersion);
    }
  }
  ReportWide(L", ");
#ifdef _WIN64
  ReportText(kReportWindows64);
  ReportWide(L", ");
  ReportText(kReportProgram64);
#else
  // Windows XP before SP2 has no IsWow64Process, and no 64-bit sibling.
  using IsWow64ProcessCall = BOOL(WINAPI*)(HANDLE, BOOL*);
  auto is_wow64_process = LookUpInKernel32<IsWow64ProcessCall>("IsWow64Process");
  BOOL wow64 = FALSE;
  if (!is_wow64_process || !is_wow64_process(GetCurrentProcess(), &wow64))
    wow64 = FALSE;
  ReportText(wow64 ? kReportWindows64 : kReportWindows32);
  ReportWide(L", ");
  ReportText(kReportProgram32);
#endif
  ReportLineEnd();
}

// The report's first lines: the program, when, on which Windows, from which
// folder (every path is relative to it when the runtime is not registered).
void BeginReport() {
  wchar_t text[MAX_PATH];
  ReportText(kFactProgram);
  DWORD length = GetModuleFileNameW(nullptr, text, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    ReportWide(L" ");
    ReportWide(text);
  }
  ReportLineEnd();
  SYSTEMTIME now;
  GetLocalTime(&now);
  ReportText(kFactTime);
  ReportWide(L" ");
  ReportNumber(now.wYear);
  ReportWide(L"-");
  ReportTwoDigits(now.wMonth);
  ReportWide(L"-");
  ReportTwoDigits(now.wDay);
  ReportWide(L" ");
  ReportTwoDigits(now.wHour);
  ReportWide(L":");
  ReportTwoDigits(now.wMinute);
  ReportWide(L":");
  ReportTwoDigits(now.wSecond);
  ReportLineEnd();
  ReportWindows();
  WidePath folder;
  length = GetCurrentDirectoryW(kPathSize, folder.text);
  ReportText(kFactCurrentFolder);
  if (length > 0 && length < kPathSize) {
    ReportWide(L" ");
    ReportWide(folder.text);
  }
  ReportLineEnd();
}

// Writes |size| bytes of the report to the file |path|; returns 0, or
// Windows' error. A file not written whole is not left behind.
DWORD SaveReportAs(const wchar_t* path, const char* bytes, DWORD size) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD written = 0;
  bool saved = WriteFile(file, bytes, size, &written, nullptr) && written == size;
  DWORD error = saved ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && saved) {
    saved = false;
    error = GetLastError();
  }
  if (saved)
    return ERROR_SUCCESS;
  DeleteFileW(path);
  // A short write may leave no error of its own.
  return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
}

// Saves the report, in UTF-8 with a byte-order mark that Notepad reads on
// every Windows, beside the program, where the player finds it, or else in
// their temporary folder; |path| gets the file's path. Returns 0, or
// Windows' error of the last place tried.
DWORD SaveReport(wchar_t* path, DWORD size) {
  static char bytes[3 + 3 * kReportUnits];
  memcpy(bytes, "\xEF\xBB\xBF", 3);
  int converted = report_length == 0 ? 0
                                     : WideCharToMultiByte(CP_UTF8, 0, report_text, static_cast<int>(report_length),
                                                           bytes + 3, sizeof bytes - 3, nullptr, nullptr);
  if (report_length != 0 && converted == 0)
    return GetLastError();
  const DWORD byte_count = static_cast<DWORD>(3 + converted);

  wchar_t program[MAX_PATH];
  WidePath suffix;
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || !ToWide(kReportFileSuffix, suffix.text, kPathSize))
    return ERROR_FILENAME_EXCED_RANGE;
  // The program's name without its extension.
  wchar_t* name = program;
  for (wchar_t* c = program; *c; ++c) {
    if (*c == L'\\' || *c == L'/')
      name = c + 1;
  }
  if (wchar_t* dot = wcsrchr(name, L'.'))
    *dot = L'\0';
  const size_t folder_length = static_cast<size_t>(name - program);
  const size_t name_length = wcslen(name) + wcslen(suffix.text);
  DWORD error = ERROR_FILENAME_EXCED_RANGE;
  if (folder_length + name_length < size) {
    memcpy(path, program, folder_length * sizeof(wchar_t));
    wcscpy(path + folder_length, name);
    wcscat(path, suffix.text);
    error = SaveReportAs(path, bytes, byte_count);
    if (error == ERROR_SUCCESS)
      return error;
  }
  DWORD temp_length = GetTempPathW(size, path);
  if (temp_length == 0 || temp_length + name_length >= size)
    return error;
  wcscat(path, name);
  wcscat(path, suffix.text);
  return SaveReportAs(path, bytes, byte_count);
}

}  // namespace

const wchar_t* FinishReport() {
  const size_t with_note = kReportUnits + kReportNoteUnits;
  if (report_cut_short) {
    report_cut_short = false;
    ReportLineEnd(with_note);
    ReportText(kFactCutShort, with_note);
    ReportLineEnd(with_note);
  }
  wchar_t path[MAX_PATH];
  DWORD error = SaveReport(path, MAX_PATH);
  ReportLineEnd(with_note);
  ReportText(error == ERROR_SUCCESS ? kFactSavedIn : kFactNotSaved, with_note);
  ReportWide(L" ", with_note);
  if (error == ERROR_SUCCESS) {
    ReportWide(path, with_note);
  } else {
    ReportNumber(error, with_note);
  }
  ReportLineEnd(with_note);
  ReportText(kReportCopy, with_note);
  return report_text;
}

namespace {

// Saves the report, then shows it with where it was saved, until the player
// closes the box: the interpreter has been started already. Where Windows
// can show no window (no desktop), the box returns at once.
void SaveAndShowReport() {
  const wchar_t* text = FinishReport();
  WidePath title;
  ToWide(kReportTitle, title.text, kPathSize);
  MessageBoxW(nullptr, text, title.text, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}
#endif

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
  BeginReport();
  int status = RunLauncher(system_platform);
  SaveAndShowReport();
  return status;
#else
  return RunLauncher(system_platform);
#endif
}
