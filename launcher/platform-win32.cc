// Every Win32 call the launcher makes, and its entry point.

// The launcher's own headers come before windows.h, whose macros rename many
// Win32 names (ReplaceFile stands for ReplaceFileA): a method of Platform
// that shares such a name would then not be the one overridden below, and
// `override` stops the build.
#include "launch.h"
#include "literals.h"
#include "locator.h"
#include "platform-win32.h"
#include "platform.h"

#include <windows.h>
#include <shellapi.h>

#include <string.h>

namespace {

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

class Win32Platform final : public Platform {
 public:
  int ReadClassesRootText(const char* subkey, char* buffer, size_t* byte_count) override {
    // RegQueryValueA would not tell an expandable string from a plain one,
    // so the key is opened and closed here, within the one read.
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return 0;
    DWORD type = REG_NONE;
    DWORD count = static_cast<DWORD>(*byte_count);
    LONG status = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &count);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || count > *byte_count)
      return 0;
    if (type == REG_SZ) {
      *byte_count = count;
      return 1;
    }
    if (type != REG_EXPAND_SZ)
      return 0;
    if (count == 0 || buffer[count - 1] != '\0') {
      if (count >= *byte_count)
        return 0;
      buffer[count] = '\0';
    }
    UseNativeFolderVariables(buffer, *byte_count);
    return ExpandInPlace(buffer, byte_count);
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
    // The ANSI file calls take MAX_PATH characters with the NUL, counted
    // on the path made absolute; the C library's fopen may take more.
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    return length != 0 && length < sizeof full;
  }

  int IsReadOnlyFile(const char* path) override {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  }

  FileResult FlushFileToDisk(const char* path) override {
    // The system's cache belongs to the file, not to a handle: flushing
    // through a handle of our own takes the bytes the C library wrote.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return FileResultOfLastError();
    BOOL flushed = FlushFileBuffers(file);
    return CloseHandle(file) && flushed ? kFileDone : kFileFailed;
  }

  FileResult MoveFileOver(const char* from, const char* to) override {
    // The C library's rename refuses an existing target on Windows. Written
    // through: the move is on the disk when the call returns.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return kFileDone;
    return FileResultOfLastError();
  }

  FileResult RemoveFile(const char* path) override {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kFileDone : kFileFailed;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return kFileFailed;
    int was_read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (was_read_only && !SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY))
      return FileResultOfLastError();
    if (DeleteFileA(path))
      return kFileDone;
    FileResult result = FileResultOfLastError();
    // Not deleted: leave it marked as it was found.
    if (was_read_only)
      SetFileAttributesA(path, attributes);
    return result;
  }

  int ListFilesStartingWith(const char* path, FileVisitor visit, void* context) override {
    char pattern[kPathSize];
    size_t length = strlen(path);
    if (length + 2 > sizeof pattern)
      return 0;
    memcpy(pattern, path, length);
    memcpy(pattern + length, "*", 2);
    // The names found are in the folder of |path|: what precedes its last
    // separator, or a drive's colon.
    size_t folder_length = length;
    while (folder_length > 0 && path[folder_length - 1] != '\\' && path[folder_length - 1] != '/' &&
           path[folder_length - 1] != ':')
      --folder_length;

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
      return GetLastError() == ERROR_FILE_NOT_FOUND;
    char file[kPathSize];
    do {
      size_t name_length = strlen(found.cFileName);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || folder_length + name_length >= sizeof file)
        continue;
      memcpy(file, path, folder_length);
      memcpy(file + folder_length, found.cFileName, name_length + 1);
      // A short 8.3 name may match where the long one does not.
      if (strncmp(file, path, length) == 0)
        visit(file, context);
    } while (FindNextFileA(search, &found));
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
    // The interpreter inherits the error mode: the player's, not ours.
    if (error_boxes_suppressed_) {
      SetErrorMode(player_error_mode_);
      error_boxes_suppressed_ = false;
    }
    // No owner window, the default verb, the current directory.
    HINSTANCE result = ShellExecuteA(nullptr, nullptr, path, parameter, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<uintptr_t>(result);
  }

  void TraceMessage(const char* text) override {
#ifdef LAUNCHER_TRACE
    OutputDebugStringA(text);
#else
    (void)text;
#endif
  }

  // No "There is no disk in the drive" or similar box from the system while
  // the launcher reads the registry and writes the packages, whatever the
  // runtime folder lies on; StartProgram puts the player's mode back.
  void SuppressErrorBoxes() {
    const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    player_error_mode_ = SetErrorMode(quiet);
    SetErrorMode(player_error_mode_ | quiet);
    error_boxes_suppressed_ = true;
  }

 private:
  // An expandable open command is run by the shell, which on 64-bit Windows
  // is a 64-bit program: where a 32-bit program's %ProgramFiles% would lead
  // elsewhere, it is read under the name that gives the 64-bit folder.
  static void UseNativeFolderVariables(char* command, size_t size) {
    for (const VariableRename& rename : kNativeFolderVariables) {
      if (GetEnvironmentVariableA(rename.native_name, nullptr, 0) != 0)
        RenameVariableReferences(command, size, rename.name, rename.native_name);
    }
  }

  // Expands the environment variables of the text in |buffer|, as the shell
  // does when it runs the command, and puts the result back if it fits in
  // |*byte_count| bytes.
  static int ExpandInPlace(char* buffer, size_t* byte_count) {
    // Windows versions differ in how the ANSI call counts and ends its result
    // on double-byte code pages: its last byte is never handed out, and is
    // the end of the text whatever the call did.
    char expanded[kRuntimeDirSize];
    const DWORD room = sizeof expanded - 1;
    expanded[room] = '\0';
    DWORD needed = ExpandEnvironmentStringsA(buffer, expanded, room);
    if (needed == 0 || needed > room)
      return 0;
    size_t length = strlen(expanded);
    // A result that fills all it was given may have been cut short.
    if (length + 1 >= room || length >= *byte_count)
      return 0;
    memcpy(buffer, expanded, length + 1);
    *byte_count = length + 1;
    return 1;
  }

  HANDLE package_lock_ = nullptr;
  UINT player_error_mode_ = 0;
  bool error_boxes_suppressed_ = false;
};

// Windows looks for the DLLs a program loads at run time (the shell's, when
// it starts the interpreter) in the program's own folder first: a DLL of a
// system name lying beside the launcher, say in the Downloads folder, would
// be loaded. Only the system folder is searched from here on. Both calls are
// looked up, as they are missing on older Windows; the second one at least
// takes the current folder out of the search.
void SearchDllsInSystemFolderOnly() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel)
    return;
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  using SetDllDirectoryCall = BOOL(WINAPI*)(LPCSTR);
  // Through a plain function pointer type, which any function pointer may be cast to.
  using AnyCall = void (*)();
  auto set_default_directories = reinterpret_cast<SetDefaultDllDirectoriesCall>(
      reinterpret_cast<AnyCall>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (set_default_directories && set_default_directories(LOAD_LIBRARY_SEARCH_SYSTEM32))
    return;
  auto set_dll_directory =
      reinterpret_cast<SetDllDirectoryCall>(reinterpret_cast<AnyCall>(GetProcAddress(kernel, "SetDllDirectoryA")));
  if (set_dll_directory)
    set_dll_directory("");
}

Win32Platform system_platform;

}  // namespace

Platform& SystemPlatform() { return system_platform; }

void PrepareProcess() {
  SearchDllsInSystemFolderOnly();
  system_platform.SuppressErrorBoxes();
}

// The launcher takes no command line and has no window of its own.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  PrepareProcess();
  return RunLauncher(system_platform);
}
