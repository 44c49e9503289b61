#include "extensions/bundled.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "platform/proc.h"

namespace zar::extensions {

namespace {

constexpr std::string_view kIndexName = "set.json";
constexpr std::string_view kReleaseMarker = "START-HERE.txt";
constexpr std::string_view kSetFolder = "extensions";
constexpr std::string_view kProjectHidden = "a project Extension with this ID is ignored; the bundled Extension is used";

Error differs(std::string_view id) { return Errorf("included Extension %q differs from the release index", id); }

// A valid slash-separated relative path: no empty, "." or ".." element, nothing hidden
// at its start.
bool plainAssetPath(std::string_view path) {
  if (path.empty() || path.front() == '.') return false;
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Streams the file at path into sha, refusing more than limit bytes.
Status feedFile(const std::string& path, int64_t limit, base::Sha256& sha) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  char buf[64 * 1024];
  int64_t total = 0;
  Status st;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(base::OsErr("read", path, errno));
      break;
    }
    if (n == 0) break;
    total += n;
    if (total > limit) {
      st = Fail(base::ErrTooLarge);
      break;
    }
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return st;
}

// The row of the extension folder id, valid or broken.
Record bundledRow(const std::string& tree, const std::string& id) {
  Record broken;
  broken.ID = id;
  broken.Source = "bundled";
  broken.Enabled = false;
  auto fail = [&](std::string message) {
    broken.Error = std::move(message);
    return broken;
  };
  const std::string manifest_rel = id + "/manifest.json";
  if (auto st = bundledSafePath(tree, manifest_rel); !st) {
    return fail("bundled manifest path is invalid: " + st.error().Message());
  }
  auto text = base::ReadFileLimited(base::Join(tree, manifest_rel), kMaxManifestBytes);
  if (!text) {
    if (text.error().Is(base::ErrTooLarge)) return fail("bundled manifest exceeds size limit");
    return fail("bundled manifest is missing or unreadable");
  }
  Manifest m;
  if (!json::Decode(*text, m)) return fail("bundled manifest is invalid JSON");
  if (auto st = validateManifest(m); !st) return fail("bundled manifest is invalid: " + st.error().Message());
  if (m.ID != id) return fail("bundled manifest ID does not match its directory");
  std::vector<std::string> assets{m.Main};
  assets.insert(assets.end(), m.Styles.begin(), m.Styles.end());
  for (const Viewer& v : m.Viewers) assets.push_back(v.Entry);
  for (const std::string& asset : assets) {
    const std::string rel = id + "/" + base::ToSlash(asset);
    bool regular = false;
    if (bundledSafePath(tree, rel)) {
      auto info = base::Lstat(base::Join(tree, rel));
      regular = info && info->IsRegular();
    }
    if (!regular) return fail("bundled asset is missing: " + asset);
  }
  auto digest = bundledDigest(tree, id);
  if (!digest) return fail("bundled assets are invalid: " + digest.error().Message());
  Record row;
  static_cast<Manifest&>(row) = std::move(m);
  row.Source = "bundled";
  row.ArchiveDigest = "sha256:" + *digest;
  row.Enabled = true;
  return row;
}

std::mutex& loaderMu() {
  static std::mutex mu;
  return mu;
}

std::function<std::shared_ptr<const BundledCatalog>()>& loader() {
  static std::function<std::shared_ptr<const BundledCatalog>()> fn;
  return fn;
}

}  // namespace

Status bundledSafePath(const std::string& tree, std::string_view path) {
  std::string parent = tree;
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    const std::string element(rest.substr(0, slash));
    const std::string full = base::Join(parent, element);
    if (element.empty()) return Fail(base::OsErr("stat", full, ENOENT));
    auto entries = base::ReadDir(parent);
    if (!entries) return Fail(entries.error());
    // Matched by the listing, not by a lookup: a file system that ignores case would
    // find "Main.js" for "main.js".
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const base::DirEntry& e) { return e.name == element; });
    if (it == entries->end()) return Fail(base::OsErr("stat", full, ENOENT));
    if (it->IsSymlink()) return Fail(Errorf("symbolic link in %q", path));
    if (slash == std::string_view::npos) return {};
    parent = full;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::string> bundledDigest(const std::string& tree, std::string_view id) {
  const std::string top = base::Join(tree, id);
  std::vector<std::string> paths;
  std::optional<Error> failure;
  base::Walk(top, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err != nullptr) {
      failure = *err;
      return base::WalkAction::Stop;
    }
    if (entry.IsSymlink()) {
      failure = Errorf("bundled extension %q contains a symbolic link", id);
      return base::WalkAction::Stop;
    }
    if (entry.IsDir()) return base::WalkAction::Continue;
    auto rel = base::Rel(tree, path);
    paths.push_back(rel ? *rel : path);
    return base::WalkAction::Continue;
  });
  if (failure) return Fail(*failure);
  if (paths.size() > kMaxBundledFiles) return Fail(Errorf("bundled extension %q exceeds file count limit", id));
  std::sort(paths.begin(), paths.end());
  base::Sha256 sha;
  int64_t total = 0;
  for (const std::string& rel : paths) {
    const std::string full = base::Join(tree, rel);
    auto info = base::Lstat(full);
    if (!info || !info->IsRegular() || info->size > kMaxBundledFileBytes) {
      return Fail(Errorf("bundled extension %q has invalid asset %q", id, rel));
    }
    total += info->size;
    if (total > kMaxBundledExtensionBytes) return Fail(Errorf("bundled extension %q exceeds total size limit", id));
    sha.Update(rel);
    sha.Update(std::string_view("\0", 1));
    if (auto st = feedFile(full, kMaxBundledFileBytes, sha); !st) {
      // A file that grew past the limit since it was looked at is as invalid as one that was too large.
      if (st.error().Is(base::ErrTooLarge)) return Fail(Errorf("bundled extension %q has invalid asset %q", id, rel));
      return Fail(st.error());
    }
  }
  return sha.FinalHex();
}

Result<BundledCatalog> NewBundledCatalog(const std::string& folder) {
  if (folder.empty()) return Fail("bundled extensions: nil file system");
  auto entries = ZAR_TRY(base::ReadDir(folder));
  BundledCatalog catalog;
  catalog.files_ = folder;
  for (const base::DirEntry& e : entries) {
    if (!e.IsDir() || !validateID(e.name)) continue;
    catalog.rows_.emplace(e.name, bundledRow(folder, e.name));
  }
  return catalog;
}

Result<BundledCatalog> LoadIncludedCatalog(const std::string& folder) {
  auto text = ZAR_TRY(base::ReadFileLimited(base::Join(folder, kIndexName), kMaxManifestBytes));
  IncludedSet index;
  if (auto st = json::Decode(text, index); !st) return Fail(Errorf("included Extension index: %w", st.error()));
  if (index.Schema != kIncludedSetSchema || index.Extensions.empty() ||
      index.Extensions.size() > kMaxIncludedExtensions) {
    return Fail("included Extension index is invalid");
  }
  auto catalog = ZAR_TRY(NewBundledCatalog(folder));
  auto entries = ZAR_TRY(base::ReadDir(folder));
  if (entries.size() != index.Extensions.size() + 1) {
    return Fail("included Extension files differ from the release index");
  }
  std::set<std::string, std::less<>> listed;
  for (const IncludedEntry& entry : index.Extensions) {
    if (auto st = validateID(entry.ID); !st) return Fail(Errorf("included Extension ID: %w", st.error()));
    if (!listed.insert(entry.ID).second) return Fail(Errorf("duplicate included Extension %q", entry.ID));
    if (!entry.RequiredEditingService.empty() && !validateID(entry.RequiredEditingService)) {
      return Fail(Errorf("included Extension %q has an invalid editing service", entry.ID));
    }
    auto row = catalog.rows_.find(entry.ID);
    if (row == catalog.rows_.end() || !row->second.Error.empty() || row->second.Version != entry.Version ||
        row->second.ArchiveDigest != entry.ContentDigest) {
      return Fail(differs(entry.ID));
    }
    catalog.required_services_[entry.ID] = entry.RequiredEditingService;
  }
  for (const base::DirEntry& e : entries) {
    if (e.name == kIndexName) {
      if (e.type != base::FileType::Regular) return Fail("included Extension index is not a regular file");
      continue;
    }
    if (!e.IsDir() || !listed.contains(e.name)) return Fail(Errorf("unexpected included Extension entry %q", e.name));
  }
  return catalog;
}

bool BundledCatalog::Has(std::string_view id) const { return rows_.find(id) != rows_.end(); }

std::string BundledCatalog::RequiredEditingService(std::string_view id) const {
  auto it = required_services_.find(id);
  return it == required_services_.end() ? std::string() : it->second;
}

std::vector<Record> BundledCatalog::Merge(const std::vector<Record>& project, const RegistryFile& registry) const {
  if (rows_.empty()) return project;
  std::vector<Record> out;
  std::map<std::string, const Record*, std::less<>> hidden;
  for (const Record& r : project) {
    if (Has(r.ID)) {
      hidden.emplace(r.ID, &r);
    } else {
      out.push_back(r);
    }
  }
  for (const auto& [id, row] : rows_) {
    Record merged = row;
    if (auto it = hidden.find(id); it != hidden.end()) {
      merged.Warning = std::string(kProjectHidden);
      merged.Package = it->second->Package;
    }
    for (const RegistryExtension& e : registry.Extensions) {
      if (e.ID != id) continue;
      merged.Enabled = e.Enabled;
      break;
    }
    out.push_back(std::move(merged));
  }
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.ID < b.ID; });
  return out;
}

Result<BundledAsset> BundledCatalog::Asset(std::string_view id, std::string_view path) const {
  if (!Has(id) || !plainAssetPath(path)) return Fail("invalid bundled extension asset path");
  const std::string rel = std::string(id) + "/" + std::string(path);
  ZAR_CHECK(bundledSafePath(files_, rel));
  const std::string full = base::Join(files_, rel);
  auto info = ZAR_TRY(base::Lstat(full));
  if (!info.IsRegular() || info.size > kMaxBundledFileBytes) return Fail("invalid bundled extension asset");
  auto content = base::ReadFileLimited(full, static_cast<size_t>(kMaxBundledFileBytes));
  if (!content) {
    if (content.error().Is(base::ErrTooLarge)) return Fail("invalid bundled extension asset");
    return Fail(content.error());
  }
  // The size and time of the bytes read, should the file have changed since the look above.
  info.size = static_cast<int64_t>(content->size());
  return BundledAsset{std::move(*content), info};
}

Result<std::string> includedExtensionsDirectoryFor(const std::string& exe) {
  const std::string dir = base::Dir(exe);
  const std::string folder = base::Join(dir, kSetFolder);
  auto info = base::Lstat(folder);
  if (!info) {
    if (!info.error().Is(base::ErrNotExist)) return Fail(info.error());
    auto marker = base::Lstat(base::Join(dir, kReleaseMarker));
    if (marker && marker->IsRegular()) return Fail("included extensions folder is missing beside the executable");
    return std::string();
  }
  if (!info->IsDir()) return Fail(Errorf("%s is not a directory", folder));
  return folder;
}

std::vector<std::string> includedExtensionsPlacesFor(const std::string& exe) {
  const std::string dir = base::Dir(exe);
  return {base::Join(dir, kSetFolder), base::Join(dir, kReleaseMarker)};
}

Result<std::string> includedExtensionsDirectory() {
  auto exe = ZAR_TRY(platform::SelfExecutable());
  auto real = ZAR_TRY(base::EvalSymlinks(exe));
  return includedExtensionsDirectoryFor(real);
}

std::shared_ptr<const BundledCatalog> StartupCatalog(const std::function<void(const Error&)>& warn) {
  auto reported = [&warn](const Error& e) {
    if (warn) warn(e);
    auto empty = std::make_shared<BundledCatalog>();
    empty->reported_ = true;
    return std::shared_ptr<const BundledCatalog>(std::move(empty));
  };
  auto folder = includedExtensionsDirectory();
  if (!folder) return reported(folder.error());
  if (folder->empty()) return std::make_shared<const BundledCatalog>();
  auto catalog = LoadIncludedCatalog(*folder);
  if (!catalog) return reported(catalog.error());
  return std::make_shared<const BundledCatalog>(std::move(*catalog));
}

void SetIncludedCatalogLoader(std::function<std::shared_ptr<const BundledCatalog>()> fn) {
  std::lock_guard lock(loaderMu());
  loader() = std::move(fn);
}

std::shared_ptr<const BundledCatalog> IncludedCatalog() {
  static std::once_flag once;
  static std::shared_ptr<const BundledCatalog> catalog;
  std::call_once(once, [] {
    std::function<std::shared_ptr<const BundledCatalog>()> fn;
    {
      std::lock_guard lock(loaderMu());
      fn = loader();
    }
    if (fn) catalog = fn();
    if (!catalog) catalog = std::make_shared<const BundledCatalog>();
  });
  return catalog;
}

}  // namespace zar::extensions
