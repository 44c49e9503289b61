// The menus room: the browser chrome of the project for one caller (Menus), replacing or
// dropping the authored arrangement (SetMenus, ResetMenus) and the bookmarks
// (AddBookmark, RemoveBookmark). Every operation answers with a freshly resolved View;
// nothing is cached, so a change of configuration, types, plugins or extensions shows
// in the next answer.
//
// Thread-safe. The changing operations hold write_mu_ and the lock file menus.lock in
// .zevarizov from their load to their save, so two writers, in this process or in
// another, never lose each other's change; write_mu_ is a leaf (never held with mu_).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "menus/catalog.h"
#include "menus/file.h"

namespace zar::app {

class Core;

class ProjectMenus {
 public:
  explicit ProjectMenus(Core& core) : core_(core) {}

  // The resolved menus; can_scan decides whether "scan" is in the catalogue.
  Result<menus::View> Menus(bool can_scan);
  // Replaces menus.json with file (bookmarks included) and resolves again.
  Result<menus::View> SetMenus(bool can_scan, menus::File file);
  // Drops the authored arrangement, keeping the bookmarks.
  Result<menus::View> ResetMenus(bool can_scan);
  // Appends a bookmark; an empty id gets "b" and 12 hex digits.
  Result<menus::View> AddBookmark(bool can_scan, menus::Bookmark b);
  // Removes every bookmark with that id; the last one of a file authoring nothing else
  // removes the file.
  Result<menus::View> RemoveBookmark(std::string_view id, bool can_scan);
  // The full catalogue: built-in destinations, document types, plugin and extension views.
  std::vector<menus::Item> menuCatalog(bool can_scan);

 private:
  // Holds write_mu_ and the cross-process lock file for one load-change-save.
  class WriteLock;
  Result<WriteLock> lockForWrite();

  Core& core_;
  std::mutex write_mu_;
};

// One URL path segment, percent-encoded: letters, digits and -_.~$&+:=@ stay.
std::string escapeMenuSegment(std::string_view s);
// The destination of one admin view of a plugin.
menus::Item pluginAdminItem(std::string_view plugin_id, std::string_view view_id, std::string title);
// The destination of one view of an enabled extension.
menus::Item extensionViewItem(std::string_view extension_id, std::string_view view_id, std::string title);
// The research catalogue page of older files is the main view of its extension now.
void remapLegacyMenuIDs(menus::File& file);

}  // namespace zar::app
