#include "payload.h"

#include <stdio.h>
#include <string.h>

#include "literals.h"
#include "path.h"
#include "platform.h"

namespace {

// Fixed texts only, nothing composed: where TraceMessage does nothing, the
// compiler can then drop the texts and every step that leads to them. A
// refusal of the launcher's own (a path too long, a read-only file, a
// package not carried).
void TracePayloadFailure(Platform& platform, const char* reason, const char* path) {
  platform.TraceMessage(reason);
  platform.TraceMessage(path);
}

// Runs |operation| and, while the file is busy, waits a little and runs it
// again, a bounded number of times.
template <typename Operation>
FileResult WithBusyRetries(Platform& platform, Operation operation) {
  FileResult result = operation();
  for (unsigned delay : kBusyRetryDelaysMs) {
    if (result != kFileBusy)
      break;
    platform.Pause(delay);
    result = operation();
  }
  return result;
}

int RemoveFile(Platform& platform, const char* path) {
  return WithBusyRetries(platform, [&] { return platform.RemoveFile(path); }) == kFileDone;
}

// Creates the temporary file for |target|, first clearing away whatever an
// earlier run left under its name, and returns it open for writing, with its
// path in |temp|; null when none can be made. The shared name
// "<target>.tmp" is only used by the holder of the packages' lock, so a
// crashed run's leftover is cleared by the next. When that name cannot be
// cleared or created (a folder, a file held open, or one whose deletion
// waits until another program lets go of it), or without the lock, the
// name carries this process's number, which no other running launcher has.
FILE* CreateTempFile(Platform& platform, const char* target, int locked, char* temp, size_t temp_size) {
  if (locked && BuildPath(temp, temp_size, target, kTempFileSuffix) && RemoveFile(platform, temp)) {
    if (FILE* file = platform.OpenStream(temp, "wb"))
      return file;
  }
  if (!BuildProcessTempPath(temp, temp_size, target, platform.ProcessNumber()) || !RemoveFile(platform, temp))
    return nullptr;
  return platform.OpenStream(temp, "wb");
}

// Under the lock no other launcher is writing beside the packages, unless it
// gave up waiting; whatever any earlier run left under a temporary name of
// the launcher's, its own or a process's, is cleared away. A file that
// another launcher is still writing is held open and stays; that launcher's
// own move then fails at worst, which keeps its target whole.
struct Leftovers {
  Platform* platform;
  const char* target;
};

void RemoveIfLeftover(const char* path, void* context) {
  Leftovers* leftovers = static_cast<Leftovers*>(context);
  if (IsTempPathOf(path, leftovers->target))
    RemoveFile(*leftovers->platform, path);
}

// Where Windows keeps the package the launcher named |target|, when that
// is elsewhere (the player's VirtualStore), for the diagnostic report: a
// runtime that reads it where it asked finds another file. Asked of a
// package written and of one left as it was alike: one that an earlier run
// wrote through the redirection reads as up to date here.
void ReportWhereItLies(Platform& platform, const char* target) {
  char where[kWrittenElsewhereSize];
  if (platform.WrittenElsewhere(target, where, sizeof where)) {
    platform.ReportFact(kFactRedirected, where);
    platform.ReportFact(kFactRedirectedReaders, "");
  }
}

void ClearLeftovers(Platform& platform, const char* target) {
  Leftovers leftovers = {&platform, target};
  platform.ListFilesStartingWith(target, RemoveIfLeftover, &leftovers);
}

}  // namespace

int WriteAndClose(FILE* file, const void* bytes, size_t size) {
  int written = size == 0 || fwrite(bytes, size, 1, file) == 1;
  // Flushed and checked before the close: some C libraries report a close
  // as done when its final flush failed on a full disk.
  written = fflush(file) == 0 && written && !ferror(file);
  int closed = fclose(file) == 0;
  return written && closed;
}

int FileHoldsExactly(Platform& platform, const char* path, const void* bytes, size_t size) {
  FILE* file = platform.OpenStream(path, "rb");
  if (!file)
    return 0;
  const unsigned char* expected = static_cast<const unsigned char*>(bytes);
  // Large blocks: the C library then reads straight into them, and a
  // package of a gigabyte is compared in few reads. Static, not on the
  // stack: the program is one thread, and a large stack array would need
  // the stack probed page by page.
  static unsigned char block[256 * 1024];
  size_t compared = 0;
  int same = 1;
  while (same) {
    size_t got = fread(block, 1, sizeof block, file);
    if (got == 0)
      break;
    same = got <= size - compared && memcmp(block, expected + compared, got) == 0;
    compared += got;
  }
  same = same && compared == size && !ferror(file);
  fclose(file);
  return same;
}

void WritePayload(Platform& platform, const char* name, const char* target_suffix, const char* runtime_dir,
                  int locked) {
  char target[kPathSize];
  char temp[kPathSize];
  // The longest name a temporary file of any run may get must fit the
  // buffer and the file calls alike; otherwise nothing is created at all.
  // Checked on the widest process number, not this run's, so that a folder
  // near the limit is written on every run or on none.
  if (!BuildPath(target, sizeof target, runtime_dir, target_suffix) ||
      !BuildProcessTempPath(temp, sizeof temp, target, kWidestProcessNumber) ||
      !platform.FileCallsTakePath(temp)) {
    TracePayloadFailure(platform, kTracePayloadPathTooLong, target[0] ? target : target_suffix);
    return;
  }

  if (locked)
    ClearLeftovers(platform, target);

  const void* bytes = nullptr;
  size_t size = 0;
  if (!platform.FindPayload(kPayloadType, name, &bytes, &size)) {
    TracePayloadFailure(platform, kTracePayloadMissing, target);
    return;
  }
  // Nothing to do: also spares a package that a running title holds open,
  // and keeps launchers started together from moving files under each other.
  if (FileHoldsExactly(platform, target, bytes, size)) {
    platform.ReportFact(kFactPackageLeft, target);
    ReportWhereItLies(platform, target);
    return;
  }
  // A rename would replace a read-only file on some systems; the launcher
  // leaves it alone everywhere, as Windows itself would.
  if (platform.IsReadOnlyFile(target)) {
    TracePayloadFailure(platform, kTracePayloadReadOnly, target);
    return;
  }
  FILE* file = CreateTempFile(platform, target, locked, temp, sizeof temp);
  if (!file) {
    platform.TraceFailure(kTracePayloadNoTempFile, target);
    return;
  }
  // Read back before it may replace anything: only a complete file does,
  // and only once its bytes are on the disk, so that a power cut right after
  // the move cannot leave the package holding anything else.
  // Traced before the temporary file is removed: right after the refused
  // call, while Windows' error is still that call's.
  if (!WriteAndClose(file, bytes, size) || !FileHoldsExactly(platform, temp, bytes, size) ||
      WithBusyRetries(platform, [&] { return platform.FlushFileToDisk(temp); }) != kFileDone) {
    platform.TraceFailure(kTracePayloadWriteFailed, target);
    RemoveFile(platform, temp);
    return;
  }
  if (WithBusyRetries(platform, [&] { return platform.MoveFileOver(temp, target); }) != kFileDone) {
    platform.TraceFailure(kTracePayloadReplaceFailed, target);
    RemoveFile(platform, temp);
    return;
  }
  platform.ReportFact(kFactPackageWritten, target);
  ReportWhereItLies(platform, target);
}
