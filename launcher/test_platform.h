// Test helpers: a scriptable Platform and a scratch folder.
#ifndef LAUNCHER_TEST_PLATFORM_H_
#define LAUNCHER_TEST_PLATFORM_H_

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "literals.h"
#include "platform.h"
#include "test_faults.h"

// How many UTF-16 units the UTF-8 |text| takes: one for each letter, two
// for one beyond the Basic Multilingual Plane (a four-byte sequence).
inline size_t Utf16Units(const std::string& text) {
  size_t units = 0;
  for (unsigned char byte : text)
    units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
  return units;
}

// A Platform whose registry, resources and start call are scripted and
// recorded. Files are real: read-only checks and replacing use the host's
// file system, as the Win32 platform uses Windows'. Every call meets the
// faults of the process's FaultPlan.
class TestPlatform final : public Platform {
 public:
  struct Payload {
    std::string name;
    std::string bytes;
  };

  // Scripted.
  bool registered = false;
  std::string open_command;  // the registry value, without its NUL
  std::vector<Payload> payloads;
  size_t longest_path = SIZE_MAX;  // longer paths are too long for the file calls
  // Results of the next move and remove calls, before the real ones.
  std::deque<FileResult> move_results;
  std::deque<FileResult> remove_results;
  // Files another program holds open: neither removed nor moved, nor
  // replaced, for now.
  std::set<std::string> held;
  // Names that cannot be created for now, as Windows keeps the name of a
  // file deleted while another program has it open until that one lets go.
  std::set<std::string> names_taken;
  // Packages Windows puts elsewhere than asked, as User Account Control does:
  // {asked path: where}.
  std::map<std::string, std::string> put_elsewhere;
  unsigned long process_number = 0xbeef;
  bool lock_available = true;
  uintptr_t start_result = 42;

  // Recorded.
  std::vector<std::string> calls;
  std::vector<std::string> traces;
  std::vector<std::string> facts;
  std::string queried_subkey;
  size_t queried_buffer_size = 0;
  unsigned lock_wait = 0;
  std::string started_path;
  std::string started_parameter;
  int start_count = 0;
  // Targets replaced by a file whose bytes had not been flushed to the disk:
  // a power cut could leave them with other bytes.
  std::vector<std::string> moved_before_flushed;

  // Like Windows: a value of kOpenCommandUnits UTF-16 units or more fails,
  // and so does one whose UTF-8 does not fit with its NUL.
  int ReadClassesRootText(const char* subkey, char* buffer, size_t* byte_count) override {
    calls.push_back("ReadClassesRootText");
    queried_subkey = subkey;
    queried_buffer_size = *byte_count;
    if (MeetCall(Call::kReadRegistry) == Fault::kRefused || !registered ||
        Utf16Units(open_command) >= kOpenCommandUnits || open_command.size() + 1 > *byte_count)
      return 0;
    memcpy(buffer, open_command.c_str(), open_command.size() + 1);
    *byte_count = open_command.size() + 1;
    return 1;
  }

  // The bytes are handed in a buffer of exactly their size, so that
  // AddressSanitizer sees a read past them.
  int FindPayload(const char* type, const char* name, const void** bytes, size_t* size) override {
    calls.push_back(std::string("FindPayload ") + type + " " + name);
    if (MeetCall(Call::kFindPayload) == Fault::kRefused)
      return 0;
    for (const Payload& payload : payloads) {
      if (payload.name == name) {
        handed_.push_back(std::make_unique<char[]>(payload.bytes.size()));
        memcpy(handed_.back().get(), payload.bytes.data(), payload.bytes.size());
        *bytes = handed_.back().get();
        *size = payload.bytes.size();
        return 1;
      }
    }
    return 0;
  }

  int FileCallsTakePath(const char* path) override {
    return MeetCall(Call::kCheckPath) != Fault::kRefused && strlen(path) <= longest_path;
  }

  FILE* OpenStream(const char* path, const char* mode) override {
    calls.push_back(std::string("OpenStream ") + path + " " + mode);
    // Windows refuses to open a read-only file for writing, to everyone:
    // root on the test machine would not be refused.
    if (strchr(mode, 'w') && (names_taken.count(path) || IsReadOnly(path))) {
      errno = EACCES;
      return nullptr;
    }
    return fopen(path, mode);
  }

  // A mark that cannot be read counts as none, as on Windows.
  int IsReadOnlyFile(const char* path) override {
    calls.push_back(std::string("IsReadOnlyFile ") + path);
    return MeetCall(Call::kCheckReadOnly) != Fault::kRefused && IsReadOnly(path);
  }

  FileResult FlushFileToDisk(const char* path) override {
    calls.push_back(std::string("FlushFileToDisk ") + path);
    if (FileResult injected; Injected(Call::kFlushToDisk, &injected))
      return injected;
    if (held.count(path))
      return kFileBusy;
    on_disk_.insert(path);
    return kFileDone;
  }

  // As on Windows, a read-only target is not replaced: access denied, which
  // looks the same as another program holding it.
  FileResult MoveFileOver(const char* from, const char* to) override {
    calls.push_back(std::string("MoveFileOver ") + from + " " + to);
    if (FileResult injected; Injected(Call::kMoveFile, &injected))
      return injected;
    if (FileResult scripted; Scripted(&move_results, &scripted))
      return scripted;
    if (IsReadOnly(to) || held.count(from) || held.count(to))
      return kFileBusy;
    if (rename(from, to) != 0)
      return kFileFailed;
    if (!on_disk_.count(from))
      moved_before_flushed.push_back(to);
    on_disk_.erase(from);
    return kFileDone;
  }

  // As on Windows, a read-only mark does not keep the file; a folder stays.
  FileResult RemoveFile(const char* path) override {
    calls.push_back(std::string("RemoveFile ") + path);
    if (FileResult injected; Injected(Call::kRemoveFile, &injected))
      return injected;
    if (FileResult scripted; Scripted(&remove_results, &scripted))
      return scripted;
    if (held.count(path))
      return kFileBusy;
    struct stat status;
    if (lstat(path, &status) != 0)
      return errno == ENOENT ? kFileDone : kFileFailed;
    if (S_ISDIR(status.st_mode))
      return kFileFailed;
    return unlink(path) == 0 ? kFileDone : kFileFailed;
  }

  // The folder is the part of |path| up to its last slash: on Linux a
  // backslash is a plain character of a file name.
  int ListFilesStartingWith(const char* path, FileVisitor visit, void* context) override {
    calls.push_back(std::string("ListFilesStartingWith ") + path);
    if (MeetCall(Call::kListFiles) == Fault::kRefused)
      return 0;
    std::string whole = path;
    size_t slash = whole.rfind('/');
    std::string folder = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    std::string prefix = slash == std::string::npos ? "" : folder;
    DIR* listing = opendir(folder.c_str());
    if (!listing)
      return 0;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(listing)) {
      std::string file = prefix + entry->d_name;
      struct stat status;
      if (file.rfind(whole, 0) == 0 && lstat(file.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
        found.push_back(file);
    }
    closedir(listing);
    for (const std::string& file : found)
      visit(file.c_str(), context);
    return 1;
  }

  // Recorded among the calls, so that their order shows.
  void Pause(unsigned milliseconds) override {
    MeetCall(Call::kPause);
    calls.push_back("Pause " + std::to_string(milliseconds));
  }

  unsigned long ProcessNumber() override { return process_number; }

  int AcquirePackages(unsigned milliseconds) override {
    calls.push_back("AcquirePackages");
    lock_wait = milliseconds;
    return MeetCall(Call::kAcquireLock) != Fault::kRefused && lock_available;
  }

  void ReleasePackages() override {
    MeetCall(Call::kReleaseLock);
    calls.push_back("ReleasePackages");
  }

  uintptr_t StartProgram(const char* path, const char* parameter) override {
    calls.push_back(std::string("StartProgram ") + path);
    ++start_count;
    started_path = path;
    started_parameter = parameter;
    return MeetCall(Call::kStartProgram) == Fault::kRefused ? 2 : start_result;
  }

  void TraceMessage(const char* text) override { traces.push_back(text); }
  // A failure traced with the cause Windows gave, and how many calls had
  // been made then: the last of them is the one whose error it reports.
  struct Refusal {
    std::string reason;
    size_t calls_before;
  };
  std::vector<Refusal> refusals;
  void TraceFailure(const char* reason, const char* path) override {
    traces.push_back(reason);
    traces.push_back(path);
    refusals.push_back({reason, calls.size()});
  }

  // Each as "label value", or the label alone.
  void ReportFact(const char* label, const char* value) override {
    facts.push_back(*value ? std::string(label) + " " + value : std::string(label));
  }

  // As Windows' attributes say of a path: nothing there, neither a folder
  // nor a file, and not refused.
  int FolderIsMissing(const char* path) override {
    struct stat status;
    return stat(path, &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }

  int WrittenElsewhere(const char* path, char* where, size_t size) override {
    auto found = put_elsewhere.find(path);
    if (found == put_elsewhere.end() || found->second.size() >= size)
      return 0;
    memcpy(where, found->second.c_str(), found->second.size() + 1);
    return 1;
  }

 private:
  static bool IsReadOnly(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  }

  static bool Injected(Call call, FileResult* result) {
    Fault fault = MeetCall(call);
    if (fault == Fault::kNone)
      return false;
    *result = fault == Fault::kBusy ? kFileBusy : kFileFailed;
    return true;
  }

  std::vector<std::unique_ptr<char[]>> handed_;
  std::set<std::string> on_disk_;

  static bool Scripted(std::deque<FileResult>* results, FileResult* result) {
    if (results->empty())
      return false;
    *result = results->front();
    results->pop_front();
    return true;
  }
};

// A fresh, empty folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      // Going on would write below the root folder.
      fprintf(stderr, "cannot make a scratch folder %s: %s\n", pattern.c_str(), strerror(errno));
      abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The folder as a prefix ending in a separator.
  std::string prefix() const { return path_ + "/"; }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      names.insert(entry.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Package bytes that a text-mode write or a string copy would damage.
inline std::string PackageBytes(char seed, size_t size) {
  std::string bytes;
  const char pattern[] = {'\r', '\n', '\x1a', '\0', '\n', '\xae'};
  for (size_t i = 0; i < size; ++i)
    bytes.push_back(i % 3 ? pattern[(i + seed) % sizeof pattern] : static_cast<char>(seed + i));
  return bytes;
}

#endif  // LAUNCHER_TEST_PLATFORM_H_
