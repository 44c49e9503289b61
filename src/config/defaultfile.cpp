#include "config/defaultfile.h"

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "config/lines.h"
#include "config/writer.h"

namespace zar::config {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

void keyText(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += QuoteTOML(value);
  out += '\n';
}

void keyInt(std::string& out, std::string_view key, int64_t value) {
  out += key;
  out += " = ";
  out += std::to_string(value);
  out += '\n';
}

void keyBool(std::string& out, std::string_view key, bool value) {
  out += key;
  out += " = ";
  out += boolText(value);
  out += '\n';
}

}  // namespace

namespace internal {

void writeMaps(std::string& out, const Maps& m) {
  out += "[maps]\n";
  keyText(out, "mode", NormalizeMapsMode(m.Mode));
  keyText(out, "source", m.Source);
  keyText(out, "placeDir", NormalizePlaceDir(m.PlaceDir));
  for (const Entry& p : m.Packs) {
    out += "\n[[maps.packs]]\n";
    keyText(out, "name", p.Name);
    if (!p.Label.empty()) keyText(out, "label", p.Label);
    if (!p.URL.empty()) keyText(out, "url", p.URL);
    if (!p.SHA.empty()) keyText(out, "sha256", p.SHA);
    if (p.Bytes != 0) keyInt(out, "bytes", p.Bytes);
    if (!p.License.empty()) keyText(out, "license", p.License);
    if (!p.Attribution.empty()) keyText(out, "attribution", p.Attribution);
    if (p.MaxZoom != 0) keyInt(out, "maxZoom", p.MaxZoom);
    if (!p.BBox.empty()) keyText(out, "bbox", p.BBox);
  }
  MapsLive live = m.Live;
  if (live.Provider.empty() && live.Style.empty()) live = Defaults().Maps.Live;
  out += "\n[maps.live]\n";
  keyText(out, "provider", live.Provider);
  keyText(out, "style", live.Style);
  keyText(out, "attribution", live.Attribution);
  out += '\n';
}

bool hasTableKey(std::string_view text, std::string_view table, std::string_view key) {
  std::vector<std::string> lines = splitLines(text);
  size_t h = 0;
  while (h < lines.size() && !sameTable(tableName(lines[h]), table)) ++h;
  if (h == lines.size()) return false;
  // Only a plain header ends the table here: [[maps.packs]] rows sit inside [maps].
  for (size_t j = h + 1; j < lines.size() && tableName(lines[j]).empty(); ++j)
    if (isKeyLine(lines[j], key)) return true;
  return false;
}

}  // namespace internal

std::string DefaultTOMLWith(std::string_view name, const Server& server) {
  Config c = Defaults();
  std::string project = name.empty() ? "project" : std::string(name);
  std::string_view host = base::TrimSpace(server.Host);
  if (!host.empty()) c.Server.Host = std::string(host);
  if (server.Port > 0) c.Server.Port = server.Port;
  c.Server.OpenBrowser = server.OpenBrowser;
  c.Server.ReadOnly = server.ReadOnly;

  std::string out;
  keyInt(out, "version", c.Version);
  out += "\n[project]\n";
  keyText(out, "name", project);
  out += "\n[server]\n";
  keyText(out, "host", c.Server.Host);
  keyInt(out, "port", c.Server.Port);
  keyBool(out, "openBrowser", c.Server.OpenBrowser);
  keyBool(out, "readOnly", c.Server.ReadOnly);
  keyText(out, "publicOrigin", c.Server.PublicOrigin);
  out += "\n# Maximum size of one binary file read or write, in bytes. Hard limit: 1073741824 (1 GiB).\n";
  out += "[binaryTransactions]\n";
  keyInt(out, "maxBytes", c.BinaryTransactions.MaxBytes);
  out += "\n# Maximum size of one public HTTPS response, in bytes. Hard limit: 268435456 (256 MiB).\n";
  out += "# The binaryTransactions.maxBytes setting can lower the save-to-file limit.\n";
  out += "[publicDownloads]\n";
  keyInt(out, "maxBytes", c.PublicDownloads.MaxBytes);
  out += "\n[scan]\n";
  keyBool(out, "followSymlinks", c.Scan.FollowSymlinks);
  keyBool(out, "hidden", c.Scan.Hidden);
  keyInt(out, "workers", c.Scan.Workers);
  keyBool(out, "prewarmThumbs", c.Scan.PrewarmThumbs);
  out += "\nignore = [\n";
  for (size_t i = 0; i < c.Scan.Ignore.size(); ++i) {
    out += "    " + QuoteTOML(c.Scan.Ignore[i]);
    out += i + 1 < c.Scan.Ignore.size() ? ",\n" : "\n";
  }
  out += "]\n\n[jobs]\n";
  keyInt(out, "workers", c.Jobs.Workers);
  out += "\n[stats]\n";
  keyBool(out, "lineCounts", c.Stats.LineCounts);
  out += "\n[vectors]\n";
  keyText(out, "model", c.Vectors.Model);
  out += '\n';
  internal::writeMaps(out, c.Maps);
  out += "[features]\n";
  keyBool(out, "tags", c.Features.Tags);
  keyBool(out, "canvases", c.Features.Canvases);
  keyBool(out, "convert", c.Features.Convert);
  keyBool(out, "plugins", c.Features.Plugins);
  out += "\n[plugins]\n";
  keyText(out, "catalog", c.Plugins.Catalog);
  out += "\n[keys]\n";
  auto [layout, screenshot] = c.Keys.Resolved();
  keyText(out, "layoutCycle", layout);
  keyText(out, "screenshot", screenshot);
  out += "\n[previews.executable]\n";
  keyBool(out, "executionEnabled", c.Previews.Executable.ExecutionEnabled);
  keyBool(out, "automaticPosters", c.Previews.Executable.AutomaticPosters);
  out += '\n';
  return out;
}

Status EnsureMaps(const std::string& root) {
  auto text = ReadConfigText(root);
  if (!text) return Fail(text.error());
  // ReadConfigText turns absence into empty text; tell the two apart here, since a
  // project without config.toml must stay without one.
  if (text->empty() && !base::Exists(ConfigPath(root))) return {};
  if (internal::hasTableKey(*text, "maps", "source")) return {};
  return SetString(root, "maps", "source", Defaults().Maps.Source);
}

}  // namespace zar::config
