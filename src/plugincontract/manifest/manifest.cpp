#include "plugincontract/manifest/manifest.h"

#include "base/fsutil.h"

namespace zar::plugincontract::manifest {

namespace {
// The same bound as every other package member read whole.
constexpr size_t kManifestReadLimit = 64 << 20;
}  // namespace

Result<Document> DecodeManifestTOML(std::string_view bytes) {
  auto decoded = schema::DecodeTOMLDocument(bytes);
  if (!decoded) return Fail(Errorf("decode manifest TOML: %w", decoded.error()));
  Document manifest = schema::NormalizeDocument(*decoded);
  if (!manifest.AsObject()) return Fail("manifest root must be object");
  return manifest;
}

Result<Document> LoadManifestTOML(const std::string& dir) {
  auto bytes = base::ReadFileLimited(dir + "/" + std::string(kManifestFile), kManifestReadLimit);
  if (!bytes) return Fail(Errorf("read manifest: %w", bytes.error()));
  return DecodeManifestTOML(*bytes);
}

}  // namespace zar::plugincontract::manifest
