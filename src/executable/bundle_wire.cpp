#include "executable/bundle_wire.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"
#include "base/huge_pages.h"
#include "base/json.h"
#include "executable/inspect.h"

namespace zar::executable {

namespace {

struct BundleRole {
  std::string Role;
  int64_t Size = 0;
  std::string SHA256;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("role", &BundleRole::Role), json::Field("size", &BundleRole::Size),
                        json::Field("sha256", &BundleRole::SHA256));
  }
};

struct BundleHeader {
  std::string Provider, Engine, Profile, Input, SourceSHA256, ArtifactsRevision, EntryID;
  int64_t SourceSize = 0;
  std::vector<BundleRole> Roles;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("provider", &BundleHeader::Provider), json::Field("engine", &BundleHeader::Engine),
                        json::Field("profile", &BundleHeader::Profile), json::Field("input", &BundleHeader::Input),
                        json::Field("sourceSha256", &BundleHeader::SourceSHA256),
                        json::Field("artifactsRevision", &BundleHeader::ArtifactsRevision),
                        json::Field("entryId", &BundleHeader::EntryID, json::OmitEmpty),
                        json::Field("sourceSize", &BundleHeader::SourceSize),
                        json::Field("roles", &BundleHeader::Roles, json::OmitEmpty));
  }
};

void putU32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

namespace {

// The 24-byte prefix and the header of a bundle whose payload is source and then each
// role's bytes; the payload itself is not copied.
Result<std::string> bundleFront(std::string_view provider, std::string_view engine, std::string_view profile,
                                std::string_view input, std::string_view source_sha256,
                                std::string_view artifacts_revision, std::string_view entry_id,
                                std::string_view source, const std::vector<LaunchRoleBytes>& roles) {
  BundleHeader h{std::string(provider), std::string(engine),           std::string(profile),
                 std::string(input),    std::string(source_sha256),    std::string(artifacts_revision),
                 std::string(entry_id), static_cast<int64_t>(source.size()), {}};
  size_t payload = source.size();
  uint32_t crc = base::Crc32(source);
  for (const LaunchRoleBytes& r : roles) {
    h.Roles.push_back({r.Role, r.Size, r.SHA256});
    payload += r.Bytes.size();
    crc = base::Crc32(r.Bytes, crc);
  }
  std::string header = ZAR_TRY(json::Encode(h));
  std::string out(24, '\0');
  std::memcpy(out.data(), kLaunchBundleMagic.data(), kLaunchBundleMagic.size());
  putU32(out.data() + 8, static_cast<uint32_t>(header.size()));
  putU32(out.data() + 12, static_cast<uint32_t>(payload));
  putU32(out.data() + 16, base::Crc32(header));
  putU32(out.data() + 20, crc);
  out += header;
  return out;
}

}  // namespace

Result<std::string> EncodeLaunchBundle(std::string_view provider, std::string_view engine, std::string_view profile,
                                       std::string_view input, std::string_view source_sha256,
                                       std::string_view artifacts_revision, std::string_view entry_id,
                                       std::string_view source, const std::vector<LaunchRoleBytes>& roles) {
  std::string front = ZAR_TRY(bundleFront(provider, engine, profile, input, source_sha256, artifacts_revision,
                                          entry_id, source, roles));
  size_t size = front.size() + source.size();
  for (const LaunchRoleBytes& r : roles) size += r.Bytes.size();
  std::string out;
  base::ReserveHugePages(out, size);
  out += front;
  out += source;
  for (const LaunchRoleBytes& r : roles) out += r.Bytes;
  return out;
}

zar::Status WriteLaunchBundle(const BundleWriter& w, LaunchBundle& b) {
  std::string front = ZAR_TRY(bundleFront(b.Provider, b.Engine, b.Profile, b.Input, b.SourceSHA256,
                                          b.ArtifactsRevision, b.EntryID, b.Source, b.Roles));
  // The payload goes out from the bundle's own bytes: no second copy of the program.
  std::vector<std::string_view> pieces{front, b.Source};
  for (const LaunchRoleBytes& r : b.Roles) pieces.push_back(r.Bytes);
  zar::Status st = w(pieces);
  ZeroLaunchBundle(b);
  return st;
}

void ZeroLaunchBundle(LaunchBundle& b) {
  wipeBytes(b.Source);
  for (LaunchRoleBytes& r : b.Roles) wipeBytes(r.Bytes);
  b.Roles.clear();
}

}  // namespace zar::executable
