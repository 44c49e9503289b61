// The record of the index's `plugin_inspector` side table: what one plugin inspector
// reported about one file, also its JSON object. The store methods are on Store
// (store.h). Plain value; thread-safe to copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::files {

// One row; key (PluginID, ContentDigest, InspectorID, FilePath).
struct PluginInspectorRecord {
  std::string PluginID;
  std::string ContentDigest;  // identifies the plugin release
  std::string InspectorID;
  std::string FilePath;  // stored volume path
  int64_t Size = 0;
  base::Time Modified;
  std::map<std::string, json::Value> Fields;  // the inspector's output; never absent when stored
  std::string SearchText;
  bool Complete = false;
  base::Time ObservedAt;

  bool operator==(const PluginInspectorRecord&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("pluginId", &PluginInspectorRecord::PluginID),
                        Field("contentDigest", &PluginInspectorRecord::ContentDigest),
                        Field("inspectorId", &PluginInspectorRecord::InspectorID),
                        Field("filePath", &PluginInspectorRecord::FilePath),
                        Field("size", &PluginInspectorRecord::Size), Field("modified", &PluginInspectorRecord::Modified),
                        Field("fields", &PluginInspectorRecord::Fields),
                        Field("searchText", &PluginInspectorRecord::SearchText, json::OmitEmpty),
                        Field("complete", &PluginInspectorRecord::Complete),
                        Field("observedAt", &PluginInspectorRecord::ObservedAt));
  }
};

}  // namespace zar::files
