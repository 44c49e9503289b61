// The operator-editable settings of an enabled plugin's active release: the fields its
// package declares, their current values (the defaults overlaid by the stored ones) and
// a write of a complete new value set. The values are the plugin's private-state record
// "settings", written with the same weak-tag concurrency as every record; the host lock
// is held from the registry reload to the end of the write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/manifest/settings.h"

namespace zar::plugins {
class RegistryTransactions;  // plugins/host/registry_transactions.h
}  // namespace zar::plugins

namespace zar::plugins::state {

inline constexpr std::string_view kSettingsKey = "settings";
// The tag a read reports, and a first write may present, while nothing is stored.
inline constexpr std::string_view kUnsavedSettingsETag = "W/\"0\"";

struct PluginSettings {
  std::string PluginID;
  std::string ContentDigest;
  std::string StateSchemaVersion;
  std::string Title;
  std::string Hint;
  std::vector<plugincontract::manifest::SettingsField> Fields;
  json::Value Values = json::Value::MakeObject();
  std::string ETag;
};

Result<PluginSettings> PluginGetSettings(RegistryTransactions* host, std::string_view id,
                                         std::string_view content_digest);
// values must hold every declared field and nothing else; expected_etag is the tag of
// the last read (W/"0" or empty while nothing is stored).
Result<PluginSettings> PluginPutSettings(RegistryTransactions* host, std::string_view id,
                                         std::string_view content_digest, const json::Value& values,
                                         std::string_view expected_etag);

// The values object a settings record holds.
Result<json::Value> decodeSettingsValues(std::string_view bytes_base64);

}  // namespace zar::plugins::state
