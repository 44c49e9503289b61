#include "menus/catalog.h"

#include <set>
#include <unordered_map>

#include "base/strings.h"

namespace zar::menus {

namespace {

using ByID = std::unordered_map<std::string, const Item*>;

bool featureOn(const std::map<std::string, bool>* features, const std::string& name) {
  if (features == nullptr) return true;
  auto it = features->find(name);
  return it == features->end() || it->second;
}

std::string typeLabel(const TypeRef& t) {
  if (t.Label == "Note") return "Notes";
  if (t.Label == "Article") return "Articles";
  if (t.Label.empty()) return t.ID;
  return t.Label;
}

void mention(const std::vector<Node>& nodes, std::set<std::string>& ids) {
  for (const Node& n : nodes) {
    std::string_view kind = n.Kind();
    if (kind == "item" || kind == "bookmarks") ids.insert(n.ID);
    mention(n.Items, ids);
  }
}

std::set<std::string> mentionedIDs(const std::vector<Node>& bar, const std::vector<Node>& menu,
                                   const std::vector<std::string>& hidden) {
  std::set<std::string> ids;
  mention(bar, ids);
  mention(menu, ids);
  ids.insert(hidden.begin(), hidden.end());
  return ids;
}

std::vector<Resolved> resolveNodes(const std::vector<Node>& nodes, const ByID& by_id,
                                   const std::vector<Bookmark>& bookmarks) {
  std::vector<Resolved> out;
  for (const Node& n : nodes) {
    std::string_view kind = n.Kind();
    if (kind == "group") {
      out.push_back(Resolved{n.Group, "group", n.Label, "", n.Icon, resolveNodes(n.Items, by_id, bookmarks)});
    } else if (kind == "bookmarks") {
      if (!by_id.contains("bookmarks")) continue;
      Resolved holder{"bookmarks", "bookmarks", "Bookmarks", "", "", {}};
      for (const Bookmark& b : bookmarks) holder.Items.push_back(Resolved{b.ID, "item", b.Title, b.Href, "", {}});
      out.push_back(std::move(holder));
    } else if (kind == "item") {
      auto it = by_id.find(n.ID);
      if (it == by_id.end()) continue;
      out.push_back(Resolved{it->second->ID, "item", it->second->Label, it->second->Href, "", {}});
    }
  }
  return out;
}

}  // namespace

std::vector<Item> Catalog(const std::map<std::string, bool>* features, const std::vector<TypeRef>& types,
                          bool can_scan) {
  std::vector<Item> out;
  auto add = [&out](std::string id, std::string label, std::string href, std::string slot) {
    out.push_back(Item{std::move(id), std::move(label), std::move(href), std::move(slot), {}});
  };
  add("overview", "Overview", "/", "bar");
  if (featureOn(features, "tags")) add("tags", "Tags", "/tags", "bar");
  add("files", "Files", "/files", "bar");
  for (const TypeRef& t : types) {
    if (t.Tab && t.Enabled) add("type:" + t.ID, typeLabel(t), "/types/" + t.ID, "bar");
  }
  if (can_scan) add("scan", "Scan", "/scan", "menu");
  if (featureOn(features, "canvases")) add("canvases", "Canvases", "/canvases", "menu");
  if (featureOn(features, "plugins")) {
    add("plugins", "Plugins", "/plugins", "menu");
    add("plugin-jobs", "Plugin jobs", "/plugin-jobs", "menu");
  }
  add("extensions", "Extensions", "/extensions", "menu");
  add("trash", "Trash", "/trash", "menu");
  add("sync", "Sync", "/sync", "menu");
  add("config", "Config", "/config", "menu");
  add("about", "About", "/about", "menu");
  add("bookmarks", "Bookmarks", "", "menu");
  return out;
}

std::pair<std::vector<Node>, std::vector<Node>> defaultNodes(const std::vector<Item>& catalog) {
  std::set<std::string> have;
  for (const Item& it : catalog) have.insert(it.ID);
  auto items = [&have](std::vector<Node>& into, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      if (have.contains(id)) into.push_back(Node{id, "", "", "", {}});
    }
  };
  auto group = [&](std::vector<Node>& into, const char* id, const char* label, std::initializer_list<const char*> ids) {
    Node g{"", id, label, "", {}};
    items(g.Items, ids);
    if (!g.Items.empty()) into.push_back(std::move(g));
  };
  std::vector<Node> bar;
  std::vector<Node> menu;
  items(bar, {"overview", "files", "media", "tags"});
  group(bar, "group:make", "Make", {"canvases", "type:article", "type:note"});
  group(bar, "group:atlas", "Atlas", {"type:location", "type:event"});
  group(menu, "group:maintain", "Maintain", {"scan", "trash"});
  group(menu, "group:project", "Project", {"sync", "config", "plugins", "plugin-jobs", "extensions"});
  group(menu, "group:workshop", "Workshop", {"vectors"});
  items(menu, {"about", "bookmarks"});
  return {std::move(bar), std::move(menu)};
}

std::string extraGroupFor(const std::string& id) {
  if (base::HasPrefix(id, "plugin:")) return "group:project";
  if (base::HasPrefix(id, "type:")) {
    std::string_view rest = std::string_view(id).substr(5);
    return rest == "location" || rest == "event" ? "group:atlas" : "group:make";
  }
  return "";
}

bool placeExtra(std::vector<Node>& nodes, const std::string& group, const std::string& id) {
  for (Node& n : nodes) {
    if (n.Kind() != "group") continue;
    if (n.Group == group) {
      n.Items.push_back(Node{id, "", "", "", {}});
      return true;
    }
    if (placeExtra(n.Items, group, id)) return true;
  }
  return false;
}

bool placeExtraAtPath(std::vector<Node>& nodes, const std::vector<std::string>& path, const std::string& id) {
  if (path.empty()) return false;
  for (Node& n : nodes) {
    if (n.Kind() != "group") continue;
    if (n.Group == path.front()) {
      if (path.size() == 1) {
        n.Items.push_back(Node{id, "", "", "", {}});
        return true;
      }
      std::vector<std::string> rest(path.begin() + 1, path.end());
      if (placeExtraAtPath(n.Items, rest, id)) return true;
    }
    if (placeExtraAtPath(n.Items, path, id)) return true;
  }
  return false;
}

View Resolve(const File* file, const std::vector<Item>& catalog) {
  ByID by_id;
  for (const Item& it : catalog) by_id[it.ID] = &it;

  const bool authored = file != nullptr && (!file->Bar.empty() || !file->Menu.empty() || !file->Hidden.empty());
  std::vector<Node> bar;
  std::vector<Node> menu;
  std::vector<std::string> hidden;
  if (authored) {
    bar = file->Bar;
    menu = file->Menu;
    hidden = file->Hidden;
  } else {
    std::tie(bar, menu) = defaultNodes(catalog);
  }
  const std::set<std::string> mentioned = mentionedIDs(bar, menu, hidden);

  for (const Item& it : catalog) {
    if (mentioned.contains(it.ID)) continue;
    if (!authored && !base::HasPrefix(it.ID, "plugin:") && !base::HasPrefix(it.ID, "extension:")) continue;
    const bool to_bar = it.Slot == "bar";
    if (it.Slot == "menu" && !it.MenuPath.empty() && placeExtraAtPath(menu, it.MenuPath, it.ID)) continue;
    if (std::string g = extraGroupFor(it.ID); !g.empty() && placeExtra(to_bar ? bar : menu, g, it.ID)) continue;
    (to_bar ? bar : menu).push_back(Node{it.ID, "", "", "", {}});
  }

  std::vector<Bookmark> bookmarks;
  if (file != nullptr) bookmarks = file->Bookmarks;

  View view;
  view.Bar = resolveNodes(bar, by_id, bookmarks);
  view.Menu = resolveNodes(menu, by_id, bookmarks);
  for (const std::string& h : hidden) {
    if (auto it = by_id.find(h); it != by_id.end()) view.Hidden.push_back(*it->second);
  }
  view.Catalog = catalog;
  view.Bookmarks = bookmarks;
  if (file != nullptr) view.Authored = *file;
  view.Layout = File{1, std::move(bar), std::move(menu), std::move(hidden), std::move(bookmarks)};
  return view;
}

}  // namespace zar::menus
