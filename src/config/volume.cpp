#include "config/volume.h"

#include "base/json.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::config {
namespace {

using base::TrimSpace;

// ^[a-z0-9][a-z0-9-]{0,31}$, shared by volume ids and index keys.
bool matchesIDPattern(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i > 0)) return false;
  }
  return true;
}

Result<std::string> normalizeVolumeKind(std::string_view kind) {
  std::string_view k = TrimSpace(kind);
  if (k.empty()) return std::string("path");
  if (k == "path" || k == "virtual") return std::string(k);
  return Fail(Errorf("config: volume kind %q must be %q or %q", k, "path", "virtual"));
}

Status validatePollSeconds(int64_t seconds) {
  if (seconds == 0 || seconds >= 30) return {};
  return Fail(Errorf("config: poll_seconds must be at least %d", 30));
}

// A source that names a folder of this computer rather than a project path.
bool isOSAbsolutePath(std::string_view s) {
  if (s.starts_with('@')) return false;
  return s.starts_with('/') || s.find(':') != std::string_view::npos;
}

std::string slashClean(std::string_view s) {
  s = TrimSpace(s);
  if (s.starts_with('/')) s.remove_prefix(1);
  return base::ToSlash(s);
}

}  // namespace

Status ValidateVolumeID(std::string_view id) {
  std::string_view v = TrimSpace(id);
  if (v.empty()) return Fail("config: volume id is empty");
  if (v == "home") return Fail(Errorf("config: volume id %q is reserved", v));
  if (!matchesIDPattern(v)) return Fail(Errorf("config: volume id %q must match [a-z0-9][a-z0-9-]{0,31}", v));
  return {};
}

Result<std::string> NormalizeVolumePath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return Fail("config: volume path is empty");
  if (!base::IsAbs(p)) return Fail(Errorf("config: volume path %q must be absolute", p));
  // The path is already absolute, so making it absolute cannot consult the working
  // directory; cleaning is all that is left.
  return base::Clean(p);
}

Result<std::string> NormalizeVolumeProvider(std::string_view provider) {
  std::string_view p = TrimSpace(provider);
  if (p.empty()) return Fail("config: volume provider is empty");
  if (p.starts_with("plugin:")) {
    std::string_view rest = TrimSpace(p.substr(7));
    if (rest.empty()) return Fail(Errorf("config: volume provider %q missing plugin id", p));
    return "plugin:" + std::string(rest);
  }
  if (p.starts_with("stub:")) {
    std::string_view rest = TrimSpace(p.substr(5));
    if (rest.empty()) return Fail(Errorf("config: volume provider %q missing stub name", p));
    return "stub:" + std::string(rest);
  }
  return Fail(Errorf("config: volume provider %q must start with %q or %q", p, "plugin:", "stub:"));
}

Result<std::string> NormalizeVolumeSource(std::string_view source) {
  std::string_view s = TrimSpace(source);
  if (s.empty()) return Fail("config: volume source is empty");
  if (isOSAbsolutePath(s)) return Fail(Errorf("config: volume source %q must be an zar path", s));
  if (s.starts_with('@')) {
    std::string_view after = s.substr(1);
    size_t slash = after.find('/');
    std::string_view vol = after.substr(0, slash);
    if (after.empty() || vol.empty()) return Fail(Errorf("config: invalid volume source %q", s));
    std::string rest = slash == std::string_view::npos ? std::string() : slashClean(after.substr(slash + 1));
    if (internal::volumePathEscapes(rest)) return Fail(Errorf("config: volume source %q escapes project root", s));
    std::string out = "@" + std::string(vol);
    if (!rest.empty()) out += "/" + rest;
    return out;
  }
  std::string cleaned = slashClean(s);
  if (internal::volumePathEscapes(cleaned)) return Fail(Errorf("config: volume source %q escapes project root", s));
  return cleaned;
}

namespace internal {

bool volumePathEscapes(std::string_view p) {
  std::string c = slashClean(p);
  return c == ".." || c.starts_with("../") || c.find("/../") != std::string::npos;
}

Result<Volume> normalizeVolume(const Volume& v) {
  ZAR_CHECK(ValidateVolumeID(v.ID));
  ZAR_CHECK(validatePollSeconds(v.PollSeconds));
  std::string kind = ZAR_TRY(normalizeVolumeKind(v.Kind));
  Volume out;
  out.ID = v.ID;
  out.Name = std::string(TrimSpace(v.Name));
  out.Added = v.Added;
  out.PollSeconds = v.PollSeconds;
  out.IndexMode = std::string(TrimSpace(v.IndexMode));
  out.IndexKey = std::string(TrimSpace(v.IndexKey));
  out.ReadOnly = v.ReadOnly;
  if (out.IndexMode.empty()) out.IndexMode = "shared";
  if (out.IndexMode != "shared" && out.IndexMode != "sharded")
    return Fail(Errorf("config: volume index_mode %q must be %q or %q", out.IndexMode, "shared", "sharded"));
  if (!out.IndexKey.empty() && !matchesIDPattern(out.IndexKey))
    return Fail(Errorf("config: volume index_key %q must match [a-z0-9][a-z0-9-]{0,31}", out.IndexKey));
  if (kind == "virtual") {
    if (!TrimSpace(v.Path).empty()) return Fail(Errorf("config: virtual volume %q must not set path", v.ID));
    out.Provider = ZAR_TRY(NormalizeVolumeProvider(v.Provider));
    out.Source = ZAR_TRY(NormalizeVolumeSource(v.Source));
    out.Kind = "virtual";
    // A virtual volume's rows always live in the shared index: it has no folder to shard.
    out.IndexMode = "shared";
    return out;
  }
  if (!TrimSpace(v.Provider).empty()) return Fail(Errorf("config: path volume %q must not set provider", v.ID));
  if (!TrimSpace(v.Source).empty()) return Fail(Errorf("config: path volume %q must not set source", v.ID));
  out.Path = ZAR_TRY(NormalizeVolumePath(v.Path));
  return out;
}

Result<std::vector<Volume>> normalizeVolumes(const std::vector<Volume>& rows) {
  std::vector<Volume> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Volume v = ZAR_TRY(normalizeVolume(rows[i]));
    for (size_t j = 0; j < out.size(); ++j)
      if (out[j].ID == v.ID)
        return Fail(Errorf("config: duplicate volume id %q (rows %d and %d)", v.ID, j + 1, i + 1));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace internal
}  // namespace zar::config

namespace zar::config {

}  // namespace zar::config

namespace zar::config {

void JsonEncode(json::Writer& w, const Volume& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("name", v.Name);
  text("kind", v.Kind);
  text("path", v.Path);
  text("provider", v.Provider);
  text("source", v.Source);
  w.Key("added");
  w.String(base::FormatRfc3339Nano(v.Added));
  if (v.PollSeconds != 0) {
    w.Key("pollSeconds");
    w.Int(v.PollSeconds);
  }
  text("indexMode", v.IndexMode);
  // The shard name is internal to the index layout and stays out of JSON.
  if (v.ReadOnly) {
    w.Key("readOnly");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace zar::config
