// Every fixed name and text the launcher uses, in one place. Texts are
// UTF-8, but for the start-failure messages (start_failure.cc).
//
// The registry key, folder and file names and the start parameter are
// dictated by the script runtime the launcher starts; they must not change.
#ifndef LAUNCHER_LITERALS_H_
#define LAUNCHER_LITERALS_H_

#include <stddef.h>

// The runtime's shell association below HKEY_CLASSES_ROOT. Its default value
// is the runtime's open command, e.g. "C:\Rt\tarvex.exe" "%1".
constexpr char kOpenCommandKey[] = "vorn_file\\shell\\open\\command";

// The open command is read as at most this many UTF-16 units with its NUL:
// a value of 1023 characters is taken, one of 1024 or more is not.
constexpr size_t kOpenCommandUnits = 1024;

// Room for the open command, and so for the runtime directory prefix taken
// from it, in UTF-8: each UTF-16 unit takes at most three bytes (a letter
// beyond the Basic Multilingual Plane takes two units and four bytes).
constexpr size_t kRuntimeDirSize = 3 * (kOpenCommandUnits - 1) + 1;

// An open command stored as an expandable string is expanded as the shell
// that runs it would. On 64-bit Windows that shell is a 64-bit program, to
// which the first name of each pair leads where the second one leads a
// 32-bit program; 32-bit Windows has no second name.
struct VariableRename {
  const char* name;
  const char* native_name;
};
constexpr VariableRename kNativeFolderVariables[] = {
    {"ProgramFiles", "ProgramW6432"},
    {"CommonProgramFiles", "CommonProgramW6432"},
};
// Each pair is equally long, so the command is renamed in place.
constexpr bool SameLengths(const char* a, const char* b) {
  return *a == '\0' || *b == '\0' ? *a == *b : SameLengths(a + 1, b + 1);
}
constexpr bool EveryRenameKeepsTheLength() {
  for (const VariableRename& rename : kNativeFolderVariables) {
    if (!SameLengths(rename.name, rename.native_name))
      return false;
  }
  return true;
}
static_assert(EveryRenameKeepsTheLength(), "a native name must be as long as the name it stands for");

// The interpreter, in the runtime directory.
constexpr char kInterpreterSuffix[] = "tarvex.exe";

// The one parameter the interpreter is started with: the script to run, then
// percent-encoded lines that load the first package. It is passed exactly as
// it stands here, never decoded or quoted.
constexpr char kStartParameter[] =
    "$ULK/VEK2DEMO/DEMO.vorn$%5fload+%22ulk%2fvek2demo%2fs1%2epkg%22%0d%0ago%0d%0amain%0d%0a";

// The two packages the program carries as resources, and where each goes
// below the runtime directory. The title's folder belongs to the installed
// title; the launcher never creates it.
constexpr char kPayloadType[] = "PKG";
constexpr char kPayload1Name[] = "S1";
constexpr char kPayload1Suffix[] = "Partition\\Ulk\\Vek2demo\\S1.PKG";
constexpr char kPayload2Name[] = "S2";
constexpr char kPayload2Suffix[] = "Partition\\Ulk\\Vek2demo\\S2.PKG";

// A package is first written beside its target under this added suffix and
// only then moved over the target, so a failed write never damages it. A
// temporary file of one process only has its number before the suffix.
constexpr char kTempFileSuffix[] = ".tmp";

// Windows numbers its processes with 32 bits: the widest number takes 8 hex
// digits in a temporary file's name. The path limit is checked on the name
// it gives, whatever this run's number.
constexpr unsigned long kWidestProcessNumber = 0xFFFFFFFF;

// Any path the launcher builds: the longest prefix, the longest suffix, a
// temporary file's added ".<16 hex digits>.tmp" and the NUL, with room to spare.
constexpr size_t kPathSize = kRuntimeDirSize + 64;
static_assert(kRuntimeDirSize - 1 + sizeof kPayload1Suffix - 1 + 17 + sizeof kTempFileSuffix <= kPathSize,
              "payload paths must fit");
static_assert(kRuntimeDirSize - 1 + sizeof kInterpreterSuffix <= kPathSize, "interpreter path must fit");

// The lock that lets one launcher at a time write the packages, and the
// longest wait for another to finish before writing without it. The name is
// machine-wide, so the user's launchers in every session take turns; one of
// another user, who may not open it, writes without it, under names of its
// own, as after a wait that ran out.
constexpr char kPackageLockName[] = "Global\\launcher.Ulk.Vek2demo.packages";
constexpr unsigned kPackageLockWaitMs = 10000;

// A file operation refused because another process has the file open for a
// moment (a scanner, an indexer) is tried again after each of these pauses:
// 0.3 s at most in all, then given up.
constexpr unsigned kBusyRetryDelaysMs[] = {10, 20, 40, 80, 150};

// Traced when a package is not written, each followed by the target path;
// where Windows refused a call, the diagnostic build's report then gives
// its error and whether the package there is kept.
constexpr char kTracePayloadMissing[] = "Package not written: the program does not carry it:";
constexpr char kTracePayloadPathTooLong[] = "Package not written: its path is too long:";
constexpr char kTracePayloadReadOnly[] = "Package not written: the existing file is read-only:";
constexpr char kTracePayloadWriteFailed[] = "Package not written: the new file could not be written:";
constexpr char kTracePayloadNoTempFile[] = "Package not written: no temporary file could be made beside it:";
constexpr char kTracePayloadReplaceFailed[] = "Package not written: the package there could not be replaced:";

// Traced when the packages are written without the lock.
constexpr char kTracePackagesUnlocked[] = "Packages written without the lock: another launcher kept it too long.";

// The diagnostic build's report: each line starts with one of the kFact
// texts, or is a traced text; a fact is followed by its value (a path, the
// open command, a number), where it has one.
constexpr char kFactOpenCommand[] = "Open command as read:";
constexpr char kFactNotRegistered[] =
    "Open command: none could be read (the runtime is not registered, or its command is not text, or is "
    "1024 characters or more).";
constexpr char kFactRuntimeDir[] = "Runtime folder:";
constexpr char kFactNoRuntimeDir[] = "Runtime folder: none; every path is relative to the current folder.";
// After the runtime folder: Windows has nothing at that path. The runtime
// was uninstalled or moved, and the file type still names it; every
// package and the start then fail for this one cause.
constexpr char kFactRuntimeDirMissing[] =
    "The runtime's folder does not exist: the runtime was uninstalled or moved, but its file type is still "
    "registered.";
constexpr char kFactPackageWritten[] = "Package written:";
constexpr char kFactPackageLeft[] = "Package left as it was: it already holds the carried bytes:";
constexpr char kFactInterpreter[] = "Interpreter started as:";

// What the report says of the platform and of the start, the parts of its
// lines that are no fact of their own, and how it is shown and kept.
constexpr char kFactProgram[] = "Diagnostic report of";
constexpr char kFactTime[] = "Time:";
constexpr char kFactWindows[] = "Windows:";
constexpr char kReportBuild[] = "build";
constexpr char kReportServicePack[] = ",";
constexpr char kReportWindows64[] = "64-bit Windows";
constexpr char kReportWindows32[] = "32-bit Windows";
constexpr char kReportProgram32[] = "this program is 32-bit";
constexpr char kReportProgram64[] = "this program is 64-bit";
constexpr char kFactCurrentFolder[] = "Current folder:";
constexpr char kFactOpenCommandStored[] = "Open command as stored, before its variables are expanded:";
constexpr char kFactStarted[] = "Start: the interpreter was started.";
constexpr char kFactStartFailed[] = "Start failed: the shell's code";
constexpr char kReportWindowsError[] = "; Windows' error";
constexpr char kFactVersion[] = "Version:";
constexpr char kReportNoVersion[] = "none in the program";
// A package the program carries: its file name, size and SHA-256, as the
// release report gives them.
constexpr char kFactCarried[] = "Package carried:";
constexpr char kReportBytes[] = "bytes, SHA-256";
constexpr char kReportNotCarried[] = "not carried";
// After a package not written, where Windows refused a call: its error,
// then what is there.
constexpr char kFactRefusal[] = "Windows' error";
constexpr char kFactPackageKept[] = "The package there is kept as it was.";
constexpr char kFactNoPackage[] = "There is no package there.";
// A package Windows wrote elsewhere than asked (User Account Control puts a
// 32-bit program's writes below Program Files in the player's VirtualStore):
// where it is, then which runtimes read it there.
constexpr char kFactRedirected[] = "Package put elsewhere by Windows, in the player's VirtualStore:";
constexpr char kFactRedirectedReaders[] =
    "(A 32-bit runtime without a manifest reads the package there; a runtime with a manifest, or a 64-bit one, "
    "does not: it reads the package in the runtime's folder, as it was before.)";
// The folder of the player's own where Windows puts such writes.
constexpr char kVirtualStoreFolder[] = "\\VirtualStore\\";
// Room for where Windows put a package, in UTF-8: a final path ("\\?\" and
// the player's VirtualStore before the package's own path).
constexpr size_t kWrittenElsewhereSize = 3 * (kPathSize + 256);
// The last line of the report's file as saved right before the start
// call, which a later save of the whole report replaces: where the file
// still ends with it, the program ended inside that call.
constexpr char kFactStartUnderWay[] =
    "(Saved before the start call. A report that ends here was not saved again: the program ended during the "
    "start, inside Windows' shell or a program it loaded there, such as a shell extension or an antivirus.)";
constexpr char kFactCutShort[] = "(The report is cut short here: it is longer than the program keeps.)";
constexpr char kFactSavedIn[] = "This report is also saved in:";
constexpr char kFactNotSaved[] = "This report could not be saved in a file; Windows' error";
// The window's label, read first and by screen readers as the text's name.
constexpr char kReportCopy[] =
    "Press Ctrl+C (or Copy) to copy all of this text, then paste it into your message to support.";
// The window: its title, by which the tests find it too, its class and its
// buttons.
constexpr char kReportTitle[] = "Diagnostic report";
constexpr char kReportWindowClass[] = "LauncherDiagnosticReport";
// The report's text and the line under it that says what Copy did, by which
// the tests read them too.
constexpr int kReportTextId = 100;
constexpr int kReportStatusId = 101;
constexpr char kReportCopyButton[] = "&Copy";
constexpr char kReportCloseButton[] = "OK";
// What the line under the text says of a copy: its time and number, and
// for one not made, how often the clipboard was asked and Windows' error;
// and while the clipboard is asked again, that it is.
constexpr char kReportCopiedAt[] = "Copied at";
constexpr char kReportCopied[] = ": the whole report is on the clipboard. Paste it into your message to support.";
constexpr char kReportNotCopiedAt[] = "Not copied at";
constexpr char kReportNotCopied[] =
    ": another program is holding the clipboard, or Windows refused it. Press Copy to try again. Windows' error";
constexpr char kReportCopyNumber[] = "copy";
constexpr char kReportCopyTry[] = "try";
constexpr char kReportCopyTries[] = "tries";
constexpr char kReportCopying[] =
    "Copying: another program is holding the clipboard; it is asked again, for 2 seconds at most.";
// Copy asked for again while the clipboard is still being asked: said
// anew, so that a screen reader tells the second press too.
constexpr char kReportCopyingAgain[] =
    "Copying again: another program is still holding the clipboard; it is asked again, for 2 seconds from now.";
// The status line's own name, which screen readers speak before its text:
// a label of its own that is not shown, right before it.
constexpr char kReportStatusName[] = "Copy status";
// The text's own menu (a right click, or the menu key): its items.
constexpr char kReportMenuCopy[] = "&Copy the whole report\tCtrl+C";
constexpr char kReportMenuSelectAll[] = "Select &all";
// The report's file: the program's name without ".exe", this, the time of
// the save (YYYYMMDD-HHMMSS), a number from 2 where a file of that name is
// there already, and the extension. Saved beside the program, or where
// that would not be the player's real folder or cannot be written, on the
// player's desktop, or else in their temporary folder.
constexpr char kReportFileInfix[] = "-report-";
constexpr char kReportFileExtension[] = ".txt";
// The name used where the program's own path is too long to be known.
constexpr char kReportFallbackName[] = "launcher";

// The process exit status, whatever happened.
constexpr int kExitStatus = 1;

#endif  // LAUNCHER_LITERALS_H_
