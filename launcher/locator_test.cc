#include "locator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "literals.h"
#include "test_platform.h"

namespace {

constexpr char kUntouched[] = "untouched";

struct LocateCase {
  const char* label;
  bool registered;
  std::string value;
  int result;
  std::string dir;  // the destination afterwards
};

// A program path of exactly |units| UTF-16 units, C:\ddd...\eee...\tarvex.exe,
// with |letter| (UTF-8, taking |letter_units| units) for d and e; its folder
// goes to |folder|.
std::string LongProgramPath(size_t units, const std::string& letter, size_t letter_units, std::string* folder) {
  const std::string name = kInterpreterSuffix;
  std::string dir = "C:\\";
  size_t dir_units = 3;
  auto add = [&](size_t count) {
    for (size_t i = 0; i < count; ++i)
      dir += letter;
    dir += "\\";
    dir_units += count * letter_units + 1;
  };
  while (dir_units + 60 * letter_units + 1 + name.size() < units)
    add(60);
  add((units - dir_units - name.size() - 1) / letter_units);
  // An odd unit left over is one more separator.
  if (dir_units + name.size() < units)
    add(0);
  *folder = dir;
  return dir + name;
}

std::vector<LocateCase> LocateCases() {
  std::vector<LocateCase> cases = {
      {"quoted path with a blank", true, "\"C:\\Program Files\\Rt\\tarvex.exe\" \"%1\"", 1, "C:\\Program Files\\Rt\\"},
      {"unquoted path", true, "C:\\Rt\\tarvex.exe %1", 1, "C:\\Rt\\"},
      {"forward slashes", true, "C:/Rt/tarvex.exe", 1, "C:/Rt/"},
      {"switch after quoted path", true, "\"D:\\Rt\\tarvex.exe\" /open \"%1\"", 1, "D:\\Rt\\"},
      {"switch after unquoted upper-case path", true, "C:\\Program Files\\Rt\\TARVEX.EXE /open %1", 1,
       "C:\\Program Files\\Rt\\"},
      {"separator first", true, "\\tarvex.exe", 1, "\\"},
      {"blank before the quote", true, " \"C:\\Rt\\tarvex.exe\" \"%1\"", 1, " \"C:\\Rt\\"},
      {"mixed separators", true, "\"C:\\Rt/bin\\tarvex.exe\"", 1, "C:\\Rt/bin\\"},
      {"second .exe path among the arguments", true, "C:\\Rt\\tarvex.exe D:\\Tools\\open.exe %1", 1, "C:\\Rt\\"},
      {"tab after the .exe", true, "C:\\Rt\\tarvex.exe\t/open %1", 1, "C:\\Rt\\"},
      {".exe inside a folder name", true, "C:\\a.exe.d\\tarvex.exe %1", 1, "C:\\a.exe.d\\"},
      {"no closing quote", true, "\"C:\\Rt\\tarvex.exe /open", 1, "C:\\Rt\\"},
      {"quoted bare name with a switch", true, "\"tarvex.exe\" /open", 0, kUntouched},
      {"bare name", true, "tarvex.exe %1", 0, kUntouched},
      {"empty value", true, "", 0, kUntouched},
      {"lone quote", true, "\"", 0, kUntouched},
      {"not registered", false, "", 0, kUntouched},
      // UTF-8: no byte of a multi-byte letter is a separator, a quote or a
      // blank, so letters of any script stand beside them as ASCII does.
      {"Cyrillic folder, quoted", true, "\"C:\\\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b\\\xd0\x96\\tarvex.exe\" \"%1\"", 1,
       "C:\\\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b\\\xd0\x96\\"},
      // U+8868 and U+30BD end in the byte 0x5C in Shift JIS, not in UTF-8.
      {"Japanese folder, unquoted, a switch", true, "C:\\\xe8\xa1\xa8\xe3\x82\xbd\\tarvex.exe /open %1", 1,
       "C:\\\xe8\xa1\xa8\xe3\x82\xbd\\"},
      {"Polish letters around the quote", true,
       "\"\xc5\x81\xc3\xb3" "d\xc5\xba/\xc5\x81" "a\xc5\x84" "cut\\tarvex.exe\"\xc5\x81 \"%1\"", 1,
       "\xc5\x81\xc3\xb3" "d\xc5\xba/\xc5\x81" "a\xc5\x84" "cut\\"},
      {"letter beyond the BMP, unquoted", true, "D:\\\xf0\x9f\x8e\xae\\tarvex.exe\xf0\x9f\x8e\xae %1", 1,
       "D:\\\xf0\x9f\x8e\xae\\"},
      {"non-ASCII letters, no separator", true, "\xd0\x96\xd0\x96.exe %1", 0, kUntouched},
  };
  // The longest value read is 1023 UTF-16 units, whatever the letters: in
  // UTF-8 up to three bytes each.
  struct Letter {
    const char* label;
    std::string utf8;
    size_t units;
  };
  const Letter letters[] = {
      {"ASCII", "e", 1},
      {"Cyrillic", "\xd0\x96", 1},
      {"Japanese", "\xe6\x97\xa5", 1},
      {"beyond the BMP", "\xf0\x9f\x8e\xae", 2},
  };
  for (const Letter& letter : letters) {
    std::string folder;
    std::string unused;
    std::string longest = LongProgramPath(kOpenCommandUnits - 1, letter.utf8, letter.units, &folder);
    std::string too_long = LongProgramPath(kOpenCommandUnits, letter.utf8, letter.units, &unused);
    EXPECT_EQ(kOpenCommandUnits - 1, Utf16Units(longest));
    EXPECT_EQ(kOpenCommandUnits, Utf16Units(too_long));
    cases.push_back({letter.label, true, longest, 1, folder});
    cases.push_back({letter.label, true, too_long, 0, kUntouched});
  }
  return cases;
}

TEST(LocateRuntimeDirTest, TakesTheFolderOfTheProgramPath) {
  for (const LocateCase& c : LocateCases()) {
    SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(Utf16Units(c.value)) + " units");
    TestPlatform platform;
    platform.registered = c.registered;
    platform.open_command = c.value;
    char dir[kRuntimeDirSize];
    strcpy(dir, kUntouched);

    EXPECT_EQ(c.result, LocateRuntimeDir(platform, dir, sizeof dir));
    EXPECT_EQ(c.dir, dir);
    EXPECT_EQ("vorn_file\\shell\\open\\command", platform.queried_subkey);
    EXPECT_EQ(kRuntimeDirSize, platform.queried_buffer_size);
  }
}

// Every read stays within the bytes the query returned: the buffers here
// are exactly that long, so AddressSanitizer catches a read beyond them.
TEST(ExtractRuntimeDirTest, ReadsOnlyTheReturnedBytes) {
  struct BoundsCase {
    const char* label;
    std::string bytes;  // exactly what the query returned, NUL or not
    int result;
    std::string dir;
  };
  const BoundsCase cases[] = {
      {"nothing returned", "", 0, kUntouched},
      {"no NUL within the count", "C:\\Rt\\tarvex.exe", 1, "C:\\Rt\\"},
      {"no NUL, cut inside the folder", "C:\\Rt\\tar", 1, "C:\\Rt\\"},
      {"no NUL, ends in a separator", "\"C:\\Rt\\", 1, "C:\\Rt\\"},
      {"text ends before the count", std::string("C:\\Rt\\t.exe\0D:\\Other\\", 22), 1, "C:\\Rt\\"},
      {"NUL first", std::string("\0C:\\Rt\\", 7), 0, kUntouched},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<char> value(c.bytes.begin(), c.bytes.end());
    char dir[kRuntimeDirSize];
    strcpy(dir, kUntouched);
    EXPECT_EQ(c.result, ExtractRuntimeDir(value.data(), value.size(), dir, sizeof dir));
    EXPECT_EQ(c.dir, dir);
  }
}

TEST(ExtractRuntimeDirTest, LeavesTheDestinationWhenThePrefixDoesNotFit) {
  const char value[] = "C:\\Rt\\tarvex.exe";
  std::vector<char> dir(6, 'z');  // "C:\Rt\" needs 7 bytes with its NUL
  EXPECT_EQ(0, ExtractRuntimeDir(value, sizeof value, dir.data(), dir.size()));
  EXPECT_EQ(std::string(6, 'z'), std::string(dir.begin(), dir.end()));

  std::vector<char> exact(7, 'z');
  EXPECT_EQ(1, ExtractRuntimeDir(value, sizeof value, exact.data(), exact.size()));
  EXPECT_STREQ("C:\\Rt\\", exact.data());
}

// Expandable open commands name the program folders as the shell that runs
// them sees them: references are renamed as they pair when expanded.
TEST(RenameVariableReferencesTest, RenamesWholeReferencesInAnyCase) {
  struct Case {
    const char* command;
    const char* renamed;
  };
  const Case cases[] = {
      {"\"%ProgramFiles%\\Vorn\\tarvex.exe\" \"%1\"", "\"%ProgramW6432%\\Vorn\\tarvex.exe\" \"%1\""},
      {"%programfiles%\\a;%PROGRAMFILES%\\b", "%ProgramW6432%\\a;%ProgramW6432%\\b"},
      // Other variables, and the name as plain text, stay.
      {"%ProgramFiles(x86)%\\Vorn\\tarvex.exe", "%ProgramFiles(x86)%\\Vorn\\tarvex.exe"},
      {"C:\\ProgramFiles\\tarvex.exe", "C:\\ProgramFiles\\tarvex.exe"},
      {"%ProgramFiles\\tarvex.exe", "%ProgramFiles\\tarvex.exe"},
      // Only the whole name: not one that starts with it, nor its start.
      {"%ProgramFilesX%;%ProgramFile%;%%", "%ProgramFilesX%;%ProgramFile%;%%"},
      // %A% pairs first: the name between the next two is plain text.
      {"%A%ProgramFiles%B%", "%A%ProgramFiles%B%"},
      {"%%ProgramFiles%%", "%%ProgramFiles%%"},
      {"%%%ProgramFiles%", "%%%ProgramW6432%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    char command[64];
    snprintf(command, sizeof command, "%s", c.command);
    RenameVariableReferences(command, "ProgramFiles", "ProgramW6432");
    EXPECT_STREQ(c.renamed, command);
  }
}

}  // namespace
