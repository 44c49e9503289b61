#include "plugins/host/paths.h"

#include "base/pathutil.h"

namespace zar::plugins {

std::string Dir(std::string_view root) { return base::Join(root, "_zar", "plugins"); }
std::string RegistryPath(std::string_view root) { return base::Join(root, ".zevarizov", "plugins", "registry.json"); }
std::string DataDir(std::string_view root) { return base::Join(root, ".zevarizov", "plugins", "data"); }
std::string FileIndexPath(std::string_view root) { return base::Join(root, ".zevarizov", "db", "files.sqlite"); }
std::string PluginDataDir(std::string_view root, std::string_view id) { return DataDir(root) + "/" + std::string(id); }

}  // namespace zar::plugins
