// Only the platform calls the launcher cannot avoid, with fixed arguments.
// The launcher's own work is its time minus this.
#include "bare_calls.h"

#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

#include "literals.h"

namespace {

// Sizes of the packages the launcher carries, from the build.
char s1_bytes[LAUNCHER_BENCH_S1_SIZE];
char s2_bytes[LAUNCHER_BENCH_S2_SIZE];

void Write(const char* path, const char* bytes, size_t size) {
  FILE* file = fopen(path, "wb");
  if (file) {
    fwrite(bytes, size, 1, file);
    fclose(file);
  }
}

}  // namespace

void MakeBareCalls() {
  char value[kRuntimeDirSize];
  LONG count = sizeof value;
  RegQueryValueA(HKEY_CLASSES_ROOT, kOpenCommandKey, value, &count);
  Write(LAUNCHER_BENCH_RUNTIME_DIR "Partition\\Ulk\\Vek2demo\\S1.PKG", s1_bytes, sizeof s1_bytes);
  Write(LAUNCHER_BENCH_RUNTIME_DIR "Partition\\Ulk\\Vek2demo\\S2.PKG", s2_bytes, sizeof s2_bytes);
  ShellExecuteA(nullptr, nullptr, LAUNCHER_BENCH_RUNTIME_DIR "tarvex.exe", kStartParameter, nullptr, SW_SHOWNORMAL);
}
