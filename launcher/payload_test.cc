#include "payload.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "test_faults.h"
#include "test_platform.h"

namespace {

constexpr char kTarget[] = "S1.PKG";
constexpr char kSharedTemp[] = "S1.PKG.tmp";
constexpr char kOwnTemp[] = "S1.PKG.beef.tmp";  // TestPlatform's process number
constexpr char kOtherTemp[] = "S1.PKG.1f4.tmp";  // another process's

// Files this process writes may grow to |bytes| at most (0: no limit), as on
// a disk that is full, while this lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limited = saved_;
    if (bytes)
      limited.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit saved_;
  bool set_;
};

bool Called(const TestPlatform& platform, const std::string& prefix) {
  for (const std::string& call : platform.calls) {
    if (call.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

class WritePayloadTest : public testing::Test {
 protected:
  WritePayloadTest() { platform_.payloads = {{"S1", PackageBytes('a', 6387)}}; }

  std::string Path(const char* name) const { return dir_.prefix() + name; }
  std::string TargetPath() const { return Path(kTarget); }
  const std::string& Carried() const { return platform_.payloads[0].bytes; }
  void Write(int locked = 1) { WritePayload(platform_, "S1", kTarget, dir_.prefix().c_str(), locked); }

  ScratchDir dir_;
  TestPlatform platform_;
};

TEST_F(WritePayloadTest, ReplacesAnyOldContentExactly) {
  struct Case {
    const char* label;
    bool exists;
    std::string old_content;
  };
  const Case cases[] = {
      {"no file yet", false, ""},
      {"longer file", true, PackageBytes('z', 9000)},
      {"shorter file", true, "old"},
      {"same length, one byte off", true, Carried().substr(0, 6386) + "!"},
      {"carried bytes and more", true, Carried() + "x"},
      {"empty file", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(TargetPath());
    if (c.exists)
      WriteFile(TargetPath(), c.old_content);

    for (int locked : {1, 0}) {
      Write(locked);
      EXPECT_EQ(Carried(), ReadFile(TargetPath()));
      EXPECT_EQ(std::set<std::string>{kTarget}, dir_.Entries());
    }
    EXPECT_TRUE(platform_.traces.empty());
  }
}

// A package that already holds the carried bytes is not touched: a running
// title may hold it open, and launchers started together need not move
// files under each other.
TEST_F(WritePayloadTest, LeavesAPackageThatHoldsTheCarriedBytes) {
  WriteFile(TargetPath(), Carried());
  chmod(TargetPath().c_str(), 0444);  // not even a read-only one is traced
  platform_.move_results = {kFileFailed};
  Write();
  EXPECT_EQ(Carried(), ReadFile(TargetPath()));
  EXPECT_FALSE(Called(platform_, "MoveFileOver"));
  EXPECT_FALSE(Called(platform_, "RemoveFile"));
  EXPECT_TRUE(platform_.traces.empty());
}

// Every failure leaves the old package exactly as it was, and no temporary
// file behind, and says why through TraceMessage.
TEST_F(WritePayloadTest, FailureKeepsTheOldPackage) {
  struct Case {
    const char* label;
    bool carried;
    size_t payload_size;
    bool read_only;
    rlim_t file_size_limit;  // 0: none
    bool lying_close;
    std::deque<FileResult> move_results;
    const char* trace;
    // Traced with Windows' error of the call refused just before; the
    // launcher's own refusals have none.
    bool refused_by_windows;
  };
  const FileResult busy = kFileBusy;
  const Case cases[] = {
      {"package not carried", false, 6387, false, 0, false, {}, "the program does not carry it", false},
      {"target read-only", true, 6387, true, 0, false, {}, "Package not written: the existing file is read-only:",
       false},
      // Larger than the stream's buffer: the write itself fails.
      {"write fails (file size limit)", true, 6387, false, 1000, false, {}, "the new file could not be written",
       true},
      // Fits the stream's buffer: only the flush at the close fails.
      {"close fails (file size limit)", true, 1500, false, 1000, false, {}, "the new file could not be written", true},
      // The same, with a close that says it went well.
      {"close fails, C library says not", true, 1500, false, 1000, true, {}, "the new file could not be written",
       true},
      {"replace fails", true, 6387, false, 0, false, {kFileFailed}, "the package there could not be replaced", true},
      {"target held open throughout", true, 6387, false, 0, false, {busy, busy, busy, busy, busy, busy},
       "the package there could not be replaced", true},
  };
  const std::string old_content = PackageBytes('o', 2000);
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestPlatform platform;
    if (c.carried)
      platform.payloads = {{"S1", PackageBytes('n', c.payload_size)}};
    platform.move_results = c.move_results;
    chmod(TargetPath().c_str(), 0644);
    WriteFile(TargetPath(), old_content);
    chmod(TargetPath().c_str(), c.read_only ? 0444 : 0644);

    {
      FileSizeLimit limit(c.file_size_limit);
      ASSERT_TRUE(limit.set());
      close_always_succeeds = c.lying_close;
      WritePayload(platform, "S1", kTarget, dir_.prefix().c_str(), 1);
      close_always_succeeds = false;
    }

    EXPECT_EQ(old_content, ReadFile(TargetPath()));
    EXPECT_EQ(std::set<std::string>{kTarget}, dir_.Entries());
    struct stat status;
    ASSERT_EQ(0, stat(TargetPath().c_str(), &status));
    EXPECT_EQ(c.read_only ? 0444u : 0644u, status.st_mode & 0777);
    ASSERT_EQ(2u, platform.traces.size());
    EXPECT_NE(std::string::npos, platform.traces[0].find(c.trace)) << platform.traces[0];
    EXPECT_EQ(TargetPath(), platform.traces[1]);
    // Traced before the temporary file is removed, while Windows' error is
    // still the refused call's.
    ASSERT_EQ(c.refused_by_windows ? 1u : 0u, platform.refusals.size());
    if (c.refused_by_windows) {
      ASSERT_GT(platform.refusals[0].calls_before, 0u);
      EXPECT_NE(0u, platform.calls[platform.refusals[0].calls_before - 1].rfind("RemoveFile", 0))
          << platform.calls[platform.refusals[0].calls_before - 1];
    }
    // A read-only target is left alone, never retried.
    if (c.read_only) {
      EXPECT_FALSE(Called(platform, "Pause"));
      EXPECT_FALSE(Called(platform, "MoveFileOver"));
    }
  }
  signal(SIGXFSZ, SIG_DFL);
}

// A moment's lock on the target, as a scanner takes on a new file, is waited
// out within a bounded total, and then given up.
TEST_F(WritePayloadTest, BusyReplaceIsTriedAgainWithinABound) {
  struct Case {
    const char* label;
    size_t busy_count;
    bool replaced;
  };
  const Case cases[] = {
      {"busy twice", 2, true},
      {"busy until the last try", 5, true},
      {"busy for longer", 6, false},
  };
  const std::string old_content = "old S1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestPlatform platform;
    platform.payloads = platform_.payloads;
    platform.move_results.assign(c.busy_count, kFileBusy);
    WriteFile(TargetPath(), old_content);

    WritePayload(platform, "S1", kTarget, dir_.prefix().c_str(), 1);
    EXPECT_EQ(c.replaced ? Carried() : old_content, ReadFile(TargetPath()));
    EXPECT_EQ(std::set<std::string>{kTarget}, dir_.Entries());
    EXPECT_EQ(c.replaced ? 0u : 2u, platform.traces.size());
    // Try, pause, try again: a pause after each refusal but the last try's,
    // as the schedule has them, 0.3 s in all when every try was refused.
    const unsigned schedule[] = {10, 20, 40, 80, 150};
    const size_t tries = std::min<size_t>(c.busy_count + 1, 6);
    const std::string move = "MoveFileOver " + Path(kSharedTemp) + " " + TargetPath();
    std::vector<std::string> expected;
    for (size_t n = 0; n < tries; ++n) {
      expected.push_back(move);
      if (n < c.busy_count && n < 5)
        expected.push_back("Pause " + std::to_string(schedule[n]));
    }
    std::vector<std::string> retried;
    for (const std::string& call : platform.calls) {
      if (call.rfind("MoveFileOver", 0) == 0 || call.rfind("Pause", 0) == 0)
        retried.push_back(call);
    }
    EXPECT_EQ(expected, retried);
  }
}

// What a crashed run left under a temporary name never keeps the package
// from being written, and is not left worse than it was found.
TEST_F(WritePayloadTest, LeftoverTemporaryFileNeverBlocks) {
  constexpr size_t kHeld = SIZE_MAX;
  struct Case {
    const char* label;
    const char* leftover;
    bool folder;
    bool read_only;
    int locked;
    size_t busy_removals;  // removals refused as busy, before the real ones; kHeld: every one
    bool leftover_stays;   // else it is cleared away
    bool up_to_date = false;  // the package holds the carried bytes already
    // Removed, but its name cannot be created again for now: another
    // program still has it open, and Windows keeps the name till it lets go.
    bool deletion_pending = false;
  };
  const Case cases[] = {
      {"stale shared temporary file", kSharedTemp, false, false, 1, 0, false},
      {"read-only stale shared temporary file", kSharedTemp, false, true, 1, 0, false},
      {"stale shared temporary file, busy for a moment", kSharedTemp, false, false, 1, 2, false},
      {"shared temporary file held open throughout", kSharedTemp, false, false, 1, kHeld, true},
      {"folder under the shared name", kSharedTemp, true, false, 1, 0, true},
      // Without the lock the shared name may be another launcher's file.
      {"shared temporary file, no lock", kSharedTemp, false, true, 0, 0, true},
      {"read-only stale file of this process's name", kOwnTemp, false, true, 0, 0, false},
      {"folder under this process's name, no lock", kOwnTemp, true, false, 0, 0, true},
      // What a launcher that crashed without the lock left.
      {"another process's temporary file", kOtherTemp, false, true, 1, 0, false},
      {"another process's temporary file, busy for a moment", kOtherTemp, false, false, 1, 2, false},
      {"another process's temporary file, no lock", kOtherTemp, false, false, 0, 0, true},
      {"a file of another name", "S1.PKG.bak", false, false, 1, 0, true},
      // Cleared though the package itself needs no writing.
      {"stale shared temporary file, package up to date", kSharedTemp, false, true, 1, 0, false, true},
      {"another process's temporary file, package up to date", kOtherTemp, false, false, 1, 0, false, true},
      {"stale shared temporary file whose deletion is pending", kSharedTemp, false, false, 1, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string leftover = Path(c.leftover);
    for (const std::string& name : dir_.Entries())
      std::filesystem::remove_all(Path(name.c_str()));
    WriteFile(TargetPath(), c.up_to_date ? Carried() : "old S1");
    if (c.folder) {
      std::filesystem::create_directory(leftover);
      WriteFile(leftover + "/inside", "kept");
    } else {
      WriteFile(leftover, "half a package");
      chmod(leftover.c_str(), c.read_only ? 0444 : 0644);
    }
    TestPlatform platform;
    platform.payloads = platform_.payloads;
    if (c.deletion_pending)
      platform.names_taken.insert(leftover);
    if (c.busy_removals == kHeld)
      platform.held.insert(leftover);
    else
      platform.remove_results.assign(c.busy_removals, kFileBusy);

    WritePayload(platform, "S1", kTarget, dir_.prefix().c_str(), c.locked);
    bool written = ReadFile(TargetPath()) == Carried();
    // A folder under both names leaves no temporary name to use.
    EXPECT_EQ(!(c.folder && !c.locked), written);
    std::set<std::string> expected = {kTarget};
    if (c.leftover_stays) {
      expected.insert(c.leftover);
      EXPECT_EQ(c.folder ? "kept" : "half a package", ReadFile(leftover + (c.folder ? "/inside" : "")));
    }
    EXPECT_EQ(expected, dir_.Entries());
    if (written)
      EXPECT_TRUE(platform.traces.empty());
    else
      EXPECT_NE(std::string::npos, platform.traces.at(0).find("no temporary file could be made"));
  }
}

TEST_F(WritePayloadTest, MissingTitleFolderIsNotCreated) {
  const std::string missing = dir_.prefix() + "Partition/";
  WritePayload(platform_, "S1", kTarget, missing.c_str(), 1);
  EXPECT_TRUE(dir_.Entries().empty());
  ASSERT_EQ(2u, platform_.traces.size());
  EXPECT_NE(std::string::npos, platform_.traces[0].find("no temporary file could be made"));
  EXPECT_EQ(missing + kTarget, platform_.traces[1]);
}

// A path the file calls cannot take, the target's or that of any temporary
// file a run may give it, leaves everything as it was: nothing is created.
// Whatever this run's process number, the answer is the same for a folder.
TEST_F(WritePayloadTest, PathTooLongForTheFileCallsCreatesNothing) {
  const size_t target_length = TargetPath().size();
  const size_t widest_temp_length = target_length + sizeof ".ffffffff.tmp" - 1;
  struct Case {
    const char* label;
    size_t longest_path;
    unsigned long process_number;
    bool written;
  };
  const Case cases[] = {
      {"target too long", target_length - 1, 0xbeef, false},
      {"shared temporary name too long", target_length + 3, 0xbeef, false},
      {"this process's temporary name too long", target_length + sizeof ".beef.tmp" - 2, 0xbeef, false},
      // The name of a run with the widest process number does not fit.
      {"one short of the widest name, small process number", widest_temp_length - 1, 0x1, false},
      {"one short of the widest name, large process number", widest_temp_length - 1, 0xffffffff, false},
      {"the widest name fits, small process number", widest_temp_length, 0x1, true},
      {"the widest name fits, large process number", widest_temp_length, 0xffffffff, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(TargetPath(), "old S1");
    TestPlatform platform;
    platform.payloads = platform_.payloads;
    platform.longest_path = c.longest_path;
    platform.process_number = c.process_number;
    for (int locked : {1, 0}) {
      WritePayload(platform, "S1", kTarget, dir_.prefix().c_str(), locked);
      EXPECT_EQ(c.written ? Carried() : "old S1", ReadFile(TargetPath()));
      EXPECT_EQ(std::set<std::string>{kTarget}, dir_.Entries());
    }
    if (!c.written) {
      const std::vector<std::string> traced = {"Package not written: its path is too long:", TargetPath()};
      EXPECT_EQ((std::vector<std::string>{traced[0], traced[1], traced[0], traced[1]}), platform.traces);
    } else {
      EXPECT_TRUE(platform.traces.empty());
    }
  }
}

TEST_F(WritePayloadTest, PathThatDoesNotFitIsNotWritten) {
  const std::string long_prefix = dir_.prefix() + std::string(kPathSize, 'p') + "/";
  WritePayload(platform_, "S1", kTarget, long_prefix.c_str(), 1);
  EXPECT_TRUE(dir_.Entries().empty());
  EXPECT_EQ((std::vector<std::string>{"Package not written: its path is too long:", kTarget}), platform_.traces);
}

// The position, counted from 1, of the |nth| call of the kind |call| among
// |calls|, 0 for the last; 0 when there is none.
size_t PositionOf(const std::vector<Call>& calls, Call call, size_t nth) {
  size_t position = 0;
  for (size_t n = 0, seen = 0; n < calls.size(); ++n) {
    if (calls[n] == call && (++seen == nth || nth == 0))
      position = n + 1;
    if (nth && seen == nth)
      break;
  }
  return position;
}

// The C library file helpers keep their own promise, not only through the
// read-back that follows them: a write whose bytes may not all be in the
// file is never reported as done, nor a read that failed as a match.
TEST(FileHelpersTest, AFailureOnTheWayIsNeverReportedAsDone) {
  ScratchDir dir;
  TestPlatform platform;
  const std::string path = dir.prefix() + "file";
  const std::string bytes = PackageBytes('h', 1500);  // fits the stream's buffer: written at the flush
  struct Case {
    const char* label;
    bool reading;  // FileHoldsExactly, else WriteAndClose
    Call call;     // the call that meets |fault|, the |nth| of its kind (0: the last)
    size_t nth;
    Fault fault;
    rlim_t file_size_limit;  // 0: none
    bool lying_close;
  };
  const Case cases[] = {
      {"flush refused", false, Call::kFlush, 1, Fault::kRefused, 0, false},
      {"close refused", false, Call::kClose, 1, Fault::kRefused, 0, false},
      {"write cut short", false, Call::kWrite, 1, Fault::kShortWrite, 0, false},
      // The disk is full at the flush, and the C library's close hides it.
      {"flush fails, the close says it did not", false, Call::kFlush, 1, Fault::kNone, 1000, true},
      // Every byte compared equal, then the read that would find the end fails.
      {"the last read fails", true, Call::kRead, 0, Fault::kRefused, 0, false},
  };
  auto run = [&](const Case& c) {
    if (c.reading)
      return FileHoldsExactly(platform, path.c_str(), bytes.data(), bytes.size());
    FILE* file = platform.OpenStream(path.c_str(), "wb");
    return file ? WriteAndClose(file, bytes.data(), bytes.size()) : -1;
  };
  signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path, c.reading ? bytes : "");
    FaultPlan counting;
    counting.armed = true;
    fault_plan = counting;
    ASSERT_EQ(1, run(c));
    FaultPlan plan;
    plan.armed = true;
    plan.fail_at = PositionOf(fault_plan.calls, c.call, c.nth);
    plan.fault = c.fault;
    ASSERT_NE(0u, plan.fail_at);

    FileSizeLimit limit(c.file_size_limit);
    ASSERT_TRUE(limit.set());
    fault_plan = plan;
    close_always_succeeds = c.lying_close;
    int result = run(c);
    close_always_succeeds = false;
    fault_plan = FaultPlan();
    EXPECT_EQ(0, result);
  }
  signal(SIGXFSZ, SIG_DFL);
}

TEST(FileHoldsExactlyTest, ComparesEveryByteAndTheLength) {
  ScratchDir dir;
  TestPlatform platform;
  const std::string path = dir.prefix() + "file";
  // More than one block, in a buffer of exactly its size: AddressSanitizer
  // sees a comparison that reads past it.
  const std::string bytes = PackageBytes('c', 9000);
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  memcpy(exact.get(), bytes.data(), bytes.size());
  struct Case {
    const char* label;
    std::string content;
    bool holds;
  };
  const Case cases[] = {
      {"same", bytes, true},
      {"last byte differs", bytes.substr(0, 8999) + "?", false},
      {"byte in the second block differs", bytes.substr(0, 5000) + "?" + bytes.substr(5001), false},
      {"one byte short", bytes.substr(0, 8999), false},
      {"one byte more", bytes + "x", false},
      {"a block more", bytes + bytes.substr(0, 512), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path, c.content);
    EXPECT_EQ(c.holds, FileHoldsExactly(platform, path.c_str(), exact.get(), bytes.size()) == 1);
  }
  EXPECT_EQ(0, FileHoldsExactly(platform, (dir.prefix() + "missing").c_str(), "", 0));
  WriteFile(path, "");
  EXPECT_EQ(1, FileHoldsExactly(platform, path.c_str(), "", 0));
}

}  // namespace
