// The reads of the typed-document index: listing queries and pages, field lists with
// their counts and facet values, answered by Store (store.h) from its memory copy of
// types.sqlite. The records are plain values and the orderings below are pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "doctypes/crunch.h"
#include "doctypes/registry.h"

namespace zar::doctypes {

// One entry of a type's field list.
struct Field {
  std::string Key;
  std::string Label;
  bool Core = false;     // a listing key, or (extra field) a schema field of the type
  int64_t Docs = 0;      // documents counted for the key
  int64_t Distinct = 0;  // distinct values (extra fields: the document count again)
  bool operator==(const Field&) const = default;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &Field::Key), json::Field("label", &Field::Label),
                        json::Field("core", &Field::Core, json::OmitEmpty), json::Field("docs", &Field::Docs),
                        json::Field("distinct", &Field::Distinct));
  }
};

// One facet value and the number of documents holding it.
struct PropValue {
  std::string Value;
  int64_t Docs = 0;
  bool operator==(const PropValue&) const = default;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("value", &PropValue::Value), json::Field("docs", &PropValue::Docs));
  }
};

// A listing query. Query is only copied into the page: text matching happens before,
// and arrives here as Paths.
struct ListOpts {
  std::string Query;
  std::string Sort;         // trimmed; "modified" when blank
  std::string Order;        // "asc" (trimmed, any case) ascends, anything else descends
  int64_t Offset = 0;       // negative counts as 0
  int64_t Limit = 0;        // 0 or less: no limit
  std::vector<std::string> Paths;  // non-empty: only these documents
  std::string FilterKey;    // with MissingKey empty: only rows holding FilterValue for it
  std::string FilterValue;
  std::string MissingKey;   // non-empty: only rows without this key; FilterKey is ignored
};

// One page of a listing; Rows are deep copies with empty Props.
struct ListPage {
  std::vector<Row> Rows;
  int64_t Total = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Query;
  std::string Sort;
  std::string Order;
};

// The answer of Facets: an entry per asked key in both maps.
struct FacetCounts {
  std::map<std::string, std::vector<PropValue>> Values;
  std::map<std::string, int64_t> Missing;
};

// Called once for each row of docs that the load skips, with its path and the reason.
using SkippedRowLog = std::function<void(std::string_view path, const Error& err)>;

// The seven core keys in listing order.
inline constexpr std::string_view kCoreKeys[] = {"title", "modified", "file", "blocks", "broken", "cover", "excerpt"};

// Both texts Unicode lower-cased (no accent folding), compared byte by byte: <0, 0, >0.
int nocaseCmp(std::string_view a, std::string_view b);
// a against b under a sort key ("file", "cover", "title", "excerpt", "blocks",
// "modified", or a property compared by nocaseCmp).
int compareRows(std::string_view key, const Row& a, const Row& b);
// The values a row holds for key, as filters and facets see them (views into row).
std::vector<std::string_view> rowValues(const Row& row, std::string_view key);
// More documents first, then lower-cased values, then values, byte order.
void sortPropValues(std::vector<PropValue>& values);
// A schema field key of t or one of the core keys.
bool IsCoreKey(const Type* t, std::string_view key);
// key itself without a type, else the type's label for it.
std::string FieldLabel(const Type* t, std::string_view key);
// The sort key ("modified" when blank) and order ("asc" or "desc") a query asks for.
std::pair<std::string, std::string> normalizeSort(const ListOpts& o);

// The memory copy of types.sqlite. Rows are never changed once stored, so a reader
// may keep a row after letting go of the lock that guards the copy.
struct memIndex {
  std::unordered_map<std::string, std::shared_ptr<const Row>> rows;  // path -> row
  std::map<std::string, std::vector<Field>, std::less<>> extras;     // type id -> extra fields
  // Bumped by every upkeep, so a field list counted before a write is not cached after it.
  uint64_t generation = 0;
};

}  // namespace zar::doctypes
