// menus.json: the project's authored arrangement of the browser chrome (top bar, menu,
// hidden destinations) and its bookmarks, in the .zevarizov folder of the project root.
// Load reads without validating (a hand-edited file still resolves); Save validates,
// normalises the bookmarks and replaces the file whole through a temporary file and a
// rename, so a reader never sees half a file.
//
// Plain functions over values: no shared state, safe from any thread. Load-change-Save
// sequences are serialised by the caller (the engine's menus room).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::menus {

inline const Sentinel ErrUnsupportedVersion{"menus: unsupported version"};
inline const Sentinel ErrInvalidNode{"menus: invalid node"};
inline const Sentinel ErrBookmarkHref{"menus: bookmark href must be a path"};
inline const Sentinel ErrBookmarkNotFound{"menus: bookmark not found"};

// One entry of the bar, the menu or a group. A non-empty Group makes it a group; the ID
// "bookmarks" is the bookmarks holder; any other ID is an item.
struct Node {
  std::string ID;
  std::string Group;
  std::string Label;
  std::string Icon;
  std::vector<Node> Items;

  // "group", "bookmarks", "item" or "" (no valid file holds the empty kind).
  std::string_view Kind() const;
  bool operator==(const Node&) const = default;
};

// Children of a group may be written as bare id strings; nodes are always written as objects.
void JsonEncode(json::Writer& w, const Node& n);
Status JsonDecode(json::Parser& p, Node& n);

struct Bookmark {
  std::string ID;
  std::string Title;
  std::string Href;
  std::map<std::string, bool> Panes;
  json::Raw Extras;

  bool operator==(const Bookmark&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Bookmark::ID), Field("title", &Bookmark::Title), Field("href", &Bookmark::Href),
                        Field("panes", &Bookmark::Panes, json::OmitEmpty),
                        Field("extras", &Bookmark::Extras, json::OmitEmpty));
  }
};

struct File {
  int64_t V = 0;
  std::vector<Node> Bar;
  std::vector<Node> Menu;
  std::vector<std::string> Hidden;
  std::vector<Bookmark> Bookmarks;

  bool operator==(const File&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("v", &File::V), Field("bar", &File::Bar, json::OmitEmpty),
                        Field("menu", &File::Menu, json::OmitEmpty), Field("hidden", &File::Hidden, json::OmitEmpty),
                        Field("bookmarks", &File::Bookmarks, json::OmitEmpty));
  }
};

// <root>/.zevarizov/menus.json.
std::string FilePath(const std::string& root);

// The stored file, or nullopt when there is none. Not validated.
Result<std::optional<File>> Load(const std::string& root);
// Validates file (normalising its bookmarks in place), stamps version 1 and replaces
// menus.json with it. A failure leaves the file on disk as it was.
Status Save(const std::string& root, File* file);
// Deletes menus.json; a missing file is success.
Status Remove(const std::string& root);
// Checks every limit, stopping at the first broken one; normalises the bookmarks in place.
Status Validate(File* file);

// Trims and checks one bookmark in place; with allow_new_id a missing id is generated.
Status normalizeBookmark(Bookmark& b, bool allow_new_id);
// prefix followed by 12 lower-case hex digits from the system's random source.
Result<std::string> newID(std::string_view prefix);
bool validID(std::string_view s);
bool validIcon(std::string_view s);
bool validHref(std::string_view s);

}  // namespace zar::menus
