// The stored release archives of `_zar/plugins`: the archive digest, the name rule, the
// search for the stored archive of a release (recognised by its bytes, never by name
// alone) and the manifest read out of one. Only regular files are opened, never through
// a symbolic link and without waiting on a pipe or device, so nothing placed in that
// folder can block a caller holding the host lock. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

// The manifest read from a stored archive is refused above this size.
inline constexpr int64_t kMaxInstalledManifestBytes = 1048576;

// "sha256:" and the hex SHA-256 of the whole regular file at path, read as a stream
// through a fixed buffer. A link, folder, pipe or device is refused without being read.
Result<std::string> archiveSHA256(const std::string& path);

// name without its last 10 characters when it ends in ".vizediraz" in any letter case.
std::string archiveStem(std::string_view name);

// "<id>-<version>-<content hex[:n]>-<archive hex[:n]>.vizediraz"; the digests lose a
// leading "sha256:" and n is clamped to the shorter of the two hex texts.
std::string storedArchiveName(std::string_view id, std::string_view version, std::string_view content_digest,
                              std::string_view archive_digest, size_t n);

// The path of the stored archive in dir (`Dir` of the project) of the release of
// content_digest in entry: first the names the rule gives for each prefix length, then
// every entry of dir in name order; the first whose bytes match the release's first
// transport wins. "plugin.release_not_found" "no archive for grant digest" when the
// release or its archive digest is missing; "plugin.not_found" "installed archive
// missing for grant digest" when no file matches; a listing failure unchanged.
Result<std::string> archivePathFor(const std::string& dir, std::string_view content_digest,
                                   const RegistryPlugin& entry);

// The decoded "zar-plugin.toml" at the top of the archive at path: "plugin.bad_archive"
// when it does not open as ZIP, "plugin.manifest_invalid" when the member is missing,
// over 1 MiB, unreadable or not a manifest. Nothing else of the archive is checked.
Result<plugincontract::schema::Document> readInstalledManifest(const std::string& path);
// The table x."zar.state" of a manifest as a stored schema; none when its three texts
// are all empty (a missing key or a value that is not text counts as empty).
std::optional<RegistryStateSchema> stateSchemaOf(const plugincontract::schema::Document& manifest);
// "plugin.state_incompatible" "incompatible private-state schema" when the release of
// manifest cannot run on the state the entry's recorded schema describes.
Status checkStateSchema(const RegistryPlugin& entry, const plugincontract::schema::Document& manifest);
// The non-empty "capability" texts of a manifest's "requests" tables, in order.
std::vector<std::string> manifestRequestedCapabilities(const plugincontract::schema::Document& manifest);

}  // namespace zar::plugins
