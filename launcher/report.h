// The diagnostic build's report of its run, as text: the lines the Windows
// file (report-win32.cc) fills with what it asks of Windows, the SHA-256 of
// the carried packages, Windows' texts with their inserts filled, whether
// Windows put a file elsewhere than asked, and what the window says of a
// copy. Portable, and tested on the host.
#ifndef LAUNCHER_REPORT_H_
#define LAUNCHER_REPORT_H_

#include <stddef.h>
#include <stdint.h>

// The report: UTF-8 lines, each ended by CR LF, in |text|. Lines go in the
// first |lines| bytes; a line that does not fit there is left out whole,
// with all after it, and the report is marked cut short; the last
// |lines_and_notes| - |lines| bytes are kept for the lines that end it (cut
// short, where it was saved). |text| always ends in a NUL.
struct Report {
  char* text;
  size_t lines;
  size_t lines_and_notes;
  size_t length = 0;
  size_t line_start = 0;
  bool cut_short = false;
};

// Adds |text| (UTF-8) to the report's last line, in the lines' room, or
// with |note| in the notes' room.
void ReportAdd(Report& report, const char* text, bool note = false);
// Adds |number| in decimal, at least |width| digits.
void ReportAddNumber(Report& report, unsigned long number, int width = 1, bool note = false);
void ReportEndLine(Report& report, bool note = false);
// A line: |label|, then a blank and |value| where it is not empty.
void ReportLine(Report& report, const char* label, const char* value);

// |text| as UTF-8 in |out| (|size| bytes): itself where it is UTF-8 already,
// else read as the Windows-1252 code page, as a start-failure message is.
// Returns false where it does not fit.
bool Utf8FromTraced(const char* text, char* out, size_t size);

// SHA-256 (FIPS 180-4) of |size| bytes at |bytes| as 64 lowercase
// hexadecimal digits and a NUL.
void Sha256Hex(const void* bytes, size_t size, char hex[65]);

// Windows' text for an error (|said|, UTF-8, as asked of Windows without its
// inserts), its %1 filled with |insert| where that is not null, its other
// inserts left out, and the line ends and blanks after it dropped, in |out|
// (|size| bytes, a NUL after; cut where it does not fit). Returns whether
// anything is left.
bool FillWindowsText(const char* said, const char* insert, char* out, size_t size);

// The lines of the report's head.
void ReportProgramLine(Report& report, const char* program);
// |parts| the file version's four numbers, or null where the program has
// none.
void ReportVersionLine(Report& report, const unsigned* parts);
// A package the program carries: its file name, size and SHA-256; |bytes|
// null where it does not carry it.
void ReportCarriedLine(Report& report, const char* file_name, const void* bytes, size_t size);
void ReportTimeLine(Report& report, unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second);
// Windows' version (|major| 0: not known), its service pack (or ""), and
// whether Windows and the program are 64-bit.
void ReportWindowsLine(Report& report, unsigned long major, unsigned long minor, unsigned long build,
                       const char* service_pack, bool windows64, bool program64);

// After a package's reason and path were traced: Windows' |error| of the
// call it refused, with its text (|said|, see FillWindowsText; its %1 the
// package's |path|), then whether a package is there, kept as it was.
void ReportRefusal(Report& report, unsigned long error, const char* said, const char* path, bool package_there);

// The start's outcome: started, or the shell's |result| with Windows'
// |error| and its text (its %1 the |interpreter|).
void ReportStart(Report& report, bool started, uintptr_t result, unsigned long error, const char* said,
                 const char* interpreter);

// Whether Windows wrote the file asked for as |asked| in the player's
// VirtualStore instead: |written| (the final path of its handle, as Windows
// gives it, "\\?\" and all) lies in it, and |asked| does not. Any other
// difference (a short name, a mapped or substituted drive, a junction) is
// the same file by another name; an empty |written| (Windows did not say)
// is where it was asked.
bool Redirected(const char* asked, const char* written);
// |path| as a program names a file, in |out| (|size| bytes): a final path's
// "\\?\" left out ("\\?\UNC\" of a share's is "\\"), "/" as "\".
void PlainPath(const char* path, char* out, size_t size);

// The line that ends the report's lines where it was cut short: that it
// was, where it was. Once; the file holds it as the window does.
void ReportCloseLines(Report& report);
// The lines that end the report: its lines closed, then where it was saved
// (|saved_in|), or else Windows' |error| and its text why it could not be.
void ReportEnd(Report& report, const char* saved_in, unsigned long error, const char* said);

// What ends a report file's name after the program's own, in |out| (|size|
// bytes): "-report-", the time of the save (YYYYMMDD-HHMMSS), "-N" for the
// |number|th name tried in that second (none for the first), ".txt".
void ReportFileSuffix(char* out, size_t size, unsigned year, unsigned month, unsigned day, unsigned hour,
                      unsigned minute, unsigned second, unsigned number);

// What the window's status line says of the |number|th copy, made at
// |hour|:|minute|:|second| after |tries| tries of the clipboard (0: it
// failed before the clipboard was asked): copied, or not, with Windows'
// |error| and its text (|said|, see FillWindowsText).
void CopyStatus(char* out, size_t size, bool copied, unsigned number, unsigned hour, unsigned minute,
                unsigned second, unsigned tries, unsigned long error, const char* said);

#endif  // LAUNCHER_REPORT_H_
