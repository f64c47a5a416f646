// Only the platform calls the launcher cannot avoid, with fixed arguments.
// The launcher's own work is its time minus this.
#include "bare_calls.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <stdio.h>

#include "literals.h"

namespace {

// Sizes of the packages the launcher carries, from the build.
char s1_bytes[LAUNCHER_BENCH_S1_SIZE];
char s2_bytes[LAUNCHER_BENCH_S2_SIZE];

// The launcher's texts are UTF-8 and Windows takes them wide, as here.
void Widen(const char* text, wchar_t* wide, int size) { MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, size); }

void Write(const wchar_t* path, const char* bytes, size_t size) {
  FILE* file = _wfopen(path, L"wb");
  if (file) {
    fwrite(bytes, size, 1, file);
    fclose(file);
  }
}

}  // namespace

void MakeBareCalls() {
  wchar_t key[sizeof kOpenCommandKey];
  wchar_t value[kOpenCommandUnits];
  wchar_t parameter[sizeof kStartParameter];
  Widen(kOpenCommandKey, key, sizeof key / sizeof *key);
  Widen(kStartParameter, parameter, sizeof parameter / sizeof *parameter);
  LONG count = sizeof value;
  RegQueryValueW(HKEY_CLASSES_ROOT, key, value, &count);
  Write(L"" LAUNCHER_BENCH_RUNTIME_DIR "Partition\\Ulk\\Vek2demo\\S1.PKG", s1_bytes, sizeof s1_bytes);
  Write(L"" LAUNCHER_BENCH_RUNTIME_DIR "Partition\\Ulk\\Vek2demo\\S2.PKG", s2_bytes, sizeof s2_bytes);
  HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW start = {};
  start.cbSize = sizeof start;
  start.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  start.lpFile = L"" LAUNCHER_BENCH_RUNTIME_DIR "tarvex.exe";
  start.lpParameters = parameter;
  start.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&start);
  if (SUCCEEDED(apartment))
    CoUninitialize();
}
