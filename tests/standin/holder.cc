// Holds a file open the way a running program or a scanner does, for the
// end-to-end tests: readers and writers may share it, but it may be neither
// deleted nor replaced while held.
//
//   holder.exe FILE READY_FILE RELEASE_FILE
//
// Opens FILE, then creates READY_FILE, then keeps FILE open until
// RELEASE_FILE exists (30 s at most). Exits 0, or 2 when FILE cannot be
// opened.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE)
    return 2;
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE)
    return 2;
  CloseHandle(ready);
  for (int waited = 0; waited < 3000 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited)
    Sleep(10);
  CloseHandle(held);
  return 0;
}
