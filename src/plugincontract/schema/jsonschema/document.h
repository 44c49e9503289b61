// The decoded document every plugin-contract check works on: the tree a JSON or TOML
// reader gives (objects, lists, text, booleans, null, 64-bit integers and floats), a
// JSON number held as its decimal text until it is normalised, and a TOML date or time
// kept as its text. Plain data; nothing here knows of plugins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zar::plugincontract::jsonschema {

class Document;

// A JSON number as written ("1e400", "3.0"), before normalising.
struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};
// A TOML offset date-time, local date-time, local date or local time, as written.
struct DateTime {
  std::string text;
  bool operator==(const DateTime&) const = default;
};

using List = std::vector<Document>;
using Object = std::map<std::string, Document, std::less<>>;

class Document {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, double, NumberText, std::string, DateTime,
                               std::shared_ptr<const List>, std::shared_ptr<const Object>>;

  Document() = default;  // null
  Document(bool b) : v_(b) {}                                             // NOLINT
  Document(int64_t i) : v_(i) {}                                          // NOLINT
  Document(int i) : v_(int64_t(i)) {}                                     // NOLINT
  Document(double d) : v_(d) {}                                           // NOLINT
  Document(NumberText n) : v_(std::move(n)) {}                            // NOLINT
  Document(std::string s) : v_(std::move(s)) {}                          // NOLINT
  Document(const char* s) : v_(std::string(s)) {}                        // NOLINT
  Document(DateTime t) : v_(std::move(t)) {}                              // NOLINT
  Document(List l) : v_(std::make_shared<const List>(std::move(l))) {}    // NOLINT
  Document(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}  // NOLINT

  bool IsNull() const { return v_.index() == 0; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const NumberText* AsNumberText() const { return std::get_if<NumberText>(&v_); }
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const DateTime* AsDateTime() const { return std::get_if<DateTime>(&v_); }
  // The list or object, or null for other kinds.
  const List* AsList() const;
  const Object* AsObject() const;
  // The member named key of an object, or null.
  const Document* Get(std::string_view key) const;

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Exactly one JSON value (white space around it allowed, nothing else), numbers held
// as NumberText. Errors name what is wrong and where.
Result<Document> ParseJSON(std::string_view text);

}  // namespace zar::plugincontract::jsonschema
