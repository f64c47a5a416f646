// What the Windows program does before the launch sequence, apart from the
// portable core.
#ifndef LAUNCHER_PLATFORM_WIN32_H_
#define LAUNCHER_PLATFORM_WIN32_H_

// Narrows the search for DLLs loaded at run time to the system folder, and
// keeps the system's error boxes away until the interpreter is started
// (SystemPlatform().StartProgram gives the process its earlier error mode
// back first, for the interpreter to inherit).
void PrepareProcess();

#endif  // LAUNCHER_PLATFORM_WIN32_H_
