#include "plugins/host/registry.h"

#include <charconv>
#include <cstdint>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/open_memo.h"
#include "plugins/host/paths.h"

namespace zar::plugins {

namespace {

// Far above what 256 plugins of 32 releases with their transports, grants and 256
// history entries each can take; only a file that is no registry reaches it.
constexpr size_t kMaxRegistryBytes = size_t{64} << 20;

Error registryError(const Error& err) { return Errorf("plugins registry: %w", err); }

// No error when text is a registry document the contract schema accepts.
zar::Status validateRegistryText(std::string_view text) {
  auto doc = plugincontract::schema::DecodeJSONDocument(text);
  if (!doc) return Fail(registryError(doc.error()));
  auto root = plugincontract::schema::SourceRoot();
  if (!root) return Fail(registryError(root.error()));
  if (auto valid = plugincontract::schema::Validate(*root, kRegistrySchema, *doc); !valid) {
    return Fail(registryError(valid.error()));
  }
  return {};
}

bool historyOverCap(const RegistryFile& reg) {
  for (const RegistryPlugin& p : reg.Plugins) {
    if (p.UpdateHistory.size() > kMaxUpdateHistory) return true;
  }
  return false;
}

}  // namespace

RegistryFile EmptyRegistry() {
  RegistryFile reg;
  reg.Schema = std::string(kRegistrySchema);
  reg.ETag = std::string(kInitialETag);
  return reg;
}

namespace {

// The contract check and the typed decode are nearly all of a registry read, and the
// same bytes always decode to the same file: the last bytes decoded are kept per path,
// so a read that finds them again costs the read and a comparison.
class decodedRegistries {
 public:
  static decodedRegistries& instance() {
    static decodedRegistries known;
    return known;
  }
  std::optional<RegistryFile> find(const std::string& path, std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = last_.find(path);
    if (it == last_.end() || it->second.first != text) return std::nullopt;
    return it->second.second;
  }
  void keep(const std::string& path, std::string text, const RegistryFile& reg) {
    std::lock_guard lock(mu_);
    if (last_.size() >= kMaxPaths && !last_.contains(path)) last_.clear();
    last_.insert_or_assign(path, std::make_pair(std::move(text), reg));
  }

 private:
  static constexpr size_t kMaxPaths = 16;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, RegistryFile>> last_;
};

}  // namespace

Result<RegistryFile> loadRegistry(const std::string& root) {
  const std::string path = RegistryPath(root);
  auto text = base::ReadFileLimited(path, kMaxRegistryBytes);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return EmptyRegistry();
    return Fail(text.error());
  }
  if (auto known = decodedRegistries::instance().find(path, *text)) return std::move(*known);
  // Compiling the contract schema is most of a fresh process's registry read; bytes this
  // build checked before pass again.
  if (!RegistryTextChecked(root, *text)) {
    ZAR_CHECK(validateRegistryText(*text));
    KeepRegistryTextChecked(root, *text);
  }
  RegistryFile reg;
  reg.Schema.clear();
  if (auto decoded = json::Decode(*text, reg); !decoded) return Fail(registryError(decoded.error()));
  decodedRegistries::instance().keep(path, std::move(*text), reg);
  return reg;
}

void capUpdateHistory(RegistryFile& reg) {
  for (RegistryPlugin& p : reg.Plugins) {
    if (p.UpdateHistory.size() > kMaxUpdateHistory) {
      p.UpdateHistory.erase(p.UpdateHistory.begin(),
                            p.UpdateHistory.end() - static_cast<std::ptrdiff_t>(kMaxUpdateHistory));
    }
  }
}

zar::Status saveRegistry(const std::string& root, const RegistryFile& reg) {
  // Only a plugin past its history bound costs a copy; lifecycle operations are never
  // refused for the length of a log they only append to.
  RegistryFile capped;
  const RegistryFile* out = &reg;
  if (historyOverCap(reg) || reg.Schema.empty() || reg.ETag.empty()) {
    capped = reg;
    capUpdateHistory(capped);
    if (capped.Schema.empty()) capped.Schema = std::string(kRegistrySchema);
    if (capped.ETag.empty()) capped.ETag = std::string(kInitialETag);
    out = &capped;
  }
  auto text = json::EncodeIndentedLine(*out);
  if (!text) return Fail(registryError(text.error()));
  ZAR_CHECK(validateRegistryText(*text));
  const std::string path = RegistryPath(root);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0755));
  // A registry torn by a crash mid-write would stop the project from opening; the
  // atomic replacement leaves either the old file or the new one.
  ZAR_CHECK(base::WriteFileAtomic(path, *text, 0600));
  KeepRegistryTextChecked(root, *text);
  return {};
}

zar::Status saveRegistryCAS(const std::string& root, std::string_view expected, const RegistryFile& reg) {
  RegistryFile current = ZAR_TRY(loadRegistry(root));
  if (current.ETag != expected) {
    return plugincontract::FailIssue("plugin.conflict", Sprintf("registry etag %q is not %q", current.ETag,
                                                                std::string(expected)));
  }
  return saveRegistry(root, reg);
}

std::string nextETag(std::string_view etag) {
  const std::string_view text = base::TrimSpace(etag);
  int64_t n = 0;
  if (text.size() > 3 && text.starts_with("W/\"") && text.ends_with('"')) {
    const std::string_view digits = text.substr(3, text.size() - 4);
    int64_t parsed = 0;
    // A leading plus sign reads as a decimal integer too.
    const std::string_view unsigned_part = digits.starts_with('+') ? digits.substr(1) : digits;
    if (!(digits.starts_with('+') && unsigned_part.starts_with('-'))) {
      auto [end, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), parsed);
      if (ec == std::errc() && end == unsigned_part.data() + unsigned_part.size() && !unsigned_part.empty()) {
        n = parsed;
      }
    }
  }
  // Wraps like the 64-bit counter it is rather than overflowing.
  const auto next = static_cast<int64_t>(static_cast<uint64_t>(n) + 1);
  return "W/\"" + std::to_string(next) + "\"";
}

AnyMap cloneAnyMap(const AnyMap& m) {
  auto text = json::Encode(m);
  if (!text) return {};
  AnyMap out;
  if (!json::Decode(*text, out)) return {};
  return out;
}

json::Value anyMapObject(const AnyMap& m) {
  json::Value::Object members;
  for (const auto& [k, v] : m) members.emplace_back(k, v);
  return json::Value::MakeObject(std::move(members));
}

std::optional<RegistryGrants> cloneRegistryGrants(const std::optional<RegistryGrants>& grants) {
  if (!grants) return std::nullopt;
  RegistryGrants out;
  out.ContentDigest = grants->ContentDigest;
  out.GrantDigest = grants->GrantDigest;
  out.Grants.reserve(grants->Grants.size());
  for (const RegistryGrant& g : grants->Grants) out.Grants.push_back({g.Capability, cloneAnyMap(g.Scope)});
  return out;
}

RegistryFile cloneRegistry(const RegistryFile& reg) {
  // Values copy deeply; only the scopes take the JSON round trip their contract names.
  RegistryFile out = reg;
  for (RegistryPlugin& p : out.Plugins) {
    p.Grants = cloneRegistryGrants(p.Grants);
    for (RegistryRelease& r : p.Releases) r.Grants = cloneRegistryGrants(r.Grants);
  }
  return out;
}

void rememberReleaseAuthority(RegistryPlugin& entry) {
  for (RegistryRelease& r : entry.Releases) {
    if (entry.Approval && entry.Approval->ContentDigest == r.ContentDigest) r.Approval = entry.Approval;
    if (entry.Grants && entry.Grants->ContentDigest == r.ContentDigest) r.Grants = cloneRegistryGrants(entry.Grants);
  }
}

std::optional<RegistryGrants> releaseGrants(std::string_view digest, const RegistryPlugin& entry) {
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest == digest && r.Grants) return cloneRegistryGrants(r.Grants);
  }
  if (entry.Grants && entry.Grants->ContentDigest == digest) return cloneRegistryGrants(entry.Grants);
  return std::nullopt;
}

bool pruneGhostIdentities(RegistryFile& reg) {
  const size_t before = reg.Plugins.size();
  std::erase_if(reg.Plugins, [](const RegistryPlugin& p) { return p.Releases.empty(); });
  return reg.Plugins.size() != before;
}

RegistryPlugin* registryEntry(RegistryFile& reg, std::string_view id) {
  for (RegistryPlugin& p : reg.Plugins) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

const RegistryPlugin* registryEntry(const RegistryFile& reg, std::string_view id) {
  return registryEntry(const_cast<RegistryFile&>(reg), id);
}

}  // namespace zar::plugins
