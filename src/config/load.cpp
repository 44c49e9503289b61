// Load: decoding config.toml over the defaults with toml++, which stays inside this file.
#include <toml++/toml.h>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "config/writer.h"

namespace zar::config {
namespace {

constexpr size_t kLoadReadLimit = 8 << 20;

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// Decodes the tables of the file into the record, each key with its own type.
// A key of the wrong type fails the load; keys the record does not know are ignored.
class Decoder {
 public:
  Status Str(const toml::table& t, std::string_view key, std::string_view where, std::string& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    if (auto v = n->value_exact<std::string>()) {
      out = *v;
      return {};
    }
    return mismatch(*n, where, key, "string");
  }

  Status Int(const toml::table& t, std::string_view key, std::string_view where, int64_t& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    if (auto v = n->value_exact<int64_t>()) {
      out = *v;
      return {};
    }
    return mismatch(*n, where, key, "integer");
  }

  Status Bool(const toml::table& t, std::string_view key, std::string_view where, bool& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    if (auto v = n->value_exact<bool>()) {
      out = *v;
      return {};
    }
    return mismatch(*n, where, key, "boolean");
  }

  // The sub-table at key, or null when absent; a non-table value fails.
  Result<const toml::table*> Table(const toml::table& t, std::string_view key, std::string_view where) {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    if (const toml::table* sub = n->as_table()) return sub;
    return Fail(mismatch(*n, where, key, "table").error());
  }

  // The tables of an array of tables at key; absent gives nothing.
  Result<std::optional<std::vector<const toml::table*>>> Tables(const toml::table& t, std::string_view key,
                                                                std::string_view where) {
    const toml::node* n = t.get(key);
    if (!n) return std::optional<std::vector<const toml::table*>>();
    const toml::array* arr = n->as_array();
    if (!arr) return Fail(mismatch(*n, where, key, "array of tables").error());
    std::vector<const toml::table*> out;
    for (const toml::node& el : *arr) {
      const toml::table* sub = el.as_table();
      if (!sub) return Fail(mismatch(el, where, key, "array of tables").error());
      out.push_back(sub);
    }
    return std::optional(std::move(out));
  }

  Status StrList(const toml::table& t, std::string_view key, std::string_view where, std::vector<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const toml::array* arr = n->as_array();
    if (!arr) return mismatch(*n, where, key, "array of strings");
    std::vector<std::string> list;
    for (const toml::node& el : *arr) {
      auto v = el.value_exact<std::string>();
      if (!v) return mismatch(el, where, key, "array of strings");
      list.push_back(*v);
    }
    out = std::move(list);
    return {};
  }

  // added: a quoted RFC 3339 text as the volume writer puts it, or a TOML date-time.
  Status Time(const toml::table& t, std::string_view key, std::string_view where, base::Time& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    if (auto s = n->value_exact<std::string>()) {
      auto parsed = base::ParseRfc3339(*s);
      if (!parsed) return Fail(Errorf("toml: line %d (key %q): %w", line(*n), dotted(where, key), parsed.error()));
      out = *parsed;
      return {};
    }
    if (auto dt = n->value_exact<toml::date_time>()) {
      base::Time v = base::Time::Date(dt->date.year, dt->date.month, dt->date.day, dt->time.hour, dt->time.minute,
                                      dt->time.second, dt->time.nanosecond);
      // A date-time without an offset is read as UTC, the zone the writer uses.
      if (dt->offset) v = v.Add(-std::chrono::minutes(dt->offset->minutes));
      out = v;
      return {};
    }
    return mismatch(*n, where, key, "datetime");
  }

 private:
  static int64_t line(const toml::node& n) { return static_cast<int64_t>(n.source().begin.line); }
  static std::string dotted(std::string_view where, std::string_view key) {
    return where.empty() ? std::string(key) : std::string(where) + "." + std::string(key);
  }
  Status mismatch(const toml::node& n, std::string_view where, std::string_view key, const char* want) {
    return Fail(Errorf("toml: line %d (key %q): incompatible types: TOML value has type %s; destination has type %s",
                       line(n), dotted(where, key), typeName(n.type()), want));
  }
};

Status decodeEntry(Decoder& d, const toml::table& t, Entry& e) {
  const char* w = "maps.packs";
  ZAR_CHECK(d.Str(t, "name", w, e.Name));
  ZAR_CHECK(d.Str(t, "label", w, e.Label));
  ZAR_CHECK(d.Str(t, "url", w, e.URL));
  ZAR_CHECK(d.Str(t, "sha256", w, e.SHA));
  ZAR_CHECK(d.Int(t, "bytes", w, e.Bytes));
  ZAR_CHECK(d.Str(t, "license", w, e.License));
  ZAR_CHECK(d.Str(t, "attribution", w, e.Attribution));
  ZAR_CHECK(d.Int(t, "maxZoom", w, e.MaxZoom));
  return d.Str(t, "bbox", w, e.BBox);
}

Status decodeMaps(Decoder& d, const toml::table& t, Maps& m) {
  const char* w = "maps";
  ZAR_CHECK(d.Str(t, "mode", w, m.Mode));
  ZAR_CHECK(d.Str(t, "source", w, m.Source));
  ZAR_CHECK(d.Str(t, "placeDir", w, m.PlaceDir));
  if (auto packs = ZAR_TRY(d.Tables(t, "packs", w))) {
    m.Packs.clear();
    for (const toml::table* p : *packs) {
      Entry e;
      ZAR_CHECK(decodeEntry(d, *p, e));
      m.Packs.push_back(std::move(e));
    }
  }
  if (const toml::table* live = ZAR_TRY(d.Table(t, "live", w))) {
    // The live triple is one choice: a table in the file starts from nothing, so a
    // lone attribution cannot end up beside the default provider and style.
    m.Live = {};
    ZAR_CHECK(d.Str(*live, "provider", "maps.live", m.Live.Provider));
    ZAR_CHECK(d.Str(*live, "style", "maps.live", m.Live.Style));
    ZAR_CHECK(d.Str(*live, "attribution", "maps.live", m.Live.Attribution));
  }
  if (const toml::table* geo = ZAR_TRY(d.Table(t, "geocode", w))) {
    ZAR_CHECK(d.Str(*geo, "provider", "maps.geocode", m.Geocode.Provider));
    ZAR_CHECK(d.Str(*geo, "url", "maps.geocode", m.Geocode.URL));
  }
  return {};
}

Status decodeVolume(Decoder& d, const toml::table& t, Volume& v) {
  const char* w = "volumes";
  ZAR_CHECK(d.Str(t, "id", w, v.ID));
  ZAR_CHECK(d.Str(t, "name", w, v.Name));
  ZAR_CHECK(d.Str(t, "kind", w, v.Kind));
  ZAR_CHECK(d.Str(t, "path", w, v.Path));
  ZAR_CHECK(d.Str(t, "provider", w, v.Provider));
  ZAR_CHECK(d.Str(t, "source", w, v.Source));
  ZAR_CHECK(d.Time(t, "added", w, v.Added));
  ZAR_CHECK(d.Int(t, "poll_seconds", w, v.PollSeconds));
  ZAR_CHECK(d.Str(t, "index_mode", w, v.IndexMode));
  ZAR_CHECK(d.Str(t, "index_key", w, v.IndexKey));
  return d.Bool(t, "read_only", w, v.ReadOnly);
}

Status decodeMultiplayer(Decoder& d, const toml::table& t, Multiplayer& m) {
  const char* w = "multiplayer";
  ZAR_CHECK(d.Str(t, "identity_folder", w, m.IdentityFolder));
  ZAR_CHECK(d.Str(t, "hub", w, m.Hub));
  if (auto rows = ZAR_TRY(d.Tables(t, "bindings", w))) {
    m.Bindings.clear();
    for (const toml::table* r : *rows) {
      const char* wb = "multiplayer.bindings";
      MultiplayerBinding b;
      ZAR_CHECK(d.Str(*r, "volume", wb, b.Volume));
      ZAR_CHECK(d.Str(*r, "subpath", wb, b.Subpath));
      ZAR_CHECK(d.Str(*r, "hub", wb, b.Hub));
      ZAR_CHECK(d.Str(*r, "room_id", wb, b.RoomID));
      ZAR_CHECK(d.Int(*r, "cursor", wb, b.Cursor));
      ZAR_CHECK(d.Bool(*r, "paused", wb, b.Paused));
      ZAR_CHECK(d.Bool(*r, "closed", wb, b.Closed));
      m.Bindings.push_back(std::move(b));
    }
  }
  return {};
}

Status decodeSync(Decoder& d, const toml::table& t, Sync& s) {
  if (const toml::table* creds = ZAR_TRY(d.Table(t, "credentials", "sync"))) {
    for (const auto& [id, node] : *creds) {
      std::string where = "sync.credentials";
      const toml::table* c = ZAR_TRY(d.Table(*creds, id.str(), where));
      where += "." + std::string(id.str());
      SyncCredential& sc = s.Credentials[std::string(id.str())];
      ZAR_CHECK(d.Str(*c, "access_key", where, sc.AccessKey));
      ZAR_CHECK(d.Str(*c, "secret_key", where, sc.SecretKey));
      ZAR_CHECK(d.Str(*c, "username", where, sc.Username));
      ZAR_CHECK(d.Str(*c, "password", where, sc.Password));
      ZAR_CHECK(d.Str(*c, "key", where, sc.Key));
      ZAR_CHECK(d.Str(*c, "auth_mode", where, sc.AuthMode));
      ZAR_CHECK(d.Str(*c, "identity_file", where, sc.IdentityFile));
      ZAR_CHECK(d.Str(*c, "key_passphrase", where, sc.KeyPassphrase));
    }
  }
  if (const toml::table* lis = ZAR_TRY(d.Table(t, "listeners", "sync"))) {
    for (const auto& [id, node] : *lis) {
      const toml::table* l = ZAR_TRY(d.Table(*lis, id.str(), "sync.listeners"));
      ZAR_CHECK(d.Str(*l, "key", "sync.listeners." + std::string(id.str()), s.Listeners[std::string(id.str())].Key));
    }
  }
  return {};
}

Status decodeEditing(Decoder& d, const toml::table& t, Editing& e) {
  if (const toml::table* svcs = ZAR_TRY(d.Table(t, "services", "editing"))) {
    for (const auto& [id, node] : *svcs) {
      const toml::table* s = ZAR_TRY(d.Table(*svcs, id.str(), "editing.services"));
      std::string where = "editing.services." + std::string(id.str());
      EditingService& es = e.Services[std::string(id.str())];
      ZAR_CHECK(d.Bool(*s, "enabled", where, es.Enabled));
      ZAR_CHECK(d.Str(*s, "publicOrigin", where, es.PublicOrigin));
      ZAR_CHECK(d.Str(*s, "internalAddress", where, es.InternalAddress));
    }
  }
  return {};
}

Status decodeConfig(const toml::table& root, Config& c) {
  Decoder d;
  ZAR_CHECK(d.Int(root, "version", "", c.Version));
  if (auto* t = ZAR_TRY(d.Table(root, "project", ""))) ZAR_CHECK(d.Str(*t, "name", "project", c.Project.Name));
  if (auto* t = ZAR_TRY(d.Table(root, "server", ""))) {
    ZAR_CHECK(d.Str(*t, "host", "server", c.Server.Host));
    ZAR_CHECK(d.Int(*t, "port", "server", c.Server.Port));
    ZAR_CHECK(d.Bool(*t, "openBrowser", "server", c.Server.OpenBrowser));
    ZAR_CHECK(d.Bool(*t, "readOnly", "server", c.Server.ReadOnly));
    ZAR_CHECK(d.Str(*t, "publicOrigin", "server", c.Server.PublicOrigin));
  }
  if (auto* t = ZAR_TRY(d.Table(root, "scan", ""))) {
    ZAR_CHECK(d.Bool(*t, "followSymlinks", "scan", c.Scan.FollowSymlinks));
    ZAR_CHECK(d.Bool(*t, "hidden", "scan", c.Scan.Hidden));
    ZAR_CHECK(d.StrList(*t, "ignore", "scan", c.Scan.Ignore));
    ZAR_CHECK(d.Int(*t, "workers", "scan", c.Scan.Workers));
    ZAR_CHECK(d.Bool(*t, "prewarmThumbs", "scan", c.Scan.PrewarmThumbs));
  }
  if (auto* t = ZAR_TRY(d.Table(root, "jobs", ""))) ZAR_CHECK(d.Int(*t, "workers", "jobs", c.Jobs.Workers));
  if (auto* t = ZAR_TRY(d.Table(root, "stats", ""))) ZAR_CHECK(d.Bool(*t, "lineCounts", "stats", c.Stats.LineCounts));
  if (auto* t = ZAR_TRY(d.Table(root, "vectors", ""))) ZAR_CHECK(d.Str(*t, "model", "vectors", c.Vectors.Model));
  if (auto* t = ZAR_TRY(d.Table(root, "maps", ""))) ZAR_CHECK(decodeMaps(d, *t, c.Maps));
  if (auto* t = ZAR_TRY(d.Table(root, "features", ""))) {
    ZAR_CHECK(d.Bool(*t, "tags", "features", c.Features.Tags));
    ZAR_CHECK(d.Bool(*t, "canvases", "features", c.Features.Canvases));
    ZAR_CHECK(d.Bool(*t, "convert", "features", c.Features.Convert));
    ZAR_CHECK(d.Bool(*t, "plugins", "features", c.Features.Plugins));
  }
  if (auto* t = ZAR_TRY(d.Table(root, "plugins", ""))) ZAR_CHECK(d.Str(*t, "catalog", "plugins", c.Plugins.Catalog));
  if (auto* t = ZAR_TRY(d.Table(root, "keys", ""))) {
    ZAR_CHECK(d.Str(*t, "layoutCycle", "keys", c.Keys.LayoutCycle));
    ZAR_CHECK(d.Str(*t, "screenshot", "keys", c.Keys.Screenshot));
  }
  if (auto rows = ZAR_TRY(d.Tables(root, "sites", ""))) {
    c.Sites.clear();
    for (const toml::table* r : *rows) {
      SiteBind s;
      ZAR_CHECK(d.Str(*r, "host", "sites", s.Host));
      ZAR_CHECK(d.Str(*r, "tree", "sites", s.Tree));
      ZAR_CHECK(d.Str(*r, "prefix", "sites", s.Prefix));
      c.Sites.push_back(std::move(s));
    }
  }
  if (auto rows = ZAR_TRY(d.Tables(root, "volumes", ""))) {
    c.Volumes.clear();
    for (const toml::table* r : *rows) {
      Volume v;
      ZAR_CHECK(decodeVolume(d, *r, v));
      c.Volumes.push_back(std::move(v));
    }
  }
  if (auto* t = ZAR_TRY(d.Table(root, "multiplayer", ""))) ZAR_CHECK(decodeMultiplayer(d, *t, c.Multiplayer));
  if (auto* t = ZAR_TRY(d.Table(root, "sync", ""))) ZAR_CHECK(decodeSync(d, *t, c.Sync));
  if (auto* t = ZAR_TRY(d.Table(root, "editing", ""))) ZAR_CHECK(decodeEditing(d, *t, c.Editing));
  if (auto* t = ZAR_TRY(d.Table(root, "binaryTransactions", "")))
    ZAR_CHECK(d.Int(*t, "maxBytes", "binaryTransactions", c.BinaryTransactions.MaxBytes));
  if (auto* t = ZAR_TRY(d.Table(root, "publicDownloads", "")))
    ZAR_CHECK(d.Int(*t, "maxBytes", "publicDownloads", c.PublicDownloads.MaxBytes));
  if (auto* t = ZAR_TRY(d.Table(root, "previews", ""))) {
    if (auto* x = ZAR_TRY(d.Table(*t, "executable", "previews"))) {
      ZAR_CHECK(d.Bool(*x, "executionEnabled", "previews.executable", c.Previews.Executable.ExecutionEnabled));
      ZAR_CHECK(d.Bool(*x, "automaticPosters", "previews.executable", c.Previews.Executable.AutomaticPosters));
    }
  }
  return {};
}

// The parsed document, or the parser's message with its position.
Result<toml::table> parseToml(const std::string& text, const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line %d, column %d: %s", static_cast<int64_t>(e.source().begin.line),
                       static_cast<int64_t>(e.source().begin.column), std::string(e.description())));
  } catch (const std::exception& e) {
    return Fail(Errorf("toml: %s", e.what()));
  }
}

}  // namespace

Result<Config> Load(const std::string& root) {
  Config c = Defaults();
  const std::string path = ConfigPath(root);
  auto text = base::ReadFileLimited(path, kLoadReadLimit);
  if (!text) {
    if (!text.error().Is(base::ErrNotExist)) return Fail(text.error());
    if (c.Project.Name.empty()) c.Project.Name = internal::projectName(root);
    ApplyEnv(c);
    return c;
  }

  auto doc = parseToml(*text, path);
  if (!doc) return Fail(Errorf("config: %w", doc.error()));
  if (auto st = decodeConfig(*doc, c); !st) return Fail(Errorf("config: %w", st.error()));

  if (c.Version == 0) c.Version = 1;
  if (c.Server.Host.empty()) c.Server.Host = "127.0.0.1";
  if (c.Server.Port == 0) c.Server.Port = kDefaultPort;

  ApplyEnv(c);

  if (c.BinaryTransactions.MaxBytes < 1 || c.BinaryTransactions.MaxBytes > kBinaryMaxBytesLimit)
    return Fail(Errorf("config: binaryTransactions.maxBytes must be between 1 and %d", kBinaryMaxBytesLimit));
  if (c.PublicDownloads.MaxBytes < 1 || c.PublicDownloads.MaxBytes > kDownloadMaxBytesLimit)
    return Fail(Errorf("config: publicDownloads.maxBytes must be between 1 and %d", kDownloadMaxBytesLimit));
  ZAR_CHECK(internal::validateEditingServices(c.Editing.Services, c.Server));

  if (c.Project.Name.empty()) c.Project.Name = internal::projectName(root);
  if (c.Vectors.Model.empty()) c.Vectors.Model = "built-in";
  if (base::TrimSpace(c.Maps.Source).empty()) c.Maps.Source = std::string(kDefaultMapSource);
  c.Maps.Mode = NormalizeMapsMode(c.Maps.Mode);
  if (c.Maps.Mode.empty()) c.Maps.Mode = "packs";
  if (base::TrimSpace(c.Maps.Live.Provider).empty() && base::TrimSpace(c.Maps.Live.Style).empty())
    c.Maps.Live = Defaults().Maps.Live;
  c.Maps.PlaceDir = NormalizePlaceDir(c.Maps.PlaceDir);
  if (base::TrimSpace(c.Keys.LayoutCycle).empty()) c.Keys.LayoutCycle = std::string(kDefaultLayoutCycle);

  c.Volumes = ZAR_TRY(internal::normalizeVolumes(c.Volumes));
  return c;
}

}  // namespace zar::config
