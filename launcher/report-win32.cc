// The diagnostic build's report: its lines, its file and its window. Built
// into the diagnostic build alone; platform-win32.cc hands it what the run
// traces and reports.
#include "report-win32.h"

#include "literals.h"

#include <shlobj.h>
#include <stddef.h>
#include <string.h>
#include <wchar.h>

namespace {

// The token's answer to whether the process's writes are virtualized
// (TokenVirtualizationEnabled, Windows Vista and later).
constexpr TOKEN_INFORMATION_CLASS kTokenVirtualizationEnabled = static_cast<TOKEN_INFORMATION_CLASS>(24);
// NONCLIENTMETRICSW as Windows XP knows it, without Vista's last field.
#if WINVER >= 0x0600
constexpr UINT kNonClientMetricsXpSize = offsetof(NONCLIENTMETRICSW, iPaddedBorderWidth);
#else
constexpr UINT kNonClientMetricsXpSize = sizeof(NONCLIENTMETRICSW);
#endif
// Names a report file may take in one second, runs at once included.
constexpr unsigned kReportNameTries = 99;

// The report: every traced text and every fact of the run, one a line, kept
// here, cut short with a last line of its own when a run says more than it
// holds. The note that ends it (where it was saved, how to copy it) has
// room of its own.
constexpr size_t kReportUnits = 32 * 1024;
constexpr size_t kReportNoteUnits = 2 * kPathSize;
wchar_t report_text[kReportUnits + kReportNoteUnits];
size_t report_length = 0;
bool report_cut_short = false;

void ReportWide(const wchar_t* text, size_t limit = kReportUnits) {
  size_t length = wcslen(text);
  if (report_cut_short || report_length + length >= limit) {
    report_cut_short = true;
    return;
  }
  memcpy(report_text + report_length, text, length * sizeof(wchar_t));
  report_length += length;
  report_text[report_length] = L'\0';
}

// A text of the launcher's: UTF-8, or a start-failure message in the
// system's Windows-1252, as the traces carry them.
void ReportText(const char* text, size_t limit = kReportUnits) {
  static wchar_t wide[kPathSize];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, kPathSize) != 0 ||
      MultiByteToWideChar(1252, 0, text, -1, wide, kPathSize) != 0)
    ReportWide(wide, limit);
}

// |number| in decimal, at least |width| digits, at |at|; returns the end,
// where a NUL is written.
wchar_t* PutNumber(wchar_t* at, unsigned long number, int width) {
  wchar_t digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0 || count < width);
  while (count > 0)
    *at++ = digits[--count];
  *at = L'\0';
  return at;
}

void ReportNumber(unsigned long number, size_t limit = kReportUnits, int width = 1) {
  wchar_t digits[12];
  PutNumber(digits, number, width);
  ReportWide(digits, limit);
}

void ReportTwoDigits(unsigned number) { ReportNumber(number, kReportUnits, 2); }

void ReportLineEnd(size_t limit = kReportUnits) {
  // Kept in room of its own, so that the cut-short line always fits.
  ReportWide(L"\r\n", limit);
}

// Windows' text for |error|, its %1 filled with |insert| (UTF-8) where it
// has one, its other inserts left out, its line ends dropped; an empty text
// where Windows has none. Asked for without inserts, so that no %1 shows.
void ReportWindowsText(DWORD error, const char* insert, size_t limit = kReportUnits) {
  wchar_t said[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, said,
                                sizeof said / sizeof said[0], nullptr);
  while (length > 0 && (said[length - 1] == L'\r' || said[length - 1] == L'\n' || said[length - 1] == L' '))
    --length;
  if (length == 0)
    return;
  said[length] = L'\0';
  ReportWide(L": ", limit);
  const wchar_t* chunk = said;
  for (wchar_t* at = said; *at;) {
    if (*at != L'%' || at[1] < L'1' || at[1] > L'9') {
      ++at;
      continue;
    }
    wchar_t* after = at + 1;
    while (*after >= L'0' && *after <= L'9')
      ++after;
    *at = L'\0';
    ReportWide(chunk, limit);
    if (after == at + 2 && at[1] == L'1' && insert)
      ReportText(insert, limit);
    chunk = at = after;
  }
  ReportWide(chunk, limit);
}

// SHA-256 (FIPS 180-4), for the packages the program carries: support
// matches them to the release report's.
struct Sha256 {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64];
  uint64_t length = 0;
};

constexpr uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

uint32_t Rotate(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

void Sha256Block(Sha256& sha, const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  memcpy(v, sha.state, sizeof v);
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = v[7] + (Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) +
                  kSha256Rounds[i] + w[i];
    uint32_t t2 = (Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i)
    sha.state[i] += v[i];
}

void Sha256Add(Sha256& sha, const unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    sha.block[sha.length++ % 64] = bytes[i];
    if (sha.length % 64 == 0)
      Sha256Block(sha, sha.block);
  }
}

// The digest of |size| bytes at |bytes| as 64 hexadecimal digits.
void Sha256Hex(const void* bytes, size_t size, wchar_t* hex) {
  Sha256 sha;
  Sha256Add(sha, static_cast<const unsigned char*>(bytes), size);
  uint64_t bits = sha.length * 8;
  const unsigned char end = 0x80;
  Sha256Add(sha, &end, 1);
  const unsigned char zero = 0;
  while (sha.length % 64 != 56)
    Sha256Add(sha, &zero, 1);
  for (int i = 7; i >= 0; --i) {
    unsigned char byte = static_cast<unsigned char>(bits >> (8 * i));
    Sha256Add(sha, &byte, 1);
  }
  for (int i = 0; i < 32; ++i) {
    unsigned byte = (sha.state[i / 4] >> (24 - 8 * (i % 4))) & 0xFF;
    hex[2 * i] = L"0123456789abcdef"[byte >> 4];
    hex[2 * i + 1] = L"0123456789abcdef"[byte & 0xF];
  }
  hex[64] = L'\0';
}

// The program's file version, as its version block gives it.
void ReportVersion() {
  ReportText(kFactVersion);
  ReportWide(L" ");
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const BYTE* block = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  DWORD size = found ? SizeofResource(nullptr, found) : 0;
  // VS_FIXEDFILEINFO follows the block's key, at a 32-bit boundary.
  const VS_FIXEDFILEINFO* fixed = nullptr;
  for (DWORD at = 0; block && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    if (reinterpret_cast<const VS_FIXEDFILEINFO*>(block + at)->dwSignature == 0xFEEF04BD) {
      fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(block + at);
      break;
    }
  }
  if (fixed) {
    const DWORD parts[] = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
    for (int i = 0; i < 4; ++i) {
      if (i)
        ReportWide(L".");
      ReportNumber(parts[i]);
    }
  } else {
    ReportText(kReportNoVersion);
  }
  ReportLineEnd();
}

// Each package the program carries: its file name, size and SHA-256.
void ReportCarried(const char* name, const char* suffix) {
  ReportText(kFactCarried);
  ReportWide(L" ");
  const char* file_name = strrchr(suffix, '\\');
  ReportText(file_name ? file_name + 1 : suffix);
  ReportWide(L", ");
  HRSRC found = FindResourceA(nullptr, name, kPayloadType);
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (bytes) {
    DWORD size = SizeofResource(nullptr, found);
    wchar_t hex[65];
    Sha256Hex(bytes, size, hex);
    ReportNumber(size);
    ReportWide(L" ");
    ReportText(kReportBytes);
    ReportWide(L" ");
    ReportWide(hex);
  } else {
    ReportText(kReportNotCarried);
  }
  ReportLineEnd();
}

// A function of a DLL the process has loaded that older Windows lack, or null.
template <typename Call>
Call LookUpIn(const char* dll, const char* name) {
  HMODULE module = GetModuleHandleA(dll);
  using AnyCall = void (*)();
  return module ? reinterpret_cast<Call>(reinterpret_cast<AnyCall>(GetProcAddress(module, name))) : nullptr;
}

// Windows' own version (GetVersionEx says 6.2 to a program without a
// manifest from Windows 8.1 on), its service pack, and whether Windows and
// this program are 64-bit.
void ReportWindows() {
  ReportText(kFactWindows);
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  auto get_version = LookUpIn<RtlGetVersionCall>("ntdll.dll", "RtlGetVersion");
  if (get_version && get_version(&version) == 0) {
    ReportWide(L" ");
    ReportNumber(version.dwMajorVersion);
    ReportWide(L".");
    ReportNumber(version.dwMinorVersion);
    ReportWide(L" ");
    ReportText(kReportBuild);
    ReportWide(L" ");
    ReportNumber(version.dwBuildNumber);
    if (version.szCSDVersion[0]) {
      ReportText(kReportServicePack);
      ReportWide(L" ");
      version.szCSDVersion[sizeof version.szCSDVersion / sizeof version.szCSDVersion[0] - 1] = L'\0';
      ReportWide(version.szCSDVersion);
    }
  }
  ReportWide(L", ");
#ifdef _WIN64
  ReportText(kReportWindows64);
  ReportWide(L", ");
  ReportText(kReportProgram64);
#else
  // Windows XP before SP2 has no IsWow64Process, and no 64-bit sibling.
  using IsWow64ProcessCall = BOOL(WINAPI*)(HANDLE, BOOL*);
  auto is_wow64_process = LookUpIn<IsWow64ProcessCall>("kernel32.dll", "IsWow64Process");
  BOOL wow64 = FALSE;
  if (!is_wow64_process || !is_wow64_process(GetCurrentProcess(), &wow64))
    wow64 = FALSE;
  ReportText(wow64 ? kReportWindows64 : kReportWindows32);
  ReportWide(L", ");
  ReportText(kReportProgram32);
#endif
  ReportLineEnd();
}

// Writes |size| bytes of the report to a new file |path|; returns 0, or
// Windows' error. A file not written whole is not left behind, and a file
// already there is never replaced: it is another run's.
DWORD SaveReportAs(const wchar_t* path, const char* bytes, DWORD size) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD written = 0;
  bool saved = WriteFile(file, bytes, size, &written, nullptr) && written == size;
  DWORD error = saved ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && saved) {
    saved = false;
    error = GetLastError();
  }
  if (saved)
    return ERROR_SUCCESS;
  DeleteFileW(path);
  // A short write may leave no error of its own.
  return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
}

// A UTF-8 literal of the report's, as Windows' wide text.
void Widen(const char* text, wchar_t* wide, int size) {
  if (!MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, size))
    wide[0] = L'\0';
}

// |text|, a blank and |number| in |line| (|size| units), the number left
// out where it does not fit.
void WithNumber(const char* text, DWORD number, wchar_t* line, size_t size) {
  Widen(text, line, static_cast<int>(size));
  size_t length = wcslen(line);
  if (length + 12 < size) {
    line[length] = L' ';
    PutNumber(line + length + 1, number, 1);
  }
}

// Saves the report in |folder| (ending in a separator) under the run's own
// name, |path| getting the file's path. A path of MAX_PATH units or more is
// no place a player's programs can open, and is not tried.
DWORD SaveReportIn(const wchar_t* folder, const wchar_t* name, const char* bytes, DWORD size, wchar_t* path,
                   DWORD path_size) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t infix[16], extension[8], stamp[32];
  Widen(kReportFileInfix, infix, 16);
  Widen(kReportFileExtension, extension, 8);
  wchar_t* at = PutNumber(stamp, now.wYear, 4);
  at = PutNumber(at, now.wMonth, 2);
  at = PutNumber(at, now.wDay, 2);
  *at++ = L'-';
  at = PutNumber(at, now.wHour, 2);
  at = PutNumber(at, now.wMinute, 2);
  PutNumber(at, now.wSecond, 2);
  const DWORD limit = path_size < MAX_PATH ? path_size : MAX_PATH;
  DWORD error = ERROR_FILENAME_EXCED_RANGE;
  // Two runs in one second each take a name of their own.
  for (unsigned number = 1; number <= kReportNameTries; ++number) {
    wchar_t count[16] = L"";
    if (number > 1) {
      count[0] = L'-';
      PutNumber(count + 1, number, 1);
    }
    if (wcslen(folder) + wcslen(name) + wcslen(infix) + wcslen(stamp) + wcslen(count) + wcslen(extension) >= limit)
      return ERROR_FILENAME_EXCED_RANGE;
    wcscpy(path, folder);
    wcscat(path, name);
    wcscat(path, infix);
    wcscat(path, stamp);
    wcscat(path, count);
    wcscat(path, extension);
    error = SaveReportAs(path, bytes, size);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
  }
  return error;
}

// Whether Windows redirects this program's writes to protected folders (as
// a 32-bit program without a manifest that asks for an execution level
// gets under User Account Control) to the player's VirtualStore, where
// nobody finds them. Windows before Vista has no such redirection, nor the
// question.
bool WritesVirtualized() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  DWORD enabled = 0;
  DWORD size = 0;
  bool virtualized = GetTokenInformation(token, kTokenVirtualizationEnabled, &enabled, sizeof enabled, &size) &&
                     enabled != 0;
  CloseHandle(token);
  return virtualized;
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
// clipboard open a moment: it is asked again for up to 2 s.
constexpr int kClipboardTries = 40;
constexpr DWORD kClipboardPauseMs = 50;

const wchar_t* shown_text = nullptr;
wchar_t label_text[256];
wchar_t copied_text[256];
wchar_t not_copied_text[256];

// The whole report on the clipboard, as plain text, whatever is selected;
// the line under the text says whether it is there.
void CopyReport(HWND dialog) {
  size_t bytes = (wcslen(shown_text) + 1) * sizeof(wchar_t);
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, bytes);
  DWORD error = copy ? ERROR_SUCCESS : GetLastError();
  void* at = copy ? GlobalLock(copy) : nullptr;
  if (at) {
    memcpy(at, shown_text, bytes);
    GlobalUnlock(copy);
  } else if (copy) {
    error = GetLastError();
  }
  bool opened = false;
  for (int i = 0; at && i < kClipboardTries; ++i) {
    opened = OpenClipboard(dialog);
    if (opened)
      break;
    error = GetLastError();
    Sleep(kClipboardPauseMs);
  }
  bool copied = false;
  if (opened) {
    // The clipboard owns the memory once it took it.
    copied = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, copy);
    if (copied)
      copy = nullptr;
    else
      error = GetLastError();
    CloseClipboard();
  }
  if (copy)
    GlobalFree(copy);
  if (copied) {
    SetDlgItemTextW(dialog, kStatusId, copied_text);
    return;
  }
  wchar_t line[320];
  WithNumber(kReportNotCopied, error, line, 320);
  SetDlgItemTextW(dialog, kStatusId, line);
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
         TextHeight(dialog, not_copied_text, inner) + units.right + units.bottom;
}

void LayOut(HWND dialog) {
  RECT inside;
  GetClientRect(dialog, &inside);
  RECT units = Units(dialog, kMarginUnits, kGapUnits, kButtonWidthUnits, kButtonHeightUnits);
  const int margin = units.left, gap = units.top, button_width = units.right, button_height = units.bottom;
  const int inner = inside.right - 2 * margin;
  const int label_height = TextHeight(dialog, label_text, inner);
  const int status_height = TextHeight(dialog, not_copied_text, inner);
  const int buttons_top = inside.bottom - margin - button_height;
  const int status_top = buttons_top - gap - status_height;
  const int text_top = margin + label_height + gap;
  MoveWindow(GetDlgItem(dialog, kLabelId), margin, margin, inner, label_height, TRUE);
  MoveWindow(GetDlgItem(dialog, kTextId), margin, text_top, inner, status_top - gap - text_top, TRUE);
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
// the label that names the text, the text, the line that says what Copy
// did, Copy, OK. Then the window at its preferred size within the work
// area, in its middle.
void MakeControls(HWND dialog) {
  wchar_t copy_button[32], close_button[32];
  Widen(kReportCopyButton, copy_button, 32);
  Widen(kReportCloseButton, close_button, 32);
  AddControl(dialog, L"STATIC", label_text, SS_LEFT | SS_NOPREFIX, kLabelId);
  HWND text = AddControl(dialog, L"EDIT", shown_text,
                         WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kTextId);
  AddControl(dialog, L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kStatusId);
  AddControl(dialog, L"BUTTON", copy_button, WS_TABSTOP | BS_PUSHBUTTON, kCopyId);
  AddControl(dialog, L"BUTTON", close_button, WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);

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

}  // namespace

void BeginReport() {
  static wchar_t text[kPathSize];
  ReportText(kFactProgram);
  DWORD length = GetModuleFileNameW(nullptr, text, kPathSize);
  if (length > 0 && length < kPathSize) {
    ReportWide(L" ");
    ReportWide(text);
  }
  ReportLineEnd();
  ReportVersion();
  ReportCarried(kPayload1Name, kPayload1Suffix);
  ReportCarried(kPayload2Name, kPayload2Suffix);
  SYSTEMTIME now;
  GetLocalTime(&now);
  ReportText(kFactTime);
  ReportWide(L" ");
  ReportNumber(now.wYear);
  ReportWide(L"-");
  ReportTwoDigits(now.wMonth);
  ReportWide(L"-");
  ReportTwoDigits(now.wDay);
  ReportWide(L" ");
  ReportTwoDigits(now.wHour);
  ReportWide(L":");
  ReportTwoDigits(now.wMinute);
  ReportWide(L":");
  ReportTwoDigits(now.wSecond);
  ReportLineEnd();
  ReportWindows();
  static wchar_t folder[kPathSize];
  length = GetCurrentDirectoryW(kPathSize, folder);
  ReportText(kFactCurrentFolder);
  if (length > 0 && length < kPathSize) {
    ReportWide(L" ");
    ReportWide(folder);
  }
  ReportLineEnd();
}

void ReportTrace(const char* text) {
  ReportText(text);
  ReportLineEnd();
}

void ReportFactLine(const char* label, const char* value) {
  ReportText(label);
  if (*value) {
    ReportWide(L" ");
    ReportText(value);
  }
  ReportLineEnd();
}

void ReportRefusal(DWORD error, const char* path) {
  ReportText(kFactRefusal);
  ReportWide(L" ");
  ReportNumber(error);
  ReportWindowsText(error, path);
  ReportLineEnd();
  static wchar_t wide[kPathSize];
  DWORD attributes = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, kPathSize)
                         ? GetFileAttributesW(wide)
                         : INVALID_FILE_ATTRIBUTES;
  ReportText(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) ? kFactPackageKept
                                                                                               : kFactNoPackage);
  ReportLineEnd();
}

void ReportStart(BOOL started, uintptr_t result, DWORD error, const char* interpreter) {
  if (started) {
    ReportText(kFactStarted);
  } else {
    ReportText(kFactStartFailed);
    ReportWide(L" ");
    ReportNumber(static_cast<unsigned long>(result));
    ReportText(kReportWindowsError);
    ReportWide(L" ");
    ReportNumber(error);
    ReportWindowsText(error, interpreter);
  }
  ReportLineEnd();
}

DWORD SaveReport(wchar_t* path, DWORD size) {
  static char bytes[3 + 3 * kReportUnits];
  memcpy(bytes, "\xEF\xBB\xBF", 3);
  int converted = report_length == 0 ? 0
                                     : WideCharToMultiByte(CP_UTF8, 0, report_text, static_cast<int>(report_length),
                                                           bytes + 3, sizeof bytes - 3, nullptr, nullptr);
  if (report_length != 0 && converted == 0)
    return GetLastError();
  const DWORD byte_count = static_cast<DWORD>(3 + converted);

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
  // Beside the program where it really lands there; else on the player's
  // desktop; else in their temporary folder.
  DWORD error = ERROR_FILENAME_EXCED_RANGE;
  if (folder[0] && !WritesVirtualized()) {
    error = SaveReportIn(folder, name, bytes, byte_count, path, size);
    if (error == ERROR_SUCCESS)
      return error;
  }
  if (SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK) {
    if (wcslen(folder) + 1 < kPathSize && folder[0] && folder[wcslen(folder) - 1] != L'\\')
      wcscat(folder, L"\\");
    error = SaveReportIn(folder, name, bytes, byte_count, path, size);
    if (error == ERROR_SUCCESS)
      return error;
  }
  DWORD temp_length = GetTempPathW(kPathSize, folder);
  if (temp_length == 0 || temp_length >= kPathSize)
    return error;
  return SaveReportIn(folder, name, bytes, byte_count, path, size);
}

const wchar_t* FinishReport() {
  const size_t with_note = kReportUnits + kReportNoteUnits;
  if (report_cut_short) {
    report_cut_short = false;
    ReportLineEnd(with_note);
    ReportText(kFactCutShort, with_note);
    ReportLineEnd(with_note);
  }
  wchar_t path[MAX_PATH];
  DWORD error = SaveReport(path, MAX_PATH);
  ReportLineEnd(with_note);
  ReportText(error == ERROR_SUCCESS ? kFactSavedIn : kFactNotSaved, with_note);
  ReportWide(L" ", with_note);
  if (error == ERROR_SUCCESS) {
    ReportWide(path, with_note);
  } else {
    ReportNumber(error, with_note);
    ReportWindowsText(error, nullptr, with_note);
  }
  return report_text;
}

void ShowReport(const wchar_t* text) {
  // Nobody would see the window, nor close it: the report is saved, and
  // the run ends.
  if (!WindowsAreSeen())
    return;
  shown_text = text;
  Widen(kReportCopy, label_text, 256);
  Widen(kReportCopied, copied_text, 256);
  WithNumber(kReportNotCopied, 0xFFFFFFFFu, not_copied_text, 256);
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
    // Ctrl+C copies the whole report wherever the focus is, not only what
    // is selected.
    if (message.message == WM_KEYDOWN && message.wParam == 'C' && GetKeyState(VK_CONTROL) < 0) {
      CopyReport(dialog);
      continue;
    }
    if (!IsDialogMessageW(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}
