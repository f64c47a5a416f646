// Faults injected at chosen calls, for the tests: every call the launcher
// makes through the Platform and every C library file call is counted while
// a plan is armed, and the n-th one can fail in a chosen way, or the process
// can end right before it, as a crash or a power cut would end it.
#ifndef LAUNCHER_TEST_FAULTS_H_
#define LAUNCHER_TEST_FAULTS_H_

#include <stddef.h>

#include <vector>

// The ways a call can fail: a fault, and its name in a test's message.
#define LAUNCHER_FAULTS(FAULT)                                                              \
  FAULT(kNone, "none")                                                                      \
  /* the call fails: no such value, no lock, cannot open, write, flush, close or read... */ \
  FAULT(kRefused, "refused")                                                                \
  /* a file operation refused for now, as while a scanner has the file open */              \
  FAULT(kBusy, "busy")                                                                      \
  /* a file operation refused for good */                                                   \
  FAULT(kFailed, "failed")                                                                  \
  /* half the bytes written, and the write says it failed */                                \
  FAULT(kShortWrite, "short write")                                                         \
  /* half the bytes written, and the write says it succeeded */                             \
  FAULT(kLyingWrite, "lying write")

// Every call a plan counts, one row a call: the call, its name in a test's
// message, and the faults it can meet (up to two; kNone where it meets
// fewer). Releasing the lock and pausing answer nothing, so meet none; a
// plan can still end the process before them.
#define LAUNCHER_FAULT_CALLS(CALL)                         \
  CALL(kReadRegistry, "read registry", kRefused, kNone)    \
  CALL(kAcquireLock, "acquire lock", kRefused, kNone)      \
  CALL(kReleaseLock, "release lock", kNone, kNone)         \
  CALL(kFindPayload, "find payload", kRefused, kNone)      \
  CALL(kCheckPath, "check path", kRefused, kNone)          \
  CALL(kCheckReadOnly, "check read-only", kRefused, kNone) \
  CALL(kListFiles, "list files", kRefused, kNone)          \
  CALL(kRemoveFile, "remove file", kBusy, kFailed)         \
  CALL(kFlushToDisk, "flush to disk", kBusy, kFailed)      \
  CALL(kMoveFile, "move file", kBusy, kFailed)             \
  CALL(kPause, "pause", kNone, kNone)                      \
  CALL(kStartProgram, "start program", kRefused, kNone)    \
  CALL(kOpen, "fopen", kRefused, kNone)                    \
  CALL(kWrite, "fwrite", kShortWrite, kLyingWrite)         \
  CALL(kFlush, "fflush", kRefused, kNone)                  \
  CALL(kClose, "fclose", kRefused, kNone)                  \
  CALL(kRead, "fread", kRefused, kNone)

enum class Fault {
#define LAUNCHER_FAULT_NAME(fault, name) fault,
  LAUNCHER_FAULTS(LAUNCHER_FAULT_NAME)
#undef LAUNCHER_FAULT_NAME
};

enum class Call {
#define LAUNCHER_CALL_NAME(call, name, first, second) call,
  LAUNCHER_FAULT_CALLS(LAUNCHER_CALL_NAME)
#undef LAUNCHER_CALL_NAME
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
