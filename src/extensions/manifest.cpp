#include "extensions/manifest.h"

#include <set>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "net/client.h"

namespace zar::extensions {

namespace {

constexpr size_t kMaxIDBytes = 128;
constexpr size_t kMaxEditingServiceBytes = 64;
constexpr size_t kMaxPluginRequirements = 16;
constexpr size_t kMaxCapabilities = 16;
constexpr size_t kMaxCapabilityBytes = 128;
constexpr size_t kMaxViews = 64;
constexpr size_t kMaxViewers = 64;
constexpr size_t kMaxSelectors = 64;
constexpr size_t kMaxViewTitleRunes = 80;
constexpr size_t kMaxExtensionBytes = 32;
constexpr size_t kMaxMediaTypeBytes = 128;
constexpr size_t kMaxOriginBytes = 253;
constexpr int64_t kMaxStateSchema = 1000;

// Compiled on first use and shared for the life of the process.
const base::Regex& extensionIDPattern() {
  static const base::Regex re = base::Regex::MustCompile("^[a-z0-9][a-z0-9._-]*$");
  return re;
}
const base::Regex& pluginIDPattern() {
  static const base::Regex re =
      base::Regex::MustCompile(R"(^[a-z0-9]+(-[a-z0-9]+)*(\.[a-z0-9]+(-[a-z0-9]+)*)*$)");
  return re;
}
const base::Regex& capabilityPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"(^[a-z][a-z0-9]*(\.[a-z][a-z0-9-]*)+$)");
  return re;
}

std::string_view trim(std::string_view s) { return base::TrimUnicodeSpace(s); }
bool blank(std::string_view s) { return trim(s).empty(); }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}
bool javaScriptModule(std::string_view s) { return endsWithFold(s, ".js") || endsWithFold(s, ".mjs"); }

bool validPluginID(std::string_view id) {
  return id.size() >= 3 && id.size() <= kMaxIDBytes && pluginIDPattern().Match(id);
}
bool validCapability(std::string_view c) { return c.size() <= kMaxCapabilityBytes && capabilityPattern().Match(c); }

bool validViewTitle(std::string_view title) {
  std::string_view t = trim(title);
  size_t runes = base::RuneCount(t);
  if (runes < 1 || runes > kMaxViewTitleRunes) return false;
  for (unsigned char c : t) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

Status validatePluginRequirements(const std::vector<PluginRequirement>& reqs) {
  if (reqs.size() > kMaxPluginRequirements) {
    return Fail(Errorf("manifest declares more than %d Plugin requirements", kMaxPluginRequirements));
  }
  std::set<std::string_view> ids;
  for (const PluginRequirement& r : reqs) {
    if (!validPluginID(r.ID)) return Fail(Errorf("invalid required Plugin id %q", r.ID));
    if (!ids.insert(r.ID).second) return Fail(Errorf("duplicate required Plugin id %q", r.ID));
    if (r.Capabilities.size() > kMaxCapabilities) {
      return Fail(Errorf("Plugin %q declares too many required capabilities", r.ID));
    }
    std::set<std::string_view> caps;
    for (const std::string& c : r.Capabilities) {
      if (!validCapability(c)) return Fail(Errorf("invalid required capability %q", c));
      if (!caps.insert(c).second) return Fail(Errorf("duplicate required capability %q", c));
    }
  }
  return {};
}

Status validateViews(const std::vector<View>& views) {
  if (views.size() > kMaxViews) return Fail(Errorf("manifest declares more than %d views", kMaxViews));
  std::set<std::string_view> ids;
  for (const View& v : views) {
    if (auto st = validateID(v.ID); !st) return Fail(Errorf("view %q: %w", v.ID, st.error()));
    if (!ids.insert(v.ID).second) return Fail(Errorf("duplicate view id %q", v.ID));
    if (!validViewTitle(v.Title)) return Fail(Errorf("view %q title must be 1 to 80 printable characters", v.ID));
  }
  return {};
}

Status validateViewers(std::vector<Viewer>& viewers) {
  if (viewers.size() > kMaxViewers) return Fail(Errorf("manifest declares more than %d viewers", kMaxViewers));
  std::set<std::string> ids;
  for (Viewer& v : viewers) {
    if (auto st = validateID(v.ID); !st) return Fail(Errorf("viewer %q: %w", v.ID, st.error()));
    if (!ids.insert(v.ID).second) return Fail(Errorf("duplicate viewer id %q", v.ID));
    if (blank(v.Title)) return Fail(Errorf("viewer %q title is required", v.ID));
    if (auto st = validateRelativePath(v.Entry, "viewer entry"); !st) {
      return Fail(Errorf("viewer %q: %w", v.ID, st.error()));
    }
    if (!javaScriptModule(v.Entry)) return Fail(Errorf("viewer %q entry must be a JavaScript module", v.ID));
    if (v.Extensions.empty() && v.MediaTypes.empty()) {
      return Fail(Errorf("viewer %q must declare an extension or media type", v.ID));
    }
    if (v.Extensions.size() > kMaxSelectors || v.MediaTypes.size() > kMaxSelectors) {
      return Fail(Errorf("viewer %q declares more than %d selectors", v.ID, kMaxSelectors));
    }
    for (size_t i = 0; i < v.Extensions.size(); ++i) {
      auto ext = normalizeViewerExtension(v.Extensions[i]);
      if (!ext) return Fail(Errorf("viewer %q extension %d: %w", v.ID, i, ext.error()));
      v.Extensions[i] = std::move(*ext);
    }
    for (size_t i = 0; i < v.MediaTypes.size(); ++i) {
      auto mt = normalizeViewerMediaType(v.MediaTypes[i]);
      if (!mt) return Fail(Errorf("viewer %q media type %d: %w", v.ID, i, mt.error()));
      v.MediaTypes[i] = std::move(*mt);
    }
  }
  return {};
}

}  // namespace

Result<Manifest> readManifest(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info) return Fail(Errorf("manifest: %w", info.error()));
  if (!info->IsRegular()) return Fail("manifest is not a regular file");
  auto too_large = [] { return Fail(Errorf("manifest exceeds %d bytes", kMaxManifestBytes)); };
  if (static_cast<uint64_t>(info->size) > kMaxManifestBytes) return too_large();
  // The limit holds again while reading: the file may grow after the look above.
  auto text = base::ReadFileLimited(path, kMaxManifestBytes);
  if (!text) {
    if (text.error().Is(base::ErrTooLarge)) return too_large();
    return Fail(text.error());
  }
  Manifest m;
  if (auto st = json::Decode(*text, m); !st) return Fail(Errorf("invalid JSON: %w", st.error()));
  ZAR_CHECK(validateManifest(m));
  return m;
}

Status validateManifest(Manifest& m) {
  if (auto st = validateOriginList(m.NetworkOrigins); !st) return Fail(Errorf("manifest: %w", st.error()));
  if (m.Schema != kManifestSchema) return Fail(Errorf("unsupported schema %q", m.Schema));
  if (m.StateSchema < 0 || m.StateSchema > kMaxStateSchema) {
    return Fail("manifest state_schema must be 0 through 1000");
  }
  ZAR_CHECK(validateID(m.ID));
  if (!m.RequiredEditingService.empty() && (m.RequiredEditingService.size() > kMaxEditingServiceBytes ||
                                            !validEditingServiceID(m.RequiredEditingService))) {
    return Fail(Errorf("invalid required editing service id %q", m.RequiredEditingService));
  }
  ZAR_CHECK(validatePluginRequirements(m.PluginRequirements));
  if (blank(m.Name)) return Fail("manifest name is required");
  if (blank(m.Version)) return Fail("manifest version is required");
  ZAR_CHECK(validateRelativePath(m.Main, "main"));
  if (!javaScriptModule(m.Main)) return Fail("main must be a JavaScript module");
  for (const std::string& s : m.Styles) {
    ZAR_CHECK(validateRelativePath(s, "style"));
    if (!endsWithFold(s, ".css")) return Fail(Errorf("style must be CSS: %q", s));
  }
  ZAR_CHECK(validateViews(m.Views));
  return validateViewers(m.Viewers);
}

Status validateID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDBytes || !extensionIDPattern().Match(id)) {
    return Fail(Errorf("invalid extension id %q", std::string(id)));
  }
  return {};
}

bool validEditingServiceID(std::string_view id) {
  if (id.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : id) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(id.front()) && alnum(id.back());
}

Status validateRelativePath(std::string_view path, std::string_view label) {
  std::string p(trim(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p == "." || p == ".." || base::HasPrefix(p, "../") || base::IsAbs(p) ||
      p.find('\0') != std::string::npos) {
    return Fail(Errorf("%s must be a relative path inside the Extension", std::string(label)));
  }
  if (base::Clean(p) != p) return Fail(Errorf("%s contains a non-canonical path", std::string(label)));
  return {};
}

Result<std::string> normalizeViewerExtension(std::string_view value) {
  std::string ext = base::ToLowerString(trim(value));
  if (ext.empty() || ext.size() > kMaxExtensionBytes || ext[0] != '.' ||
      ext.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || ext.find("..") != std::string::npos) {
    return Fail(Errorf("invalid file extension %q", std::string(value)));
  }
  return ext;
}

Result<std::string> normalizeViewerMediaType(std::string_view value) {
  std::string mt = base::ToLowerString(trim(value));
  if (mt.empty() || mt.size() > kMaxMediaTypeBytes || mt.find('/') == std::string::npos ||
      mt.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) {
    return Fail(Errorf("invalid media type %q", std::string(value)));
  }
  return mt;
}

Status ValidateNetworkOrigin(std::string_view origin) {
  if (origin.size() > kMaxOriginBytes) return Fail("network origin exceeds 253 characters");
  const std::string text(origin);
  auto not_exact = [&] {
    return Fail(Errorf("network origin %q must be an exact HTTPS host without a port or path", text));
  };
  auto u = net::ParseURL(origin);
  if (!u) return not_exact();
  // The reader lower-cases the scheme; the canonical test below catches one written otherwise.
  if (u->Scheme != "https" || !u->Opaque.empty() || u->HasUser || !u->Port().empty() || !u->RawPath.empty() ||
      !u->RawQuery.empty() || u->HasFragment) {
    return not_exact();
  }
  const std::string host = u->Hostname();
  if (host.empty()) return not_exact();
  if (host.find_first_of("* \\;,'\"\t\r\n") != std::string::npos) {
    return Fail(Errorf("network origin %q has an invalid host", text));
  }
  // The reader keeps percent escapes in the host as written; a decoded host would never
  // read back as the text given, so an escape can never be canonical.
  if (host.find('%') != std::string::npos || origin != "https://" + base::ToLowerString(host)) {
    return Fail(Errorf("network origin %q must use the canonical lowercase host", text));
  }
  return {};
}

Status validateOriginList(const std::vector<std::string>& origins) {
  if (origins.size() > kMaxNetworkOrigins) return Fail(Errorf("more than %d network origins", kMaxNetworkOrigins));
  std::set<std::string_view> seen;
  for (const std::string& o : origins) {
    ZAR_CHECK(ValidateNetworkOrigin(o));
    if (!seen.insert(o).second) return Fail(Errorf("duplicate network origin %q", o));
  }
  return {};
}

}  // namespace zar::extensions
