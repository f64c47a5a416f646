// The diagnostic build's report of its run: built into the diagnostic build
// alone (LAUNCHER_TRACE), never into the program players get.
//
// It keeps every traced text and fact of the run, one a line, in a static
// buffer (its lines are report.h's); when the run is over it is saved
// beside the program (or on the desktop, or in the user's temporary
// folder) and shown in a window of its own, whose whole text every usual
// way to copy copies.
#ifndef LAUNCHER_REPORT_WIN32_H_
#define LAUNCHER_REPORT_WIN32_H_

#include <windows.h>

#include <stdint.h>

// The window drawn at the screen's own DPI, not stretched from 96 DPI by
// Windows (8.1 and later), which blurs it: this process made aware of the
// system's DPI, with the newest call Windows has. Called first, before
// COM, the shell or any window: Windows takes it only before them. The
// program players get, and the runtime this one starts, are not aware.
void BeAwareOfTheSystemsDpi();

// The report's first lines: the program, its version and the packages it
// carries, the time, Windows, the current folder.
void BeginReport();

// A traced text on a line of its own: UTF-8, or a start-failure message of
// the Windows-1252 code page.
void ReportTrace(const char* text);

// A fact of the run on a line: |label|, then |value| where it is not empty.
void ReportFactLine(const char* label, const char* value);

// Whether the file just written at |path| (UTF-8) lies elsewhere than
// |path| says, as Windows names the file it opens there (the player's
// VirtualStore, under User Account Control): 1, with where in |where|
// (|size| bytes).
int WrittenElsewhere(const char* path, char* where, size_t size);

// Whether Windows has nothing at the folder |path| (UTF-8): neither it nor
// its parent is there. 0 where it cannot tell, or the path is too long for
// the plain file calls.
int FolderIsMissing(const char* path);

// After a package's reason and path were traced: Windows' |error| of the
// call it refused, and whether a package is there at |path| (UTF-8), kept
// as it was.
void ReportRefusal(DWORD error, const char* path);

// The start's outcome: started, or the shell's |result| with Windows'
// |error| and its text beside, |interpreter| (UTF-8) in place of the
// text's %1.
void ReportStart(BOOL started, uintptr_t result, DWORD error, const char* interpreter);

// Saves the report so far as SaveReport does, its last line saying that it
// was saved before the start call, and keeps the file open for
// FinishReport: where the start crashes the process, support still has
// the report up to it.
void SaveReportBeforeStart();

// Ends the report: a line where it was cut short, then where it was saved
// (or Windows' error why it could not be). Writes it whole over the file
// saved before the start, or where there is none (or that write fails, and
// the file is removed), saves it as SaveReport does; returns the text the
// window shows.
const wchar_t* FinishReport();

// Saves the report so far, in UTF-8 with a byte-order mark, in a new file
// of this run's own, NAME-report-YYYYMMDD-HHMMSS.txt (a number added where
// another run took that name): beside the program, where Windows writes it
// there (the file's own path, as Windows names it once written, says so;
// where it is the player's VirtualStore, it is removed again); else on the
// player's desktop; else in their temporary folder. A place whose path
// would be MAX_PATH units or more, or |size| or more, is passed over.
// |path| gets the file's path. Returns 0, or Windows' error of the last
// place tried. A file not written whole is not left behind.
DWORD SaveReport(wchar_t* path, DWORD size);

// Shows |text| in the report's window until the player closes it, as any
// Windows dialog: Tab between the text, the status line and the buttons,
// Enter (on the button with the focus, however it got there, else on OK),
// Escape, Alt+C. Ctrl+C, Ctrl+Insert, Copy, and the text's own menu and
// copy put the whole text on the clipboard, asking it again for a moment
// while another program holds it, the window answering meanwhile; the
// status line says whether it did, with the copy's time and number, or
// Windows' error and words, and screen readers are told of it as the value
// of a line named "Copy status". It is drawn at the screen's DPI (where
// BeAwareOfTheSystemsDpi was called first), fits the screen's work area in
// Windows' message font (lines wrap again as it is resized, the text
// scrolls), stays beneath other windows the player brings forward, and can
// be minimized.
// Returns at once where no one could see a window (a service's or a
// scheduled task's window station), or where none can be made.
void ShowReport(const wchar_t* text);

#endif  // LAUNCHER_REPORT_WIN32_H_
