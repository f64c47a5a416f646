// The diagnostic build's report: what it asks of Windows for its lines, its
// file and its window. Built into the diagnostic build alone; the lines
// themselves are report.cc's, platform-win32.cc hands it what the run traces
// and reports.
#include "report-win32.h"

#include "literals.h"
#include "platform-win32.h"
#include "platform.h"
#include "report.h"
#include "shared-win32.h"

#include <shlobj.h>
#include <stddef.h>
#include <string.h>
#include <wchar.h>

namespace {

// NONCLIENTMETRICSW as Windows XP knows it, without Vista's last field.
#if WINVER >= 0x0600
constexpr UINT kNonClientMetricsXpSize = offsetof(NONCLIENTMETRICSW, iPaddedBorderWidth);
#else
constexpr UINT kNonClientMetricsXpSize = sizeof(NONCLIENTMETRICSW);
#endif
// Names a report file may take in one second, runs at once included.
constexpr unsigned kReportNameTries = 99;
// A path in UTF-8: up to three bytes a UTF-16 unit.
constexpr size_t kUtf8PathSize = 3 * kPathSize;

// The report: its lines, and room of their own for the notes that end it
// (cut short, where it was saved); the window's copy of it, in UTF-16.
constexpr size_t kLinesRoom = 64 * 1024;
constexpr size_t kNotesRoom = 2 * kUtf8PathSize;
char report_text[kLinesRoom + kNotesRoom];
Report report{report_text, kLinesRoom, kLinesRoom + kNotesRoom};
wchar_t shown_report[kLinesRoom + kNotesRoom];

// Windows' text for |error| in UTF-8 (its inserts unfilled), or "".
const char* WindowsSaid(DWORD error) {
  static wchar_t said[512];
  static char utf8[3 * 512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, said,
                                sizeof said / sizeof said[0], nullptr);
  if (length == 0 || !ToUtf8(said, utf8, sizeof utf8))
    utf8[0] = '\0';
  return utf8;
}

// A UTF-8 literal of the report's, as Windows' wide text.
void Widen(const char* text, wchar_t* wide, size_t size) {
  if (!ToWide(text, wide, size))
    wide[0] = L'\0';
}

// Where Windows really put the file it opened as |handle|, as it names it
// ("\\?\..."), in |out|: "" where it does not say (Windows before Vista,
// which redirects nothing).
void FinalPath(HANDLE handle, char* out, size_t size) {
  using FinalPathCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
  static wchar_t wide[2 * kPathSize];
  out[0] = '\0';
  auto final_path = LookUpIn<FinalPathCall>("kernel32.dll", "GetFinalPathNameByHandleW");
  DWORD length = final_path ? final_path(handle, wide, 2 * kPathSize, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) : 0;
  if (length == 0 || length >= 2 * kPathSize || !ToUtf8(wide, out, size))
    out[0] = '\0';
}

// Whether the file Windows opened as |handle| for |path| (UTF-16, whole)
// lies elsewhere (in the player's VirtualStore, under User Account
// Control): where, in |written|.
bool PutElsewhere(HANDLE handle, const wchar_t* path, char* written, size_t size) {
  static char asked[kUtf8PathSize];
  FinalPath(handle, written, size);
  return ToUtf8(path, asked, sizeof asked) && Redirected(asked, written);
}

// The program's file version, as its version block gives it.
void ReportVersion() {
  const void* block = nullptr;
  size_t size = 0;
  const BYTE* bytes = SystemPlatform().FindPayload(MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), &block, &size)
                          ? static_cast<const BYTE*>(block)
                          : nullptr;
  // VS_FIXEDFILEINFO follows the block's key, at a 32-bit boundary.
  for (size_t at = 0; bytes && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    const VS_FIXEDFILEINFO* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(bytes + at);
    if (fixed->dwSignature == 0xFEEF04BD) {
      const unsigned parts[] = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
      ReportVersionLine(report, parts);
      return;
    }
  }
  ReportVersionLine(report, nullptr);
}

// Each package the program carries: its file name, size and SHA-256.
void ReportCarried(const char* name, const char* suffix) {
  const char* file_name = strrchr(suffix, '\\');
  const void* bytes = nullptr;
  size_t size = 0;
  if (!SystemPlatform().FindPayload(kPayloadType, name, &bytes, &size))
    bytes = nullptr;
  ReportCarriedLine(report, file_name ? file_name + 1 : suffix, bytes, size);
}

// Windows' own version (GetVersionEx says 6.2 to a program without a
// manifest from Windows 8.1 on), its service pack, and whether Windows and
// this program are 64-bit.
void ReportWindows() {
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  auto get_version = LookUpIn<RtlGetVersionCall>("ntdll.dll", "RtlGetVersion");
  char service_pack[3 * 128] = "";
  if (!get_version || get_version(&version) != 0) {
    version.dwMajorVersion = 0;
  } else {
    version.szCSDVersion[sizeof version.szCSDVersion / sizeof version.szCSDVersion[0] - 1] = L'\0';
    if (!ToUtf8(version.szCSDVersion, service_pack, sizeof service_pack))
      service_pack[0] = '\0';
  }
#ifdef _WIN64
  const bool windows64 = true, program64 = true;
#else
  // Windows XP before SP2 has no IsWow64Process, and no 64-bit sibling.
  using IsWow64ProcessCall = BOOL(WINAPI*)(HANDLE, BOOL*);
  auto is_wow64_process = LookUpIn<IsWow64ProcessCall>("kernel32.dll", "IsWow64Process");
  BOOL wow64 = FALSE;
  if (!is_wow64_process || !is_wow64_process(GetCurrentProcess(), &wow64))
    wow64 = FALSE;
  const bool windows64 = wow64 != FALSE, program64 = false;
#endif
  ReportWindowsLine(report, version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber, service_pack,
                    windows64, program64);
}

// Writes |size| bytes of the report to a new file |path|; returns 0, or
// Windows' error; |elsewhere| where Windows wrote it elsewhere than asked,
// and then it is removed again. A file not written whole is not left
// behind, and a file already there is never replaced: it is another run's.
// Where |kept| is given, a file saved is kept open there, for this run to
// write again; others may read it meanwhile, and neither change nor
// remove it.
DWORD SaveReportAs(const wchar_t* path, const char* bytes, DWORD size, bool* elsewhere, HANDLE* kept) {
  static char written[2 * kUtf8PathSize];
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD written_bytes = 0;
  bool saved = WriteFile(file, bytes, size, &written_bytes, nullptr) && written_bytes == size;
  DWORD error = saved ? ERROR_SUCCESS : GetLastError();
  *elsewhere = saved && PutElsewhere(file, path, written, sizeof written);
  if (saved && !*elsewhere && kept) {
    *kept = file;
    return ERROR_SUCCESS;
  }
  if (!CloseHandle(file) && saved) {
    saved = false;
    error = GetLastError();
  }
  if (saved && !*elsewhere)
    return ERROR_SUCCESS;
  DeleteFileW(path);
  // A short write may leave no error of its own; a file put elsewhere
  // is one the player would not find.
  return error != ERROR_SUCCESS ? error : saved ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
}

// Saves the report in |folder| (ending in a separator) under the run's own
// name, |path| getting the file's path; |elsewhere| where Windows would put
// it elsewhere than there. A path of MAX_PATH units or more is no place a
// player's programs can open, and is not tried.
DWORD SaveReportIn(const wchar_t* folder, const wchar_t* name, const char* bytes, DWORD size, wchar_t* path,
                   DWORD path_size, bool* elsewhere, HANDLE* kept) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const DWORD limit = path_size < MAX_PATH ? path_size : MAX_PATH;
  DWORD error = ERROR_FILENAME_EXCED_RANGE;
  *elsewhere = false;
  // Two runs in one second each take a name of their own.
  for (unsigned number = 1; number <= kReportNameTries; ++number) {
    char suffix[64];
    wchar_t wide_suffix[64];
    ReportFileSuffix(suffix, sizeof suffix, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                     number);
    Widen(suffix, wide_suffix, 64);
    if (wcslen(folder) + wcslen(name) + wcslen(wide_suffix) >= limit)
      return ERROR_FILENAME_EXCED_RANGE;
    wcscpy(path, folder);
    wcscat(path, name);
    wcscat(path, wide_suffix);
    error = SaveReportAs(path, bytes, size, elsewhere, kept);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
  }
  return error;
}

// The window: a dialog of its own class, made from a template in memory, so
// that the dialog manager gives it what any Windows dialog has: Tab and
// Shift+Tab between the controls, Enter on the default button (or on the
// button that has the focus), Escape, and Alt+C. Its sizes are in dialog
// units, which follow the message font and the screen's DPI.
constexpr int kLabelId = kReportTextId - 1;
constexpr int kTextId = kReportTextId;
constexpr int kStatusId = kReportStatusId;
constexpr int kCopyId = kReportStatusId + 1;
constexpr int kStatusNameId = kReportStatusId + 2;
// The text's own menu: its items.
constexpr UINT kMenuCopy = 1;
constexpr UINT kMenuSelectAll = 2;
// Room around and between the controls, the buttons' size, the text's least
// height and the window's preferred size, in dialog units.
constexpr int kMarginUnits = 7;
constexpr int kGapUnits = 4;
constexpr int kButtonWidthUnits = 50;
constexpr int kButtonHeightUnits = 14;
constexpr int kLeastTextUnits = 24;
constexpr int kWindowWidthUnits = 420;
constexpr int kWindowHeightUnits = 290;
// Room left between the window and the work area's edges, in pixels.
constexpr int kScreenMargin = 16;
// Another program (a clipboard manager, a remote desktop) may hold the
// clipboard open a moment: it is asked again, every 50 ms for 2 s, while
// the window goes on answering.
constexpr UINT_PTR kClipboardTimer = 1;
constexpr unsigned kClipboardTries = 40;
constexpr UINT kClipboardPauseMs = 50;
// The awareness of the system's DPI of Windows 10's call
// (DPI_AWARENESS_CONTEXT_SYSTEM_AWARE) and of Windows 8.1's.
constexpr int kSystemDpiAware = 1;
HANDLE const kSystemDpiAwareContext = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
// UI Automation's notification (Windows 10 1709): an action done, only the
// latest of its kind read.
constexpr int kNotificationActionCompleted = 2;
constexpr int kNotificationImportantMostRecent = 1;

wchar_t label_text[256];
wchar_t status_name[64];
wchar_t copying_text[256];
wchar_t copying_again_text[256];
wchar_t widest_status[1024];
// The copy asked for: its number, its memory while the clipboard is asked
// again for it, how often it was asked, Windows' error of the last refusal.
struct Copy {
  unsigned number = 0;
  HGLOBAL memory = nullptr;
  unsigned tries = 0;
  DWORD error = ERROR_SUCCESS;
} copy;
WNDPROC edit_proc = nullptr;

HMODULE LoadFromSystemFolder(const wchar_t* dll) {
  // Only where Windows can be told to look in its own folder alone: never
  // a DLL of that name lying beside the program.
  return LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The status line's new text told to screen readers. The line is a
// read-only text named "Copy status" (by the label before it, not shown),
// so its text is its value: a change of value, which a reader speaks where
// the player is on the line; and UI Automation's notification, which
// readers speak wherever the player is (Windows 10 1709 and later). Not as
// a change of its name, which is the label's; not as a live region, whose
// name a reader would speak in place of the text.
void Announce(HWND status, const wchar_t* text) {
  NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, status, OBJID_CLIENT, CHILDID_SELF);
  using HostProviderCall = HRESULT(WINAPI*)(HWND, IUnknown**);
  using NotifyCall = HRESULT(WINAPI*)(IUnknown*, int, int, BSTR, BSTR);
  using AllocateCall = BSTR(WINAPI*)(const OLECHAR*);
  using FreeCall = void(WINAPI*)(BSTR);
  HMODULE automation = LoadFromSystemFolder(L"uiautomationcore.dll");
  HMODULE strings = automation ? LoadFromSystemFolder(L"oleaut32.dll") : nullptr;
  auto host = LookUpIn<HostProviderCall>("uiautomationcore.dll", "UiaHostProviderFromHwnd");
  auto notify = LookUpIn<NotifyCall>("uiautomationcore.dll", "UiaRaiseNotificationEvent");
  auto allocate = LookUpIn<AllocateCall>("oleaut32.dll", "SysAllocString");
  auto free_string = LookUpIn<FreeCall>("oleaut32.dll", "SysFreeString");
  IUnknown* provider = nullptr;
  if (host && notify && allocate && free_string && SUCCEEDED(host(status, &provider)) && provider) {
    BSTR said = allocate(text);
    BSTR activity = allocate(L"LauncherReportCopy");
    if (said && activity)
      notify(provider, kNotificationActionCompleted, kNotificationImportantMostRecent, said, activity);
    free_string(said);
    free_string(activity);
    provider->Release();
  }
  if (strings)
    FreeLibrary(strings);
  if (automation)
    FreeLibrary(automation);
}

void LayOut(HWND dialog);

// The status line's text: its room follows it (a line when empty, as many
// as it wraps to), and screen readers are told.
void SetStatus(HWND dialog, const wchar_t* text) {
  SetDlgItemTextW(dialog, kStatusId, text);
  LayOut(dialog);
  Announce(GetDlgItem(dialog, kStatusId), text);
}

// The copy's outcome on the status line: its time, its number, and for one
// not made how often the clipboard was asked and Windows' error and words.
void TellCopy(HWND dialog, bool copied) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char told[1024];
  wchar_t wide[1024];
  CopyStatus(told, sizeof told, copied, copy.number, now.wHour, now.wMinute, now.wSecond, copy.tries, copy.error,
             copied ? "" : WindowsSaid(copy.error));
  Widen(told, wide, 1024);
  SetStatus(dialog, wide);
}

// The end of a copy: the memory given back unless the clipboard took it,
// and its outcome told.
void EndCopy(HWND dialog, bool copied) {
  KillTimer(dialog, kClipboardTimer);
  if (copy.memory)
    GlobalFree(copy.memory);
  copy.memory = nullptr;
  TellCopy(dialog, copied);
}

// One try of the copy asked for: the whole report on the clipboard, as plain
// text. Ends the copy unless the clipboard is held and may be asked again.
void TryCopy(HWND dialog) {
  ++copy.tries;
  if (!OpenClipboard(dialog)) {
    copy.error = GetLastError();
    if (copy.tries >= kClipboardTries)
      EndCopy(dialog, false);
    return;
  }
  // The clipboard owns the memory once it took it.
  bool copied = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, copy.memory);
  if (copied)
    copy.memory = nullptr;
  else
    copy.error = GetLastError();
  CloseClipboard();
  EndCopy(dialog, copied);
}

// The whole report on the clipboard, whatever is selected and however the
// copy was asked for; the line under the text says whether it is there.
void CopyReport(HWND dialog) {
  if (copy.memory) {
    // A copy still waiting for the clipboard: asked again, from its start,
    // and said again, so that the press is heard.
    copy.tries = 0;
    SetStatus(dialog, copying_again_text);
    return;
  }
  ++copy.number;
  copy.tries = 0;
  copy.error = ERROR_SUCCESS;
  size_t bytes = (wcslen(shown_report) + 1) * sizeof(wchar_t);
  copy.memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  void* at = copy.memory ? GlobalLock(copy.memory) : nullptr;
  if (!at) {
    // No memory for it: not copied, and the clipboard never asked.
    copy.error = GetLastError();
    EndCopy(dialog, false);
    return;
  }
  memcpy(at, shown_report, bytes);
  GlobalUnlock(copy.memory);
  TryCopy(dialog);
  if (copy.memory) {
    SetStatus(dialog, copying_text);
    SetTimer(dialog, kClipboardTimer, kClipboardPauseMs, nullptr);
  }
}

// The text's and the status line's own: a copy of any kind, and their menu,
// copy the whole report.
LRESULT CALLBACK EditProc(HWND edit, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPY) {
    CopyReport(GetParent(edit));
    return 0;
  }
  if (message == WM_CONTEXTMENU) {
    POINT at = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
    if (lparam == -1) {
      // From the keyboard: at the control's corner.
      RECT place;
      GetWindowRect(edit, &place);
      at = POINT{place.left + 8, place.top + 8};
    }
    wchar_t copy_item[64], select_item[64];
    Widen(kReportMenuCopy, copy_item, 64);
    Widen(kReportMenuSelectAll, select_item, 64);
    HMENU menu = CreatePopupMenu();
    if (!menu)
      return 0;
    AppendMenuW(menu, MF_STRING, kMenuCopy, copy_item);
    AppendMenuW(menu, MF_STRING, kMenuSelectAll, select_item);
    UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, edit, nullptr));
    DestroyMenu(menu);
    if (chosen == kMenuCopy)
      CopyReport(GetParent(edit));
    else if (chosen == kMenuSelectAll)
      SendMessageW(edit, EM_SETSEL, 0, -1);
    return 0;
  }
  return CallWindowProcW(edit_proc, edit, message, wparam, lparam);
}

// The height in pixels that |text| takes in |dialog|'s font, wrapped at
// |width| pixels.
int TextHeight(HWND dialog, const wchar_t* text, int width) {
  HDC dc = GetDC(dialog);
  HGDIOBJ font = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
  RECT box = {0, 0, width > 1 ? width : 1, 0};
  int height = DrawTextW(dc, text, -1, &box, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, font);
  ReleaseDC(dialog, dc);
  return height;
}

RECT Units(HWND dialog, int left, int top, int right, int bottom) {
  RECT box = {left, top, right, bottom};
  MapDialogRect(dialog, &box);
  return box;
}

// The client area's least height at |width| pixels: the label and the
// status wrapped at that width, a few lines of the text, the buttons.
int LeastClientHeight(HWND dialog, int width) {
  RECT units = Units(dialog, kMarginUnits, kGapUnits, kLeastTextUnits, kButtonHeightUnits);
  int inner = width - 2 * units.left;
  return 2 * units.left + 3 * units.top + TextHeight(dialog, label_text, inner) +
         TextHeight(dialog, widest_status, inner) + units.right + units.bottom;
}

// The height the status line's text takes at |width| pixels: the lines
// the read-only text wraps it to within its margins, one where it is empty.
int StatusHeight(HWND dialog, int width) {
  static wchar_t text[1024];
  HWND status = GetDlgItem(dialog, kStatusId);
  const DWORD margins = static_cast<DWORD>(SendMessageW(status, EM_GETMARGINS, 0, 0));
  if (!GetWindowTextW(status, text, 1024))
    wcscpy(text, L" ");
  return TextHeight(dialog, text, width - LOWORD(margins) - HIWORD(margins));
}

void LayOut(HWND dialog) {
  RECT inside;
  GetClientRect(dialog, &inside);
  RECT units = Units(dialog, kMarginUnits, kGapUnits, kButtonWidthUnits, kButtonHeightUnits);
  const int margin = units.left, gap = units.top, button_width = units.right, button_height = units.bottom;
  const int inner = inside.right - 2 * margin;
  const int label_height = TextHeight(dialog, label_text, inner);
  const int status_height = StatusHeight(dialog, inner);
  const int buttons_top = inside.bottom - margin - button_height;
  const int status_top = buttons_top - gap - status_height;
  const int text_top = margin + label_height + gap;
  HWND label = GetDlgItem(dialog, kLabelId);
  MoveWindow(label, margin, margin, inner, label_height, TRUE);
  // A label repaints only what a resize uncovers: wrapped anew, it is
  // drawn whole.
  InvalidateRect(label, nullptr, TRUE);
  const int text_height = status_top - gap - text_top;
  MoveWindow(GetDlgItem(dialog, kTextId), margin, text_top, inner, text_height > 0 ? text_height : 0, TRUE);
  MoveWindow(GetDlgItem(dialog, kStatusId), margin, status_top, inner, status_height, TRUE);
  MoveWindow(GetDlgItem(dialog, kCopyId), inside.right - margin - 2 * button_width - gap, buttons_top, button_width,
             button_height, TRUE);
  MoveWindow(GetDlgItem(dialog, IDOK), inside.right - margin - button_width, buttons_top, button_width,
             button_height, TRUE);
}

// The size of |dialog| whose client area is |width| by |height| pixels.
SIZE WindowSize(HWND dialog, int width, int height) {
  RECT frame = {0, 0, width, height};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE)));
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

// The window's least size: both buttons and a few lines of text in view.
SIZE LeastWindowSize(HWND dialog) {
  RECT units = Units(dialog, kMarginUnits, kGapUnits, kButtonWidthUnits, 0);
  const int width = 2 * units.left + 3 * units.right + units.top;
  return WindowSize(dialog, width, LeastClientHeight(dialog, width));
}

HWND AddControl(HWND dialog, const wchar_t* type, const wchar_t* text, DWORD style, int id) {
  HWND control = CreateWindowExW(0, type, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, dialog,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  SendMessageW(control, WM_SETFONT, SendMessageW(dialog, WM_GETFONT, 0, 0), FALSE);
  return control;
}

// The controls in the order the keyboard and screen readers meet them:
// the label that names the text, the text, the line that says what a copy
// did (read-only, reached by Tab as the text is, and named by a label of
// its own), Copy, OK. Both texts
// copy the whole report however a copy is asked of them. Then the window at
// its preferred size within the work area, in its middle.
void MakeControls(HWND dialog) {
  wchar_t copy_button[32], close_button[32];
  Widen(kReportCopyButton, copy_button, 32);
  Widen(kReportCloseButton, close_button, 32);
  AddControl(dialog, L"STATIC", label_text, SS_LEFT | SS_NOPREFIX, kLabelId);
  HWND text = AddControl(dialog, L"EDIT", shown_report,
                         WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kTextId);
  // The status line's name for screen readers: a label right before it,
  // not shown (the name's rule for a text), so that its text is its value.
  HWND name = AddControl(dialog, L"STATIC", status_name, SS_LEFT | SS_NOPREFIX, kStatusNameId);
  ShowWindow(name, SW_HIDE);
  HWND status = AddControl(dialog, L"EDIT", L"", WS_TABSTOP | ES_MULTILINE | ES_READONLY, kStatusId);
  AddControl(dialog, L"BUTTON", copy_button, WS_TABSTOP | BS_PUSHBUTTON, kCopyId);
  AddControl(dialog, L"BUTTON", close_button, WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);
  edit_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(text, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditProc)));
  SetWindowLongPtrW(status, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditProc));

  RECT area = {0, 0, 1024, 768};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT preferred = Units(dialog, 0, 0, kWindowWidthUnits, kWindowHeightUnits);
  SIZE size = WindowSize(dialog, preferred.right, preferred.bottom);
  int width = size.cx;
  int height = size.cy;
  const int room_width = area.right - area.left - 2 * kScreenMargin;
  const int room_height = area.bottom - area.top - 2 * kScreenMargin;
  width = width < room_width ? width : room_width;
  height = height < room_height ? height : room_height;
  SetWindowPos(dialog, nullptr, area.left + (area.right - area.left - width) / 2,
               area.top + (area.bottom - area.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  LayOut(dialog);
  SetFocus(text);
}

INT_PTR CALLBACK ReportDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      MakeControls(dialog);
      // The focus is set: the text's top in view, nothing selected.
      return FALSE;
    case WM_SIZE:
      LayOut(dialog);
      return TRUE;
    case WM_GETMINMAXINFO: {
      if (!GetDlgItem(dialog, IDOK))
        return FALSE;
      SIZE least = LeastWindowSize(dialog);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = POINT{least.cx, least.cy};
      return TRUE;
    }
    case WM_TIMER:
      if (wparam == kClipboardTimer && copy.memory)
        TryCopy(dialog);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == kCopyId)
        CopyReport(dialog);
      else if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)
        DestroyWindow(dialog);
      return TRUE;
    case WM_DESTROY:
      PostQuitMessage(0);
      return TRUE;
    default:
      return FALSE;
  }
}

// Windows' font for messages, as the template names a font: its face and
// its size in points. Where Windows does not say, the dialogs' own.
void MessageFont(wchar_t* face, size_t size, WORD* points) {
  NONCLIENTMETRICSW metrics = {};
  // Windows before Vista refuses the size that counts the later field.
  metrics.cbSize = kNonClientMetricsXpSize;
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen)
    ReleaseDC(nullptr, screen);
  if (dpi > 0 && SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0) &&
      metrics.lfMessageFont.lfFaceName[0]) {
    const LONG height = metrics.lfMessageFont.lfHeight < 0 ? -metrics.lfMessageFont.lfHeight
                                                           : metrics.lfMessageFont.lfHeight;
    *points = static_cast<WORD>(MulDiv(height, 72, dpi));
    wcsncpy(face, metrics.lfMessageFont.lfFaceName, size - 1);
    face[size - 1] = L'\0';
  }
  if (*points == 0) {
    *points = 8;
    wcsncpy(face, L"MS Shell Dlg", size);
  }
}

// Whether what this process shows can be seen: not in a service's or a
// scheduled task's window station, where a window would wait for a player
// who is not there.
bool WindowsAreSeen() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed))
    return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The dialog's template: a window of its own class and title, in the
// message font, with no controls (they are made with the window).
const DLGTEMPLATE* ReportTemplate(const wchar_t* class_name, const wchar_t* title) {
  alignas(4) static WORD words[256];
  wchar_t face[LF_FACESIZE] = L"";
  WORD points = 0;
  MessageFont(face, LF_FACESIZE, &points);
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | DS_SETFONT;
  const DWORD extended = WS_EX_APPWINDOW;
  WORD* at = words;
  *at++ = LOWORD(style);
  *at++ = HIWORD(style);
  *at++ = LOWORD(extended);
  *at++ = HIWORD(extended);
  *at++ = 0;  // controls
  *at++ = 0;  // place and size: set once the font is known
  *at++ = 0;
  *at++ = kWindowWidthUnits;
  *at++ = kWindowHeightUnits;
  *at++ = 0;  // no menu
  const wchar_t* texts[] = {class_name, title, nullptr, face};
  for (const wchar_t* text : texts) {
    if (!text) {
      *at++ = points;
      continue;
    }
    size_t length = wcslen(text) + 1;
    memcpy(at, text, length * sizeof(wchar_t));
    at += length;
  }
  return reinterpret_cast<const DLGTEMPLATE*>(words);
}

// A path or folder of Windows' (UTF-16) as the report's UTF-8, or "".
const char* AsUtf8(const wchar_t* wide) {
  static char utf8[kUtf8PathSize];
  if (!ToUtf8(wide, utf8, sizeof utf8))
    utf8[0] = '\0';
  return utf8;
}

}  // namespace

void BeginReport() {
  static wchar_t text[kPathSize];
  DWORD length = GetModuleFileNameW(nullptr, text, kPathSize);
  ReportProgramLine(report, length > 0 && length < kPathSize ? AsUtf8(text) : "");
  ReportVersion();
  ReportCarried(kPayload1Name, kPayload1Suffix);
  ReportCarried(kPayload2Name, kPayload2Suffix);
  SYSTEMTIME now;
  GetLocalTime(&now);
  ReportTimeLine(report, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  ReportWindows();
  length = GetCurrentDirectoryW(kPathSize, text);
  ReportLine(report, kFactCurrentFolder, length > 0 && length < kPathSize ? AsUtf8(text) : "");
}

void ReportTrace(const char* text) {
  static char utf8[kUtf8PathSize + 512];
  if (Utf8FromTraced(text, utf8, sizeof utf8))
    ReportLine(report, utf8, "");
}

void ReportFactLine(const char* label, const char* value) { ReportLine(report, label, value); }

int WrittenElsewhere(const char* path, char* where, size_t size) {
  static wchar_t wide[kPathSize];
  static wchar_t full[2 * kPathSize];
  static char written[2 * kUtf8PathSize];
  DWORD length = ToWide(path, wide, kPathSize) ? GetFullPathNameW(wide, 2 * kPathSize, full, nullptr) : 0;
  if (length == 0 || length >= 2 * kPathSize)
    return 0;
  HANDLE file = CreateFileW(full, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  bool elsewhere = PutElsewhere(file, full, written, sizeof written);
  CloseHandle(file);
  if (elsewhere)
    PlainPath(written, where, size);
  return elsewhere;
}

int FolderIsMissing(const char* path) {
  static wchar_t wide[kPathSize];
  // A path the plain file calls cannot take is not looked at: its trace
  // says it is too long.
  if (!ToWide(path, wide, kPathSize) || wcslen(wide) >= MAX_PATH - 1 ||
      GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES)
    return 0;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void ReportRefusal(DWORD error, const char* path) {
  static wchar_t wide[kPathSize];
  const char* said = WindowsSaid(error);
  DWORD attributes = ToWide(path, wide, kPathSize) ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
  ::ReportRefusal(report, error, said, path,
                  attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY));
}

void ReportStart(BOOL started, uintptr_t result, DWORD error, const char* interpreter) {
  ::ReportStart(report, started != FALSE, result, error, started ? "" : WindowsSaid(error), interpreter);
}

namespace {

// The report's file as saved before the start call, kept open to be
// written again whole with the rest of the run: its path, or "" where it
// was not saved then.
HANDLE early_file = INVALID_HANDLE_VALUE;
wchar_t early_path[MAX_PATH] = L"";

// The report's bytes in its file: UTF-8 with a byte-order mark, its lines
// so far, then |note| on a line of its own where it is not null.
DWORD ReportBytes(char* bytes, const char* note) {
  memcpy(bytes, "\xEF\xBB\xBF", 3);
  memcpy(bytes + 3, report_text, report.length);
  DWORD count = static_cast<DWORD>(3 + report.length);
  if (note) {
    memcpy(bytes + count, note, strlen(note));
    count += static_cast<DWORD>(strlen(note));
    memcpy(bytes + count, "\r\n", 2);
    count += 2;
  }
  return count;
}
char file_bytes[3 + sizeof report_text + sizeof kFactStartUnderWay + 2];

// Saves |count| bytes of |bytes| as SaveReport does, keeping the file open
// in |kept| where that is given.
DWORD SaveReportBytes(const char* bytes, DWORD byte_count, wchar_t* path, DWORD size, HANDLE* kept) {
  // The program's folder and its name without its extension; a fixed name
  // where the path is too long to be known.
  static wchar_t program[kPathSize];
  static wchar_t folder[kPathSize];
  wchar_t name[kPathSize / 4];
  DWORD length = GetModuleFileNameW(nullptr, program, kPathSize);
  bool known = length > 0 && length < kPathSize;
  Widen(kReportFallbackName, name, kPathSize / 4);
  folder[0] = L'\0';
  if (known) {
    wchar_t* file_name = program;
    for (wchar_t* c = program; *c; ++c) {
      if (*c == L'\\' || *c == L'/')
        file_name = c + 1;
    }
    if (wchar_t* dot = wcsrchr(file_name, L'.'))
      *dot = L'\0';
    if (wcslen(file_name) < kPathSize / 4)
      wcscpy(name, file_name);
    *file_name = L'\0';
    wcscpy(folder, program);
  }
  // Beside the program, where Windows writes it there (the file's own path,
  // as Windows tells it, says); else on the player's desktop; else in their
  // temporary folder.
  DWORD error = ERROR_FILENAME_EXCED_RANGE;
  bool elsewhere = false;
  if (folder[0]) {
    error = SaveReportIn(folder, name, bytes, byte_count, path, size, &elsewhere, kept);
    if (error == ERROR_SUCCESS)
      return error;
  }
  if (SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK) {
    if (wcslen(folder) + 1 < kPathSize && folder[0] && folder[wcslen(folder) - 1] != L'\\')
      wcscat(folder, L"\\");
    error = SaveReportIn(folder, name, bytes, byte_count, path, size, &elsewhere, kept);
    if (error == ERROR_SUCCESS)
      return error;
  }
  DWORD temp_length = GetTempPathW(kPathSize, folder);
  if (temp_length == 0 || temp_length >= kPathSize)
    return error;
  return SaveReportIn(folder, name, bytes, byte_count, path, size, &elsewhere, kept);
}

// Writes the whole report over the file saved before the start; returns 0,
// or Windows' error, and then the file is removed: a report in it would be
// part old, part new.
DWORD SaveReportAgain(const char* bytes, DWORD byte_count) {
  DWORD written = 0;
  bool saved = SetFilePointer(early_file, 0, nullptr, FILE_BEGIN) == 0 &&
               WriteFile(early_file, bytes, byte_count, &written, nullptr) && written == byte_count &&
               SetEndOfFile(early_file);
  DWORD error = saved ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(early_file) && saved) {
    saved = false;
    error = GetLastError();
  }
  early_file = INVALID_HANDLE_VALUE;
  if (saved)
    return ERROR_SUCCESS;
  DeleteFileW(early_path);
  return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
}

}  // namespace

void BeAwareOfTheSystemsDpi() {
  using ContextCall = BOOL(WINAPI*)(HANDLE);
  using AwarenessCall = HRESULT(WINAPI*)(int);
  using AwareCall = BOOL(WINAPI*)();
  if (auto set_context = LookUpIn<ContextCall>("user32.dll", "SetProcessDpiAwarenessContext")) {
    if (set_context(kSystemDpiAwareContext))
      return;
  }
  if (HMODULE shcore = LoadFromSystemFolder(L"shcore.dll")) {
    auto set_awareness = LookUpIn<AwarenessCall>("shcore.dll", "SetProcessDpiAwareness");
    bool aware = set_awareness && SUCCEEDED(set_awareness(kSystemDpiAware));
    FreeLibrary(shcore);
    if (aware)
      return;
  }
  if (auto set_aware = LookUpIn<AwareCall>("user32.dll", "SetProcessDPIAware"))
    set_aware();
}

DWORD SaveReport(wchar_t* path, DWORD size) {
  return SaveReportBytes(file_bytes, ReportBytes(file_bytes, nullptr), path, size, nullptr);
}

void SaveReportBeforeStart() {
  // Once a run: the file kept is written again at the end.
  if (early_file != INVALID_HANDLE_VALUE)
    return;
  if (SaveReportBytes(file_bytes, ReportBytes(file_bytes, kFactStartUnderWay), early_path, MAX_PATH,
                      &early_file) != ERROR_SUCCESS) {
    early_file = INVALID_HANDLE_VALUE;
    early_path[0] = L'\0';
  }
}

const wchar_t* FinishReport() {
  wchar_t path[MAX_PATH];
  ReportCloseLines(report);
  DWORD error = ERROR_WRITE_FAULT;
  if (early_file != INVALID_HANDLE_VALUE) {
    error = SaveReportAgain(file_bytes, ReportBytes(file_bytes, nullptr));
    wcscpy(path, early_path);
  }
  // Not saved before the start, or not written again whole: saved anew.
  if (error != ERROR_SUCCESS)
    error = SaveReport(path, MAX_PATH);
  ReportEnd(report, error == ERROR_SUCCESS ? AsUtf8(path) : nullptr, error,
            error == ERROR_SUCCESS ? "" : WindowsSaid(error));
  if (!MultiByteToWideChar(CP_UTF8, 0, report_text, -1, shown_report,
                           static_cast<int>(sizeof shown_report / sizeof shown_report[0])))
    shown_report[0] = L'\0';
  return shown_report;
}

void ShowReport(const wchar_t* text) {
  // Nobody would see the window, nor close it: the report is saved, and
  // the run ends.
  if (!WindowsAreSeen())
    return;
  if (text != shown_report)
    wcsncpy(shown_report, text, sizeof shown_report / sizeof shown_report[0] - 1);
  Widen(kReportCopy, label_text, 256);
  Widen(kReportStatusName, status_name, 64);
  Widen(kReportCopying, copying_text, 256);
  Widen(kReportCopyingAgain, copying_again_text, 256);
  // The room the window keeps at its least for the status line: a copy's
  // failure with one of Windows' longer texts.
  char widest[1024];
  CopyStatus(widest, sizeof widest, false, 999, 23, 59, 59, kClipboardTries, ERROR_NOT_ENOUGH_MEMORY,
             WindowsSaid(ERROR_NOT_ENOUGH_MEMORY));
  Widen(widest, widest_status, 1024);
  wchar_t class_name[64];
  wchar_t title[64];
  Widen(kReportWindowClass, class_name, 64);
  Widen(kReportTitle, title, 64);
  // A dialog class of the report's own, by which the player's tools and the
  // tests know the window.
  WNDCLASSW kind = {};
  kind.lpfnWndProc = DefDlgProcW;
  kind.cbWndExtra = DLGWINDOWEXTRA;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  kind.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  kind.lpszClassName = class_name;
  if (!RegisterClassW(&kind))
    return;
  HWND dialog = CreateDialogIndirectParamW(kind.hInstance, ReportTemplate(class_name, title), nullptr,
                                           ReportDialogProc, 0);
  if (!dialog)
    return;
  // Not above other windows: the player pastes the report into their mail
  // beside it. Brought forward where Windows lets a program do so; where it
  // does not, its taskbar button flashes until the player clicks it.
  ShowWindow(dialog, SW_SHOWNORMAL);
  if (!SetForegroundWindow(dialog) || GetForegroundWindow() != dialog) {
    FLASHWINFO flash = {sizeof flash, dialog, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Ctrl+C and Ctrl+Insert copy the whole report wherever the focus is,
    // not only what is selected.
    if (message.message == WM_KEYDOWN && (message.wParam == 'C' || message.wParam == VK_INSERT) &&
        GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_SHIFT) >= 0) {
      CopyReport(dialog);
      continue;
    }
    // Enter on a button that has the focus presses it, however the focus
    // got there: the dialog manager presses the default button instead
    // where a click (or a press dragged off it) put the focus there.
    HWND focus = GetFocus();
    if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN && focus && GetParent(focus) == dialog &&
        (SendMessageW(focus, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), BN_CLICKED), reinterpret_cast<LPARAM>(focus));
      continue;
    }
    if (!IsDialogMessageW(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}
