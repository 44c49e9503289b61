// Package runtimes: the browser runtime (entry document, scripts, styles, worker,
// WebAssembly) that a "package-runtime" executable contribution ships under its
// runtime_root, extracted once per release into
// `.zevarizov/cache/runtime/plugins/<url digest>/` with a marker and a content revision,
// confined there for serving, found again from its URL digest, described by preload
// hints, and warmed ahead of the first request.
//
// Thread safety: materialisation of one content digest is serialised across the process
// by that digest's lock and never takes the host lock; ResolvePackageRuntime answers
// from the process-wide slot cache (host/hooks.h) and builds the executable registry
// under mu only on a miss; PackageRuntimeZipPath takes mu itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/host/hooks.h"

namespace zar::plugins {
class ContributionsHost;  // plugins/host/contributions_host.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

inline constexpr std::string_view kPackageRuntimeMarker = ".zar-materialized";
inline constexpr std::string_view kPackageRuntimeRevisionFile = ".zar-materialized-revision";

// One preload hint of a runtime document.
struct PackageRuntimePreloadAsset {
  std::string Href;
  std::string As;  // "script", "document", "style", "worker" or "fetch"
  std::string CrossOrigin;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("href", &PackageRuntimePreloadAsset::Href),
                        json::Field("as", &PackageRuntimePreloadAsset::As),
                        json::Field("crossOrigin", &PackageRuntimePreloadAsset::CrossOrigin, json::OmitEmpty));
  }
  bool operator==(const PackageRuntimePreloadAsset&) const = default;
};

// The runtime root with '\' as '/', trimmed, one leading '/' dropped and a trailing '/'
// added; "" when it is empty or holds ".." anywhere.
std::string normalizeRuntimeRoot(std::string_view runtime_root);

// The release's cache folder below the project root.
std::string PackageRuntimeCacheDir(std::string_view project_root, std::string_view content_digest);
// Whether the marker holds the digest and the folder has, directly in it, a non-empty
// regular file of the runtime.
bool PackageRuntimeCacheReady(const std::string& cache_dir, std::string_view content_digest);
// The trimmed revision file, "" when it cannot be read.
std::string ReadPackageRuntimeRevisionFile(const std::string& cache_dir);
// The absolute path of rel inside the release's cache folder (executable::JailRole).
Result<std::string> JailPackageRuntimeFile(std::string_view project_root, std::string_view content_digest,
                                           std::string_view rel);

// Extracts the archive's members under the runtime root into the release's cache
// folder, each checked against the package inventory, then writes the marker and the
// revision. A folder whose marker already holds the digest is left as it is. A failure
// leaves what was extracted and no marker, so the next call extracts again.
Status MaterializePackageRuntime(std::string_view project_root, const std::string& archive_path,
                                 std::string_view content_digest, std::string_view runtime_root);
// The revision of an extracted runtime: 64 hex digits of an HMAC over the digest, the
// members' relative names and their extracted files' SHA-256; "" when a member's file
// cannot be located or read, or nothing is listed.
std::string computePackageRuntimeRevision(std::string_view project_root, const std::string& archive_path,
                                          std::string_view content_digest, std::string_view runtime_root);

// The stored archive of the plugin's release, from the registry file. Takes mu.
Result<std::string> PackageRuntimeZipPath(ContributionsHost* host, std::string_view plugin_id,
                                          std::string_view content_digest);
// The package runtime whose release has this URL digest (any case, 64 characters).
Result<PackageRuntimeSlot> ResolvePackageRuntime(ContributionsHost* host, std::string_view url_digest);

// The hints of one document of the cache folder: its scripts and stylesheets, then a
// top-level "worker.js" and the top-level ".wasm" files.
std::vector<PackageRuntimePreloadAsset> PackageRuntimeDocumentPreloads(const std::string& cache_dir,
                                                                       std::string_view document);
// For each document: the occupancy-theme script, the document itself, then its hints.
std::map<std::string, std::vector<PackageRuntimePreloadAsset>> PackageRuntimePreloadByDocument(
    const std::string& cache_dir, const std::vector<std::string>& documents);

// Materialises every package runtime of the enabled releases, one after another,
// ignoring failures.
void WarmEnabledPackageRuntimes(ContributionsHost* host);
// The same for one release.
void WarmPackageRuntimeForPlugin(ContributionsHost* host, std::string_view plugin_id, std::string_view content_digest);
// Puts the warm-up of one release behind the lifecycle's seam (the enable warms the
// release it enabled), over the hooks installed before.
void InstallPackageRuntimes(const std::shared_ptr<ContributionsHost>& host);

}  // namespace zar::plugins::contrib
