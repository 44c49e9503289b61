// Inbound and broken references: the rows of the four reference tables with a state
// computed afresh for each (link chains resolved again, other targets checked against
// the index and the disk). Rows are read first and the reader given back before the
// checks run, because a check reads the index through another pooled connection.
#include <algorithm>
#include <set>
#include <tuple>

#include "base/unicode.h"
#include "files/refs/backlinks.h"
#include "files/docs/linkformat.h"
#include "files/index/paths.h"
#include "files/refs/reftargets.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

// One reference row as the queries give it; Kind is set for links only.
struct RefRow {
  std::string Path, Via, Location, Label, Target, Kind;
};

std::string inboundInList(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "?";
  }
  return out;
}

// "meta" for a sidecar document, else "article".
std::string_view articleVia(std::string_view path) {
  std::string lower = base::ToLowerString(path);
  return lower.size() >= 5 && lower.ends_with(".meta") ? "meta" : "article";
}

// The query's rows by lookup forms; row builds one RefRow from the statement.
template <class Build>
Status rowsByForms(Conn& c, const std::string& head, const std::vector<std::string>& forms, std::string_view order,
                   std::vector<RefRow>& out, Build build) {
  auto st = ZAR_TRY(c.Prepare(head + " WHERE r.target IN (" + inboundInList(forms.size()) + ") ORDER BY " +
                              std::string(order)));
  for (size_t i = 0; i < forms.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), forms[i]));
  while (ZAR_TRY(st.Step())) out.push_back(build(st));
  return {};
}

Status inboundLinkRefs(Conn& c, const std::vector<std::string>& forms, std::vector<RefRow>& out) {
  return rowsByForms(
      c, "SELECT f.path, r.target, r.target_kind FROM link_refs r JOIN files f ON f.rowid = r.link_rowid", forms,
      "f.path", out, [](const Stmt& st) { return RefRow{st.Text(0), "link", "/target", "", st.Text(1), st.Text(2)}; });
}

Status inboundCanvasRefs(Conn& c, const std::vector<std::string>& forms, std::vector<RefRow>& out) {
  return rowsByForms(c, "SELECT f.path, r.node, r.target FROM canvas_refs r JOIN files f ON f.rowid = r.canvas_rowid",
                     forms, "f.path, r.node", out, [](const Stmt& st) {
                       std::string node = st.Text(1);
                       return RefRow{st.Text(0), "canvas", "node:" + node, node, st.Text(2), ""};
                     });
}

Status inboundArticleRefs(Conn& c, const std::vector<std::string>& forms, std::vector<RefRow>& out) {
  return rowsByForms(
      c, "SELECT f.path, r.block, r.target FROM article_refs r JOIN files f ON f.rowid = r.article_rowid", forms,
      "f.path, r.block", out, [](const Stmt& st) {
        std::string path = st.Text(0);
        std::string block = st.Text(1);
        std::string via(articleVia(path));
        return RefRow{std::move(path), std::move(via), "block:" + block, block, st.Text(2), ""};
      });
}

Status inboundStructuredRefs(Conn& c, const std::vector<std::string>& forms, std::vector<RefRow>& out) {
  return rowsByForms(c,
                     "SELECT f.path, r.via, r.location, r.label, r.target FROM structured_refs r "
                     "JOIN files f ON f.rowid = r.source_rowid",
                     forms, "f.path, r.location", out, [](const Stmt& st) {
                       return RefRow{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), ""};
                     });
}

// The state of one row: a fresh chain resolution for links, else the target check.
std::string rowState(const Store& store, const RefCheckEnv& env, const RefRow& r) {
  if (r.Via == "link") {
    std::set<std::string> visited;
    return resolveLinkChain(env.Roots, r.Target, r.Kind, visited, 0).State;
  }
  return inboundState(env.CheckRefTarget(&store, r.Target).second);
}

InboundRef toInbound(RefRow&& r, std::string state) {
  return InboundRef{linkPathKey(r.Path), std::move(r.Via), std::move(r.Label), std::move(r.Location),
                    std::move(r.Target), std::move(state)};
}

}  // namespace

Result<std::vector<InboundRef>> InboundRefs(const Store& store, std::string_view path, const RefCheckEnv* env) {
  std::vector<InboundRef> out;
  std::vector<std::string> forms = RefLookupTargets(path);
  if (forms.empty()) return out;
  std::vector<RefRow> rows;
  {
    auto c = ZAR_TRY(store.readConn());
    ZAR_CHECK(inboundLinkRefs(*c, forms, rows));
    ZAR_CHECK(inboundCanvasRefs(*c, forms, rows));
    ZAR_CHECK(inboundArticleRefs(*c, forms, rows));
    ZAR_CHECK(inboundStructuredRefs(*c, forms, rows));
  }
  RefCheckEnv none;
  const RefCheckEnv& e = env ? *env : none;
  out.reserve(rows.size());
  for (RefRow& r : rows) {
    std::string state = rowState(store, e, r);
    out.push_back(toInbound(std::move(r), std::move(state)));
  }
  std::sort(out.begin(), out.end(), [](const InboundRef& a, const InboundRef& b) {
    return std::tie(a.Via, a.Path, a.Label, a.Location) < std::tie(b.Via, b.Path, b.Label, b.Location);
  });
  return out;
}

Result<std::vector<InboundRef>> BrokenRefs(const Store& store, std::string_view scope, const RefCheckEnv* env) {
  std::vector<RefRow> rows;
  {
    auto c = ZAR_TRY(store.readConn());
    auto st = ZAR_TRY(c->Prepare(
        "SELECT f.path, 'link', '/target', '', r.target, r.state, r.target_kind FROM link_refs r "
        "JOIN files f ON f.rowid = r.link_rowid "
        "UNION ALL SELECT f.path, 'canvas', 'node:' || r.node, r.node, r.target, '', '' FROM canvas_refs r "
        "JOIN files f ON f.rowid = r.canvas_rowid "
        "UNION ALL SELECT f.path, 'article', 'block:' || r.block, r.block, r.target, '', '' FROM article_refs r "
        "JOIN files f ON f.rowid = r.article_rowid "
        "UNION ALL SELECT f.path, r.via, r.location, r.label, r.target, '', '' FROM structured_refs r "
        "JOIN files f ON f.rowid = r.source_rowid"));
    while (ZAR_TRY(st.Step())) {
      std::string key = linkPathKey(st.TextView(0));
      if (!scope.empty() && !InsideTree(scope, key)) continue;
      std::string via = st.Text(1);
      if (via == "article") via = articleVia(st.TextView(0));
      rows.push_back(RefRow{std::move(key), std::move(via), st.Text(2), st.Text(3), st.Text(4), st.Text(6)});
    }
  }
  RefCheckEnv none;
  const RefCheckEnv& e = env ? *env : none;
  std::vector<InboundRef> out;
  for (RefRow& r : rows) {
    std::string state = rowState(store, e, r);
    if (state == kInboundOK) continue;
    out.push_back(toInbound(std::move(r), std::move(state)));
  }
  std::sort(out.begin(), out.end(), [](const InboundRef& a, const InboundRef& b) {
    return std::tie(a.Path, a.Location) < std::tie(b.Path, b.Location);
  });
  return out;
}

Result<std::vector<BrokenCanvasRef>> BrokenCanvasRefs(const Store& store, const RefCheckEnv* env) {
  std::vector<BrokenCanvasRef> rows;
  {
    auto c = ZAR_TRY(store.readConn());
    auto st = ZAR_TRY(c->Prepare(
        "SELECT f.path, r.node, r.target FROM canvas_refs r JOIN files f ON f.rowid = r.canvas_rowid "
        "ORDER BY f.path, r.node"));
    while (ZAR_TRY(st.Step())) rows.push_back(BrokenCanvasRef{linkPathKey(st.TextView(0)), st.Text(1), st.Text(2), ""});
  }
  RefCheckEnv none;
  const RefCheckEnv& e = env ? *env : none;
  std::vector<BrokenCanvasRef> out;
  for (BrokenCanvasRef& r : rows) {
    auto [checked, reason] = e.CheckRefTarget(&store, r.Target);
    if (reason.empty()) continue;
    r.Target = std::move(checked);
    r.Reason = std::move(reason);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zar::files
