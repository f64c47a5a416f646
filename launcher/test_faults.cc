#include "test_faults.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

FaultPlan fault_plan;
bool close_always_succeeds = false;

namespace {

struct CallRow {
  const char* name;
  Fault faults[2];
};

constexpr CallRow kCallRows[] = {
#define LAUNCHER_CALL_ROW(call, name, first, second) {name, {Fault::first, Fault::second}},
    LAUNCHER_FAULT_CALLS(LAUNCHER_CALL_ROW)
#undef LAUNCHER_CALL_ROW
};

constexpr const char* kFaultNames[] = {
#define LAUNCHER_FAULT_ROW(fault, name) name,
    LAUNCHER_FAULTS(LAUNCHER_FAULT_ROW)
#undef LAUNCHER_FAULT_ROW
};

}  // namespace

std::vector<Fault> FaultsOf(Call call) {
  std::vector<Fault> faults;
  for (Fault fault : kCallRows[static_cast<int>(call)].faults) {
    if (fault != Fault::kNone)
      faults.push_back(fault);
  }
  return faults;
}

const char* NameOf(Call call) {
  return kCallRows[static_cast<int>(call)].name;
}

const char* NameOf(Fault fault) {
  return kFaultNames[static_cast<int>(fault)];
}

Fault MeetCall(Call call) {
  if (!fault_plan.armed)
    return Fault::kNone;
  fault_plan.calls.push_back(call);
  size_t number = fault_plan.calls.size();
  if (number == fault_plan.crash_at)
    _exit(kCrashedStatus);
  return number == fault_plan.fail_at ? fault_plan.fault : Fault::kNone;
}

// The C library's file calls, as the test build links them (-Wl,--wrap).
extern "C" {

FILE* __real_fopen(const char* path, const char* mode);
size_t __real_fwrite(const void* bytes, size_t size, size_t count, FILE* file);
int __real_fflush(FILE* file);
int __real_fclose(FILE* file);
size_t __real_fread(void* bytes, size_t size, size_t count, FILE* file);

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (MeetCall(Call::kOpen) == Fault::kRefused) {
    errno = EACCES;
    return nullptr;
  }
  return __real_fopen(path, mode);
}

size_t __wrap_fwrite(const void* bytes, size_t size, size_t count, FILE* file) {
  Fault fault = MeetCall(Call::kWrite);
  if (fault == Fault::kShortWrite || fault == Fault::kLyingWrite) {
    __real_fwrite(bytes, 1, size * count / 2, file);
    return fault == Fault::kLyingWrite ? count : 0;
  }
  return __real_fwrite(bytes, size, count, file);
}

int __wrap_fflush(FILE* file) {
  if (MeetCall(Call::kFlush) == Fault::kRefused) {
    errno = EIO;
    return EOF;
  }
  return __real_fflush(file);
}

int __wrap_fclose(FILE* file) {
  Fault fault = MeetCall(Call::kClose);
  int result = __real_fclose(file);
  if (fault == Fault::kRefused)
    return EOF;
  return close_always_succeeds ? 0 : result;
}

size_t __wrap_fread(void* bytes, size_t size, size_t count, FILE* file) {
  if (MeetCall(Call::kRead) == Fault::kRefused) {
    // As a read that fails: nothing read, and the stream's error mark set,
    // which glibc keeps among its public flags.
    file->_flags |= _IO_ERR_SEEN;
    errno = EIO;
    return 0;
  }
  return __real_fread(bytes, size, count, file);
}

}  // extern "C"
