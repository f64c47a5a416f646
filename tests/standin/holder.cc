// Holds a file or the packages' lock the way another program does, for the
// end-to-end tests.
//
//   holder.exe [--deletable] FILE READY_FILE RELEASE_FILE [DELAY_MS]
//     Opens FILE as a running program or a scanner does (readers and
//     writers may share it, but it may be neither deleted nor replaced),
//     creates READY_FILE, and keeps FILE open until RELEASE_FILE exists
//     and DELAY_MS more milliseconds have passed (30 s at most).
//     With --deletable, as a scanner that lets the file be deleted but keeps
//     writers out: a deleted FILE goes when the holder lets go, and until
//     then no program can create a file of its name.
//   holder.exe --lock READY_FILE MILLISECONDS RELEASE_FILE
//     Takes the launchers' lock, creates READY_FILE, and releases the lock
//     after MILLISECONDS. With MILLISECONDS 0, a thread of its own takes the
//     lock and ends without releasing it, as a launcher that crashed; the
//     abandoned lock is kept open until RELEASE_FILE exists (30 s at most),
//     as another waiting launcher would keep it.
//
// Exits 0, or 2 when it cannot open FILE or have the lock.
#include "literals.h"

#include <windows.h>

#include <stdlib.h>

namespace {

int MarkReady(const char* path) {
  HANDLE ready = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE)
    return 0;
  CloseHandle(ready);
  return 1;
}

void WaitFor(const char* release) {
  for (int waited = 0; waited < 30000 && GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES; ++waited)
    Sleep(1);
}

DWORD WINAPI TakeAndEnd(LPVOID lock) {
  return WaitForSingleObject(static_cast<HANDLE>(lock), 30000) == WAIT_OBJECT_0 ? 0 : 2;
}

int HoldLock(const char* ready, unsigned milliseconds, const char* release) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, kPackageLockName);
  if (!lock)
    return 2;
  if (milliseconds == 0) {
    HANDLE thread = CreateThread(nullptr, 0, TakeAndEnd, lock, 0, nullptr);
    DWORD taken = 2;
    if (!thread || WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &taken) ||
        taken != 0 || !MarkReady(ready))
      return 2;
    WaitFor(release);
    return 0;
  }
  if (WaitForSingleObject(lock, 30000) != WAIT_OBJECT_0 || !MarkReady(ready))
    return 2;
  Sleep(milliseconds);
  ReleaseMutex(lock);
  CloseHandle(lock);
  return 0;
}

int HoldFile(const char* path, DWORD sharing, const char* ready, const char* release, unsigned delay) {
  HANDLE held = CreateFileA(path, GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE || !MarkReady(ready))
    return 2;
  WaitFor(release);
  Sleep(delay);
  CloseHandle(held);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && lstrcmpA(argv[1], "--lock") == 0)
    return HoldLock(argv[2], static_cast<unsigned>(atoi(argv[3])), argv[4]);
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc > 1 && lstrcmpA(argv[1], "--deletable") == 0) {
    sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
    --argc;
    ++argv;
  }
  if (argc == 4 || argc == 5)
    return HoldFile(argv[1], sharing, argv[2], argv[3], argc == 5 ? static_cast<unsigned>(atoi(argv[4])) : 0);
  return 2;
}
