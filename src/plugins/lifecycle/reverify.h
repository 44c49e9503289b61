// The proof, before a release runs, that its stored archive is still the package that
// was installed: the container scan, a private extraction, the tree check, the guest
// import check and the inventory digest. Takes no lock (enabling runs it under the host
// lock) and works only in its own temporary folder; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::plugins {

// The prefix of the temporary folder the re-verification extracts into.
inline constexpr std::string_view kReverifyTempPrefix = "zar-plugin-reverify-";

// No error when the archive at path is a valid package whose inventory content digest is
// content_digest. Refusals are PackageIssues: "plugin.bad_archive" for an archive that
// does not open as ZIP, the scan's or the tree check's own issue (a plain tree error
// as "plugin.manifest_invalid"), "plugin.inventory_invalid" for an unreadable inventory
// and "plugin.digest_stale" "installed inventory digest does not match request".
Status inspectInstalledArchive(const std::string& path, std::string_view content_digest);

}  // namespace zar::plugins
