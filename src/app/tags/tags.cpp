// The engine's tag operations over the tag store of the room's side store.
#include <algorithm>
#include <set>
#include <string>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/resolved.h"
#include "app/tags/project_tags.h"
#include "app/tags/tag_rows.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/query/tagmembers.h"
#include "files/scan/scanner.h"

namespace zar::app {

namespace {

std::string volOrHome(std::string_view v) { return v.empty() ? std::string("home") : std::string(v); }

Error notInProject(std::string_view canonical) { return Errorf("%w: %s", ErrPathNotInProject, canonical); }

}  // namespace

std::string ProjectTags::tagMembershipKey(const resolvedPath& rp) {
  if (rp.volume.empty() || rp.volume == "home") return rp.rel;
  return rp.canonical;
}

std::string ProjectTags::membershipVolume(std::string_view key) {
  if (!key.starts_with('@')) return "home";
  auto zp = files::ParseZarPath(key);
  return zp ? volOrHome(zp->Volume) : std::string("home");
}

std::string ProjectTags::membershipVolRel(std::string_view key) {
  if (!key.starts_with('@')) return std::string(key);
  auto zp = files::ParseZarPath(key);
  return zp ? zp->Rel : std::string(key);
}

std::vector<std::string> ProjectTags::tagMembershipAncestors(std::string_view key) {
  if (!key.starts_with('@')) return tags::Ancestors(key);
  const std::string vol = membershipVolume(key);
  const std::string rel = membershipVolRel(key);
  // A volume root is itself, then the project root. Below it the root's own key is no
  // candidate: a tag on "@media" stays on the root.
  if (rel.empty()) return {std::string(key), ""};
  std::vector<std::string> out;
  for (const auto& a : tags::Ancestors(rel)) out.push_back(a.empty() ? std::string() : files::FormatZarPath(vol, a));
  return out;
}

void ProjectTags::publish(std::string_view reason) { core_.events().publishTags(TagEvent{std::string(reason)}); }

Result<TagIndex> ProjectTags::TagsIndex(const base::Context& /*ctx*/) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(rows_.ensureStoreLocked());
  TagIndex out;
  out.Tags = ZAR_TRY(st->All());
  out.Direct = ZAR_TRY(st->AllMemberships());
  return out;
}

Result<std::vector<tags::Tag>> ProjectTags::Tags(const base::Context& /*ctx*/) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(rows_.ensureStoreLocked());
  return st->All();
}

Result<tags::Tag> ProjectTags::CreateTag(const base::Context& /*ctx*/, std::string_view name, std::string_view color) {
  Result<tags::Tag> t = [&]() -> Result<tags::Tag> {
    auto lk = core_.lock();
    auto st = ZAR_TRY(rows_.ensureStoreLocked());
    return st->Create(name, color);
  }();
  if (t) publish("create");
  return t;
}

Result<tags::Tag> ProjectTags::SetTagColor(const base::Context& /*ctx*/, std::string_view id,
                                           std::string_view color) {
  Result<tags::Tag> t = [&]() -> Result<tags::Tag> {
    auto lk = core_.lock();
    auto st = ZAR_TRY(rows_.ensureStoreLocked());
    return st->SetColor(id, color);
  }();
  if (t) publish("color");
  return t;
}

Status ProjectTags::DeleteTag(const base::Context& /*ctx*/, std::string_view id) {
  Status done = [&]() -> Status {
    auto lk = core_.lock();
    auto st = ZAR_TRY(rows_.ensureStoreLocked());
    return st->Delete(id);
  }();
  if (done) publish("delete");
  return done;
}

Result<tags::Tag> ProjectTags::resolveOrCreateTag(tags::Store& st, std::string_view tag) {
  const std::string arg(base::TrimUnicodeSpace(tag));
  if (arg.empty()) return Fail(tags::ErrInvalidName);
  if (auto byID = st.Get(arg)) return byID;
  return st.Create(arg, "");
}

Status ProjectTags::ensurePathKnownIO(const resolvedPath& rp) {
  if (rp.rel.empty()) return {};
  if (files::SkipWatch(rp.rel, core_.cfgLocked().Scan)) return Fail(notInProject(rp.canonical));
  auto records = ZAR_TRY(index_.ensureCacheLocked());
  ZAR_CHECK(core_.ensureDirs());
  const std::string key = tagMembershipKey(rp);
  if (core_.knownDir(key)) return {};
  const std::string vol = membershipVolume(key);
  const std::string rel = membershipVolRel(key);
  for (const auto& r : records) {
    if (volOrHome(r.Volume) == vol && files::VolumeRelPath(r) == rel) return {};
  }
  auto info = base::Lstat(rp.abs);
  if (info && (info->IsDir() || info->IsRegular() || info->IsSymlink())) return {};
  return Fail(notInProject(rp.canonical));
}

Result<tags::Tag> ProjectTags::TagPath(const base::Context& /*ctx*/, std::string_view path, std::string_view tag) {
  auto rp = ZAR_TRY(core_.resolveIO(path));
  const std::string key = tagMembershipKey(rp);
  Result<tags::Tag> t = [&]() -> Result<tags::Tag> {
    auto lk = core_.lock();
    auto st = ZAR_TRY(rows_.ensureStoreLocked());
    ZAR_CHECK(ensurePathKnownIO(rp));
    auto found = ZAR_TRY(resolveOrCreateTag(*st, tag));
    ZAR_CHECK(st->AddMembership(key, found.ID));
    return found;
  }();
  if (t) publish("tag");
  return t;
}

Status ProjectTags::UntagPath(const base::Context& /*ctx*/, std::string_view path, std::string_view tag_id) {
  auto rp = ZAR_TRY(core_.resolveIO(path));
  const std::string key = tagMembershipKey(rp);
  Status done = [&]() -> Status {
    auto lk = core_.lock();
    auto st = ZAR_TRY(rows_.ensureStoreLocked());
    return st->RemoveMembership(key, tag_id);
  }();
  if (done) publish("untag");
  return done;
}

Result<std::vector<tags::PathTag>> ProjectTags::tagsForLocked(std::string_view path, tagCache& cache) {
  auto st = ZAR_TRY(rows_.ensureStoreLocked());
  const std::string key = Core::userDataStoragePath(path);
  std::vector<tags::PathTag> out;
  std::map<std::string, size_t> seen;  // tag id -> place in out
  for (const auto& cand : tagMembershipAncestors(key)) {
    auto it = cache.find(cand);
    if (it == cache.end()) it = cache.emplace(cand, ZAR_TRY(st->TagsOn(cand))).first;
    for (const auto& t : it->second) {
      const bool direct = cand == key;
      if (auto s = seen.find(t.ID); s != seen.end()) {
        if (direct) {
          out[s->second].Direct = true;
          out[s->second].Source = key;
        }
        continue;
      }
      seen.emplace(t.ID, out.size());
      out.push_back(tags::PathTag{t.ID, t.Name, t.Color, t.CreatedAt, t.Files, direct, cand});
    }
  }
  return out;
}

Result<std::vector<tags::PathTag>> ProjectTags::TagsFor(const base::Context& /*ctx*/, std::string_view path) {
  auto lk = core_.lock();
  tagCache cache;
  return tagsForLocked(files::MustSlash(path), cache);
}

Result<std::map<std::string, std::vector<tags::PathTag>>> ProjectTags::TagsForPaths(
    const base::Context& /*ctx*/, const std::vector<std::string>& paths) {
  if (paths.size() > kMaxTagPaths) {
    return Fail(Errorf("%w: %d paths, limit %d", ErrTooManyPaths, static_cast<int64_t>(paths.size()),
                       static_cast<int64_t>(kMaxTagPaths)));
  }
  auto lk = core_.lock();
  tagCache cache;
  std::map<std::string, std::vector<tags::PathTag>> out;
  for (const auto& p : paths) {
    std::string norm = files::MustSlash(p);
    if (out.contains(norm)) continue;
    auto tagsOf = ZAR_TRY(tagsForLocked(norm, cache));
    out.emplace(std::move(norm), std::move(tagsOf));
  }
  return out;
}

}  // namespace zar::app

namespace zar::app {

namespace {

// The last segment of a relative path, trailing slashes ignored.
std::string taggedName(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t i = rel.rfind('/');
  return std::string(i == std::string_view::npos ? rel : rel.substr(i + 1));
}

bool lowerNameLess(const std::string& a, const std::string& b) {
  return base::ToLowerString(a) < base::ToLowerString(b);
}

}  // namespace

Result<app::TagCollection> ProjectTags::TagCollection(const base::Context& ctx, std::string_view id,
                                                      const std::vector<std::string>& excluded) {
  auto ready = ZAR_TRY(index_.indexForFolderRead());
  if (!ready.store || !ready.ready) {
    ZAR_CHECK(index_.ensureIndexReadable(ctx));
    ready = ZAR_TRY(index_.indexForFolderRead());
    if (!ready.store || !ready.ready) return Fail(Error("index not ready"));
  }
  const files::Store& idx = *ready.store;

  tags::Tag tag;
  std::vector<std::string> members;
  std::set<std::string> dirs;
  std::string project_name;
  std::map<std::string, std::string> volume_names;
  {
    auto lk = core_.lock();
    auto st = ZAR_TRY(rows_.ensureStoreLocked());
    tag = ZAR_TRY(st->Get(id));
    members = ZAR_TRY(st->Memberships(tag.ID));
    ZAR_CHECK(core_.ensureDirs());
    dirs = core_.dirsLocked();
    project_name = core_.cfgLocked().Project.Name;
    for (const auto& v : core_.cfgLocked().Volumes) volume_names.emplace(v.ID, v.Name);
  }

  auto knownIn = [&](const std::string& key, const std::string& vol, const std::string& rel) {
    return dirs.contains(key) || dirs.contains(Core::knownDirKey(vol, rel));
  };
  auto looksLikeDir = [&](const std::string& key, const std::string& vol, const std::string& rel) {
    if (auto has = files::TagMembershipHasChildren(idx, vol, rel); has && *has) return true;
    std::string abs;
    if (vol == "home") {
      abs = base::Join(core_.Root, rel);
    } else {
      auto rp = core_.resolveNameIO(key.starts_with('@') ? key : files::FormatZarPath(vol, rel));
      if (!rp) return false;
      abs = rp->abs;
    }
    auto info = base::Lstat(abs);
    return info && info->IsDir();
  };

  std::map<std::string, files::DirNode> nodes;
  std::map<std::string, files::Record> file_set;
  for (const auto& member : members) {
    const std::string key = Core::userDataStoragePath(member);
    const std::string vol = membershipVolume(key);
    const std::string rel = membershipVolRel(key);
    const bool folder = key.empty() || knownIn(key, vol, rel) || looksLikeDir(key, vol, rel);
    if (folder) {
      if (!nodes.contains(key)) {
        files::DirNode node;
        node.Path = vol == "home" ? files::ZarHomePath(rel) : files::FormatZarPath(vol, rel);
        if (rel.empty()) {
          if (vol == "home") {
            node.Path = "@home";
            node.Name = project_name.empty() ? std::string("project") : project_name;
          } else if (auto it = volume_names.find(vol); it != volume_names.end()) {
            node.Name = it->second.empty() ? vol : it->second;
          } else {
            node.Name = ".";
          }
        } else {
          node.Name = taggedName(rel);
        }
        auto stats = ZAR_TRY(files::TagMembershipDirStats(idx, vol, rel));
        node.Files = stats.Files;
        node.Bytes = stats.Bytes;
        nodes.emplace(key, std::move(node));
      }
      for (auto& r : ZAR_TRY(files::TagMembershipFiles(idx, vol, rel))) {
        std::string path = r.Path;
        file_set.insert_or_assign(std::move(path), std::move(r));
      }
      continue;
    }
    auto row = ZAR_TRY(idx.GetVolume(vol, rel));
    if (!row) continue;
    files::Record rec = files::HydrateRecordPath(*row);
    std::string path = rec.Path;
    file_set.insert_or_assign(std::move(path), std::move(rec));
  }

  app::TagCollection out;
  out.Tag = tag;
  for (auto& [key, node] : nodes) {
    if (!files::PathVolumeExcluded(node.Path, excluded)) out.Dirs.push_back(std::move(node));
  }
  for (auto& [path, rec] : file_set) {
    if (!files::PathVolumeExcluded(path, excluded)) out.Files.push_back(std::move(rec));
  }
  std::stable_sort(out.Dirs.begin(), out.Dirs.end(),
                   [](const files::DirNode& a, const files::DirNode& b) { return lowerNameLess(a.Name, b.Name); });
  std::stable_sort(out.Files.begin(), out.Files.end(),
                   [](const files::Record& a, const files::Record& b) { return lowerNameLess(a.Name, b.Name); });
  out.Tag.Files = static_cast<int64_t>(out.Files.size());
  return out;
}

}  // namespace zar::app
