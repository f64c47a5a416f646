// A stand-in for the script runtime's interpreter, for the demo and the
// end-to-end tests. When started it records, in a file tarvex-record.*.txt
// next to itself, what a real interpreter would get from the
// launcher: its command line, the parameter text after its own name, its
// current directory, and the size and CRC-32 of the title's two packages
// below its own folder as they are at that moment ("missing" when one cannot
// be opened), and how it was asked to show its window. The record is UTF-8.
// Each started copy writes a record of its own, to a temporary
// file first and then moved into place, so a reader never sees half of one.
// Wine hands a freed process number to the next process at once, so copies
// started one after the other may share one: a record never replaces another,
// it takes the next free tarvex-record.<process number>.<n>.txt instead.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace {

const wchar_t* const kPackages[] = {L"S1.PKG", L"S2.PKG"};

// The record is UTF-8, whatever the folders are named in.
void PutUtf8(FILE* record, const wchar_t* text) {
  char utf8[MAX_PATH * 8];
  if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr))
    utf8[0] = '\0';
  fputs(utf8, record);
}

void PutLine(FILE* record, const char* key, const wchar_t* value) {
  fprintf(record, "%s=", key);
  PutUtf8(record, value);
  fputc('\n', record);
}

unsigned long Crc32(const unsigned char* bytes, size_t size, unsigned long crc) {
  crc = ~crc & 0xFFFFFFFFul;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320ul & (0ul - (crc & 1)));
  }
  return ~crc & 0xFFFFFFFFul;
}

void RecordPackage(FILE* record, const wchar_t* folder, const wchar_t* name) {
  wchar_t path[MAX_PATH * 4];
  swprintf(path, sizeof path / sizeof *path, L"%lsPartition\\Ulk\\Vek2demo\\%ls", folder, name);
  PutUtf8(record, name);
  FILE* package = _wfopen(path, L"rb");
  if (!package) {
    fputs("=missing\n", record);
    return;
  }
  unsigned char block[4096];
  unsigned long crc = 0;
  unsigned long long size = 0;
  size_t got;
  while ((got = fread(block, 1, sizeof block, package)) > 0) {
    crc = Crc32(block, got, crc);
    size += got;
  }
  fclose(package);
  fprintf(record, "=%llu %08lx\n", size, crc);
}

// The parameter text: the command line after the program name (quoted or
// not) and the blanks that follow it, exactly as passed.
const wchar_t* ParameterText(const wchar_t* command_line) {
  const wchar_t* at = command_line;
  if (*at == L'"') {
    const wchar_t* closing = wcschr(at + 1, L'"');
    at = closing ? closing + 1 : at + wcslen(at);
  } else {
    while (*at && *at != L' ' && *at != L'\t')
      ++at;
  }
  while (*at == L' ' || *at == L'\t')
    ++at;
  return at;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t folder[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, folder, sizeof folder / sizeof *folder);
  if (length == 0 || length >= sizeof folder / sizeof *folder)
    return 2;
  wchar_t* last_separator = wcsrchr(folder, L'\\');
  if (!last_separator)
    return 2;
  last_separator[1] = L'\0';

  wchar_t current_directory[MAX_PATH * 4];
  if (!GetCurrentDirectoryW(sizeof current_directory / sizeof *current_directory, current_directory))
    current_directory[0] = L'\0';
  // How the program was asked to show its window.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);

  wchar_t record_path[MAX_PATH * 4];
  wchar_t temp_path[MAX_PATH * 4];
  const size_t path_size = sizeof record_path / sizeof *record_path;
  unsigned long process = GetCurrentProcessId();
  swprintf(temp_path, path_size, L"%lstarvex-record.%lu.tmp", folder, process);
  FILE* record = _wfopen(temp_path, L"wb");
  if (!record)
    return 2;
  const wchar_t* command_line = GetCommandLineW();
  PutLine(record, "command_line", command_line);
  PutLine(record, "parameter", ParameterText(command_line));
  PutLine(record, "current_directory", current_directory);
  if (startup.dwFlags & STARTF_USESHOWWINDOW)
    fprintf(record, "show_window=%u\n", static_cast<unsigned>(startup.wShowWindow));
  else
    fputs("show_window=not given\n", record);
  for (const wchar_t* name : kPackages)
    RecordPackage(record, folder, name);
  if (fclose(record) != 0)
    return 2;
  for (int n = 0; n < 1000; ++n) {
    swprintf(record_path, path_size, L"%lstarvex-record.%lu.%d.txt", folder, process, n);
    if (MoveFileExW(temp_path, record_path, 0))
      return 0;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
      return 2;
  }
  return 2;
}
