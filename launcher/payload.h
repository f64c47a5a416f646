// Writes the packages the program carries into the runtime's title folder.
#ifndef LAUNCHER_PAYLOAD_H_
#define LAUNCHER_PAYLOAD_H_

#include <stddef.h>
#include <stdio.h>

class Platform;

// Writes |size| bytes to the C stream |file|, open for writing, and closes
// it. Returns 1 only when the write, the flush and the close all succeeded.
int WriteAndClose(FILE* file, const void* bytes, size_t size);

// Returns 1 when the file |path| can be read and holds exactly |size| bytes,
// the same as |bytes|; 0 otherwise.
int FileHoldsExactly(Platform& platform, const char* path, const void* bytes, size_t size);

// Replaces the file |runtime_dir| + |target_suffix| with the bytes of the
// carried package |name|, unless it holds them already. The bytes go to a
// temporary file beside the target first, are read back and flushed to the
// disk, and only then moved over it, so the target is either replaced whole
// or left exactly as it was: when the package is not carried, a path is too
// long for the file calls, the target is read-only or held open, the disk is
// full, or anything else fails on the way. No temporary file is left behind.
// |locked| says whether this program holds the packages alone
// (Platform::AcquirePackages); only then is the shared temporary name used,
// else one of this process's own, and only then are the temporary files that
// earlier runs which crashed left beside the target, under either kind of
// name, cleared away first. A failure is traced as two texts, the reason and
// the target path; the launch goes on.
void WritePayload(Platform& platform, const char* name, const char* target_suffix, const char* runtime_dir,
                  int locked);

#endif  // LAUNCHER_PAYLOAD_H_
