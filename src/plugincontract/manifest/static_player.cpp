#include "plugincontract/manifest/static_player.h"

#include <map>

#include "base/hash.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "plugincontract/archive/tree_file.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::manifest {
namespace static_player_rules {

using Digests = std::map<std::string, std::string, std::less<>>;

// Path to lower-cased digest for every inventory member with both a path and a digest.
Digests inventoryDigests(const Document& inventory) {
  Digests out;
  for (const reading::Object* member : reading::TablesOf(inventory.AsObject(), "members")) {
    std::string_view path = reading::TextOf(member, "path");
    std::string_view digest = reading::TextOf(member, "sha256");
    if (!path.empty() && !digest.empty()) out.insert_or_assign(std::string(path), base::ToLowerString(digest));
  }
  return out;
}

// The asset digest as the inventory writes it: lower case, without the "sha256:" prefix.
std::string bareDigest(std::string_view sha256) {
  std::string digest = base::ToLowerString(sha256);
  if (digest.size() > 6 && digest.starts_with("sha256:")) digest.erase(0, 7);
  return digest;
}

Result<Document> decodePlayerManifest(std::string_view bytes) {
  auto doc = schema::DecodeJSONDocument(bytes);
  if (!doc) return Fail(Errorf("decode static player manifest: %w", doc.error()));
  if (!doc->AsObject()) return Fail(Error("decode static player manifest: player manifest root must be object"));
  return doc;
}

}  // namespace static_player_rules

StaticPlayerDeclaration ParseStaticPlayerDeclaration(const Document& manifest) {
  StaticPlayerDeclaration out;
  const reading::Object* table = reading::TableAt(&manifest, "static_player");
  if (!table) return out;
  out.Declared = true;
  const Document* enabled = reading::MemberOf(table, "enabled");
  const bool* flag = enabled ? enabled->AsBool() : nullptr;
  if (!flag) return out;
  out.Enabled = *flag;
  std::string_view root = reading::TextOf(table, "root");
  out.Root = root.empty() ? std::string(kDefaultStaticPlayerRoot) : std::string(root);
  std::string_view path = reading::TextOf(table, "manifest");
  out.ManifestPath = path.empty() ? std::string(kDefaultStaticPlayerManifest) : std::string(path);
  out.ExemptReason = std::string(reading::TextOf(table, "exempt_reason"));
  return out;
}

bool isPackageRuntimePlugin(const Document& manifest) {
  for (const reading::Object* entry : reading::ContributionEntries(manifest, "executable")) {
    if (reading::TextOf(entry, "runtime_profile") == "package-runtime") return true;
  }
  return false;
}

Status ValidateStaticPlayerContributions(const Document& manifest, const InventorySet& inventory) {
  if (!isPackageRuntimePlugin(manifest)) return {};
  const StaticPlayerDeclaration decl = ParseStaticPlayerDeclaration(manifest);
  if (!decl.Declared) {
    return manifestInvalid("static_player must be declared when package-runtime executable contributions exist");
  }
  if (decl.Enabled) {
    if (!decl.Root.ends_with('/')) return manifestInvalid("static_player.root must end with /");
    if (!inventory.contains(decl.ManifestPath)) {
      return manifestInvalid(Sprintf("static_player.manifest %q is not an inventory member", decl.ManifestPath));
    }
    return {};
  }
  if (base::TrimSpace(decl.ExemptReason).empty()) {
    return manifestInvalid("static_player.exempt_reason is required when static_player.enabled is false");
  }
  return {};
}

Status stepStaticPlayers(const Document& manifest, const InventorySet& inventory) {
  return ValidateStaticPlayerContributions(manifest, inventory);
}

Status ValidateStaticPlayerPackageFiles(std::string_view schema_root, const std::string& dir,
                                        const Document& manifest, const Document& inventory) {
  using namespace static_player_rules;
  if (!isPackageRuntimePlugin(manifest)) return {};
  const StaticPlayerDeclaration decl = ParseStaticPlayerDeclaration(manifest);
  if (!decl.Declared || !decl.Enabled) return {};
  ZAR_CHECK(ValidateStaticPlayerContributions(manifest, InventoryMemberSet(inventory)));

  auto bytes = ReadTreeFile(dir, decl.ManifestPath);
  if (!bytes) return manifestInvalid("read static player manifest: " + bytes.error().Message());
  auto player = decodePlayerManifest(*bytes);
  if (!player) return manifestInvalid(player.error().Message());
  if (auto valid = schema::Validate(schema_root, kStaticPlayerManifestSchema, *player); !valid) {
    return manifestInvalid("static player manifest: " + valid.error().Message());
  }

  const Digests digests = inventoryDigests(inventory);
  for (const reading::Object* asset : reading::TablesOf(player->AsObject(), "assets")) {
    std::string_view path = reading::TextOf(asset, "path");
    std::string_view sha256 = reading::TextOf(asset, "sha256");
    if (path.empty() || sha256.empty()) continue;
    const std::string digest = bareDigest(sha256);
    auto known = digests.find(path);
    if (known == digests.end()) {
      return manifestInvalid(Sprintf("static player asset %q is not in package inventory", path));
    }
    if (digest != known->second) {
      return manifestInvalid(Sprintf("static player asset %q digest mismatch (manifest %s, inventory %s)", path,
                                     digest, known->second));
    }
    // Read only now: a path the inventory does not pin is never opened.
    auto file = ReadTreeFile(dir, path);
    if (!file) {
      return manifestInvalid(Sprintf("read static player asset %q: %s", path, file.error().Message()));
    }
    const std::string actual = base::Sha256Hex(*file);
    if (actual != digest) {
      return manifestInvalid(
          Sprintf("static player asset %q digest mismatch (manifest %s, file %s)", path, digest, actual));
    }
  }

  const reading::Object* entry = reading::TableIn(player->AsObject(), "entry");
  for (std::string_view key : {std::string_view("html"), std::string_view("script")}) {
    std::string_view path = reading::TextOf(entry, key);
    if (!path.empty() && !digests.contains(path)) {
      return manifestInvalid(Sprintf("static player entry.%s %q is not in package inventory", key, path));
    }
  }
  return {};
}

Result<Document> DecodeStaticPlayerManifestJSON(std::string_view schema_root, std::string_view bytes) {
  Document player = ZAR_TRY(static_player_rules::decodePlayerManifest(bytes));
  ZAR_CHECK(schema::Validate(schema_root, kStaticPlayerManifestSchema, player));
  return player;
}

}  // namespace zar::plugincontract::manifest
