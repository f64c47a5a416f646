// What the Windows program does before the launch sequence, apart from the
// portable core.
#ifndef LAUNCHER_PLATFORM_WIN32_H_
#define LAUNCHER_PLATFORM_WIN32_H_

// Narrows the search for DLLs loaded at run time to the system folder, and
// keeps the system's error boxes away from the launcher's thread, through
// the thread's own error mode where Windows has one, else as
// QuietProcessErrorMode does.
void PrepareProcess();

// Keeps the system's error boxes away through the process's error mode, as
// on Windows before 7, until the interpreter is started:
// SystemPlatform().StartProgram gives the process the player's mode back
// first, for the interpreter to inherit.
void QuietProcessErrorMode();

#endif  // LAUNCHER_PLATFORM_WIN32_H_
