// Faults injected at chosen calls, for the tests: every call the launcher
// makes through the Platform and every C library file call is counted while
// a plan is armed, and the n-th one can fail in a chosen way, or the process
// can end right before it, as a crash or a power cut would end it.
#ifndef LAUNCHER_TEST_FAULTS_H_
#define LAUNCHER_TEST_FAULTS_H_

#include <stddef.h>

#include <vector>

enum class Call {
  kReadRegistry,
  kAcquireLock,
  kReleaseLock,
  kFindPayload,
  kCheckPath,
  kCheckReadOnly,
  kListFiles,
  kRemoveFile,
  kFlushToDisk,
  kMoveFile,
  kPause,
  kStartProgram,
  kOpen,   // fopen
  kWrite,  // fwrite
  kFlush,  // fflush
  kClose,  // fclose
  kRead,   // fread
};

enum class Fault {
  kNone,
  kRefused,     // the call fails: no such value, no lock, cannot open, write, flush, close or read...
  kBusy,        // a file operation refused for now, as while a scanner has the file open
  kFailed,      // a file operation refused for good
  kShortWrite,  // half the bytes written, and the write says it failed
  kLyingWrite,  // half the bytes written, and the write says it succeeded
};

// The ways a call of the kind |call| can fail.
std::vector<Fault> FaultsOf(Call call);
const char* NameOf(Call call);
const char* NameOf(Fault fault);

struct FaultPlan {
  bool armed = false;
  std::vector<Call> calls;  // the calls met while armed, in order
  size_t fail_at = 0;       // the call, counted from 1, that meets |fault|; 0: none
  Fault fault = Fault::kNone;
  size_t crash_at = 0;  // the call, counted from 1, before which the process ends; 0: none
};

// The process's one plan; disarmed, no call is counted or failed.
extern FaultPlan fault_plan;

// The status a process ends with at its crash point.
constexpr int kCrashedStatus = 86;

// Counts a call of the kind |call| and returns the fault it meets. At the
// plan's crash point the process ends at once, flushing nothing.
Fault MeetCall(Call call);

// Some C libraries report a close as done when its final flush failed; while
// set, every fclose says it succeeded.
extern bool close_always_succeeds;

#endif  // LAUNCHER_TEST_FAULTS_H_
