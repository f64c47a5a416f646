// Waiting for the processes a benchmark started, and for theirs, and no
// others: the benchmark puts itself in a job, which every process it starts
// joins, down to the interpreter that a launcher starts.
#ifndef LAUNCHER_BENCH_JOB_H_
#define LAUNCHER_BENCH_JOB_H_

#include <windows.h>

// Puts this process in a new job; null when that cannot be done.
inline HANDLE JoinNewJob() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job && !AssignProcessToJobObject(job, GetCurrentProcess())) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Waits until this process is the only one left in |job|, |seconds| at
// most. Returns false when others are still running then.
inline bool WaitForOthersInJob(HANDLE job, int seconds) {
  for (int waited = 0; waited <= seconds * 200; ++waited) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
      return false;
    if (info.ActiveProcesses <= 1)
      return true;
    Sleep(5);
  }
  return false;
}

#endif  // LAUNCHER_BENCH_JOB_H_
