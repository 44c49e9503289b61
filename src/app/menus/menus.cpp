#include "app/menus/project_menus.h"

#include "app/core/plugin_seams.h"

#include <map>
#include <optional>

#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/extensions/project_extensions.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "doctypes/registry.h"

namespace zar::app {

namespace {

constexpr std::string_view kLegacyResearch = "research-catalogs";
constexpr std::string_view kResearchMain = "extension:research-catalogs:view:main";

void remapNodes(std::vector<menus::Node>& nodes) {
  for (menus::Node& n : nodes) {
    if (n.ID == kLegacyResearch) n.ID = kResearchMain;
    remapNodes(n.Items);
  }
}


}  // namespace

std::string escapeMenuSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

menus::Item pluginAdminItem(std::string_view plugin_id, std::string_view view_id, std::string title) {
  return menus::Item{"plugin:" + std::string(plugin_id) + ":admin:" + std::string(view_id), std::move(title),
                     "/plugin-admin/" + escapeMenuSegment(plugin_id) + "/" + escapeMenuSegment(view_id), "menu", {}};
}

menus::Item extensionViewItem(std::string_view extension_id, std::string_view view_id, std::string title) {
  std::string href = "/extensions/" + escapeMenuSegment(extension_id);
  if (view_id != "main") href += "/" + escapeMenuSegment(view_id);
  return menus::Item{"extension:" + std::string(extension_id) + ":view:" + std::string(view_id), std::move(title),
                     std::move(href), "menu", {}};
}

void remapLegacyMenuIDs(menus::File& file) {
  remapNodes(file.Bar);
  remapNodes(file.Menu);
  for (std::string& h : file.Hidden) {
    if (h == kLegacyResearch) h = kResearchMain;
  }
}

std::vector<menus::Item> ProjectMenus::extensionMenuItems(bool local) {
  std::vector<menus::Item> out;
  // The menus still resolve when the extensions cannot be listed: they only lose the
  // extensions' views.
  auto records = extensions_.extensionRecords(local);
  if (!records) return out;
  for (const extensions::Record& r : *records) {
    if (!r.Enabled || !r.Error.empty()) continue;
    for (const extensions::View& v : r.Views) out.push_back(extensionViewItem(r.ID, v.ID, v.Title));
  }
  return out;
}

std::vector<menus::Item> ProjectMenus::menuCatalog(MenuCaller caller) {
  std::vector<menus::TypeRef> types;
  if (auto reg = core_.typeReg()) {
    for (const doctypes::Type* t : reg->All()) types.push_back({t->ID, t->Label, t->Tab, t->Enabled});
  }
  std::map<std::string, bool> features;
  {
    auto lk = core_.lock();
    features = {{"tags", core_.cfgLocked().Features.Tags},
                {"canvases", core_.cfgLocked().Features.Canvases},
                {"plugins", core_.cfgLocked().Features.Plugins}};
  }
  std::vector<menus::Item> cat = menus::Catalog(&features, types, caller.can_scan);
  if (features["plugins"]) {
    for (menus::Item& it : core_.plugins().menuItems()) cat.push_back(std::move(it));
  }
  for (menus::Item& it : extensionMenuItems(caller.local)) cat.push_back(std::move(it));
  return cat;
}

Result<menus::View> ProjectMenus::Menus(MenuCaller caller) {
  std::optional<menus::File> file = ZAR_TRY(menus::Load(core_.Root));
  if (file) remapLegacyMenuIDs(*file);
  return menus::Resolve(file ? &*file : nullptr, menuCatalog(caller));
}

Result<WriterLock> ProjectMenus::lockForWrite() {
  std::unique_lock mu(write_mu_);
  const std::string dir = base::Join(core_.Root, ".zevarizov");
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  base::FileLock file = ZAR_TRY(base::FileLock::Acquire(base::Join(dir, "menus.lock")));
  return WriterLock(std::move(mu), std::move(file));
}

Result<menus::View> ProjectMenus::SetMenus(MenuCaller caller, menus::File file) {
  {
    WriterLock held = ZAR_TRY(lockForWrite());
    ZAR_CHECK(menus::Save(core_.Root, &file));
  }
  return Menus(caller);
}

Result<menus::View> ProjectMenus::ResetMenus(MenuCaller caller) {
  {
    WriterLock held = ZAR_TRY(lockForWrite());
    std::optional<menus::File> file = ZAR_TRY(menus::Load(core_.Root));
    if (file && !file->Bookmarks.empty()) {
      menus::File kept{1, {}, {}, {}, std::move(file->Bookmarks)};
      ZAR_CHECK(menus::Save(core_.Root, &kept));
    } else {
      ZAR_CHECK(menus::Remove(core_.Root));
    }
  }
  return Menus(caller);
}

Result<menus::View> ProjectMenus::AddBookmark(MenuCaller caller, menus::Bookmark b) {
  ZAR_CHECK(menus::normalizeBookmark(b, true));
  {
    WriterLock held = ZAR_TRY(lockForWrite());
    std::optional<menus::File> loaded = ZAR_TRY(menus::Load(core_.Root));
    menus::File file = loaded ? std::move(*loaded) : menus::File{1, {}, {}, {}, {}};
    for (const menus::Bookmark& have : file.Bookmarks) {
      if (have.ID == b.ID) return Fail(menus::ErrInvalidNode);
    }
    file.Bookmarks.push_back(std::move(b));
    ZAR_CHECK(menus::Save(core_.Root, &file));
  }
  return Menus(caller);
}

Result<menus::View> ProjectMenus::RemoveBookmark(std::string_view id, MenuCaller caller) {
  {
    WriterLock held = ZAR_TRY(lockForWrite());
    std::optional<menus::File> file = ZAR_TRY(menus::Load(core_.Root));
    if (!file) return Fail(menus::ErrBookmarkNotFound);
    const size_t before = file->Bookmarks.size();
    std::erase_if(file->Bookmarks, [id](const menus::Bookmark& b) { return b.ID == id; });
    if (file->Bookmarks.size() == before) return Fail(menus::ErrBookmarkNotFound);
    if (!file->Bar.empty() || !file->Menu.empty() || !file->Hidden.empty() || !file->Bookmarks.empty()) {
      ZAR_CHECK(menus::Save(core_.Root, &*file));
    } else {
      ZAR_CHECK(menus::Remove(core_.Root));
    }
  }
  return Menus(caller);
}

}  // namespace zar::app
