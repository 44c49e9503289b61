// The operator registry of one project, `.zevarizov/plugins/registry.json`: its records
// with their JSON form, the plain load and save (schema-checked both ways), the weak
// entity-tag counter, the compare-and-swap save, the deep copy and the release-authority
// copies. Plain functions over a project root: they take no lock (the Host's lock `mu`
// serialises the writers of one process; the etag compare-and-swap is the only guard
// against another process).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugins {

inline constexpr std::string_view kRegistrySchema = "zar.plugin.registry/v1";
inline constexpr std::string_view kInitialETag = "W/\"0\"";
// The schema's bound of "update_history" per plugin; a save that would pass it drops
// the plugin's oldest entries instead of failing the operation.
inline constexpr size_t kMaxUpdateHistory = 256;

struct RegistrySignature {
  std::string KeyID;
  std::string Outcome;  // "signed-trusted", "signed-untrusted", "bad-signature" or "revoked"

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key_id", &RegistrySignature::KeyID),
                        json::Field("outcome", &RegistrySignature::Outcome));
  }
};

struct RegistryTransport {
  std::string ArchiveDigest;
  std::string InstalledAt;
  bool VersionRepacked = false;
  std::vector<RegistrySignature> Signatures;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("archive_digest", &RegistryTransport::ArchiveDigest),
                        json::Field("installed_at", &RegistryTransport::InstalledAt),
                        json::Field("version_repacked", &RegistryTransport::VersionRepacked, json::OmitEmpty),
                        json::Field("signatures", &RegistryTransport::Signatures, json::OmitEmpty));
  }
};

struct RegistryApproval {
  std::string ContentDigest;
  std::string ApprovedAt;
  std::string ApprovedBy;
  std::string Note;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content_digest", &RegistryApproval::ContentDigest),
                        json::Field("approved_at", &RegistryApproval::ApprovedAt),
                        json::Field("approved_by", &RegistryApproval::ApprovedBy),
                        json::Field("note", &RegistryApproval::Note, json::OmitEmpty));
  }
};

// A JSON-like map: a grant's scope.
using AnyMap = std::map<std::string, json::Value>;

struct RegistryGrant {
  std::string Capability;
  AnyMap Scope;  // left out when it has no member

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("capability", &RegistryGrant::Capability),
                        json::Field("scope", &RegistryGrant::Scope, json::OmitEmpty));
  }
};

struct RegistryGrants {
  std::string ContentDigest;
  std::string GrantDigest;
  std::vector<RegistryGrant> Grants;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content_digest", &RegistryGrants::ContentDigest),
                        json::Field("grant_digest", &RegistryGrants::GrantDigest, json::OmitEmpty),
                        json::Field("grants", &RegistryGrants::Grants));
  }
};

struct RegistryQuarantine {
  std::string ContentDigest;
  std::string Reason;
  std::string QuarantinedAt;
  std::string QuarantinedBy;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content_digest", &RegistryQuarantine::ContentDigest),
                        json::Field("reason", &RegistryQuarantine::Reason),
                        json::Field("quarantined_at", &RegistryQuarantine::QuarantinedAt),
                        json::Field("quarantined_by", &RegistryQuarantine::QuarantinedBy));
  }
};

struct RegistryDevProfile {
  bool LoopbackOnly = true;  // always written; the schema requires true
  std::string InstalledAt;
  std::string UpdatedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("loopback_only", &RegistryDevProfile::LoopbackOnly),
                        json::Field("installed_at", &RegistryDevProfile::InstalledAt, json::OmitEmpty),
                        json::Field("updated_at", &RegistryDevProfile::UpdatedAt, json::OmitEmpty));
  }
};

struct RegistryHistoryEntry {
  std::string Event;
  std::string At;
  std::string Actor;
  std::string FromContentDigest;
  std::string ToContentDigest;
  std::string Outcome;
  std::string Note;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("event", &RegistryHistoryEntry::Event),
                        json::Field("at", &RegistryHistoryEntry::At),
                        json::Field("actor", &RegistryHistoryEntry::Actor, json::OmitEmpty),
                        json::Field("from_content_digest", &RegistryHistoryEntry::FromContentDigest, json::OmitEmpty),
                        json::Field("to_content_digest", &RegistryHistoryEntry::ToContentDigest, json::OmitEmpty),
                        json::Field("outcome", &RegistryHistoryEntry::Outcome, json::OmitEmpty),
                        json::Field("note", &RegistryHistoryEntry::Note, json::OmitEmpty));
  }
};

struct RegistryStateSchema {
  std::string WriterVersion;
  std::string ReaderMinVersion;
  std::string ReaderMaxVersion;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("writer_version", &RegistryStateSchema::WriterVersion),
                        json::Field("reader_min_version", &RegistryStateSchema::ReaderMinVersion, json::OmitEmpty),
                        json::Field("reader_max_version", &RegistryStateSchema::ReaderMaxVersion, json::OmitEmpty));
  }
};

struct RegistryRelease {
  std::string ContentDigest;
  std::string Version;
  std::string ReleaseTrust;  // "signed-trusted", "signed-untrusted" or "unsigned"
  std::vector<RegistryTransport> Transports;  // the archives that carried this content, first one first
  std::optional<RegistryApproval> Approval;   // the last approval given to this release
  std::optional<RegistryGrants> Grants;       // the last grants given to this release

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content_digest", &RegistryRelease::ContentDigest),
                        json::Field("version", &RegistryRelease::Version),
                        json::Field("release_trust", &RegistryRelease::ReleaseTrust),
                        json::Field("transports", &RegistryRelease::Transports),
                        json::Field("approval", &RegistryRelease::Approval, json::OmitEmpty),
                        json::Field("grants", &RegistryRelease::Grants, json::OmitEmpty));
  }
};

// One installed plugin identity.
struct RegistryPlugin {
  std::string ID;
  std::string ActiveContentDigest;
  std::string DurableState;  // "installed-disabled" (also when empty), "approved", "enabled", "quarantined"
  bool Enabled = false;
  std::string RuntimeState;  // written only by the plugin runtime
  std::vector<RegistryRelease> Releases;
  std::optional<RegistryApproval> Approval;
  std::optional<RegistryGrants> Grants;
  std::optional<RegistryQuarantine> Quarantine;
  std::optional<RegistryDevProfile> DevProfile;
  std::vector<RegistryHistoryEntry> UpdateHistory;  // in the order appended
  std::optional<RegistryStateSchema> StateSchema;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &RegistryPlugin::ID),
                        json::Field("active_content_digest", &RegistryPlugin::ActiveContentDigest, json::OmitEmpty),
                        json::Field("durable_state", &RegistryPlugin::DurableState, json::OmitEmpty),
                        json::Field("enabled", &RegistryPlugin::Enabled, json::OmitEmpty),
                        json::Field("runtime_state", &RegistryPlugin::RuntimeState, json::OmitEmpty),
                        json::Field("releases", &RegistryPlugin::Releases),
                        json::Field("approval", &RegistryPlugin::Approval, json::OmitEmpty),
                        json::Field("grants", &RegistryPlugin::Grants, json::OmitEmpty),
                        json::Field("quarantine", &RegistryPlugin::Quarantine, json::OmitEmpty),
                        json::Field("dev_profile", &RegistryPlugin::DevProfile, json::OmitEmpty),
                        json::Field("update_history", &RegistryPlugin::UpdateHistory, json::OmitEmpty),
                        json::Field("state_schema", &RegistryPlugin::StateSchema, json::OmitEmpty));
  }
};

// The whole registry document.
struct RegistryFile {
  std::string Schema{kRegistrySchema};
  std::string ETag;
  std::string UpdatedAt;
  std::vector<RegistryPlugin> Plugins;  // written as [] when there is none

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &RegistryFile::Schema), json::Field("etag", &RegistryFile::ETag),
                        json::Field("updated_at", &RegistryFile::UpdatedAt, json::OmitEmpty),
                        json::Field("plugins", &RegistryFile::Plugins));
  }
};

// Schema "zar.plugin.registry/v1", etag W/"0", no "updated_at", no plugins.
RegistryFile EmptyRegistry();

// The registry of root: a missing file is EmptyRegistry; another read error comes back
// unchanged; a file that is not JSON, fails the schema or does not decode gives
// "plugins registry: %w". Members the records lack ("grants_ref") are dropped.
Result<RegistryFile> loadRegistry(const std::string& root);

// Validates and writes reg as it is handed (etag and "updated_at" untouched): indented
// JSON plus a line feed, written to a temporary file beside the old one, flushed and
// renamed over it, so a crash leaves the old file or the new one, never a torn one.
// A plugin whose history would pass 256 entries keeps its newest 256. A document that
// fails the schema gives "plugins registry: %w" and nothing on disk changes.
Status saveRegistry(const std::string& root, const RegistryFile& reg);

// saveRegistry when the file on disk (W/"0" when missing) still carries expected;
// otherwise PackageIssue "plugin.conflict" "registry etag %q is not %q" (disk, expected).
Status saveRegistryCAS(const std::string& root, std::string_view expected, const RegistryFile& reg);

// The next weak entity tag: W/"n" gives W/"n+1" (white space around ignored); any
// other text counts as n = 0.
std::string nextETag(std::string_view etag);

// Deep copies. Absent grants stay absent; a scope is copied through a JSON round trip,
// and one that does not survive it becomes an empty (absent) scope.
RegistryFile cloneRegistry(const RegistryFile& reg);
std::optional<RegistryGrants> cloneRegistryGrants(const std::optional<RegistryGrants>& grants);
AnyMap cloneAnyMap(const AnyMap& m);
// The map as a JSON object (a grant's scope as the host API reads it).
json::Value anyMapObject(const AnyMap& m);

// Drops the oldest "update_history" entries of every plugin past kMaxUpdateHistory.
// saveRegistry writes this form; a caller that keeps its saved copy in memory applies
// it too, so memory and disk agree.
void capUpdateHistory(RegistryFile& reg);

// Gives every release named by the entry's approval or grants a copy of them, so each
// release keeps the last approval and grants it received.
void rememberReleaseAuthority(RegistryPlugin& entry);

// The grants to restore for the release of digest: the first such release carrying
// grants, else the entry's own grants when they name digest, else absent.
std::optional<RegistryGrants> releaseGrants(std::string_view digest, const RegistryPlugin& entry);

// reg without the entries that have no release (file order kept); true when any went.
bool pruneGhostIdentities(RegistryFile& reg);

// The first entry of id, or null.
RegistryPlugin* registryEntry(RegistryFile& reg, std::string_view id);
const RegistryPlugin* registryEntry(const RegistryFile& reg, std::string_view id);

}  // namespace zar::plugins
