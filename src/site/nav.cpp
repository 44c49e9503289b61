#include "site/nav.h"

#include <unordered_set>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "site/records.h"

namespace zar::site {
namespace {

std::string_view navTrimmedType(const files::SiteTreeNode& n) { return base::TrimUnicodeSpace(n.Type); }

const files::SiteTreeNode* navLookup(const NodeTable& nodes, std::string_view id) {
  auto it = nodes.find(std::string(id));
  return it == nodes.end() ? nullptr : &it->second;
}

}  // namespace

NodeTable nodeTable(const std::vector<files::SiteTreeNode>& nodes) {
  NodeTable table;
  table.reserve(nodes.size());
  for (const files::SiteTreeNode& n : nodes) table.insert_or_assign(n.ID, n);
  return table;
}

bool whenOpen(std::string_view root, const files::SiteTreeWhen* when) {
  if (!when || base::TrimUnicodeSpace(when->File).empty()) return true;
  std::string abs = files::AbsFromRel(root, files::MustSlash(homeRel(when->File)));
  // A link counts by what it points to: a dangling one names no file or folder.
  return files::WithinVolume(root, abs) && base::Stat(abs).has_value();
}

bool whenOpen(std::string_view root, const std::optional<files::SiteTreeWhen>& when) {
  return whenOpen(root, when ? &*when : nullptr);
}

std::optional<std::string> closedGate(std::string_view root, const NodeTable& nodes, std::string_view id) {
  const files::SiteTreeNode* n = navLookup(nodes, id);
  if (!n) return std::nullopt;
  // The reader refuses cycles; the step bound keeps a hand-made table from looping.
  size_t steps = nodes.size();
  std::string parent = n->Parent;
  while (!parent.empty() && steps-- > 0) {
    const files::SiteTreeNode* p = navLookup(nodes, parent);
    if (!p) break;
    if (navTrimmedType(*p) == "gate" && !whenOpen(root, p->When)) return p->ID;
    parent = p->Parent;
  }
  return std::nullopt;
}

std::optional<std::string> privatePage(const NodeTable& nodes, std::string_view id) {
  const files::SiteTreeNode* n = navLookup(nodes, id);
  size_t steps = nodes.size();
  while (n && steps-- > 0) {
    // A collection publishes pages as much as a page does; gates only gate.
    std::string_view t = navTrimmedType(*n);
    if (n->Private && (t == "page" || t == "collection" || t.empty())) return n->ID;
    if (n->Parent.empty()) break;
    n = navLookup(nodes, n->Parent);
  }
  return std::nullopt;
}

std::vector<navNode> navPages(std::string_view root, std::string_view root_id,
                              const std::vector<files::SiteTreeNode>& nodes, const NodeTable& table) {
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const files::SiteTreeNode& n : nodes) {
    if (!n.Parent.empty()) children[n.Parent].push_back(n.ID);
  }
  std::vector<navNode> out;
  std::unordered_set<std::string> visited;
  // Depth first with an explicit stack (children pushed in reverse), so deep trees
  // cannot exhaust the thread's stack.
  std::vector<std::string> stack{std::string(root_id)};
  auto push_children = [&](const std::string& id) {
    auto it = children.find(id);
    if (it == children.end()) return;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  };
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    const files::SiteTreeNode* n = navLookup(table, id);
    if (!n || !visited.insert(id).second) continue;
    std::string_view t = navTrimmedType(*n);
    if (t == "gate") {
      if (whenOpen(root, n->When)) push_children(id);
    } else if (t == "page" || t == "collection" || t.empty()) {
      if (n->Private || closedGate(root, table, id)) continue;
      if (!n->MenuOff) out.push_back(navNode{n->ID, n->Title.empty() ? n->ID : n->Title});
      push_children(id);
    } else {
      push_children(id);
    }
  }
  return out;
}

std::vector<menuItem> menuItems(std::string_view current_id, std::string_view root_id,
                                const std::vector<navNode>& nav) {
  std::vector<menuItem> out;
  out.reserve(nav.size());
  for (const navNode& e : nav) {
    out.push_back(menuItem{e.Title, menuHref(current_id, e.ID, root_id), e.ID == current_id});
  }
  return out;
}

std::string menuHref(std::string_view from_id, std::string_view to_id, std::string_view root_id) {
  std::string from = pageFile(from_id, root_id);
  std::string to = pageFile(to_id, root_id);
  auto rel = base::Rel(base::Dir(from), to);
  if (!rel) return to;
  return base::Clean(*rel);
}

}  // namespace zar::site
