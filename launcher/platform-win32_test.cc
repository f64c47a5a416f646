// Tests of the Windows platform itself, run under Wine: the calls whose
// outcome hangs on Windows' own behaviour (another program holding a file,
// the lock's waits and releases, the current folder's share of a path's
// length, the error mode). A console program of its own, as GoogleTest does not build with
// this cross compiler's thread model; it prints each failed check and a
// closing line "N passed, N failed", and exits 0 only when all passed.
//
//   platform-win32_test.exe SCRATCH_FOLDER
#include "literals.h"
#include "payload.h"
#include "platform-win32.h"
#include "platform.h"
#include "start_failure.h"
#ifdef LAUNCHER_TRACE
#include "report-win32.h"
#endif

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shellapi.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

namespace {

int passed = 0;
int failed = 0;

void Check(bool condition, const char* what, const char* detail = "") {
  if (condition) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s %s\n", what, detail);
  }
}

char scratch[MAX_PATH];

// A path in the scratch folder.
const char* Scratch(const char* name) {
  static char paths[8][MAX_PATH];
  static int next = 0;
  char* path = paths[next++ % 8];
  snprintf(path, MAX_PATH, "%s\\%s", scratch, name);
  return path;
}

void Put(const char* path, const char* text) {
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  CloseHandle(file);
}

bool Holds(const char* path, const char* text) {
  char content[64] = "";
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD got = 0;
  ReadFile(file, content, sizeof content - 1, &got, nullptr);
  CloseHandle(file);
  content[got] = '\0';
  return strcmp(content, text) == 0;
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool ReadOnly(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Opens |path| as a running title or a scanner does: others may read and
// write it, but not delete or replace it.
HANDLE Hold(const char* path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Another program's file operations on the packages, refused for now, are
// told apart from those refused for good.
void FileOperations(Platform& platform) {
  const char* from = Scratch("new");
  const char* to = Scratch("package");
  Put(from, "new");
  Put(to, "old");
  HANDLE held = Hold(to);
  Check(platform.MoveFileOver(from, to) == kFileBusy, "a move over a held file is refused for now");
  Check(Holds(to, "old") && Holds(from, "new"), "a refused move leaves both files as they were");
  CloseHandle(held);
  Check(platform.MoveFileOver(from, to) == kFileDone, "once let go, the move is done");
  Check(Holds(to, "new") && !Exists(from), "the moved file replaces the target");

  // A file that another program is deleting, as some scanners do with what
  // they clean: access denied until it lets go.
  Put(from, "new");
  HANDLE deleting = CreateFileA(to, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  FILE_DISPOSITION_INFO disposition = {TRUE};
  Check(SetFileInformationByHandle(deleting, FileDispositionInfo, &disposition, sizeof disposition) != 0,
        "the target is being deleted");
  SetLastError(0);
  FileResult result = platform.MoveFileOver(from, to);
  DWORD error = GetLastError();
  Check(error == ERROR_ACCESS_DENIED, "a move over a file being deleted is denied access");
  Check(result == kFileBusy, "a move refused with access denied counts as for now");
  CloseHandle(deleting);
  Put(to, "new");
  Check(platform.MoveFileOver(Scratch("missing"), to) == kFileFailed, "a move of a missing file fails for good");

  const char* leftover = Scratch("leftover");
  Put(leftover, "half");
  SetFileAttributesA(leftover, FILE_ATTRIBUTE_READONLY);
  held = Hold(leftover);
  Check(platform.RemoveFile(leftover) == kFileBusy, "removing a held file is refused for now");
  Check(ReadOnly(leftover), "a file not removed keeps its read-only mark");
  CloseHandle(held);
  Check(platform.RemoveFile(leftover) == kFileDone && !Exists(leftover), "a read-only file let go is removed");
  Check(platform.RemoveFile(leftover) == kFileDone, "removing what is not there is done");
  const char* folder = Scratch("folder");
  CreateDirectoryA(folder, nullptr);
  Check(platform.RemoveFile(folder) == kFileFailed && Exists(folder), "a folder is never removed");

  Check(platform.FlushFileToDisk(to) == kFileDone, "a file's bytes are flushed to the disk");
  HANDLE scanned = Hold(to);
  Check(platform.FlushFileToDisk(to) == kFileDone, "a file another program reads, letting others write, is flushed");
  CloseHandle(scanned);
  scanned = CreateFileA(to, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  Check(platform.FlushFileToDisk(to) == kFileBusy, "a file another program keeps from writers is busy for now");
  CloseHandle(scanned);
  Check(platform.FlushFileToDisk(Scratch("missing")) == kFileFailed, "a missing file is not flushed");
  // A device opens for writing but has no bytes to flush: the flush fails.
  Check(platform.FlushFileToDisk("Z:\\dev\\null") == kFileFailed, "a flush that fails is reported as failed");
}

struct Listed {
  char names[8][MAX_PATH];
  int count;
};

void Remember(const char* path, void* context) {
  Listed* listed = static_cast<Listed*>(context);
  if (listed->count < 8)
    snprintf(listed->names[listed->count++], MAX_PATH, "%s", path);
}

bool WasListed(const Listed& listed, const char* path) {
  for (int i = 0; i < listed.count; ++i) {
    if (strcmp(listed.names[i], path) == 0)
      return true;
  }
  return false;
}

void Listing(Platform& platform) {
  const char* target = Scratch("S1.PKG");
  Put(target, "s1");
  Put(Scratch("S1.PKG.tmp"), "t");
  Put(Scratch("S1.PKG.1a2b.tmp"), "t");
  Put(Scratch("S2.PKG.tmp"), "t");
  CreateDirectoryA(Scratch("S1.PKG.dir"), nullptr);
  Listed listed = {};
  Check(platform.ListFilesStartingWith(target, Remember, &listed) == 1, "the title folder is listed");
  Check(listed.count == 3 && WasListed(listed, target) && WasListed(listed, Scratch("S1.PKG.tmp")) &&
            WasListed(listed, Scratch("S1.PKG.1a2b.tmp")),
        "every file starting with the name is listed, with its folder; no folder, no other name");
  listed = {};
  Check(platform.ListFilesStartingWith(Scratch("nothing\\S1.PKG"), Remember, &listed) == 0 && listed.count == 0,
        "a missing folder cannot be listed");
  Check(platform.ListFilesStartingWith(Scratch("S9.PKG"), Remember, &listed) == 1 && listed.count == 0,
        "a folder with no such file is listed empty");
}

// The lock, as other launchers see it. No wait is endless: a lock that is
// never let go fails a check instead of hanging the tests.
constexpr DWORD kLongest = 5000;

DWORD WINAPI TakeAndEnd(LPVOID) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, kPackageLockName);
  WaitForSingleObject(lock, kLongest);
  return 0;  // ends without releasing it: abandoned
}

DWORD WINAPI TakeForASecond(LPVOID taken) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, kPackageLockName);
  if (WaitForSingleObject(lock, kLongest) != WAIT_OBJECT_0)
    return 1;
  SetEvent(static_cast<HANDLE>(taken));
  Sleep(1000);
  ReleaseMutex(lock);
  CloseHandle(lock);
  return 0;
}

DWORD WINAPI TryTheLock(LPVOID result) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, kPackageLockName);
  DWORD waited = WaitForSingleObject(lock, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    ReleaseMutex(lock);
  CloseHandle(lock);
  *static_cast<DWORD*>(result) = waited;
  return 0;
}

DWORD TryTheLockFromAnotherThread() {
  DWORD result = WAIT_FAILED;
  HANDLE thread = CreateThread(nullptr, 0, TryTheLock, &result, 0, nullptr);
  WaitForSingleObject(thread, kLongest);
  CloseHandle(thread);
  return result;
}

void Lock(Platform& platform) {
  // An object of another kind under the lock's name, made before any lock
  // (as where another user's object of that name may not be opened): no lock
  // is to be had, and none is counted as had.
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, kPackageLockName);
  Check(squatter != nullptr, "an event is made under the lock's name");
  Check(platform.AcquirePackages(200) == 0, "a lock that cannot be made is not had");
  CloseHandle(squatter);

  Check(platform.AcquirePackages(1000) == 1, "a free lock is had");
  Check(TryTheLockFromAnotherThread() == WAIT_TIMEOUT, "a lock had is another's to wait for");
  // A waiting launcher's handle keeps the lock in being past the release:
  // one made owned and then waited for would be owned twice, released once.
  HANDLE waiting = CreateMutexA(nullptr, FALSE, kPackageLockName);
  platform.ReleasePackages();
  Check(TryTheLockFromAnotherThread() == WAIT_OBJECT_0, "a released lock is free at once, for a launcher waiting");
  CloseHandle(waiting);

  HANDLE thread = CreateThread(nullptr, 0, TakeAndEnd, nullptr, 0, nullptr);
  WaitForSingleObject(thread, kLongest);
  CloseHandle(thread);
  Check(platform.AcquirePackages(1000) == 1, "a lock whose holder ended without releasing it is had");
  platform.ReleasePackages();

  HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread = CreateThread(nullptr, 0, TakeForASecond, taken, 0, nullptr);
  Check(WaitForSingleObject(taken, kLongest) == WAIT_OBJECT_0, "another thread takes the lock");
  DWORD start = GetTickCount();
  Check(platform.AcquirePackages(200) == 0, "a lock held past the wait is not had");
  DWORD waited = GetTickCount() - start;
  Check(waited >= 150, "the wait for the lock lasts as long as asked");
  Check(platform.AcquirePackages(kPackageLockWaitMs) == 1, "a lock released within the wait is had");
  waited = GetTickCount() - start;
  Check(waited >= 800, "the launcher waited for its release");
  platform.ReleasePackages();
  WaitForSingleObject(thread, kLongest);
  CloseHandle(thread);
  CloseHandle(taken);
}

// The ANSI file calls take MAX_PATH characters counted on the full path:
// a short path relative to a deep current folder may be too long.
void PathLength(Platform& platform) {
  char deep[MAX_PATH];
  snprintf(deep, sizeof deep, "%s\\", scratch);
  while (strlen(deep) < 230) {
    strcat(deep, "dddddddddd");
    CreateDirectoryA(deep, nullptr);
  }
  char previous[MAX_PATH];
  GetCurrentDirectoryA(sizeof previous, previous);
  Check(SetCurrentDirectoryA(deep) != 0, "the deep folder is made current", deep);
  const char* relative = "Partition\\Ulk\\Vek2demo\\S1.PKG.1a2b3c4d.tmp";
  Check(platform.FileCallsTakePath(relative) == 0, "a short path below a deep current folder is too long");
  Check(platform.FileCallsTakePath("S1.PKG") == 1, "a path whose full form fits is taken");
  SetCurrentDirectoryA(previous);
  Check(platform.FileCallsTakePath(relative) == 1, "the same path below a short current folder is taken");
}

UINT ProcessErrorMode() {
  UINT mode = SetErrorMode(0);
  SetErrorMode(mode);
  return mode;
}

DWORD ThreadErrorMode() {
  DWORD mode = 0;
  SetThreadErrorMode(0, &mode);
  SetThreadErrorMode(mode, nullptr);
  return mode;
}

// No system error box while the launcher works, the start call included;
// the player's error mode for what it starts. Wine does not hand the mode on
// to a started program, so only the process's own modes show it.
void ErrorMode(Platform& platform) {
  const UINT player = SEM_NOALIGNMENTFAULTEXCEPT;
  const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
  SetErrorMode(player);
  SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, nullptr);
  PrepareProcess();
  Check(ThreadErrorMode() == (SEM_NOGPFAULTERRORBOX | quiet) && ProcessErrorMode() == player,
        "no error boxes on the launcher's thread, its own mode kept; the process's mode untouched");
  platform.StartProgram(Scratch("missing.exe"), kStartParameter);
  Check(ThreadErrorMode() == (SEM_NOGPFAULTERRORBOX | quiet) && ProcessErrorMode() == player,
        "the start call too runs without error boxes, the process's mode still the player's");
  SetThreadErrorMode(0, nullptr);

  // Windows before 7, without a thread error mode.
  QuietProcessErrorMode();
  Check(ProcessErrorMode() == (player | quiet), "without a thread mode, the process's is quiet, the player's kept");
  platform.StartProgram(Scratch("missing.exe"), kStartParameter);
  Check(ProcessErrorMode() == player, "the player's error mode is back when the interpreter is started");
}

// This thread's COM apartment as a new entry into |model| finds it: S_OK
// when the thread has none, S_FALSE when it is in that one already,
// RPC_E_CHANGED_MODE when in the other. Left as it was.
HRESULT ApartmentFoundBy(DWORD model) {
  HRESULT found = CoInitializeEx(nullptr, model);
  if (SUCCEEDED(found))
    CoUninitialize();
  return found;
}

// The start call is made inside a single-threaded apartment, which the call
// log shows; here, that the thread's own apartment, if any, is as it was
// after it, and that a thread in the other one starts all the same.
void Apartment(Platform& platform) {
  const char* missing = Scratch("missing.exe");
  Check(platform.StartProgram(missing, kStartParameter) == ERROR_FILE_NOT_FOUND, "the start is made, in no apartment");
  Check(ApartmentFoundBy(COINIT_MULTITHREADED) == S_OK, "the start call leaves no apartment behind");

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Check(platform.StartProgram(missing, kStartParameter) == ERROR_FILE_NOT_FOUND,
        "the start is made all the same from a multithreaded apartment");
  Check(ApartmentFoundBy(COINIT_MULTITHREADED) == S_FALSE, "the thread's multithreaded apartment is kept");
  CoUninitialize();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Check(platform.StartProgram(missing, kStartParameter) == ERROR_FILE_NOT_FOUND,
        "the start is made from the thread's own single-threaded apartment");
  Check(ApartmentFoundBy(COINIT_APARTMENTTHREADED) == S_FALSE, "the thread's single-threaded apartment is kept");
  CoUninitialize();
  Check(ApartmentFoundBy(COINIT_MULTITHREADED) == S_OK, "and entered no more often than it is left");
}

// A text of the test's own in UTF-8, as the launcher hands it to the
// platform.
const char* Utf8(const wchar_t* wide) {
  static char texts[4][kRuntimeDirSize * 2];
  static int next = 0;
  char* text = texts[next++ % 4];
  if (!WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof texts[0], nullptr, nullptr))
    text[0] = '\0';
  return text;
}

// |head|, then |letter| |count| times, then |tail|, into |out|; returns the
// length in UTF-16 units.
size_t Fill(wchar_t* out, const wchar_t* head, wchar_t letter, size_t count, const wchar_t* tail) {
  size_t length = wcslen(head);
  wmemcpy(out, head, length);
  for (size_t i = 0; i < count; ++i)
    out[length++] = letter;
  wcscpy(out + length, tail);
  return length + wcslen(tail);
}

bool ExistsW(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Names of any script reach the file calls whole, and the path limit counts
// UTF-16 units, not the bytes of UTF-8.
void NonAsciiNames(Platform& platform) {
  wchar_t folder[MAX_PATH];
  swprintf(folder, MAX_PATH, L"%hs\\\x0418\x0433\x0440\x044b \xd83c\xdfae", scratch);  // Игры 🎮
  CreateDirectoryW(folder, nullptr);
  wchar_t target[MAX_PATH];
  wchar_t temp[MAX_PATH];
  wchar_t look_alike[MAX_PATH];
  swprintf(target, MAX_PATH, L"%ls\\\x0141\x00f3d\x017a.PKG", folder);  // Łódź.PKG
  swprintf(temp, MAX_PATH, L"%ls.1a.tmp", target);
  swprintf(look_alike, MAX_PATH, L"%ls\\Lodz.PKG", folder);  // what a best fit makes of it
  HANDLE file = CreateFileW(look_alike, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);

  FILE* stream = platform.OpenStream(Utf8(temp), "wb");
  Check(stream != nullptr && fputs("new", stream) >= 0 && fclose(stream) == 0, "a stream is opened by its name");
  Check(platform.FlushFileToDisk(Utf8(temp)) == kFileDone, "a file is flushed by its name");
  Check(platform.MoveFileOver(Utf8(temp), Utf8(target)) == kFileDone && ExistsW(target) && !ExistsW(temp),
        "a file is moved by its name");
  Check(platform.IsReadOnlyFile(Utf8(target)) == 0, "a file that is not read-only is told so");
  SetFileAttributesW(target, FILE_ATTRIBUTE_READONLY);
  Check(platform.IsReadOnlyFile(Utf8(target)) == 1, "a read-only file is told so by its name");
  Listed listed = {};
  Check(platform.ListFilesStartingWith(Utf8(target), Remember, &listed) == 1 && listed.count == 1 &&
            WasListed(listed, Utf8(target)),
        "a folder is listed by its name, and its files named in UTF-8");
  Check(platform.RemoveFile(Utf8(target)) == kFileDone && !ExistsW(target), "a file is removed by its name");
  Check(ExistsW(look_alike), "the file a best fit would name is left alone");

  // Just under and just over the limit: 259 and 260 units with the NUL's
  // place, in UTF-8 far more bytes.
  wchar_t full[MAX_PATH];
  DWORD length = GetFullPathNameW(folder, MAX_PATH, full, nullptr);
  wchar_t path[MAX_PATH * 2];
  swprintf(path, MAX_PATH * 2, L"%ls\\", full);
  Fill(path + length + 1, L"", L'\x0416', MAX_PATH - 1 - (length + 1), L"");
  Check(strlen(Utf8(path)) > MAX_PATH, "the path of 259 units takes more bytes in UTF-8");
  Check(platform.FileCallsTakePath(Utf8(path)) == 1, "a path of 259 UTF-16 units is taken");
  wcscat(path, L"\x0416");
  Check(platform.FileCallsTakePath(Utf8(path)) == 0, "a path of 260 UTF-16 units is not");
}

// The registry value the registry cases read, below HKEY_CLASSES_ROOT: a
// key of the test's own, never the runtime's.
const wchar_t kTestKey[] = L"launcher-platform-test";
const char kTestSubkey[] = "launcher-platform-test";

// Stores exactly |bytes| bytes, as Windows' RegSetValueExW does; Wine's
// adds a NUL to a text stored without one, the system's own call does not.
void Store(DWORD type, const void* data, size_t bytes) {
  using NtSetValueKeyCall = LONG(NTAPI*)(HANDLE, UNICODE_STRING*, ULONG, ULONG, const void*, ULONG);
  using AnyCall = void (*)();
  auto set_value = reinterpret_cast<NtSetValueKeyCall>(
      reinterpret_cast<AnyCall>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtSetValueKey")));
  HKEY key;
  if (!set_value || RegCreateKeyExW(HKEY_CLASSES_ROOT, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                    nullptr) != ERROR_SUCCESS) {
    Check(false, "the test's registry key is made");
    return;
  }
  UNICODE_STRING default_value = {0, 0, nullptr};
  Check(set_value(key, &default_value, 0, type, data, static_cast<ULONG>(bytes)) == 0,
        "the test's registry value is stored");
  RegCloseKey(key);
}

// The open command read through the platform at its limits: 1023 UTF-16
// units of any script read, 1024 not, with or without a stored NUL, and an
// expansion held to the same limit. |want| is the text expected, or null
// when the read must fail.
void Registry(Platform& platform) {
  struct Case {
    const char* label;
    DWORD type;
    const wchar_t* head;
    size_t letters;  // of U+0416, between head and tail
    const wchar_t* tail;
    bool stored_nul;
    const wchar_t* want_head;  // the expected text's head, in place of |head|; null: the read fails
  };
  const wchar_t* const program = L"\\tarvex.exe";
  const size_t head_units = 3;  // "C:\\"
  const size_t longest = kOpenCommandUnits - 1 - head_units - wcslen(program);
  // %V% stands for 40 letters more than it takes, %W% for as many.
  wchar_t expanded_head[64];
  Fill(expanded_head, L"C:\\", L'\x0416', 40, L"");
  SetEnvironmentVariableW(L"V", expanded_head);
  SetEnvironmentVariableW(L"W", L"C:\\");
  const Case cases[] = {
      {"1023 Cyrillic units", REG_SZ, L"C:\\", longest, program, true, L"C:\\"},
      {"1024 Cyrillic units", REG_SZ, L"C:\\", longest + 1, program, true, nullptr},
      {"1023 units stored without the NUL", REG_SZ, L"C:\\", longest, program, false, L"C:\\"},
      {"1024 units stored without the NUL", REG_SZ, L"C:\\", longest + 1, program, false, nullptr},
      {"expanded to 1023 units", REG_EXPAND_SZ, L"%V%", longest - 40, program, true, expanded_head},
      {"expanded to 1024 units", REG_EXPAND_SZ, L"%V%", longest - 39, program, true, nullptr},
      {"1023 units before and after the expansion", REG_EXPAND_SZ, L"%W%", longest, program, true, L"C:\\"},
      {"a lone surrogate", REG_SZ, L"C:\\\xd83c", 1, program, true, nullptr},
  };
  for (const Case& c : cases) {
    static wchar_t value[kOpenCommandUnits * 2];
    static wchar_t want[kOpenCommandUnits * 2];
    size_t units = Fill(value, c.head, L'\x0416', c.letters, c.tail);
    Store(c.type, value, (units + (c.stored_nul ? 1 : 0)) * sizeof(wchar_t));
    char read[kRuntimeDirSize];
    size_t count = sizeof read;
    int result = platform.ReadClassesRootText(kTestSubkey, read, &count);
    if (!c.want_head) {
      Check(result == 0, "a value past the limit, or not UTF-16, is not read:", c.label);
      continue;
    }
    Fill(want, c.want_head, L'\x0416', c.letters, c.tail);
    const char* expected = Utf8(want);
    Check(result == 1 && strcmp(read, expected) == 0 && count == strlen(expected) + 1,
          "a value up to the limit is read whole, in UTF-8:", c.label);
  }

  // The figure the pages promise, written out rather than taken from the
  // constant: an open command of 1023 units is read, one of 1024 is not.
  const size_t lengths[] = {1023, 1024};
  for (size_t units : lengths) {
    static wchar_t value[1100];
    Fill(value, L"C:\\", L'x', units - head_units - wcslen(program), program);
    Store(REG_SZ, value, (units + 1) * sizeof(wchar_t));
    char read[kRuntimeDirSize];
    size_t count = sizeof read;
    int result = platform.ReadClassesRootText(kTestSubkey, read, &count);
    Check(units == 1023 ? result == 1 && count == 1024 : result == 0,
          units == 1023 ? "an open command of 1023 units is read" : "an open command of 1024 units is not");
  }

  // Too many bytes for the buffer, though few enough units.
  wchar_t japanese[64];
  size_t japanese_units = Fill(japanese, L"C:\\", L'\x65e5', 20, program);
  Store(REG_SZ, japanese, (japanese_units + 1) * sizeof(wchar_t));
  char small[40];
  size_t count = sizeof small;
  Check(platform.ReadClassesRootText(kTestSubkey, small, &count) == 0, "a value whose UTF-8 does not fit fails");

  // %ProgramFiles% leads to the 64-bit folder where Windows names it
  // (%ProgramW6432%), and stays what it is where it does not (32-bit Windows).
  const wchar_t command[] = L"\"%ProgramFiles%\\Vorn\\tarvex.exe\" \"%1\"";
  Store(REG_EXPAND_SZ, command, sizeof command);
  wchar_t saved_native[MAX_PATH] = L"";
  wchar_t saved_programs[MAX_PATH] = L"";
  bool had_native = GetEnvironmentVariableW(L"ProgramW6432", saved_native, MAX_PATH) != 0;
  GetEnvironmentVariableW(L"ProgramFiles", saved_programs, MAX_PATH);
  SetEnvironmentVariableW(L"ProgramFiles", L"C:\\Programs x86");
  struct Native {
    const wchar_t* native;  // null: not set
    const char* want;
  };
  const Native natives[] = {
      {L"C:\\Programs \x0416", "\"C:\\Programs \xd0\x96\\Vorn\\tarvex.exe\" \"%1\""},
      {nullptr, "\"C:\\Programs x86\\Vorn\\tarvex.exe\" \"%1\""},
  };
  for (const Native& n : natives) {
    SetEnvironmentVariableW(L"ProgramW6432", n.native);
    char read[kRuntimeDirSize];
    size_t read_count = sizeof read;
    Check(platform.ReadClassesRootText(kTestSubkey, read, &read_count) == 1 && strcmp(read, n.want) == 0,
          "%ProgramFiles% expands as the shell that runs the command sees it:", n.want);
  }
  SetEnvironmentVariableW(L"ProgramW6432", had_native ? saved_native : nullptr);
  SetEnvironmentVariableW(L"ProgramFiles", saved_programs);

  DWORD number = 0x5c5c5c5c;
  Store(REG_DWORD, &number, sizeof number);
  count = sizeof small;
  Check(platform.ReadClassesRootText(kTestSubkey, small, &count) == 0, "a number is not read as text");
  RegDeleteKeyW(HKEY_CLASSES_ROOT, kTestKey);
}

// Points this program's own import of |function| at |replacement|, as a
// stand-in for the Windows function; returns the one it pointed at before,
// or null when the program does not import |function|.
void* ReplaceImport(const char* function, void* replacement) {
  BYTE* image = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const IMAGE_NT_HEADERS* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress); dll->Name; ++dll) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(image + dll->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(image + dll->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) ||
          strcmp(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(image + names->u1.AddressOfData)->Name, function) != 0)
        continue;
      DWORD protection;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
      void* before = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return before;
    }
  }
  return nullptr;
}

using WideCharToMultiByteCall = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
WideCharToMultiByteCall windows_wide_char_to_multi_byte;
int flags_refused = 0;

// WideCharToMultiByte as Windows XP has it: UTF-8 takes no flags there,
// WC_ERR_INVALID_CHARS came with Vista.
int WINAPI WideCharToMultiByteOfXp(UINT code_page, DWORD flags, LPCWCH wide, int units, LPSTR text, int size,
                                   LPCCH default_char, LPBOOL used_default) {
  if (code_page == CP_UTF8 && flags != 0) {
    ++flags_refused;
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  return windows_wide_char_to_multi_byte(code_page, flags, wide, units, text, size, default_char, used_default);
}

// On Windows XP the conversion to UTF-8 refuses the flag that turns away a
// lone surrogate: the platform converts without it there, and the open
// command and the names of files are read all the same.
void WindowsXpConversion(Platform& platform) {
  windows_wide_char_to_multi_byte = reinterpret_cast<WideCharToMultiByteCall>(
      ReplaceImport("WideCharToMultiByte", reinterpret_cast<void*>(WideCharToMultiByteOfXp)));
  if (!windows_wide_char_to_multi_byte) {
    Check(false, "the program imports WideCharToMultiByte");
    return;
  }
  const wchar_t command[] = L"\"C:\\\x0418\x0433\x0440\x044b\\tarvex.exe\" \"%1\"";  // "C:\Игры\tarvex.exe" "%1"
  Store(REG_SZ, command, sizeof command);
  char read[kRuntimeDirSize];
  size_t count = sizeof read;
  Check(platform.ReadClassesRootText(kTestSubkey, read, &count) == 1 && strcmp(read, Utf8(command)) == 0,
        "the open command is read where the conversion takes no flags");
  RegDeleteKeyW(HKEY_CLASSES_ROOT, kTestKey);

  wchar_t target[MAX_PATH];
  swprintf(target, MAX_PATH, L"%hs\\\x0418\x0433\x0440\x044b.PKG", scratch);  // Игры.PKG
  HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  Listed listed = {};
  Check(platform.ListFilesStartingWith(Utf8(target), Remember, &listed) == 1 && listed.count == 1 &&
            WasListed(listed, Utf8(target)),
        "files are listed by their names where the conversion takes no flags");
  DeleteFileW(target);
  Check(flags_refused > 0, "the conversion refused its flag, as on Windows XP");
  ReplaceImport("WideCharToMultiByte", reinterpret_cast<void*>(windows_wide_char_to_multi_byte));
}

// The start call as the shell gets it, through a stand-in for
// ShellExecuteExW: what it was handed, the process's error mode and the
// thread's apartment at that moment, and the answer it gives.
struct StartSeen {
  int calls;
  SHELLEXECUTEINFOW info;
  wchar_t file[MAX_PATH];
  wchar_t parameters[MAX_PATH];
  UINT process_error_mode;
  HRESULT apartment;  // as a new entry into a single-threaded one finds it
  // The diagnostic build's report beside the program at that moment,
  // whether one ends with the line that says it was saved before the start.
  bool report_saved_before;
};
StartSeen start_seen;

// Whether a report file beside the program ends with |line| and its CR LF.
bool ReportBesideEndsWith(const char* line) {
  wchar_t pattern[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, pattern, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return false;
  wcscpy(wcsrchr(pattern, L'\\') + 1, L"platform-win32_test-report-*.txt");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  bool ends = false;
  while (search != INVALID_HANDLE_VALUE && !ends) {
    wchar_t path[MAX_PATH];
    wcscpy(path, pattern);
    wcscpy(wcsrchr(path, L'\\') + 1, found.cFileName);
    static char bytes[256 * 1024];
    DWORD got = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ReadFile(file, bytes, sizeof bytes, &got, nullptr);
      CloseHandle(file);
    }
    const size_t want = strlen(line) + 2;
    ends = got >= want && memcmp(bytes + got - want, line, want - 2) == 0 && memcmp(bytes + got - 2, "\r\n", 2) == 0;
    if (!FindNextFileW(search, &found))
      break;
  }
  if (search != INVALID_HANDLE_VALUE)
    FindClose(search);
  return ends;
}

// What the stand-in answers: whether it started, what it leaves in
// hInstApp (left as it was when |sets_code| is false), and the extended error.
struct StartAnswer {
  BOOL started;
  bool sets_code;
  uintptr_t code;
  DWORD error;
};
StartAnswer start_answer;

BOOL WINAPI ShellExecuteExWStandIn(SHELLEXECUTEINFOW* info) {
  ++start_seen.calls;
  start_seen.info = *info;
  wcsncpy(start_seen.file, info->lpFile ? info->lpFile : L"", MAX_PATH - 1);
  wcsncpy(start_seen.parameters, info->lpParameters ? info->lpParameters : L"", MAX_PATH - 1);
  start_seen.process_error_mode = ProcessErrorMode();
  start_seen.apartment = ApartmentFoundBy(COINIT_APARTMENTTHREADED);
  start_seen.report_saved_before = ReportBesideEndsWith(kFactStartUnderWay);
  if (start_answer.sets_code)
    info->hInstApp = reinterpret_cast<HINSTANCE>(start_answer.code);
  SetLastError(start_answer.error);
  return start_answer.started;
}

bool SameText(const wchar_t* seen, const char* utf8) { return strcmp(Utf8(seen), utf8) == 0; }

using CoUninitializeCall = void(WINAPI*)();
CoUninitializeCall windows_co_uninitialize;
int apartments_left = 0;

// Leaves the apartment, then leaves a last error of its own, as Windows
// does not promise that CoUninitialize leaves it alone: a start that read
// its error only after leaving would take this one.
void WINAPI CoUninitializeChangingTheLastError() {
  ++apartments_left;
  windows_co_uninitialize();
  SetLastError(ERROR_SHARING_VIOLATION);
}

// The start is made as Microsoft documents it for a caller without a message
// loop that ends right after: the shell completes it before returning and
// shows no box of its own. Its answer becomes the start result: hInstApp,
// or where a failure left no code there, the code its extended error names.
void StartCall(Platform& platform) {
  void* windows_start = ReplaceImport("ShellExecuteExW", reinterpret_cast<void*>(ShellExecuteExWStandIn));
  if (!windows_start) {
    Check(false, "the program imports ShellExecuteExW");
    return;
  }
  const char* interpreter = Scratch("tarvex.exe");
  start_answer = {TRUE, true, 42, ERROR_SUCCESS};
  start_seen = {};
  Check(platform.StartProgram(interpreter, kStartParameter) == 42, "a start made gives hInstApp");
  const SHELLEXECUTEINFOW& info = start_seen.info;
  Check(start_seen.calls == 1 && info.cbSize == sizeof(SHELLEXECUTEINFOW) &&
            info.fMask == (SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI) && info.hwnd == nullptr &&
            info.lpVerb == nullptr && info.lpDirectory == nullptr && info.nShow == SW_SHOWNORMAL &&
            SameText(start_seen.file, interpreter) && SameText(start_seen.parameters, kStartParameter),
        "one ShellExecuteExW: SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI, no owner, no verb, the interpreter, the "
        "parameter, no directory, shown normally");
  Check(start_seen.apartment == S_FALSE, "the start is made inside a single-threaded apartment");
#ifdef LAUNCHER_TRACE
  Check(start_seen.report_saved_before,
        "the diagnostic build's report is saved before the start call, saying so on its last line");
#else
  Check(!start_seen.report_saved_before, "the program players get saves no report");
#endif

  // Windows before 7: the player's process error mode is back before the
  // start, so that the interpreter inherits it.
  const UINT player = SEM_NOALIGNMENTFAULTEXCEPT;
  SetErrorMode(player);
  QuietProcessErrorMode();
  platform.StartProgram(interpreter, kStartParameter);
  Check(start_seen.process_error_mode == player, "the interpreter is started under the player's error mode");

  // Every code the shell can leave in hInstApp is the start result.
  for (uintptr_t code = 0; code <= 32; ++code) {
    start_answer = {FALSE, true, code, ERROR_SUCCESS};
    char label[16];
    snprintf(label, sizeof label, "%u", static_cast<unsigned>(code));
    Check(platform.StartProgram(interpreter, kStartParameter) == code, "a failed start gives hInstApp's code", label);
  }

  // A failure that left no code in hInstApp: the message its extended error
  // names, or none; the error the start left, read before the apartment is
  // left, whatever leaving it does to the last error.
  windows_co_uninitialize = reinterpret_cast<CoUninitializeCall>(
      ReplaceImport("CoUninitialize", reinterpret_cast<void*>(CoUninitializeChangingTheLastError)));
  Check(windows_co_uninitialize != nullptr, "the program imports CoUninitialize");
  struct ErrorCase {
    DWORD error;
    const char* message;  // null: none
  };
  const ErrorCase errors[] = {
      {ERROR_FILE_NOT_FOUND, "The specified file was not found. "},
      {ERROR_PATH_NOT_FOUND, "The specified path was not found. "},
      {ERROR_ACCESS_DENIED, "The operating system denied access to the specified file.  "},
      {ERROR_NOT_ENOUGH_MEMORY, " There was not enough memory to complete the operation. "},
      {ERROR_OUTOFMEMORY, " There was not enough memory to complete the operation. "},
      {ERROR_BAD_FORMAT, " The .exe file is invalid (non-Win32\xAE .exe or error in .exe image)."},
      {ERROR_SHARING_VIOLATION, "A sharing violation occurred."},
      {ERROR_DDE_FAIL, " The DDE transaction failed. "},
      {ERROR_NO_ASSOCIATION,
       " There is no application associated with the given file name extension. This error will also be returned "
       "if you attempt to print a file that is not printable. "},
      {ERROR_DLL_NOT_FOUND, "The specified dynamic-link library was not found.  "},
      {ERROR_CANCELLED, nullptr},
      {ERROR_SUCCESS, nullptr},
  };
  for (const ErrorCase& e : errors) {
    start_answer = {FALSE, false, 0, e.error};
    uintptr_t result = platform.StartProgram(interpreter, kStartParameter);
    const char* message = StartFailureMessage(result);
    char label[16];
    snprintf(label, sizeof label, "%lu", e.error);
    Check(result <= 32 && (e.message ? message && strcmp(message, e.message) == 0 : message == nullptr),
          "a failure with no code in hInstApp gets the message of its error, or none:", label);
  }
  // Twice a start: the start's own, and the start stand-in's look at the
  // apartment.
  const int starts = static_cast<int>(sizeof errors / sizeof errors[0]);
  char left[48];
  snprintf(left, sizeof left, "%d for %d starts", apartments_left, starts);
  Check(apartments_left == 2 * starts, "each start left its apartment through the stand-in:", left);
  if (windows_co_uninitialize)
    ReplaceImport("CoUninitialize", reinterpret_cast<void*>(windows_co_uninitialize));
  start_answer = {TRUE, false, 0, ERROR_SUCCESS};
  Check(platform.StartProgram(interpreter, kStartParameter) > 32, "a start made that left no code counts as made");
  ReplaceImport("ShellExecuteExW", windows_start);
}

#ifdef LAUNCHER_TRACE
// Whether |text| holds |part|, given in UTF-8.
bool Holds(const wchar_t* text, const char* part) {
  wchar_t wide[512];
  MultiByteToWideChar(CP_UTF8, 0, part, -1, wide, 512);
  return wcsstr(text, wide) != nullptr;
}

int RemoveReports(const wchar_t* folder);

using SetEndOfFileCall = BOOL(WINAPI*)(HANDLE);
SetEndOfFileCall windows_set_end_of_file;

// The end of a file refused, as a full disk may refuse it.
BOOL WINAPI SetEndOfFileRefused(HANDLE) {
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

// The diagnostic build's report: a start the player refused at Windows'
// prompt keeps the shell's code as ShellExecute gives it, with the error
// behind it beside; a run that says more than the report holds is cut short
// with a line that says so, and the note of where it was saved still fits;
// the file holds the report as shown, but that note. The file saved before
// the start, which cannot be written again whole here, is removed and the
// report saved anew: one file beside the program, and not the old one.
void Report(Platform& platform) {
  void* windows_start = ReplaceImport("ShellExecuteExW", reinterpret_cast<void*>(ShellExecuteExWStandIn));
  if (!windows_start) {
    Check(false, "the program imports ShellExecuteExW");
    return;
  }
  start_answer = {FALSE, true, SE_ERR_ACCESSDENIED, ERROR_CANCELLED};
  Check(platform.StartProgram(Scratch("tarvex.exe"), kStartParameter) == SE_ERR_ACCESSDENIED,
        "a refused start gives the shell's code");
  ReplaceImport("ShellExecuteExW", windows_start);

  // Far more than the report holds: 400 lines of some 250 letters.
  char path[256];
  memset(path, 'p', sizeof path - 1);
  path[sizeof path - 1] = '\0';
  for (int i = 0; i < 400; ++i)
    platform.ReportFact(kFactPackageWritten, path);
  windows_set_end_of_file = reinterpret_cast<SetEndOfFileCall>(
      ReplaceImport("SetEndOfFile", reinterpret_cast<void*>(SetEndOfFileRefused)));
  const wchar_t* shown = FinishReport();
  ReplaceImport("SetEndOfFile", reinterpret_cast<void*>(windows_set_end_of_file));
  Check(windows_set_end_of_file != nullptr, "the program imports SetEndOfFile");
  Check(Holds(shown, "Start failed: the shell's code 5; Windows' error 1223"),
        "a refused start is reported with the shell's code and Windows' error");
  const wchar_t* cut = wcsstr(shown, L"(The report is cut short here");
  const wchar_t* saved = wcsstr(shown, L"This report is also saved in: ");
  Check(cut != nullptr && saved != nullptr && cut < saved,
        "a report cut short says so, then where it is saved");

  // The file, beside the program: the report as shown, up to the note.
  wchar_t file[MAX_PATH] = L"";
  if (saved) {
    const wchar_t* name = saved + wcslen(L"This report is also saved in: ");
    // The path ends the text.
    size_t length = wcslen(name);
    if (length < MAX_PATH) {
      wcsncpy(file, name, length);
      file[length] = L'\0';
    }
  }
  static char bytes[256 * 1024];
  static char want[256 * 1024];
  DWORD got = 0;
  HANDLE saved_file = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (saved_file != INVALID_HANDLE_VALUE) {
    ReadFile(saved_file, bytes, sizeof bytes, &got, nullptr);
    CloseHandle(saved_file);
  }
  // What precedes the note: the blank line before it ends the report.
  size_t report_units = saved ? static_cast<size_t>(saved - shown) - 2 : 0;
  int want_bytes = WideCharToMultiByte(CP_UTF8, 0, shown, static_cast<int>(report_units), want, sizeof want,
                                       nullptr, nullptr);
  Check(wcsstr(file, L"platform-win32_test-report-") != nullptr && got == 3 + static_cast<DWORD>(want_bytes) &&
            memcmp(bytes, "\xEF\xBB\xBF", 3) == 0 && memcmp(bytes + 3, want, want_bytes) == 0,
        "the report is saved beside the program, in UTF-8 with a byte-order mark, as shown but the note");
  wchar_t beside[MAX_PATH];
  wcscpy(beside, file);
  if (wchar_t* name = wcsrchr(beside, L'\\'))
    name[1] = L'\0';
  DeleteFileW(file);
  Check(RemoveReports(beside) == 0, "the file saved before the start, not written again whole, is removed");
}

using WriteFileCall = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
WriteFileCall windows_write_file;

// A write that stops halfway and says it went well, as a full network
// drive may.
BOOL WINAPI ShortWriteFile(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  return windows_write_file(file, bytes, size / 2, written, overlapped);
}

using CreateFileWCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
CreateFileWCall windows_create_file;
// Folders the player may not write in, each ending in a separator.
wchar_t refused_folders[2][MAX_PATH];

// A file made directly in a refused folder is refused, any other is made.
HANDLE WINAPI CreateFileRefusingFolders(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                        DWORD disposition, DWORD flags, HANDLE model) {
  for (const wchar_t* folder : refused_folders) {
    size_t length = wcslen(folder);
    if (length && _wcsnicmp(path, folder, length) == 0 && !wcschr(path + length, L'\\')) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  return windows_create_file(path, access, share, security, disposition, flags, model);
}

using GetProcAddressCall = FARPROC(WINAPI*)(HMODULE, LPCSTR);
GetProcAddressCall windows_get_proc_address;
using FinalPathCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
FinalPathCall windows_final_path;
// The folder whose writes Windows redirects (ending in a separator), and the
// player's VirtualStore it redirects them to (ending in "VirtualStore").
wchar_t redirected_folder[MAX_PATH];
wchar_t virtual_store[MAX_PATH];

// Windows with User Account Control, for a 32-bit program without a manifest
// that asks for an execution level: a file made in a protected folder lies
// in the player's VirtualStore, and its handle's final path says so. Wine
// never redirects; here the file stays where it was asked, and only its
// final path tells the other place.
DWORD WINAPI FinalPathRedirected(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
  wchar_t real[2 * MAX_PATH];
  DWORD length = windows_final_path(file, real, 2 * MAX_PATH, flags);
  if (length == 0 || length >= 2 * MAX_PATH)
    return windows_final_path(file, path, size, flags);
  const wchar_t* plain = wcsncmp(real, L"\\\\?\\", 4) == 0 ? real + 4 : real;
  size_t folder = wcslen(redirected_folder);
  wchar_t told[3 * MAX_PATH];
  if (_wcsnicmp(plain, redirected_folder, folder) == 0)
    // The VirtualStore keeps the path after its drive: "C:\Game\S1.PKG" as
    // "...\VirtualStore\Game\S1.PKG".
    swprintf(told, 3 * MAX_PATH, L"\\\\?\\%ls%ls", virtual_store, plain + 2);
  else
    wcscpy(told, real);
  length = static_cast<DWORD>(wcslen(told));
  if (length >= size)
    return length + 1;
  wcscpy(path, told);
  return length;
}

FARPROC WINAPI GetProcAddressRedirecting(HMODULE module, LPCSTR name) {
  FARPROC found = windows_get_proc_address(module, name);
  if (!found || reinterpret_cast<uintptr_t>(name) <= 0xFFFF || strcmp(name, "GetFinalPathNameByHandleW") != 0)
    return found;
  // Through a plain function pointer type, which any function pointer may be cast to.
  using AnyCall = void (*)();
  windows_final_path = reinterpret_cast<FinalPathCall>(reinterpret_cast<AnyCall>(found));
  return reinterpret_cast<FARPROC>(reinterpret_cast<AnyCall>(FinalPathRedirected));
}

// Windows redirects the writes in |folder| (ending in a separator) from now
// on; with null, no more.
bool RedirectWritesIn(const wchar_t* folder) {
  if (!folder) {
    if (windows_get_proc_address)
      ReplaceImport("GetProcAddress", reinterpret_cast<void*>(windows_get_proc_address));
    return true;
  }
  wcscpy(redirected_folder, folder);
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, virtual_store) != S_OK)
    return false;
  wcscat(virtual_store, L"\\VirtualStore");
  windows_get_proc_address = reinterpret_cast<GetProcAddressCall>(
      ReplaceImport("GetProcAddress", reinterpret_cast<void*>(GetProcAddressRedirecting)));
  return windows_get_proc_address != nullptr;
}

// A package is told as put elsewhere where its file's final path lies in
// the player's VirtualStore, with that path as a program names it; not
// where Windows wrote it as asked, nor for a file that is not there.
void RedirectedPackages(Platform& platform) {
  Put(Scratch("S1.PKG"), "package");
  wchar_t folder[MAX_PATH];
  MultiByteToWideChar(CP_UTF8, 0, Scratch(""), -1, folder, MAX_PATH);
  char where[kWrittenElsewhereSize] = "";
  Check(!platform.WrittenElsewhere(Scratch("S1.PKG"), where, sizeof where),
        "a package Windows wrote where asked is not told as put elsewhere");
  if (!RedirectWritesIn(folder)) {
    Check(false, "the program looks up GetProcAddress's functions through its import");
    return;
  }
  struct Case {
    const char* label;
    const char* path;
    bool elsewhere;
  } cases[] = {
      {"a package in a redirected folder", Scratch("S1.PKG"), true},
      {"a package not there", Scratch("S2.PKG"), false},
  };
  for (const Case& c : cases) {
    where[0] = '\0';
    int elsewhere = platform.WrittenElsewhere(c.path, where, sizeof where);
    char want[kWrittenElsewhereSize];
    snprintf(want, sizeof want, "%s%s", Utf8(virtual_store), c.path + 2);
    Check(elsewhere == c.elsewhere && (!c.elsewhere || strcmp(where, want) == 0), "put elsewhere:", c.label);
    if (c.elsewhere && strcmp(where, want) != 0)
      printf("  told %s, not %s\n", where, want);
  }
  RedirectWritesIn(nullptr);
  DeleteFileA(Scratch("S1.PKG"));
}

// The Windows platform, with the packages it carries given here: the test
// program carries none.
class CarryingPlatform final : public Platform {
 public:
  CarryingPlatform(Platform& system, const char* bytes) : system_(system), bytes_(bytes) {}
  int ReadClassesRootText(const char* subkey, char* buffer, size_t* byte_count) override {
    return system_.ReadClassesRootText(subkey, buffer, byte_count);
  }
  int FindPayload(const char*, const char*, const void** bytes, size_t* size) override {
    *bytes = bytes_;
    *size = strlen(bytes_);
    return 1;
  }
  int FileCallsTakePath(const char* path) override { return system_.FileCallsTakePath(path); }
  FILE* OpenStream(const char* path, const char* mode) override { return system_.OpenStream(path, mode); }
  int IsReadOnlyFile(const char* path) override { return system_.IsReadOnlyFile(path); }
  FileResult FlushFileToDisk(const char* path) override { return system_.FlushFileToDisk(path); }
  FileResult MoveFileOver(const char* from, const char* to) override { return system_.MoveFileOver(from, to); }
  FileResult RemoveFile(const char* path) override { return system_.RemoveFile(path); }
  int ListFilesStartingWith(const char* path, FileVisitor visit, void* context) override {
    return system_.ListFilesStartingWith(path, visit, context);
  }
  void Pause(unsigned milliseconds) override { system_.Pause(milliseconds); }
  unsigned long ProcessNumber() override { return system_.ProcessNumber(); }
  int AcquirePackages(unsigned milliseconds) override { return system_.AcquirePackages(milliseconds); }
  void ReleasePackages() override { system_.ReleasePackages(); }
  uintptr_t StartProgram(const char* path, const char* parameter) override {
    return system_.StartProgram(path, parameter);
  }
  void TraceMessage(const char* text) override { system_.TraceMessage(text); }
  void TraceFailure(const char* reason, const char* path) override { system_.TraceFailure(reason, path); }
  void ReportFact(const char* label, const char* value) override { system_.ReportFact(label, value); }
  int WrittenElsewhere(const char* path, char* where, size_t size) override {
    return system_.WrittenElsewhere(path, where, size);
  }
  int FolderIsMissing(const char* path) override { return system_.FolderIsMissing(path); }

 private:
  Platform& system_;
  const char* bytes_;
};

// Whether the report saved now holds |text|; the file is removed again.
bool SavedReportHolds(const char* text) {
  wchar_t path[MAX_PATH];
  if (SaveReport(path, MAX_PATH) != ERROR_SUCCESS)
    return false;
  static char bytes[256 * 1024];
  DWORD got = 0;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ReadFile(file, bytes, sizeof bytes - 1, &got, nullptr);
    CloseHandle(file);
  }
  DeleteFileW(path);
  bytes[got] = '\0';
  return strstr(bytes, text) != nullptr;
}

// A package up to date in a folder whose writes Windows redirects (the
// release's launcher wrote it there through the redirection, and this
// program reads it there) is reported as left, then where Windows keeps
// it, as a package written there is.
void RedirectedPackagesReported(Platform& platform) {
  wchar_t folder[MAX_PATH];
  MultiByteToWideChar(CP_UTF8, 0, Scratch(""), -1, folder, MAX_PATH);
  CarryingPlatform carrying(platform, "carried S1");
  struct Case {
    const char* label;
    const char* there;
    const char* fact;
  } cases[] = {
      {"a package left as it was", "carried S1", kFactPackageLeft},
      {"a package written", "old S1", kFactPackageWritten},
  };
  for (const Case& c : cases) {
    Put(Scratch("S1.PKG"), c.there);
    if (!RedirectWritesIn(folder)) {
      Check(false, "the program looks up GetProcAddress's functions through its import");
      return;
    }
    WritePayload(carrying, "S1", "S1.PKG", Scratch(""), 1);
    RedirectWritesIn(nullptr);
    static char want[4 * MAX_PATH + 512];
    snprintf(want, sizeof want, "%s %s\r\n%s %s%s\r\n%s\r\n", c.fact, Scratch("S1.PKG"), kFactRedirected,
             Utf8(virtual_store), Scratch("S1.PKG") + 2, kFactRedirectedReaders);
    Check(Holds(Scratch("S1.PKG"), "carried S1") && SavedReportHolds(want),
          "where Windows keeps the package is reported after", c.label);
  }
  DeleteFileA(Scratch("S1.PKG"));
}

bool FileThere(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// The report files in |folder| (ending in a separator), removed; returns
// how many there were.
int RemoveReports(const wchar_t* folder) {
  wchar_t pattern[MAX_PATH];
  swprintf(pattern, MAX_PATH, L"%lsplatform-win32_test-report-*.txt", folder);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  int count = 0;
  if (search == INVALID_HANDLE_VALUE)
    return 0;
  do {
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls%ls", folder, found.cFileName);
    DeleteFileW(path);
    ++count;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

// Whether |path| is a file directly in |folder| named as a report:
// NAME-report-YYYYMMDD-HHMMSS.txt, or with "-N" before ".txt".
bool ReportIn(const wchar_t* path, const wchar_t* folder) {
  size_t length = wcslen(folder);
  const wchar_t* name = path + length;
  const wchar_t* prefix = L"platform-win32_test-report-";
  if (_wcsnicmp(path, folder, length) != 0 || wcsncmp(name, prefix, wcslen(prefix)) != 0)
    return false;
  const wchar_t* stamp = name + wcslen(prefix);
  for (int i = 0; i < 15; ++i) {
    if (i == 8 ? stamp[i] != L'-' : !iswdigit(stamp[i]))
      return false;
  }
  const wchar_t* rest = stamp + 15;
  if (rest[0] == L'-' && iswdigit(rest[1]))
    rest += iswdigit(rest[2]) ? 3 : 2;
  return wcscmp(rest, L".txt") == 0;
}

// Where the report is saved: beside the program while its path fits the
// buffer with its NUL (nothing written past the buffer at the edge), in a
// file of each save's own; on the desktop where the program's folder is
// refused or its writes would go to the VirtualStore; in the temporary
// folder where the desktop is refused too; nowhere, and nothing left, after
// a write that stopped short.
void ReportSaving() {
  wchar_t beside[MAX_PATH], desktop[MAX_PATH], temp[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, beside, MAX_PATH);
  if (length == 0 || length >= MAX_PATH ||
      SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop) != S_OK ||
      !GetTempPathW(MAX_PATH, temp)) {
    Check(false, "the test program's path, the desktop and the temporary folder are known");
    return;
  }
  *(wcsrchr(beside, L'\\') + 1) = L'\0';
  wcscat(desktop, L"\\");
  const wchar_t* places[] = {beside, desktop, temp};
  for (const wchar_t* place : places)
    RemoveReports(place);
  // NAME-report-YYYYMMDD-HHMMSS.txt beside the program, and its NUL.
  const DWORD fits = static_cast<DWORD>(wcslen(beside) + wcslen(L"platform-win32_test-report-") + 15 + 4) + 1;

  struct Edge {
    DWORD size;
    bool saved_beside;
    const char* label;
  };
  const Edge edges[] = {{fits, true, "a buffer that just holds the path and its NUL"},
                        {fits - 1, false, "a buffer one unit short"}};
  for (const Edge& edge : edges) {
    wchar_t path[MAX_PATH + 8];
    wmemset(path, L'#', MAX_PATH + 8);
    DWORD error = SaveReport(path, edge.size);
    Check(error == ERROR_SUCCESS && ReportIn(path, beside) == edge.saved_beside && FileThere(path),
          "the report is saved beside the program only where its path fits:", edge.label);
    Check(path[edge.size] == L'#', "nothing is written past the report path's buffer:", edge.label);
    for (const wchar_t* place : places)
      RemoveReports(place);
  }

  wchar_t first[MAX_PATH], second[MAX_PATH];
  Check(SaveReport(first, MAX_PATH) == ERROR_SUCCESS && SaveReport(second, MAX_PATH) == ERROR_SUCCESS &&
            ReportIn(first, beside) && ReportIn(second, beside) && wcscmp(first, second) != 0 &&
            FileThere(first) && FileThere(second),
        "each save is a file of its own beside the program, a second within one second included");
  RemoveReports(beside);

  // Redirected beside the program: the file there is another's, and the
  // report goes on the desktop; one where Windows writes it is kept.
  wchar_t path[MAX_PATH];
  bool redirecting = RedirectWritesIn(beside);
  DWORD error = SaveReport(path, MAX_PATH);
  RedirectWritesIn(nullptr);
  Check(redirecting && error == ERROR_SUCCESS && ReportIn(path, desktop) && FileThere(path) &&
            RemoveReports(beside) == 0,
        "where Windows would redirect a write beside the program, the report is saved on the desktop");
  RemoveReports(desktop);
  redirecting = RedirectWritesIn(desktop);
  error = SaveReport(path, MAX_PATH);
  RedirectWritesIn(nullptr);
  Check(redirecting && error == ERROR_SUCCESS && ReportIn(path, beside) && FileThere(path),
        "where Windows writes beside the program, the report is saved there whatever it does elsewhere");
  for (const wchar_t* place : places)
    RemoveReports(place);

  struct Refusal {
    const wchar_t* refused[2];
    const wchar_t* saved_in;
    const char* label;
  };
  const Refusal refusals[] = {
      {{beside, L""}, desktop, "where the program's folder is refused, the report is saved on the desktop"},
      {{beside, desktop}, temp, "where the desktop is refused too, the report is saved in the temporary folder"},
  };
  windows_create_file = reinterpret_cast<CreateFileWCall>(
      ReplaceImport("CreateFileW", reinterpret_cast<void*>(CreateFileRefusingFolders)));
  for (const Refusal& refusal : refusals) {
    wcscpy(refused_folders[0], refusal.refused[0]);
    wcscpy(refused_folders[1], refusal.refused[1]);
    error = SaveReport(path, MAX_PATH);
    Check(windows_create_file && error == ERROR_SUCCESS && ReportIn(path, refusal.saved_in) && FileThere(path),
          refusal.label);
    for (const wchar_t* place : places)
      RemoveReports(place);
  }
  ReplaceImport("CreateFileW", reinterpret_cast<void*>(windows_create_file));

  windows_write_file = reinterpret_cast<WriteFileCall>(
      ReplaceImport("WriteFile", reinterpret_cast<void*>(ShortWriteFile)));
  error = SaveReport(path, MAX_PATH);
  ReplaceImport("WriteFile", reinterpret_cast<void*>(windows_write_file));
  Check(windows_write_file && error != ERROR_SUCCESS, "a write that stops short is no saved report");
  int left = 0;
  for (const wchar_t* place : places)
    left += RemoveReports(place);
  Check(left == 0, "a half-saved report is not left behind");
}
#endif

using MoveFileExWCall = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
DWORD move_error;

BOOL WINAPI MoveFileExWStandIn(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(move_error);
  return FALSE;
}

// A move refused by another program's handle or lock is worth trying again;
// one refused for another reason is not.
void MoveRefusals(Platform& platform) {
  void* windows_move = ReplaceImport("MoveFileExW", reinterpret_cast<void*>(MoveFileExWStandIn));
  if (!windows_move) {
    Check(false, "the program imports MoveFileExW");
    return;
  }
  struct Refusal {
    DWORD error;
    FileResult want;
    const char* label;
  };
  const Refusal refusals[] = {
      {ERROR_SHARING_VIOLATION, kFileBusy, "a sharing violation"},
      {ERROR_LOCK_VIOLATION, kFileBusy, "a locked range"},
      {ERROR_ACCESS_DENIED, kFileBusy, "access denied"},
      {ERROR_DISK_FULL, kFileFailed, "a full disk"},
      {ERROR_PATH_NOT_FOUND, kFileFailed, "a missing folder"},
  };
  for (const Refusal& r : refusals) {
    move_error = r.error;
    Check(platform.MoveFileOver(Scratch("from"), Scratch("to")) == r.want, "a move refused for", r.label);
  }
  ReplaceImport("MoveFileExW", windows_move);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || GetFullPathNameA(argv[1], sizeof scratch, scratch, nullptr) == 0) {
    printf("usage: platform-win32_test.exe SCRATCH_FOLDER\n");
    return 2;
  }
  CreateDirectoryA(scratch, nullptr);
  Platform& platform = SystemPlatform();
#ifdef LAUNCHER_TRACE
  // Before the first start, which saves the report and keeps its file.
  ReportSaving();
  RedirectedPackages(platform);
  RedirectedPackagesReported(platform);
#endif
  FileOperations(platform);
  Listing(platform);
  Lock(platform);
  PathLength(platform);
  ErrorMode(platform);
  Apartment(platform);
  Registry(platform);
  NonAsciiNames(platform);
  WindowsXpConversion(platform);
  StartCall(platform);
  MoveRefusals(platform);
#ifdef LAUNCHER_TRACE
  Report(platform);
#endif
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
