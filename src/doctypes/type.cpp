#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/unicode.h"
#include "doctypes/internal.h"
#include "doctypes/registry.h"

namespace zar::doctypes {

const FieldDef* Type::Field(std::string_view key) const {
  auto it = field_by_.find(key);
  return it == field_by_.end() ? nullptr : &Fields[it->second];
}

bool Type::HasFileBlocks() const {
  return std::any_of(Blocks.begin(), Blocks.end(), [](const BlockDef& b) { return b.Kind == "file"; });
}

bool Type::HasFileList() const {
  return std::any_of(Fields.begin(), Fields.end(), [](const FieldDef& f) { return f.Kind == "file-list"; });
}

bool Type::HasFileRef() const {
  return std::any_of(Fields.begin(), Fields.end(), [](const FieldDef& f) { return f.Kind == "file-ref"; });
}

bool Type::HasRole(std::string_view role) const {
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

bool Type::RewriteField(std::string_view key) const {
  const FieldDef* f = Field(key);
  return f && f->Rewrite && f->Kind == "string-list";
}

std::string Type::LabelFor(std::string_view key) const {
  auto it = Labels.find(std::string(key));
  if (it != Labels.end()) {
    std::string_view label = base::TrimUnicodeSpace(it->second);
    if (!label.empty()) return std::string(label);
  }
  return upperFirst(key);
}

Result<std::string> Type::NormalizeRole(std::string_view role) const {
  std::string want(base::TrimUnicodeSpace(base::ToLowerString(role)));
  if (!want.empty()) {
    if (HasRole(want)) return want;
    return Fail(Errorf("unknown %s template %q", ID, want));
  }
  if (HasRole("full")) return std::string("full");
  if (Roles.empty()) return Fail(ErrNoTemplates);
  return Roles.front();
}

Result<std::string> Type::Template(std::string_view role) const {
  std::string r = ZAR_TRY(NormalizeRole(role));
  // Read again so that a template edited on disk shows without a reload.
  if (!root_.empty()) {
    if (auto text = readTypeFile(root_, ID, "templates/" + r + ".html")) return text;
  }
  auto it = templates_.find(r);
  if (it == templates_.end()) return Fail(ErrNoTemplates);
  return it->second;
}

TypeInfo Type::Info() const {
  TypeInfo info;
  info.ID = ID;
  info.Extension = Extension;
  info.Label = Label;
  info.Tab = Tab;
  info.Enabled = Enabled;
  info.TitleField = TitleField;
  info.BodyField = BodyField;
  info.HasBlocks = HasBlocks();
  info.Columns = Columns;
  info.Facets = Facets;
  info.Sort = Sort;
  info.NoneToken = NoneToken;
  info.Labels = Labels;
  info.Editor = Editor;
  info.Roles = Roles;
  for (const FieldDef& f : Fields) {
    info.Fields.push_back(FieldInfo{f.Key, f.Kind, f.Required, f.Rewrite, f.Values, f.RefType});
  }
  return info;
}

Result<std::string> NormalizeRole(const Type* t, std::string_view role) {
  if (!t) return Fail(ErrUnknownType);
  return t->NormalizeRole(role);
}

TypeInfo InfoOf(const Type* t) { return t ? t->Info() : TypeInfo{}; }

const Type* Registry::Get(std::string_view id) const {
  auto it = by_id_.find(base::TrimUnicodeSpace(id));
  return it == by_id_.end() ? nullptr : it->second.get();
}

std::vector<const Type*> Registry::All() const {
  std::vector<const Type*> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(by_id_.find(id)->second.get());
  return out;
}

const Type* Registry::ByExt(std::string_view ext) const {
  if (ext.empty()) return nullptr;
  std::string key = base::ToLowerString(ext);
  if (key[0] != '.') key.insert(key.begin(), '.');
  auto it = by_ext_.find(key);
  return it == by_ext_.end() ? nullptr : it->second;
}

const Type* Registry::Match(std::string_view path) const {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return nullptr;
    if (c == '.') return ByExt(path.substr(i - 1));
  }
  return nullptr;
}

std::vector<std::string> Registry::Exts() const {
  std::vector<std::string> out;
  for (const auto& [ext, t] : by_ext_) out.push_back(ext);  // std::map: already sorted
  return out;
}

bool KnownKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 9> kKinds = {
      "string", "text", "markdown", "enum", "string-list", "intervals", "file-list", "file-ref", "geometry"};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

bool KnownBlock(std::string_view kind) { return kind == "text" || kind == "file"; }

}  // namespace zar::doctypes
