// libFuzzer target for the runtime-folder rule: any bytes the registry could
// return, in a buffer exactly that long so AddressSanitizer sees any read
// beyond it, into destinations of the launcher's size and of a size the
// input picks. Each result is compared with a plain model of the rule, so a
// wrong answer is found, not only an unsafe one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "literals.h"
#include "locator.h"

namespace {

// The program path of an unquoted command: up to the end of the first ".exe",
// in any letter case, that ends the text or stands before a blank or a tab.
std::string UnquotedProgram(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
    size_t end = at + 4;
    if (end == text.size() || text[end] == ' ' || text[end] == '\t')
      return text.substr(0, end);
  }
  return text;
}

// The folder the rule should give for |bytes|, or "" when it gives none.
std::string ModelRuntimeDir(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\0'));
  if (text.empty())
    return "";
  std::string program;
  if (text[0] == '"') {
    const std::string rest = text.substr(1);
    const size_t closing = rest.find('"');
    program = closing != std::string::npos ? rest.substr(0, closing) : UnquotedProgram(rest);
  } else {
    program = UnquotedProgram(text);
  }
  const size_t separator = program.find_last_of("\\/");
  return separator == std::string::npos ? "" : program.substr(0, separator + 1);
}

void Check(const char* value, size_t size, size_t dir_size, const std::string& model) {
  char* dir = static_cast<char*>(malloc(dir_size));
  memset(dir, 'M', dir_size);
  dir[0] = '\0';

  int result = ExtractRuntimeDir(value, size, dir, dir_size);
  size_t length = strnlen(dir, dir_size);
  if (length == dir_size)
    abort();  // not terminated within the destination
  const bool fits = !model.empty() && model.size() < dir_size;
  if (result != (fits ? 1 : 0))
    abort();  // found a folder the rule does not give, or missed one
  if (!result) {
    if (length != 0 || dir[1] != 'M')
      abort();  // a failed call must leave the destination as it was
  } else if (std::string(dir) != model) {
    abort();  // not the folder the rule gives
  }
  free(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* value = static_cast<char*>(malloc(size ? size : 1));
  if (size)
    memcpy(value, data, size);
  const std::string model = ModelRuntimeDir(std::string(value, size));
  Check(value, size, kRuntimeDirSize, model);
  Check(value, size, size % 32 + 2, model);
  free(value);
  return 0;
}
