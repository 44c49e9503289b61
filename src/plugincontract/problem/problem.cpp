#include "plugincontract/problem/problem.h"

#include <array>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"
#include "plugincontract/bridge/issue.h"

namespace zar::plugincontract {

namespace problemtable {
namespace {

constexpr int kTitleLimit = 256;
constexpr int kDetailLimit = 4096;
constexpr std::string_view kGenericTitle = "Plugin operation failed";
constexpr std::string_view kRedacted = "secret material redacted";

// Two parallel lists in the fixed order of the code table; the array types keep
// them the same length.
constexpr std::array<std::string_view, 42> kCodes = {
    "plugin.path_invalid",
    "plugin.duplicate_member",
    "plugin.expansion_exceeded",
    "plugin.manifest_invalid",
    "plugin.inventory_invalid",
    "plugin.signature_invalid",
    "plugin.licence_invalid",
    "plugin.grant_widened",
    "plugin.grant_invalid",
    "plugin.release_not_found",
    "plugin.archive_too_large",
    "plugin.member_limit_exceeded",
    "plugin.member_too_large",
    "plugin.bad_archive",
    "plugin.member_tampered",
    "plugin.wasm_invalid",
    "plugin.quarantined",
    "plugin.precondition_failed",
    "plugin.capability_denied",
    "plugin.digest_stale",
    "plugin.state_incompatible",
    "plugin.not_found",
    "plugin.not_enabled",
    "plugin.stage_not_found",
    "plugin.stage_expired",
    "plugin.already_installed",
    "plugin.already_enabled",
    "plugin.version_repacked",
    "plugin.conflict",
    "plugin.limit_exceeded",
    "plugin.internal",
    "plugin.unsupported",
    "plugin.abi_unsupported",
    "plugin.wasm_import_invalid",
    "plugin.unauthorized",
    "plugin.forbidden",
    "plugin.read_only_mode",
    "plugin.remote_forbidden",
    "plugin.csrf_invalid",
    "plugin.invalid_input",
    "plugin.timeout",
    "plugin.worker_lost",
};
constexpr std::array<std::string_view, 42> kTitles = {
    "Illegal member path",
    "Duplicate inventory path",
    "ZIP expansion exceeded",
    "Manifest invalid",
    "Inventory invalid",
    "Signature invalid",
    "Licence invalid",
    "Grant exceeds manifest request",
    "Grant shape invalid",
    "Release not installed",
    "Archive too large",
    "Too many ZIP members",
    "Member too large",
    "ZIP container unusable",
    "Member hash or size mismatch",
    "Module bytes invalid",
    "Release quarantined",
    "Lifecycle precondition failed",
    "Missing or narrowed grant",
    "Content digest no longer matches",
    "Private state schema mismatch",
    "Plugin identity unknown",
    "Release not active",
    "Stage token unknown",
    "Stage past lifetime",
    "Duplicate install",
    "Already enabled",
    "SemVer collision with a different digest",
    "Concurrent mutation conflict",
    "Host resource limit",
    "Host internal error",
    "Contribution unavailable",
    "ABI major unsupported",
    "Guest imports not declared",
    "No authenticated identity",
    "Authenticated but not permitted",
    "Server is read-only",
    "Remote plaintext mutation refused",
    "CSRF proof missing or wrong",
    "Request body invalid",
    "Deadline exceeded",
    "Worker exited unexpectedly",
};

// Whole details are dropped rather than masked: a key block cut in the middle is
// still a leak, and the detail is only ever a human's hint.
bool holdsSecretMaterial(std::string_view detail) {
  if (detail.empty()) return false;
  const std::string upper = base::ToUpperString(detail);
  return upper.find("PRIVATE KEY") != std::string::npos || upper.find("BEGIN OPENSSH") != std::string::npos;
}


}  // namespace
}  // namespace problemtable

Error IssueError(std::string code, std::string detail) {
  return Error::Of(PackageIssue{std::move(code), std::move(detail)});
}

std::string_view ProblemTitle(std::string_view code) {
  for (size_t i = 0; i < problemtable::kCodes.size(); ++i)
    if (problemtable::kCodes[i] == code) return problemtable::kTitles[i];
  return problemtable::kGenericTitle;
}

std::string BoundText(std::string_view text, int limit) {
  text = base::TrimUnicodeSpace(text);
  if (limit <= 0) return {};
  if (base::RuneCount(text) <= static_cast<size_t>(limit)) return std::string(text);
  std::string out;
  out.reserve(static_cast<size_t>(limit) * 2);
  for (int n = 0; n < limit && !text.empty(); ++n) {
    base::Rune r = base::DecodeRune(text);
    base::AppendRune(out, r.cp);
    text.remove_prefix(r.width);
  }
  return out;
}

Problem NewProblem(std::string_view code, std::string_view detail) {
  std::string_view trimmed = base::TrimUnicodeSpace(code);
  if (trimmed.empty()) trimmed = "plugin.internal";
  Problem p;
  p.Schema = std::string(kProblemSchema);
  p.Code = std::string(trimmed);
  p.Title = BoundText(ProblemTitle(trimmed), problemtable::kTitleLimit);
  const std::string_view shown = problemtable::holdsSecretMaterial(detail) ? problemtable::kRedacted : detail;
  p.Detail = BoundText(shown, problemtable::kDetailLimit);
  if (p.Detail.empty()) p.Detail = p.Title;
  return p;
}

Problem ProblemFromError(const Error* err) {
  if (err) {
    if (const PackageIssue* issue = err->As<PackageIssue>()) return NewProblem(issue->Code, issue->Detail);
    // A bridge refusal counts only where no package issue is found anywhere in the chain.
    if (const auto* issue = err->As<bridge::BrowserBridgeIssue>()) return NewProblem(issue->Code, issue->Detail);
  }
  return NewProblem("plugin.internal", "internal error");
}

}  // namespace zar::plugincontract
