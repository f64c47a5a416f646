// The least that a launch's file work can cost for the same bytes, to set a
// launcher's time against: reading a package once in large blocks (a repeat
// launch reads it and compares), or writing as many bytes once and flushing
// them to the disk (a first launch writes them, reads them back and flushes).
// Never shipped.
//
//   bench-floor.exe read FILE
//   bench-floor.exe write FILE BYTES
//
// Exits 1, as the launcher does, when the work was done; 2 otherwise.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

namespace {

constexpr DWORD kBlock = 1 << 20;
char block[kBlock];

bool ReadWhole(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD got = 0;
  bool read = true;
  while ((read = ReadFile(file, block, kBlock, &got, nullptr) != 0) && got > 0) {
  }
  CloseHandle(file);
  return read;
}

bool WriteAndFlush(const char* path, unsigned long long bytes) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  memset(block, 'P', kBlock);
  bool written = true;
  for (unsigned long long left = bytes; written && left > 0;) {
    DWORD size = left < kBlock ? static_cast<DWORD>(left) : kBlock;
    DWORD wrote = 0;
    written = WriteFile(file, block, size, &wrote, nullptr) && wrote == size;
    left -= size;
  }
  written = written && FlushFileBuffers(file);
  return CloseHandle(file) && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "read") == 0)
    return ReadWhole(argv[2]) ? 1 : 2;
  if (argc == 4 && strcmp(argv[1], "write") == 0)
    return WriteAndFlush(argv[2], strtoull(argv[3], nullptr, 10)) ? 1 : 2;
  return 2;
}
