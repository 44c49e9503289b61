// Backlinks of documents, canvases and links, the move query of links and the sidecar
// index. Every query by path matches all lookup forms of the path, because older rows
// keep bare home targets.
#include "files/refs/backlinks.h"

#include <algorithm>

#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/refs/reftargets.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

// "?, ?" for n forms.
std::string inList(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "?";
  }
  return out;
}

Status bindForms(Stmt& st, const std::vector<std::string>& forms) {
  for (size_t i = 0; i < forms.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), forms[i]));
  return {};
}

// Runs a two-column query by lookup forms and builds one T per row.
template <class T>
Result<std::vector<T>> pairsByForms(const Store& store, std::string_view path, std::string_view head,
                                    std::string_view order) {
  std::vector<T> out;
  std::vector<std::string> forms = RefLookupTargets(path);
  if (forms.empty()) return out;
  auto c = ZAR_TRY(store.readConn());
  std::string sql = std::string(head) + " WHERE r.target IN (" + inList(forms.size()) + ") ORDER BY " +
                    std::string(order);
  auto st = ZAR_TRY(c->Prepare(sql));
  ZAR_CHECK(bindForms(st, forms));
  while (ZAR_TRY(st.Step())) out.push_back(T{linkPathKey(st.TextView(0)), st.Text(1)});
  return out;
}

}  // namespace

std::string linkPathKey(std::string_view path) { return zarPathKey(path); }

std::string inboundState(std::string_view check_state) {
  if (check_state.empty()) return kInboundOK;
  if (check_state == kRefUnknownVolume || check_state == kRefVolumeOffline) return std::string(check_state);
  return kInboundMissing;
}

Result<std::vector<ArticleBacklink>> ArticlesReferencing(const Store& store, std::string_view path) {
  return pairsByForms<ArticleBacklink>(
      store, path, "SELECT f.path, r.block FROM article_refs r JOIN files f ON f.rowid = r.article_rowid",
      "f.path, r.block");
}

Result<std::vector<CanvasBacklink>> CanvasesReferencing(const Store& store, std::string_view path) {
  return pairsByForms<CanvasBacklink>(
      store, path, "SELECT f.path, r.node FROM canvas_refs r JOIN files f ON f.rowid = r.canvas_rowid",
      "f.path, r.node");
}

Result<std::vector<LinkBacklink>> LinksReferencing(const Store& store, std::string_view path) {
  std::vector<LinkBacklink> out;
  std::vector<std::string> forms = RefLookupTargets(path);
  if (forms.empty()) return out;
  auto c = ZAR_TRY(store.readConn());
  auto st = ZAR_TRY(c->Prepare(
      "SELECT f.path, r.target, r.target_kind FROM link_refs r JOIN files f ON f.rowid = r.link_rowid "
      "WHERE r.target IN (" +
      inList(forms.size()) + ") ORDER BY f.path"));
  ZAR_CHECK(bindForms(st, forms));
  while (ZAR_TRY(st.Step())) out.push_back(LinkBacklink{linkPathKey(st.TextView(0))});
  return out;
}

std::vector<RefMoveTarget> refMoveTargets(std::string_view path, bool is_dir) {
  std::vector<RefMoveTarget> out;
  std::string clean = MustSlash(base::TrimUnicodeSpace(path));
  if (clean.empty()) return out;
  for (std::string& form : RefLookupTargets(clean)) {
    std::string pattern = is_dir ? belowPattern(form) : std::string();
    out.push_back(RefMoveTarget{std::move(form), false});
    if (is_dir) out.push_back(RefMoveTarget{std::move(pattern), true});
  }
  return out;
}

namespace {

// Appends to out the link files whose target is path or, for a folder, lies under it.
Status linksToTarget(Conn& c, std::string_view path, bool is_dir, std::vector<LinkTargetBacklink>& out) {
  std::vector<RefMoveTarget> targets = refMoveTargets(path, is_dir);
  if (targets.empty()) return {};
  std::string cond;
  for (const RefMoveTarget& t : targets) {
    if (!cond.empty()) cond += " OR ";
    cond += t.Pattern ? "r.target LIKE ? ESCAPE '\\'" : "r.target = ?";
  }
  auto st = ZAR_TRY(c.Prepare(
      "SELECT f.path, r.target, r.target_kind FROM link_refs r JOIN files f ON f.rowid = r.link_rowid WHERE " +
      cond + " ORDER BY f.path"));
  for (size_t i = 0; i < targets.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), targets[i].Value));
  while (true) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(LinkTargetBacklink{linkPathKey(st.TextView(0)), st.Text(1), st.Text(2)});
  }
  return {};
}

}  // namespace

Status LinksReferencingTargetMove(const Store& store, std::string_view path, bool is_dir,
                                  std::vector<LinkTargetBacklink>& out) {
  out.clear();
  if (refMoveTargets(path, is_dir).empty()) return {};
  auto c = ZAR_TRY(store.readConn());
  return linksToTarget(*c, path, is_dir, out);
}

Status LinksReferencingTargetMoves(const Store& store, const std::vector<TargetMove>& moves,
                                   std::vector<LinkTargetBacklink>& out) {
  out.clear();
  if (moves.empty()) return {};
  auto c = ZAR_TRY(store.readConn());
  // One snapshot for every target: a statement of its own each would take and drop the
  // file's read locks, and a project without link files answers from one look.
  auto snapshot = ZAR_TRY(base::sqlite::ReadTx::Begin(*c));
  {
    auto any = ZAR_TRY(c->Prepare("SELECT 1 FROM link_refs LIMIT 1"));
    if (!ZAR_TRY(any.Step())) return {};
  }
  for (const TargetMove& m : moves) ZAR_CHECK(linksToTarget(*c, m.Path, m.IsDir, out));
  return {};
}

Result<std::map<std::string, std::vector<std::string>>> MetaRefIndex(const Store& store) {
  std::map<std::string, std::vector<std::string>> out;
  auto add = [&out](const std::string& key, const std::string& source) {
    std::vector<std::string>& list = out[key];
    if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
  };
  auto c = ZAR_TRY(store.readConn());
  auto st = ZAR_TRY(c->Prepare(
      "SELECT f.path, r.target FROM article_refs r JOIN files f ON f.rowid = r.article_rowid "
      "WHERE lower(f.extension) = '.meta' ORDER BY r.target, f.path"));
  while (ZAR_TRY(st.Step())) {
    std::string source(base::TrimUnicodeSpace(linkPathKey(st.TextView(0))));
    std::string raw = st.Text(1);
    std::string target;
    if (auto stored = PersistZarPath(raw)) {
      target = std::string(base::TrimUnicodeSpace(*stored));
    } else {
      target = std::string(base::TrimUnicodeSpace(MustSlash(raw)));
    }
    if (source.empty() || target.empty()) continue;
    add(target, source);
    auto parsed = ParseZarPath(target);
    if (parsed && parsed->Volume == "home" && !parsed->Rel.empty()) add(parsed->Rel, source);
  }
  return out;
}

}  // namespace zar::files
