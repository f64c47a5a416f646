// The diagnostic build's report of its run: built into the diagnostic build
// alone (LAUNCHER_TRACE), never into the program players get.
//
// It keeps every traced text and fact of the run, one a line, in a static
// buffer; when the run is over it is saved beside the program (or in the
// user's temporary folder) and shown in a window of its own, whose whole
// text Ctrl+C copies.
#ifndef LAUNCHER_REPORT_WIN32_H_
#define LAUNCHER_REPORT_WIN32_H_

#include <windows.h>

#include <stdint.h>

// The report's first lines: the program, its version and the packages it
// carries, the time, Windows, the current folder.
void BeginReport();

// A traced text on a line of its own: UTF-8, or a start-failure message of
// the Windows-1252 code page.
void ReportTrace(const char* text);

// A fact of the run on a line: |label|, then |value| where it is not empty.
void ReportFactLine(const char* label, const char* value);

// After a package's reason and path were traced: Windows' |error| of the
// call it refused, and whether a package is there at |path| (UTF-8), kept
// as it was.
void ReportRefusal(DWORD error, const char* path);

// The start's outcome: started, or the shell's |result| with Windows'
// |error| and its text beside, |interpreter| (UTF-8) in place of the
// text's %1.
void ReportStart(BOOL started, uintptr_t result, DWORD error, const char* interpreter);

// Ends the report: a line where it was cut short, then where it was saved
// (or Windows' error why it could not be) and how to copy it. Saves it as
// SaveReport does and returns the text the window shows.
const wchar_t* FinishReport();

// Saves the report so far, in UTF-8 with a byte-order mark, beside the
// program as NAME-report.txt, or else in the user's temporary folder;
// |path| (|size| units) gets the file's path. Returns 0, or Windows' error
// of the last place tried. A file not written whole is not left behind.
DWORD SaveReport(wchar_t* path, DWORD size);

// Shows |text| in the report's window until the player closes it: it fits
// the screen's work area whatever the lines' length (they wrap, and the
// text scrolls), and Ctrl+C or its Copy button puts the whole text on the
// clipboard. Returns at once where Windows can show no window.
void ShowReport(const wchar_t* text);

#endif  // LAUNCHER_REPORT_WIN32_H_
