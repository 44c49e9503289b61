#include "server/api/executable/executable_routes.h"

#include <chrono>
#include <string>
#include <utility>

#include "app/engine.h"
#include "app/executable/operations.h"
#include "app/executable/project_executables.h"
#include "base/ids.h"
#include "base/strings.h"
#include "executable/checkpoint.h"
#include "files/index/paths.h"
#include "server/api/executable/executable_problem.h"
#include "server/api/executable/executable_shared.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::executable {

namespace ex = zar::executable;

namespace {

std::string trimmedText(std::string_view v) { return std::string(base::TrimSpace(v)); }

struct extractBody {
  std::string Entry, Representation, Dest, SourceRevision, ExpectedSourceSHA256;
  bool UniqueBeside = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("entry", &extractBody::Entry), Field("representation", &extractBody::Representation),
                        Field("dest", &extractBody::Dest), Field("uniqueBeside", &extractBody::UniqueBeside),
                        Field("sourceRevision", &extractBody::SourceRevision),
                        Field("expectedSourceSHA256", &extractBody::ExpectedSourceSHA256));
  }
};

struct posterPathBody {
  std::string ProfileID, EntryID, SourceRevision, ExpectedSourceSHA256, ArtifactsRevision;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("profileId", &posterPathBody::ProfileID), Field("entryId", &posterPathBody::EntryID),
                        Field("sourceRevision", &posterPathBody::SourceRevision),
                        Field("expectedSourceSHA256", &posterPathBody::ExpectedSourceSHA256),
                        Field("artifactsRevision", &posterPathBody::ArtifactsRevision));
  }
};

struct checkpointStoreBody {
  std::string Dest, Bytes, SourceRevision, ExpectedSourceSHA256, ProfileID, EntryID, ArtifactsRevision;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("dest", &checkpointStoreBody::Dest), Field("bytes", &checkpointStoreBody::Bytes),
                        Field("sourceRevision", &checkpointStoreBody::SourceRevision),
                        Field("expectedSourceSHA256", &checkpointStoreBody::ExpectedSourceSHA256),
                        Field("profileId", &checkpointStoreBody::ProfileID),
                        Field("entryId", &checkpointStoreBody::EntryID),
                        Field("artifactsRevision", &checkpointStoreBody::ArtifactsRevision));
  }
};

struct pathReply {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &pathReply::Path)); }
};

struct checkpointReply {
  ex::CheckpointHeader Header;
  std::string Payload;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("header", &checkpointReply::Header),
                        json::Field("payload", &checkpointReply::Payload));
  }
};

// An inspection under the inspect context of r, cancelled once it returns.
template <class Call>
auto withinInspectLimit(const net::Request& r, base::Context::Clock::duration limit, Call call) {
  base::CancelableContext ctx = executableInspectContext(r, limit);
  auto out = call(ctx.ctx);
  ctx.cancel();
  return out;
}

void traceSince(net::ResponseWriter& w, std::chrono::steady_clock::time_point start, const app::InspectTimings& t) {
  appendInspectTrace(w, std::chrono::steady_clock::now() - start, {t.SQLite, t.Read, t.Merge, t.Wasm});
}

}  // namespace

void handleExecutableCapabilities(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto status = e.ExecutableOps().ExecutableCapabilities(r.Context());
  if (!status) return writeExecutableErr(w, status.error());
  writeJSON(w, *status);
}

void serveExecutableInspect(app::Engine& e, net::ResponseWriter& w, net::Request& r,
                            base::Context::Clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  auto traced = withinInspectLimit(r, limit, [&](const base::Context& ctx) {
    return e.ExecutableOps().InspectExecutableTraced(ctx, r.PathValue("path"));
  });
  if (!traced) return writeExecutableErr(w, traced.error());
  traceSince(w, start, traced->Timings);
  writeExecutableInspectJSON(w, r, traced->Manifest);
}

void handleExecutableInspect(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  serveExecutableInspect(e, w, r, kExecutableInspectLimit);
}

void handleExecutablePreviewEligible(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto candidate = e.Executables().ExecutablePreviewCandidateForFile(r.Context(), r.PathValue("path"));
  if (!candidate) return writeExecutableErr(w, candidate.error());
  writeJSON(w, *candidate);
}

void serveExecutablePreview(app::Engine& e, net::ResponseWriter& w, net::Request& r,
                            base::Context::Clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  auto preview = withinInspectLimit(
      r, limit, [&](const base::Context& ctx) { return e.Executables().ExecutablePreview(ctx, r.PathValue("path")); });
  if (!preview) return writeExecutableErr(w, preview.error());
  if (!preview->Eligible) return writeJSONBytes(w, R"({"eligible":false})");
  traceSince(w, start, preview->Timings);
  auto manifest = json::Encode(preview->Manifest);
  if (!manifest) return writeErr(w, manifest.error());
  const std::string body = R"({"eligible":true,"manifest":)" + *manifest + "}";
  writeExecutableInspectJSON(w, r, preview->Manifest, &body);
}

void handleExecutablePreview(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  serveExecutablePreview(e, w, r, kExecutableInspectLimit);
}

void handleExecutableArtifact(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string entry = trimmedText(r.Query().Get("entry"));
  const std::string representation = trimmedText(r.Query().Get("representation"));
  if (entry.empty() || representation.empty()) return net::HttpError(w, "entry and representation required", 400);
  auto rev = executableSourceRevision(r, "");
  if (!rev) return net::HttpError(w, "source revision required", 400);
  auto artifact = e.ExecutableOps().ExecutableArtifact(r.Context(), r.PathValue("path"), *rev, entry, representation);
  if (!artifact) return writeExecutableErr(w, artifact.error());
  net::Header& h = w.Headers();
  std::string type = trimmedText(artifact->MIME);
  h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  if (!artifact->Filename.empty()) h.Set("Content-Disposition", attachmentDisposition(artifact->Filename));
  if (!artifact->SourceRevision.empty()) {
    h.Set("ETag", "\"" + artifact->SourceRevision + "\"");
    h.Set("X-Zar-Source-Revision", "\"" + artifact->SourceRevision + "\"");
  }
  h.Set("Cache-Control", "private, no-cache");
  if (artifact->Size > 0) h.Set("Content-Length", std::to_string(artifact->Size));
  w.WriteHeader(200);
  if (!artifact->Body) return;
  // A client that goes away ends the copy; what was sent stays sent.
  char buf[32768];
  for (size_t n; (n = artifact->Body->Read(buf, sizeof buf)) > 0;) {
    if (!w.Write(std::string_view(buf, n))) break;
  }
  artifact->Body->Close();
}

void handleExecutableExtract(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  extractBody body;
  if (!project::decodeJSON(r, body)) return net::HttpError(w, "invalid json", 400);
  const std::string entry = trimmedText(body.Entry), representation = trimmedText(body.Representation);
  if (entry.empty() || representation.empty()) return net::HttpError(w, "entry and representation required", 400);
  const std::string dest = files::MustSlash(base::TrimSpace(body.Dest));
  if (!body.UniqueBeside && dest.empty()) return net::HttpError(w, "entry, representation, and dest required", 400);
  auto rev = executableSourceRevision(r, bodySourceRevision(body.SourceRevision, body.ExpectedSourceSHA256));
  if (!rev) return net::HttpError(w, "source revision required", 400);
  auto written = e.ExecutableOps().ExtractExecutable(r.Context(), r.PathValue("path"), *rev, entry, representation,
                                                     dest, body.UniqueBeside);
  if (!written) return writeExecutableErr(w, written.error());
  writeJSON(w, pathReply{*written});
}

void handleExecutablePosterPath(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  posterPathBody body;
  if (!project::decodeJSON(r, body)) return net::HttpError(w, "invalid json", 400);
  const std::string profile = trimmedText(body.ProfileID);
  if (profile.empty()) return net::HttpError(w, "profileId required", 400);
  auto rev = executableSourceRevision(r, bodySourceRevision(body.SourceRevision, body.ExpectedSourceSHA256));
  if (!rev) return net::HttpError(w, "source revision required", 400);
  const std::string artifacts = trimmedText(body.ArtifactsRevision);
  if (artifacts.empty()) return net::HttpError(w, "artifactsRevision required", 400);
  auto poster = e.ExecutableOps().ExecutablePoster(r.Context(), r.PathValue("path"), *rev, profile,
                                                   trimmedText(body.EntryID), artifacts);
  if (!poster) return writeExecutableErr(w, poster.error());
  net::Header& h = w.Headers();
  std::string type = trimmedText(poster->MediaType);
  h.Set("Content-Type", type.empty() ? "image/jpeg" : type);
  h.Set("Cache-Control", "private, no-cache");
  if (!poster->Generator.empty()) h.Set("X-Zar-Poster-Generator", poster->Generator);
  if (!poster->Warning.empty()) h.Set("X-Zar-Poster-Warning", poster->Warning);
  w.WriteHeader(200);
  (void)w.Write(poster->Data);
}

void handleExecutableCheckpointRead(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto rev = executableSourceRevision(r, "");
  if (!rev) return net::HttpError(w, "source revision required", 400);
  const std::string profile = trimmedText(r.Query().Get("profileId"));
  if (profile.empty()) return net::HttpError(w, "profileId required", 400);
  const std::string artifacts = trimmedText(r.Query().Get("artifactsRevision"));
  if (artifacts.empty()) return net::HttpError(w, "artifactsRevision required", 400);
  auto envelope = e.ExecutableOps().ReadExecutableCheckpoint(r.Context(), r.PathValue("path"), *rev, profile,
                                                             trimmedText(r.Query().Get("entryId")), artifacts);
  if (!envelope) return writeExecutableErr(w, envelope.error());
  writeJSON(w, checkpointReply{std::move(envelope->Header), base::Base64Encode(envelope->Payload)});
}

void handleExecutableCheckpointStore(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  checkpointStoreBody body;
  if (!project::decodeJSON(r, body)) return net::HttpError(w, "invalid json", 400);
  const std::string dest = trimmedText(body.Dest);
  if (dest.empty()) return net::HttpError(w, "dest required", 400);
  if (base::TrimSpace(body.Bytes).empty()) return net::HttpError(w, "bytes required", 400);
  auto envelope = base::Base64Decode(base::TrimSpace(body.Bytes));
  if (!envelope) return net::HttpError(w, "invalid bytes encoding", 400);
  auto rev = executableSourceRevision(r, bodySourceRevision(body.SourceRevision, body.ExpectedSourceSHA256));
  if (!rev) return net::HttpError(w, "source revision required", 400);
  const std::string profile = trimmedText(body.ProfileID);
  if (profile.empty()) return net::HttpError(w, "profileId required", 400);
  const std::string artifacts = trimmedText(body.ArtifactsRevision);
  if (artifacts.empty()) return net::HttpError(w, "artifactsRevision required", 400);
  auto stored = e.ExecutableOps().StoreExecutableCheckpoint(r.Context(), dest, *envelope, *rev, profile,
                                                            trimmedText(body.EntryID), artifacts);
  if (!stored) return writeExecutableErr(w, stored.error());
  writeJSON(w, pathReply{dest});
}

std::vector<Binding> PreviewHandlers() {
  using project::OnEngine;
  return {
      {"handleExecutableCapabilities", OnEngine<handleExecutableCapabilities>},
      {"handleExecutablePreviewEligible", OnEngine<handleExecutablePreviewEligible>},
      {"handleExecutablePreview", OnEngine<handleExecutablePreview>},
      {"handleExecutableInspect", OnEngine<handleExecutableInspect>},
      {"handleExecutableArtifact", OnEngine<handleExecutableArtifact>},
      {"handleExecutableExtract", OnEngine<handleExecutableExtract>},
      {"handleExecutablePosterPath", OnEngine<handleExecutablePosterPath>},
      {"handleExecutableCheckpointRead", OnEngine<handleExecutableCheckpointRead>},
      {"handleExecutableCheckpointStore", OnEngine<handleExecutableCheckpointStore>},
  };
}

}  // namespace zar::server::api::executable
