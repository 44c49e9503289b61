// A plugin's private key/value state: one "zar.plugin.state/v1" record file per key in
// the plugin's data directory, read and replaced whole on every call (nothing is kept
// in memory). Writers of one plugin are serialised by a lock file per plugin id, held
// across processes, from the tag test to the rename of a put and across a delete.
// Readers take no lock: a record file is always replaced by a rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/json_record.h"

namespace zar::plugins::state {

inline constexpr std::string_view kStateRecordSchema = "zar.plugin.state/v1";
// The largest quota, and the one used whenever a grant names none that is valid.
inline constexpr int64_t kMaxPluginStateQuota = 1048576;
// The most keys one list page holds.
inline constexpr int64_t kMaxStateListPage = 256;

struct StateRecord {
  std::string Schema{kStateRecordSchema};
  std::string PluginID;
  std::string StateSchemaVersion;
  std::string Key;
  std::string MediaType;
  std::string Bytes;  // the value in standard base64 with padding
  std::string ETag;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ContentDigest;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &StateRecord::Schema),
                        json::Field("plugin_id", &StateRecord::PluginID),
                        json::Field("state_schema_version", &StateRecord::StateSchemaVersion),
                        json::Field("key", &StateRecord::Key), json::Field("media_type", &StateRecord::MediaType),
                        json::Field("bytes", &StateRecord::Bytes), json::Field("etag", &StateRecord::ETag),
                        json::Field("created_at", &StateRecord::CreatedAt),
                        json::Field("updated_at", &StateRecord::UpdatedAt),
                        json::Field("content_digest", &StateRecord::ContentDigest));
  }
};

// One page of keys; NextCursor is empty when no key follows the page.
struct StatePage {
  std::vector<std::string> Keys;
  std::string NextCursor;
};

// Refusals are "plugin.invalid_input" PackageIssues.
Status validatePluginStateID(std::string_view id);
Status validateStateKey(std::string_view key);

// The plugin's data directory, after checking the id.
Result<std::string> pluginStateDataDir(std::string_view root, std::string_view id);
// The record file of key; "." and every key beginning ".." are refused "state key
// escapes plugin data directory".
Result<std::string> stateRecordPath(std::string_view root, std::string_view id, std::string_view key);
// Taken by every writer of the plugin's records (puts, deletes, transactions); waits.
Result<base::FileLock> lockPluginState(std::string_view root, std::string_view id);

// The decoded length of a base64 text: 0 for an empty or invalid text.
int64_t decodedStateBytes(std::string_view text);
// An integer JSON number (also a float without fraction held exactly); else nothing.
std::optional<int64_t> jsonInt64(const json::Value& v);
// The grant scope's "max_bytes" when it is an integer from 1 to 1048576, else 1048576.
int64_t EffectivePluginStateQuota(std::string_view capability, const json::Value* scope);
// "sha256:" and the lower-case hex SHA-256 of value.
std::string stateContentDigest(std::string_view value);

// The record in path. A missing file is the error ErrNotExist; a file that is not a
// record of this schema is an error naming path. Not checked against the contract.
Result<StateRecord> readStateRecordFile(const std::string& path);
// Replaces path by the record: a ".state-" temporary file, mode 0600, renamed over it.
Status writeStateRecordFile(const std::string& path, const StateRecord& rec);
// The record against the contract schema; "plugin.invalid_input" with the validator's text.
Status validateStateRecord(const StateRecord& rec);
// The record's file text: two-space indent and a final line feed.
Result<std::string> encodeStateRecord(const StateRecord& rec);
// The decoded bytes of every record file in the data directory, whatever it names.
Result<int64_t> pluginStateTotalBytes(std::string_view root, std::string_view id);

// The store. A missing key is "plugin.not_found" "state key %q not found".
Result<StateRecord> pluginStateGet(std::string_view root, std::string_view id, std::string_view key);
// if_match empty writes unconditionally; quota <= 0 means 1048576.
Result<StateRecord> pluginStatePut(std::string_view root, std::string_view id, std::string_view key,
                                   std::string_view media_type, std::string_view if_match, std::string_view value,
                                   std::string_view state_schema_version, int64_t quota);
Status pluginStateDelete(std::string_view root, std::string_view id, std::string_view key,
                         std::string_view if_match);
// pluginStatePut and pluginStateDelete for a caller that holds lockPluginState, so it can
// test more than the tags (an active migration session) under the same lock.
Result<StateRecord> pluginStatePutLocked(std::string_view root, std::string_view id, std::string_view key,
                                         std::string_view media_type, std::string_view if_match,
                                         std::string_view value, std::string_view state_schema_version,
                                         int64_t quota);
Status pluginStateDeleteLocked(std::string_view root, std::string_view id, std::string_view key,
                               std::string_view if_match);
// limit outside 1..256 means 256; a page starts after cursor when one is given.
Result<StatePage> pluginStateList(std::string_view root, std::string_view id, std::string_view prefix,
                                  int64_t limit, std::string_view cursor);

}  // namespace zar::plugins::state
