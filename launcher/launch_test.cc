#include "launch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "literals.h"
#include "start_failure.h"
#include "test_platform.h"

namespace {

constexpr char kParameter[] =
    "$ULK/VEK2DEMO/DEMO.vorn$%5fload+%22ulk%2fvek2demo%2fs1%2epkg%22%0d%0ago%0d%0amain%0d%0a";
constexpr char kS1Suffix[] = "Partition\\Ulk\\Vek2demo\\S1.PKG";
constexpr char kS2Suffix[] = "Partition\\Ulk\\Vek2demo\\S2.PKG";

// The runtime is registered in a scratch folder; on Linux a backslash is an
// ordinary file-name character, so the packages land in that folder under
// names such as "Partition\Ulk\Vek2demo\S1.PKG".
class RunLauncherTest : public testing::Test {
 protected:
  RunLauncherTest() {
    platform_.registered = true;
    platform_.open_command = "\"" + dir_.prefix() + "tarvex.exe\" /open \"%1\"";
    platform_.payloads = {{"S1", PackageBytes('1', 6387)}, {"S2", PackageBytes('2', 1778)}};
  }

  // The seam calls, less the file operations, in order.
  std::vector<std::string> MainCalls() const {
    std::vector<std::string> main;
    for (const std::string& call : platform_.calls) {
      bool file_operation = false;
      for (const char* operation : {"OpenStream", "IsReadOnlyFile", "ListFilesStartingWith", "RemoveFile",
                                    "FlushFileToDisk", "MoveFileOver", "Pause"})
        file_operation = file_operation || call.rfind(operation, 0) == 0;
      if (!file_operation)
        main.push_back(call);
    }
    return main;
  }

  ScratchDir dir_;
  TestPlatform platform_;
};

TEST_F(RunLauncherTest, LocatesWritesBothPackagesThenStarts) {
  EXPECT_EQ(1, RunLauncher(platform_));

  const std::vector<std::string> expected = {
      "ReadClassesRootText",
      "AcquirePackages",
      "FindPayload PKG S1",
      "FindPayload PKG S2",
      "ReleasePackages",
      "StartProgram " + dir_.prefix() + "tarvex.exe",
  };
  EXPECT_EQ(expected, MainCalls());
  EXPECT_GT(platform_.lock_wait, 0u);
  EXPECT_EQ(kParameter, platform_.started_parameter);
  EXPECT_EQ(platform_.payloads[0].bytes, ReadFile(dir_.prefix() + kS1Suffix));
  EXPECT_EQ(platform_.payloads[1].bytes, ReadFile(dir_.prefix() + kS2Suffix));
  EXPECT_EQ((std::set<std::string>{kS1Suffix, kS2Suffix}), dir_.Entries());
  EXPECT_TRUE(platform_.traces.empty());
}

TEST_F(RunLauncherTest, TracesOnlyTheMessageOfAFailedStart) {
  struct Case {
    uintptr_t start_result;
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      {28, {" The DDE transaction could not be completed because the request timed out. "}},
      {5, {"The operating system denied access to the specified file.  "}},
      {0, {"Out of memory"}},
      {32, {"The specified dynamic-link library was not found.  "}},
      {1, {}},
      {33, {}},
      {42, {}},
      {UINTPTR_MAX, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_result);
    platform_.start_result = c.start_result;
    platform_.traces.clear();
    EXPECT_EQ(1, RunLauncher(platform_));
    EXPECT_EQ(c.traces, platform_.traces);
  }
}

// Every code a start can fail with: its own message once, if it has one.
TEST_F(RunLauncherTest, TracesTheMessageOfEveryFailureCodeOnce) {
  for (uintptr_t code = 0; code <= 32; ++code) {
    SCOPED_TRACE(code);
    platform_.start_result = code;
    platform_.traces.clear();
    EXPECT_EQ(1, RunLauncher(platform_));
    const char* message = StartFailureMessage(code);
    EXPECT_EQ(message ? std::vector<std::string>{message} : std::vector<std::string>{}, platform_.traces);
  }
}

TEST_F(RunLauncherTest, NotRegisteredUsesPathsRelativeToTheCurrentFolder) {
  platform_.registered = false;
  platform_.start_result = 2;
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  int status = RunLauncher(platform_);
  ASSERT_EQ(0, chdir(previous));

  EXPECT_EQ(1, status);
  EXPECT_EQ("tarvex.exe", platform_.started_path);
  EXPECT_EQ(kParameter, platform_.started_parameter);
  EXPECT_EQ(platform_.payloads[0].bytes, ReadFile(dir_.prefix() + kS1Suffix));
  EXPECT_EQ(platform_.payloads[1].bytes, ReadFile(dir_.prefix() + kS2Suffix));
  EXPECT_EQ(std::vector<std::string>{"The specified file was not found. "}, platform_.traces);
}

TEST_F(RunLauncherTest, APackageFailureStopsNothing) {
  platform_.payloads.erase(platform_.payloads.begin());  // S1 not carried
  EXPECT_EQ(1, RunLauncher(platform_));

  EXPECT_EQ(platform_.payloads[0].bytes, ReadFile(dir_.prefix() + kS2Suffix));
  EXPECT_EQ(std::set<std::string>{kS2Suffix}, dir_.Entries());
  EXPECT_EQ("StartProgram " + dir_.prefix() + "tarvex.exe", MainCalls().back());
  ASSERT_EQ(2u, platform_.traces.size());
  EXPECT_NE(std::string::npos, platform_.traces[0].find("does not carry it"));
  EXPECT_EQ(dir_.prefix() + kS1Suffix, platform_.traces[1]);
}

// When another launcher keeps the lock past the wait, the packages are still
// written, under names of this process's own, and the lock is not released.
TEST_F(RunLauncherTest, WritesWithoutTheLockWhenItIsNotHad) {
  platform_.lock_available = false;
  // Other launchers' files, shared and of a process, beside either package.
  std::set<std::string> expected = {kS1Suffix, kS2Suffix};
  for (const char* package : {kS1Suffix, kS2Suffix}) {
    for (const char* temp : {".tmp", ".1f4.tmp"}) {
      WriteFile(dir_.prefix() + package + temp, "another launcher's file");
      expected.insert(package + std::string(temp));
    }
  }
  EXPECT_EQ(1, RunLauncher(platform_));

  EXPECT_EQ(platform_.payloads[0].bytes, ReadFile(dir_.prefix() + kS1Suffix));
  EXPECT_EQ(platform_.payloads[1].bytes, ReadFile(dir_.prefix() + kS2Suffix));
  for (const std::string& name : expected) {
    if (name != kS1Suffix && name != kS2Suffix) {
      EXPECT_EQ("another launcher's file", ReadFile(dir_.prefix() + name)) << name;
    }
  }
  EXPECT_EQ(expected, dir_.Entries());
  EXPECT_EQ(std::vector<std::string>{"Packages written without the lock: another launcher kept it too long."},
            platform_.traces);
  for (const std::string& call : platform_.calls)
    EXPECT_NE("ReleasePackages", call);
}

// What a run tells the diagnostic report of itself, in order: the open
// command as read and the folder taken from it (and that it is missing,
// where it is), what became of each package and where Windows keeps it
// when elsewhere, and the interpreter's path as started. A package that is
// not written has no fact of its own: its trace says why.
TEST_F(RunLauncherTest, ReportsWhatItReadWroteAndStarted) {
  const std::string s1 = dir_.prefix() + kS1Suffix;
  const std::string s2 = dir_.prefix() + kS2Suffix;
  const std::string command = "Open command as read: " + platform_.open_command;
  const std::string folder = "Runtime folder: " + dir_.prefix();
  const std::string interpreter = "Interpreter started as: " + dir_.prefix() + "tarvex.exe";
  const std::string store = "C:\\Users\\ann\\AppData\\Local\\VirtualStore";
  const std::string s1_elsewhere = std::string(kFactRedirected) + " " + store + s1;
  const std::string s2_elsewhere = std::string(kFactRedirected) + " " + store + s2;
  const std::string gone = dir_.prefix() + "gone/";
  struct Case {
    const char* what;
    bool s1_up_to_date;
    bool s1_carried;
    std::vector<std::string> put_elsewhere;
    bool runtime_gone;
    std::vector<std::string> facts;
  };
  const Case cases[] = {
      {"both written", false, true, {}, false,
       {command, folder, "Package written: " + s1, "Package written: " + s2, interpreter}},
      {"S1 up to date", true, true, {}, false,
       {command, folder, "Package left as it was: it already holds the carried bytes: " + s1, "Package written: " + s2,
        interpreter}},
      {"S1 not carried", false, false, {}, false, {command, folder, "Package written: " + s2, interpreter}},
      {"S2 put in the VirtualStore by Windows", false, true, {s2}, false,
       {command, folder, "Package written: " + s1, "Package written: " + s2, s2_elsewhere, kFactRedirectedReaders,
        interpreter}},
      // An earlier run's write went to the VirtualStore, where this run
      // reads it too: up to date for this program alone.
      {"S1 up to date in the VirtualStore", true, true, {s1}, false,
       {command, folder, "Package left as it was: it already holds the carried bytes: " + s1, s1_elsewhere,
        kFactRedirectedReaders, "Package written: " + s2, interpreter}},
      {"the runtime's folder is gone", false, true, {}, true,
       {"Open command as read: \"" + gone + "tarvex.exe\" /open \"%1\"", "Runtime folder: " + gone,
        kFactRuntimeDirMissing, "Interpreter started as: " + gone + "tarvex.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPlatform platform;
    platform.registered = true;
    platform.open_command = c.runtime_gone ? "\"" + gone + "tarvex.exe\" /open \"%1\"" : platform_.open_command;
    platform.payloads = platform_.payloads;
    if (!c.s1_carried)
      platform.payloads.erase(platform.payloads.begin());
    for (const std::string& path : c.put_elsewhere)
      platform.put_elsewhere[path] = store + path;
    std::remove(s1.c_str());
    std::remove(s2.c_str());
    if (c.s1_up_to_date)
      WriteFile(s1, platform_.payloads[0].bytes);
    EXPECT_EQ(1, RunLauncher(platform));
    EXPECT_EQ(c.facts, platform.facts);
  }
}

// Unregistered, or registered with a command that names no folder: said as
// such, and the bare interpreter's name as started.
TEST_F(RunLauncherTest, ReportsARuntimeNotFound) {
  struct Case {
    bool registered;
    std::string command;
    std::string first_fact;
  };
  const Case cases[] = {
      {false, "", kFactNotRegistered},
      {true, "tarvex.exe %1", "Open command as read: tarvex.exe %1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TestPlatform platform;
    platform.registered = c.registered;
    platform.open_command = c.command;
    platform.start_result = 2;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    RunLauncher(platform);
    ASSERT_EQ(0, chdir(previous));
    const std::vector<std::string> expected = {c.first_fact, kFactNoRuntimeDir, "Interpreter started as: tarvex.exe"};
    EXPECT_EQ(expected, platform.facts);
  }
}

}  // namespace
