// Creating a project (a folder becomes one when it holds .zevarizov) and the brand
// files under _zar: icon, About text and theme, with the first copies of the
// built-in site layout. Existing files are never changed; a
// second run only adds what is missing. Stateless; callers must not initialise one
// folder from two processes at once (the existence tests are not atomic across them).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace zar::project {

// The settings of a project that is about to be created.
struct InitOptions {
  std::string Name;  // blank: the base name of the project folder
  std::string Host;  // blank after trimming: the configuration default
  int64_t Port = 0;  // 0 or less: the configuration default
  bool OpenBrowser = false;
  bool ReadOnly = false;

  // The [server] section these options ask for.
  config::Server server() const;
};

// What InitWith made: the absolute root, even when a later step failed, and that failure.
struct InitResult {
  std::string Root;
  Status Err;
};

// Options for a project in folder: its base name ("project" for a drive or file
// system root), the default host and port, no browser on serve, writable.
InitOptions DefaultInitOptions(const std::string& folder);
// Creates .zevarizov, config.toml (0600) when missing, and the brand and layout files.
// The built-in document types are the init command's to place.
InitResult InitWith(const std::string& folder, const InitOptions& opts);

// Writes each missing brand file and layout file.
Status EnsureBrand(const std::string& root);
// Writes _zar/icon.svg when nothing is there.
Status EnsureIcon(const std::string& root);
// Writes _zar/about.md when nothing is there.
Status EnsureAbout(const std::string& root);
// Writes _zar/theme.css when nothing is there.
Status EnsureTheme(const std::string& root);
// Writes each missing file of the built-in site layout into _zar/layouts.
Status EnsureLayouts(const std::string& root);

// The brand file's bytes, or the built-in content when it is absent or empty. A
// link, folder or other irregular entry fails with "path escapes project root".
Result<std::string> ReadIcon(const std::string& root);
// As ReadIcon, for _zar/about.md.
Result<std::string> ReadAbout(const std::string& root);
// As ReadIcon, for _zar/theme.css.
Result<std::string> ReadTheme(const std::string& root);

// The built-in icon (SVG).
std::string DefaultIcon();
// The built-in About text (Markdown).
std::string DefaultAbout();
// The built-in theme (CSS).
std::string DefaultTheme();

// Brand files larger than this are refused rather than read.
inline constexpr size_t kBrandFileLimit = 262144;
// Where the built-in site layout sits in the embedded table.
inline constexpr const char* kBuiltinLayoutsPrefix = "layouts/";

}  // namespace zar::project
