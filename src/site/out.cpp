#include "site/out.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "site/folders.h"

namespace zar::site {
namespace {

constexpr std::string_view kStageMark = ".zar-stage-";
constexpr std::string_view kBackupMark = ".zar-backup-";
constexpr std::string_view kOutReserved = ".zevarizov";
// A stamp lists every input of a tree; far above any real one, so a runaway file is refused.
constexpr size_t kStampReadLimit = size_t{64} << 20;

// True when name is "." + out_name + mark + one or more decimal digits.
bool isLeftover(std::string_view name, std::string_view out_name, std::string_view mark) {
  if (name.size() < 1 + out_name.size() + mark.size() + 1 || name[0] != '.') return false;
  name.remove_prefix(1);
  if (!base::HasPrefix(name, out_name)) return false;
  name.remove_prefix(out_name.size());
  if (!base::HasPrefix(name, mark)) return false;
  name.remove_prefix(mark.size());
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(base::OsErr("rename", from + " " + to, errno));
  return {};
}

}  // namespace

Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string bytes = ZAR_TRY(base::RandomBytes(4));
    uint32_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string path = base::Join(parent, std::string(prefix) + std::to_string(n));
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return Fail(base::OsErr("mkdir", path, errno));
  }
  return Fail(base::OsErr("mkdir", base::Join(parent, std::string(prefix) + "*"), EEXIST));
}

std::string DefaultOut(std::string_view tree_path) {
  std::string p = files::MustSlash(tree_path);
  std::string name = base::Base(p.empty() ? std::string(".") : p);
  std::string ext = base::Ext(name);
  name.resize(name.size() - ext.size());
  if (name.empty() || name == ".") name = "_site";
  std::string dir = files::ParentDir(p);
  return dir.empty() ? name : dir + "/" + name;
}

Result<std::string> ResolveOut(std::string_view root, std::string_view tree_path, std::string_view override_out,
                               const files::SiteTree& tree) {
  std::string folder(base::TrimSpace(override_out));
  if (folder.empty()) folder = std::string(base::TrimSpace(tree.Out));
  if (folder.empty()) folder = DefaultOut(tree_path);
  folder = files::MustSlash(folder);
  if (folder.empty()) return Fail("site: out cannot be the project root");
  if (folder.find("..") != std::string::npos || !files::WithinVolume(root, files::AbsFromRel(root, folder))) {
    return Fail(files::ErrPathEscapes);
  }
  if (folder == kOutReserved || base::HasPrefix(folder, std::string(kOutReserved) + "/")) {
    return Fail(Errorf("site: out cannot be inside %s", kOutReserved));
  }
  std::string tree_rel = files::MustSlash(tree_path);
  if (folder == tree_rel || base::HasPrefix(tree_rel, folder + "/")) {
    return Fail(Errorf("site: out %s would contain %s", folder, tree_rel));
  }
  return folder;
}

std::string StampPath(std::string_view root, std::string_view out) {
  return base::Join(files::AbsFromRel(root, out), files::kCompileStamp);
}

Result<Stamp> ReadStamp(std::string_view root, std::string_view out) {
  std::string text = ZAR_TRY(base::ReadFileLimited(StampPath(root, out), kStampReadLimit));
  Stamp st;
  if (auto ok = json::Decode(text, st); !ok) return Fail(ok.error());
  return st;
}

bool UnderExport(std::string_view root, std::string_view abs) {
  auto rel = files::RelSlash(root, abs);
  if (!rel) return false;
  return files::UnderCompileOut(root, *rel);
}

Status markCompileOut(const std::string& abs) {
  return base::WriteFileAtomic(base::Join(abs, files::kCompileStamp), "{}\n", 0644);
}

Result<std::string> writeStamp(const std::string& abs, const Stamp& stamp) {
  std::string text = ZAR_TRY(json::EncodeIndentedLine(stamp));
  ZAR_CHECK(base::WriteFileAtomic(base::Join(abs, files::kCompileStamp), text, 0644));
  return text;
}

Status settleOutSwap(std::string_view root, std::string_view out) {
  std::string out_abs = files::AbsFromRel(root, out);
  std::string parent = base::Dir(out_abs);
  std::string name = base::Base(out_abs);
  auto entries = base::ReadDir(parent);
  if (!entries) {
    // No parent folder: nothing was ever staged here.
    if (entries.error().Is(base::ErrNotExist)) return {};
    return Fail(entries.error());
  }
  std::vector<std::string> stages;
  std::vector<std::string> backups;
  for (const base::DirEntry& e : *entries) {
    if (!e.IsDir()) continue;
    if (isLeftover(e.name, name, kStageMark)) stages.push_back(base::Join(parent, e.name));
    if (isLeftover(e.name, name, kBackupMark)) backups.push_back(base::Join(parent, e.name));
  }
  if (stages.empty() && backups.empty()) return {};
  auto out_info = base::Lstat(out_abs);
  if (!out_info && out_info.error().Is(base::ErrNotExist) && !backups.empty()) {
    // The crash came between moving the last export aside and moving the stage in:
    // the backup is the only copy of the last good export.
    std::optional<size_t> newest;
    int64_t newest_ns = 0;
    for (size_t i = 0; i < backups.size(); ++i) {
      auto st = base::Stat(base::Join(backups[i], files::kCompileStamp));
      if (!st) continue;
      if (!newest || st->mtime_ns > newest_ns) {
        newest = i;
        newest_ns = st->mtime_ns;
      }
    }
    if (newest) {
      ZAR_CHECK(renamePath(backups[*newest], out_abs));
      backups.erase(backups.begin() + static_cast<std::ptrdiff_t>(*newest));
    }
  } else if (!out_info && !out_info.error().Is(base::ErrNotExist)) {
    return Fail(out_info.error());
  }
  // What is left is a stage nobody publishes or a backup already replaced.
  for (const std::string& p : stages) (void)removeExportTree(root, p);
  for (const std::string& p : backups) (void)removeExportTree(root, p);
  return {};
}

Result<outStage> prepareOutStage(std::string_view root, std::string_view out) {
  ZAR_CHECK(settleOutSwap(root, out));
  std::string out_abs = files::AbsFromRel(root, out);
  auto info = base::Stat(out_abs);
  if (info) {
    if (!info->IsDir()) return Fail(Errorf("site: %s is not a directory", out));
    auto stamp = base::Stat(base::Join(out_abs, files::kCompileStamp));
    if (!stamp) {
      if (!stamp.error().Is(base::ErrNotExist)) return Fail(stamp.error());
      auto entries = ZAR_TRY(base::ReadDir(out_abs));
      if (!entries.empty()) return Fail(Errorf("site: %s exists and is not a previous compile", out));
    }
  } else if (!info.error().Is(base::ErrNotExist)) {
    return Fail(info.error());
  }
  std::string parent = base::Dir(out_abs);
  ZAR_CHECK(base::MkdirAll(parent, 0755));
  std::string stage =
      ZAR_TRY(makeUniqueDir(parent, "." + base::Base(out_abs) + std::string(kStageMark)));
  auto fill = [&]() -> Result<std::string> {
    ZAR_CHECK(base::MkdirAll(base::Join(stage, "assets"), 0755));
    ZAR_CHECK(markCompileOut(stage));
    return files::RelSlash(root, stage);
  };
  auto rel = fill();
  if (!rel) {
    (void)removeExportTree(root, stage);
    return Fail(rel.error());
  }
  outStage result;
  result.rel = std::move(*rel);
  result.cleanup = [root = std::string(root), stage] { (void)removeExportTree(root, stage); };
  return result;
}

void backupRemoval::add(std::string root, std::string abs) {
  removals_.emplace_back([root = std::move(root), abs = std::move(abs)] { (void)removeExportTree(root, abs); });
}

void backupRemoval::wait() {
  for (std::jthread& t : removals_) {
    if (t.joinable()) t.join();
  }
  removals_.clear();
}

Status publishOut(std::string_view root, std::string_view out, std::string_view stage_rel, backupRemoval* removal) {
  std::string stage_abs = files::AbsFromRel(root, stage_rel);
  ZAR_CHECK(base::Stat(stage_abs));
  std::string out_abs = files::AbsFromRel(root, out);
  std::string backup;
  auto info = base::Lstat(out_abs);
  if (info) {
    backup = ZAR_TRY(makeUniqueDir(base::Dir(out_abs), "." + base::Base(out_abs) + std::string(kBackupMark)));
    // Only the name is wanted: rename(2) puts the export there.
    ::rmdir(backup.c_str());
    ZAR_CHECK(renamePath(out_abs, backup));
  } else if (!info.error().Is(base::ErrNotExist)) {
    return Fail(info.error());
  }
  if (auto moved = renamePath(stage_abs, out_abs); !moved) {
    if (!backup.empty()) (void)renamePath(backup, out_abs);
    return moved;
  }
  if (backup.empty()) return {};
  if (removal) {
    removal->add(std::string(root), std::move(backup));
  } else {
    (void)removeExportTree(root, backup);
  }
  return {};
}

}  // namespace zar::site
