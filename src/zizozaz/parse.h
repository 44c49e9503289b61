// Source parsing: the body of one fetched source turned into its ordered records and
// the warnings for items skipped on the way. RSS and Atom are walked as a strict XML
// stream one item at a time; an HTML listing is parsed into a tree and cut into records
// by the source's CSS selectors. Every record gets a stable id and a digest of its
// canonical form. Nothing here touches the network or the disk; every function is pure
// and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/client.h"
#include "zizozaz/definition.h"
#include "zizozaz/html/document.h"

namespace zar::zizozaz {

// Bounds of one source.
inline constexpr size_t kMaxSourceBytes = 5 << 20;
inline constexpr size_t kMaxSourceRecords = 10000;
inline constexpr size_t kMaxNormalizedBytes = 32 << 20;
inline constexpr size_t kMaxWarnings = 100;

inline constexpr std::string_view kWarningsOmitted = "additional skipped record warnings omitted";

// One collection record.
struct Record {
  std::string ID;
  std::string Title;
  std::string URL;
  std::string Description;
  std::string Published;  // as the source wrote it, trimmed
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Fields;  // custom fields of an html listing
  std::string Digest;                         // lower-case hex SHA-256 (withDigest)
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Record::ID), json::Field("title", &Record::Title, json::OmitEmpty),
                        json::Field("url", &Record::URL, json::OmitEmpty),
                        json::Field("description", &Record::Description, json::OmitEmpty),
                        json::Field("published", &Record::Published, json::OmitEmpty),
                        json::Field("tags", &Record::Tags, json::OmitEmpty),
                        json::Field("fields", &Record::Fields, json::OmitEmpty),
                        json::Field("digest", &Record::Digest));
  }
};

struct Parsed {
  std::vector<Record> Records;         // in document order
  std::vector<std::string> Warnings;   // at most kMaxWarnings, then kWarningsOmitted
};

// Parses one body of a source already valid by Validate. base is the address the
// body finally came from (none: references stay as written). On failure nothing of
// the source is returned.
Result<Parsed> Parse(const std::optional<net::URL>& base, std::string_view body, const Source& source);

// One direct child of a feed item: its name, attributes and own character data (CDATA
// included, text of deeper elements not).
struct FeedElement {
  std::string Space;  // namespace URI, "" for none
  std::string Local;
  std::vector<std::pair<std::string, std::string>> Attributes;  // local name, value
  std::string Text;
  // The value of the attribute of that local name, or "".
  std::string_view Attr(std::string_view local) const;
};

// One item element decoded: its direct children in document order.
struct FeedItem {
  std::vector<FeedElement> Children;
};

// What the walk calls for each item: Begin at its start tag, before anything of it is
// decoded, and Decoded once its end tag is read. A failure ends the walk.
struct ItemCallback {
  std::function<Status()> Begin;
  std::function<Status(const FeedItem&)> Decoded;
};

// Walks body as strict XML and hands over every element whose local name is item and
// whose parent's local name is container; items elsewhere are not seen. Fails on any
// reader error, also one after the last item.
Status streamFeedItems(std::string_view body, std::string_view container, std::string_view item,
                       const ItemCallback& callback);

// The records of an html listing, one per element matching the item selector, before
// the source-wide checks of Parse.
Result<std::vector<Record>> parseHTML(const std::optional<net::URL>& base, std::string_view body,
                                      const Source& source);

// The text below node: script, style, noscript and template skipped, the texts of
// separate nodes apart, white-space runs as single blanks, trimmed.
std::string nodeText(const html::Node& node);
// Trimmed text; text holding '<' has its markup removed and references decoded,
// other text only has its white-space runs collapsed. Fails for markup past the
// bounds of html::CheckBounds.
Result<std::string> cleanText(std::string_view text);
// Collapsed, non-empty, first of each case-insensitive spelling, in order.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);
// text resolved against base as a URL reference, in its normal form; "" for empty
// text or text that is no URL reference.
std::string absoluteURL(const std::optional<net::URL>& base, std::string_view text);
// record with Digest set: the SHA-256 of its canonical JSON with Digest "".
Record withDigest(Record record);

}  // namespace zar::zizozaz
