// Plugin packages fetched from the network: the one download step every remote fetch of
// the plugins goes through (`fetchBytes`, with its redirects and the guard on every
// address it dials) and the package source given by a package or release-sidecar URL.
// Keeps no state; safe from any thread. Takes no lock of the host.
//
// The guard: a plain http URL must name a loopback address, and an https connection
// may reach only public addresses, judged for every address the host resolves to, on
// every request and every redirect hop. The program has no way to turn it off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugins::remote {

inline constexpr std::string_view kReleaseSchema = "zar.plugin.release/v1";
inline constexpr std::string_view kPackageMediaType = "application/vnd.zar.plugin+zip";
// The most bytes one download may carry.
inline constexpr size_t kMaxDownloadBytes = 67108864;
// Requests of one download, the first one and its redirects.
inline constexpr int kMaxRequests = 10;

// A signature named by a release sidecar.
struct ReleaseSignature {
  std::string KeyID;
  std::string Algorithm;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("keyId", &ReleaseSignature::KeyID),
                        json::Field("algorithm", &ReleaseSignature::Algorithm));
  }
};

// The release sidecar "release.json" that names a package file beside it.
struct ReleaseSidecar {
  std::string Schema;
  std::string ID;
  std::string Version;
  std::string Tag;
  std::string ContentDigest;
  std::string ArchiveDigest;
  std::string Artifact;  // the package's file name beside the sidecar; "" means "plugin.vizediraz"
  std::string MediaType;
  std::string PublishedAt;
  std::vector<ReleaseSignature> Signatures;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &ReleaseSidecar::Schema), json::Field("id", &ReleaseSidecar::ID),
                        json::Field("version", &ReleaseSidecar::Version), json::Field("tag", &ReleaseSidecar::Tag),
                        json::Field("content_digest", &ReleaseSidecar::ContentDigest),
                        json::Field("archive_digest", &ReleaseSidecar::ArchiveDigest),
                        json::Field("artifact", &ReleaseSidecar::Artifact),
                        json::Field("media_type", &ReleaseSidecar::MediaType),
                        json::Field("published_at", &ReleaseSidecar::PublishedAt),
                        json::Field("signatures", &ReleaseSidecar::Signatures, json::OmitEmpty));
  }
};

// GET of url and its redirects, wanting content_type ("" takes any; for the package
// type also "application/octet-stream" and "application/zip"): the body of the
// final 200 answer, at most 64 MiB. Refusals are PackageIssue values: the guard's
// "plugin.invalid_input" and "plugin.forbidden", "plugin.internal" for a failed
// exchange or 5xx, "plugin.forbidden" for 401/403, "plugin.release_not_found" for 404,
// "plugin.bad_archive" for another status or a wrong content type,
// "plugin.archive_too_large" past the bound.
Result<std::string> fetchBytes(std::string_view url, std::string_view content_type);
// A mistake in what a remote source or a catalogue says (a wrong URL, a document that
// breaks its format): "plugin.invalid_input" with the failure's own text as detail, so
// the user reads what to mend rather than "internal error".
Error remoteInputMistake(const Error& err);

// The package bytes of a source URL ending in ".vizediraz" (fetched as is) or in
// "release.json" (the sidecar's package, which must match its archive digest).
Result<std::string> FetchPluginSource(std::string_view url);

// "sha256:" and the lower-case hex SHA-256 of bytes.
std::string archiveDigest(std::string_view bytes);
// Whether two digests agree after trimming surrounding blanks, ignoring letter case.
bool digestEqual(std::string_view a, std::string_view b);

}  // namespace zar::plugins::remote
