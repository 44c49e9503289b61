// Load and WriteEnabled: reading definition folders with toml++, which stays inside this file.
#include <toml++/toml.h>

#include <algorithm>
#include <set>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/writer.h"
#include "doctypes/ensure.h"
#include "doctypes/internal.h"
#include "doctypes/registry.h"
#include "embedded/embedded.h"
#include "files/index/names.h"

namespace zar::doctypes {
namespace {

const char* tomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

Result<toml::table> parseToml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line %d, column %d: %s", static_cast<int64_t>(e.source().begin.line),
                       static_cast<int64_t>(e.source().begin.column), std::string(e.description())));
  } catch (const std::exception& e) {
    return Fail(Errorf("toml: %s", e.what()));
  }
}

// Typed reads of one key; absent keys leave the target alone, a value of another
// TOML type fails the whole file.
Status mismatch(const toml::node& n, std::string_view key, const char* want) {
  return Fail(Errorf("toml: line %d (key %q): incompatible types: TOML value has type %s; destination has type %s",
                     static_cast<int64_t>(n.source().begin.line), key, tomlTypeName(n.type()), want));
}

Status getStr(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  if (auto v = n->value_exact<std::string>()) {
    out = *v;
    return {};
  }
  return mismatch(*n, key, "string");
}

Status getBool(const toml::table& t, std::string_view key, std::optional<bool>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  if (auto v = n->value_exact<bool>()) {
    out = *v;
    return {};
  }
  return mismatch(*n, key, "boolean");
}

Status getStrList(const toml::table& t, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const toml::array* arr = n->as_array();
  if (!arr) return mismatch(*n, key, "array of strings");
  std::vector<std::string> list;
  for (const toml::node& el : *arr) {
    auto v = el.value_exact<std::string>();
    if (!v) return mismatch(el, key, "string");
    list.push_back(*v);
  }
  out = std::move(list);
  return {};
}

// The sub-tables of a table of tables, in key order.
Result<std::vector<std::pair<std::string, const toml::table*>>> getTables(const toml::table& t, std::string_view key) {
  std::vector<std::pair<std::string, const toml::table*>> out;
  const toml::node* n = t.get(key);
  if (!n) return out;
  const toml::table* tab = n->as_table();
  if (!tab) return Fail(mismatch(*n, key, "table").error());
  for (const auto& [k, v] : *tab) {
    const toml::table* sub = v.as_table();
    if (!sub) return Fail(mismatch(v, k.str(), "table").error());
    out.emplace_back(std::string(k.str()), sub);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

struct TypeTOML {
  std::string id, extension, label, starter;
  std::optional<bool> tab, enabled;
};

struct FieldTOML {
  std::string key, kind, type;
  std::optional<bool> required, rewrite;
  std::optional<std::vector<std::string>> values;
};

struct SchemaTOML {
  std::string title_field, body_field;
  std::vector<FieldTOML> fields;
  std::vector<std::string> blocks;
};

struct ListingTOML {
  std::optional<std::vector<std::string>> columns, facets;
  std::string sort, none_token;
  std::map<std::string, std::string> labels;
};

struct WidgetTOML {
  std::string type;
  std::optional<std::vector<std::string>> values;
};

struct EditorTOML {
  std::optional<std::vector<std::string>> order;
  std::map<std::string, WidgetTOML> widgets;
};

Result<TypeTOML> decodeType(const std::string& text) {
  toml::table t = ZAR_TRY(parseToml(text));
  TypeTOML out;
  ZAR_CHECK(getStr(t, "id", out.id));
  ZAR_CHECK(getStr(t, "extension", out.extension));
  ZAR_CHECK(getStr(t, "label", out.label));
  ZAR_CHECK(getBool(t, "tab", out.tab));
  ZAR_CHECK(getBool(t, "enabled", out.enabled));
  ZAR_CHECK(getStr(t, "starter", out.starter));
  return out;
}

Result<SchemaTOML> decodeSchema(const std::string& text) {
  toml::table t = ZAR_TRY(parseToml(text));
  SchemaTOML out;
  ZAR_CHECK(getStr(t, "title_field", out.title_field));
  ZAR_CHECK(getStr(t, "body_field", out.body_field));
  for (const auto& [key, ft] : ZAR_TRY(getTables(t, "field"))) {
    FieldTOML f;
    f.key = key;
    ZAR_CHECK(getStr(*ft, "kind", f.kind));
    ZAR_CHECK(getBool(*ft, "required", f.required));
    ZAR_CHECK(getBool(*ft, "rewrite", f.rewrite));
    ZAR_CHECK(getStrList(*ft, "values", f.values));
    ZAR_CHECK(getStr(*ft, "type", f.type));
    out.fields.push_back(std::move(f));
  }
  if (const toml::node* n = t.get("block")) {
    const toml::array* arr = n->as_array();
    if (!arr) return Fail(mismatch(*n, "block", "array of tables").error());
    for (const toml::node& el : *arr) {
      const toml::table* bt = el.as_table();
      if (!bt) return Fail(mismatch(el, "block", "table").error());
      std::string kind;
      ZAR_CHECK(getStr(*bt, "kind", kind));
      out.blocks.push_back(std::move(kind));
    }
  }
  return out;
}

Result<ListingTOML> decodeListing(const std::string& text) {
  toml::table t = ZAR_TRY(parseToml(text));
  ListingTOML out;
  ZAR_CHECK(getStrList(t, "columns", out.columns));
  ZAR_CHECK(getStrList(t, "facets", out.facets));
  ZAR_CHECK(getStr(t, "sort", out.sort));
  ZAR_CHECK(getStr(t, "none_token", out.none_token));
  if (const toml::node* n = t.get("labels")) {
    const toml::table* lt = n->as_table();
    if (!lt) return Fail(mismatch(*n, "labels", "table").error());
    for (const auto& [k, v] : *lt) {
      auto s = v.value_exact<std::string>();
      if (!s) return Fail(mismatch(v, k.str(), "string").error());
      out.labels[std::string(k.str())] = *s;
    }
  }
  return out;
}

Result<EditorTOML> decodeEditor(const std::string& text) {
  toml::table t = ZAR_TRY(parseToml(text));
  EditorTOML out;
  ZAR_CHECK(getStrList(t, "order", out.order));
  for (const auto& [key, wt] : ZAR_TRY(getTables(t, "widget"))) {
    WidgetTOML w;
    ZAR_CHECK(getStr(*wt, "type", w.type));
    ZAR_CHECK(getStrList(*wt, "values", w.values));
    out.widgets[key] = std::move(w);
  }
  return out;
}

std::string widgetForKind(const FieldDef* f) {
  if (!f) return "string";
  const std::string& k = f->Kind;
  if (k == "enum" || k == "text" || k == "file-ref" || k == "geometry" || k == "file-list" || k == "intervals" ||
      k == "string-list")
    return k;
  if (k == "markdown") return "text";
  return "string";
}

bool htmlName(std::string_view name) { return base::HasSuffix(name, ".html"); }

// The roles of a type: the .html names of the built-in and the project templates folder.
Result<std::vector<std::string>> templateRoles(const std::string& root, const std::string& id) {
  std::set<std::string> roles;
  std::string prefix = std::string(kBuiltinTypesPrefix) + id + "/templates/";
  for (std::string_view path : embedded::List(prefix)) {
    std::string_view name = path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos || !htmlName(name)) continue;
    roles.insert(std::string(name.substr(0, name.size() - 5)));
  }
  if (!root.empty()) {
    auto entries = base::ReadDir(base::Join(root, "_zar", "types", id, "templates"));
    if (entries) {
      for (const base::DirEntry& e : *entries) {
        if (e.IsDir() || !htmlName(e.name)) continue;
        roles.insert(e.name.substr(0, e.name.size() - 5));
      }
    } else if (!entries.error().Is(base::ErrNotExist)) {
      return Fail(entries.error());
    }
  }
  static const char* const kFixed[] = {"full", "full-alt", "card", "feature", "icon", "canvas"};
  std::vector<std::string> out;
  for (const char* r : kFixed) {
    if (roles.erase(r)) out.emplace_back(r);
  }
  out.insert(out.end(), roles.begin(), roles.end());  // the rest in byte order
  return out;
}

std::string fixedOrDefault(std::string_view v, const char* def) {
  std::string_view t = base::TrimUnicodeSpace(v);
  return t.empty() ? std::string(def) : std::string(t);
}

// A built-in definition file: it passes every check of its own.
bool builtinText(const std::string& id, std::string_view file, const std::string& text) {
  auto data = embedded::Find(std::string(kBuiltinTypesPrefix) + id + "/" + std::string(file));
  return data && *data == text;
}

}  // namespace

Result<std::unique_ptr<Type>> loadType(const std::string& root, const std::string& name, LoadStep step,
                                       TypeFiles& files) {
  auto t = std::make_unique<Type>();
  t->root_ = root;
  const bool reading = step != LoadStep::Build;
  // The checks run in the same order in every step: a check fails on the same file
  // with the same message as a full load.
  auto parsed = [&](const std::string& text, std::string_view file) {
    return step != LoadStep::Check || !builtinText(name, file, text);
  };

  if (reading) files.type = ZAR_TRY(readTypeFile(root, name, "type.toml"));
  auto tt = decodeType(files.type);
  if (!tt) return Fail(Errorf("doctypes %s: type.toml: %w", name, tt.error()));
  if (tt->id.empty()) tt->id = name;
  if (tt->id != name) return Fail(Errorf("doctypes %s: id %q does not match folder", name, tt->id));
  std::string ext = base::ToLowerString(base::TrimUnicodeSpace(tt->extension));
  if (ext.empty() || ext[0] != '.' || ext.find('.', 1) != std::string::npos)
    return Fail(Errorf("doctypes %s: bad extension %q", name, tt->extension));
  t->ID = name;
  t->Extension = ext;
  t->Label = std::string(base::TrimUnicodeSpace(tt->label));
  if (t->Label.empty()) t->Label = upperFirst(name);
  t->Tab = tt->tab.value_or(false);
  t->Enabled = tt->enabled.value_or(true);
  t->Starter = fixedOrDefault(tt->starter, "starter.json");

  // Left empty by a check for a built-in file.
  std::optional<SchemaTOML> schema;
  std::optional<ListingTOML> listing;
  std::optional<EditorTOML> editor;
  if (reading) files.schema = ZAR_TRY(readTypeFile(root, name, "schema.toml"));
  if (parsed(files.schema, "schema.toml")) {
    auto decoded = decodeSchema(files.schema);
    if (!decoded) return Fail(Errorf("doctypes %s: schema.toml: %w", name, decoded.error()));
    schema = std::move(*decoded);
    t->TitleField = fixedOrDefault(schema->title_field, "title");
    t->BodyField = std::string(base::TrimUnicodeSpace(schema->body_field));
  }

  if (reading) files.listing = ZAR_TRY(readTypeFile(root, name, "listing.toml"));
  if (parsed(files.listing, "listing.toml")) {
    auto decoded = decodeListing(files.listing);
    if (!decoded) return Fail(Errorf("doctypes %s: listing.toml: %w", name, decoded.error()));
    listing = std::move(*decoded);
  }
  if (reading) files.editor = ZAR_TRY(readTypeFile(root, name, "editor.toml"));
  if (parsed(files.editor, "editor.toml")) {
    auto decoded = decodeEditor(files.editor);
    if (!decoded) return Fail(Errorf("doctypes %s: editor.toml: %w", name, decoded.error()));
    editor = std::move(*decoded);
  }

  if (listing) {
    t->Sort = fixedOrDefault(listing->sort, "modified");
    t->NoneToken = fixedOrDefault(listing->none_token, "_none");
    t->Labels = std::move(listing->labels);
    t->Columns = std::move(listing->columns);
    t->Facets = std::move(listing->facets);
  }

  if (schema) {
    for (FieldTOML& f : schema->fields) {  // already in ascending key order
      std::string kind(base::TrimUnicodeSpace(f.kind));
      if (!KnownKind(kind)) return Fail(Errorf("doctypes %s: unknown field kind %q", name, kind));
      FieldDef d;
      d.Key = f.key;
      d.Kind = std::move(kind);
      d.Required = f.required.value_or(false);
      d.Rewrite = f.rewrite.value_or(false);
      d.Values = f.values.value_or(std::vector<std::string>{});
      d.RefType = std::string(base::TrimUnicodeSpace(f.type));
      t->field_by_[d.Key] = t->Fields.size();
      t->Fields.push_back(std::move(d));
    }
    if (!t->Field(t->TitleField))
      return Fail(Errorf("doctypes %s: title_field %q is not a field", name, t->TitleField));
    if (!t->BodyField.empty() && !t->Field(t->BodyField))
      return Fail(Errorf("doctypes %s: body_field %q is not a field", name, t->BodyField));

    for (const std::string& b : schema->blocks) {
      std::string kind(base::TrimUnicodeSpace(b));
      if (!KnownBlock(kind)) return Fail(Errorf("doctypes %s: unknown block kind %q", name, kind));
      t->Blocks.push_back(BlockDef{std::move(kind)});
    }
  }

  // A widget taken from a field's kind is always a built-in one, so a check whose schema
  // was not parsed fails the editor exactly where a full load does.
  if (editor) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& key : editor->order.value_or(std::vector<std::string>{})) {
      if (!seen.insert(key).second) continue;
      const FieldDef* f = t->Field(key);
      EditorField e;
      e.Key = key;
      auto w = editor->widgets.find(key);
      if (w != editor->widgets.end()) {
        e.Widget = std::string(base::TrimUnicodeSpace(w->second.type));
        e.Values = w->second.values.value_or(std::vector<std::string>{});
      }
      if (e.Widget.empty()) e.Widget = widgetForKind(f);
      if (!KnownWidget(e.Widget)) return Fail(Errorf("doctypes %s: unknown widget %q", name, e.Widget));
      if (f) e.RefType = f->RefType;
      t->Editor.push_back(std::move(e));
    }
  }

  if (reading) files.starter = ZAR_TRY(readTypeFile(root, name, t->Starter));
  t->starter_ = std::string(base::TrimUnicodeSpace(files.starter));

  if (reading) {
    files.roles = ZAR_TRY(templateRoles(root, name));
    files.templates.clear();
    for (const std::string& role : files.roles) {
      files.templates.push_back(ZAR_TRY(readTypeFile(root, name, "templates/" + role + ".html")));
    }
  }
  t->Roles = files.roles;
  for (size_t i = 0; i < files.roles.size() && i < files.templates.size(); ++i) {
    t->templates_[files.roles[i]] = files.templates[i];
  }
  if (t->Roles.empty()) return Fail(Errorf("doctypes %s: no templates", name));
  return t;
}

Status Registry::add(std::unique_ptr<Type> t) {
  auto dup = by_ext_.find(t->Extension);
  if (dup != by_ext_.end())
    return Fail(Errorf("doctypes: extension %s used by %q and %q", t->Extension, dup->second->ID, t->ID));
  order_.push_back(t->ID);
  by_ext_[t->Extension] = t.get();
  std::string id = t->ID;
  by_id_[id] = std::move(t);
  return {};
}

namespace {

// The type folder names: the built-in set and the project's sub-folders, in ascending
// byte order.
Result<std::set<std::string>> typeNames(const std::string& root) {
  std::set<std::string> names;
  std::string_view prefix = kBuiltinTypesPrefix;
  for (std::string_view path : embedded::List(prefix)) {
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) names.insert(std::string(rest.substr(0, slash)));
  }
  if (!root.empty()) {
    auto entries = base::ReadDir(TypesPath(root));
    if (entries) {
      for (const base::DirEntry& e : *entries) {
        if (e.IsDir()) names.insert(e.name);
      }
    } else if (!entries.error().Is(base::ErrNotExist)) {
      return Fail(entries.error());
    }
  }
  return names;
}

}  // namespace

Result<Registry> Load(const std::string& root) {
  std::set<std::string> names = ZAR_TRY(typeNames(root));
  Registry reg;
  reg.root_ = root;
  for (const std::string& name : names) {  // std::set: ascending byte order
    TypeFiles files;
    ZAR_CHECK(reg.add(ZAR_TRY(loadType(root, name, LoadStep::Full, files))));
  }
  return reg;
}

Result<Definitions> ReadDefinitions(const std::string& root) {
  std::set<std::string> names = ZAR_TRY(typeNames(root));
  Definitions defs;
  defs.root_ = root;
  // The extensions are checked here as Load checks them, with a registry of the checked
  // types that is then thrown away.
  Registry seen;
  for (const std::string& name : names) {
    TypeFiles files;
    ZAR_CHECK(seen.add(ZAR_TRY(loadType(root, name, LoadStep::Check, files))));
    defs.types_.emplace_back(name, std::move(files));
  }
  return defs;
}

Result<Registry> Definitions::Build() const {
  Registry reg;
  reg.root_ = root_;
  for (const auto& [name, files] : types_) {
    TypeFiles copy = files;
    ZAR_CHECK(reg.add(ZAR_TRY(loadType(root_, name, LoadStep::Build, copy))));
  }
  return reg;
}

std::string Definitions::Digest() const {
  base::Sha256 sha;
  // Each text with its length first, so no two sets of files feed the same bytes.
  auto feed = [&sha](std::string_view text) {
    sha.Update(std::to_string(text.size()));
    sha.Update(":");
    sha.Update(text);
  };
  feed(root_);
  for (const auto& [name, files] : types_) {
    feed(name);
    for (const std::string* text : {&files.type, &files.schema, &files.listing, &files.editor, &files.starter}) {
      feed(*text);
    }
    for (const std::vector<std::string>* list : {&files.roles, &files.templates}) {
      feed(std::to_string(list->size()));
      for (const std::string& text : *list) feed(text);
    }
  }
  return sha.FinalHex();
}

Status WriteEnabled(const std::string& root, std::string_view id_in, bool enabled) {
  std::string id(base::TrimUnicodeSpace(id_in));
  if (id.empty()) return Fail(Error("doctypes: empty id"));
  // The id becomes a folder name under _zar/types: one plain element, never a path.
  if (auto ok = files::ValidName(id); !ok) return Fail(Errorf("doctypes %s: %w", id, ok.error()));
  std::string text = ZAR_TRY(readTypeFile(root, id, "type.toml"));
  auto tt = decodeType(text);
  if (!tt) return Fail(Errorf("doctypes %s: type.toml: %w", id, tt.error()));
  if (tt->id.empty()) tt->id = id;
  if (tt->id != id) return Fail(Errorf("doctypes %s: id %q does not match folder", id, tt->id));
  std::string dir = base::Join(TypesPath(root), id);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  std::string out;
  out += "id = " + config::QuoteTOML(tt->id) + "\n";
  out += "extension = " + config::QuoteTOML(tt->extension) + "\n";
  out += "label = " + config::QuoteTOML(tt->label) + "\n";
  out += Sprintf("tab = %t\n", tt->tab.value_or(false));
  out += Sprintf("enabled = %t\n", enabled);
  out += "starter = " + config::QuoteTOML(fixedOrDefault(tt->starter, "starter.json")) + "\n";
  return base::WriteFileAtomic(base::Join(dir, "type.toml"), out, 0644);
}

std::vector<std::string> DefaultIDs() {
  std::set<std::string> names;
  std::string_view prefix = kBuiltinTypesPrefix;
  for (std::string_view path : embedded::List(prefix)) {
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) names.insert(std::string(rest.substr(0, slash)));
  }
  return {names.begin(), names.end()};
}

std::string TypesPath(const std::string& root) { return base::Join(root, "_zar", "types"); }

}  // namespace zar::doctypes
