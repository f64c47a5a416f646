// The operating system behind one small interface: the few things the
// launcher needs from it, with every platform error turned into a plain
// result. platform-win32.cc holds the real one; tests supply fakes.
//
// Every text that crosses this interface, paths and the open command above
// all, is NUL-terminated UTF-8, whatever the system's code page: a folder
// may be named in any script. The platform converts at its edge, refusing
// what is not valid UTF-8 or UTF-16 rather than guessing at it.
#ifndef LAUNCHER_PLATFORM_H_
#define LAUNCHER_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// What became of a file operation.
enum FileResult {
  kFileDone,
  // Refused for now: another process has the file open (a sharing
  // violation or access denied), as scanners and indexers do for a moment
  // after a file is written. Worth trying again shortly.
  kFileBusy,
  // Refused for good: trying again would not help.
  kFileFailed,
};

class Platform {
 public:
  // Reads the default value of |subkey| below HKEY_CLASSES_ROOT as text into
  // |buffer|, with any environment variables in it expanded when the value
  // is stored as an expandable string. On entry |*byte_count| is the
  // buffer's size; on success it is the number of bytes stored, the
  // terminating NUL included. Returns 1 when the value was read, 0 on any
  // failure: missing key, no access, not text, not valid UTF-16, a value or
  // its expansion of kOpenCommandUnits UTF-16 units or more, or more bytes
  // than the buffer holds.
  virtual int ReadClassesRootText(const char* subkey, char* buffer, size_t* byte_count) = 0;

  // Finds the resource |name| of type |type| carried in the program's own
  // image. Returns 1 with its bytes and length, or 0 when it cannot be found,
  // loaded or locked.
  virtual int FindPayload(const char* type, const char* name, const void** bytes, size_t* size) = 0;

  // Returns 1 when every file call the launcher makes can take |path|, as
  // given or made absolute from the current directory; 0 when it is too long
  // for some of them.
  virtual int FileCallsTakePath(const char* path) = 0;

  // Opens the file |path| as a C stream, with the C library's |mode| ("wb":
  // created or emptied, for writing; "rb": for reading). Others may read and
  // write it while it is open. Returns null when it cannot be opened.
  virtual FILE* OpenStream(const char* path, const char* mode) = 0;

  // Returns 1 when |path| names an existing file that is marked read-only,
  // 0 otherwise (a missing file is not read-only).
  virtual int IsReadOnlyFile(const char* path) = 0;

  // Makes the bytes of the closed file |path| reach the disk itself, not
  // only the system's cache, so that a power cut after it cannot leave the
  // file with fewer or other bytes.
  virtual FileResult FlushFileToDisk(const char* path) = 0;

  // Moves the file |from| over |to| in one step, replacing an existing |to|,
  // and asks the system to write the move through to the disk. When not
  // done, |to| is as it was.
  virtual FileResult MoveFileOver(const char* from, const char* to) = 0;

  // Deletes the file |path|, even when it is marked read-only; a path that
  // names nothing counts as done. A folder is never deleted.
  virtual FileResult RemoveFile(const char* path) = 0;

  // Calls |visit| with the path of every file (not folder) in the folder of
  // |path| whose path starts with |path|, as long as the path fits the
  // launcher's path buffers. Returns 1 when the folder was listed, 0 when it
  // could not be.
  using FileVisitor = void (*)(const char* path, void* context);
  virtual int ListFilesStartingWith(const char* path, FileVisitor visit, void* context) = 0;

  // Waits |milliseconds| before the launcher tries again.
  virtual void Pause(unsigned milliseconds) = 0;

  // A number no other running process has, to name files of this run only;
  // never above kWidestProcessNumber.
  virtual unsigned long ProcessNumber() = 0;

  // Makes the packages this program's alone to write, among the launchers
  // that can share the lock, waiting at most |milliseconds| for another to
  // finish. Returns 1 when this program now has them, 0 when not (the wait
  // ran out, or no lock is to be had); only after 1 is ReleasePackages due.
  virtual int AcquirePackages(unsigned milliseconds) = 0;
  virtual void ReleasePackages() = 0;

  // Starts the program file |path| with the single parameter string
  // |parameter|, in the current directory, and does not wait for it. Returns
  // a value above 32 when it started, else an error code from 0 to 32.
  virtual uintptr_t StartProgram(const char* path, const char* parameter) = 0;

  // Hands a diagnostic text to wherever the build sends it: nowhere in a
  // normal build, so a player never sees it. The start-failure messages are
  // the system's own texts in its Windows-1252 code page, not UTF-8.
  virtual void TraceMessage(const char* text) = 0;

  // Traces why a package was not written, |reason| then its |path|, right
  // after the call that Windows refused: the diagnostic build's report adds
  // Windows' error of that call and whether a package is there, kept as it
  // was. Elsewhere it is the two traces alone.
#ifdef LAUNCHER_REPORT
  virtual void TraceFailure(const char* reason, const char* path) = 0;
#else
  void TraceFailure(const char* reason, const char* path) {
    TraceMessage(reason);
    TraceMessage(path);
  }
#endif

  // Hands a fact of the run, |label| followed by |value| (which may be
  // empty), to the diagnostic build's report beside the traced texts: what
  // was read, found, written and started, so that support can place a
  // failure, or see that there was none. Never to the debugger output. A
  // build for players has no report: there the call is no call at all, and
  // the program is byte for byte what it would be without it.
#ifdef LAUNCHER_REPORT
  virtual void ReportFact(const char* label, const char* value) = 0;
#else
  void ReportFact(const char*, const char*) {}
#endif

  // Whether the file that this program opens as |path| lies elsewhere than
  // |path| says, where Windows put it (the player's VirtualStore, under
  // User Account Control, for a 32-bit program writing below Program
  // Files): 1, with where in |where| (|size| bytes), for the diagnostic
  // build's report. A build for players asks nothing.
#ifdef LAUNCHER_REPORT
  virtual int WrittenElsewhere(const char* path, char* where, size_t size) = 0;
#else
  int WrittenElsewhere(const char*, char*, size_t) { return 0; }
#endif

  // Whether Windows has nothing at all at the folder |path| (neither the
  // folder nor any file of that name), for the diagnostic build's report;
  // 0 where it cannot tell. A build for players asks nothing.
#ifdef LAUNCHER_REPORT
  virtual int FolderIsMissing(const char* path) = 0;
#else
  int FolderIsMissing(const char*) { return 0; }
#endif

 protected:
  ~Platform() = default;
};

// The platform the program runs on (platform-win32.cc).
Platform& SystemPlatform();

#endif  // LAUNCHER_PLATFORM_H_
