#include "path.h"

#include <string.h>

#include "literals.h"

// Plain copies rather than snprintf: on Windows the C library's formatted
// output would cost more than the rest of the program.
int BuildPath(char* out, size_t size, const char* prefix, const char* suffix) {
  size_t prefix_length = strlen(prefix);
  size_t suffix_length = strlen(suffix);
  if (size == 0)
    return 0;
  if (prefix_length >= size || suffix_length >= size - prefix_length) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out, prefix, prefix_length);
  memcpy(out + prefix_length, suffix, suffix_length + 1);
  return 1;
}

int BuildProcessTempPath(char* out, size_t size, const char* target, unsigned long number) {
  // "." then up to 16 hex digits, most significant first, then the suffix.
  char tail[1 + 2 * sizeof number + sizeof kTempFileSuffix];
  char digits[2 * sizeof number];
  size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[number & 0xF];
    number >>= 4;
  } while (number != 0);
  size_t at = 0;
  tail[at++] = '.';
  while (count > 0)
    tail[at++] = digits[--count];
  memcpy(tail + at, kTempFileSuffix, sizeof kTempFileSuffix);
  return BuildPath(out, size, target, tail);
}

int IsTempPathOf(const char* path, const char* target) {
  size_t target_length = strlen(target);
  if (strncmp(path, target, target_length) != 0)
    return 0;
  const char* rest = path + target_length;
  if (strcmp(rest, kTempFileSuffix) == 0)
    return 1;
  if (*rest++ != '.')
    return 0;
  size_t digits = 0;
  while ((*rest >= '0' && *rest <= '9') || (*rest >= 'a' && *rest <= 'f')) {
    ++rest;
    ++digits;
  }
  return digits >= 1 && digits <= 2 * sizeof(unsigned long) && strcmp(rest, kTempFileSuffix) == 0;
}
