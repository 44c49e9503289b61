#include "plugins/lifecycle/inspect.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/settings.h"
#include "plugincontract/problem/problem.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/trust/signatures.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;
using plugincontract::manifest::entriesOf;
using plugincontract::manifest::memberOf;
using plugincontract::manifest::nonEmptyStrings;
using plugincontract::manifest::tableOf;
using plugincontract::manifest::textOf;
using plugincontract::schema::Document;

struct ContributionSummaryRow {
  std::string_view table;
  std::string_view list;
  std::string_view kind;
};

constexpr std::array<ContributionSummaryRow, 12> kContributionSummaryRows{{
    {"contributions", "actions", "action"},
    {"contributions", "widgets", "widget"},
    {"contributions", "inspectors", "inspector"},
    {"contributions", "converters", "converter"},
    {"contributions", "viewers", "viewer"},
    {"contributions", "panels", "panel"},
    {"contributions", "events", "event"},
    {"contributions", "services", "service"},
    {"contributions", "executable", "executable"},
    {"contributions", "host_openers", "host_opener"},
    {"admin", "views", "native_page"},
    {"admin", "viewers", "native_viewer"},
}};

bool reportBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The first kMaxLicenceTextBytes of the file at path.
// The problem of a member that cannot be read names the member, never where the
// host unpacked it: the detail reaches clients.
std::unexpected<Error> licenceMemberUnreadable(std::string_view member, int code) {
  if (code == ENOENT || code == ENOTDIR) {
    return FailIssue("plugin.licence_invalid", Sprintf("licence member %q is missing", member));
  }
  if (code == EISDIR) return FailIssue("plugin.licence_invalid", Sprintf("licence member %q is a folder", member));
  return FailIssue("plugin.licence_invalid", Sprintf("licence member %q cannot be read", member));
}

Result<std::string> readLicencePrefix(const std::string& path, std::string_view member) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return licenceMemberUnreadable(member, errno);
  std::string out(kMaxLicenceTextBytes, '\0');
  size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return licenceMemberUnreadable(member, code);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

}  // namespace

std::vector<ContributionSummary> contributionSummaries(const Document& manifest) {
  std::vector<ContributionSummary> out;
  for (const ContributionSummaryRow& row : kContributionSummaryRows) {
    for (const Document* item : entriesOf(tableOf(&manifest, row.table), row.list)) {
      std::string_view id = textOf(item, "id");
      if (!id.empty()) out.push_back({std::string(row.kind), std::string(id)});
    }
  }
  if (plugincontract::manifest::ParseSettingsDeclaration(manifest).Present) out.push_back({"settings", "settings"});
  return out;
}

std::vector<CapabilityRequestSummary> capabilityRequests(const Document& manifest) {
  std::vector<CapabilityRequestSummary> out;
  // The requests read as the grants that would equal them, scope included.
  for (Grant& g : grantsFromManifest(manifest)) out.push_back({std::move(g.Capability), false, std::move(g.Scope)});
  return out;
}

InspectReport inspectReportFromManifest(const Document& manifest, std::string_view content_digest,
                                        std::string_view archive_digest) {
  InspectReport r;
  r.ReleaseTrust = "unsigned";
  r.ID = std::string(textOf(&manifest, "id"));
  r.Name = std::string(textOf(&manifest, "name"));
  r.Version = std::string(textOf(&manifest, "version"));
  r.ContentDigest = std::string(content_digest);
  r.ArchiveDigest = std::string(archive_digest);
  const Document* publisher = tableOf(&manifest, "publisher");
  r.PublisherName = std::string(textOf(publisher, "name"));
  r.PublisherKeyIDs = nonEmptyStrings(memberOf(publisher, "key_ids"));
  r.Homepage = std::string(textOf(&manifest, "homepage"));
  r.Source = std::string(textOf(&manifest, "source"));
  r.Tagline = std::string(textOf(&manifest, "tagline"));
  r.LicenseExpression = std::string(textOf(tableOf(&manifest, "license"), "expression"));
  const Document* compatibility = tableOf(&manifest, "compatibility");
  r.CompatibilityZar = std::string(textOf(compatibility, "zar"));
  r.GuestABI = std::string(textOf(compatibility, "guest_abi"));
  r.BrowserBridge = std::string(textOf(compatibility, "browser_bridge"));
  r.Contributions = contributionSummaries(manifest);
  r.RequestedCapabilities = capabilityRequests(manifest);
  if (reportBlank(r.LicenseExpression)) r.LicenseExpression = "NOASSERTION";
  if (reportBlank(r.Name)) r.Name = r.ID;
  return r;
}

Result<std::string> readTextMember(const std::string& tree, std::string_view path) {
  const std::string cleaned = base::Clean(path);
  const std::string joined = base::Join(tree, cleaned);
  if (!pathUnder(tree, joined)) {
    return FailIssue("plugin.path_invalid", Sprintf("licence path escapes package: %q", cleaned));
  }
  return readLicencePrefix(joined, cleaned);
}

Result<InspectReport> buildInspectReport(const std::string& tree, std::string_view archive_digest,
                                         std::string_view content_digest, const TrustStoreFile& store) {
  auto manifest = plugincontract::manifest::LoadManifestTOML(tree);
  if (!manifest) return Fail(asPackageIssue(manifest.error(), "plugin.manifest_invalid"));
  InspectReport r = inspectReportFromManifest(*manifest, content_digest, archive_digest);

  const Document* license = tableOf(&*manifest, "license");
  if (std::string_view notice = textOf(license, "notice"); !notice.empty()) {
    r.NoticeDeclared = true;
    r.Notice = ZAR_TRY(readTextMember(tree, notice));
  }
  for (const std::string& file : nonEmptyStrings(memberOf(license, "files"))) {
    std::string text = ZAR_TRY(readTextMember(tree, file));
    r.LicenceTexts.push_back({file, std::move(text)});
  }

  auto verdict = ZAR_TRY(evaluateSignatures(tree, store, r.ID, content_digest, r.PublisherKeyIDs));
  r.Signatures = std::move(verdict.Reports);
  r.ReleaseTrust = std::move(verdict.ReleaseTrust);
  r.SBOMPresent = base::Exists(base::Join(tree, "META-INF", "sbom.cdx.json"));
  return r;
}

}  // namespace zar::plugins
