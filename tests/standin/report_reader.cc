// Reads the diagnostic build's report windows as a player's screen has them,
// and plays the other programs a player has open beside them.
//
//   report_reader.exe OUT_FILE STOP_FILE SECONDS [CLOSE_FILE]
//     Looks for the launcher's report windows (its class and title) every
//     20 ms until STOP_FILE exists, then once more, and stops after SECONDS
//     in any case. For each window found once Windows shows it, it appends
//     to OUT_FILE, in UTF-8, a line "=== window visible LEFT TOP RIGHT
//     BOTTOM" (its place on the screen), then the text the window holds,
//     then a line "==="; then (once CLOSE_FILE exists, where it is given)
//     closes it as its OK button would.
//   report_reader.exe --state OUT_FILE
//     Writes what the report window shows now, a fact a line (UTF-8):
//     "answers 0|1" (whether it answers a message within 2 s; nothing more
//     where it does not), "window L T R B", "client WIDTH HEIGHT",
//     "topmost 0|1", "minimize 0|1", "foreground 0|1", "menu 0|1" (a
//     context menu is open), "focus ID" (the control with the keyboard
//     focus, 0 for none), "default ID" (the button Enter presses), "text
//     TEXT" (the report's text, "\" as "\\", CR as "\r", LF as "\n"),
//     "selection START END" (what of it is selected, in UTF-16 units),
//     "status TEXT" (the line under the text), "first ID" (the first
//     control, which screen readers read first), and for each control
//     "control ID L T R B TEXT_WIDTH TEXT_HEIGHT" (its place on the screen
//     and what its own text needs in the system font: the window's own font
//     belongs to its process, and Wine's system font, which follows the
//     screen's DPI, is larger than a dialog's). Exits 1 where there is no
//     report window.
//   report_reader.exe --hear OUT_FILE READY_FILE STOP_FILE SECONDS
//     Listens as a screen reader does, to the accessibility events of every
//     program (from outside them); creates READY_FILE once it does, and for
//     each focus, name, value or live region event of a control of the
//     report window appends a line "heard EVENT ID NAME<TAB>VALUE" to
//     OUT_FILE (the event's number in hexadecimal, the control's, and what
//     its accessible object says then, as a screen reader asks it: "\" as
//     "\\", CR as "\r", LF as "\n"), until STOP_FILE exists or for SECONDS
//     at most.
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

#include <oleacc.h>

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
const wchar_t* close_path = nullptr;
DWORD deadline = 0;
// How long a window may take to answer before it is taken as not answering.
constexpr UINT kAnswerMs = 2000;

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
  while (close_path && GetFileAttributesW(close_path) == INVALID_FILE_ATTRIBUTES &&
         static_cast<LONG>(deadline - GetTickCount()) > 0)
    Sleep(20);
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

// The text of |control| of another program, asked of it; "" where it does
// not answer.
void TextOf(HWND control, wchar_t* text, size_t size) {
  DWORD_PTR length = 0;
  text[0] = L'\0';
  if (!SendMessageTimeoutW(control, WM_GETTEXT, size, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                           kAnswerMs, &length))
    text[0] = L'\0';
  text[size - 1] = L'\0';
}

// |text| on one line: "\" as "\\", CR as "\r", LF as "\n".
void EscapedLine(const char* key, const wchar_t* text) {
  static wchar_t escaped[2 * 64 * 1024];
  size_t at = 0;
  for (const wchar_t* c = text; *c && at + 2 < sizeof escaped / sizeof escaped[0]; ++c) {
    if (*c == L'\\' || *c == L'\r' || *c == L'\n') {
      escaped[at++] = L'\\';
      escaped[at++] = *c == L'\r' ? L'r' : *c == L'\n' ? L'n' : L'\\';
    } else {
      escaped[at++] = *c;
    }
  }
  escaped[at] = L'\0';
  static char utf8[6 * 64 * 1024];
  if (!WideCharToMultiByte(CP_UTF8, 0, escaped, -1, utf8, sizeof utf8, nullptr, nullptr))
    utf8[0] = '\0';
  Append(key, strlen(key));
  Append(" ", 1);
  Append(utf8, strlen(utf8));
  Append("\n", 1);
}

BOOL CALLBACK FindMenu(HWND window, LPARAM found) {
  wchar_t class_name[16];
  // Windows' class of a popup menu.
  if (GetClassNameW(window, class_name, 16) && wcscmp(class_name, L"#32768") == 0 && IsWindowVisible(window)) {
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
  }
  return TRUE;
}

int WriteState() {
  HWND window = ReportWindow();
  if (!window)
    return 1;
  DWORD_PTR answer = 0;
  const bool answers =
      SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &answer) != 0;
  Line("answers %d\n", answers);
  if (!answers)
    return 0;
  RECT place = {};
  GetWindowRect(window, &place);
  Line("window %ld %ld %ld %ld\n", place.left, place.top, place.right, place.bottom);
  RECT client = {};
  GetClientRect(window, &client);
  Line("client %ld %ld\n", client.right, client.bottom);
  bool menu = false;
  EnumWindows(FindMenu, reinterpret_cast<LPARAM>(&menu));
  Line("menu %d\n", menu);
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
  static wchar_t text[64 * 1024];
  TextOf(GetDlgItem(window, kReportTextId), text, sizeof text / sizeof text[0]);
  EscapedLine("text", text);
  DWORD_PTR selection = 0;
  if (!SendMessageTimeoutW(GetDlgItem(window, kReportTextId), EM_GETSEL, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs,
                           &selection))
    selection = 0;
  Line("selection %u %u\n", LOWORD(selection), HIWORD(selection));
  TextOf(GetDlgItem(window, kReportStatusId), text, 4096);
  TextLine("status", text);
  HWND first = GetWindow(window, GW_CHILD);
  Line("first %d\n", first ? GetDlgCtrlID(first) : 0);
  HDC dc = GetDC(window);
  for (HWND control = first; control; control = GetWindow(control, GW_HWNDNEXT)) {
    RECT box = {};
    GetWindowRect(control, &box);
    HGDIOBJ old = SelectObject(dc, GetStockObject(SYSTEM_FONT));
    TextOf(control, text, 4096);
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

// The events a screen reader hears of a control: its focus, its name or
// its value changed, a live region's change.
constexpr DWORD kHeardEvents[] = {EVENT_OBJECT_FOCUS, EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_VALUECHANGE, 0x8019};

// |text| with "\" as "\\", CR as "\r", LF as "\n" and a tab as "\t", in
// |out| (|size| units).
void Escape(const wchar_t* text, wchar_t* out, size_t size) {
  size_t at = 0;
  for (const wchar_t* c = text ? text : L""; *c && at + 3 < size; ++c) {
    if (*c == L'\\' || *c == L'\r' || *c == L'\n' || *c == L'\t') {
      out[at++] = L'\\';
      out[at++] = *c == L'\r' ? L'r' : *c == L'\n' ? L'n' : *c == L'\t' ? L't' : L'\\';
    } else {
      out[at++] = *c;
    }
  }
  out[at] = L'\0';
}

void CALLBACK Heard(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
  bool listened = false;
  for (DWORD wanted : kHeardEvents)
    listened = listened || event == wanted;
  wchar_t class_name[64];
  HWND parent = window ? GetParent(window) : nullptr;
  if (!listened || object != OBJID_CLIENT || !parent || !GetClassNameW(parent, class_name, 64) ||
      wcscmp(class_name, window_class) != 0)
    return;
  // As a screen reader asks: the object the event names, its name and value.
  IAccessible* accessible = nullptr;
  VARIANT which;
  VariantInit(&which);
  if (FAILED(AccessibleObjectFromEvent(window, object, child, &accessible, &which)) || !accessible)
    return;
  BSTR name = nullptr, value = nullptr;
  if (FAILED(accessible->get_accName(which, &name)))
    name = nullptr;
  if (FAILED(accessible->get_accValue(which, &value)))
    value = nullptr;
  static wchar_t escaped_name[4096], escaped_value[80 * 1024], line[90 * 1024];
  Escape(name, escaped_name, sizeof escaped_name / sizeof escaped_name[0]);
  Escape(value, escaped_value, sizeof escaped_value / sizeof escaped_value[0]);
  _snwprintf(line, sizeof line / sizeof line[0], L"heard %lx %d %ls\t%ls\n", event, GetDlgCtrlID(window),
             escaped_name, escaped_value);
  line[sizeof line / sizeof line[0] - 1] = L'\0';
  static char utf8[6 * 90 * 1024];
  if (WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr))
    Append(utf8, strlen(utf8));
  SysFreeString(name);
  SysFreeString(value);
  VariantClear(&which);
  accessible->Release();
}

int Hear(const wchar_t* ready, const wchar_t* stop, DWORD seconds) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_FOCUS, 0x8019, nullptr, Heard, 0, 0,
                                       WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  if (!hook)
    return 2;
  HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 2;
  CloseHandle(file);
  const DWORD until = GetTickCount() + 1000 * seconds;
  // The events come as messages to this thread.
  while (GetFileAttributesW(stop) == INVALID_FILE_ATTRIBUTES && static_cast<LONG>(until - GetTickCount()) > 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
      DispatchMessageW(&message);
  }
  UnhookWinEvent(hook);
  CoUninitialize();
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
  if (argc == 6 && wcscmp(argv[1], L"--hear") == 0) {
    out_path = argv[2];
    return Hear(argv[3], argv[4], static_cast<DWORD>(_wtoi(argv[5])));
  }
  if (argc == 4 && wcscmp(argv[1], L"--hold-clipboard") == 0)
    return HoldClipboard(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
  if (argc == 3 && wcscmp(argv[1], L"--game-window") == 0)
    return GameWindow(static_cast<DWORD>(_wtoi(argv[2])));
  if (argc == 4 && wcscmp(argv[1], L"--hidden-station") == 0)
    return InHiddenStation(static_cast<DWORD>(_wtoi(argv[2])), argv[3]);
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: report_reader.exe OUT_FILE STOP_FILE SECONDS [CLOSE_FILE]\n"
                    "       report_reader.exe --state OUT_FILE\n"
                    "       report_reader.exe --hear OUT_FILE READY_FILE STOP_FILE SECONDS\n"
                    "       report_reader.exe --hold-clipboard READY_FILE MILLISECONDS\n"
                    "       report_reader.exe --game-window SECONDS\n"
                    "       report_reader.exe --hidden-station SECONDS PROGRAM\n");
    return 2;
  }
  out_path = argv[1];
  close_path = argc == 5 ? argv[4] : nullptr;
  deadline = GetTickCount() + 1000 * static_cast<DWORD>(_wtoi(argv[3]));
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
