// Stands in for UI Automation's core (uiautomationcore.dll) in the
// end-to-end tests, as a screen reader's listener would receive its
// notifications: Wine's own has no UiaRaiseNotificationEvent, so a program
// asking for it there raises nothing. Put in the prefix's system folder and
// loaded in place of Wine's (WINEDLLOVERRIDES=uiautomationcore=n), it
// appends each notification to the file LAUNCHER_TEST_NOTIFIED names, one
// line of UTF-16:
//
//   CONTROL_ID <tab> KIND <tab> PROCESSING <tab> TEXT <tab> ACTIVITY <CR LF>
//
// CONTROL_ID is the dialog control the provider was asked for, -1 for a
// provider this file did not give.
#include <windows.h>

#include <stdio.h>

namespace {

// The provider of one window: enough of a COM object for the caller to
// hold and let go of.
class Provider : public IUnknown {
 public:
  HWND window = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

Provider provider;

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI UiaHostProviderFromHwnd(HWND window, IUnknown** result) {
  if (!result)
    return E_INVALIDARG;
  provider.window = window;
  *result = &provider;
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI UiaRaiseNotificationEvent(IUnknown* raised_by, int kind,
                                                                         int processing, BSTR text, BSTR activity) {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"LAUNCHER_TEST_NOTIFIED", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return S_OK;
  wchar_t line[2048];
  int control = raised_by == &provider ? GetDlgCtrlID(provider.window) : -1;
  int written = _snwprintf(line, 2047, L"%d\t%d\t%d\t%ls\t%ls\r\n", control, kind, processing,
                           text ? text : L"(none)", activity ? activity : L"(none)");
  if (written < 0)
    written = 2047;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return S_OK;
  DWORD done = 0;
  WriteFile(file, line, static_cast<DWORD>(written) * sizeof(wchar_t), &done, nullptr);
  CloseHandle(file);
  return S_OK;
}
