// Times the launcher's own work inside one process: its whole sequence
// through the real Windows platform, against the bare calls it cannot avoid,
// many times over and interleaved, with the performance counter. Whole
// processes under Wine take steps of 16 to 50 ms, far more than the launcher
// adds; here nothing but the work itself is timed. Never shipped.
//
//   bench-in-process.exe [ROUNDS]
//
// Each round times, in a new order: the launcher with packages that already
// hold the carried bytes, the launcher with packages it must replace, the
// bare calls, and the COM apartment that the start call is made in, entered
// and left alone (a part of the other three). Between runs it waits,
// untimed, for the interpreter each run started. Prints one table of
// medians in microseconds.
#include <windows.h>
#include <objbase.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "bare_calls.h"
#include "job.h"
#include "launch.h"
#include "literals.h"
#include "platform.h"

namespace {

constexpr int kKinds = 4;
const char* const kKindNames[kKinds] = {
    "launcher, packages up to date",
    "launcher, packages replaced",
    "bare calls",
    "of which: the start call's COM apartment, entered and left",
};
constexpr int kMaxRounds = 1000;
double timings[kKinds][kMaxRounds];

// Leaves a package that is not the carried one, for the launcher to replace.
void SpoilPackages() {
  for (const char* suffix : {kPayload1Suffix, kPayload2Suffix}) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s%s", LAUNCHER_BENCH_RUNTIME_DIR, suffix);
    if (FILE* file = fopen(path, "wb")) {
      fputs("old", file);
      fclose(file);
    }
  }
}

double Median(double* values, int count) {
  std::sort(values, values + count);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 41;
  if (rounds < 1 || rounds > kMaxRounds)
    return 2;
  HANDLE job = JoinNewJob();
  if (!job) {
    fprintf(stderr, "cannot make a job to wait for the interpreters in\n");
    return 2;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  int order[kKinds] = {0, 1, 2, 3};
  srand(1);
  for (int round = -2; round < rounds; ++round) {  // two rounds to warm up, not counted
    for (int i = kKinds - 1; i > 0; --i)
      std::swap(order[i], order[rand() % (i + 1)]);
    for (int kind : order) {
      if (kind == 1)
        SpoilPackages();
      LARGE_INTEGER started, ended;
      QueryPerformanceCounter(&started);
      if (kind == 3) {
        if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
          CoUninitialize();
      } else if (kind == 2) {
        MakeBareCalls();
      } else {
        RunLauncher(SystemPlatform());
      }
      QueryPerformanceCounter(&ended);
      if (!WaitForOthersInJob(job, 30)) {
        fprintf(stderr, "an interpreter did not end within 30 s\n");
        return 2;
      }
      if (round >= 0)
        timings[kind][round] = (ended.QuadPart - started.QuadPart) * 1e6 / frequency.QuadPart;
    }
  }
  double median[kKinds];
  printf("| in one process, %d interleaved runs | median us | min us |\n| --- | ---: | ---: |\n", rounds);
  for (int kind = 0; kind < kKinds; ++kind) {
    median[kind] = Median(timings[kind], rounds);
    printf("| %s | %.0f | %.0f |\n", kKindNames[kind], median[kind], timings[kind][0]);
  }
  printf("\n| the launcher's own cost per run | us | ratio to bare calls |\n| --- | ---: | ---: |\n");
  for (int kind = 0; kind < 2; ++kind)
    printf("| %s | %+.0f | %.3f |\n", kKindNames[kind], median[kind] - median[2], median[kind] / median[2]);
  return 0;
}
