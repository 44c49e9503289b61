#include "extensions/registry.h"

#include <algorithm>
#include <set>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "extensions/replace.h"

namespace zar::extensions {

namespace {

constexpr size_t kScopeDigits = 64;

std::string registryDir(const std::string& root) { return base::Join(root, ".zevarizov", "extensions"); }

Status nilRegistry() { return Fail("extensions registry: nil registry"); }

Status validateRegistryID(std::string_view id) {
  if (auto st = validateID(id); !st) return Fail(Errorf("extensions registry: %w", st.error()));
  return {};
}

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stable, so entries of one id keep their file order and "the first entry" stays the same.
void sortByID(std::vector<RegistryExtension>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RegistryExtension& a, const RegistryExtension& b) { return a.ID < b.ID; });
}

RegistryExtension* firstEntry(RegistryFile& registry, std::string_view id) {
  for (RegistryExtension& e : registry.Extensions) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

const RegistryExtension* firstEntry(const RegistryFile& registry, std::string_view id) {
  for (const RegistryExtension& e : registry.Extensions) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::string RootPath(const std::string& root) { return base::Join(root, "_zar", "extensions"); }

std::string RegistryPath(const std::string& root) { return base::Join(registryDir(root), "registry.json"); }

Result<RegistryFile> LoadRegistry(const std::string& root) {
  auto text = base::ReadFileLimited(RegistryPath(root), kMaxRegistryBytes);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return RegistryFile{};
    if (text.error().Is(base::ErrTooLarge)) {
      return Fail(Errorf("extensions registry exceeds %d bytes", kMaxRegistryBytes));
    }
    return Fail(text.error());
  }
  RegistryFile reg;
  reg.Schema.clear();
  if (auto st = json::Decode(*text, reg); !st) return Fail(Errorf("extensions registry: %w", st.error()));
  if (reg.Schema != kRegistrySchema) return Fail(Errorf("extensions registry: unsupported schema %q", reg.Schema));
  for (const RegistryExtension& e : reg.Extensions) {
    ZAR_CHECK(validateRegistryID(e.ID));
    ZAR_CHECK(validateGrantEntry(e));
  }
  sortByID(reg.Extensions);
  return reg;
}

Status SaveRegistry(const std::string& root, const RegistryFile& registry) {
  RegistryFile out;
  out.Schema = registry.Schema.empty() ? std::string(kRegistrySchema) : registry.Schema;
  if (out.Schema != kRegistrySchema) return Fail(Errorf("extensions registry: unsupported schema %q", out.Schema));
  out.Extensions = registry.Extensions;
  std::set<std::string_view> seen;
  for (const RegistryExtension& e : out.Extensions) {
    ZAR_CHECK(validateRegistryID(e.ID));
    if (!seen.insert(e.ID).second) return Fail(Errorf("extensions registry: duplicate id %q", e.ID));
    ZAR_CHECK(validateGrantEntry(e));
  }
  sortByID(out.Extensions);
  out.UpdatedAt = base::FormatRfc3339Nano(base::Time::Now());
  std::string text = ZAR_TRY(json::EncodeIndentedLine(out));
  const std::string dir = registryDir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  return replaceFile(dir, "registry.json", ".registry-", text, 0600);
}

Result<base::FileLock> LockRegistry(const std::string& root) {
  const std::string dir = registryDir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  return base::FileLock::Acquire(base::Join(dir, "registry.lock"));
}

Status SetEnabled(RegistryFile* registry, std::string_view id, bool enabled) {
  if (registry == nullptr) return nilRegistry();
  ZAR_CHECK(validateRegistryID(id));
  if (RegistryExtension* e = firstEntry(*registry, id)) {
    e->Enabled = enabled;
    return {};
  }
  RegistryExtension e;
  e.ID = std::string(id);
  e.Enabled = enabled;
  registry->Extensions.push_back(std::move(e));
  return {};
}

Status SetPackage(RegistryFile* registry, std::string_view id, std::string_view package, std::string_view digest,
                  std::string_view version) {
  if (registry == nullptr) return nilRegistry();
  ZAR_CHECK(validateRegistryID(id));
  if (package.empty() || package.find_first_of("/\\") != std::string_view::npos ||
      package.find("..") != std::string_view::npos) {
    return Fail("extensions registry: invalid package filename");
  }
  RegistryExtension fresh;
  fresh.ID = std::string(id);
  fresh.Source = "package";
  fresh.Package = std::string(package);
  fresh.ArchiveDigest = std::string(digest);
  fresh.Version = std::string(version);
  // A new or updated package starts disabled and without grants: what the user approved
  // was another build's code.
  if (RegistryExtension* e = firstEntry(*registry, id)) {
    *e = std::move(fresh);
  } else {
    registry->Extensions.push_back(std::move(fresh));
  }
  return {};
}

Status Remove(RegistryFile* registry, std::string_view id) {
  if (registry == nullptr) return nilRegistry();
  ZAR_CHECK(validateID(id));
  auto& list = registry->Extensions;
  auto it = std::find_if(list.begin(), list.end(), [&](const RegistryExtension& e) { return e.ID == id; });
  if (it != list.end()) list.erase(it);
  return {};
}

Status SetGrants(RegistryFile* registry, const std::vector<std::string>& origins, const Manifest& manifest) {
  if (registry == nullptr) return nilRegistry();
  ZAR_CHECK(validateID(manifest.ID));
  ZAR_CHECK(validateOriginList(origins));
  for (const std::string& o : origins) {
    if (!contains(manifest.NetworkOrigins, o)) {
      return Fail(Errorf("network origin %q is not declared by this Extension", o));
    }
  }
  const std::string scope = OriginScope(manifest.NetworkOrigins);
  if (RegistryExtension* e = firstEntry(*registry, manifest.ID)) {
    e->GrantedOrigins = origins;
    e->GrantScope = scope;
    return {};
  }
  RegistryExtension e;
  e.ID = manifest.ID;
  e.Enabled = true;
  e.GrantedOrigins = origins;
  e.GrantScope = scope;
  registry->Extensions.push_back(std::move(e));
  return {};
}

std::vector<std::string> ActiveGrants(const RegistryFile& registry, const Manifest& manifest) {
  const RegistryExtension* e = firstEntry(registry, manifest.ID);
  if (e == nullptr || !e->Enabled || e->GrantScope != OriginScope(manifest.NetworkOrigins)) return {};
  std::vector<std::string> active;
  for (const std::string& o : e->GrantedOrigins) {
    if (contains(manifest.NetworkOrigins, o)) active.push_back(o);
  }
  return active;
}

std::string OriginScope(const std::vector<std::string>& origins) {
  std::vector<std::string> sorted = origins;
  std::sort(sorted.begin(), sorted.end());
  return base::Sha256Hex(base::JoinStrings(sorted, "\n"));
}

Status validateGrantEntry(const RegistryExtension& entry) {
  if (auto st = validateOriginList(entry.GrantedOrigins); !st) {
    return Fail(Errorf("extensions registry: %w", st.error()));
  }
  if (!entry.GrantedOrigins.empty() && (entry.GrantScope.size() != kScopeDigits || !lowerHex(entry.GrantScope))) {
    return Fail("extensions registry: invalid grant scope");
  }
  return {};
}

}  // namespace zar::extensions
