#include "executable/bundle_wire.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"
#include "base/huge_pages.h"
#include "base/json.h"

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

void zero(std::string& bytes) {
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
  bytes.shrink_to_fit();
}

}  // namespace

Result<std::string> EncodeLaunchBundle(std::string_view provider, std::string_view engine, std::string_view profile,
                                       std::string_view input, std::string_view source_sha256,
                                       std::string_view artifacts_revision, std::string_view entry_id,
                                       std::string_view source, const std::vector<LaunchRoleBytes>& roles) {
  BundleHeader h{std::string(provider), std::string(engine),           std::string(profile),
                 std::string(input),    std::string(source_sha256),    std::string(artifacts_revision),
                 std::string(entry_id), static_cast<int64_t>(source.size()), {}};
  size_t payload = source.size();
  for (const LaunchRoleBytes& r : roles) {
    h.Roles.push_back({r.Role, r.Size, r.SHA256});
    payload += r.Bytes.size();
  }
  std::string header = ZAR_TRY(json::Encode(h));
  // The payload goes straight into the output: the source is held once more, not twice.
  std::string out;
  base::ReserveHugePages(out, 24 + header.size() + payload);
  out.resize_and_overwrite(24 + header.size() + payload, [&](char* buf, size_t n) {
    std::memcpy(buf, kLaunchBundleMagic.data(), kLaunchBundleMagic.size());
    putU32(buf + 8, static_cast<uint32_t>(header.size()));
    putU32(buf + 12, static_cast<uint32_t>(payload));
    char* at = buf + 24;
    std::memcpy(at, header.data(), header.size());
    at += header.size();
    uint32_t crc = base::Crc32(source);
    std::memcpy(at, source.data(), source.size());
    at += source.size();
    for (const LaunchRoleBytes& r : roles) {
      crc = base::Crc32(r.Bytes, crc);
      std::memcpy(at, r.Bytes.data(), r.Bytes.size());
      at += r.Bytes.size();
    }
    putU32(buf + 16, base::Crc32(header));
    putU32(buf + 20, crc);
    return n;
  });
  return out;
}

zar::Status WriteLaunchBundle(const BundleWriter& w, LaunchBundle& b) {
  std::string data = ZAR_TRY(EncodeLaunchBundle(b.Provider, b.Engine, b.Profile, b.Input, b.SourceSHA256,
                                                b.ArtifactsRevision, b.EntryID, b.Source, b.Roles));
  zar::Status st = w(data);
  ZeroLaunchBundle(b);
  zero(data);
  return st;
}

void ZeroLaunchBundle(LaunchBundle& b) {
  zero(b.Source);
  for (LaunchRoleBytes& r : b.Roles) zero(r.Bytes);
  b.Roles.clear();
}

}  // namespace zar::executable
