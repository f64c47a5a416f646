#include "path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BuildPathTest, AppendsTheSuffixWithinTheBuffer) {
  struct Case {
    const char* prefix;
    const char* suffix;
    int result;
    const char* path;
  };
  // The buffer holds 12 characters and the NUL.
  const Case cases[] = {
      {"C:\\Rt\\", "S1.PKG", 1, "C:\\Rt\\S1.PKG"},
      {"", "tarvex.exe", 1, "tarvex.exe"},
      {"C:\\Rt\\", "S1.PKG1", 0, ""},
      {"C:\\Runtime\\Dir\\", "", 0, ""},
      {"", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " + " + c.suffix);
    char out[14];
    out[13] = 'X';  // must survive: only 13 bytes are handed over
    EXPECT_EQ(c.result, BuildPath(out, 13, c.prefix, c.suffix));
    EXPECT_STREQ(c.path, out);
    EXPECT_EQ('X', out[13]);
  }
}

// Only the names the launcher gives temporary files are taken for its
// leftovers: nothing else beside the packages is ever cleared away.
TEST(IsTempPathOfTest, KnowsOnlyTheLaunchersTemporaryNames) {
  struct Case {
    const char* path;
    int result;
  };
  const std::string longest = "C:\\Rt\\S1.PKG." + std::string(2 * sizeof(unsigned long), 'f') + ".tmp";
  const std::string too_long = "C:\\Rt\\S1.PKG." + std::string(2 * sizeof(unsigned long) + 1, 'f') + ".tmp";
  const Case cases[] = {
      {"C:\\Rt\\S1.PKG.tmp", 1},
      {"C:\\Rt\\S1.PKG.0.tmp", 1},
      {"C:\\Rt\\S1.PKG.beef.tmp", 1},
      {longest.c_str(), 1},
      {too_long.c_str(), 0},
      {"C:\\Rt\\S1.PKG", 0},
      {"C:\\Rt\\S1.PKG..tmp", 0},
      {"C:\\Rt\\S1.PKG.BEEF.tmp", 0},
      {"C:\\Rt\\S1.PKG.beeg.tmp", 0},
      {"C:\\Rt\\S1.PKG.beef.tmp.tmp", 0},
      {"C:\\Rt\\S1.PKG.tmpx", 0},
      {"C:\\Rt\\S1.PKG.beef.TMP", 0},
      {"C:\\Rt\\S1.PKG.bak", 0},
      {"C:\\Rt\\S2.PKG.tmp", 0},
      {"C:\\Rt\\S1.PKGX.tmp", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, IsTempPathOf(c.path, "C:\\Rt\\S1.PKG"));
  }
  // Every name BuildProcessTempPath gives is one.
  for (unsigned long number : {0ul, 1ul, 0xbeeful, static_cast<unsigned long>(-1)}) {
    char temp[64];
    ASSERT_EQ(1, BuildProcessTempPath(temp, sizeof temp, "C:\\Rt\\S1.PKG", number));
    EXPECT_EQ(1, IsTempPathOf(temp, "C:\\Rt\\S1.PKG")) << temp;
  }
}

}  // namespace
