// Runs one program and tells how long it took from its start to its exit,
// measured inside Windows, then waits for whatever it started (the
// interpreter) to end, so that the next run has the machine to itself.
//
//   bench-run.exe PROGRAM [ARGUMENT...]
//
// Prints "<microseconds> <exit status>"; else says why not and exits 2: when
// this runner cannot be put in a job, when PROGRAM cannot be started (as
// when Wine fails to make the process), or when what it started does not
// end within 30 s.
#include <windows.h>

#include <stdio.h>

#include "job.h"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  // The program's command line: its name, then the arguments as given.
  char command_line[4096];
  int length = snprintf(command_line, sizeof command_line, "\"%s\"", argv[1]);
  for (int i = 2; i < argc && length > 0 && length < static_cast<int>(sizeof command_line); ++i)
    length += snprintf(command_line + length, sizeof command_line - length, " \"%s\"", argv[i]);
  if (length <= 0 || length >= static_cast<int>(sizeof command_line))
    return 2;
  HANDLE job = JoinNewJob();
  if (!job) {
    printf("no job: error %lu\n", GetLastError());
    return 2;
  }
  LARGE_INTEGER frequency, started, ended;
  QueryPerformanceFrequency(&frequency);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  QueryPerformanceCounter(&started);
  if (!CreateProcessA(argv[1], command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    printf("not started: error %lu\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  QueryPerformanceCounter(&ended);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  long long microseconds = (ended.QuadPart - started.QuadPart) * 1000000 / frequency.QuadPart;
  if (!WaitForOthersInJob(job, 30)) {
    printf("what it started did not end within 30 s\n");
    return 2;
  }
  printf("%lld %lu\n", microseconds, status);
  return 0;
}
