// Inspect reports: what the operator reads before trusting a package. The stage report is
// built from an extracted tree (licence texts, notice, signatures, SBOM flag); the manifest
// part alone is shared with the report of an installed plugin. Pure functions of their
// arguments and the tree they read; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/registry.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {

// A licence or notice text is cut to this many bytes.
inline constexpr size_t kMaxLicenceTextBytes = 1048576;

struct LicenceText {
  std::string Path;  // the item of the licence "files" list as written
  std::string Text;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &LicenceText::Path), json::Field("text", &LicenceText::Text));
  }
};

struct ContributionSummary {
  std::string Kind;
  std::string ID;

  bool operator==(const ContributionSummary&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("kind", &ContributionSummary::Kind), json::Field("id", &ContributionSummary::ID));
  }
};

struct CapabilityRequestSummary {
  std::string Capability;
  bool Granted = false;  // reports of packages never set it
  // The scope the manifest asks for, so a reviewer can grant exactly what was requested.
  AnyMap Scope;

  bool operator==(const CapabilityRequestSummary&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("capability", &CapabilityRequestSummary::Capability),
                        json::Field("granted", &CapabilityRequestSummary::Granted, json::OmitEmpty),
                        json::Field("scope", &CapabilityRequestSummary::Scope, json::OmitEmpty));
  }
};

struct InspectReport {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string ContentDigest;
  std::string ArchiveDigest;
  std::string PublisherName;
  std::vector<std::string> PublisherKeyIDs;
  std::string Homepage;
  std::string Source;
  std::string Tagline;
  std::string IconPath;
  std::string LicenseExpression;
  std::vector<LicenceText> LicenceTexts;
  std::string Notice;
  bool NoticeDeclared = false;
  std::vector<SignatureReport> Signatures;
  std::string ReleaseTrust;
  bool SBOMPresent = false;
  std::string CompatibilityZar;
  std::string GuestABI;
  std::string BrowserBridge;
  // Written as [] when empty, never null: readers iterate them without a check.
  std::vector<ContributionSummary> Contributions;
  std::vector<CapabilityRequestSummary> RequestedCapabilities;

  static constexpr auto JsonFields() {
    using R = InspectReport;
    return json::Fields(
        json::Field("id", &R::ID), json::Field("name", &R::Name), json::Field("version", &R::Version),
        json::Field("content_digest", &R::ContentDigest), json::Field("archive_digest", &R::ArchiveDigest),
        json::Field("publisher_name", &R::PublisherName, json::OmitEmpty),
        json::Field("publisher_key_ids", &R::PublisherKeyIDs, json::OmitEmpty),
        json::Field("homepage", &R::Homepage, json::OmitEmpty), json::Field("source", &R::Source, json::OmitEmpty),
        json::Field("tagline", &R::Tagline, json::OmitEmpty), json::Field("icon_path", &R::IconPath, json::OmitEmpty),
        json::Field("license_expression", &R::LicenseExpression),
        json::Field("licence_texts", &R::LicenceTexts, json::OmitEmpty),
        json::Field("notice", &R::Notice, json::OmitEmpty),
        json::Field("notice_declared", &R::NoticeDeclared, json::OmitEmpty),
        json::Field("signatures", &R::Signatures, json::OmitEmpty), json::Field("release_trust", &R::ReleaseTrust),
        json::Field("sbom_present", &R::SBOMPresent, json::OmitEmpty),
        json::Field("compatibility_zar", &R::CompatibilityZar, json::OmitEmpty),
        json::Field("guest_abi", &R::GuestABI, json::OmitEmpty),
        json::Field("browser_bridge", &R::BrowserBridge, json::OmitEmpty),
        json::Field("contributions", &R::Contributions),
        json::Field("requested_capabilities", &R::RequestedCapabilities));
  }
};

// One summary per contribution list item with a non-empty text id, in the fixed order
// of the kinds, then "settings" when the manifest declares settings.
std::vector<ContributionSummary> contributionSummaries(const plugincontract::schema::Document& manifest);
// The capability of every "requests" item that names one, in order, none granted.
std::vector<CapabilityRequestSummary> capabilityRequests(const plugincontract::schema::Document& manifest);

// The part of a report the manifest alone gives: names, publisher, licence expression
// ("NOASSERTION" when blank), compatibility, summaries; release_trust "unsigned".
InspectReport inspectReportFromManifest(const plugincontract::schema::Document& manifest,
                                        std::string_view content_digest, std::string_view archive_digest);

// The first kMaxLicenceTextBytes of the tree member at path; a path leaving the tree
// gives "plugin.path_invalid", an unreadable member "plugin.licence_invalid".
Result<std::string> readTextMember(const std::string& tree, std::string_view path);

// The report of an extracted, checked package tree: the manifest part, notice and licence
// texts, the signatures against store, and the SBOM flag.
Result<InspectReport> buildInspectReport(const std::string& tree, std::string_view archive_digest,
                                         std::string_view content_digest, const TrustStoreFile& store);

}  // namespace zar::plugins
