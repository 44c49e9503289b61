// TOML goes through toml++ (compiled once in config/toml.cpp), which stays inside this file.
#include "plugincontract/schema/documents.h"

#include <toml++/toml.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <sstream>

#include "base/fsutil.h"

namespace zar::plugincontract::schema {

namespace schemadocuments {
namespace {

using jsonschema::DateTime;
using jsonschema::NumberText;

// Inventories and JSON members are bounded by the package's member limit.
constexpr size_t kJSONReadLimit = 64 << 20;

// The integer a whole float in the 64-bit range stands for. The upper bound is
// exclusive: 2^63 itself is a double but no int64.
std::optional<int64_t> wholeInteger(double f) {
  if (!std::isfinite(f) || f != std::trunc(f)) return std::nullopt;
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(f);
}

Document normalizeNumberText(const NumberText& n) {
  const std::string& s = n.text;
  int64_t i = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i, 10);
  if (ec == std::errc() && end == s.data() + s.size()) return i;
  // strtod in the C locale: the program's locale must not change the decimal point.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  errno = 0;
  char* stop = nullptr;
  double f = strtod_l(s.c_str(), &stop, c_locale);
  if (stop != s.c_str() + s.size()) return n;
  // Only an overflow leaves the range of a float; an underflow is a value (zero or subnormal).
  if (errno == ERANGE && std::isinf(f)) return n;
  if (auto whole = wholeInteger(f)) return *whole;
  return f;
}

Document fromTOML(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      jsonschema::Object obj;
      for (const auto& [key, child] : *node.as_table()) obj.emplace(std::string(key.str()), fromTOML(child));
      return obj;
    }
    case toml::node_type::array: {
      jsonschema::List list;
      for (const auto& child : *node.as_array()) list.push_back(fromTOML(child));
      return list;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: {
      std::ostringstream out;
      out << node.as_date()->get();
      return DateTime{out.str()};
    }
    case toml::node_type::time: {
      std::ostringstream out;
      out << node.as_time()->get();
      return DateTime{out.str()};
    }
    case toml::node_type::date_time: {
      std::ostringstream out;
      out << node.as_date_time()->get();
      return DateTime{out.str()};
    }
    default: return Document();
  }
}

}  // namespace
}  // namespace schemadocuments

using namespace schemadocuments;

Result<Document> DecodeJSONDocument(std::string_view bytes) {
  auto doc = jsonschema::ParseJSON(bytes);
  if (!doc) return Fail(Errorf("parse JSON: %w", doc.error()));
  return NormalizeDocument(*doc);
}

Result<Document> LoadJSONDocument(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, kJSONReadLimit);
  if (!bytes) return Fail(Errorf("read JSON %s: %w", path, bytes.error()));
  auto doc = jsonschema::ParseJSON(*bytes);
  if (!doc) return Fail(Errorf("parse JSON %s: %w", path, doc.error()));
  return NormalizeDocument(*doc);
}

Result<Document> LoadInventoryJSON(const std::string& dir) {
  Document doc = ZAR_TRY(LoadJSONDocument(dir + "/" + "META-INF/inventory.json"));
  if (doc.AsObject() == nullptr) return Fail("inventory root must be object");
  return doc;
}

Result<Document> DecodeTOMLDocument(std::string_view bytes) {
  try {
    toml::table table = toml::parse(bytes);
    return fromTOML(table);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line %d, column %d: %s", static_cast<int64_t>(e.source().begin.line),
                       static_cast<int64_t>(e.source().begin.column), std::string(e.description())));
  } catch (const std::exception& e) {
    return Fail(Errorf("toml: %s", e.what()));
  }
}

Document NormalizeDocument(const Document& value) {
  const auto& v = value.variant();
  if (const auto* n = std::get_if<NumberText>(&v)) return normalizeNumberText(*n);
  if (const auto* f = std::get_if<double>(&v)) {
    if (auto whole = wholeInteger(*f)) return *whole;
    return *f;
  }
  if (const auto* list = value.AsList()) {
    jsonschema::List out;
    out.reserve(list->size());
    for (const Document& item : *list) out.push_back(NormalizeDocument(item));
    return out;
  }
  if (const auto* obj = value.AsObject()) {
    jsonschema::Object out;
    for (const auto& [key, item] : *obj) out.emplace(key, NormalizeDocument(item));
    return out;
  }
  return value;
}

Document DocumentFromJSON(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return Document();
    case json::Kind::Bool: return Document(value.AsBool());
    case json::Kind::Number: {
      if (auto exact = value.AsInt64()) return Document(*exact);
      const double f = value.AsDouble();
      if (auto whole = wholeInteger(f)) return Document(*whole);
      return Document(f);
    }
    case json::Kind::String: return Document(value.AsString());
    case json::Kind::Array: {
      jsonschema::List out;
      out.reserve(value.Elements().size());
      for (const json::Value& e : value.Elements()) out.push_back(DocumentFromJSON(e));
      return out;
    }
    case json::Kind::Object: {
      jsonschema::Object out;
      for (const auto& [name, member] : value.Members()) out.emplace(name, DocumentFromJSON(member));
      return out;
    }
  }
  return Document();
}

}  // namespace zar::plugincontract::schema
