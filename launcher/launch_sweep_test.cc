// The launcher's promise at every call it makes, not only at the faults
// someone thought of: a package is replaced whole or left exactly as it was
// (never gone), and a run leaves nothing behind but the packages. For each
// starting state, a clean run first counts its calls (every Platform call
// and every C library file call); then each call in turn fails in each way
// it can, and, in a child process, the launch ends dead right before each
// call, as a crash or a power cut would end it, before one more launch runs.
#include "launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "literals.h"
#include "test_faults.h"
#include "test_platform.h"

namespace {

// The packages as the launcher names them below the runtime folder; on
// Linux the backslashes are plain characters of one file name.
const std::string kS1 = kPayload1Suffix;
const std::string kS2 = kPayload2Suffix;

struct State {
  const char* label;
  bool old_packages;  // else the title folder is empty
  bool up_to_date;    // the packages hold the carried bytes already
  bool s1_read_only;
  bool lock_had;
};

const State kStates[] = {
    {"empty title folder", false, false, false, true},
    {"old packages", true, false, false, true},
    {"packages up to date", true, true, false, true},
    {"read-only old S1", true, false, true, true},
    {"old packages, lock not had", true, false, false, false},
};

using Files = std::map<std::string, std::string>;  // name -> bytes

Files FilesIn(const ScratchDir& dir) {
  Files files;
  for (const std::string& name : dir.Entries())
    files[name] = ReadFile(dir.prefix() + name);
  return files;
}

class LaunchSweepTest : public testing::Test {
 protected:
  LaunchSweepTest() {
    carried_ = {{kS1, PackageBytes('1', 6387)}, {kS2, PackageBytes('2', 1778)}};
    old_ = {{kS1, PackageBytes('o', 9000)}, {kS2, "old S2"}};
  }

  // The title folder in |state|, and an empty current folder.
  void Lay(const State& state) {
    for (const ScratchDir* dir : {&runtime_, &cwd_}) {
      for (const std::string& name : dir->Entries()) {
        chmod((dir->prefix() + name).c_str(), 0644);
        std::filesystem::remove_all(dir->prefix() + name);
      }
    }
    if (state.old_packages) {
      for (const auto& [name, bytes] : state.up_to_date ? carried_ : old_)
        WriteFile(runtime_.prefix() + name, bytes);
    }
    if (state.s1_read_only)
      chmod((runtime_.prefix() + kS1).c_str(), 0444);
  }

  TestPlatform PlatformFor(const State& state, unsigned long process_number) const {
    TestPlatform platform;
    platform.registered = true;
    platform.open_command = "\"" + runtime_.prefix() + "tarvex.exe\" \"%1\"";
    platform.payloads = {{"S1", carried_.at(kS1)}, {"S2", carried_.at(kS2)}};
    platform.lock_available = state.lock_had;
    platform.process_number = process_number;
    return platform;
  }

  // One launch from the current folder, under |plan|.
  int Launch(TestPlatform& platform, const FaultPlan& plan) {
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(cwd_.path().c_str()) != 0)
      abort();
    fault_plan = plan;
    fault_plan.armed = true;
    int status = RunLauncher(platform);
    fault_plan.armed = false;
    if (chdir(previous) != 0)
      abort();
    return status;
  }

  // Each package is whole: its old bytes (or still missing, if it was) or
  // the carried bytes, never gone when it was there, and nothing else is in
  // the title folder. The current folder takes the packages, whole, only
  // when the runtime was not found.
  void ExpectWhole(const State& state, bool leftovers_allowed) const {
    const Files files = FilesIn(runtime_);
    if (state.old_packages) {
      for (const auto& [name, bytes] : carried_)
        EXPECT_TRUE(files.count(name)) << name << " was there and is gone";
    }
    for (const auto& [name, bytes] : files) {
      bool is_package = carried_.count(name) != 0;
      if (!is_package) {
        EXPECT_TRUE(leftovers_allowed) << "left behind: " << name;
        continue;
      }
      bool old = state.old_packages && bytes == (state.up_to_date ? carried_ : old_).at(name);
      EXPECT_TRUE(old || bytes == carried_.at(name)) << name << " is neither old nor new: " << bytes.size()
                                                      << " bytes";
    }
    for (const auto& [name, bytes] : FilesIn(cwd_))
      EXPECT_TRUE(carried_.count(name) && bytes == carried_.at(name)) << "in the current folder: " << name;
  }

  // What a clean launch leaves from |state|.
  Files Outcome(const State& state) const {
    Files outcome = carried_;
    if (state.s1_read_only)
      outcome[kS1] = old_.at(kS1);
    return outcome;
  }

  ScratchDir runtime_;
  ScratchDir cwd_;
  Files carried_;
  Files old_;
};

TEST_F(LaunchSweepTest, EveryCallFailingInEveryWayKeepsThePromise) {
  size_t points = 0;
  size_t runs = 0;
  std::set<std::string> kinds;
  for (const State& state : kStates) {
    SCOPED_TRACE(state.label);
    Lay(state);
    TestPlatform counting = PlatformFor(state, 0xbeef);
    ASSERT_EQ(1, Launch(counting, FaultPlan()));
    EXPECT_EQ(Outcome(state), FilesIn(runtime_));
    EXPECT_TRUE(counting.moved_before_flushed.empty());
    const std::vector<Call> calls = fault_plan.calls;
    points += calls.size();

    for (size_t n = 1; n <= calls.size(); ++n) {
      for (Fault fault : FaultsOf(calls[n - 1])) {
        SCOPED_TRACE(std::string("call ") + std::to_string(n) + ", " + NameOf(calls[n - 1]) + ": " +
                     NameOf(fault));
        Lay(state);
        TestPlatform platform = PlatformFor(state, 0xbeef);
        FaultPlan plan;
        plan.fail_at = n;
        plan.fault = fault;
        EXPECT_EQ(1, Launch(platform, plan));
        EXPECT_EQ(1, platform.start_count);
        EXPECT_EQ(kStartParameter, platform.started_parameter);
        ExpectWhole(state, false);
        EXPECT_TRUE(platform.moved_before_flushed.empty());
        // A refusal for now is waited out: the run ends as a clean one.
        if (fault == Fault::kBusy) {
          EXPECT_EQ(Outcome(state), FilesIn(runtime_));
        }
        ++runs;
        kinds.insert(std::string(NameOf(calls[n - 1])) + ": " + NameOf(fault));
      }
    }
  }
  printf("fault sweep: %zu states, %zu fault points, %zu runs with one fault, %zu kinds of fault; "
         "every package whole, nothing left behind\n",
         std::size(kStates), points, runs, kinds.size());
}

TEST_F(LaunchSweepTest, ACrashAtEveryCallIsMendedByTheNextLaunch) {
  size_t points = 0;
  for (const State& state : kStates) {
    SCOPED_TRACE(state.label);
    Lay(state);
    TestPlatform counting = PlatformFor(state, 0xbeef);
    ASSERT_EQ(1, Launch(counting, FaultPlan()));
    const size_t count = fault_plan.calls.size();
    points += count;

    for (size_t n = 1; n <= count; ++n) {
      SCOPED_TRACE("crash before call " + std::to_string(n));
      Lay(state);
      fflush(nullptr);
      pid_t child = fork();
      ASSERT_NE(-1, child);
      if (child == 0) {
        // Another process, with a number of its own.
        TestPlatform platform = PlatformFor(state, 0xdead);
        FaultPlan plan;
        plan.crash_at = n;
        Launch(platform, plan);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashedStatus) << "child status " << status;
      ExpectWhole(state, true);

      // The next launch, which has the lock, as launchers normally do.
      State next = state;
      next.lock_had = true;
      TestPlatform platform = PlatformFor(next, 0xbeef);
      EXPECT_EQ(1, Launch(platform, FaultPlan()));
      EXPECT_EQ(Outcome(state), FilesIn(runtime_));
      EXPECT_TRUE(cwd_.Entries().empty());
    }
  }
  printf("crash sweep: %zu states, %zu crash points; every package whole after the crash, "
         "nothing but the packages after the next launch\n",
         std::size(kStates), points);
}

}  // namespace
