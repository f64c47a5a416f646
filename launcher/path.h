// Building paths from the runtime directory and fixed suffixes.
#ifndef LAUNCHER_PATH_H_
#define LAUNCHER_PATH_H_

#include <stddef.h>

// Writes |prefix| (empty, or ending in a separator) followed by |suffix| into
// |out|, NUL-terminated. Returns 1, or 0 when it does not fit in |size|
// bytes (|out| then holds an empty text).
int BuildPath(char* out, size_t size, const char* prefix, const char* suffix);

// Writes the name of a temporary file for |target| that belongs to the
// process numbered |number|: "<target>.<number in hex>.tmp". Returns 1, or 0
// when it does not fit (|out| then holds an empty text).
int BuildProcessTempPath(char* out, size_t size, const char* target, unsigned long number);

// Returns 1 when |path| is a name the launcher gives a temporary file of
// |target|: "<target>.tmp", or "<target>.<number>.tmp" with a process number
// as BuildProcessTempPath writes it (lower-case hex digits, as many as an
// unsigned long may have); 0 otherwise.
int IsTempPathOf(const char* path, const char* target);

#endif  // LAUNCHER_PATH_H_
