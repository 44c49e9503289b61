// The catalogue, its cache and entity tag, switching types, the type of a path, the
// field summary and the starters of new files.
#include <optional>

#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/types/project_types.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "doctypes/doc.h"
#include "doctypes/store.h"
#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/layout.h"
#include "files/docs/note.h"
#include "files/docs/sitetree.h"
#include "project/project.h"

namespace zar::app {

namespace {

// The cache file of one catalogue identity.
struct typesCacheDoc {
  std::string Identity;
  std::vector<doctypes::TypeInfo> Types;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("identity", &typesCacheDoc::Identity),
                        json::Field("types", &typesCacheDoc::Types));
  }
};

std::string typesCacheDir(const std::string& root) { return base::Join(project::Dir(root), "cache", "types"); }

// The lower-cased extension of the last path element, with its dot; "" when it has none.
std::string lowerTypeExt(std::string_view path) {
  std::string base = base::Base(base::ToSlash(path));
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  return base::ToLowerAscii(base.substr(dot));
}

}  // namespace

TypeRef typeOfPath(const Core& core, std::string_view path) {
  auto reg = core.typeReg();
  if (!reg) return nullptr;
  const doctypes::Type* t = reg->Match(base::ToSlash(path));
  return t ? TypeRef(reg, t) : nullptr;
}

TypeRef typeByID(const Core& core, std::string_view id) {
  auto reg = core.typeReg();
  if (!reg) return nullptr;
  const doctypes::Type* t = reg->Get(base::TrimUnicodeSpace(id));
  return t ? TypeRef(reg, t) : nullptr;
}

std::string typeStarter(const Core& core, std::string_view path) {
  std::string ext = lowerTypeExt(path);
  if (ext == ".canvas") return files::DefaultCanvas();
  if (ext == ".sitetree") return files::DefaultSiteTree();
  if (ext == ".layout") return files::DefaultLayout();
  if (!ext.empty()) {
    if (auto reg = core.typeReg()) {
      if (const doctypes::Type* t = reg->ByExt(ext)) return t->StarterBytes();
    }
  }
  if (ext == ".article") return files::DefaultArticle();
  if (ext == ".note") return files::DefaultNote();
  // The formats above are the engine's own; every other file type a plugin's starter
  // offers begins with that plugin's content, and a playlist keeps a default of its own.
  if (!ext.empty()) {
    if (auto bytes = core.plugins().starterFor(ext); bytes && !bytes->empty()) return *bytes;
  }
  if (ext == ".playlist") return "{\"title\":\"Untitled playlist\",\"tracks\":[]}\n";
  return {};
}

std::vector<doctypes::TypeInfo> ProjectTypes::Types() {
  std::vector<doctypes::TypeInfo> out;
  auto reg = core_.typeReg();
  if (!reg) return out;
  for (const doctypes::Type* t : reg->All()) out.push_back(t->Info());
  return out;
}

Result<TypeRef> ProjectTypes::Type(std::string_view id) {
  TypeRef t = typeByID(core_, id);
  if (!t) return Fail(doctypes::ErrUnknownDocType);
  return t;
}

Result<doctypes::TypeInfo> ProjectTypes::SetTypeEnabled(std::string_view id, bool enabled) {
  TypeRef t = ZAR_TRY(Type(id));
  ZAR_CHECK(doctypes::WriteEnabled(core_.Root, t->ID, enabled));
  if (reload_) ZAR_CHECK(reload_());
  TypeRef fresh = ZAR_TRY(Type(t->ID));
  return fresh->Info();
}

Result<TypeRef> ProjectTypes::TypeForPath(std::string_view path) {
  TypeRef t = typeOfPath(core_, path);
  if (!t) return Fail(doctypes::ErrNotTypedDoc);
  return t;
}

Result<std::vector<doctypes::Field>> ProjectTypes::TypeProps(const base::Context& ctx, std::string_view id) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  TypeRef t = ZAR_TRY(Type(id));
  std::shared_ptr<doctypes::Store> store;
  {
    auto lk = core_.lock();
    store = ZAR_TRY(core_.ensureTypeStore());
  }
  return store->Fields(t->ID, t.get());
}

Result<std::vector<doctypes::TypeInfo>> ProjectTypes::TypesForHTTP() {
  std::string identity = ZAR_TRY(doctypes::CatalogIdentity(core_.Root));
  identity = std::string(base::TrimUnicodeSpace(identity));
  if (identity.empty()) return Types();
  std::string dir = typesCacheDir(core_.Root);
  std::string file = base::Join(dir, identity + ".json");
  auto text = base::ReadFileLimited(file, 64 << 20);
  if (!text && !text.error().Is(base::ErrNotExist)) return Fail(text.error());
  if (text) {
    typesCacheDoc cached;
    if (json::Decode(*text, cached) && cached.Identity == identity) return cached.Types;
  }
  std::vector<doctypes::TypeInfo> types = Types();
  // A cache that cannot be written never fails the catalogue: the next request computes it again.
  if (base::MkdirAll(dir, 0755)) {
    if (auto body = json::Encode(typesCacheDoc{identity, types})) (void)base::WriteFileAtomic(file, *body, 0644);
  }
  return types;
}

std::string ProjectTypes::TypesETag() {
  auto identity = doctypes::CatalogIdentity(core_.Root);
  if (!identity) return {};
  std::string_view id = base::TrimUnicodeSpace(*identity);
  if (id.empty()) return {};
  return "\"" + std::string(id) + "\"";
}

std::string ProjectTypes::starterFor(std::string_view path) { return typeStarter(core_, path); }

}  // namespace zar::app
