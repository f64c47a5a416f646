/*
 * Tests the report code on the host with GoogleTest. It checks SHA-256 against the FIPS 180-4
 * vectors and at lengths around block ends, and the filling of Windows texts. It also checks the
 * UTF-8 or Windows-1252 reading, the VirtualStore test, plain paths, cutting a report short, and
 * the file-name and copy-status texts. Expected strings that carry wording are built from the
 * literals.h constants, so the tests check only the code's own separators, numbers, padding and
 * order. Each table-driven test tags a failure with its case's label.
 */
#include "report.h"

#include "literals.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Returns the digest as a std::string, so the tests compare digests with EXPECT_EQ.
std::string Hex(const std::string& bytes) {
  char hex[65];
  Sha256Hex(bytes.data(), bytes.size(), hex);
  return hex;
}

TEST(Sha256Test, GivesFips180Vectors) {
  struct Vector {
    const char* label;
    // A std::string message lets the million-byte case go through the same helper.
    std::string message;
    const char* digest;
  } vectors[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
       "tu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Each vector hashes its message in one Sha256Add call, so the in-block and across-block paths
  // are checked together.
  for (const Vector& vector : vectors)
    EXPECT_EQ(Hex(vector.message), vector.digest) << vector.label;
}

TEST(Sha256Test, PadsAtEachLengthAroundABlocksEnd) {
  // 55 bytes leave room for the length in the block, 56 do not; 64 fill
  // it; 119 and 120 the same a block on.
  struct Length {
    // The message is |length| copies of 'a'. These lengths fall on each side of where the padding
    // needs a second block.
    size_t length;
    const char* digest;
  } lengths[] = {
      {1, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
  for (const Length& length : lengths)
    EXPECT_EQ(Hex(std::string(length.length, 'a')), length.digest) << length.length << " bytes";
}

TEST(FillWindowsTextTest, FillsTheFirstInsertAndLeavesTheOthersOut) {
  struct Case {
    const char* label;
    const char* said;
    const char* insert;
    const char* filled;
  } cases[] = {
      {"no insert", "Access is denied.\r\n", "C:\\x", "Access is denied."},
      {"%1 filled", "%1 is not a valid Win32 application. \r\n", "C:\\Rt\\tarvex.exe",
       "C:\\Rt\\tarvex.exe is not a valid Win32 application."},
      {"%1 with no insert given", "The file %1 is in use.\r\n", nullptr, "The file  is in use."},
      {"%2 and %10 left out", "Copy %1 to %2 (%10).", "a", "Copy a to  ()."},
      {"a % that is no insert", "100% done, %x kept", "a", "100% done, %x kept"},
      {"a % at the end", "Ends in %", "a", "Ends in %"},
      {"only line ends", "\r\n \r\n", "a", ""},
  };
  for (const Case& c : cases) {
    char out[256];
    // The return must be true exactly when the expected text is non-empty, so the "only line ends"
    // case checks the false return.
    EXPECT_EQ(FillWindowsText(c.said, c.insert, out, sizeof out), c.filled[0] != '\0') << c.label;
    EXPECT_STREQ(out, c.filled) << c.label;
  }
}

TEST(FillWindowsTextTest, IsCutToItsRoom) {
  char out[8];
  // out holds 8 bytes, which is 7 characters of the insert and the NUL. The cut falls inside the
  // insert, the rest of the text never appears, and the return stays true.
  EXPECT_TRUE(FillWindowsText("%1 is long", "C:\\Program Files\\Rt", out, sizeof out));
  EXPECT_STREQ(out, "C:\\Prog");
}

TEST(Utf8FromTracedTest, TakesUtf8AsItIsAndElseWindows1252) {
  struct Case {
    const char* label;
    const char* traced;
    const char* utf8;
  } cases[] = {
      {"ASCII", "The specified file was not found. ", "The specified file was not found. "},
      {"UTF-8", "C:\\\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b", "C:\\\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b"},
      {"the registered sign of 1252", "non-Win32\xae .exe", "non-Win32\xc2\xae .exe"},
      {"1252's euro and quotes", "\x80 \x93x\x94", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
      {"a byte 1252 leaves empty", "a\x81", "a\xef\xbf\xbd"},
      {"an overlong UTF-8 form is no UTF-8", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"the last code point is UTF-8", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"past the last code point, no UTF-8", "\xf4\x90\x80\x80", "\xc3\xb4\xef\xbf\xbd\xe2\x82\xac\xe2\x82\xac"},
      {"a byte no sequence starts with", "\xf5\x80\x80", "\xc3\xb5\xe2\x82\xac\xe2\x82\xac"},
      // UTF-16's surrogates are no code points of UTF-8's: just before and
      // after them is, the first and the last of them is not.
      {"the last code point before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"the first surrogate is no UTF-8", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"},
      {"the last surrogate is no UTF-8", "\xed\xbf\xbf", "\xc3\xad\xc2\xbf\xc2\xbf"},
      {"the first code point after them", "\xee\x80\x80", "\xee\x80\x80"},
      // Two bytes: 0xC2 the first lead, 0xC1 an overlong form's.
      {"the first two-byte lead", "\xc2\x80", "\xc2\x80"},
      {"0xC1 leads no UTF-8", "\xc1\xbf", "\xc3\x81\xc2\xbf"},
  };
  // Every case fits in 64 bytes, so each conversion must return true. The invalid cases show each
  // byte of the input read as Windows-1252.
  for (const Case& c : cases) {
    char out[64];
    EXPECT_TRUE(Utf8FromTraced(c.traced, out, sizeof out)) << c.label;
    EXPECT_STREQ(out, c.utf8) << c.label;
  }
  char small[4];
  // Each 0xAE needs 2 bytes in UTF-8. Two of them plus the NUL exceed 4 bytes, giving false, while
  // one needs 3 bytes and fits.
  EXPECT_FALSE(Utf8FromTraced("\xae\xae", small, sizeof small));
  EXPECT_TRUE(Utf8FromTraced("\xae", small, sizeof small));
}

TEST(RedirectedTest, TellsTheVirtualStoreFromAnotherNameOfTheSameFile) {
  struct Case {
    const char* label;
    const char* asked;
    const char* written;
    bool redirected;
  } cases[] = {
      {"where asked", "C:\\Rt\\Partition\\S1.PKG", "\\\\?\\C:\\Rt\\Partition\\S1.PKG", false},
      {"not said", "C:\\Program Files (x86)\\Rt\\S1.PKG", "", false},
      {"a mapped drive", "Z:\\Rt\\S1.PKG", "\\\\?\\UNC\\server\\games\\Rt\\S1.PKG", false},
      {"a substituted drive", "S:\\Rt\\S1.PKG", "\\\\?\\C:\\Games\\Rt\\S1.PKG", false},
      {"a short name", "C:\\PROGRA~2\\Rt\\S1.PKG", "\\\\?\\C:\\Program Files (x86)\\Rt\\S1.PKG", false},
      {"the VirtualStore", "C:\\Program Files (x86)\\Rt\\S1.PKG",
       "\\\\?\\C:\\Users\\ann\\AppData\\Local\\VirtualStore\\Program Files (x86)\\Rt\\S1.PKG", true},
      {"the VirtualStore, asked by a short name", "C:\\PROGRA~2\\Rt\\S1.PKG",
       "\\\\?\\C:\\Users\\ann\\AppData\\Local\\virtualstore\\Program Files (x86)\\Rt\\S1.PKG", true},
      {"a runtime kept in the VirtualStore itself", "C:\\Users\\ann\\AppData\\Local\\VirtualStore\\Rt\\S1.PKG",
       "\\\\?\\C:\\Users\\ann\\AppData\\Local\\VirtualStore\\Rt\\S1.PKG", false},
      {"a folder named only like it", "C:\\Rt\\S1.PKG", "\\\\?\\C:\\VirtualStores\\Rt\\S1.PKG", false},
  };
  // Only paths written inside the VirtualStore folder but asked outside it give true, whatever the
  // folder's letter case. Another name for the same file gives false, as does a folder whose name
  // only starts alike.
  for (const Case& c : cases)
    EXPECT_EQ(Redirected(c.asked, c.written), c.redirected) << c.label;
}

// A report of |lines| bytes of lines, and room for its notes.
struct Lines {
  // report points into text, with |lines| bytes for lines and 512 more for notes. The default 1024
  // plus 512 stays inside the 4096-byte text.
  explicit Lines(size_t lines = 1024) : report{text, lines, lines + 512} {}
  char text[4096];
  Report report;
};

TEST(PlainPathTest, NamesAFileAsAProgramDoes) {
  struct Case {
    const char* label;
    const char* path;
    const char* plain;
  } cases[] = {
      {"a final path", "\\\\?\\C:\\Users\\ann\\S1.PKG", "C:\\Users\\ann\\S1.PKG"},
      {"a share's", "\\\\?\\UNC\\server\\games\\S1.PKG", "\\\\server\\games\\S1.PKG"},
      {"a path as it is", "C:/Rt/S1.PKG", "C:\\Rt\\S1.PKG"},
  };
  for (const Case& c : cases) {
    char out[128];
    // Each case checks one part of PlainPath: the plain prefix dropped, the share prefix turned
    // into two backslashes, or forward slashes turned into backslashes.
    PlainPath(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.plain) << c.label;
  }
}

TEST(ReportTest, IsCutShortAtALineAndEndsInTheNotesRoom) {
  // With 256 bytes, "First:", a blank, 200 x and CR LF take 209 bytes. "Second:" and its blank
  // reach 217, and its 200 x would reach 417, so the report is rolled back to 209 and "Third:" is
  // never added.
  Lines lines(256);
  std::string long_value(200, 'x');
  ReportLine(lines.report, "First:", long_value.c_str());
  ReportLine(lines.report, "Second:", long_value.c_str());
  ReportLine(lines.report, "Third:", "y");
  // What the file holds: the lines, closed.
  ReportCloseLines(lines.report);
  // saved is the text after ReportCloseLines, which is what the file holds, and ReportEnd may only
  // add to it.
  const std::string saved = lines.text;
  ReportEnd(lines.report, "C:\\Rt\\launcher-report-20261214-140305.txt", 0, "");
  const std::string text = lines.text;
  EXPECT_NE(saved.find(std::string(kFactCutShort)), std::string::npos) << "the file says so too: " << saved;
  // ReportEnd calls ReportCloseLines again, yet the cut-short note must appear once, as equal find
  // and rfind positions show.
  EXPECT_EQ(text.find(std::string(kFactCutShort)), text.rfind(std::string(kFactCutShort))) << "once: " << text;
  EXPECT_EQ(text.substr(0, saved.size()), saved);
  EXPECT_EQ(text.find("Second:"), std::string::npos) << "nothing once a line does not fit: " << text;
  EXPECT_EQ(text.find("Third:"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kFactCutShort)), std::string::npos) << text;
  // The saved-in branch adds no line end, so the text must end exactly with the path.
  EXPECT_EQ(text.substr(text.size() - strlen("C:\\Rt\\launcher-report-20261214-140305.txt")),
            "C:\\Rt\\launcher-report-20261214-140305.txt");
}

TEST(ReportTest, TellsARefusalAndTheStartWithWindowsTexts) {
  Lines lines;
  ReportRefusal(lines.report, 5, "Access is denied.\r\n", "C:\\Rt\\S1.PKG", true);
  ReportStart(lines.report, false, 11, 193, "%1 is not a valid Win32 application.\r\n", "C:\\Rt\\tarvex.exe");
  // The refusal's text loses its CR LF, and the start's %1 takes the interpreter path. The blanks,
  // colons and line ends between the literals are the code's own.
  EXPECT_EQ(std::string(lines.text), std::string(kFactRefusal) + " 5: Access is denied.\r\n" + kFactPackageKept +
                                         "\r\n" + kFactStartFailed + " 11" + kReportWindowsError +
                                         " 193: C:\\Rt\\tarvex.exe is not a valid Win32 application.\r\n");
}

TEST(ReportFileSuffixTest, NamesEachSaveInASecondApart) {
  struct Case {
    const char* label;
    unsigned month, day, hour, minute, second, number;
    const char* suffix;
  } cases[] = {
      {"the first name", 12, 14, 14, 3, 5, 1, "-report-20261214-140305.txt"},
      {"the second in that second", 12, 14, 14, 3, 5, 2, "-report-20261214-140305-2.txt"},
      {"the last tried", 1, 2, 0, 0, 0, 99, "-report-20260102-000000-99.txt"},
  };
  for (const Case& c : cases) {
    char out[64];
    // The year is fixed across the cases. Number 1 adds no "-N" part, and every field is padded to
    // its width, as the midnight case shows.
    ReportFileSuffix(out, sizeof out, 2026, c.month, c.day, c.hour, c.minute, c.second, c.number);
    EXPECT_STREQ(out, c.suffix) << c.label;
  }
}

TEST(CopyStatusTest, TellsEachCopyApart) {
  // The start that every failed case shares, up to the copy number.
  const std::string not_copied = std::string(kReportNotCopiedAt) + " 14:03:05 (copy 3";
  struct Case {
    const char* label;
    bool copied;
    unsigned number, tries;
    unsigned long error;
    const char* said;
    std::string told;
  } cases[] = {
      {"copied", true, 1, 1, 0, "", std::string(kReportCopiedAt) + " 14:03:05 (copy 1)" + kReportCopied},
      {"copied again, after tries", true, 2, 3, 0, "",
       std::string(kReportCopiedAt) + " 14:03:05 (copy 2)" + kReportCopied},
      {"held the whole time", false, 3, 40, 5, "Access is denied.\r\n",
       not_copied + ", 40 tries)" + kReportNotCopied + " 5: Access is denied."},
      {"refused at the one try", false, 3, 1, 1418, "Thread does not have a clipboard open.\r\n",
       not_copied + ", 1 try)" + kReportNotCopied + " 1418: Thread does not have a clipboard open."},
      {"no memory for it: no try", false, 3, 0, 8, "Not enough memory resources are available to process this "
       "command.\r\n", not_copied + ")" + kReportNotCopied + " 8: Not enough memory resources are available to "
       "process this command."},
      {"Windows gave no text", false, 3, 2, 1234, "", not_copied + ", 2 tries)" + kReportNotCopied + " 1234"},
  };
  for (const Case& c : cases) {
    char out[512];
    // Every case is made at 14:03:05. Copied cases pass tries that are never shown. An empty
    // Windows text leaves the error number with no colon after it.
    CopyStatus(out, sizeof out, c.copied, c.number, 14, 3, 5, c.tries, c.error, c.said);
    EXPECT_EQ(std::string(out), c.told) << c.label;
  }
}

// A line of |size| bytes holds its start whole and as much of Windows'
// text as fits, a NUL at its end; never a byte past it.
TEST(CopyStatusTest, CutToItsRoom) {
  const std::string whole = std::string(kReportNotCopiedAt) + " 14:03:05 (copy 3, 40 tries)" + kReportNotCopied +
                            " 5: Access is denied.";
  // ": Access is denied." takes 19 bytes, so the text before it is whole - 19 long. whole + 1 fits
  // everything, and whole loses only the final period. whole - 15 leaves 2 bytes for the text,
  // enough for "A" and a colon. whole - 16 leaves 1 byte, so there is no text and no colon. whole
  // - 18 leaves no room past the error number, so the status ends at " 5".
  for (size_t size : {whole.size() + 1, whole.size(), whole.size() - 15, whole.size() - 16, whole.size() - 18}) {
    std::vector<char> out(size);
    // The Windows text here has no line end, so nothing is trimmed before the cut.
    CopyStatus(out.data(), size, false, 3, 14, 3, 5, 40, 5, "Access is denied.");
    const std::string told(out.data());
    EXPECT_LT(told.size(), size);
    EXPECT_EQ(whole.substr(0, told.size()), told) << size;
    // At most the 19 bytes of the colon and Windows' words may be missing, so the error number is
    // never cut.
    EXPECT_GE(told.size() + 19, whole.size()) << "only Windows' words are cut: " << size;
    EXPECT_NE(':', told.back()) << "no colon without Windows' words after it: " << size;
  }
}

}  // namespace
