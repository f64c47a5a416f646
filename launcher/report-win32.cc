// The diagnostic build's report: its lines, its file and its window. Built
// into the diagnostic build alone; platform-win32.cc hands it what the run
// traces and reports.
#include "report-win32.h"

#include "literals.h"

#include <string.h>
#include <wchar.h>

namespace {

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

void ReportNumber(unsigned long number, size_t limit = kReportUnits) {
  wchar_t digits[12];
  wchar_t* first = digits + 11;
  *first = L'\0';
  do {
    *--first = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0);
  ReportWide(first, limit);
}

void ReportTwoDigits(unsigned number) {
  if (number < 10)
    ReportWide(L"0");
  ReportNumber(number);
}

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

// Writes |size| bytes of the report to the file |path|; returns 0, or
// Windows' error. A file not written whole is not left behind.
DWORD SaveReportAs(const wchar_t* path, const char* bytes, DWORD size) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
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

// The window's controls: the report's text, and a Copy button.
constexpr int kTextId = kReportTextId;
constexpr int kCopyId = kReportTextId + 1;
// Room around and between the controls, and the buttons' size, in pixels.
constexpr int kMargin = 10;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 26;
// The window's most and least, in pixels; the screen's work area less a
// margin bounds it too.
constexpr int kWindowWidth = 760;
constexpr int kWindowHeight = 560;
constexpr int kScreenMargin = 16;

const wchar_t* shown_text = nullptr;

// The whole report on the clipboard, as plain text, whatever is selected.
void CopyReport(HWND window) {
  size_t bytes = (wcslen(shown_text) + 1) * sizeof(wchar_t);
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!copy)
    return;
  void* at = GlobalLock(copy);
  if (at)
    memcpy(at, shown_text, bytes);
  GlobalUnlock(copy);
  if (at && OpenClipboard(window)) {
    EmptyClipboard();
    // The clipboard owns the memory once it took it.
    if (SetClipboardData(CF_UNICODETEXT, copy))
      copy = nullptr;
    CloseClipboard();
  }
  if (copy)
    GlobalFree(copy);
}

void LayOut(HWND window) {
  RECT inside;
  GetClientRect(window, &inside);
  int buttons_top = inside.bottom - kMargin - kButtonHeight;
  MoveWindow(GetDlgItem(window, kTextId), kMargin, kMargin, inside.right - 2 * kMargin,
             buttons_top - 2 * kMargin, TRUE);
  MoveWindow(GetDlgItem(window, kCopyId), inside.right - 2 * (kMargin + kButtonWidth), buttons_top, kButtonWidth,
             kButtonHeight, TRUE);
  MoveWindow(GetDlgItem(window, IDOK), inside.right - kMargin - kButtonWidth, buttons_top, kButtonWidth,
             kButtonHeight, TRUE);
}

LRESULT CALLBACK ReportWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      LayOut(window);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == kCopyId)
        CopyReport(window);
      else if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)
        DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND AddControl(HWND window, const wchar_t* type, const char* text, DWORD style, int id) {
  wchar_t wide[64] = L"";
  if (text)
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 64);
  HWND control = CreateWindowExW(0, type, wide, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, 0, 0, 0, 0, window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  return control;
}

}  // namespace

void BeginReport() {
  wchar_t text[MAX_PATH];
  ReportText(kFactProgram);
  DWORD length = GetModuleFileNameW(nullptr, text, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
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

  wchar_t program[MAX_PATH];
  wchar_t suffix[32];
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || !MultiByteToWideChar(CP_UTF8, 0, kReportFileSuffix, -1, suffix, 32))
    return ERROR_FILENAME_EXCED_RANGE;
  // The program's name without its extension.
  wchar_t* name = program;
  for (wchar_t* c = program; *c; ++c) {
    if (*c == L'\\' || *c == L'/')
      name = c + 1;
  }
  if (wchar_t* dot = wcsrchr(name, L'.'))
    *dot = L'\0';
  const size_t folder_length = static_cast<size_t>(name - program);
  const size_t name_length = wcslen(name) + wcslen(suffix);
  DWORD error = ERROR_FILENAME_EXCED_RANGE;
  if (folder_length + name_length < size) {
    memcpy(path, program, folder_length * sizeof(wchar_t));
    wcscpy(path + folder_length, name);
    wcscat(path, suffix);
    error = SaveReportAs(path, bytes, byte_count);
    if (error == ERROR_SUCCESS)
      return error;
  }
  DWORD temp_length = GetTempPathW(size, path);
  if (temp_length == 0 || temp_length + name_length >= size)
    return error;
  wcscat(path, name);
  wcscat(path, suffix);
  return SaveReportAs(path, bytes, byte_count);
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
  ReportLineEnd(with_note);
  ReportText(kReportCopy, with_note);
  return report_text;
}

void ShowReport(const wchar_t* text) {
  shown_text = text;
  wchar_t class_name[64];
  wchar_t title[64];
  MultiByteToWideChar(CP_UTF8, 0, kReportWindowClass, -1, class_name, 64);
  MultiByteToWideChar(CP_UTF8, 0, kReportTitle, -1, title, 64);
  WNDCLASSW kind = {};
  kind.lpfnWndProc = ReportWindowProc;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  kind.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  kind.lpszClassName = class_name;
  if (!RegisterClassW(&kind))
    return;
  // Within the screen's work area, whatever the report holds: its lines
  // wrap, and the text scrolls.
  RECT area = {0, 0, 1024, 768};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  int width = area.right - area.left - 2 * kScreenMargin;
  int height = area.bottom - area.top - 2 * kScreenMargin;
  width = width < kWindowWidth ? width : kWindowWidth;
  height = height < kWindowHeight ? height : kWindowHeight;
  HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, class_name, title,
                                WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME,
                                area.left + (area.right - area.left - width) / 2,
                                area.top + (area.bottom - area.top - height) / 2, width, height, nullptr, nullptr,
                                kind.hInstance, nullptr);
  if (!window)
    return;
  HWND edit = AddControl(window, L"EDIT", nullptr,
                         WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kTextId);
  SetWindowTextW(edit, text);
  AddControl(window, L"BUTTON", kReportCopyButton, BS_PUSHBUTTON, kCopyId);
  AddControl(window, L"BUTTON", kReportCloseButton, BS_DEFPUSHBUTTON, IDOK);
  LayOut(window);
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  SetFocus(edit);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Ctrl+C copies the whole report wherever the focus is, not only what
    // is selected.
    if (message.message == WM_KEYDOWN && message.wParam == 'C' && GetKeyState(VK_CONTROL) < 0) {
      CopyReport(window);
      continue;
    }
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}
