// Reads the diagnostic build's report windows as a player's screen has them,
// then closes each as its OK button would, so that a test sees the text the
// window holds and where it stands, and the launcher can end.
//
//   report_reader.exe OUT_FILE STOP_FILE SECONDS [HOLD_MS]
//
// Looks for the launcher's report windows (its class and title) every 20 ms
// until STOP_FILE exists, then once more, and stops after SECONDS in any
// case. For each window found once Windows shows it, it appends to OUT_FILE,
// in UTF-8, a line "=== window visible LEFT TOP RIGHT BOTTOM" (its place on
// the screen), then the text the window holds, then a line "==="; then,
// HOLD_MS later (none by default), closes it.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "literals.h"

namespace {

wchar_t title[64];
wchar_t window_class[64];
HWND seen[256];
int seen_count = 0;
const wchar_t* out_path = nullptr;
DWORD hold_ms = 0;

bool Seen(HWND window) {
  for (int i = 0; i < seen_count; ++i) {
    if (seen[i] == window)
      return true;
  }
  return false;
}

void Append(const char* bytes, size_t size) {
  HANDLE file = CreateFileW(out_path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(file);
}

BOOL CALLBACK ReadAndClose(HWND window, LPARAM) {
  wchar_t class_name[64];
  wchar_t caption[64];
  if (!GetClassNameW(window, class_name, 64) || wcscmp(class_name, window_class) != 0 ||
      !GetWindowTextW(window, caption, 64) || wcscmp(caption, title) != 0 || Seen(window) || seen_count == 256)
    return TRUE;
  // Read once Windows shows it: its text and place are then what the player sees.
  if (!IsWindowVisible(window))
    return TRUE;
  seen[seen_count++] = window;
  static wchar_t text[64 * 1024];
  static char utf8[3 * 64 * 1024];
  text[0] = L'\0';
  GetDlgItemTextW(window, kReportTextId, text, sizeof text / sizeof text[0]);
  RECT place = {};
  GetWindowRect(window, &place);
  char head[128];
  snprintf(head, sizeof head, "=== window visible %ld %ld %ld %ld\n", place.left, place.top, place.right,
           place.bottom);
  Append(head, strlen(head));
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (bytes > 1)
    Append(utf8, static_cast<size_t>(bytes - 1));
  Append("\n===\n", 5);
  Sleep(hold_ms);
  PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: report_reader.exe OUT_FILE STOP_FILE SECONDS [HOLD_MS]\n");
    return 2;
  }
  MultiByteToWideChar(CP_UTF8, 0, kReportTitle, -1, title, 64);
  MultiByteToWideChar(CP_UTF8, 0, kReportWindowClass, -1, window_class, 64);
  out_path = argv[1];
  hold_ms = argc == 5 ? static_cast<DWORD>(_wtoi(argv[4])) : 0;
  const DWORD deadline = GetTickCount() + 1000 * static_cast<DWORD>(_wtoi(argv[3]));
  bool stopping = false;
  while (static_cast<LONG>(deadline - GetTickCount()) > 0) {
    stopping = GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES;
    EnumWindows(ReadAndClose, 0);
    if (stopping)
      return 0;
    Sleep(20);
  }
  return 1;
}
