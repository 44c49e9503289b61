// The tag and folder cover stores the core holds for the rooms and the writers that
// forget the user data of deleted paths.
#include <memory>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "files/index/paths.h"
#include "folders/store.h"
#include "tags/store.h"

namespace zar::app {

Result<std::shared_ptr<tags::Store>> Core::ensureTagStore() {
  if (tags_) return tags_;
  auto st = tags::Store::Open(tags::StorePath(Root));
  if (!st) return Fail(st.error());
  tags_ = std::move(*st);
  return tags_;
}

Result<std::shared_ptr<folders::Store>> Core::ensureFolderStore() {
  if (folders_) return folders_;
  auto st = folders::Store::Open(folders::StorePath(Root));
  if (!st) return Fail(st.error());
  folders_ = std::move(*st);
  return folders_;
}

Status Core::closeTagStoreLocked() {
  if (!tags_) return {};
  std::shared_ptr<tags::Store> st = std::move(tags_);
  tags_.reset();
  return st->Close();
}

Status Core::closeFolderStoreLocked() {
  if (!folders_) return {};
  std::shared_ptr<folders::Store> st = std::move(folders_);
  folders_.reset();
  return st->Close();
}

std::string Core::userDataStoragePath(std::string_view path) {
  std::string p = files::MustSlash(path);
  if (p.empty() || p.front() != '@') return p;
  auto zp = files::ParseZarPath(p);
  if (!zp) return p;
  if (zp->Volume.empty() || zp->Volume == "home") return zp->Rel;
  return files::FormatZarPath(zp->Volume, zp->Rel);
}

void Core::dropTagMembershipsLocked(std::string_view path, bool prefix) {
  auto st = ensureTagStore();
  if (!st || !*st) return;
  const std::string key = userDataStoragePath(path);
  if (prefix) {
    (void)(*st)->DeleteMembershipPrefix(key);
  } else {
    (void)(*st)->DeleteMemberships(key);
  }
}

std::vector<std::string> Core::coverKeys(std::string_view path) {
  std::vector<std::string> keys{userDataStoragePath(path)};
  std::string volume_form = files::ZarHomePath(files::MustSlash(path));
  if (volume_form != keys.front()) keys.push_back(std::move(volume_form));
  return keys;
}

void Core::dropCoversLocked(std::string_view path, bool prefix) {
  auto st = ensureFolderStore();
  if (!st || !*st) return;
  for (const std::string& key : coverKeys(path)) {
    if (prefix) {
      (void)(*st)->RemovePrefix(key);
    } else {
      (void)(*st)->RemoveImage(key);
    }
  }
}

}  // namespace zar::app
