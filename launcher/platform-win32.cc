// Every Win32 call the launcher makes, and its entry point.
#include <windows.h>
#include <shellapi.h>

#include <string.h>

#include "launch.h"
#include "literals.h"
#include "platform.h"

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
    return ExpandInPlace(buffer, count, byte_count);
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

  FileResult ReplaceFile(const char* from, const char* to) override {
    // The C library's rename refuses an existing target on Windows.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING))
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

 private:
  // Expands the environment variables of the |count| bytes of text in
  // |buffer|, as the shell does when it runs the command, and puts the result
  // back if it fits in |*byte_count| bytes.
  static int ExpandInPlace(char* buffer, DWORD count, size_t* byte_count) {
    if (count == 0 || buffer[count - 1] != '\0') {
      if (count >= *byte_count)
        return 0;
      buffer[count] = '\0';
    }
    char expanded[kRuntimeDirSize];
    DWORD needed = ExpandEnvironmentStringsA(buffer, expanded, sizeof expanded);
    if (needed == 0 || needed > sizeof expanded)
      return 0;
    size_t length = strlen(expanded);
    if (length >= *byte_count)
      return 0;
    memcpy(buffer, expanded, length + 1);
    *byte_count = length + 1;
    return 1;
  }

  HANDLE package_lock_ = nullptr;
};

Win32Platform system_platform;

}  // namespace

Platform& SystemPlatform() { return system_platform; }

// The launcher takes no command line and has no window of its own.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunLauncher(SystemPlatform()); }
