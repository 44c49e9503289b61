// Which nodes of a site tree are published and how the menu links them: gates whose
// condition file must exist, pages marked not public, the menu walk in tree order and
// the relative link between two pages of an export. Pure functions over the tree,
// apart from the existence checks of condition files; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/docs/sitetree.h"

namespace zar::site {

// Node id to node; of two nodes with one id the later wins.
using NodeTable = std::unordered_map<std::string, files::SiteTreeNode>;
NodeTable nodeTable(const std::vector<files::SiteTreeNode>& nodes);

// One menu entry of a tree.
struct navNode {
  std::string ID;
  std::string Title;  // the node's title, or its id when that is empty
};

// One menu entry as seen from one page.
struct menuItem {
  std::string Title;
  std::string Href;
  bool Current = false;
};

// True when there is no condition, its file is blank, or an entry exists at the file's
// place in the home folder ("@home/..." included); a path leaving the project is closed.
bool whenOpen(std::string_view root, const files::SiteTreeWhen* when);
bool whenOpen(std::string_view root, const std::optional<files::SiteTreeWhen>& when);
// The nearest closed gate above the node (the node itself is not examined).
std::optional<std::string> closedGate(std::string_view root, const NodeTable& nodes, std::string_view id);
// The nearest page or collection marked not public among the node and its ancestors.
std::optional<std::string> privatePage(const NodeTable& nodes, std::string_view id);
// The menu entries in pre-order from the root: closed gates, private pages and
// collections (with their subtrees) left out, nodes with the menu off skipped alone.
std::vector<navNode> navPages(std::string_view root, std::string_view root_id,
                              const std::vector<files::SiteTreeNode>& nodes, const NodeTable& table);
// The entries as seen from the current page.
std::vector<menuItem> menuItems(std::string_view current_id, std::string_view root_id,
                                const std::vector<navNode>& nav);
// The relative link from one page's file to another's in an export.
std::string menuHref(std::string_view from_id, std::string_view to_id, std::string_view root_id);

}  // namespace zar::site
