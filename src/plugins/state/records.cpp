#include "plugins/state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"

namespace zar::plugins::state {

namespace {

using plugincontract::FailIssue;

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool endsWithJSON(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

Status notFound(std::string_view key) {
  return FailIssue("plugin.not_found", "state key " + base::Quote(key) + " not found");
}

std::string lockPath(std::string_view root, std::string_view id) {
  return std::string(root) + "/.zevarizov/plugins/state-locks/" + std::string(id) + ".lock";
}

// The record at path, or none when the file does not exist.
Result<std::optional<StateRecord>> readCurrent(const std::string& path) {
  auto rec = readStateRecordFile(path);
  if (!rec) {
    if (rec.error().Is(base::ErrNotExist)) return std::optional<StateRecord>();
    return std::unexpected(rec.error());
  }
  return std::optional<StateRecord>(std::move(*rec));
}

}  // namespace

Status validatePluginStateID(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty()) return FailIssue("plugin.invalid_input", "plugin id is required");
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos ||
      t.find("..") != std::string_view::npos) {
    return FailIssue("plugin.invalid_input", "illegal plugin id " + base::Quote(id));
  }
  return {};
}

Status validateStateKey(std::string_view key) {
  std::string_view t = base::TrimSpace(key);
  if (t.empty()) return FailIssue("plugin.invalid_input", "state key is required");
  if (t.size() > 256) return FailIssue("plugin.invalid_input", "state key exceeds 256 bytes");
  if (!std::all_of(t.begin(), t.end(), keyChar)) {
    return FailIssue("plugin.invalid_input", "illegal state key " + base::Quote(key));
  }
  return {};
}

Result<std::string> pluginStateDataDir(std::string_view root, std::string_view id) {
  ZAR_CHECK(validatePluginStateID(id));
  return PluginDataDir(root, id);
}

Result<std::string> stateRecordPath(std::string_view root, std::string_view id, std::string_view key) {
  ZAR_CHECK(validatePluginStateID(id));
  ZAR_CHECK(validateStateKey(key));
  // A valid key holds no separator, so the file stays in the data directory unless the
  // name itself walks up: "." names the directory, a leading ".." its parent.
  if (key == "." || key.starts_with("..")) {
    return FailIssue("plugin.invalid_input", "state key escapes plugin data directory");
  }
  return PluginDataDir(root, id) + "/" + std::string(key) + ".json";
}

Result<base::FileLock> lockPluginState(std::string_view root, std::string_view id) {
  ZAR_CHECK(validatePluginStateID(id));
  std::string path = lockPath(root, id);
  ZAR_CHECK(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  return base::FileLock::Acquire(path);
}

int64_t decodedStateBytes(std::string_view text) {
  if (text.empty()) return 0;
  auto decoded = base::Base64Decode(text);
  return decoded ? static_cast<int64_t>(decoded->size()) : 0;
}

std::optional<int64_t> jsonInt64(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  if (auto i = v.AsInt64()) return i;
  double d = v.AsDouble();
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

int64_t EffectivePluginStateQuota(std::string_view /*capability*/, const json::Value* scope) {
  if (!scope || !scope->IsObject()) return kMaxPluginStateQuota;
  const json::Value* max = scope->Get("max_bytes");
  if (!max) return kMaxPluginStateQuota;
  auto n = jsonInt64(*max);
  if (!n || *n < 1 || *n > kMaxPluginStateQuota) return kMaxPluginStateQuota;
  return *n;
}

std::string stateContentDigest(std::string_view value) { return "sha256:" + base::Sha256Hex(value); }

Result<StateRecord> readStateRecordFile(const std::string& path) {
  auto text = base::ReadFileLimited(path, 4u << 20);
  if (!text) return std::unexpected(text.error());
  StateRecord rec;
  rec.Schema.clear();
  if (auto st = json::Decode(*text, rec); !st) {
    return Fail(Errorf("decode state record %s: %w", path, st.error()));
  }
  if (rec.Schema != kStateRecordSchema) {
    return Fail(Errorf("unexpected state record schema %s in %s", base::Quote(rec.Schema), path));
  }
  return rec;
}

Result<std::string> encodeStateRecord(const StateRecord& rec) { return json::EncodeIndentedLine(rec); }

Status writeStateRecordFile(const std::string& path, const StateRecord& rec) {
  std::string text = ZAR_TRY(encodeStateRecord(rec));
  const std::string dir = path.substr(0, path.rfind('/'));
  base::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(base::OsErr("open", dir, errno));
  return base::WriteFileAtomicAt(folder.Get(), path.substr(path.rfind('/') + 1), text, 0600, ".state-");
}

Status validateStateRecord(const StateRecord& rec) {
  std::string text = ZAR_TRY(json::Encode(rec));
  auto doc = plugincontract::schema::DecodeJSONDocument(text);
  if (!doc) return FailIssue("plugin.invalid_input", doc.error().Message());
  std::string root = plugincontract::schema::SourceRoot().value_or("");
  if (auto st = plugincontract::schema::Validate(root, kStateRecordSchema, *doc); !st) {
    return FailIssue("plugin.invalid_input", st.error().Message());
  }
  return {};
}

Result<int64_t> pluginStateTotalBytes(std::string_view root, std::string_view id) {
  std::string dir = ZAR_TRY(pluginStateDataDir(root, id));
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return int64_t{0};
    return std::unexpected(entries.error());
  }
  int64_t total = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !endsWithJSON(e.name)) continue;
    auto rec = readStateRecordFile(dir + "/" + e.name);
    if (rec) total += decodedStateBytes(rec->Bytes);
  }
  return total;
}

Result<StateRecord> pluginStateGet(std::string_view root, std::string_view id, std::string_view key) {
  std::string path = ZAR_TRY(stateRecordPath(root, id, key));
  std::optional<StateRecord> rec = ZAR_TRY(readCurrent(path));
  if (!rec || rec->PluginID != id || rec->Key != key) return std::unexpected(notFound(key).error());
  return *rec;
}

Result<StateRecord> pluginStatePut(std::string_view root, std::string_view id, std::string_view key,
                                   std::string_view media_type, std::string_view if_match, std::string_view value,
                                   std::string_view state_schema_version, int64_t quota) {
  ZAR_CHECK(validateStateKey(key));
  // Held from the tag test to the rename, so concurrent writers of the plugin see each
  // other's records in both the tag test and the quota total.
  base::FileLock lock = ZAR_TRY(lockPluginState(root, id));
  return pluginStatePutLocked(root, id, key, media_type, if_match, value, state_schema_version, quota);
}

Result<StateRecord> pluginStatePutLocked(std::string_view root, std::string_view id, std::string_view key,
                                         std::string_view media_type, std::string_view if_match,
                                         std::string_view value, std::string_view state_schema_version,
                                         int64_t quota) {
  ZAR_CHECK(validateStateKey(key));
  std::string_view media = base::TrimSpace(media_type);
  if (media.empty()) return FailIssue("plugin.invalid_input", "media_type is required");
  if (media.size() > 128) return FailIssue("plugin.invalid_input", "media_type exceeds 128 bytes");
  std::string_view version = base::TrimSpace(state_schema_version);
  if (version.empty()) return FailIssue("plugin.invalid_input", "state_schema_version is required");
  if (quota <= 0) quota = kMaxPluginStateQuota;
  auto size = static_cast<int64_t>(value.size());
  if (size > quota) return FailIssue("plugin.limit_exceeded", "single record exceeds quota");
  std::string path = ZAR_TRY(stateRecordPath(root, id, key));
  std::string dir = ZAR_TRY(pluginStateDataDir(root, id));
  std::optional<StateRecord> current = ZAR_TRY(readCurrent(path));
  std::string_view match = base::TrimSpace(if_match);
  if (!match.empty()) {
    if (!current) return FailIssue("plugin.conflict", "state key " + base::Quote(key) + " does not exist");
    if (match != current->ETag) {
      return FailIssue("plugin.conflict",
                       "etag " + base::Quote(match) + " does not match " + base::Quote(current->ETag));
    }
  }
  int64_t total = ZAR_TRY(pluginStateTotalBytes(root, id));
  int64_t replaced = current ? decodedStateBytes(current->Bytes) : 0;
  if (size + total - replaced > quota) {
    return FailIssue("plugin.limit_exceeded", "plugin state quota " + std::to_string(quota) + " bytes exceeded");
  }
  std::string now = base::FormatRfc3339(base::Time::Now());
  StateRecord rec;
  rec.PluginID = std::string(id);
  rec.StateSchemaVersion = std::string(version);
  rec.Key = std::string(key);
  rec.MediaType = std::string(media);
  rec.Bytes = base::Base64Encode(value);
  rec.ETag = current ? nextETag(current->ETag) : "W/\"1\"";
  rec.CreatedAt = current ? current->CreatedAt : now;
  rec.UpdatedAt = now;
  rec.ContentDigest = stateContentDigest(value);
  ZAR_CHECK(validateStateRecord(rec));
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  ZAR_CHECK(writeStateRecordFile(path, rec));
  return rec;
}

Status pluginStateDelete(std::string_view root, std::string_view id, std::string_view key,
                         std::string_view if_match) {
  base::FileLock lock = ZAR_TRY(lockPluginState(root, id));
  return pluginStateDeleteLocked(root, id, key, if_match);
}

Status pluginStateDeleteLocked(std::string_view root, std::string_view id, std::string_view key,
                               std::string_view if_match) {
  std::string path = ZAR_TRY(stateRecordPath(root, id, key));
  std::optional<StateRecord> rec = ZAR_TRY(readCurrent(path));
  if (!rec || rec->PluginID != id || rec->Key != key) return notFound(key);
  std::string_view match = base::TrimSpace(if_match);
  if (!match.empty() && match != rec->ETag) {
    return FailIssue("plugin.conflict", "etag " + base::Quote(match) + " does not match " + base::Quote(rec->ETag));
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return notFound(key);
    return Fail(base::OsErr("remove", path, errno));
  }
  return {};
}

Result<StatePage> pluginStateList(std::string_view root, std::string_view id, std::string_view prefix,
                                  int64_t limit, std::string_view cursor) {
  std::string dir = ZAR_TRY(pluginStateDataDir(root, id));
  StatePage page;
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return page;
    return std::unexpected(entries.error());
  }
  prefix = base::TrimSpace(prefix);
  cursor = base::TrimSpace(cursor);
  if (limit <= 0 || limit > kMaxStateListPage) limit = kMaxStateListPage;
  std::vector<std::string> keys;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !endsWithJSON(e.name)) continue;
    std::string k = e.name.substr(0, e.name.size() - 5);
    if (validateStateKey(k) && k.starts_with(prefix)) keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  auto start = cursor.empty() ? keys.begin()
                              : std::upper_bound(keys.begin(), keys.end(), cursor,
                                                 [](std::string_view c, const std::string& k) { return c < k; });
  auto end = keys.end() - start > limit ? start + limit : keys.end();
  page.Keys.assign(start, end);
  if (!page.Keys.empty() && end != keys.end()) page.NextCursor = page.Keys.back();
  return page;
}

}  // namespace zar::plugins::state
