// Bulk field edits over the documents of one type, and the typed-reference queries.
#include <algorithm>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/refs/project_refs.h"
#include "app/core/refcheck_env.h"
#include "app/save/project_saves.h"
#include "app/types/project_types.h"
#include "app/errors.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "doctypes/doc.h"
#include "doctypes/store.h"
#include "files/docs/article.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// The article list a field key maps onto, or null for any other key.
std::optional<std::vector<std::string>>* articleList(files::Article& a, std::string_view key) {
  if (key == "tags") return &a.Tags;
  if (key == "authors") return &a.Authors;
  if (key == "categories") return &a.Categories;
  return nullptr;
}

std::string lowerExt(std::string_view path) {
  std::string base = base::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base::ToLowerAscii(base.substr(dot));
}

// The bytes a bulk edit writes back for a document it changed.
Result<std::string> editedBytes(const files::Article* article, const doctypes::Doc* doc, const doctypes::Type& t) {
  if (article) return json::EncodeIndentedLine(*article);
  return doctypes::MarshalGeneric(*doc, t);
}

}  // namespace

Error BulkEditFailure(const Error& err, int64_t saved) {
  if (saved <= 0) return err;
  return Errorf("%w (%d %s saved before the failure)", err, saved, saved == 1 ? "document" : "documents");
}

Status ProjectRefs::saveDoc(const base::Context& ctx, const std::string& rel, const std::string& content,
                            IndexEvent& last, std::vector<std::string>& saved) {
  IndexEvent ev;
  {
    auto lk = core_.lock();
    auto res = saves_.saveLocked(ctx, rel, content, Precondition{}, ev);
    if (!res) return Fail(res.error());
    saved.push_back(res->Path);
  }
  last = std::move(ev);
  return {};
}

void ProjectRefs::publishSaved(IndexEvent last, const std::vector<std::string>& saved) {
  if (saved.empty()) return;
  // One event names every saved document, so subscribers hear of each of them, also
  // when the edit stopped part-way.
  last.Paths.assign(saved.begin(), saved.begin() + std::min<size_t>(saved.size(), 64));
  core_.events().publish(last);
}

std::pair<FieldRewrite, Status> ProjectRefs::RewriteTypeField(const base::Context& ctx, std::string_view type_id,
                                                             std::string_view key, std::string_view from,
                                                             std::string_view to) {
  auto t = types_.Type(type_id);
  if (!t) return {FieldRewrite{}, Fail(t.error())};
  const doctypes::Type& type = **t;
  FieldRewrite out;
  out.Type = std::string(type_id);
  out.Key = std::string(key);
  out.From = std::string(base::TrimUnicodeSpace(from));
  out.To = std::string(base::TrimUnicodeSpace(to));
  if (out.From.empty()) return {out, Fail(ErrCategoryRequired)};
  if (!type.RewriteField(key)) return {out, Fail(ErrFieldNotRewritable)};
  if (out.From == out.To) return {out, {}};
  if (ctx.Done()) return {out, Fail(ctx.Err().error())};
  if (auto loaded = index_.loadOrScan(ctx); !loaded) return {out, Fail(loaded.error())};
  std::shared_ptr<doctypes::Store> docs;
  {
    auto lk = core_.lock();
    auto d = core_.ensureTypeStore();
    if (!d) return {out, Fail(d.error())};
    docs = *d;
  }
  doctypes::ListOpts sel;
  sel.FilterKey = out.Key;
  sel.FilterValue = out.From;
  auto page = docs->List(type.ID, sel);
  if (!page) return {out, Fail(page.error())};

  IndexEvent last;
  std::vector<std::string> saved;
  Status st;
  for (const doctypes::Row& row : page->Rows) {
    if (ctx.Done()) {
      st = Fail(ctx.Err().error());
      break;
    }
    std::optional<files::Article> article;
    std::optional<doctypes::Doc> doc;
    if (type.HasBlocks()) {
      auto a = files::ReadArticle(core_.Root, row.Path);
      if (!a) {
        st = Fail(a.error());
        break;
      }
      auto* list = articleList(*a, out.Key);
      if (!list) continue;
      files::ListEdit edit = files::RewriteCategories(*list, out.From, out.To);
      if (!edit.Changed) continue;
      *list = std::move(edit.List);
      article = std::move(*a);
    } else {
      auto d = doctypes::Read(core_.Root, row.Path, &type);
      if (!d) {
        st = Fail(d.error());
        break;
      }
      if (!doctypes::RewriteList(*d, out.Key, out.From, out.To)) continue;
      doc = std::move(*d);
    }
    auto bytes = editedBytes(article ? &*article : nullptr, doc ? &*doc : nullptr, type);
    if (!bytes) {
      st = Fail(bytes.error());
      break;
    }
    if (st = saveDoc(ctx, row.Path, *bytes, last, saved); !st) break;
  }
  out.Rewritten = static_cast<int64_t>(saved.size());
  publishSaved(std::move(last), saved);
  return {out, st};
}

std::pair<FieldApply, Status> ProjectRefs::ApplyTypeField(const base::Context& ctx, std::string_view type_id,
                                                         std::string_view key, std::string_view value,
                                                         const std::vector<std::string>& paths) {
  auto t = types_.Type(type_id);
  if (!t) return {FieldApply{}, Fail(t.error())};
  const doctypes::Type& type = **t;
  FieldApply out;
  out.Type = std::string(type_id);
  out.Key = std::string(key);
  out.Value = std::string(base::TrimUnicodeSpace(value));
  out.Paths = paths;
  if (!type.RewriteField(key)) return {out, Fail(ErrFieldNotRewritable)};
  if (paths.empty()) return {out, Fail(ErrCategoryRequired)};
  if (ctx.Done()) return {out, Fail(ctx.Err().error())};
  if (auto loaded = index_.loadOrScan(ctx); !loaded) return {out, Fail(loaded.error())};

  IndexEvent last;
  std::vector<std::string> saved;
  Status st;
  for (const std::string& raw : paths) {
    if (ctx.Done()) {
      st = Fail(ctx.Err().error());
      break;
    }
    std::string rel = base::ToSlash(raw);
    if (!type.Extension.empty() && lowerExt(rel) != type.Extension) continue;
    // The path comes from the request: a link in it may lead into .zevarizov or out of
    // the project, which no read may follow.
    if (auto rp = core_.resolveIO(rel); !rp) {
      st = Fail(rp.error());
      break;
    }
    std::optional<files::Article> article;
    std::optional<doctypes::Doc> doc;
    if (type.HasBlocks()) {
      auto a = files::ReadArticle(core_.Root, rel);
      if (!a) {
        st = Fail(a.error());
        break;
      }
      auto* list = articleList(*a, out.Key);
      if (!list) continue;
      files::ListEdit edit = files::ApplyCategory(*list, out.Value);
      if (!edit.Changed) continue;
      *list = std::move(edit.List);
      article = std::move(*a);
    } else {
      auto d = doctypes::Read(core_.Root, rel, &type);
      if (!d) {
        st = Fail(d.error());
        break;
      }
      if (!doctypes::ApplyList(*d, out.Key, out.Value)) continue;
      doc = std::move(*d);
    }
    auto bytes = editedBytes(article ? &*article : nullptr, doc ? &*doc : nullptr, type);
    if (!bytes) {
      st = Fail(bytes.error());
      break;
    }
    if (st = saveDoc(ctx, rel, *bytes, last, saved); !st) break;
  }
  out.Applied = static_cast<int64_t>(saved.size());
  publishSaved(std::move(last), saved);
  return {out, st};
}

Result<std::vector<files::ArticleBacklink>> ProjectRefs::TypeRefs(const base::Context& ctx,
                                                                  std::string_view /*type_id*/,
                                                                  std::string_view path) {
  std::string p = base::ToSlash(path);
  if (p.empty() || p.starts_with("../")) return Fail(files::ErrPathEscapes);
  ZAR_CHECK(index_.loadOrScan(ctx));
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    st = ZAR_TRY(core_.ensureStore(false));
  }
  if (!st) return std::vector<files::ArticleBacklink>{};
  return files::ArticlesReferencing(*st, p);
}

Result<std::vector<files::BrokenArticleRef>> ProjectRefs::BrokenTypeRefs(const base::Context& ctx,
                                                                         std::string_view type_id) {
  TypeRef t = ZAR_TRY(types_.Type(type_id));
  std::vector<files::BrokenArticleRef> out;
  if (!t->HasFileBlocks() && !t->HasFileList() && !t->HasFileRef()) return out;
  ZAR_CHECK(index_.loadOrScan(ctx));
  std::shared_ptr<files::Store> st;
  files::RefCheckEnv env;
  {
    auto lk = core_.lock();
    st = ZAR_TRY(core_.ensureStore(false));
    env = ZAR_TRY(refCheckEnvLocked(core_));
  }
  if (!st) return out;
  auto refs = ZAR_TRY(st->BrokenArticleRefs(&env));
  for (files::BrokenArticleRef& r : refs) {
    if (!t->Extension.empty() && lowerExt(r.Article) == t->Extension) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zar::app
