/*
 * Builds the launcher's diagnostic report as UTF-8 text in a caller's buffer, and formats the
 * strings that go into it or beside it: numbers, SHA-256 digests, Windows message texts, plain
 * paths, report file names and copy status lines. Every Report* writer goes through ReportAdd.
 * ReportAdd keeps ordinary lines inside the |lines| room. On the first line that overflows that
 * room, it drops the whole line and everything after it, until ReportCloseLines runs. Notes, added
 * with |note| true, may use the whole |lines_and_notes| room, so ReportCloseLines and ReportEnd
 * can still finish a report that was cut short. PutNumber and PutUtf8 write without any size
 * check, so their callers size the buffers.
 */
#include "report.h"

#include "literals.h"

#include <string.h>

namespace {

// The report's room for |note| or for the lines.
size_t Room(const Report& report, bool note) { return note ? report.lines_and_notes : report.lines; }

// |number| in decimal, at least |width| digits, at |at|; returns the end,
// where a NUL is written.
char* PutNumber(char* at, unsigned long number, int width) {
  // Digits are gathered lowest first, then copied out reversed. 24 bytes hold the 20 digits of a
  // 64-bit value, and callers pass widths of at most 4.
  char digits[24];
  int count = 0;
  // A do-while, so that zero still gives the single digit "0". Zeros pad the front up to |width|,
  // so 7 with width 2 gives "07".
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0 || count < width);
  while (count > 0)
    *at++ = digits[--count];
  *at = '\0';
  return at;
}

// Appends |text| to |out| (|size| bytes) where it fits whole; returns
// whether it did.
bool Append(char* out, size_t size, const char* text) {
  size_t length = strlen(out), more = strlen(text);
  // The >= keeps one byte for the NUL. A text that would not fit is not added in part, and |out|
  // keeps what it held.
  if (length + more >= size)
    return false;
  memcpy(out + length, text, more + 1);
  return true;
}

// The length of the UTF-8 sequence that starts at |text|, or 0 where none
// does (a byte no sequence starts with, one cut short, an overlong form).
size_t Utf8Sequence(const unsigned char* text) {
  unsigned char first = text[0];
  if (first < 0x80)
    return 1;
  // Lead bytes 0xC2 to 0xDF open two bytes, 0xE0 to 0xEF three, and 0xF0 to 0xF4 four.
  // Continuation bytes, the overlong leads 0xC0 and 0xC1, and leads from 0xF5 up open none.
  size_t length = first >= 0xF0 ? (first <= 0xF4 ? 4 : 0) : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
  // Each following byte must be of the form 10xxxxxx. The NUL ending the string fails this test,
  // so a sequence cut short by the end is refused without reading past it.
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80)
      return 0;
  }
  // The shortest form only, and no surrogate.
  if ((length == 3 && first == 0xE0 && text[1] < 0xA0) || (length == 3 && first == 0xED && text[1] >= 0xA0) ||
      (length == 4 && first == 0xF0 && text[1] < 0x90) || (length == 4 && first == 0xF4 && text[1] >= 0x90))
    return 0;
  return length;
}

// The characters Windows-1252 gives the bytes 0x80 to 0x9F (0: none).
constexpr unsigned short kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// |code| (below 0x10000) as UTF-8 at |at|; returns the end.
char* PutUtf8(char* at, unsigned code) {
  // At most three bytes are written, which is enough for every table value and for U+FFFD. For
  // example, 0xAE gives C2 AE.
  if (code < 0x80) {
    *at++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *at++ = static_cast<char>(0xC0 | code >> 6);
    *at++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *at++ = static_cast<char>(0xE0 | code >> 12);
    *at++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *at++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return at;
}

// SHA-256's state and the block it is filling.
struct Sha256 {
  // These are the FIPS 180-4 initial hash values. |length| counts every byte added, padding
  // included, and its remainder by 64 is where the next byte goes in |block|.
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64];
  uint64_t length = 0;
};

constexpr uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// A right rotation. |bits| must be 1 to 31, since a shift by 32 is undefined; the callers use 2 to
// 25.
uint32_t Rotate(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

void Sha256Block(Sha256& sha, const unsigned char* block) {
  uint32_t w[64];
  // The first 16 schedule words are the block read big-endian, four bytes each, and the other 48
  // are mixed from earlier words.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  memcpy(v, sha.state, sizeof v);
  // v holds the working variables a to h in that order.
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = v[7] + (Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) +
                  kSha256Rounds[i] + w[i];
    uint32_t t2 = (Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    // Shifting v up by one moves a to b and so on, through g to h. The old d then sits in v[4], so
    // adding t1 gives the new e, and v[0] takes the new a.
    memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  // The block's result is added to the state rather than stored, so each block builds on all the
  // blocks before it.
  for (int i = 0; i < 8; ++i)
    sha.state[i] += v[i];
}

void Sha256Add(Sha256& sha, const unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // A block is compressed as soon as its 64th byte arrives, so any split of the input across
    // calls gives the same digest.
    sha.block[sha.length++ % 64] = bytes[i];
    if (sha.length % 64 == 0)
      Sha256Block(sha, sha.block);
  }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether |path| has a folder |folder| ("\NAME\"), the case of its
// letters aside.
bool HoldsFolder(const char* path, const char* folder) {
  // Every position of |path| is tried as the start of |folder|. Only ASCII letters are folded. A
  // match stops at the first difference, and the end of |path| is such a difference, because its
  // NUL matches no folder character.
  for (; *path; ++path) {
    size_t i = 0;
    while (folder[i] && Lower(path[i]) == Lower(folder[i]))
      ++i;
    // All of |folder| matched. When |folder| carries a backslash at each end, a folder whose name
    // only begins with it does not match.
    if (!folder[i])
      return true;
  }
  return false;
}

}  // namespace

void ReportAdd(Report& report, const char* text, bool note) {
  size_t length = strlen(text);
  // The >= leaves one byte of the room for the NUL.
  if ((report.cut_short && !note) || report.length + length >= Room(report, note)) {
    // Nothing of the run is added once it is cut short, and a line that
    // does not fit goes whole; the notes' room holds the lines that end the
    // report.
    if (!note && !report.cut_short) {
      // Rolling back to |line_start| removes the part of this line already added, so the report
      // ends after its last whole line. This happens once, because later line adds return at the
      // cut_short test.
      report.cut_short = true;
      report.length = report.line_start;
      report.text[report.length] = '\0';
    }
    // A note that does not fit is dropped by itself, and nothing is rolled back.
    return;
  }
  memcpy(report.text + report.length, text, length + 1);
  report.length += length;
}

void ReportAddNumber(Report& report, unsigned long number, int width, bool note) {
  char digits[24];
  PutNumber(digits, number, width);
  ReportAdd(report, digits, note);
}

void ReportEndLine(Report& report, bool note) {
  ReportAdd(report, "\r\n", note);
  // While the report is cut short, the line end is dropped too. |line_start| then stays at the end
  // of the last whole line.
  if (!report.cut_short)
    report.line_start = report.length;
}

void ReportLine(Report& report, const char* label, const char* value) {
  ReportAdd(report, label);
  if (*value) {
    ReportAdd(report, " ");
    ReportAdd(report, value);
  }
  ReportEndLine(report);
}

bool Utf8FromTraced(const char* text, char* out, size_t size) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  bool utf8 = true;
  // The whole text must be valid UTF-8 before any of it is taken as UTF-8. One bad sequence sends
  // every byte through the Windows-1252 reading.
  for (size_t at = 0; bytes[at] && utf8;) {
    size_t length = Utf8Sequence(bytes + at);
    utf8 = length != 0;
    at += length;
  }
  if (utf8) {
    if (strlen(text) >= size)
      return false;
    memcpy(out, text, strlen(text) + 1);
    return true;
  }
  char* end = out;
  for (size_t at = 0; bytes[at]; ++at) {
    unsigned code = bytes[at];
    // ASCII bytes and bytes 0xA0 to 0xFF keep their value as the code point. Only 0x80 to 0x9F go
    // through the table, and a 0 entry gives U+FFFD.
    if (code >= 0x80 && code < 0xA0)
      code = kWindows1252High[code - 0x80] ? kWindows1252High[code - 0x80] : 0xFFFD;
    size_t needed = code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
    // The bytes needed plus the NUL must fit. 0xAE needs 2, so a 4-byte |out| takes one such byte
    // but not a second.
    if (static_cast<size_t>(end - out) + needed >= size)
      return false;
    end = PutUtf8(end, code);
  }
  *end = '\0';
  return true;
}

void Sha256Hex(const void* bytes, size_t size, char hex[65]) {
  Sha256 sha;
  Sha256Add(sha, static_cast<const unsigned char*>(bytes), size);
  // The length in bits is taken before any padding is added.
  uint64_t bits = sha.length * 8;
  const unsigned char end = 0x80;
  // Padding is a 0x80 byte, then zeros up to 56 bytes into a block, then the 64-bit bit length
  // big-endian, which fills the block. 55 input bytes end in one block; 56 need a second, because
  // the 0x80 leaves no room for the length.
  Sha256Add(sha, &end, 1);
  const unsigned char zero = 0;
  while (sha.length % 64 != 56)
    Sha256Add(sha, &zero, 1);
  for (int i = 7; i >= 0; --i) {
    unsigned char byte = static_cast<unsigned char>(bits >> (8 * i));
    Sha256Add(sha, &byte, 1);
  }
  // The digest is the eight state words, each written big-endian as eight hex digits.
  for (int i = 0; i < 32; ++i) {
    unsigned byte = (sha.state[i / 4] >> (24 - 8 * (i % 4))) & 0xFF;
    hex[2 * i] = "0123456789abcdef"[byte >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[byte & 0xF];
  }
  hex[64] = '\0';
}

bool FillWindowsText(const char* said, const char* insert, char* out, size_t size) {
  size_t length = strlen(said);
  // Trailing CR, LF and blanks are trimmed first, so a text made only of them gives an empty
  // result and false.
  while (length > 0 && (said[length - 1] == '\r' || said[length - 1] == '\n' || said[length - 1] == ' '))
    --length;
  size_t written = 0;
  // written + 1 < size keeps a byte for the NUL, here and in the insert loop. With |size| 0
  // nothing is written and the result is false.
  for (size_t at = 0; at < length && written + 1 < size;) {
    // A % is an insert only when a digit 1 to 9 follows. All the following digits belong to it, so
    // %10 is one insert and is skipped whole, while "100%" and "%x" stay as written.
    if (said[at] == '%' && at + 1 < length && said[at + 1] >= '1' && said[at + 1] <= '9') {
      size_t after = at + 1;
      while (after < length && said[after] >= '0' && said[after] <= '9')
        ++after;
      // %1 alone takes the insert; %10 and the others are left out.
      for (const char* c = after == at + 2 && said[at + 1] == '1' && insert ? insert : "";
           *c && written + 1 < size; ++c)
        out[written++] = *c;
      at = after;
      continue;
    }
    out[written++] = said[at++];
  }
  if (size > 0)
    out[written] = '\0';
  // The result is true when anything was written, the insert included. For example, "%2\r\n" gives
  // false.
  return written > 0;
}

void ReportProgramLine(Report& report, const char* program) { ReportLine(report, kFactProgram, program); }

void ReportVersionLine(Report& report, const unsigned* parts) {
  ReportAdd(report, kFactVersion);
  ReportAdd(report, " ");
  // |parts| must point at four values, which are joined by dots, as in 1.2.0.7.
  if (parts) {
    for (int i = 0; i < 4; ++i) {
      if (i)
        ReportAdd(report, ".");
      ReportAddNumber(report, parts[i]);
    }
  } else {
    ReportAdd(report, kReportNoVersion);
  }
  ReportEndLine(report);
}

void ReportCarriedLine(Report& report, const char* file_name, const void* bytes, size_t size) {
  ReportAdd(report, kFactCarried);
  ReportAdd(report, " ");
  ReportAdd(report, file_name);
  ReportAdd(report, ", ");
  if (bytes) {
    char hex[65];
    // The digest is computed before anything of the size and hash is added. The line gives the
    // size in decimal, then the bytes word, then the 64 hex digits.
    Sha256Hex(bytes, size, hex);
    ReportAddNumber(report, size);
    ReportAdd(report, " ");
    ReportAdd(report, kReportBytes);
    ReportAdd(report, " ");
    ReportAdd(report, hex);
  } else {
    ReportAdd(report, kReportNotCarried);
  }
  ReportEndLine(report);
}

void ReportTimeLine(Report& report, unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second) {
  ReportAdd(report, kFactTime);
  ReportAdd(report, " ");
  // The year is not padded. The other fields take two digits, so 3 becomes 03.
  ReportAddNumber(report, year);
  ReportAdd(report, "-");
  ReportAddNumber(report, month, 2);
  ReportAdd(report, "-");
  ReportAddNumber(report, day, 2);
  ReportAdd(report, " ");
  ReportAddNumber(report, hour, 2);
  ReportAdd(report, ":");
  ReportAddNumber(report, minute, 2);
  ReportAdd(report, ":");
  ReportAddNumber(report, second, 2);
  ReportEndLine(report);
}

void ReportWindowsLine(Report& report, unsigned long major, unsigned long minor, unsigned long build,
                       const char* service_pack, bool windows64, bool program64) {
  ReportAdd(report, kFactWindows);
  // With |major| 0, the version, build and service pack are left out, and the line goes straight
  // to the two bitness words.
  if (major) {
    ReportAdd(report, " ");
    ReportAddNumber(report, major);
    ReportAdd(report, ".");
    ReportAddNumber(report, minor);
    ReportAdd(report, " ");
    ReportAdd(report, kReportBuild);
    ReportAdd(report, " ");
    ReportAddNumber(report, build);
    if (*service_pack) {
      ReportAdd(report, kReportServicePack);
      ReportAdd(report, " ");
      ReportAdd(report, service_pack);
    }
  }
  ReportAdd(report, ", ");
  ReportAdd(report, windows64 ? kReportWindows64 : kReportWindows32);
  ReportAdd(report, ", ");
  ReportAdd(report, program64 ? kReportProgram64 : kReportProgram32);
  ReportEndLine(report);
}

void ReportRefusal(Report& report, unsigned long error, const char* said, const char* path, bool package_there) {
  // Room for a message text together with the package path that fills its %1.
  char filled[kPathSize + 512];
  ReportAdd(report, kFactRefusal);
  ReportAdd(report, " ");
  ReportAddNumber(report, error);
  // The colon and text are added only where the filled text is not empty.
  if (FillWindowsText(said, path, filled, sizeof filled)) {
    ReportAdd(report, ": ");
    ReportAdd(report, filled);
  }
  ReportEndLine(report);
  ReportAdd(report, package_there ? kFactPackageKept : kFactNoPackage);
  ReportEndLine(report);
}

void ReportStart(Report& report, bool started, uintptr_t result, unsigned long error, const char* said,
                 const char* interpreter) {
  if (started) {
    ReportAdd(report, kFactStarted);
  } else {
    char filled[kPathSize + 512];
    ReportAdd(report, kFactStartFailed);
    ReportAdd(report, " ");
    // |result| is narrowed to unsigned long for ReportAddNumber.
    ReportAddNumber(report, static_cast<unsigned long>(result));
    ReportAdd(report, kReportWindowsError);
    ReportAdd(report, " ");
    ReportAddNumber(report, error);
    if (FillWindowsText(said, interpreter, filled, sizeof filled)) {
      ReportAdd(report, ": ");
      ReportAdd(report, filled);
    }
  }
  ReportEndLine(report);
}

bool Redirected(const char* asked, const char* written) {
  char plain_asked[2 * kPathSize], plain_written[2 * kPathSize];
  PlainPath(asked, plain_asked, sizeof plain_asked);
  PlainPath(written, plain_written, sizeof plain_written);
  // An empty |written| holds no folder, so it counts as not redirected. A path asked inside that
  // folder is not redirected either.
  return HoldsFolder(plain_written, kVirtualStoreFolder) && !HoldsFolder(plain_asked, kVirtualStoreFolder);
}

void PlainPath(const char* path, char* out, size_t size) {
  const char* rest = path;
  out[0] = '\0';
  // The UNC prefix is tested first, because it also begins with the shorter prefix. For example,
  // \\?\UNC\server\share\f becomes \\server\share\f.
  if (strncmp(path, "\\\\?\\UNC\\", 8) == 0) {
    Append(out, size, "\\\\");
    rest = path + 8;
  } else if (strncmp(path, "\\\\?\\", 4) == 0) {
    rest = path + 4;
  }
  size_t at = strlen(out);
  // |out| needs at least one byte, since out[0] is written first. Longer paths are cut so that the
  // NUL still fits.
  for (; *rest && at + 1 < size; ++rest)
    out[at++] = *rest == '/' ? '\\' : *rest;
  out[at] = '\0';
}

void ReportCloseLines(Report& report) {
  if (!report.cut_short)
    return;
  // Clearing |cut_short| makes this run only once. It also lets later line ends move |line_start|
  // again.
  report.cut_short = false;
  // The text already ends after the last whole line, so this adds an empty line before the
  // cut-short note.
  ReportEndLine(report, true);
  ReportAdd(report, kFactCutShort, true);
  ReportEndLine(report, true);
}

void ReportEnd(Report& report, const char* saved_in, unsigned long error, const char* said) {
  ReportCloseLines(report);
  // A blank line parts the notes from the lines. The saved-in branch ends with no line end, so the
  // report's last text is the path.
  ReportEndLine(report, true);
  if (saved_in) {
    ReportAdd(report, kFactSavedIn, true);
    ReportAdd(report, " ", true);
    ReportAdd(report, saved_in, true);
    return;
  }
  char filled[512];
  ReportAdd(report, kFactNotSaved, true);
  ReportAdd(report, " ", true);
  ReportAddNumber(report, error, 1, true);
  if (FillWindowsText(said, nullptr, filled, sizeof filled)) {
    ReportAdd(report, ": ", true);
    ReportAdd(report, filled, true);
  }
}

void ReportFileSuffix(char* out, size_t size, unsigned year, unsigned month, unsigned day, unsigned hour,
                      unsigned minute, unsigned second, unsigned number) {
  char stamp[32];
  // The stamp fits in 32 bytes for any |number|. Number 2 adds "-2", and number 1 adds nothing.
  char* at = PutNumber(stamp, year, 4);
  at = PutNumber(at, month, 2);
  at = PutNumber(at, day, 2);
  *at++ = '-';
  at = PutNumber(at, hour, 2);
  at = PutNumber(at, minute, 2);
  at = PutNumber(at, second, 2);
  if (number > 1) {
    *at++ = '-';
    PutNumber(at, number, 1);
  }
  if (size == 0)
    return;
  out[0] = '\0';
  // Each of the three pieces is appended only where it fits whole.
  Append(out, size, kReportFileInfix);
  Append(out, size, stamp);
  Append(out, size, kReportFileExtension);
}

void CopyStatus(char* out, size_t size, bool copied, unsigned number, unsigned hour, unsigned minute,
                unsigned second, unsigned tries, unsigned long error, const char* said) {
  if (size == 0)
    return;
  char time[16], count[64];
  // time becomes HH:MM:SS, such as 14:03:05. count gathers the parenthesized part, such as " (copy
  // 3, 40 tries)".
  char* at = PutNumber(time, hour, 2);
  *at++ = ':';
  at = PutNumber(at, minute, 2);
  *at++ = ':';
  PutNumber(at, second, 2);
  count[0] = '\0';
  Append(count, sizeof count, " (");
  Append(count, sizeof count, kReportCopyNumber);
  Append(count, sizeof count, " ");
  PutNumber(count + strlen(count), number, 1);
  // A copy that failed before the clipboard was asked (its memory could
  // not be had) tells no tries.
  if (!copied && tries > 0) {
    Append(count, sizeof count, ", ");
    PutNumber(count + strlen(count), tries, 1);
    Append(count, sizeof count, " ");
    // One try takes the singular word, and any other count takes the plural.
    Append(count, sizeof count, tries == 1 ? kReportCopyTry : kReportCopyTries);
  }
  Append(count, sizeof count, ")");
  out[0] = '\0';
  Append(out, size, copied ? kReportCopiedAt : kReportNotCopiedAt);
  Append(out, size, " ");
  Append(out, size, time);
  Append(out, size, count);
  Append(out, size, copied ? kReportCopied : kReportNotCopied);
  if (!copied) {
    char digits[24];
    digits[0] = ' ';
    PutNumber(digits + 1, error, 1);
    Append(out, size, digits);
    // Windows' own words for it, cut where the line has no more room.
    size_t length = strlen(out);
    // Two bytes after the current end are kept for ": ", and the text is written just past them.
    // The NUL at |length| becomes the colon and blank only where some text came out, so a cut that
    // leaves no text leaves no colon.
    if (length + 2 < size && FillWindowsText(said, nullptr, out + length + 2, size - length - 2)) {
      out[length] = ':';
      out[length + 1] = ' ';
    }
  }
}
