// The menu catalogue and resolution: the built-in destinations of the browser chrome,
// the default arrangement, and Resolve, which lays an authored File (or the default)
// over the catalogue of destinations that exist for one caller, placing the ones the
// arrangement does not mention. Pure functions: they read their inputs and touch no file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "menus/file.h"

namespace zar::menus {

// One destination of the catalogue.
struct Item {
  std::string ID;
  std::string Label;
  std::string Href;
  std::string Slot;  // "bar" or "menu": where it goes when no arrangement places it
  // Group ids naming where in the menu a contributed destination wants to stand; never JSON.
  std::vector<std::string> MenuPath;

  bool operator==(const Item&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Item::ID), Field("label", &Item::Label),
                        Field("href", &Item::Href, json::OmitEmpty), Field("slot", &Item::Slot));
  }
};

// One document type as the catalogue needs it.
struct TypeRef {
  std::string ID;
  std::string Label;
  bool Tab = false;  // the type asks for its own list page
  bool Enabled = false;
};

// One node of the resolved chrome.
struct Resolved {
  std::string ID;
  std::string Kind;  // "item", "group" or "bookmarks"
  std::string Label;
  std::string Href;
  std::string Icon;
  std::vector<Resolved> Items;

  bool operator==(const Resolved&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Resolved::ID), Field("kind", &Resolved::Kind), Field("label", &Resolved::Label),
                        Field("href", &Resolved::Href, json::OmitEmpty), Field("icon", &Resolved::Icon, json::OmitEmpty),
                        Field("items", &Resolved::Items, json::OmitEmpty));
  }
};

// The resolved menus: what the browser renders and edits.
struct View {
  std::vector<Resolved> Bar;
  std::vector<Resolved> Menu;
  std::vector<Item> Hidden;
  std::vector<Item> Catalog;
  std::vector<Bookmark> Bookmarks;
  std::optional<File> Authored;
  File Layout;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("bar", &View::Bar), Field("menu", &View::Menu), Field("hidden", &View::Hidden),
                        Field("catalog", &View::Catalog), Field("bookmarks", &View::Bookmarks),
                        Field("authored", &View::Authored), Field("layout", &View::Layout));
  }
};

// The built-in catalogue for a feature map (a feature is on unless mapped to false),
// the document types in order, and whether the caller may scan.
std::vector<Item> Catalog(const std::map<std::string, bool>* features, const std::vector<TypeRef>& types,
                          bool can_scan);
// The authored file (or none) laid over the full catalogue.
View Resolve(const File* file, const std::vector<Item>& catalog);

// The default bar and menu for a catalogue.
std::pair<std::vector<Node>, std::vector<Node>> defaultNodes(const std::vector<Item>& catalog);
// The natural group of a destination id, or "" when it has none.
std::string extraGroupFor(const std::string& id);
bool placeExtra(std::vector<Node>& nodes, const std::string& group, const std::string& id);
bool placeExtraAtPath(std::vector<Node>& nodes, const std::vector<std::string>& path, const std::string& id);

}  // namespace zar::menus
