// The document type registry: the built-in types (article, event, location, meta,
// note) merged file by file with the project's definition folders under _zar/types,
// found by id, extension or file path. A loaded Registry and its Types never change,
// so readers share them without locks; only the plugin widget set is shared mutable
// state, behind its own reader/writer lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::doctypes {

inline const Sentinel ErrUnknownType{"unknown type"};
inline const Sentinel ErrNoTemplates{"no templates"};

// One schema field. Kind is one of the nine field kinds (KnownKind).
struct FieldDef {
  std::string Key;
  std::string Kind;
  bool Required = false;
  bool Rewrite = false;
  std::vector<std::string> Values;
  std::string RefType;
};

// One block kind a document may hold: "text" or "file".
struct BlockDef {
  std::string Kind;
};

// One entry of the editor, in the editor's order.
struct EditorField {
  std::string Key;
  std::string Widget;
  std::vector<std::string> Values;
  std::string RefType;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &EditorField::Key), json::Field("widget", &EditorField::Widget),
                        json::Field("values", &EditorField::Values, json::OmitEmpty),
                        json::Field("refType", &EditorField::RefType, json::OmitEmpty));
  }
};

// The public description of one field.
struct FieldInfo {
  std::string Key;
  std::string Kind;
  bool Required = false;
  bool Rewrite = false;
  std::vector<std::string> Values;
  std::string RefType;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &FieldInfo::Key), json::Field("kind", &FieldInfo::Kind),
                        json::Field("required", &FieldInfo::Required, json::OmitEmpty),
                        json::Field("rewrite", &FieldInfo::Rewrite, json::OmitEmpty),
                        json::Field("values", &FieldInfo::Values, json::OmitEmpty),
                        json::Field("refType", &FieldInfo::RefType, json::OmitEmpty));
  }
};

// The public description of a type, as the engine serves it.
struct TypeInfo {
  std::string ID;
  std::string Extension;
  std::string Label;
  bool Tab = false;
  bool Enabled = false;
  std::string TitleField;
  std::string BodyField;
  bool HasBlocks = false;
  std::optional<std::vector<std::string>> Columns;
  std::optional<std::vector<std::string>> Facets;
  std::string Sort;
  std::string NoneToken;
  std::map<std::string, std::string> Labels;
  std::vector<EditorField> Editor;
  std::vector<std::string> Roles;
  std::vector<FieldInfo> Fields;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &TypeInfo::ID), json::Field("extension", &TypeInfo::Extension),
        json::Field("label", &TypeInfo::Label), json::Field("tab", &TypeInfo::Tab),
        json::Field("enabled", &TypeInfo::Enabled), json::Field("titleField", &TypeInfo::TitleField),
        json::Field("bodyField", &TypeInfo::BodyField, json::OmitEmpty),
        json::Field("hasBlocks", &TypeInfo::HasBlocks), json::Field("columns", &TypeInfo::Columns),
        json::Field("facets", &TypeInfo::Facets), json::Field("sort", &TypeInfo::Sort),
        json::Field("noneToken", &TypeInfo::NoneToken, json::OmitEmpty),
        json::Field("labels", &TypeInfo::Labels, json::OmitEmpty),
        json::Field("editor", &TypeInfo::Editor, json::NullIfEmpty), json::Field("roles", &TypeInfo::Roles),
        json::Field("fields", &TypeInfo::Fields));
  }
};

// The texts of one type's definition files as the file rule chose them: the project's
// copy or the built-in one. Templates follow roles.
struct TypeFiles {
  std::string type, schema, listing, editor, starter;
  std::vector<std::string> roles, templates;
};

// How loadType treats the files: read and build the type; read and only check (the
// type then holds no more than its id and extension); build from files already read.
enum class LoadStep { Full, Check, Build };

// One loaded document type.
class Type {
 public:
  std::string ID;
  std::string Extension;  // lower case, begins with "."
  std::string Label;
  bool Tab = false;
  bool Enabled = true;
  std::string Starter;
  std::string TitleField;
  std::string BodyField;
  std::vector<FieldDef> Fields;  // sorted by key (byte order)
  std::vector<BlockDef> Blocks;
  std::optional<std::vector<std::string>> Columns;
  std::optional<std::vector<std::string>> Facets;
  std::string Sort;
  std::string NoneToken;
  std::map<std::string, std::string> Labels;
  std::vector<EditorField> Editor;
  std::vector<std::string> Roles;  // template roles in role order

  // The field with that key, or null.
  const FieldDef* Field(std::string_view key) const;
  // At least one block kind: documents take the .article shape.
  bool HasBlocks() const { return !Blocks.empty(); }
  // A "file" block kind is declared.
  bool HasFileBlocks() const;
  // Some field has kind "file-list".
  bool HasFileList() const;
  // Some field has kind "file-ref".
  bool HasFileRef() const;
  // True when role is one of Roles (exact match).
  bool HasRole(std::string_view role) const;
  // The field exists, is marked rewrite and has kind "string-list".
  bool RewriteField(std::string_view key) const;
  // The trimmed label of key, else key with its first character upper-cased.
  std::string LabelFor(std::string_view key) const;
  // A copy of the trimmed starter content.
  std::string StarterBytes() const { return starter_; }
  // The role a request names ("" picks "full" or the first role).
  Result<std::string> NormalizeRole(std::string_view role) const;
  // The template text of a role, read again from the project when the type has a root.
  Result<std::string> Template(std::string_view role) const;
  // The public description.
  TypeInfo Info() const;

 private:
  friend Result<std::unique_ptr<Type>> loadType(const std::string& root, const std::string& name, LoadStep step,
                                                TypeFiles& files);
  std::map<std::string, size_t, std::less<>> field_by_;  // key -> index into Fields
  std::string root_;
  std::string starter_;
  std::map<std::string, std::string, std::less<>> templates_;  // role -> text read at load time
};

// Null-safe forms for callers that may hold no type.
// "unknown type" without a type, else Type::NormalizeRole.
Result<std::string> NormalizeRole(const Type* t, std::string_view role);
// An empty TypeInfo without a type.
TypeInfo InfoOf(const Type* t);

class Definitions;

// All types of a project. Immutable after Load.
class Registry {
 public:
  Registry() = default;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // The root passed to Load.
  const std::string& Root() const { return root_; }
  // The type whose id equals the trimmed argument, or null.
  const Type* Get(std::string_view id) const;
  // All types in ascending id order.
  std::vector<const Type*> All() const;
  // The type of an extension ("note" and ".NOTE" both find note), or null.
  const Type* ByExt(std::string_view ext) const;
  // The type of a file path by the extension of its last element, or null.
  const Type* Match(std::string_view path) const;
  // All registered extensions, sorted.
  std::vector<std::string> Exts() const;

 private:
  friend Result<Registry> Load(const std::string& root);
  friend Result<Definitions> ReadDefinitions(const std::string& root);
  friend class Definitions;
  // Enters a loaded type; a second type with the same extension fails.
  Status add(std::unique_ptr<Type> t);
  std::string root_;
  std::vector<std::string> order_;
  // Types are held by pointer so the pointers handed out survive moving the registry.
  std::map<std::string, std::unique_ptr<const Type>, std::less<>> by_id_;
  std::map<std::string, const Type*, std::less<>> by_ext_;
};

// Builds the registry: the built-in set, plus <root>/_zar/types when root is not empty.
// All or nothing: the first bad type fails the load.
Result<Registry> Load(const std::string& root);

// The definition files of every type of a project, read and checked as Load reads and
// checks them, so that ReadDefinitions fails exactly where Load would. A file that is
// the built-in one passes every check of its own and is not parsed; Build parses it
// when the registry is first needed. Immutable; safe to share between threads.
class Definitions {
 public:
  // The registry Load would have given from these files, without reading them again.
  Result<Registry> Build() const;
  // SHA-256 (hex) of every file read, by type folder: equal digests, equal registries.
  std::string Digest() const;

 private:
  friend Result<Definitions> ReadDefinitions(const std::string& root);
  std::string root_;
  std::vector<std::pair<std::string, TypeFiles>> types_;  // by folder name, in load order
};

// Reads and checks the definition files of the built-in set and <root>/_zar/types.
Result<Definitions> ReadDefinitions(const std::string& root);

// One of the nine field kinds.
bool KnownKind(std::string_view kind);
// "text" or "file".
bool KnownBlock(std::string_view kind);
// A built-in widget id or one in the plugin widget set.
bool KnownWidget(std::string_view id);
// Replaces the plugin widget set with the ids that are not blank, trimmed.
void SetPluginWidgetIDs(const std::vector<std::string>& ids);
// 64 hex digits that change whenever a project type file or the plugin widget set changes.
Result<std::string> CatalogIdentity(const std::string& root);
// Switches a type on or off by rewriting the project's type.toml.
Status WriteEnabled(const std::string& root, std::string_view id, bool enabled);
// The built-in type ids in ascending order.
std::vector<std::string> DefaultIDs();
// <root>/_zar/types.
std::string TypesPath(const std::string& root);

}  // namespace zar::doctypes
