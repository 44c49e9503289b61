// Index rows of typed documents: the fixed columns (title, excerpt, cover, block
// count, modification time) and the ordered properties made from the schema fields
// and the unknown members, plus the text helpers the excerpts share. Pure
// computation; Cover alone checks the disk when given a root. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "doctypes/doc.h"

namespace zar::doctypes {

// One property of a row; Ord is its position among all the row's properties.
struct Prop {
  std::string Key;
  int64_t Ord = 0;
  std::string Value;
  bool operator==(const Prop&) const = default;
};

// One indexed typed document.
struct Row {
  std::string TypeID;
  std::string Path;
  std::string Name;
  std::string Title;
  std::string Excerpt;
  std::string Cover;
  int64_t Blocks = 0;
  base::Time Modified;
  std::vector<Prop> Props;
  std::map<std::string, std::string> PropMap;  // values of a key joined by ", "
  std::map<std::string, std::vector<std::string>> Lists;  // string-list fields with items
};

// Longest excerpt of a row, in code points ("…" may follow).
inline constexpr int kExcerptRunes = 220;

// The row of doc at path (project path, slash form); t may be null.
Row Crunch(const Type* t, std::string_view path, base::Time modified, const Doc& doc);
// The cover image of doc: the first file block or file entry that is an image;
// checked on disk when root is given, else resolved lexically. Empty when none.
std::string Cover(const std::string& root, std::string_view path, const Doc& doc);

// The plain-text excerpt of doc of at most max code points.
std::string excerpt(const Doc& doc, const Type* t, int max);
// The keys a listing can show: the type's columns, then the seven core keys, each once.
std::vector<std::string> listingKeys(const Type* t);
// Light Markdown removed: # * _ ` dropped, links reduced to their text.
std::string stripMarkup(std::string_view text);
// Runs of white space as single spaces, none at the ends.
std::string collapseSpace(std::string_view text);
// The first n code points, trimmed, plus "…" when text is longer.
std::string truncateRunes(std::string_view text, int n);
// The properties of an unknown member given as raw JSON.
std::vector<Prop> flattenExtra(const std::string& key, std::string_view raw);
// The properties of a decoded generic value under key.
std::vector<Prop> flattenValue(const std::string& key, const json::Value& v);
// An integral double as an integer, else the shortest plain decimal.
std::string formatNumber(double x);
// Compact JSON with sorted members and HTML-safe strings; empty on failure.
std::string compactJSON(const json::Value& v);
// Every key's values joined by ", " in Ord order.
std::map<std::string, std::string> displayMap(const std::vector<Prop>& props);

}  // namespace zar::doctypes
