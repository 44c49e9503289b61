// The records an extractor's output arrives in, the rules every page must meet, and the
// JSON form their digests and stored columns are made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::catalog {

struct DisplayField {
  std::string ID;
  std::string Label;
  std::string Type;  // text, number, date or boolean
};

// The declaration of one catalogue extractor.
struct Provider {
  std::string ID;
  std::string OutputSchema;
  int64_t SchemaVersion = 0;
  std::string ProcessorVersion;
  int64_t MaxSourceBytes = 0;
  bool EmitsItems = false;
  bool EmitsPassages = false;
  // Absent and empty differ in the declaration hash (null against []).
  std::optional<std::vector<DisplayField>> DisplayFields;
};

// The identity part of a project file.
struct Source {
  std::string Volume;
  std::string Path;  // the stored volume path
  std::string Hash;
  int64_t Size = 0;
  std::string Modified;
};

struct Identity : Source {
  std::string ProviderID;
  std::string ProviderDigest;
  std::string ProcessorVersion;
};

struct Item {
  std::string Locator;
  std::string ParentLocator;
  int64_t Ordinal = 0;
  std::string Title;
  std::string Kind;
  std::string SourceTitle;
  json::Value Metadata;  // null, or an object from display-field id to a value
};

struct Passage {
  std::string Locator;
  std::string PassageID;
  std::string Text;
  std::string Encoding;
  json::Value Provenance;  // null, or an object of free-form values
};

struct Page {
  int64_t PageNo = 0;
  std::string InputToken;
  std::string NextToken;
  bool Complete = false;
  std::vector<Item> Items;
  std::vector<Passage> Passages;
  // A page without a list stores the summary null, an empty list [].
  std::optional<std::vector<std::string>> Warnings;
};

// What BeginAttempt and StagePage answer.
struct Attempt {
  std::string ID;
  int64_t NextPage = 0;
  std::string Continuation;
  std::string State;  // running or complete
  bool AlreadyActive = false;
  // Items of the pages staged before, when a running attempt is resumed.
  int64_t StagedItems = 0;
};

inline constexpr size_t kMaxItemPassageText = 1048576;

// The compact JSON forms (digest_json.cpp).
Result<std::string> ProviderJSON(const Provider& p);
Result<std::string> IdentityJSON(const Identity& id);
Result<std::string> PageJSON(const Page& p);
Result<std::string> AttemptJSON(const Attempt& a);
// A free-form object as stored: "null" for a null value.
Result<std::string> FreeFormJSON(const json::Value& v);
// A page's warnings as stored: "null" when the page carries no list.
Result<std::string> WarningsJSON(const std::optional<std::vector<std::string>>& w);

// Lowercase hexadecimal SHA-256 of the JSON forms above.
Result<std::string> providerHash(const Provider& p);
Result<std::string> attemptID(const Identity& id);
Result<std::string> pageHash(const Page& p);

// At most limit bytes of valid UTF-8 with no control character but tab, LF and CR.
bool safeText(std::string_view s, size_t limit);
// Whether a metadata value matches a declared display-field type.
bool validPrimitive(std::string_view type, const json::Value& v);
Status validatePage(const Page& p);
Status ValidateProviderPage(const Provider& provider, const Page& p);
Status validateIdentity(const Identity& id);

}  // namespace zar::catalog
