// Web collection definitions: the records of a ".zizozaz" document, its strict
// decoding, the validation rules with their messages, the check that outputs stay
// clear of the definition file, and the canonical JSON form that digests and
// fingerprints are computed over. Everything here is a pure function of its
// arguments and safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::zizozaz {

inline constexpr std::string_view kSchemaID = "zar.grab/v1";
// The largest definition document read, in bytes.
inline constexpr size_t kMaxDefinitionBytes = 1 << 20;

struct Schedule {
  std::string Interval;  // a duration such as "15m" or "168h"
  static constexpr auto JsonFields() { return json::Fields(json::Field("interval", &Schedule::Interval)); }
};

// One value of an html listing record.
struct FieldSelector {
  std::string Selector;   // ":scope" stands for the item element itself
  std::string Attribute;  // empty: the element's text
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("selector", &FieldSelector::Selector),
                        json::Field("attribute", &FieldSelector::Attribute, json::OmitEmpty));
  }
};

// How an html source's page is cut into records.
struct Selector {
  std::string Item;                             // the repeating item element
  std::map<std::string, FieldSelector> Fields;  // field name to its selector; holds "id"
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("item", &Selector::Item), json::Field("fields", &Selector::Fields));
  }
};

struct Output {
  std::string Path;     // the snapshot's project path
  std::string Format;   // "json" or "jsonl"
  bool Gzip = false;    // true exactly when Path ends in ".gz"
  std::string Changes;  // the change log's project path; empty: none
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &Output::Path), json::Field("format", &Output::Format),
                        json::Field("gzip", &Output::Gzip, json::OmitEmpty),
                        json::Field("changes", &Output::Changes, json::OmitEmpty));
  }
};

struct Source {
  std::string ID;
  std::string URL;
  std::string Type;                          // "rss", "atom" or "html"
  std::vector<std::string> Fields;           // rss and atom: the record fields kept
  std::optional<zizozaz::Selector> Select;   // html only
  zizozaz::Output Output;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Source::ID), json::Field("url", &Source::URL),
                        json::Field("type", &Source::Type), json::Field("fields", &Source::Fields, json::OmitEmpty),
                        json::Field("select", &Source::Select, json::OmitEmpty),
                        json::Field("output", &Source::Output));
  }
};

struct Definition {
  std::string Schema;
  std::string Name;
  std::vector<Source> Sources;
  std::optional<zizozaz::Schedule> Schedule;  // absent: no schedule
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &Definition::Schema), json::Field("name", &Definition::Name),
                        json::Field("sources", &Definition::Sources, json::NullIfEmpty),
                        json::Field("schedule", &Definition::Schedule, json::OmitEmpty));
  }
};

// Fills up to n bytes of buf and says how many; 0 at the end of the input.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// Reads one definition (at most kMaxDefinitionBytes) and validates it. Unknown
// members are refused, member names match without regard to case, and only white
// space may follow the document.
Result<Definition> Decode(const Reader& in);
// The same over bytes already in memory.
Result<Definition> Decode(std::string_view data);

// Checks every rule of the format in a fixed order and returns the first failure.
Status Validate(const Definition& def);

// Refuses an output path or change log that is, holds or lies inside the
// definition's own project path (backslashes read as '/').
Status ValidateDefinitionPath(const Definition& def, std::string_view definition_path);

// True for the record fields an html listing may fill besides its custom ones.
bool isRecordField(std::string_view name);

// The canonical encoding of a record: compact, members in declared order, map keys in
// byte order, '<' '>' '&' as they are, no trailing newline. Equal records give equal
// bytes.
template <class T>
Result<std::string> CanonicalJSON(const T& v) {
  return json::Encode(v, json::EncodeOptions{.escape_html = false});
}

}  // namespace zar::zizozaz
