#include "server/api/executable/executable_session.h"

#include <chrono>
#include <string>
#include <utility>

#include "app/engine.h"
#include "app/executable/operations.h"
#include "base/ids.h"
#include "base/strings.h"
#include "executable/bundle_wire.h"
#include "executable/poster.h"
#include "net/multipart.h"
#include "server/api/executable/executable_problem.h"
#include "server/api/executable/executable_shared.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "server/session.h"

namespace zar::server::api::executable {

namespace ex = zar::executable;

namespace {

// Everything of a multipart poster besides its image: the part headers and the claim.
constexpr size_t kPosterFormOtherBytes = 65536;
constexpr size_t kSourceNameMax = 120;

struct sessionCreateBody {
  std::string Path, SourceRevision, ExpectedSourceSHA256, ProfileID, EntryID, ArtifactsRevision;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &sessionCreateBody::Path),
                        Field("sourceRevision", &sessionCreateBody::SourceRevision),
                        Field("expectedSourceSHA256", &sessionCreateBody::ExpectedSourceSHA256),
                        Field("profileId", &sessionCreateBody::ProfileID), Field("entryId", &sessionCreateBody::EntryID),
                        Field("artifactsRevision", &sessionCreateBody::ArtifactsRevision));
  }
};

struct sessionCreateReply {
  std::string ID, BundleClaim, PosterClaim, SourceClaim;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &sessionCreateReply::ID), Field("bundleClaim", &sessionCreateReply::BundleClaim),
                        Field("posterClaim", &sessionCreateReply::PosterClaim),
                        Field("sourceClaim", &sessionCreateReply::SourceClaim));
  }
};

struct claimBody {
  std::string Claim;
  static constexpr auto JsonFields() { return json::Fields(json::Field("claim", &claimBody::Claim)); }
};

struct posterBody {
  std::string Claim, Image;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("claim", &posterBody::Claim), json::Field("image", &posterBody::Image));
  }
};

// The caller's principal, or nothing (401 written) without an identity.
std::optional<std::string> principalOf(net::ResponseWriter& w, const net::Request& r) {
  auto id = identityFrom(r);
  if (!id) {
    net::HttpError(w, "unauthorized: sign in", 401);
    return std::nullopt;
  }
  return executableSessionPrincipal(id->Name, id->FP);
}

std::string trimmed(std::string_view v) { return std::string(base::TrimSpace(v)); }

// Writes data a piece at a time: the writer then sends as it goes instead of first
// holding a copy of a whole program.
Status writePieces(net::ResponseWriter& w, std::string_view data) {
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0; at < data.size(); at += kPiece) ZAR_CHECK(w.Write(data.substr(at, kPiece)));
  return {};
}

// The store's refusals of the bundle and poster routes.
void writeSessionErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(ErrExecutableSessionNotFound)) return net::HttpError(w, err.Message(), 404);
  if (err.Is(ErrExecutableBundleClaimUsed) || err.Is(ErrExecutablePosterClaimUsed)) {
    return net::HttpError(w, err.Message(), 409);
  }
  if (err.Is(ErrExecutableBundleClaimInvalid) || err.Is(ErrExecutablePosterClaimInvalid)) {
    return net::HttpError(w, err.Message(), 403);
  }
  writeErr(w, err);
}

// The source route says why a spent claim cannot fetch the source again.
void writeExecutableSourceErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(ErrExecutableBundleClaimUsed)) {
    return net::HttpError(w, "source already fetched; Start again for a new session", 409);
  }
  writeSessionErr(w, err);
}

// The last "/"-separated segment of name once backslashes read as slashes, trailing
// slashes dropped; "/" when nothing else is left.
std::string lastSegment(std::string_view name, bool backslashes) {
  std::string n(name);
  if (backslashes) std::replace(n.begin(), n.end(), '\\', '/');
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  if (n == "/") return n;
  size_t at = n.rfind('/');
  return at == std::string::npos ? n : n.substr(at + 1);
}

}  // namespace

bool validSessionSourceName(std::string_view name) {
  std::string seg = lastSegment(name, true);
  if (seg == "." || seg == ".." || seg.size() > kSourceNameMax) return false;
  for (unsigned char c : seg) {
    if (c < 0x20 || c == '"' || c == '/' || c == '\\') return false;
  }
  return true;
}

void handleExecutableSessionCreate(executableSessionStore& store, Server&, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  sessionCreateBody body;
  if (!project::decodeJSON(r, body)) return net::HttpError(w, "invalid json", 400);
  const std::string path = trimmed(body.Path), profile = trimmed(body.ProfileID);
  if (path.empty() || profile.empty()) return net::HttpError(w, "path and profileId required", 400);
  auto rev = executableSourceRevision(r, bodySourceRevision(body.SourceRevision, body.ExpectedSourceSHA256));
  if (!rev) return net::HttpError(w, "source revision required", 400);
  const std::string artifacts = trimmed(body.ArtifactsRevision);
  if (artifacts.empty()) return net::HttpError(w, "artifactsRevision required", 400);
  auto bundle = e.ExecutableOps().PrepareExecutableLaunch(r.Context(), path, *rev, profile, trimmed(body.EntryID),
                                                        artifacts);
  if (!bundle) return writeExecutableErr(w, bundle.error());
  auto principal = principalOf(w, r);
  if (!principal) {
    ex::ZeroLaunchBundle(*bundle);
    return;
  }
  auto tokens = store.create(std::move(*principal), path, std::move(*bundle));
  if (!tokens) {
    if (tokens.error().Is(ErrExecutableSessionsFull)) return net::HttpError(w, tokens.error().Message(), 429);
    return writeErr(w, tokens.error());
  }
  appendServerTiming(w, "session-create", std::chrono::steady_clock::now() - start);
  writeJSON(w, sessionCreateReply{tokens->id, tokens->bundleClaim, tokens->posterClaim, tokens->bundleClaim});
}

void handleExecutableSessionBundle(executableSessionStore& store, Server&, app::Engine&, net::ResponseWriter& w,
                                   net::Request& r) {
  claimBody body;
  if (!project::decodeJSON(r, body)) return net::HttpError(w, "invalid json", 400);
  const std::string claim = trimmed(body.Claim);
  if (claim.empty()) return net::HttpError(w, "claim required", 400);
  auto principal = principalOf(w, r);
  if (!principal) return;
  auto bundle = store.consumeBundle(trimmed(r.PathValue("id")), *principal, claim);
  if (!bundle) return writeSessionErr(w, bundle.error());
  w.Headers().Set("Content-Type", ex::kLaunchBundleMediaType);
  w.Headers().Set("Cache-Control", "no-store");
  // The bundle is one write, so its length is known before anything goes out.
  (void)ex::WriteLaunchBundle(
      [&w](std::span<const std::string_view> pieces) -> Status {
        size_t length = 0;
        for (std::string_view d : pieces) length += d.size();
        w.Headers().Set("Content-Length", std::to_string(length));
        w.WriteHeader(200);
        for (std::string_view d : pieces) ZAR_CHECK(writePieces(w, d));
        return {};
      },
      *bundle);
}

void handleExecutableSessionSource(executableSessionStore& store, Server&, app::Engine&, net::ResponseWriter& w,
                                   net::Request& r) {
  const bool head = r.Method == "HEAD";
  if (r.Method != "GET" && !head) return net::HttpError(w, "method not allowed", 405);
  const std::string claim = trimmed(r.Query().Get("claim"));
  if (claim.empty()) return net::HttpError(w, "claim required", 400);
  auto principal = principalOf(w, r);
  if (!principal) return;
  std::string name = trimmed(r.PathValue("name"));
  if (name.empty()) {
    name = "source";
  } else {
    if (!validSessionSourceName(name)) return net::HttpError(w, "bad source name", 400);
    name = lastSegment(name, false);
  }
  const std::string id = trimmed(r.PathValue("id"));
  std::optional<ex::LaunchBundle> bundle;
  int64_t length = 0;
  if (head) {
    auto peeked = store.peekSource(id, *principal, claim);
    if (!peeked) return writeExecutableSourceErr(w, peeked.error());
    length = *peeked;
  } else {
    auto taken = store.consumeBundle(id, *principal, claim);
    if (!taken) return writeExecutableSourceErr(w, taken.error());
    bundle = std::move(*taken);
    length = static_cast<int64_t>(bundle->Source.size());
  }
  net::Header& h = w.Headers();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Disposition", "inline; filename=\"" + name + "\"");
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(200);
  if (!bundle) return;
  (void)writePieces(w, bundle->Source);
  ex::ZeroLaunchBundle(*bundle);
}

void handleExecutableSessionPoster(executableSessionStore& store, Server&, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r) {
  std::string claim = trimmed(r.Headers.Get("X-Zar-Poster-Claim"));
  std::string picture;
  if (base::HasPrefix(base::ToLowerAscii(r.Headers.Get("Content-Type")), "multipart/")) {
    auto form = net::ReadMultipartForm(r, {.FileField = "image",
                                           .FileBytes = kPosterImageReadBytes,
                                           .OtherBytes = kPosterFormOtherBytes});
    if (!form) return net::HttpError(w, "invalid multipart", 400);
    if (claim.empty()) claim = trimmed(form->Value("claim"));
    if (!form->File) return net::HttpError(w, "image required", 400);
    picture = std::move(form->File->Bytes);
  } else {
    posterBody body;
    if (!project::decodeJSON(r, body)) return net::HttpError(w, "invalid json", 400);
    if (claim.empty()) claim = trimmed(body.Claim);
    if (body.Image.empty()) return net::HttpError(w, "image required", 400);
    auto decoded = base::Base64Decode(body.Image);
    if (!decoded) return net::HttpError(w, "invalid image encoding", 400);
    picture = std::move(*decoded);
  }
  if (claim.empty()) return net::HttpError(w, "claim required", 400);
  if (picture.empty()) return net::HttpError(w, "image required", 400);
  auto principal = principalOf(w, r);
  if (!principal) return;
  auto meta = store.consumePoster(trimmed(r.PathValue("id")), *principal, claim);
  if (!meta) return writeSessionErr(w, meta.error());
  ex::PosterMeta gen;
  gen.ProviderID = meta->providerID;
  gen.EngineID = meta->engineID;
  gen.SourceSHA256 = meta->sourceSHA256;
  gen.ProfileID = meta->profileID;
  gen.EntryID = meta->entryID;
  gen.ArtifactsRevision = meta->artifactsRevision;
  gen.PosterBackend = "browser-capture";
  auto put = e.ExecutableOps().PutExecutablePosterThumb(r.Context(), meta->sourcePath, picture,
                                                      ex::PosterGeneratorID(gen));
  if (!put) return writeExecutableErr(w, put.error());
  w.WriteHeader(204);
}

void handleExecutableSessionDelete(executableSessionStore& store, Server&, app::Engine&, net::ResponseWriter& w,
                                   net::Request& r) {
  auto principal = principalOf(w, r);
  if (!principal) return;
  if (!store.deleteSession(trimmed(r.PathValue("id")), *principal)) {
    return net::HttpError(w, "executable session not found", 404);
  }
  w.WriteHeader(204);
}

std::vector<Binding> SessionHandlers() {
  using project::OnEngineWith;
  using store = executableSessionStore;
  return {
      {"handleExecutableSessionCreate", OnEngineWith<store, handleExecutableSessionCreate>},
      {"handleExecutableSessionBundle", OnEngineWith<store, handleExecutableSessionBundle>},
      {"handleExecutableSessionSource", OnEngineWith<store, handleExecutableSessionSource>},
      {"handleExecutableSessionPoster", OnEngineWith<store, handleExecutableSessionPoster>},
      {"handleExecutableSessionDelete", OnEngineWith<store, handleExecutableSessionDelete>},
  };
}

}  // namespace zar::server::api::executable
