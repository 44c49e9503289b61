// Reading a catalogue's items a page at a time: in storage order (Store::Browse) or as
// the matches of a full-text query (Store::Search), each page ending with an opaque
// cursor for the next. User text becomes a match expression in which every word and
// phrase is quoted (BuildMatchQuery), so it never acts as query syntax. Pure functions
// and plain records; the Store methods read beside its writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::catalog {

// The page size of Browse and Search when the caller asks for none, and the most a
// caller may ask for.
inline constexpr int kDefaultPage = 50;
inline constexpr int kMaxPage = 100;
// The longest query text, after trimming.
inline constexpr size_t kMaxQueryBytes = 512;

// One item found by browse or search.
struct Hit {
  std::string CatalogID;
  std::string ProviderID;
  std::string Volume;
  std::string Path;
  std::string SourceHash;
  std::string SourceStatus;
  std::string Locator;
  std::string ParentLocator;
  int64_t Ordinal = 0;
  std::string Title;
  std::string Kind;
  std::string SourceTitle;
  json::Value Metadata;  // an object with members, or null
  std::string Cursor;    // search only: continues right after this hit

  static constexpr auto JsonFields() {
    using H = Hit;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("catalog_id", &H::CatalogID), Field("provider_id", &H::ProviderID),
                        Field("volume", &H::Volume), Field("path", &H::Path), Field("source_hash", &H::SourceHash),
                        Field("source_status", &H::SourceStatus), Field("locator", &H::Locator),
                        Field("parent_locator", &H::ParentLocator, OmitEmpty), Field("ordinal", &H::Ordinal),
                        Field("title", &H::Title), Field("kind", &H::Kind),
                        Field("source_title", &H::SourceTitle, OmitEmpty), Field("metadata", &H::Metadata, OmitEmpty),
                        Field("cursor", &H::Cursor, OmitEmpty));
  }
};

// One page of hits and the cursor of the next page (empty on the last).
struct SearchPage {
  std::vector<Hit> Items;
  std::string NextCursor;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("items", &SearchPage::Items),
                        json::Field("next_cursor", &SearchPage::NextCursor, json::OmitEmpty));
  }
};

// The position a browse page continues after.
struct browseCursor {
  std::string c;  // the catalogue id
  int64_t a = 0;  // the row id of the page's last item

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("c", &browseCursor::c), json::Field("a", &browseCursor::a));
  }
};

// The position a search page continues after.
struct searchCursor {
  std::string q;  // the query hash
  std::string m;  // "document" (also when empty) or "item"
  int64_t after = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("q", &searchCursor::q), json::Field("m", &searchCursor::m, json::OmitEmpty),
                        json::Field("after", &searchCursor::after));
  }
};

// The match expression of a user's query text and its normalized form (lower-cased),
// both empty when the text holds no word.
Result<std::pair<std::string, std::string>> BuildMatchQuery(std::string_view text);
// term trimmed, its double quotes doubled, in double quotes; a star after with prefix.
std::string quoteFTSTerm(std::string_view term, bool prefix);
// The hash a search cursor carries: SHA-256 of the normalized expression, in hex.
std::string queryHash(std::string_view normalized);
// limit, or the default for 0 and below; an error above kMaxPage.
Result<int> pageSize(int64_t limit);

}  // namespace zar::catalog
