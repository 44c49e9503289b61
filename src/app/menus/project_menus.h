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

#include "app/core/writer_lock.h"
#include "base/error.h"
#include "menus/catalog.h"
#include "menus/file.h"

namespace zar::app {

class Core;
class ProjectExtensions;

// Who asks: can_scan decides whether "scan" is in the catalogue; a caller that is not
// local (on this machine) is shown no view of a development link.
struct MenuCaller {
  bool can_scan = false;
  bool local = false;
};

class ProjectMenus {
 public:
  ProjectMenus(Core& core, ProjectExtensions& extensions) : core_(core), extensions_(extensions) {}

  // The resolved menus.
  Result<menus::View> Menus(MenuCaller caller);
  // Replaces menus.json with file (bookmarks included) and resolves again.
  Result<menus::View> SetMenus(MenuCaller caller, menus::File file);
  // Drops the authored arrangement, keeping the bookmarks.
  Result<menus::View> ResetMenus(MenuCaller caller);
  // Appends a bookmark; an empty id gets "b" and 12 hex digits.
  Result<menus::View> AddBookmark(MenuCaller caller, menus::Bookmark b);
  // Removes every bookmark with that id; the last one of a file authoring nothing else
  // removes the file.
  Result<menus::View> RemoveBookmark(std::string_view id, MenuCaller caller);
  // The full catalogue: built-in destinations, document types, plugin and extension views.
  std::vector<menus::Item> menuCatalog(MenuCaller caller);

 private:
  // Holds write_mu_ and the cross-process lock file for one load-change-save.
  Result<WriterLock> lockForWrite();

  // One entry per view of every enabled extension without an error.
  std::vector<menus::Item> extensionMenuItems(bool local);

  Core& core_;
  ProjectExtensions& extensions_;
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
