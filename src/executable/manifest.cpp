#include "executable/manifest.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::executable {

Result<Manifest> UnmarshalManifest(std::string_view data) {
  Manifest m;
  zar::Status st = json::Decode(data, m);
  if (!st) return Fail(st.error());
  return m;
}

Result<std::string> MarshalManifest(const Manifest& m) { return json::Encode(m); }

namespace {

// The member named key, matched without regard to case as the lenient decoding does;
// the last of several wins.
const json::Value* memberFold(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, v] : obj.Members()) {
    if (base::EqualFold(name, key)) found = &v;
  }
  return found;
}

// The occupancy content digest of the metadata, "" when the metadata does not decode
// as an object whose occupancy is an object with a textual contentDigest.
std::string occupancyContentDigest(const json::Raw& metadata) {
  if (metadata.Empty()) return {};
  auto v = json::Parse(metadata.Text());
  if (!v || !v->IsObject()) return {};
  const json::Value* occ = memberFold(*v, "occupancy");
  if (!occ || occ->IsNull()) return {};
  if (!occ->IsObject()) return {};
  const json::Value* digest = memberFold(*occ, "contentDigest");
  if (!digest || !digest->IsString()) return {};
  return digest->AsString();
}

}  // namespace

std::string InspectETag(const Manifest& m) {
  std::string tag(base::TrimUnicodeSpace(m.Source.SHA256));
  if (tag.empty()) return {};
  std::string_view id = base::TrimUnicodeSpace(m.Provider.ID);
  std::string_view version = base::TrimUnicodeSpace(m.Provider.Version);
  if (!id.empty() || !version.empty()) {
    tag += "-";
    tag += id;
    tag += "@";
    tag += version;
  }
  if (std::string digest = occupancyContentDigest(m.Metadata); !digest.empty()) {
    tag += "-" + digest + "-";
    for (size_t i = 0; i < m.LaunchProfiles.size(); ++i) {
      const LaunchProfile& p = m.LaunchProfiles[i];
      if (i > 0) tag += ";";
      tag += p.ID + ":" + p.ArtifactsRevision + ":" + (p.Available ? "true" : "false") + ":" +
             base::JoinStrings(p.Missing, ",");
    }
  }
  return "\"" + tag + "\"";
}

std::string Problem::Error() const {
  if (!Detail.empty()) return Code + ": " + Detail;
  if (!Title.empty()) return Code + ": " + Title;
  return Code;
}

std::string_view ProblemTitle(std::string_view code) {
  if (code == kProblemParse) return "Parse failed";
  if (code == kProblemLimit) return "Limit exceeded";
  if (code == kProblemStaleSource) return "Source changed";
  if (code == kProblemStaleArtifacts) return "Artifacts changed";
  if (code == kProblemExecutionDisabled) return "Execution disabled";
  if (code == kProblemOverwrite) return "Destination exists";
  return {};
}

Problem NewProblem(std::string_view code, std::string_view title, std::string_view detail,
                   std::string_view source_revision) {
  Problem p;
  p.Code = std::string(code);
  p.Type = std::string(kProblemTypePrefix) + p.Code;
  p.Title = std::string(title.empty() ? ProblemTitle(code) : title);
  // Cut by code points so a long detail never ends inside a character.
  size_t at = 0, runes = 0;
  while (at < detail.size() && runes < kProblemDetailMax) {
    at += base::DecodeRune(detail.substr(at)).width;
    ++runes;
  }
  p.Detail = std::string(detail.substr(0, at));
  p.SourceRevision = std::string(source_revision);
  return p;
}

zar::Error ProblemError(Problem p) { return zar::Error::Of(std::move(p)); }

zar::Error ProblemWithRevision(const zar::Error& err, std::string_view source_revision) {
  const Problem* p = err.As<Problem>();
  if (!p || !p->SourceRevision.empty()) return err;
  Problem copy = *p;
  copy.SourceRevision = std::string(source_revision);
  return ProblemError(std::move(copy));
}

zar::Error ProblemErr(std::string_view code, std::string_view detail, std::string_view source_revision) {
  return ProblemError(NewProblem(code, {}, detail, source_revision));
}

}  // namespace zar::executable
