// Content identity and text of index rows: the SHA-256 hash form of Record.Hash, the
// one-pass hash plus leading-text read, UTF-8 clipping of cut text, the bounded head
// read the media inspectors share, line counting and the text analysis of one file.
// Every function opens and closes its own file; all are thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zar::files {

inline const Sentinel ErrNotText{"not a text file"};

// The leading part of a file that becomes its index text (1 MiB).
inline constexpr int64_t kIndexTextLimit = 1048576;

// The answer of AnalyzeText.
struct TextAnalysis {
  uint64_t Lines = 0;
  uint64_t Words = 0;
  int64_t Bytes = 0;  // the file's size, byte-order mark included
  std::string Encoding;

  bool operator==(const TextAnalysis&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("lines", &TextAnalysis::Lines), json::Field("words", &TextAnalysis::Words),
                        json::Field("bytes", &TextAnalysis::Bytes),
                        json::Field("encoding", &TextAnalysis::Encoding));
  }
};

// What hashAndIndexText read: the hash and, when text was wanted, the leading bytes.
struct HashedText {
  std::string Hash;
  std::optional<std::string> Text;
};

// The 64-digit lower-case hexadecimal SHA-256 of data.
std::string HashBytes(std::string_view data);
// Hashes the whole file at abs in one pass, keeping its first limit bytes as text when
// want_text is set and limit is positive.
Result<HashedText> hashAndIndexText(const std::string& abs, bool want_text, int64_t limit);
// data, or data shortened by up to four trailing bytes so that it is valid UTF-8.
std::string clipUTF8(std::string_view data);
// True for the package text sources (.docx, .odt, .eml...) by the extension of rel.
bool isPackageTextSource(std::string_view rel);
// Line, word and byte counts and the encoding of the text file rel of the volume at root.
Result<TextAnalysis> AnalyzeText(std::string_view root, std::string_view rel);

// What countText counted.
struct TextCounts {
  uint64_t Lines = 0;
  uint64_t Words = 0;
  bool Valid = true;  // the text was valid UTF-8
};
// Counts lines and words of the rest of the stream fd through a 32 KiB buffer; a read
// error is returned in place of the counts.
Result<TextCounts> countText(int fd);
// The number of lines of the file at abs (a last line without newline counts).
Result<uint64_t> countLines(const std::string& abs);
// The same count of bytes already read: the whole file.
uint64_t countLinesIn(std::string_view bytes);
// Package-internal: false when abs, with its links resolved, lies outside the volume at
// root (also resolved), so a link cannot lead a per-volume read out of the volume.
bool resolvesWithinVolume(std::string_view root, const std::string& abs);
// At most limit bytes from the beginning of the file at abs (all of a shorter file).
Result<std::string> readHead(const std::string& abs, int64_t limit);

}  // namespace zar::files
