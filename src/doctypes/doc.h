// Typed documents: a project file read against its type's schema into a Doc (title,
// decoded field values, blocks and the unknown top-level members), the two list edits
// of bulk field changes, and the writer of generic documents. A type with block
// kinds keeps its documents in the .article shape. Plain functions over values; only
// Read touches the disk. A Doc must not be edited by two threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "doctypes/geometry.h"
#include "doctypes/registry.h"

namespace zar::doctypes {

// Fixed errors of the typed-document reader, returned unwrapped. Path, missing-file
// and folder failures are the shared files::ErrPathEscapes, ErrNotFound, ErrIsDirectory.
inline const Sentinel ErrNotTypedDoc{"not a typed document"};
inline const Sentinel ErrDocRead{"could not read document"};
inline const Sentinel ErrUnknownDocType{"unknown document type"};

// Largest typed document read (4 MiB).
inline constexpr size_t kMaxDocBytes = 4194304;

using RawMap = std::map<std::string, json::Raw>;

// One time span of an "intervals" field; texts are kept as written (trimmed).
struct Interval {
  std::string Start;
  std::string End;
  RawMap Extra;
};

// One entry of a "file-list" field.
struct FileRef {
  std::string File;
  std::string Alt;
  std::string Caption;
  std::string Credit;
  RawMap Extra;
};

// One decoded field value: only the member of the field's kind is filled.
struct FieldVal {
  std::string Text;
  std::vector<std::string> List;
  std::vector<Interval> Intervals;
  std::vector<FileRef> Files;
  doctypes::Geometry Geometry;
};

// One block of an article-shaped document (a copy of the article block).
struct Block {
  std::string ID;
  std::string Type;
  std::string Text;
  std::string File;
  std::string Alt;
  std::string Caption;
  std::string Credit;
  bool HasText = false;
  RawMap Extra;
};

// One parsed typed document. A key missing from Fields reads as the empty FieldVal.
struct Doc {
  std::string Title;
  std::map<std::string, FieldVal, std::less<>> Fields;
  std::vector<Block> Blocks;
  RawMap Extra;  // top-level members no schema field claims, as raw JSON

  // The field's Text as stored; empty when the field is absent.
  std::string FieldText(std::string_view key) const;
  // The Files of one field that has entries, or null.
  const std::vector<FileRef>* FileList() const;
};

// Reads rel below root as a document of type t (the document reading rules).
Result<Doc> Read(const std::string& root, std::string_view rel, const Type* t);
// Parses bytes as a document of type t.
Result<Doc> Parse(std::string_view bytes, const Type* t);

// Renames a value of the list field key; the flag tells whether the list changed.
bool RewriteList(Doc& doc, std::string_view key, std::string_view from, std::string_view to);
// Adds value to the list field key (an empty value clears the list).
bool ApplyList(Doc& doc, std::string_view key, std::string_view value);

// The earliest start and latest end of the intervals whose ends are both instants.
struct IntervalRange {
  std::string Start;
  std::string End;
  bool Found = false;
};
IntervalRange IntervalBounds(const std::vector<Interval>& intervals);
// The JSON form of intervals: start, end and the extra members.
json::Value IntervalsJSON(const std::vector<Interval>& intervals);
// The JSON form of file entries: file, non-empty alt, caption, credit, the extra members.
json::Value FilesJSON(const std::vector<FileRef>& files);

// The text a generic document is stored as after a bulk edit: sorted members,
// indented by two spaces, one final newline.
Result<std::string> MarshalGeneric(const Doc& doc, const Type& t);

// Items trimmed, empty ones dropped, order and repeats kept.
std::vector<std::string> cleanStrings(const std::vector<std::string>& items);
// An RFC 3339 date-time (seconds required, "Z" or ±hh:mm) as an instant in UTC.
bool parseUTC(std::string_view text, base::Time& out);

}  // namespace zar::doctypes
