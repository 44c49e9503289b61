// The three browser files of plugin iframes, carried in the executable
// (assets/browser/): the iframe bootstrap, the occupancy theme relay of package-runtime
// pages and the shared stylesheet; the bootstrap's digests, and the fixed
// Content-Security-Policy of a plugin iframe, which admits the inline bootstrap by its
// hash and otherwise only blob URLs. Pure functions over embedded data, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::plugincontract::bridge {

// Where the HTTP layer serves the three files, and the names each file gives itself.
inline constexpr std::string_view kBootstrapRoutePrefix = "/runtime/plugin-bootstrap/v1/";
inline constexpr std::string_view kBootstrapIdentity = "zar-browser-plugin-bootstrap/v1";
inline constexpr std::string_view kOccupancyThemeIdentity = "zar-occupancy-theme/v1";
inline constexpr std::string_view kPluginChromeIdentity = "zar-plugin-chrome/v1";

// The embedded files. They take the schema source root like the other contract
// functions, but a development tree never replaces them.
Result<std::string_view> BootstrapBytes(std::string_view schema_root);
Result<std::string_view> OccupancyThemeBytes(std::string_view schema_root);
Result<std::string_view> BrowserChromeCSSBytes(std::string_view schema_root);

// SHA-256 of the bootstrap as 64 lower-case hexadecimal digits.
Result<std::string> BootstrapSHA256Hex(std::string_view schema_root);
// The 32 bytes of a hexadecimal digest in padded standard base64 (44 characters).
Result<std::string> BootstrapSHA256Base64(std::string_view hex_digest);
// The policy of a plugin iframe whose bootstrap has hex_digest: fifteen directives
// joined by "; " with a final ";", on one line.
Result<std::string> FrozenIframeCSP(std::string_view hex_digest);

}  // namespace zar::plugincontract::bridge
