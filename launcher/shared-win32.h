// What both Windows files need of Windows (platform-win32.cc for every run,
// report-win32.cc for the diagnostic build's report): texts converted
// between UTF-8 and Windows' UTF-16, and a function looked up in a DLL that
// older Windows lack. Each file gets its own copy, as if it were written
// there (platform-win32.cc includes it where these were first written, so
// that the program players get stays byte for byte as it was). A resource
// the program carries is found by the platform's FindPayload, for both.
#ifndef LAUNCHER_SHARED_WIN32_H_
#define LAUNCHER_SHARED_WIN32_H_

#include <windows.h>

#include <stddef.h>

namespace {

// The launcher's texts are UTF-8; Windows takes paths whole only through its
// wide calls (the ANSI ones would best-fit a letter the code page lacks into
// '?' or a look-alike). Neither conversion guesses: an invalid sequence
// fails it, as does a result that does not fit in |size| units or bytes.
int ToWide(const char* text, wchar_t* wide, size_t size) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, static_cast<int>(size)) != 0;
}

// Returns the bytes written, the NUL included, or 0. Windows before Vista
// knows no WC_ERR_INVALID_CHARS; there a lone surrogate is encoded as it
// is, and leads to its own name or to none, never to another.
size_t ToUtf8(const wchar_t* wide, char* text, size_t size) {
  int written =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text, static_cast<int>(size), nullptr, nullptr);
  if (written == 0 && GetLastError() == ERROR_INVALID_FLAGS)
    written = WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, static_cast<int>(size), nullptr, nullptr);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

// A function of a DLL the process has loaded that older Windows lack, or null.
template <typename Call>
Call LookUpIn(const char* dll, const char* name) {
  HMODULE module = GetModuleHandleA(dll);
  // Through a plain function pointer type, which any function pointer may be cast to.
  using AnyCall = void (*)();
  return module ? reinterpret_cast<Call>(reinterpret_cast<AnyCall>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

#endif  // LAUNCHER_SHARED_WIN32_H_
