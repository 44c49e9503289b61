// Plugin settings: the manifest's contributions.settings declaration, the restricted
// JSON Schema file it names (string, boolean and integer fields with titles, defaults and
// fixed choices), and the coercion of an operator's value set to the declared types.
// Fields keep the order the schema file declares them in, so every form and listing
// shows them as the author wrote them. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/manifest/semantics.h"

namespace zar::plugincontract::manifest {

inline constexpr size_t kMaxSettingsTitleBytes = 256;
inline constexpr size_t kMaxSettingsHintBytes = 4096;

// contributions.settings as the rules read it. Present only when the table's schema is
// a non-blank text; Schema is then trimmed, Title and Hint are kept as written.
struct SettingsDeclaration {
  std::string Title;
  std::string Hint;
  std::string Schema;
  bool Present = false;
};

// One field of a settings schema, with its default and choices already coerced to Type.
struct SettingsField {
  std::string Key;
  std::string Type;  // "string", "boolean" or "integer"
  std::string Title;
  std::string Description;
  std::optional<json::Value> Default;
  std::vector<json::Value> Enum;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &SettingsField::Key), json::Field("type", &SettingsField::Type),
                        json::Field("title", &SettingsField::Title),
                        json::Field("description", &SettingsField::Description, json::OmitEmpty),
                        json::Field("default", &SettingsField::Default, json::OmitEmpty),
                        json::Field("enum", &SettingsField::Enum, json::OmitEmpty));
  }
};

// The declaration of a decoded manifest.
SettingsDeclaration ParseSettingsDeclaration(const Document& manifest);

// The declaration's title and hint bounds and its schema's inventory membership, as
// "plugin.manifest_invalid".
Status validateSettingsContribution(const Document& manifest, const InventorySet& inventory);

// The schema file at schema_path below the extracted package tree dir: it parses, and
// the defaults, when any field has one, form a valid value set.
Status ValidateSettingsSchemaFile(const std::string& dir, std::string_view schema_path);

// The tree check's settings step: nothing when the manifest declares no settings;
// otherwise the declared schema must be a member of the decoded inventory and its file
// below dir must pass ValidateSettingsSchemaFile.
Status validateSettingsSchemaFile(const std::string& dir, const Document& manifest, const Document& inventory);

// The fields of a schema file, in declaration order; the first faulty member refuses.
Result<std::vector<SettingsField>> ParseSettingsSchema(std::string_view bytes);

// A complete value set for fields ("plugin.invalid_input" otherwise). On success every
// value in values has been replaced by its coerced form; a refused set may be partly
// coerced and is to be discarded.
Status ValidateSettingsValues(const std::vector<SettingsField>& fields, json::Value* values);

// value as type ("expected string", "expected boolean", "expected integer", "unsupported
// type %q"). A whole number held as a float becomes an integer; one beyond the 64-bit
// range is not an integer.
Result<json::Value> coerceSettingsValue(std::string_view type, const json::Value& value);

// Whether value is among choices, compared by plain text (a string as itself, an
// integer in decimal); both are expected coerced to the field's type.
bool settingsEnumContains(const std::vector<json::Value>& choices, const json::Value& value);

}  // namespace zar::plugincontract::manifest
