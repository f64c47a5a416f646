// Runs one program and tells how long it took from its start to its exit,
// measured inside Windows, then waits for whatever it started (the
// interpreter) to end, so that the next run has the machine to itself.
//
//   bench-run.exe PROGRAM
//
// Prints "<microseconds> <exit status>"; exits 2 when PROGRAM cannot be run
// or what it started does not end within 30 s.
#include <windows.h>

#include <stdio.h>

#include "job.h"

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  HANDLE job = JoinNewJob();
  if (!job)
    return 2;
  LARGE_INTEGER frequency, started, ended;
  QueryPerformanceFrequency(&frequency);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  QueryPerformanceCounter(&started);
  if (!CreateProcessA(argv[1], nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 2;
  WaitForSingleObject(process.hProcess, INFINITE);
  QueryPerformanceCounter(&ended);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  long long microseconds = (ended.QuadPart - started.QuadPart) * 1000000 / frequency.QuadPart;
  printf("%lld %lu\n", microseconds, status);
  return WaitForOthersInJob(job, 30) ? 0 : 2;
}
