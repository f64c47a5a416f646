// Reads the diagnostic build's report windows as a player's screen has them,
// and plays the other programs a player has open beside them.
//
//   report_reader.exe OUT_FILE STOP_FILE SECONDS [HOLD_MS]
//     Looks for the launcher's report windows (its class and title) every
//     20 ms until STOP_FILE exists, then once more, and stops after SECONDS
//     in any case. For each window found once Windows shows it, it appends
//     to OUT_FILE, in UTF-8, a line "=== window visible LEFT TOP RIGHT
//     BOTTOM" (its place on the screen), then the text the window holds,
//     then a line "==="; then, HOLD_MS later (none by default), closes it
//     as its OK button would.
//   report_reader.exe --state OUT_FILE
//     Writes what the report window shows now, a fact a line (UTF-8):
//     "window L T R B", "topmost 0|1", "minimize 0|1", "foreground 0|1",
//     "focus ID" (the control with the keyboard focus, 0 for none),
//     "default ID" (the button Enter presses), "font HEIGHT" (the text's
//     font, in pixels), "status TEXT" (the line under the text), "first ID"
//     (the first control, which screen readers read first), and for each
//     control "control ID L T R B TEXT_WIDTH TEXT_HEIGHT" (its place on the
//     screen and what its own text needs in its font). Exits 1 where there
//     is no report window.
//   report_reader.exe --hold-clipboard READY_FILE MILLISECONDS
//     Opens the clipboard as another program may, creates READY_FILE, and
//     closes it MILLISECONDS later.
//   report_reader.exe --game-window SECONDS
//     Once a report window is shown, opens a window of its own over it, as
//     a title that starts late does, brought to the foreground, and keeps it
//     SECONDS.
//   report_reader.exe --hidden-station SECONDS PROGRAM
//     Starts PROGRAM in a window station of its own, which no one sees, as a
//     service's or a scheduled task's; exits with its status, or 124 after
//     SECONDS (the program is then ended).
#include <windows.h>

#include <stdarg.h>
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

HWND report_window = nullptr;

BOOL CALLBACK FindReport(HWND window, LPARAM) {
  wchar_t class_name[64];
  wchar_t caption[64];
  if (GetClassNameW(window, class_name, 64) && wcscmp(class_name, window_class) == 0 &&
      GetWindowTextW(window, caption, 64) && wcscmp(caption, title) == 0 && IsWindowVisible(window)) {
    report_window = window;
    return FALSE;
  }
  return TRUE;
}

HWND ReportWindow() {
  report_window = nullptr;
  EnumWindows(FindReport, 0);
  return report_window;
}

void Line(const char* format, ...) {
  char line[1024];
  va_list values;
  va_start(values, format);
  vsnprintf(line, sizeof line, format, values);
  va_end(values);
  Append(line, strlen(line));
}

void TextLine(const char* key, const wchar_t* text) {
  static char utf8[4096];
  if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr))
    utf8[0] = '\0';
  Line("%s %s\n", key, utf8);
}

int WriteState() {
  HWND window = ReportWindow();
  if (!window)
    return 1;
  RECT place = {};
  GetWindowRect(window, &place);
  Line("window %ld %ld %ld %ld\n", place.left, place.top, place.right, place.bottom);
  Line("topmost %d\n", (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
  Line("minimize %d\n", (GetWindowLongW(window, GWL_STYLE) & WS_MINIMIZEBOX) != 0);
  Line("foreground %d\n", GetForegroundWindow() == window);
  GUITHREADINFO thread = {};
  thread.cbSize = sizeof thread;
  int focus = 0;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread) && thread.hwndFocus &&
      GetParent(thread.hwndFocus) == window)
    focus = GetDlgCtrlID(thread.hwndFocus);
  Line("focus %d\n", focus);
  LRESULT default_id = SendMessageW(window, DM_GETDEFID, 0, 0);
  Line("default %d\n", HIWORD(default_id) == DC_HASDEFID ? LOWORD(default_id) : 0);
  static wchar_t text[4096];
  text[0] = L'\0';
  GetDlgItemTextW(window, kReportStatusId, text, 4096);
  TextLine("status", text);
  HWND first = GetWindow(window, GW_CHILD);
  Line("first %d\n", first ? GetDlgCtrlID(first) : 0);
  HDC dc = GetDC(window);
  for (HWND control = first; control; control = GetWindow(control, GW_HWNDNEXT)) {
    RECT box = {};
    GetWindowRect(control, &box);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(SYSTEM_FONT));
    if (GetDlgCtrlID(control) == kReportTextId) {
      TEXTMETRICW metrics = {};
      GetTextMetricsW(dc, &metrics);
      Line("font %ld\n", metrics.tmHeight);
    }
    text[0] = L'\0';
    GetWindowTextW(control, text, 4096);
    // A button's text is one line, its & not shown.
    wchar_t shown[256];
    int length = 0;
    for (const wchar_t* c = text; *c && length < 255; ++c) {
      if (*c != L'&')
        shown[length++] = *c;
    }
    SIZE extent = {};
    GetTextExtentPoint32W(dc, shown, length, &extent);
    SelectObject(dc, old);
    Line("control %d %ld %ld %ld %ld %ld %ld\n", GetDlgCtrlID(control), box.left, box.top, box.right, box.bottom,
         extent.cx, extent.cy);
  }
  ReleaseDC(window, dc);
  return 0;
}

int HoldClipboard(const wchar_t* ready, DWORD milliseconds) {
  if (!OpenClipboard(nullptr))
    return 2;
  HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 2;
  CloseHandle(file);
  Sleep(milliseconds);
  CloseClipboard();
  return 0;
}

LRESULT CALLBACK GameWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER)
    PostQuitMessage(0);
  return DefWindowProcW(window, message, wparam, lparam);
}

int GameWindow(DWORD seconds) {
  for (int i = 0; i < 3000 && !ReportWindow(); ++i)
    Sleep(20);
  WNDCLASSW kind = {};
  kind.lpfnWndProc = GameWindowProc;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  kind.lpszClassName = L"StandInTitle";
  RegisterClassW(&kind);
  HWND window = CreateWindowExW(0, kind.lpszClassName, L"Title", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480,
                                nullptr, nullptr, kind.hInstance, nullptr);
  if (!window)
    return 2;
  SetForegroundWindow(window);
  SetTimer(window, 1, 1000 * seconds, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0)
    DispatchMessageW(&message);
  return 0;
}

int InHiddenStation(DWORD seconds, wchar_t* program) {
  HWINSTA station = CreateWindowStationW(L"LauncherTestStation", 0, WINSTA_ALL_ACCESS, nullptr);
  HWINSTA own = GetProcessWindowStation();
  if (!station || !SetProcessWindowStation(station))
    return 2;
  HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  SetProcessWindowStation(own);
  if (!desktop)
    return 2;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  wchar_t where[] = L"LauncherTestStation\\Default";
  startup.lpDesktop = where;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, program, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 2;
  DWORD status = 124;
  if (WaitForSingleObject(process.hProcess, 1000 * seconds) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &status);
  else
    TerminateProcess(process.hProcess, 124);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  MultiByteToWideChar(CP_UTF8, 0, kReportTitle, -1, title, 64);
  MultiByteToWideChar(CP_UTF8, 0, kReportWindowClass, -1, window_class, 64);
  if (argc == 3 && wcscmp(argv[1], L"--state") == 0) {
    out_path = argv[2];
    return WriteState();
  }
  if (argc == 4 && wcscmp(argv[1], L"--hold-clipboard") == 0)
    return HoldClipboard(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
  if (argc == 3 && wcscmp(argv[1], L"--game-window") == 0)
    return GameWindow(static_cast<DWORD>(_wtoi(argv[2])));
  if (argc == 4 && wcscmp(argv[1], L"--hidden-station") == 0)
    return InHiddenStation(static_cast<DWORD>(_wtoi(argv[2])), argv[3]);
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: report_reader.exe OUT_FILE STOP_FILE SECONDS [HOLD_MS]\n"
                    "       report_reader.exe --state OUT_FILE\n"
                    "       report_reader.exe --hold-clipboard READY_FILE MILLISECONDS\n"
                    "       report_reader.exe --game-window SECONDS\n"
                    "       report_reader.exe --hidden-station SECONDS PROGRAM\n");
    return 2;
  }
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
