// Where the plugins of a project live, each path joined under the project root. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zar::plugins {

// `_zar/plugins`: the stored package archives and the command-v0 folders.
std::string Dir(std::string_view root);
// `.zevarizov/plugins/registry.json`.
std::string RegistryPath(std::string_view root);
// `.zevarizov/plugins/data`.
std::string DataDir(std::string_view root);
// `.zevarizov/db/files.sqlite`: the file index that keeps the plugins' inspection rows.
std::string FileIndexPath(std::string_view root);
// DataDir joined with id as given; callers check the id first.
std::string PluginDataDir(std::string_view root, std::string_view id);

}  // namespace zar::plugins
