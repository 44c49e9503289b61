#include "executable/provider_testpreview.h"

#include "base/strings.h"

namespace zar::executable {

namespace {

Result<Manifest> inspectTestPreview(const InspectRequest& req) {
  ZAR_CHECK(req.Ctx.Err());
  const std::string& rev = req.SourceSHA256;
  if (req.Head.size() < kTestPreviewMagic.size() + 1) {
    return Fail(ProblemErr(kProblemParse, "test-preview header truncated", rev));
  }
  if (std::string_view(req.Head).substr(0, kTestPreviewMagic.size()) != kTestPreviewMagic) {
    return Fail(ProblemErr(kProblemParse, "test-preview magic mismatch", rev));
  }
  const char mode = req.Head[kTestPreviewMagic.size()];
  switch (mode) {
    case '0':
    case '3':
      break;
    case '1':
      return Fail(ProblemErr(kProblemParse, "fixture declares unsafe parse", rev));
    case '2':
      return Fail(ProblemErr(kProblemLimit, "fixture declares ambiguous limit", rev));
    default:
      return Fail(ProblemErr(kProblemParse, "unknown test-preview mode", rev));
  }
  Manifest m;
  m.Provider = {std::string(kTestPreviewID), "", std::string(kTestPreviewVersion)};
  m.Format = {"test", "Executable preview test fixture", "test", "fixture"};
  // Namespaced under the provider's id, so its "schema" and "provider" members can never
  // be taken for the manifest's own.
  m.Metadata = json::Raw(
      R"({"test-preview":{"fixture":"golden-shaped","provider":{"id":"other"},)"
      R"("schema":"must-not-override-common","unknownFutureField":true}})");
  Entry e;
  e.ID = std::string(kTestPreviewEntry);
  e.Name = "fixture-entry";
  e.Kind = "program";
  e.Type = "TEST";
  e.Actions = {Action{"extract", {"raw"}, {}}, Action{"run", {}, {std::string(kTestPreviewProfile)}}};
  m.Entries.push_back(std::move(e));
  LaunchProfile lp;
  lp.ID = std::string(kTestPreviewProfile);
  lp.Engine = std::string(kTestPreviewProfile);
  lp.Available = true;
  lp.Input = "source";
  lp.ArtifactsRevision = "opaque:test-launch";
  m.LaunchProfiles.push_back(std::move(lp));
  if (mode == '3') m.Warnings.push_back({"limit", "fixture partial listing capped safely"});
  return m;
}

Result<ExtractResult> extractTestPreview(const ProviderExtractRequest& req) {
  ZAR_CHECK(req.Ctx.Err());
  if (req.Representation != "raw") {
    return Fail(ProblemErr(kProblemParse, Sprintf("unsupported representation %q", req.Representation),
                               req.SourceSHA256));
  }
  if (req.EntryID != kTestPreviewEntry) return Fail(ProblemErr(kProblemParse, "unknown entry id", req.SourceSHA256));
  // The name is hostile on purpose: whoever writes the artifact must keep only its last
  // element and defuse the device stem.
  return ExtractResult{"application/octet-stream", "../../../CON.txt", "ZAR-TEST-PREVIEW-ARTIFACT\n"};
}

}  // namespace

ProviderDef TestPreviewProvider() {
  ProviderDef p;
  p.ID = std::string(kTestPreviewID);
  p.Version = std::string(kTestPreviewVersion);
  p.Extensions = {".tprev"};
  p.Signatures = {SignatureSpec{0, std::string(kTestPreviewMagic)}};
  p.Inspect = inspectTestPreview;
  p.Extract = extractTestPreview;
  return p;
}

}  // namespace zar::executable
