#include "plugincontract/bridge/iframe.h"

#include <cerrno>

#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "embedded/embedded.h"

namespace zar::plugincontract::bridge {

namespace iframefiles {
namespace {

constexpr size_t kDigestBytes = 32;

Result<std::string_view> embeddedFile(std::string_view path) {
  if (auto bytes = embedded::Find(path)) return *bytes;
  return Fail(base::OsErr("open", std::string(path), ENOENT));
}

}  // namespace
}  // namespace iframefiles

Result<std::string_view> BootstrapBytes(std::string_view) {
  return iframefiles::embeddedFile("assets/browser/bootstrap.js");
}

Result<std::string_view> OccupancyThemeBytes(std::string_view) {
  return iframefiles::embeddedFile("assets/browser/occupancy-theme.js");
}

Result<std::string_view> BrowserChromeCSSBytes(std::string_view) {
  return iframefiles::embeddedFile("assets/browser/plugin-chrome.css");
}

Result<std::string> BootstrapSHA256Hex(std::string_view schema_root) {
  std::string_view bytes = ZAR_TRY(BootstrapBytes(schema_root));
  return base::Sha256Hex(bytes);
}

Result<std::string> BootstrapSHA256Base64(std::string_view hex_digest) {
  auto digest = base::HexDecode(hex_digest);
  if (!digest) return Fail(Errorf("decode bootstrap hex: %w", digest.error()));
  if (digest->size() != iframefiles::kDigestBytes) {
    return Fail(Errorf("bootstrap digest must be %d bytes", iframefiles::kDigestBytes));
  }
  return base::Base64Encode(*digest);
}

Result<std::string> FrozenIframeCSP(std::string_view hex_digest) {
  const std::string hash = ZAR_TRY(BootstrapSHA256Base64(hex_digest));
  // Everything a plugin needs reaches the iframe through bridge messages, so nothing
  // but the inline bootstrap and what it turns into blob URLs may run or load.
  const std::string directives[] = {
      "default-src 'none'",
      "script-src 'sha256-" + hash + "' blob: 'wasm-unsafe-eval'",
      "style-src blob: 'self'",
      "img-src blob:",
      "media-src blob:",
      "font-src blob:",
      "connect-src 'none'",
      "worker-src 'none'",
      "child-src 'none'",
      "frame-src 'none'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "navigate-to 'none'",
      "frame-ancestors 'self'",
  };
  std::string policy;
  for (const std::string& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  policy += ";";
  return policy;
}

}  // namespace zar::plugincontract::bridge
