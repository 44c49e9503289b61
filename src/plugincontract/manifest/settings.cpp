#include "plugincontract/manifest/settings.h"

#include <cmath>
#include <set>
#include <utility>

#include "base/strings.h"
#include "plugincontract/archive/tree_file.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract::manifest {
namespace settings_rules {

constexpr std::string_view kInvalidInput = "plugin.invalid_input";

std::unexpected<Error> invalidInput(std::string detail) { return FailIssue(std::string(kInvalidInput), std::move(detail)); }

// The member names of the root's "properties" object in the order the file writes them.
// The decoded value keeps its members sorted, so the order is read from the bytes in a
// second pass; the last "properties" member counts, as it does when decoding.
std::vector<std::string> propertyOrder(std::string_view bytes) {
  json::Parser p(bytes, false);
  std::vector<std::string> order;
  if (p.Peek() != json::Kind::Object || !p.BeginObject()) return order;
  std::string_view key;
  while (p.NextMember(key)) {
    if (key == "properties" && p.Peek() == json::Kind::Object) {
      std::vector<std::string> names;
      if (!p.BeginObject()) return {};
      std::string_view name;
      while (p.NextMember(name)) {
        names.emplace_back(name);
        if (!p.Skip()) return {};
      }
      order = std::move(names);
    } else if (!p.Skip()) {
      return {};
    }
  }
  return order;
}

// Which path segments a lexical join below the package folder would climb out of it.
bool schemaPathEscapes(std::string_view path) {
  int depth = 0;
  for (const std::string& segment : base::Split(path, "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (depth == 0) return true;
      --depth;
    } else {
      ++depth;
    }
  }
  return false;
}

std::string plainText(const json::Value& value) {
  if (value.IsString()) return value.AsString();
  if (auto i = value.AsInt64()) return std::to_string(*i);
  if (value.IsBool()) return value.AsBool() ? "true" : "false";
  return {};
}

Result<SettingsField> parseSettingsProperty(const std::string& key, const json::Value& spec) {
  SettingsField field;
  field.Key = key;
  const json::Value* type = spec.Get("type");
  if (!type || !type->IsString() || type->AsString().empty()) {
    return manifestInvalid(Sprintf("settings property %q requires type", key));
  }
  field.Type = type->AsString();
  if (field.Type != "string" && field.Type != "boolean" && field.Type != "integer") {
    return manifestInvalid(Sprintf("settings property %q has unsupported type %q", key, field.Type));
  }
  if (const json::Value* title = spec.Get("title"); title && title->IsString()) field.Title = title->AsString();
  if (field.Title.empty()) field.Title = key;
  if (const json::Value* description = spec.Get("description"); description && description->IsString()) {
    field.Description = description->AsString();
  }
  if (const json::Value* value = spec.Get("default")) {
    auto coerced = coerceSettingsValue(field.Type, *value);
    if (!coerced) return manifestInvalid(Sprintf("settings property %q default: %v", key, coerced.error()));
    field.Default = std::move(*coerced);
  }
  const json::Value* choices = spec.Get("enum");
  if (choices && choices->IsArray() && choices->Size() > 0) {
    if (field.Type == "boolean") {
      return manifestInvalid(Sprintf("settings property %q enum requires string or integer type", key));
    }
    for (const json::Value& item : choices->Elements()) {
      auto coerced = coerceSettingsValue(field.Type, item);
      if (!coerced) return manifestInvalid(Sprintf("settings property %q enum: %v", key, coerced.error()));
      field.Enum.push_back(std::move(*coerced));
    }
    if (field.Default && !settingsEnumContains(field.Enum, *field.Default)) {
      return manifestInvalid(Sprintf("settings property %q default is not in enum", key));
    }
  }
  return field;
}

}  // namespace settings_rules

using namespace settings_rules;

SettingsDeclaration ParseSettingsDeclaration(const Document& manifest) {
  SettingsDeclaration out;
  const jsonschema::Object* table = reading::TableIn(reading::TableAt(&manifest, "contributions"), "settings");
  if (!table) return out;
  std::string_view schema = base::TrimSpace(reading::TextOf(table, "schema"));
  if (schema.empty()) return out;
  out.Schema = std::string(schema);
  out.Title = std::string(reading::TextOf(table, "title"));
  out.Hint = std::string(reading::TextOf(table, "hint"));
  out.Present = true;
  return out;
}

Status validateSettingsContribution(const Document& manifest, const InventorySet& inventory) {
  SettingsDeclaration decl = ParseSettingsDeclaration(manifest);
  if (!decl.Present) return {};
  if (decl.Title.size() > kMaxSettingsTitleBytes) {
    return manifestInvalid("contributions.settings.title exceeds 256 characters");
  }
  if (decl.Hint.size() > kMaxSettingsHintBytes) {
    return manifestInvalid("contributions.settings.hint exceeds 4096 characters");
  }
  if (!inventory.contains(decl.Schema)) {
    return manifestInvalid(Sprintf("contributions.settings.schema %q is not an inventory member", decl.Schema));
  }
  return {};
}

Status stepSettings(const Document& manifest, const InventorySet& inventory) {
  return validateSettingsContribution(manifest, inventory);
}

Status ValidateSettingsSchemaFile(const std::string& dir, std::string_view schema_path) {
  std::string path(base::TrimSpace(schema_path));
  if (path.empty()) return manifestInvalid("contributions.settings.schema is required");
  if (schemaPathEscapes(path)) return manifestInvalid(Sprintf("settings schema path escapes package: %q", path));
  auto bytes = ReadTreeFile(dir, path);
  if (!bytes) return manifestInvalid(Sprintf("settings schema %q: %v", path, bytes.error()));
  auto fields = ParseSettingsSchema(*bytes);
  if (!fields) return Fail(fields.error());
  json::Value defaults;
  for (const SettingsField& field : *fields) {
    if (field.Default) defaults.Set(field.Key, *field.Default);
  }
  if (defaults.IsNull()) return {};
  if (auto st = ValidateSettingsValues(*fields, &defaults); !st) {
    return manifestInvalid(Sprintf("settings defaults fail schema: %v", st.error()));
  }
  return {};
}

Status validateSettingsSchemaFile(const std::string& dir, const Document& manifest, const Document& inventory) {
  SettingsDeclaration decl = ParseSettingsDeclaration(manifest);
  if (!decl.Present) return {};
  // Only an inventoried member is read, so the file tested is one the signatures cover.
  if (!InventoryMemberSet(inventory).contains(decl.Schema)) {
    return manifestInvalid(Sprintf("contributions.settings.schema %q is not an inventory member", decl.Schema));
  }
  return ValidateSettingsSchemaFile(dir, decl.Schema);
}

Result<std::vector<SettingsField>> ParseSettingsSchema(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return invalidInput(Sprintf("settings schema is not valid JSON: %v", parsed.error()));
  const json::Value& root = *parsed;
  if (!root.IsNull() && !root.IsObject()) {
    return invalidInput("settings schema is not valid JSON: root is not an object");
  }
  const json::Value* type = root.Get("type");
  if (!type || !type->IsString() || type->AsString() != "object") {
    return manifestInvalid("settings schema root type must be object");
  }
  const json::Value* properties = root.Get("properties");
  if (!properties || !properties->IsObject() || properties->Size() == 0) {
    return manifestInvalid("settings schema must declare at least one property");
  }
  if (const json::Value* extra = root.Get("additionalProperties");
      extra && !(extra->IsBool() && !extra->AsBool())) {
    return manifestInvalid("settings schema additionalProperties must be false when present");
  }
  std::set<std::string, std::less<>> required;
  if (const json::Value* names = root.Get("required"); names && names->IsArray()) {
    for (const json::Value& name : names->Elements()) {
      if (!name.IsString()) continue;
      std::string_view trimmed = base::TrimSpace(name.AsString());
      if (!trimmed.empty()) required.emplace(trimmed);
    }
  }

  // Declaration order first; any member the order pass missed follows in name order.
  std::vector<std::string> order = propertyOrder(bytes);
  for (const auto& member : properties->Members()) order.push_back(member.first);

  std::vector<SettingsField> fields;
  std::set<std::string, std::less<>> walked;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : order) {
    const json::Value* spec = properties->Get(name);
    if (!spec || !walked.insert(name).second) continue;
    std::string key(base::TrimSpace(name));
    if (key.empty()) return manifestInvalid("settings schema property name is empty");
    if (!seen.insert(key).second) return manifestInvalid(Sprintf("duplicate settings property %q", key));
    if (!spec->IsObject()) return manifestInvalid(Sprintf("settings property %q is not an object", key));
    auto field = parseSettingsProperty(key, *spec);
    if (!field) return Fail(field.error());
    if (required.contains(key) && !field->Default) {
      return manifestInvalid(Sprintf("settings property %q is required but has no default", key));
    }
    fields.push_back(std::move(*field));
  }
  return fields;
}

Status ValidateSettingsValues(const std::vector<SettingsField>& fields, json::Value* values) {
  if (!values || !values->IsObject()) return invalidInput("settings values are required");
  std::set<std::string_view> keys;
  for (const SettingsField& field : fields) keys.insert(field.Key);
  for (const auto& member : values->Members()) {
    if (!keys.contains(member.first)) return invalidInput(Sprintf("unknown settings field %q", member.first));
  }
  for (const SettingsField& field : fields) {
    const json::Value* value = values->Get(field.Key);
    if (!value) return invalidInput(Sprintf("missing settings field %q", field.Key));
    auto coerced = coerceSettingsValue(field.Type, *value);
    if (!coerced) return invalidInput(Sprintf("settings field %q: %v", field.Key, coerced.error()));
    if (!field.Enum.empty() && !settingsEnumContains(field.Enum, *coerced)) {
      return invalidInput(Sprintf("settings field %q value is not in enum", field.Key));
    }
    values->Set(field.Key, std::move(*coerced));
  }
  return {};
}

Result<json::Value> coerceSettingsValue(std::string_view type, const json::Value& value) {
  if (type == "string") {
    if (value.IsString()) return value;
    return Fail("expected string");
  }
  if (type == "boolean") {
    if (value.IsBool()) return value;
    return Fail("expected boolean");
  }
  if (type == "integer") {
    if (!value.IsNumber()) return Fail("expected integer");
    if (auto exact = value.AsInt64()) return json::Value(static_cast<long long>(*exact));
    if (value.AsUint64()) return Fail("expected integer");  // beyond the signed range
    double d = value.AsDouble();
    // 2^63 is the first double past the signed range; whole numbers beyond it are refused
    // rather than clamped, so a stored value never differs from the submitted one.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return Fail("expected integer");
    }
    return json::Value(static_cast<long long>(d));
  }
  return Fail(Sprintf("unsupported type %q", type));
}

bool settingsEnumContains(const std::vector<json::Value>& choices, const json::Value& value) {
  std::string wanted = plainText(value);
  for (const json::Value& choice : choices) {
    if (plainText(choice) == wanted) return true;
  }
  return false;
}

}  // namespace zar::plugincontract::manifest
