#include "app/extensions/project_extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "app/core/core.h"
#include "base/fd.h"
#include "base/filelock.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "extensions/development.h"

namespace zar::app {

namespace ext = zar::extensions;

namespace {

constexpr std::string_view kDevPrefix = "__dev/";

class MemoryAsset : public ExtensionAssetReader {
 public:
  explicit MemoryAsset(std::string content) : content_(std::move(content)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= static_cast<int64_t>(content_.size())) return size_t{0};
    size_t k = std::min(n, content_.size() - static_cast<size_t>(pos_));
    std::memcpy(buf, content_.data() + pos_, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : static_cast<int64_t>(content_.size());
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return Fail("seek: invalid whence");
    if (base + offset < 0) return Fail("seek: negative position");
    pos_ = base + offset;
    return pos_;
  }
  Status Close() override { return {}; }

 private:
  std::string content_;
  int64_t pos_ = 0;
};

class FileAsset : public ExtensionAssetReader {
 public:
  explicit FileAsset(base::Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!fd_) return Fail("read: file closed");
    for (;;) {
      ssize_t k = ::read(fd_.Get(), buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return Fail(base::OsErr("read", "extension asset", errno));
    }
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (!fd_) return Fail("seek: file closed");
    off_t at = ::lseek(fd_.Get(), static_cast<off_t>(offset), whence);
    if (at < 0) return Fail(base::OsErr("seek", "extension asset", errno));
    return static_cast<int64_t>(at);
  }
  Status Close() override {
    fd_.Reset();
    return {};
  }

 private:
  base::Fd fd_;
};

// The lexical clean form with "\" as a separator too.
std::string cleanAssetPath(std::string_view path) { return base::Clean(base::ToSlash(path)); }

bool leavesRoot(const std::string& clean) {
  return clean == "." || clean == ".." || base::HasPrefix(clean, "../") || base::IsAbs(clean);
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const ext::Record* firstRecord(const std::vector<ext::Record>& list, std::string_view id) {
  for (const ext::Record& r : list) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

const ext::RegistryExtension* firstEntry(const ext::RegistryFile& reg, std::string_view id) {
  for (const ext::RegistryExtension& e : reg.Extensions) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

void setGrants(std::vector<ext::Record>& list, const ext::RegistryFile& reg) {
  for (ext::Record& r : list) r.GrantedOrigins = ext::ActiveGrants(reg, r);
}

Status recordUsable(const ext::Record* r, std::string_view id) {
  if (r == nullptr) return Fail(Errorf("extension %q not found", id));
  if (!r->Error.empty()) return Fail(Errorf("extension %q is invalid: %s", id, r->Error));
  return {};
}

}  // namespace

std::unique_ptr<ExtensionAssetReader> bundledAssetReader(std::string content) {
  return std::make_unique<MemoryAsset>(std::move(content));
}

void ProjectExtensions::takeBundledExtensions(std::shared_ptr<const ext::BundledCatalog> catalog) {
  std::lock_guard lk(bundled_mu_);
  bundled_ = std::move(catalog);
}

void ProjectExtensions::dropBundledExtensions() {
  std::lock_guard lk(bundled_mu_);
  bundled_.reset();
}

std::shared_ptr<const ext::BundledCatalog> ProjectExtensions::bundledExtensions() const {
  static const auto kEmpty = std::make_shared<const ext::BundledCatalog>();
  std::lock_guard lk(bundled_mu_);
  return bundled_ ? bundled_ : kEmpty;
}

Result<WriterLock> ProjectExtensions::lockForWrite() {
  std::unique_lock mu(write_mu_);
  base::FileLock file = ZAR_TRY(ext::LockRegistry(core_.Root));
  return WriterLock(std::move(mu), std::move(file));
}

Result<ext::RegistryFile> ProjectExtensions::reconciledLocked(const ext::BundledCatalog& bundled) {
  ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
  ZAR_CHECK(ext::ReconcileMissingPackages(core_.Root, reg));
  // An included id whose package archive went keeps its decision, now for the included
  // set; the runtime folder stays where it is, hidden behind the included release.
  bool changed = false;
  for (ext::RegistryExtension& e : reg.Extensions) {
    if (!bundled.Has(e.ID) || !ext::ArchiveMissing(core_.Root, e)) continue;
    // The grants were made for the package's declared hosts, not the included set's.
    e = ext::RegistryExtension{.ID = e.ID, .Enabled = e.Enabled, .Source = "bundled"};
    changed = true;
  }
  if (!changed) return reg;
  ZAR_CHECK(ext::SaveRegistry(core_.Root, reg));
  return ext::LoadRegistry(core_.Root);
}

void ProjectExtensions::applyEditingServices(std::vector<ext::Record>& records, const ext::BundledCatalog& bundled) {
  config::Config cfg;
  {
    auto lk = core_.lock();
    cfg = core_.cfgLocked();
  }
  for (ext::Record& r : records) {
    std::string service = r.RequiredEditingService;
    if (service.empty() && r.Source == "bundled") service = bundled.RequiredEditingService(r.ID);
    if (service.empty()) continue;
    auto it = cfg.Editing.Services.find(service);
    if (it != cfg.Editing.Services.end() && it->second.Enabled) continue;
    r.Viewers.clear();
    if (!r.Warning.empty()) r.Warning += " ";
    r.Warning += "Configure the " + service + " editing service to open files with this Extension.";
  }
}

Result<std::vector<ext::Record>> ProjectExtensions::recordsLocked(bool include_development) {
  auto bundled = bundledExtensions();
  ext::RegistryFile reg = ZAR_TRY(reconciledLocked(*bundled));
  std::vector<ext::Record> project = ZAR_TRY(ext::Discover(core_.Root, reg));
  std::vector<ext::Record> list = bundled->Merge(project, reg);
  applyEditingServices(list, *bundled);
  if (include_development) {
    std::vector<ext::Record> dev = ZAR_TRY(ext::DevelopmentRecords(core_.Root, reg));
    applyEditingServices(dev, *bundled);
    std::map<std::string, ext::Record> by_id;
    for (ext::Record& r : list) by_id.insert_or_assign(r.ID, std::move(r));
    for (ext::Record& r : dev) by_id.insert_or_assign(r.ID, std::move(r));
    list.clear();
    for (auto& [id, r] : by_id) list.push_back(std::move(r));
  }
  setGrants(list, reg);
  return list;
}

Result<std::vector<ext::Record>> ProjectExtensions::extensionRecords(bool include_development) {
  WriterLock held = ZAR_TRY(lockForWrite());
  return recordsLocked(include_development);
}

Result<std::vector<ext::Record>> ProjectExtensions::ExtensionDevelopment() {
  ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
  return ext::DevelopmentRecords(core_.Root, reg);
}

// Under the write lock, so no link is made between another change's load and save of
// the listing it reads.
Result<std::string> ProjectExtensions::AttachDevelopment(const std::string& source) {
  WriterLock held = ZAR_TRY(lockForWrite());
  return ext::LinkDevelopment(core_.Root, source);
}

Status ProjectExtensions::DetachDevelopment(std::string_view id) {
  WriterLock held = ZAR_TRY(lockForWrite());
  return ext::UnlinkDevelopment(core_.Root, id);
}

Result<ExtensionAssetFile> ProjectExtensions::ExtensionAsset(std::string_view id, std::string_view path) {
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos) return Fail("invalid extension id");
  if (path.empty()) return Fail("invalid extension asset path");
  std::string asset = cleanAssetPath(path);
  if (leavesRoot(asset)) return Fail("invalid extension asset path");
  const bool development = base::HasPrefix(asset, kDevPrefix);
  if (development) {
    std::string_view rest = std::string_view(asset).substr(kDevPrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !lowerHex64(rest.substr(0, slash))) {
      return Fail("invalid development revision");
    }
    // The revision only changes the address, so the browser never reuses an old copy.
    std::string inner = base::Clean(rest.substr(slash + 1));
    if (leavesRoot(inner)) return Fail("invalid development asset path");
    asset = std::move(inner);
  }

  auto bundled = bundledExtensions();
  std::vector<ext::Record> candidates;
  if (development) {
    candidates = ZAR_TRY(ExtensionDevelopment());
  } else {
    ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
    candidates = bundled->Merge(ZAR_TRY(ext::Discover(core_.Root, reg)), reg);
  }
  const ext::Record* rec = firstRecord(candidates, id);
  ZAR_CHECK(recordUsable(rec, id));
  if (!rec->Enabled) return Fail(Errorf("extension %q is disabled", id));

  if (rec->Source == "bundled") {
    ext::BundledAsset a = ZAR_TRY(bundled->Asset(id, asset));
    return ExtensionAssetFile{bundledAssetReader(std::move(a.Content)), a.Info};
  }

  auto root = base::EvalSymlinks(rec->Root);
  if (!root) return Fail(Errorf("extension %q root: %w", id, root.error()));
  const std::string lexical_root = base::Clean(rec->Root);
  if (development && *root != lexical_root) {
    return Fail("development root changed through a symlink; reattach its real source");
  }
  auto resolved = base::EvalSymlinks(base::Join(rec->Root, asset));
  if (!resolved) return Fail(Errorf("extension asset: %w", resolved.error()));
  if (*resolved != *root && !base::HasPrefix(*resolved, *root + "/")) {
    return Fail("extension asset escapes extension root");
  }

  base::Fd file;
  if (development) {
    // Reached one real folder at a time and opened beneath it: nothing swapped in since
    // the checks above leads out of the linked folder.
    base::Fd dir = ZAR_TRY(ext::OpenDevelopmentRoot(lexical_root));
    int fd = base::OpenBeneath(dir.Get(), asset, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(base::OsErr("open", asset, errno));
    file.Reset(fd);
  } else {
    int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(base::OsErr("open", *resolved, errno));
    file.Reset(fd);
  }
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(base::OsErr("stat", asset, errno));
  if (S_ISDIR(st.st_mode)) return Fail("extension asset is a directory");
  return ExtensionAssetFile{std::make_unique<FileAsset>(std::move(file)), base::InfoOf(st)};
}

Result<std::vector<ext::PackageInfo>> ProjectExtensions::ExtensionPackages() {
  auto bundled = bundledExtensions();
  std::vector<ext::PackageInfo> list;
  {
    WriterLock held = ZAR_TRY(lockForWrite());
    ext::RegistryFile reg = ZAR_TRY(reconciledLocked(*bundled));
    list = ZAR_TRY(ext::DiscoverPackages(core_.Root, reg));
  }
  for (ext::PackageInfo& p : list) {
    if (!bundled->Has(p.ID)) continue;
    p.State = "shadowed";
    p.Enabled = false;
    p.Error = "a bundled first-party Extension owns this ID";
  }
  return list;
}

Result<ext::PackageStage> ProjectExtensions::StageExtensionPackage(net::BodyReader* upload) {
  return ext::StagePackage(core_.Root, upload);
}

Result<ext::PackageStage> ProjectExtensions::InspectExtensionPackage(std::string_view token) {
  return ext::InspectStage(core_.Root, token);
}

Result<ext::PackageInfo> ProjectExtensions::InstallExtensionPackage(std::string_view id, std::string_view stage_token,
                                                                    std::string_view package,
                                                                    std::string_view expected_digest) {
  if (bundledExtensions()->Has(id)) {
    return Fail(Errorf("extension %q is bundled with ZAR and cannot be replaced by a project package", id));
  }
  std::string source;
  if (!stage_token.empty()) {
    source = ext::StagePath(core_.Root, stage_token);
  } else if (!package.empty() && package.find_first_of("/\\") == std::string_view::npos && package != "." &&
             package != "..") {
    source = base::Join(ext::PackagesPath(core_.Root), package);
  }
  if (source.empty()) return Fail("extension package: stage_token or package is required");

  ext::PackageInfo info;
  {
    WriterLock held = ZAR_TRY(lockForWrite());
    // The registry save is the installation's confirmation: until it succeeds the
    // previous release stays ready to come back, so new code never runs under the
    // approval given to old code.
    auto confirm = [this, id](const ext::PackageInfo& installed) -> Status {
      ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
      ZAR_CHECK(ext::SetPackage(&reg, id, installed.Filename, installed.ArchiveDigest, installed.Version));
      return ext::SaveRegistry(core_.Root, reg);
    };
    info = ZAR_TRY(ext::InstallPackage(core_.Root, id, source, expected_digest, confirm));
  }
  if (!stage_token.empty()) (void)::unlink(source.c_str());
  core_.logEvent("info", "extension-package-install", {"id", id, "digest", info.ArchiveDigest});
  return info;
}

Status ProjectExtensions::RemoveExtensionPackage(std::string_view id) {
  const bool included = bundledExtensions()->Has(id);
  WriterLock held = ZAR_TRY(lockForWrite());
  ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
  std::string package;
  if (const ext::RegistryExtension* e = firstEntry(reg, id)) package = e->Package;
  if (!included) {
    ZAR_CHECK(ext::RemovePackageFiles(core_.Root, id, package));
    ZAR_CHECK(ext::Remove(&reg, id));
  } else {
    if (package.empty()) return Fail(Errorf("extension %q is bundled with ZAR; no project package is installed", id));
    ZAR_CHECK(ext::RemovePackageFiles(core_.Root, id, package));
    for (ext::RegistryExtension& e : reg.Extensions) {
      if (e.ID != id) continue;
      e.Package.clear();
      e.ArchiveDigest.clear();
      e.Version.clear();
      e.Source = "bundled";
    }
  }
  ZAR_CHECK(ext::SaveRegistry(core_.Root, reg));
  core_.logEvent("info", "extension-package-remove", {"id", id});
  return {};
}

Status ProjectExtensions::SetExtensionEnabledWithOrigins(std::string_view id, bool enable,
                                                         const std::vector<std::string>& origins, bool local) {
  WriterLock held = ZAR_TRY(lockForWrite());
  std::vector<ext::Record> list = ZAR_TRY(recordsLocked(local));
  // Loaded after the listing, which may have saved the registry reconciled: a copy from
  // before it would bring back the package entries of included ids whose archive went.
  ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
  const ext::Record* rec = firstRecord(list, id);
  ZAR_CHECK(recordUsable(rec, id));
  if (enable) {
    if (!rec->NetworkOrigins.empty() && origins.empty()) {
      return Fail(Errorf("extension %q requires approval of its declared HTTPS hosts", id));
    }
    if (origins.size() != rec->NetworkOrigins.size()) {
      return Fail("approve the complete declared host list before enabling the Extension");
    }
  } else if (!origins.empty()) {
    return Fail("cannot approve hosts while disabling an Extension");
  }
  ZAR_CHECK(ext::SetEnabled(&reg, id, enable));
  ZAR_CHECK(ext::SetGrants(&reg, origins, *rec));
  ZAR_CHECK(ext::SaveRegistry(core_.Root, reg));
  core_.logEvent("info", "extension", {"id", id, "enabled", enable ? "true" : "false"});
  return {};
}

Status ProjectExtensions::SetExtensionOrigins(std::string_view id, const std::vector<std::string>& origins,
                                              bool local) {
  WriterLock held = ZAR_TRY(lockForWrite());
  std::vector<ext::Record> list = ZAR_TRY(recordsLocked(local));
  const ext::Record* rec = nullptr;
  for (const ext::Record& r : list) {
    if (r.ID == id && r.Enabled && r.Error.empty()) {
      rec = &r;
      break;
    }
  }
  if (rec == nullptr) return Fail(Errorf("extension %q is not enabled", id));
  ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
  ZAR_CHECK(ext::SetGrants(&reg, origins, *rec));
  ZAR_CHECK(ext::SaveRegistry(core_.Root, reg));
  core_.logEvent("info", "extension-network-grants", {"id", id, "origins", std::to_string(origins.size())});
  return {};
}

Status ProjectExtensions::CheckExtensionOrigin(std::string_view id, std::string_view origin, bool local) {
  std::vector<ext::Record> list = ZAR_TRY(extensionRecords(local));
  ext::RegistryFile reg = ZAR_TRY(ext::LoadRegistry(core_.Root));
  const ext::Record* rec = firstRecord(list, id);
  if (rec == nullptr) return Fail(Errorf("extension %q not found", id));
  if (!rec->Enabled || !rec->Error.empty()) return Fail(Errorf("extension %q is disabled or invalid", id));
  for (const std::string& granted : ext::ActiveGrants(reg, *rec)) {
    if (granted == origin) return {};
  }
  return Fail(Errorf("extension %q has no grant for %s", id, origin));
}

}  // namespace zar::app
