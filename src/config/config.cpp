#include "config/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/pathutil.h"
#include "base/strings.h"
#include "config/url.h"

namespace zar::config {
namespace {

using base::TrimSpace;

// Base-10, optional sign, no surrounding white space, within int64.
bool parseInt(std::string_view s, int64_t& out) {
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

// The value of an environment variable, or empty when unset.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

void applyText(const char* name, std::string& target) {
  std::string_view v = env(name);
  if (!v.empty()) target = std::string(v);
}

void applyBool(const char* name, bool& target) {
  std::string_view v = env(name);
  if (!v.empty()) target = internal::parseBool(v);
}

void applyFeatureEnv(const char* name, bool& target) { applyBool(name, target); }

}  // namespace

bool Features::Enabled(std::string_view name) const {
  if (name == "tags") return Tags;
  if (name == "canvases") return Canvases;
  if (name == "convert") return Convert;
  if (name == "plugins") return Plugins;
  return true;
}

Config Defaults() {
  Config c;
  c.Version = 1;
  c.Server.Host = "127.0.0.1";
  c.Server.Port = kDefaultPort;
  c.Server.OpenBrowser = true;
  c.Scan.Hidden = true;
  c.Scan.Ignore = {".zevarizov/**", ".git/**", ".vscode/**", "node_modules/**"};
  c.Scan.PrewarmThumbs = true;
  c.Stats.LineCounts = true;
  c.Vectors.Model = "built-in";
  c.Maps.Mode = "packs";
  c.Maps.Source = std::string(kDefaultMapSource);
  c.Maps.PlaceDir = "Locations";
  const std::string attribution = "© OpenStreetMap contributors © Protomaps";
  c.Maps.Packs = {
      Entry{.Name = "world", .Label = "World (low zoom)", .License = "ODbL", .Attribution = attribution,
                  .MaxZoom = 6},
      Entry{.Name = "europe", .Label = "Europe (mid zoom)", .License = "ODbL", .Attribution = attribution,
                  .MaxZoom = 8, .BBox = "-25,34.5,45,72"},
  };
  c.Maps.Live = {"openstreetmap", std::string(kOpenStreetMapStyle), std::string(kOpenStreetMapAttribution)};
  c.Features = {true, true, true, true};
  c.Keys = {std::string(kDefaultLayoutCycle), std::string(kDefaultScreenshot)};
  c.BinaryTransactions.MaxBytes = kBinaryMaxBytesDefault;
  c.PublicDownloads.MaxBytes = kDownloadMaxBytesDefault;
  c.Previews.Executable = {true, false};
  return c;
}

void ApplyEnv(Config& cfg) {
  applyText("ZAR_PROJECT_NAME", cfg.Project.Name);
  applyText("ZAR_SERVER_HOST", cfg.Server.Host);
  if (int64_t v; parseInt(env("ZAR_SERVER_PORT"), v) && v > 0) cfg.Server.Port = v;
  applyBool("ZAR_SERVER_OPEN_BROWSER", cfg.Server.OpenBrowser);
  applyBool("ZAR_SERVER_READ_ONLY", cfg.Server.ReadOnly);
  applyBool("ZAR_SCAN_HIDDEN", cfg.Scan.Hidden);
  applyBool("ZAR_SCAN_FOLLOW_SYMLINKS", cfg.Scan.FollowSymlinks);
  if (int64_t v; parseInt(env("ZAR_SCAN_WORKERS"), v) && v >= 0) cfg.Scan.Workers = v;
  applyBool("ZAR_SCAN_PREWARM_THUMBS", cfg.Scan.PrewarmThumbs);
  if (int64_t v; parseInt(env("ZAR_JOBS_WORKERS"), v)) cfg.Jobs.Workers = v;
  applyBool("ZAR_STATS_LINE_COUNTS", cfg.Stats.LineCounts);
  applyText("ZAR_VECTORS_MODEL", cfg.Vectors.Model);
  applyText("ZAR_MAP_SOURCE", cfg.Maps.Source);
  if (std::string_view v = env("ZAR_MAP_MODE"); !v.empty()) {
    if (auto mode = ParseMapsMode(v)) cfg.Maps.Mode = *mode;
  }
  applyFeatureEnv("ZAR_FEATURES_TAGS", cfg.Features.Tags);
  applyFeatureEnv("ZAR_FEATURES_CANVASES", cfg.Features.Canvases);
  applyFeatureEnv("ZAR_FEATURES_CONVERT", cfg.Features.Convert);
  applyFeatureEnv("ZAR_FEATURES_PLUGINS", cfg.Features.Plugins);
}

std::string NormalizeMapsMode(std::string_view mode) {
  std::string m = base::ToLowerAscii(TrimSpace(mode));
  if (m == "live" || m == "hosted") return m;
  if (m == "packs" || m.empty()) return "packs";
  return {};
}

Result<std::string> ParseMapsMode(std::string_view mode) {
  std::string m = NormalizeMapsMode(mode);
  if (m.empty()) return Fail("maps: mode must be packs, live, or hosted");
  return m;
}

std::string NormalizePlaceDir(std::string_view dir) {
  std::string s = base::ToSlash(dir);
  std::string_view t = TrimSpace(s);
  while (t.starts_with('/')) t.remove_prefix(1);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty() || t == ".") return "Locations";
  return std::string(t);
}

namespace internal {

std::string projectName(const std::string& root) {
  std::string name = base::Base(root);
  if (name.empty() || name == "." || name == "/") {
    if (auto abs = base::Abs(root)) name = base::Base(*abs);
  }
  if (name.empty() || name == "." || name == "/") return "project";
  return name;
}

bool parseBool(std::string_view s) {
  std::string v = base::ToLowerAscii(TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool validEditingServiceID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : id)
    if (!alnum(c) && c != '-') return false;
  return alnum(id.front()) && alnum(id.back());
}

Status validateEditorAddress(std::string_view addr, bool public_rule) {
  if (TrimSpace(addr) != addr) return Fail("must not contain surrounding whitespace");
  auto u = parseURL(addr);
  if (!u || u->Scheme.empty() || u->Host.empty() || u->HasUser || !u->Opaque.empty() || u->HasQuery ||
      u->HasFragment || !(u->Path.empty() || u->Path == "/"))
    return Fail("must be an origin URL with a host and no credentials, path, query, or fragment");
  if (u->Scheme != "http" && u->Scheme != "https") return Fail("scheme must be http or https");
  if (public_rule && u->Scheme == "http" && !isLoopbackEditorHost(hostName(u->Host)))
    return Fail("non-loopback public origins require https");
  return {};
}

bool isLoopbackEditorHost(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (base::EqualFoldAscii(name, "localhost")) return true;
  return isLoopbackIP(host);
}

Status validateEditingServices(const std::map<std::string, EditingService>& services, const struct Server& server) {
  bool any_enabled = false;
  for (const auto& [id, svc] : services) {
    if (!validEditingServiceID(id)) return Fail(Errorf("config: invalid editing service id %q", id));
    if (!svc.PublicOrigin.empty()) {
      if (auto st = validateEditorAddress(svc.PublicOrigin, true); !st)
        return Fail(Errorf("config: editing service %q publicOrigin: %w", id, st.error()));
    }
    if (!svc.InternalAddress.empty()) {
      if (auto st = validateEditorAddress(svc.InternalAddress, false); !st)
        return Fail(Errorf("config: editing service %q internalAddress: %w", id, st.error()));
    }
    if (svc.Enabled && svc.PublicOrigin.empty())
      return Fail(Errorf("config: editing service %q must set publicOrigin before it is enabled", id));
    any_enabled = any_enabled || svc.Enabled;
  }
  if (any_enabled && !isLoopbackEditorHost(server.Host)) {
    if (server.PublicOrigin.empty())
      return Fail("config: server.publicOrigin is required for external editing on a non-loopback host");
    if (auto st = validateEditorAddress(server.PublicOrigin, true); !st)
      return Fail(Errorf("config: server.publicOrigin for external editing: %w", st.error()));
  }
  return {};
}

}  // namespace internal
}  // namespace zar::config
